/*
 * Polls a provider's quota endpoint, turns the reply into percentages, compares them with the
 * rules of stored policies and pauses work on a model that reached a threshold.
 * process_usage_checks groups policies by source; a fetched reply goes through handle_success to a
 * saved limit state and then to enforce_capped_model, while a failed fetch goes to handle_failure,
 * which pauses nothing. ensure_session_message_allowed is called apart from that pass and judges a
 * prompt by the state last saved. The saved states are therefore the link between the two, and the
 * policy lock covers their check, load and save.
 */
#include "harness/usage_checks.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "core/app_events.hpp"
#include "core/app_state.hpp"
#include "core/database.hpp"
#include "core/domain_events.hpp"
#include "core/ids.hpp"
#include "core/lane_status_sql.hpp"
#include "core/record_lookups.hpp"
#include "core/session_handles.hpp"
#include "core/session_tracking.hpp"
#include "core/sqlite.hpp"
#include "core/task_status_sql.hpp"
#include "core/tessellar_paths.hpp"
#include "core/text.hpp"
#include "harness/model_limits.hpp"
#include "harness/model_limits_lock.hpp"
#include "harness/usage_client.hpp"
#include "harness_settings/harness_settings.hpp"
#include "json/api.hpp"
#include "json/tree_text.hpp"
#include "json/value.hpp"
#include "pi/session_contexts.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/utf8.hpp"
#include "records/harness_settings.hpp"
#include "records/lanes.hpp"

