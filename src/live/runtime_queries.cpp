// Model and statistics queries answered by a session's live Pi process.
#include <nlohmann/json.hpp>

#include "core/tessellar_paths.hpp"
#include "harness/usage_checks.hpp"
#include "live/runtime_details.hpp"
#include "live/session_runtime.hpp"
#include "pi/pi_rpc.hpp"
#include "pi/relay_grants.hpp"
#include "pi/session_diagnostics.hpp"
#include "pi/session_queries.hpp"
#include "pi/session_stats.hpp"
#include "sessions/session_diagnostics_report.hpp"

namespace tessellar::live {
namespace {

using nlohmann::json;
constexpr auto query_limit = std::chrono::seconds(30);
constexpr std::string_view busy_model_change = "Wait for the current response to finish before changing models";

// Gives a pointer into the answer's own tree, or null where the path is absent, so it must not
// outlive the answer. A member that is present but JSON null still gives a non-null pointer, which
// is why callers test the type of what they get before they read it.
const json* at_pointer(const ::tessellar::json::JsonValue& answer, const char* pointer) {
  const json& raw = answer.get();
  const json::json_pointer path(pointer);
  return raw.contains(path) ? &raw.at(path) : nullptr;
}

// Tokens as a share of the window, when Pi left the share out.
void complete_percent(records::SessionContextUsage& usage) {
  // 50000 tokens of a 200000 window give 25.0. A share that Pi sent is kept, and the test for a
  // positive window also keeps the division from meeting a zero.
  if (usage.tokens && usage.context_window > 0 && !usage.percent) {
    usage.percent = static_cast<double>(*usage.tokens) / static_cast<double>(usage.context_window) * 100.0;
  }
}

// A usage counts once its window is known and it has tokens or a share; a window alone says
// nothing about how full the context is, and get_stats then looks elsewhere.
bool usable(const std::optional<records::SessionContextUsage>& usage) {
  return usage && usage->context_window > 0 && (usage->tokens || usage->percent);
}

}  // namespace

// With no changes to send, the batch is just the two reads.
core::Outcome<records::SessionModelState> SessionRuntime::get_model_state() {
  return model_state_after({});
}

// Sends the changes and the two reads that show their effect as one batch. The reads go last, so
// the state Pi reports already includes the changes, and the caller needs no second round trip.
core::Outcome<records::SessionModelState> SessionRuntime::model_state_after(
    std::vector<::tessellar::json::JsonValue> changes) {
  // The order of these two matters: the answers are picked by position from the end, get_state
  // second to last and get_available_models last. A command appended after them would shift both.
  changes.emplace_back(json{{"id", "state-" + fresh_uuid()}, {"type", "get_state"}});
  changes.emplace_back(json{{"id", "models-" + fresh_uuid()}, {"type", "get_available_models"}});
  auto answers = send_commands_together(changes, query_limit);
  // One failed answer fails the whole call, even when both reads were answered; nothing of the
  // runtime's stored window or of conversation_empty_ has been changed by then.
  for (auto& answer : answers)
    if (!answer) return std::unexpected(std::move(answer.error()));
  const auto& state_answer = *answers[answers.size() - 2];
  const auto& models_answer = *answers.back();

  records::SessionModelState result;
  result.session_id = session_id();
  // A missing or malformed list leaves available_models empty instead of failing the query, and an
  // entry that does not parse is skipped by itself.
  if (const auto* models = at_pointer(models_answer, "/data/models"); models && models->is_array()) {
    for (const auto& element : *models) {
      if (auto model = pi::parse_model_summary(::tessellar::json::JsonValue(element))) {
        result.available_models.push_back(*model);
      }
    }
  }
  if (const auto* model = at_pointer(state_answer, "/data/model")) {
    result.current_model = pi::parse_model_summary(::tessellar::json::JsonValue(*model));
  }
  // A current model reported without a window borrows one from the list of available models, where
  // a model with the same id has it. A window that came with the current model is left as it is.
  if (auto& current = result.current_model; current && !current->context_window) {
    const records::SessionModel* by_id = nullptr;
    const records::SessionModel* exact = nullptr;
    for (const auto& listed : result.available_models) {
      if (listed.id != current->id) continue;
      if (!by_id) by_id = &listed;
      if (!exact && listed.provider == current->provider && listed.api == current->api) exact = &listed;
    }
    if (by_id && by_id->context_window) {
      current->context_window = by_id->context_window;
    } else if (exact && exact->context_window) {
      current->context_window = exact->context_window;
    }
  }
  // A window of 0 is stored as unknown, and so is the window when there is no current model. The
  // stored value is replaced on each successful read, so a window of the previous model does not
  // linger after a switch.
  const auto window = result.current_model ? result.current_model->context_window : std::nullopt;
  set_model_context_window(window && *window > 0 ? std::optional<std::uint64_t>(*window) : std::nullopt);
  // A level that is absent or not a string reads as "off".
  const auto* level = at_pointer(state_answer, "/data/thinkingLevel");
  result.current_thinking_level = level && level->is_string() ? level->get<std::string>() : "off";
  // Read after the answer: a command sent before Pi read get_state has touched the conversation by now.
  if (const auto* count = at_pointer(state_answer, "/data/messageCount");
      count && count->is_number_integer() && count->get<std::int64_t>() == 0 && !conversation_touched_)
    conversation_empty_ = true;
  return result;
}

// Answers without asking Pi: a conversation seen empty and not touched since uses 0 tokens, so a
// 200000 window gives 0 tokens, 200000 and 0.0 percent. Without a known window there is nothing to
// report, and the caller gets none.
std::optional<records::SessionContextUsage> SessionRuntime::known_empty_context_usage() const {
  if (!conversation_empty_ || conversation_touched_) return std::nullopt;
  const auto window = model_context_window();
  if (!window) return std::nullopt;
  return records::SessionContextUsage{0, static_cast<std::int64_t>(*window), 0.0};
}

// Refused while a run is active. The relay is switched after Pi has accepted the model: a failed
// set_model returns early and leaves the relay on the provider it had.
core::Outcome<void> SessionRuntime::select_model(std::string_view provider, std::string_view model_id) {
  if (current_run_id()) return core::failure(core::FailureCode::invalid, std::string(busy_model_change));
  TESSELLAR_TRY(send_command_with_timeout(::tessellar::json::JsonValue(json{{"id", "set-model-" + fresh_uuid()},
                                                                            {"type", "set_model"},
                                                                            {"provider", std::string(provider)},
                                                                            {"modelId", std::string(model_id)}}),
                                          query_limit));
  // The relay follows the lane to its new model's provider, and opens the last one no more.
  pi::open_relay_provider(relay_key_, provider);
  return {};
}

// Two round trips, unlike set_thinking_level: the selection must have succeeded, relay included,
// before the state is read back. When the read fails the caller gets an error although the new
// model is already in place.
core::Outcome<records::SessionModelState> SessionRuntime::set_model(std::string_view provider,
                                                                    std::string_view model_id) {
  TESSELLAR_TRY(select_model(provider, model_id));
  return get_model_state();
}

// Refused during a run like a model change, with the same text. The change travels in the same
// batch as the reads, so the returned state shows the level Pi settled on.
core::Outcome<records::SessionModelState> SessionRuntime::set_thinking_level(std::string_view level) {
  if (current_run_id()) return core::failure(core::FailureCode::invalid, std::string(busy_model_change));
  return model_state_after({::tessellar::json::JsonValue(
      json{{"id", "set-thinking-" + fresh_uuid()}, {"type", "set_thinking_level"}, {"level", std::string(level)}})});
}

core::Outcome<records::SessionStats> SessionRuntime::get_stats() {
  auto answer = TESSELLAR_TRY(send_command_with_timeout(
      ::tessellar::json::JsonValue(json{{"id", "session-stats-" + fresh_uuid()}, {"type", "get_session_stats"}}),
      query_limit));
  // How the context usage was resolved goes to the session's log; a failure to write it never fails the query.
  auto stats = TESSELLAR_TRY(
      pi::parse_session_stats_payload(answer, session_id(), [](const records::SessionDiagnosticEvent& event) {
        if (auto root = core::default_tessellar_root()) (void)pi::append_session_diagnostic_event(*root, event);
      }));
  if (stats.context_usage) complete_percent(*stats.context_usage);
  // Pi's own usage is preferred; the transcript is read when that usage lacks a window or both
  // figures. Just the usage and how it was resolved are taken over, the other statistics stay
  // Pi's, and an unusable transcript changes nothing.
  if (!usable(stats.context_usage)) {
    if (auto stored = pi::load_session_stats_from_transcript_path(session_path(), session_id());
        stored && stored->context_usage) {
      complete_percent(*stored->context_usage);
      if (usable(stored->context_usage)) {
        stats.context_usage = stored->context_usage;
        stats.context_resolution = stored->context_resolution;
      }
    }
  }
  return stats;
}

// Installs the callbacks through which other modules reach a live Pi. The query callbacks keep a
// reference to the state, so it must outlive them, and they look the runtime up on each call
// instead of holding one that may since have closed.
void wire_live_session_queries(core::AppState& state) {
  auto queries = std::make_shared<pi::LiveSessionQueries>();
  queries->model_state =
      [&state](std::string_view session_id) -> pi::LiveSessionQueries::Answer<records::SessionModelState> {
    // Nullopt means that no open runtime is registered, which the caller can tell apart from a
    // runtime that was asked and failed: that one gives its error. The three queries below follow
    // the same rule.
    auto runtime = maybe_runtime(state, session_id);
    if (!runtime) return std::nullopt;
    return runtime->get_model_state();
  };
  queries->set_model = [&state](
                           std::string_view session_id, std::string_view provider,
                           std::string_view model_id) -> pi::LiveSessionQueries::Answer<records::SessionModelState> {
    auto runtime = maybe_runtime(state, session_id);
    if (!runtime) return std::nullopt;
    return runtime->set_model(provider, model_id);
  };
  queries->set_thinking_level =
      [&state](std::string_view session_id,
               std::string_view level) -> pi::LiveSessionQueries::Answer<records::SessionModelState> {
    auto runtime = maybe_runtime(state, session_id);
    if (!runtime) return std::nullopt;
    return runtime->set_thinking_level(level);
  };
  queries->stats = [&state](std::string_view session_id) -> pi::LiveSessionQueries::Answer<records::SessionStats> {
    auto runtime = maybe_runtime(state, session_id);
    if (!runtime) return std::nullopt;
    return runtime->get_stats();
  };
  state.services().live_session_queries = std::move(queries);
  // The prompt gate asks a running session for its model when no snapshot names it yet.
  state.services().live_session_model = std::make_shared<harness::LiveSessionModel>(harness::LiveSessionModel{
      [](core::AppState& state, std::string_view session_id) -> core::Outcome<std::optional<records::HarnessModelRef>> {
        // An empty success covers both a session without an open runtime and one whose Pi names no
        // model; a query that fails is returned as a failure. The state here is the lambda's own
        // parameter, not a captured one.
        auto runtime = maybe_runtime(state, session_id);
        if (!runtime) return std::nullopt;
        auto model = TESSELLAR_TRY(runtime->get_model_state());
        if (!model.current_model) return std::nullopt;
        // The api as the one-shot model queries record it.
        const auto& current = *model.current_model;
        return records::HarnessModelRef{current.provider, current.id, current.api};
      }});
  // The session diagnostics show a live session's runtime as it stands.
  state.services().session_runtime_details = std::make_shared<sessions::SessionRuntimeDetailsProvider>(
      sessions::SessionRuntimeDetailsProvider{[](const core::AppHandle& app, std::string_view session_id) {
        return core::as_failed(get_session_runtime_details(app, session_id));
      }});
}

}  // namespace tessellar::live
