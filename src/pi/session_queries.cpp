#include "pi/session_queries.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>

#include "core/app_state.hpp"
#include "core/database.hpp"
#include "core/session_tracking.hpp"
#include "core/tessellar_paths.hpp"
#include "pi/session_diagnostics.hpp"
#include "pi/session_lookup.hpp"
#include "records/sessions.hpp"

namespace tessellar::pi {
namespace fs = std::filesystem;

namespace {

const RpcRequest get_state{"get-state-1", "get_state", {}};
const RpcRequest get_models{"get-models-1", "get_available_models", {}};
const std::pair<std::string, std::string> check_state{"get-state-1", "get_state"};
const std::pair<std::string, std::string> check_models{"get-models-1", "get_available_models"};

const nlohmann::json* data_member(const json::JsonValue& response, const char* key) {
  const auto& value = response.get();
  auto data = value.find("data");
  if (data == value.end() || !data->is_object()) return nullptr;
  auto it = data->find(key);
  return it == data->end() ? nullptr : &*it;
}

const json::JsonValue* response_to(const std::vector<json::JsonValue>& output, std::string_view id) {
  for (const auto& item : output) {
    const auto& value = item.get();
    if (value.is_object() && value.value("type", nlohmann::json()) == "response" &&
        value.value("id", nlohmann::json()) == id) {
      return &item;
    }
  }
  return nullptr;
}

// The application's defaults still waiting for their session's first Pi.
struct PendingDefaults {
  std::mutex mutex;
  std::map<std::string, SessionDefaults, std::less<>> by_session;
};

core::Outcome<records::SessionModelState> model_state_query(const OneShotSessionAccess& access, const fs::path& cwd,
                                                            const fs::path& sessions_dir, std::string_view session_id,
                                                            std::optional<RpcRequest> change,
                                                            std::string_view change_command,
                                                            std::string_view snapshot_source) {
  // The state is read once the change is answered, so it shows the change; defaults still waiting for this session's
  // first Pi go before it.
  std::vector<std::vector<RpcRequest>> stages;
  std::vector<std::pair<std::string, std::string>> checks;
  if (auto pending = access.state ? take_pending_session_defaults(*access.state, session_id) : std::nullopt) {
    for (auto& request : session_defaults_requests(*pending, "pending-")) {
      checks.emplace_back(request.id, request.type);
      stages.push_back({std::move(request)});
    }
    if (pending->provider && pending->model) snapshot_source = "runtime_selected";
  }
  if (change) {
    checks.emplace_back(change->id, std::string(change_command));
    stages.push_back({std::move(*change)});
  }
  stages.push_back({get_state, get_models});
  checks.push_back(check_state);
  checks.push_back(check_models);
  auto output = TESSELLAR_TRY(run_session_query(access, cwd, sessions_dir, session_id, stages, checks));

  records::SessionModelState state;
  state.session_id = std::string(session_id);
  state.current_thinking_level = "off";
  // Both responses were found and checked above.
  const json::JsonValue& state_response = *response_to(output, "get-state-1");
  if (const auto* model = data_member(state_response, "model")) {
    state.current_model = parse_model_summary(json::JsonValue(*model));
  }
  if (const auto* level = data_member(state_response, "thinkingLevel"); level && level->is_string()) {
    state.current_thinking_level = level->get<std::string>();
  }
  if (const auto* models = data_member(*response_to(output, "get-models-1"), "models"); models && models->is_array()) {
    for (const auto& element : *models) {
      if (auto model = parse_model_summary(json::JsonValue(element))) state.available_models.push_back(*model);
    }
  }
  // What Pi reports after the change, not what was asked for.
  if (state.current_model && !snapshot_source.empty() && access.record_model_snapshot) {
    access.record_model_snapshot(session_id, *state.current_model, snapshot_source);
  }
  return state;
}

}  // namespace

OneShotSessionAccess application_one_shot_access(core::AppState& state) {
  OneShotSessionAccess access;
  access.state = &state;
  if (const auto& live = state.services().live_session_queries) access.live = *live;
  access.has_live_process = [&state](std::string_view session_id) -> core::Outcome<bool> {
    auto live = TESSELLAR_TRY(state.sessions().active_runtime_session_ids());
    return live.contains(std::string(session_id));
  };
  access.resolve_transcript = [](const fs::path& sessions_dir, std::string_view session_id) {
    return get_session_path(sessions_dir, session_id);
  };
  access.diagnostics = [](const records::SessionDiagnosticEvent& event) {
    if (auto root = core::default_tessellar_root()) (void)append_session_diagnostic_event(*root, event);
  };
  if (auto writer = state.services().session_model_snapshot_writer; writer && writer->write) {
    access.record_model_snapshot = [writer](std::string_view session_id, const records::SessionModel& model,
                                            std::string_view source) {
      auto connection = core::open_connection();
      if (!connection) return;
      (void)writer->write(*connection, session_id, model.provider, model.id, model.api, source);
    };
  }
  return access;
}

core::Outcome<void> refuse_live_session(const OneShotSessionAccess& access, std::string_view session_id) {
  if (!access.has_live_process) return {};
  auto live = TESSELLAR_TRY(access.has_live_process(session_id));
  if (live) {
    return core::failure(core::FailureCode::invalid,
                         "Session " + std::string(session_id) +
                             " has a live Pi process; a one-shot Pi query would write the same transcript. Use the "
                             "running session or stop it first.");
  }
  return {};
}

core::Outcome<std::vector<json::JsonValue>> run_session_query(
    const OneShotSessionAccess& access, const fs::path& cwd, const fs::path& sessions_dir, std::string_view session_id,
    const std::vector<std::vector<RpcRequest>>& stages,
    const std::vector<std::pair<std::string, std::string>>& checks) {
  TESSELLAR_TRY(refuse_live_session(access, session_id));
  auto transcript = TESSELLAR_TRY(access.resolve_transcript(sessions_dir, session_id));
  // The query works in the folder the transcript's header names, which a lane may have written: it loads no extension
  // (`--no-extensions`), fetches nothing (`--offline`) and sends no prompt, so nothing of that folder runs. The header
  // is left as it is: a live start of the session reads it at the same time.
  auto command = TESSELLAR_TRY(build_rpc_command(cwd, sessions_dir, transcript, std::nullopt));
  auto output = TESSELLAR_TRY(run_rpc_query_stages(stages, command, access.timeout));
  const std::optional<std::string> id(session_id);
  for (const auto& [request_id, command_name] : checks) {
    TESSELLAR_TRY(require_successful_response(output, request_id, command_name, id, access.diagnostics));
  }
  return output;
}

core::Outcome<records::SessionModelState> get_session_model_state(const OneShotSessionAccess& access,
                                                                  const fs::path& cwd, const fs::path& sessions_dir,
                                                                  std::string_view session_id) {
  return live_answer_or<records::SessionModelState>(access, session_id, access.live.model_state, [&] {
    return model_state_query(access, cwd, sessions_dir, session_id, std::nullopt, {}, "runtime_observed");
  });
}

core::Outcome<records::SessionModelState> set_session_model(const OneShotSessionAccess& access, const fs::path& cwd,
                                                            const fs::path& sessions_dir, std::string_view session_id,
                                                            std::string_view provider, std::string_view model_id) {
  if (access.live.set_model) {
    if (auto answer = access.live.set_model(session_id, provider, model_id)) return std::move(*answer);
  }
  RpcRequest change{
      "set-model-1", "set_model", {{"modelId", std::string(model_id)}, {"provider", std::string(provider)}}};
  return model_state_query(access, cwd, sessions_dir, session_id, std::move(change), "set_model", "runtime_selected");
}

core::Outcome<records::SessionModelState> set_session_thinking_level(const OneShotSessionAccess& access,
                                                                     const fs::path& cwd, const fs::path& sessions_dir,
                                                                     std::string_view session_id,
                                                                     std::string_view level) {
  if (access.live.set_thinking_level) {
    if (auto answer = access.live.set_thinking_level(session_id, level)) return std::move(*answer);
  }
  RpcRequest change{"set-thinking-1", "set_thinking_level", {{"level", std::string(level)}}};
  return model_state_query(access, cwd, sessions_dir, session_id, std::move(change), "set_thinking_level", {});
}

std::vector<RpcRequest> session_defaults_requests(const SessionDefaults& defaults, std::string_view id_prefix) {
  std::vector<RpcRequest> requests;
  const std::string prefix(id_prefix);
  if (defaults.provider && defaults.model) {
    requests.push_back(
        {prefix + "set-model", "set_model", {{"modelId", *defaults.model}, {"provider", *defaults.provider}}});
  }
  requests.push_back({prefix + "set-thinking", "set_thinking_level", {{"level", defaults.thinking_level}}});
  return requests;
}

std::optional<SessionDefaults> take_pending_session_defaults(core::AppState& state, std::string_view session_id) {
  auto& pending = state.part<PendingDefaults>();
  std::lock_guard lock(pending.mutex);
  auto found = pending.by_session.find(session_id);
  if (found == pending.by_session.end()) return std::nullopt;
  SessionDefaults defaults = std::move(found->second);
  pending.by_session.erase(found);
  return defaults;
}

core::Outcome<void> apply_session_defaults(const OneShotSessionAccess& access, std::string_view session_id,
                                           SessionDefaults defaults) {
  if (defaults.provider && defaults.model && access.live.set_model) {
    if (auto answer = access.live.set_model(session_id, *defaults.provider, *defaults.model)) {
      if (!*answer) return std::unexpected(answer->error());
      if ((*answer)->current_model && access.record_model_snapshot)
        access.record_model_snapshot(session_id, *(*answer)->current_model, "runtime_selected");
      defaults.provider.reset();
      defaults.model.reset();
    }
  }
  if (access.live.set_thinking_level) {
    if (auto answer = access.live.set_thinking_level(session_id, defaults.thinking_level)) {
      if (!*answer) return std::unexpected(answer->error());
      return {};
    }
  }
  if (!access.state) return core::failure("Unable to keep session defaults: no application state is at hand");
  queue_session_defaults(*access.state, session_id, std::move(defaults));
  return {};
}

void queue_session_defaults(core::AppState& state, std::string_view session_id, SessionDefaults defaults) {
  auto& pending = state.part<PendingDefaults>();
  std::lock_guard lock(pending.mutex);
  pending.by_session.insert_or_assign(std::string(session_id), std::move(defaults));
}

}  // namespace tessellar::pi