namespace tessellar::harness {
namespace fs = std::filesystem;
using records::HarnessModelLimitPolicy;
using records::HarnessModelRef;

namespace {

constexpr std::string_view default_zai_base = "https://api.z.ai/api";
constexpr std::string_view quota_path = "/monitor/usage/quota/limit";
constexpr std::string_view source_label = "z.ai /monitor/usage/quota/limit";

bool e2e_polling() {
  return platform::env_present("TESSELLAR_DESKTOP_E2E");
}

struct UsageSnapshot {
  json::JsonValue response;
  std::vector<records::HarnessModelLimitMetricValue> metrics;
};

// Works in the order key, address, request, reply, and returns at the first problem. The error
// texts are built without the key, because handle_failure stores and logs them. Both files are
// read again on each call, so a changed key or base URL takes effect at the next poll.
core::Outcome<UsageSnapshot> fetch_zai_usage_snapshot(const fs::path& root, const std::string& provider) {
  const fs::path auth_path = core::tessellar_pi_auth_path(root);
  auto auth_text = platform::read_file(auth_path);
  if (!auth_text) {
    return core::failure("Unable to read Tessellar-managed Pi auth.json " + auth_path.string() + ": " +
                         auth_text.error().cause);
  }
  auto auth = json::parse_tree_or_discarded(*auth_text);
  if (auth.is_discarded()) {
    return core::failure("Unable to parse Pi auth.json " + auth_path.string() + ": not valid JSON");
  }
  // An empty key stands for each way of having none: a root or entry that is not an object, a
  // missing entry, a key that is not a string, or one of white space alone. They all end in the
  // same message.
  std::string key;
  if (auth.is_object()) {
    auto entry = auth.find(provider);
    if (entry != auth.end() && entry->is_object()) {
      auto k = entry->find("key");
      if (k != entry->end() && k->is_string()) key = std::string(core::trim_white_space(k->get<std::string>()));
    }
  }
  if (key.empty()) {
    return core::failure("No API key is configured for provider " + provider + " in Settings → Harness.");
  }

  // Stays empty when the models file cannot be read or parsed or does not list the provider. That
  // is not an error here: zai_quota_url then uses the default base.
  std::optional<std::string> base_url;
  if (auto models = platform::read_file(core::tessellar_pi_models_path(root))) {
    if (auto file = json::read_text<records::StoredModelsFile>(*models)) {
      if (auto it = file->providers.find(provider); it != file->providers.end()) base_url = it->second.base_url;
    }
  }
  const std::string url = zai_quota_url(base_url);
  // This must come before get_quota, which is given the key: the base URL comes from the models
  // file and may name any address.
  if (!may_send_secret_to(url)) {
    return core::failure("Unable to call Z.ai usage API " + url +
                         ": refusing to send the API key to an address that is not https");
  }
  auto response = get_quota(url, key, std::chrono::seconds(20));
  if (!response) {
    switch (response.error().kind) {
      case QuotaFailure::Kind::build:
        return core::failure("Unable to build Z.ai usage client: " + response.error().message);
      case QuotaFailure::Kind::read:
        return core::failure("Unable to read Z.ai usage API response " + url + ": " + response.error().message);
      default:
        return core::failure("Unable to call Z.ai usage API " + url + ": " + response.error().message);
    }
  }
  if (response->status < 200 || response->status > 299) {
    return core::failure("Z.ai usage API " + url + " returned " + response->status_text + ": " +
                         truncate_error_body(response->body));
  }
  auto parsed = json::parse_tree_or_discarded(response->body);
  if (parsed.is_discarded()) {
    return core::failure("Unable to parse Z.ai usage response " + url + ": not valid JSON");
  }
  // A reply with a good status can still report failure in its body. An explicit false is what
  // counts; a success field that is missing or of another type passes, and the metrics step then
  // decides whether the reply is usable.
  if (parsed.is_object()) {
    auto success = parsed.find("success");
    if (success != parsed.end() && success->is_boolean() && !success->get<bool>()) {
      auto msg = parsed.find("msg");
      return core::failure("Z.ai usage API reported failure: " +
                           (msg != parsed.end() && msg->is_string() ? msg->get<std::string>() : "unknown error"));
    }
  }
  UsageSnapshot snapshot{json::JsonValue(std::move(parsed)), {}};
  auto metrics = TESSELLAR_TRY(normalize_zai_quota_metrics(snapshot.response));
  snapshot.metrics = std::move(metrics);
  return snapshot;
}

// reason holds a value exactly when capped is true; handle_success reads it without a test on that
// ground.
struct Evaluation {
  bool capped = false;
  std::optional<std::string> reason;
};

// Takes rules in the policy's order and stops at the first one reached, so the reason names one
// metric even if several are over. A policy without rules, or with rules whose metrics are absent,
// does not cap.
Evaluation evaluate(const HarnessModelLimitPolicy& policy,
                    const std::vector<records::HarnessModelLimitMetricValue>& metrics) {
  for (const auto& rule : policy.rules) {
    auto metric =
        std::find_if(metrics.begin(), metrics.end(), [&](const auto& m) { return m.metric_key == rule.metric_key; });
    // The threshold itself counts: with a threshold of 90, a value of 90 caps and 89 does not.
    // Values arrive rounded, so a reported 89.5 has already become 90.
    if (metric == metrics.end() || metric->value < rule.threshold_value) continue;
    std::string reason = "Auto-paused by Harness model limit: " + policy.model_ref.provider + "/" +
                         policy.model_ref.model_id + " exceeded " + rule.metric_key + " (" +
                         std::to_string(metric->value) + "% >= configured " + std::to_string(rule.threshold_value) +
                         "%). Source: " + std::string(source_label) + ".";
    if (metric->next_reset_at) reason += " Reset at " + *metric->next_reset_at + ".";
    return {true, std::move(reason)};
  }
  return {};
}

// A policy that a removal took out of the file while the poll ran gets no state written back.
bool policy_still_stored(const fs::path& root, const HarnessModelRef& ref) {
  // Both callers hold the policy lock, which keeps the answer good until their save as long as
  // removals take it too. The file is read anew because the policy list in hand dates from the
  // start of the pass.
  auto settings = load_harness_settings(root);
  if (!settings) return false;
  for (const auto& policy : settings->harness.models.policies) {
    if (policy.model_ref == ref) return true;
  }
  return false;
}

void log_skipped(core::AppState& state, const std::string& error) {
  state.log("warn", "harness.model_limits.storage", "Skipped a model limit step after a storage error: " + error);
}

core::Outcome<bool> is_due(const core::sqlite::Connection& connection, const records::HarnessUsageSource& source) {
  const auto fail = [&](const auto& cause) {
    return core::with_context(cause, fmt::format("Unable to load provider usage snapshot timing for {}/{}",
                                                 source.adapter, source.scope_key));
  };
  auto statement = connection.prepare(
      "SELECT next_poll_after FROM provider_usage_snapshots WHERE adapter = ?1 AND scope_key = ?2 LIMIT 1");
  if (!statement) return fail(statement.error());
  if (auto bound = statement->bind_all(source.adapter, source.scope_key); !bound) return fail(bound.error());
  auto row = statement->step();
  if (!row) return fail(row.error());
  // No row means the source has no saved snapshot yet, so it is due at once.
  if (!*row) return true;
  auto next = statement->get_text(0);
  if (!next) return fail(next.error());
  // Compares texts, which gives the order in time as long as the stored value has the same format
  // as now_iso. An equal time is due.
  return *next <= core::now_iso();
}

std::int64_t handle_success(const core::AppHandle& app, const fs::path& root,
                            const core::sqlite::Connection& connection, const records::HarnessUsageSource& source,
                            const std::vector<HarnessModelLimitPolicy>& policies, const UsageSnapshot& snapshot) {
  auto& state = app.state();
  if (auto saved = save_provider_usage_snapshot(connection, source.adapter, source.scope_key, "ready",
                                                &snapshot.response, std::nullopt, e2e_polling() ? 0 : 300);
      !saved) {
    log_skipped(state, saved.error().text);
  }
  std::int64_t actions = 0;
  for (const auto& policy : policies) {
    const Evaluation evaluation = evaluate(policy, snapshot.metrics);
    {
      // The lock makes the check, load and save one step; without it a policy could be removed in
      // between and its state written back afterwards. The block ends before enforcement, so
      // pausing lanes and stopping runtimes happen without the lock.
      std::lock_guard guard(model_limit_policy_lock());
      if (!policy_still_stored(root, policy.model_ref)) continue;
      auto stored = load_model_limit_state(connection, policy.model_ref);
      if (!stored) {
        log_skipped(state, stored.error().text);
        continue;
      }
      const std::string now = core::now_iso();
      // Starts from an empty state, not from the stored one, so last_error from an earlier failed
      // poll is not carried over. The times worth keeping are copied below.
      records::HarnessModelLimitState next;
      next.model_ref = policy.model_ref;
      next.usage_source = policy.usage_source;
      next.capped = evaluation.capped;
      next.last_checked_at = now;
      next.metrics = snapshot.metrics;
      next.reason = evaluation.reason;
      if (*stored) {
        const auto& before = **stored;
        next.capped_at = evaluation.capped && !before.capped_at ? std::optional<std::string>(now) : before.capped_at;
        next.cleared_at = !evaluation.capped && before.capped ? std::optional<std::string>(now) : before.cleared_at;
      } else if (evaluation.capped) {
        next.capped_at = now;
      }
      if (auto saved = save_model_limit_state(connection, next); !saved) {
        log_skipped(state, saved.error().text);
        continue;
      }
    }
    // Runs on each successful poll while the model is capped, not just when the cap begins, so
    // work started since the last poll is caught too. The state is already saved by now, so
    // ensure_session_message_allowed can refuse new prompts before the running work is stopped.
    if (evaluation.capped) {
      auto enforced = enforce_capped_model(app, connection, policy.model_ref, *evaluation.reason);
      if (!enforced) {
        log_skipped(state, enforced.error().text);
        continue;
      }
      actions += *enforced;
    }
  }
  return actions;
}

// Records the error but leaves the verdict alone: no rule is evaluated and nothing is paused or
// released, so a cap outlasts a provider outage.
void handle_failure(core::AppState& state, const fs::path& root, const core::sqlite::Connection& connection,
                    const records::HarnessUsageSource& source, const std::vector<HarnessModelLimitPolicy>& policies,
                    const std::string& error) {
  if (auto saved = save_provider_usage_snapshot(connection, source.adapter, source.scope_key, "error", nullptr, error,
                                                e2e_polling() ? 0 : 120);
      !saved) {
    log_skipped(state, saved.error().text);
  }
  for (const auto& policy : policies) {
    std::lock_guard guard(model_limit_policy_lock());
    if (!policy_still_stored(root, policy.model_ref)) continue;
    auto stored = load_model_limit_state(connection, policy.model_ref);
    if (!stored) {
      log_skipped(state, stored.error().text);
      continue;
    }
    // Copies the stored state to keep capped, its times, reason and metrics. A model capped at the
    // last good poll stays capped with last_error filled in, and last_checked_at still shows that
    // good poll. With no stored state, a new one is begun to hold the error.
    records::HarnessModelLimitState next = *stored ? **stored : records::HarnessModelLimitState{};
    next.model_ref = policy.model_ref;
    next.usage_source = policy.usage_source;
    next.last_error = error;
    if (auto saved = save_model_limit_state(connection, next); !saved) log_skipped(state, saved.error().text);
  }
  state.log("warn", "harness.model_limits.poll.failed",
            "Unable to refresh provider usage for " + source.adapter + " / " + source.scope_key + ": " + error);
}

struct TaskCandidate {
  std::string task_id;
  std::optional<std::string> session_id;
  std::string worker_type;
  std::optional<std::string> worker_id;
};

// Gives one entry per assignment, so a task can appear more than once. The rows are collected
// before anything is paused, so the query is not left open while lanes change under it.
core::Outcome<std::vector<TaskCandidate>> task_candidates(const core::sqlite::Connection& connection) {
  static const std::string query = fmt::format(
      "SELECT tla.task_id, tla.session_id, tla.worker_type, tla.worker_id FROM task_lane_assignments tla "
      "JOIN tasks t ON t.id = tla.task_id WHERE tla.status IN {} AND t.status NOT IN {}",
      core::lane_status_sql::working_list(), core::task_status_sql::finished_list());
  auto statement = connection.prepare(query);
  if (!statement) return core::with_context(statement.error(), "Unable to prepare model-limit task candidate query");
  std::vector<TaskCandidate> out;
  for (;;) {
    auto row = statement->step();
    if (!row) return core::with_context(row.error(), "Unable to query model-limit task candidates");
    if (!*row) break;
    auto task_id = statement->get_text(0);
    auto worker_type = statement->get_text(2);
    if (!task_id || !worker_type) {
      return core::failure("Unable to read model-limit task candidate: " +
                           (task_id ? worker_type.error().text : task_id.error().text));
    }
    out.push_back({*task_id, statement->column_optional_text(1), *worker_type, statement->column_optional_text(3)});
  }
  return out;
}

// The model a worker runs by default; a default names no api.
core::Outcome<std::optional<HarnessModelRef>> worker_default_model(const core::sqlite::Connection& connection,
                                                                   const TaskCandidate& candidate) {
  // An empty result means no default is known, which is not a failure. Worker types other than
  // agent and role have no table to look in here.
  if (!candidate.worker_id || (candidate.worker_type != "agent" && candidate.worker_type != "role")) {
    return std::optional<HarnessModelRef>();
  }
  const bool agent = candidate.worker_type == "agent";
  const auto fail = [&](const auto& cause) {
    return core::with_context(
        cause, fmt::format("Unable to load {} model default {}", agent ? "agent" : "role", *candidate.worker_id));
  };
  auto statement = connection.prepare(agent ? "SELECT provider, model FROM agents WHERE id = ?1 LIMIT 1"
                                            : "SELECT provider, model FROM roles WHERE id = ?1 LIMIT 1");
  if (!statement) return fail(statement.error());
  if (auto bound = statement->bind(1, *candidate.worker_id); !bound) return fail(bound.error());
  auto row = statement->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<HarnessModelRef>();
  auto provider = statement->column_optional_text(0);
  auto model = statement->column_optional_text(1);
  if (!provider || !model) return std::optional<HarnessModelRef>();
  return std::optional<HarnessModelRef>(HarnessModelRef{*provider, *model, std::nullopt});
}

std::optional<std::string> project_id_for_session(const core::sqlite::Connection& connection,
                                                  std::string_view session_id) {
  auto context = pi::find_session_context_for_session(session_id);
  if (!context) return std::nullopt;
  auto statement = connection.prepare("SELECT id FROM projects WHERE slug = ?1 LIMIT 1");
  if (!statement || !statement->bind(1, context->project_slug)) return std::nullopt;
  auto row = statement->step();
  if (!row || !*row) return std::nullopt;
  return statement->column_optional_text(0);
}

}  // namespace

std::string truncate_error_body(std::string_view body) {
  std::string_view rest = core::trim_white_space(body);
  if (rest.size() <= 200) return std::string(rest);
  // The limit counts bytes, not characters, so cutting at exactly 200 could split a UTF-8
  // character. If a three-byte character starts at offset 199, the cut moves back to 199.
  const std::size_t cut = platform::code_point_boundary_before(rest, 200);
  return std::string(rest.substr(0, cut)) + "…";
}

// Drops the API version from the base before adding the quota path: x/api/v1/ and x/api/v1/chat
// both become x/api. Without a base URL the default is used.
std::string zai_quota_url(const std::optional<std::string>& base_url) {
  std::string base;
  if (base_url) {
    base = std::string(core::trim_white_space(*base_url));
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.ends_with("/v1")) {
      base.resize(base.size() - 3);
    } else if (auto inner = base.find("/v1/"); inner != std::string::npos) {
      base.resize(inner);
    }
  } else {
    base = std::string(default_zai_base);
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The slashes are stripped a second time because the cut can expose one: x/api//v1 leaves
  // x/api/, and quota_path brings its own slash.
  return base + std::string(quota_path);
}

// A missing limits array is an error, while an array with no usable entry gives an empty list, and
// with no metrics no rule can cap. Unusable entries are passed over, so one odd entry does not
// cost the others.
core::Outcome<std::vector<records::HarnessModelLimitMetricValue>> normalize_zai_quota_metrics(
    const json::JsonValue& response) {
  const nlohmann::json& value = response.get();
  const nlohmann::json* limits = nullptr;
  if (value.is_object()) {
    auto data = value.find("data");
    if (data != value.end() && data->is_object()) {
      auto found = data->find("limits");
      if (found != data->end() && found->is_array()) limits = &*found;
    }
  }
  if (limits == nullptr) return core::failure("Z.ai usage response is missing data.limits");
  std::vector<records::HarnessModelLimitMetricValue> metrics;
  for (const auto& entry : *limits) {
    if (!entry.is_object()) continue;
    auto type = entry.find("type");
    auto unit = entry.find("unit");
    auto percentage = entry.find("percentage");
    if (type == entry.end() || !type->is_string() || type->get<std::string>() != "TOKENS_LIMIT") continue;
    if (percentage == entry.end() || !percentage->is_number()) continue;
    if (unit == entry.end() || !unit->is_number_integer()) continue;
    const auto unit_value = unit->get<std::int64_t>();
    if (unit_value != 3 && unit_value != 6) continue;
    records::HarnessModelLimitMetricValue metric;
    metric.metric_key = unit_value == 3 ? "rolling_5h_percent" : "weekly_percent";
    // Fractions are rounded half away from zero: 89.4 gives 89 and 89.5 gives 90.
    metric.value = percentage->is_number_integer() ? percentage->get<std::int64_t>()
                                                   : static_cast<std::int64_t>(std::round(percentage->get<double>()));
    metric.unit = "percent";
    if (auto reset = entry.find("nextResetTime"); reset != entry.end() && reset->is_string()) {
      metric.next_reset_at = reset->get<std::string>();
    }
    metrics.push_back(std::move(metric));
  }
  return metrics;
}

// Returns the number of tasks and sessions paused. Failing to find the root, load the settings or
// open the database ends the pass; trouble with one source is logged and the next source still
// gets its turn.
core::Outcome<std::int64_t> process_usage_checks(const core::AppHandle& app) {
  auto& state = app.state();
  auto root = TESSELLAR_TRY(core::default_tessellar_root());
  auto settings = TESSELLAR_TRY(load_harness_settings(root));
  const auto& policies = settings.harness.models.policies;
  if (policies.empty()) return 0;

  // Policies with the same source share one request: sources A, B, A give A with the first and
  // third policy and B with the second. A group starts with a policy in it, which is why
  // members.front() below always exists.
  std::vector<std::pair<records::HarnessUsageSource, std::vector<HarnessModelLimitPolicy>>> groups;
  for (const auto& policy : policies) {
    auto group =
        std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == policy.usage_source; });
    if (group == groups.end()) {
      groups.push_back({policy.usage_source, {policy}});
    } else {
      group->second.push_back(policy);
    }
  }
  auto connection = TESSELLAR_TRY(core::open_connection());

  std::int64_t actions = 0;
  for (const auto& [source, members] : groups) {
    if (source.adapter == "unsupported") continue;
    auto due = is_due(connection, source);
    if (!due) {
      log_skipped(state, due.error().text);
      continue;
    }
    if (!*due || source.adapter != "zai_quota") continue;
    auto snapshot = fetch_zai_usage_snapshot(root, members.front().model_ref.provider);
    if (snapshot) {
      actions += handle_success(app, root, connection, source, members, *snapshot);
    } else {
      handle_failure(state, root, connection, source, members, snapshot.error().text);
    }
  }
  return actions;
}

