/*
 * Keeps the observed side of model limits in SQLite and joins it with the policies from the
 * harness settings file. The save functions are upserts on a fixed key, so saving again replaces
 * the earlier row and no history builds up. The single-row loaders answer an empty optional when
 * there is no row, and a failure with context when the database or a stored value cannot be read.
 * The two snapshot functions open their own connection and pass the file's policies through
 * `states_with_unsupported`. Saving a policy holds `model_limit_policy_lock` from the file change
 * until the answer is built.
 */
#include "harness/model_limits.hpp"

#include <chrono>
#include <exception>
#include <mutex>

#include "core/database.hpp"
#include "core/ids.hpp"
#include "core/sql.hpp"
#include "core/sqlite.hpp"
#include "core/tessellar_paths.hpp"
#include "harness/model_limits_lock.hpp"
#include "harness_settings/harness_settings.hpp"
#include "json/api.hpp"
#include "json/value.hpp"

namespace tessellar::harness {

namespace {

// Stored states come first, in policy order; an "unsupported" policy without a row gets a state
// made in memory and appended. With policies A (row), B (unsupported, no row) and C (row) the
// answer is A, C, B. A policy of another adapter without a row gets no state, so callers must
// match by model and not by position.
core::Outcome<std::vector<records::HarnessModelLimitState>> states_with_unsupported(
    const sqlite::Connection& connection, const std::vector<records::HarnessModelLimitPolicy>& policies) {
  std::vector<std::string> keys;
  for (const auto& policy : policies) keys.push_back(model_key(policy.model_ref));
  auto states = TESSELLAR_TRY(load_model_limit_states(connection, keys));
  for (const auto& policy : policies) {
    if (policy.usage_source.adapter != "unsupported") continue;
    const std::string key = model_key(policy.model_ref);
    bool stored = false;
    // Models are compared through `model_key`, the identity the table's rows are stored under, and
    // not field by field.
    for (const auto& state : states) stored = stored || model_key(state.model_ref) == key;
    if (!stored) states.push_back(unsupported_model_limit_state(policy.model_ref));
  }
  return states;
}

// The model a row names in its first three columns: provider, model_id and api.
core::Outcome<records::HarnessModelRef> model_ref_columns(const sqlite::Statement& row) {
  auto provider = TESSELLAR_TRY(row.get_text(0));
  auto model_id = TESSELLAR_TRY(row.get_text(1));
  // The api may be NULL: that gives a reference without an api, while a failed read of any of the
  // three columns ends the call.
  auto api = TESSELLAR_TRY(row.get_optional_text(2));
  return records::HarnessModelRef{std::move(provider), std::move(model_id), std::move(api)};
}

}  // namespace

// The static is built on the first call, which C++ makes thread-safe, so no start-up order
// matters. It orders threads of this process, not other processes. The mutex is not recursive:
// code that already holds it must not call `save_harness_model_limit_policy`, which takes it
// itself.
std::mutex& model_limit_policy_lock() {
  static std::mutex lock;
  return lock;
}

// The reads below go by column position, so a change to the SELECT list must move the indexes
// along: 0 to 2 belong to `model_ref_columns`, 3 to 11 are read here.
core::Outcome<std::optional<records::HarnessModelLimitState>> load_model_limit_state_by_key(
    const sqlite::Connection& connection, std::string_view key) {
  // Generic because it is given both whole failures of the database layer and, for the metrics, a
  // bare message.
  const auto fail = [&](const auto& cause) {
    return core::with_context(cause, fmt::format("Unable to load model limit state {}", key));
  };
  auto statement = connection.prepare(
      "SELECT provider, model_id, api, adapter, scope_key, is_capped, last_checked_at, capped_at, cleared_at, "
      "last_error, reason, metrics_json FROM model_limit_states WHERE model_key = ?1 LIMIT 1");
  if (!statement) return fail(statement.error());
  if (auto bound = statement->bind(1, key); !bound) return fail(bound.error());
  auto row = statement->step();
  if (!row) return fail(row.error());
  // A step that succeeds without a row means the model has no state yet; that is an answer, not an
  // error.
  if (!*row) return std::optional<records::HarnessModelLimitState>();
  records::HarnessModelLimitState state;
  auto model_ref = model_ref_columns(*statement);
  if (!model_ref) return fail(model_ref.error());
  auto adapter = statement->get_text(3);
  if (!adapter) return fail(adapter.error());
  auto scope_key = statement->get_text(4);
  if (!scope_key) return fail(scope_key.error());
  auto capped = statement->get_int64(5);
  if (!capped) return fail(capped.error());
  state.model_ref = std::move(*model_ref);
  state.usage_source = records::HarnessUsageSource{*adapter, *scope_key};
  // The flag is an integer column: `save_model_limit_state` writes 1 or 0, and any value other
  // than 0 reads as capped.
  state.capped = *capped != 0;
  state.last_checked_at = statement->column_optional_text(6);
  state.capped_at = statement->column_optional_text(7);
  state.cleared_at = statement->column_optional_text(8);
  state.last_error = statement->column_optional_text(9);
  state.reason = statement->column_optional_text(10);
  // NULL leaves the metrics empty. Text that cannot be read fails the whole load, so a caller does
  // not get a state that silently lacks its metrics.
  if (auto metrics_json = statement->column_optional_text(11)) {
    auto metrics = records::read_model_limit_metrics(*metrics_json);
    if (!metrics) return fail(metrics.error().message);
    state.metrics = std::move(metrics->items);
  }
  return std::optional<records::HarnessModelLimitState>(std::move(state));
}

// Derives the key as `save_model_limit_state` does, so a state is found again under the reference
// it was saved with.
core::Outcome<std::optional<records::HarnessModelLimitState>> load_model_limit_state(
    const sqlite::Connection& connection, const records::HarnessModelRef& ref) {
  return load_model_limit_state_by_key(connection, model_key(ref));
}

// Runs one query per key and skips keys without a row, so the answer may be shorter than `keys`.
// Order is kept, and a key given twice yields its state twice. The first failure ends the call and
// drops what was loaded before it.
core::Outcome<std::vector<records::HarnessModelLimitState>> load_model_limit_states(
    const sqlite::Connection& connection, const std::vector<std::string>& keys) {
  std::vector<records::HarnessModelLimitState> states;
  for (const auto& key : keys) {
    auto state = TESSELLAR_TRY(load_model_limit_state_by_key(connection, key));
    if (state) states.push_back(std::move(*state));
  }
  return states;
}

// The metrics are turned into text before the database is touched, so a serialization error leaves
// the stored row as it was.
core::Outcome<void> save_model_limit_state(const sqlite::Connection& connection,
                                           const records::HarnessModelLimitState& state) {
  std::string metrics;
  try {
    // The array is joined by hand around the element writer: two metrics give "[a,b]", none gives
    // "[]", so this function does not store NULL for them.
    metrics.push_back('[');
    for (std::size_t i = 0; i < state.metrics.size(); ++i) {
      if (i > 0) metrics.push_back(',');
      json::write_text(metrics, state.metrics[i]);
    }
    metrics.push_back(']');
  } catch (const std::exception& error) {
    return core::failure(std::string("Unable to serialize model limit metrics: ") + error.what());
  }
  const std::string key = model_key(state.model_ref);
  // `excluded` is the row the INSERT would have added. All columns but the key are taken from it,
  // absent values included: a state without `last_error` clears the error stored before.
  auto statement = connection.prepare(
      "INSERT INTO model_limit_states (model_key, provider, model_id, api, adapter, scope_key, is_capped, "
      "last_checked_at, capped_at, cleared_at, last_error, reason, metrics_json, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14) ON CONFLICT(model_key) DO UPDATE SET "
      "provider = excluded.provider, model_id = excluded.model_id, api = excluded.api, adapter = excluded.adapter, "
      "scope_key = excluded.scope_key, is_capped = excluded.is_capped, last_checked_at = excluded.last_checked_at, "
      "capped_at = excluded.capped_at, cleared_at = excluded.cleared_at, last_error = excluded.last_error, "
      "reason = excluded.reason, metrics_json = excluded.metrics_json, updated_at = excluded.updated_at");
  // Carries the prepare error or, later, the run error, so that one check below adds the context
  // for both.
  core::Outcome<void> done = statement ? core::Outcome<void>() : std::unexpected(statement.error());
  if (done) {
    // The values bind by position to ?1 to ?14 and must stay in the order of the column list. The
    // last one, `updated_at`, is the time of this save and not part of the state.
    done = statement->run_with(key, state.model_ref.provider, state.model_ref.model_id, state.model_ref.api,
                               state.usage_source.adapter, state.usage_source.scope_key, state.capped ? 1 : 0,
                               state.last_checked_at, state.capped_at, state.cleared_at, state.last_error, state.reason,
                               metrics, core::now_iso());
  }
  if (!done) return core::with_context(done.error(), "Unable to save model limit state " + key);
  return {};
}

// Keeps the latest check of each adapter and scope pair. A null `raw_json` stores NULL, which also
// replaces JSON kept from an earlier check.
core::Outcome<void> save_provider_usage_snapshot(const sqlite::Connection& connection, std::string_view adapter,
                                                 std::string_view scope_key, std::string_view status,
                                                 const json::JsonValue* raw_json,
                                                 const std::optional<std::string>& error_message,
                                                 std::int64_t seconds_until_next_poll) {
  // One clock reading serves both times, so they lie `seconds_until_next_poll` apart: a check at
  // 12:00:00 with 300 seconds is due again at 12:05:00.
  const auto now = std::chrono::system_clock::now();
  std::optional<std::string> raw;
  if (raw_json != nullptr) {
    try {
      raw = json::to_text(*raw_json);
    } catch (const std::exception& error) {
      return core::failure(std::string("Unable to serialize provider usage snapshot JSON: ") + error.what());
    }
  }
  auto statement = connection.prepare(
      "INSERT INTO provider_usage_snapshots (adapter, scope_key, checked_at, status, raw_json, error_message, "
      "next_poll_after) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(adapter, scope_key) DO UPDATE SET "
      "checked_at = excluded.checked_at, status = excluded.status, raw_json = excluded.raw_json, "
      "error_message = excluded.error_message, next_poll_after = excluded.next_poll_after");
  core::Outcome<void> done = statement ? core::Outcome<void>() : std::unexpected(statement.error());
  if (done) {
    done = statement->run_with(adapter, scope_key, core::format_iso(now), status, raw, error_message,
                               core::format_iso(now + std::chrono::seconds(seconds_until_next_poll)));
  }
  if (!done) {
    return core::with_context(
        done.error(), "Unable to save provider usage snapshot " + std::string(adapter) + "/" + std::string(scope_key));
  }
  return {};
}

// The comparison is strict: with polls due at 12:00, 12:05 and 12:10 and `after` at 12:05, the
// answer is 12:10. When nothing matches, MIN yields a NULL instead of no row. Both sides must keep
// coming from `core::format_iso`, since the order of the texts stands for the order of the times.
core::Outcome<std::optional<std::chrono::system_clock::time_point>> next_usage_poll_after(
    const sqlite::Connection& connection, std::chrono::system_clock::time_point after) {
  // As the due check compares them: as text, every time written by the same formatter.
  auto next = core::sql::read_instant(
      connection, "SELECT MIN(next_poll_after) FROM provider_usage_snapshots WHERE next_poll_after > ?1",
      core::format_iso(after));
  if (!next) return core::with_context(next.error(), "Unable to read the next provider usage poll");
  return *next;
}

// Keeps one row per session: a newer model replaces the older one, and an absent api overwrites a
// stored one with NULL. `source` is stored beside the model, but `load_session_model_snapshot`
// does not return it.
core::Outcome<void> upsert_session_model_snapshot(const sqlite::Connection& connection, std::string_view session_id,
                                                  std::string_view provider, std::string_view model_id,
                                                  const std::optional<std::string>& api, std::string_view source) {
  auto statement = connection.prepare(
      "INSERT INTO session_model_snapshots (session_id, provider, model_id, api, source, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(session_id) DO UPDATE SET provider = excluded.provider, "
      "model_id = excluded.model_id, api = excluded.api, source = excluded.source, updated_at = excluded.updated_at");
  core::Outcome<void> done = statement ? core::Outcome<void>() : std::unexpected(statement.error());
  if (done) done = statement->run_with(session_id, provider, model_id, api, source, core::now_iso());
  if (!done) {
    return core::with_context(done.error(), "Unable to save session model snapshot " + std::string(session_id));
  }
  return {};
}

// An empty optional means that no model was recorded for the session. The SELECT must keep
// provider, model_id and api in this order for `model_ref_columns`.
core::Outcome<std::optional<records::HarnessModelRef>> load_session_model_snapshot(const sqlite::Connection& connection,
                                                                                   std::string_view session_id) {
  const auto fail = [&](const auto& cause) {
    return core::with_context(cause, fmt::format("Unable to load session model snapshot {}", session_id));
  };
  auto statement =
      connection.prepare("SELECT provider, model_id, api FROM session_model_snapshots WHERE session_id = ?1 LIMIT 1");
  if (!statement) return fail(statement.error());
  if (auto bound = statement->bind(1, session_id); !bound) return fail(bound.error());
  auto row = statement->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<records::HarnessModelRef>();
  auto model_ref = model_ref_columns(*statement);
  if (!model_ref) return fail(model_ref.error());
  return std::optional<records::HarnessModelRef>(std::move(*model_ref));
}

// The settings file changes first, the database second. A database failure after that is returned
// as an error, with the file change already made.
core::Outcome<records::HarnessModelLimitsSnapshot> save_harness_model_limit_policy(
    const records::HarnessModelRef& ref, std::optional<std::int64_t> rolling_5h, std::optional<std::int64_t> weekly) {
  auto root = TESSELLAR_TRY(core::default_tessellar_root());
  // A usage check writes a state only for a policy still in the file, checked under this lock.
  std::lock_guard guard(model_limit_policy_lock());
  auto policies = TESSELLAR_TRY(save_harness_model_limit_policy_in(root, ref, rolling_5h, weekly));
  auto connection = TESSELLAR_TRY(core::open_connection());
  // Removal means that both limits are absent. A limit of 0 is still a given value and does not
  // count as removal here.
  const bool removed = !rolling_5h && !weekly;
  if (removed) {
    const std::string key = model_key(ref);
    // Without this delete the old state would come back into view when the same model gets a
    // policy again. A model that has no row deletes nothing and still succeeds.
    auto statement = connection.prepare("DELETE FROM model_limit_states WHERE model_key = ?1");
    core::Outcome<void> done = statement ? core::Outcome<void>() : std::unexpected(statement.error());
    if (done) done = statement->run_with(key);
    if (!done) return core::with_context(done.error(), "Unable to delete model limit state " + key);
  }
  // The whole snapshot, as a read right after would show it.
  auto states = TESSELLAR_TRY(states_with_unsupported(connection, policies));
  // The policies are moved out only here, after the states were built from them.
  return records::HarnessModelLimitsSnapshot{std::move(policies), std::move(states)};
}

// Unlike the save, this changes nothing and does not take the policy lock. A failure to read
// either the file or the database fails the whole snapshot.
core::Outcome<records::HarnessModelLimitsSnapshot> get_harness_model_limits_snapshot() {
  auto root = TESSELLAR_TRY(core::default_tessellar_root());
  auto settings = TESSELLAR_TRY(load_harness_settings(root));
  auto connection = TESSELLAR_TRY(core::open_connection());
  // A reference into the local `settings`, so the move below takes the list out of it without a
  // copy.
  auto& policies = settings.harness.models.policies;
  auto states = TESSELLAR_TRY(states_with_unsupported(connection, policies));
  return records::HarnessModelLimitsSnapshot{std::move(policies), std::move(states)};
}

}  // namespace tessellar::harness