core::Outcome<bool> stop_live_session_runtime(core::AppState& state, std::string_view session_id) {
  // Taken out of the shared state before it is aborted, so a lookup made meanwhile does not find a
  // runtime that is being stopped.
  auto runtime = TESSELLAR_TRY(state.remove_session_runtime(session_id));
  const bool was_running = runtime != nullptr;
  if (was_running) runtime->abort_active_run();
  runtime.reset();
  // Runs even when no runtime was found, which clears an active run entry left behind without one.
  TESSELLAR_TRY(state.sessions().clear_active_session_run(session_id));
  return was_running;
}

// Works in two rounds: tasks whose lane uses the model are paused, then live sessions that belong
// to no matched lane are stopped. The result is the sum of both. An item that fails is skipped,
// and a later poll tries it again while the cap lasts.
core::Outcome<std::int64_t> enforce_capped_model(const core::AppHandle& app, const core::sqlite::Connection& connection,
                                                 const HarnessModelRef& capped, std::string_view reason) {
  auto& state = app.state();
  auto candidates = TESSELLAR_TRY(task_candidates(connection));
  const std::string capped_key = model_key(capped);
  std::vector<TaskCandidate> matched;
  for (const auto& candidate : candidates) {
    // A session decides by its own snapshot alone. If it has none, the lane is not matched and the
    // worker's default is not asked, since the session may run another model.
    if (candidate.session_id) {
      // A session's snapshot names its api: the same key rule as the states and the prompt gate.
      auto snapshot = load_session_model_snapshot(connection, *candidate.session_id);
      if (!snapshot) {
        log_skipped(state, snapshot.error().text);
        continue;
      }
      if (*snapshot && model_key(**snapshot) == capped_key) matched.push_back(candidate);
      continue;
    }
    auto model = worker_default_model(connection, candidate);
    if (!model) {
      log_skipped(state, model.error().text);
      continue;
    }
    // Compares provider and model without the api, because a default carries none and its key
    // could differ from that of a capped model that names one.
    if (*model && (*model)->provider == capped.provider && (*model)->model_id == capped.model_id) {
      matched.push_back(candidate);
    }
  }
  // Filled from the matches, not from the pauses that succeed, so the second round does not treat
  // a lane's session as standalone even if pausing that lane failed.
  std::set<std::string> candidate_sessions;
  for (const auto& candidate : matched) {
    if (candidate.session_id) candidate_sessions.insert(*candidate.session_id);
  }

  std::int64_t count = 0;
  auto lanes = state.services().lane_control;
  if (!matched.empty() && !lanes) {
    state.log("warn", "harness.model_limits.task_paused",
              "Unable to pause lanes on a capped model: no lane runtime is registered");
  }
  std::set<std::string> handled_tasks;
  for (const auto& candidate : matched) {
    // insert reports false for a task already handled, so a task with two matching assignments is
    // paused and counted once. Without a lane service this loop does nothing and the session round
    // still runs.
    if (!lanes || !handled_tasks.insert(candidate.task_id).second) continue;
    // Read before the pause, so that the event names the assignment and the session that were in
    // use at that moment.
    auto current = lanes->current_lane_assignment(connection, candidate.task_id);
    if (!current) {
      log_skipped(state, current.error().text);
      continue;
    }
    // wrong_state is left out of the log, as the lane may have moved on since the candidates were
    // read.
    if (auto paused = lanes->pause_task_lane(connection, candidate.task_id, reason); !paused) {
      if (!core::failed_with(paused.error(), core::FailureCode::wrong_state)) log_skipped(state, paused.error().text);
      continue;
    }
    // The lane is paused before its runtime is stopped. If stopping fails, the pause stands and
    // the task is still reported and counted.
    if (*current && (*current)->session_id) {
      const std::string& session_id = *(*current)->session_id;
      if (auto stopped = stop_live_session_runtime(state, session_id); !stopped)
        log_skipped(state, stopped.error().text);
      (void)core::emit_session_change(app, "harness.model_limits.task_paused", {session_id});
    }
    auto project_id = core::project_of_task(connection, candidate.task_id).value_or(std::nullopt);
    nlohmann::json payload{{"taskId", candidate.task_id},
                           {"assignmentId", *current ? nlohmann::json((*current)->id) : nlohmann::json()},
                           {"reason", std::string(reason)},
                           {"action", "harness_model_limit_pause"}};
    core::record_change_event(connection, {project_id, "task.model_limit_paused", "task", candidate.task_id,
                                           json::JsonValue(std::move(payload))});
    (void)core::emit_task_change(app, "harness.model_limits.task_paused", {candidate.task_id});
    state.log("warn", "harness.model_limits.task_paused",
              "Paused task " + candidate.task_id + " because " + std::string(reason));
    ++count;
  }

  // Selects by provider and model, which may include sessions on another api; the key comparison
  // in the loop below narrows it.
  auto statement = connection.prepare(
      "SELECT session_id FROM session_model_snapshots WHERE provider = ?1 AND model_id = ?2 ORDER BY updated_at DESC");
  if (!statement) return core::with_context(statement.error(), "Unable to prepare standalone session model query");
  if (auto bound = statement->bind_all(capped.provider, capped.model_id); !bound) {
    return core::with_context(bound.error(), "Unable to query standalone session model snapshots");
  }
  std::vector<std::string> sessions;
  for (;;) {
    auto row = statement->step();
    if (!row) return core::with_context(row.error(), "Unable to query standalone session model snapshots");
    if (!*row) break;
    auto session_id = statement->get_text(0);
    if (!session_id) return core::with_context(session_id.error(), "Unable to collect standalone session ids");
    sessions.push_back(std::move(*session_id));
  }
  for (const auto& session_id : sessions) {
    if (candidate_sessions.contains(session_id)) continue;
    // The gate's key rule: a session on another api of the same model is not this model.
    auto snapshot = load_session_model_snapshot(connection, session_id);
    if (!snapshot || !*snapshot || model_key(**snapshot) != capped_key) continue;
    auto stopped = stop_live_session_runtime(state, session_id);
    if (!stopped) {
      log_skipped(state, stopped.error().text);
      continue;
    }
    // With no live runtime there was nothing to pause, so old sessions are not reported anew at
    // each poll. A later prompt in them is up to ensure_session_message_allowed.
    if (!*stopped) continue;
    nlohmann::json payload{
        {"sessionId", session_id}, {"reason", std::string(reason)}, {"action", "harness_model_limit_pause"}};
    core::record_change_event(connection, {project_id_for_session(connection, session_id), "session.model_limit_paused",
                                           "session", session_id, json::JsonValue(std::move(payload))});
    (void)core::emit_session_change(app, "harness.model_limits.session_paused", {session_id});
    state.log("warn", "harness.model_limits.session_paused",
              "Paused standalone session " + session_id + " because " + std::string(reason));
    ++count;
  }
  return count;
}

// Success means the prompt may go on. A failure is either the cap or a storage error, so a prompt
// is also held back when the state cannot be read.
core::Outcome<void> ensure_session_message_allowed(core::AppState& state, std::string_view session_id) {
  auto connection = TESSELLAR_TRY(core::open_connection());
  auto snapshot = TESSELLAR_TRY(load_session_model_snapshot(connection, session_id));
  if (!snapshot) {
    const auto& reader = state.services().live_session_model;
    if (!reader || !reader->read) return {};
    auto live = TESSELLAR_TRY(reader->read(state, session_id));
    if (!live) return {};
    // The live model is stored so that enforce_capped_model can find this session by its snapshot
    // later. It is then read back, so the key is built from the stored row as in the other checks.
    TESSELLAR_TRY(upsert_session_model_snapshot(connection, session_id, live->provider, live->model_id, live->api,
                                                "runtime_observed"));
    snapshot = TESSELLAR_TRY(load_session_model_snapshot(connection, session_id));
    if (!snapshot) return {};
  }
  auto limit = TESSELLAR_TRY(load_model_limit_state_by_key(connection, model_key(*snapshot)));
  if (!limit || !limit->capped) return {};
  return core::failure(core::FailureCode::invalid, "Harness blocked this prompt because the current model is capped. " +
                                                       limit->reason.value_or("Auto-paused by Harness model limit."));
}

}  // namespace tessellar::harness
