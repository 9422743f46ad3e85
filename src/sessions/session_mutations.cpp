/*
 * Hides, restores, deletes and reconciles sessions in bulk, and reads the inputs for it. Each
 * operation normalizes its filter, passes the opening checks, selects sessions and gives each an
 * item with planned actions and skip reasons. It acts on an item only outside a dry run and when
 * no skip reason was added, then finish sets the counts. Sessions are handled one after another
 * with no transaction opened around them here, so a failure returns at once and leaves earlier
 * sessions changed.
 */
#include "sessions/session_mutations.hpp"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/app_events.hpp"
#include "core/app_state.hpp"
#include "core/auth_bootstrap.hpp"
#include "core/session_handles.hpp"
#include "core/sql.hpp"
#include "core/tessellar_paths.hpp"
#include "json/api.hpp"
#include "json/value.hpp"
#include "pi/lane_sign_ins.hpp"
#include "pi/relay_grants.hpp"
#include "pi/session_files.hpp"
#include "pi/transcript_reader.hpp"
#include "records/agents.hpp"
#include "sessions/session_diagnostics_report.hpp"
#include "sessions/session_inventory.hpp"
#include "sessions/session_ownership.hpp"
#include "sessions/session_summaries.hpp"
#include "sessions/session_visibility.hpp"

namespace tessellar::sessions {
namespace fs = std::filesystem;

namespace {

using Result = core::Outcome<records::SessionMutationResult>;
using records::AuthorizationContext;
using records::SessionManagementQuery;

constexpr std::string_view kDryRunNote = "Dry run only. Re-run with dryRun=false and confirm=true to execute.";
constexpr std::string_view kNotManaged = "session_not_managed_by_caller";

// Who asks: the operator (unrestricted), or an agent session acting as its actor (none: it may manage nothing).
struct Caller {
  bool restricted = false;
  // Looked at only when `restricted` is set.
  std::optional<AuthorizationContext> actor;
};

// One set field is enough. Both users of this check normalize the query first, so fields are
// judged in their normalized form.
bool has_explicit_filter(const SessionManagementQuery& q) {
  return q.project_id || q.project_slug || q.query || q.status || q.task_id || q.task_number || q.worker_type ||
         q.worker_name || !q.session_ids.empty() || q.hidden || q.dismissed || q.catalog_present ||
         q.legacy_catalog_present || q.legacy_list_entry_present || q.file_exists;
}

// The two rules are independent. A dry run without a filter is still refused where a filter is
// needed; with a filter, dryRun=true passes whatever `confirm` says, and dryRun=false passes only
// with confirm=true.
core::Outcome<void> open_checks(std::string_view operation, const SessionManagementQuery& query, bool dry_run,
                                bool confirm, bool needs_filter) {
  if (needs_filter && !has_explicit_filter(query)) {
    return core::failure(core::FailureCode::invalid, std::string(operation) + " requires at least one explicit filter");
  }
  if (!dry_run && !confirm) {
    return core::failure(core::FailureCode::invalid,
                         std::string(operation) + " requires confirm=true when dryRun=false");
  }
  return {};
}

// Normalizes the query, applies the opening rules and selects the entries of the inventory `build` makes for it
// that pass the filter.
template <class Build>
core::Outcome<std::vector<InventoryEntry>> open_and_select(std::string_view operation, SessionManagementQuery query,
                                                           bool dry_run, bool confirm, bool needs_filter,
                                                           const Build& build) {
  // Must come first, since the checks, the builder and the matching below all use the normalized
  // fields. The query is a copy, so the caller's filter stays as it was.
  normalize_query(query);
  TESSELLAR_TRY(open_checks(operation, query, dry_run, confirm, needs_filter));
  // Built only after the checks pass, so a refused request costs no inventory.
  auto inventory = TESSELLAR_TRY(build(query));
  // The builder may return more than the query asks for; the exact match is made here.
  std::erase_if(inventory, [&](const InventoryEntry& e) { return !entry_matches_query(e, query); });
  return inventory;
}

// Hiding, restoring and reconciling change only the stores, so they read no live state.
auto stored_inventory(const Connection& db) {
  // The lambda keeps a reference to the connection, so it must not outlive it. The callers use it
  // up within the call they pass it to.
  return [&db](const SessionManagementQuery& query) { return build_stored_inventory(db, query); };
}

// One statement per store, each by itself; the first failure names its store and the session.
struct DeleteStep {
  // `sql` takes the session id as its one parameter, and `failure` ends in a space because the id
  // is appended to it. A step whose `when` is false is passed over.
  bool when;
  std::string_view sql, failure;
};
core::Outcome<void> run_deletes(const Connection& db, const std::string& id, std::initializer_list<DeleteStep> steps) {
  for (const DeleteStep& step : steps) {
    if (!step.when) continue;
    // Deleting a row that isn't there succeeds, so a step may run for a session that store never
    // held. A real failure stops the later steps, and the earlier ones are not undone here.
    if (auto done = core::sql::exec(db, step.sql, id); !done) {
      return core::with_context(done.error(), std::string(step.failure) + id);
    }
  }
  return {};
}

records::SessionMutationItem item_of(const records::ManagedSessionSummary& s) {
  // Values are matched by position, so a change to the item's fields must be followed here. The
  // empty braces are left for the operation to fill.
  return {s.session_id, s.title, s.transcript_path, s.hidden_reason, s.runtime_active, s.runtime_running,
          {},           {},      s.issues};
}

// Call it once all items are in. With 5 sessions of which 2 have skip reasons it gives matched 5,
// executed 3 and skipped 2; an item with two reasons counts once. In a dry run "executed"
// therefore means "would be executed", while the changed ids stay empty.
void finish(records::SessionMutationResult& result, bool dry_run) {
  result.dry_run = dry_run;
  result.matched_count = result.sessions.size();
  for (const auto& item : result.sessions)
    (item.skipped_reasons.empty() ? result.executed_count : result.skipped_count)++;
  // Placed ahead of the notes the operation added itself.
  if (dry_run) result.notes.insert(result.notes.begin(), std::string(kDryRunNote));
}

core::Outcome<bool> caller_may_manage(const Connection& db, const Caller& caller, std::string_view session_id) {
  // The operator passes without a look at the session's owner. A restricted caller without an
  // actor is refused by the call below.
  if (!caller.restricted) return true;
  return actor_may_manage_session(db, caller.actor, session_id);
}

// The canonical form of a path, links resolved as far as they exist.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  auto out = fs::weakly_canonical(path, ec);
  // On an error the path is normalized as text only, so callers always get something to compare.
  return ec ? path.lexically_normal() : out;
}

// Only files directly inside a project's sessions folder under the storage root are ever removed.
bool inside_known_sessions_folder(const fs::path& path) {
  auto root = core::default_tessellar_root();
  // Without a storage root no file counts as inside, so none is removed.
  if (!root) return false;
  const fs::path file = resolved(path);
  const fs::path folder = file.parent_path();
  // Both sides are resolved, so a root reached through a link compares equal to its target.
  // `<root>/projects/demo/sessions/a.jsonl` passes; `<root>/projects/demo/sessions/old/a.jsonl`
  // fails because its folder is "old", and a file with another extension fails too.
  return folder.filename() == "sessions" && folder.parent_path().parent_path() == resolved(*root / "projects") &&
         file.extension() == ".jsonl";
}

std::optional<fs::path> deletable_transcript(const InventoryEntry& entry) {
  std::optional<fs::path> path;
  // The transcript found by the inventory wins; the catalogue's path is used only when there is
  // none.
  if (entry.transcript) {
    path = entry.transcript->path;
  } else if (entry.catalog_row) {
    path = fs::path(entry.catalog_row->session_path);
  }
  // None means that the file stays, not that the session does: its rows are still deleted.
  if (!path || !inside_known_sessions_folder(*path)) return std::nullopt;
  return path;
}

json::JsonValue payload(nlohmann::json value) {
  return json::JsonValue(std::move(value));
}

template <class T>
core::Outcome<T> read_with_filter(const json::JsonValue& value) {
  // The same value is read twice, as the operation's input and as the filter, so the filter's
  // fields stand beside `dryRun` and `confirm` rather than in an object of their own. Either read
  // failing becomes an `invalid` failure with the reader's message.
  auto input = json::read_payload<T>(value);
  if (!input) return core::failure(core::FailureCode::invalid, std::move(input.error().message));
  auto filter = json::read_payload<SessionManagementQuery>(value);
  if (!filter) return core::failure(core::FailureCode::invalid, std::move(filter.error().message));
  // Replaces whatever the first read left in `filter`.
  input->filter = std::move(*filter);
  return std::move(*input);
}

}  // namespace

core::Outcome<records::SessionMutationInput> read_session_mutation_input(const json::JsonValue& value) {
  return read_with_filter<records::SessionMutationInput>(value);
}

core::Outcome<records::SessionReconcileInput> read_session_reconcile_input(const json::JsonValue& value) {
  return read_with_filter<records::SessionReconcileInput>(value);
}

// The order of the checks decides the answer. With agents A and B, A may manage A's sessions but
// not B's; the supervisor may manage both, but not the desktop user's; and A may not manage the
// supervisor's.
core::Outcome<bool> actor_may_manage_session(const Connection& db, const std::optional<AuthorizationContext>& actor,
                                             std::string_view session_id) {
  if (!actor) return false;
  // Decided before the owner is loaded, so the desktop user can also manage a session that has no
  // owner.
  if (*actor == AuthorizationContext::desktop_user()) return true;
  auto owner = TESSELLAR_TRY(load_session_authorization_actor(db, session_id));
  // A session without an owner is closed to everyone but the desktop user, the supervisor
  // included.
  if (!owner) return false;
  if (*owner == AuthorizationContext::desktop_user()) return false;
  // Has to stand before the supervisor check below, or the supervisor could not manage its own
  // sessions.
  if (*owner == *actor) return true;
  const AuthorizationContext supervisor{"agent", std::string(core::supervisor_agent_id)};
  if (*owner == supervisor) return false;
  // What is left is a session owned by some other actor, which only the supervisor may manage.
  return *actor == supervisor;
}

core::Outcome<records::SessionMutationResult> hide_sessions(const Connection& db,
                                                            const records::SessionMutationInput& input,
                                                            const std::optional<AuthorizationContext>& actor) {
  // Works on summaries instead of inventory entries, so it repeats the opening steps of
  // open_and_select in the same order.
  SessionManagementQuery query = input.filter;
  normalize_query(query);
  TESSELLAR_TRY(open_checks("hide_sessions", query, input.dry_run, input.confirm, true));
  auto summaries = TESSELLAR_TRY(list_stored_sessions(db, query));
  // Having an actor is what makes the caller restricted; without one the request counts as the
  // operator's.
  const Caller caller{actor.has_value(), actor};
  const auto trimmed = normalize_optional_string(input.reason);
  // Used when normalizing leaves no reason.
  const std::string reason = trimmed.value_or("user_dismissed");
  records::SessionMutationResult result;
  for (const auto& summary : summaries) {
    auto item = item_of(summary);
    item.actions.push_back("hide_session_list_entry:" + reason);
    // Set before the permission check, so a dry run or a skipped item also shows the requested
    // reason in place of the session's present one.
    item.hidden_reason = reason;
    if (!TESSELLAR_TRY(caller_may_manage(db, caller, summary.session_id)))
      item.skipped_reasons.emplace_back(kNotManaged);
    if (item.skipped_reasons.empty() && !input.dry_run) {
      // The event and the changed id follow the write, so a session whose hiding failed gets
      // neither.
      TESSELLAR_TRY(hide_session(db, summary.session_id, reason));
      record_session_event(db, summary.session_id, "session.hidden", summary.project_id,
                           payload({{"sessionId", summary.session_id}, {"hiddenReason", reason}}));
      result.changed_session_ids.push_back(summary.session_id);
    }
    result.sessions.push_back(std::move(item));
  }
  finish(result, input.dry_run);
  return result;
}

core::Outcome<records::SessionMutationResult> restore_sessions(const Connection& db,
                                                               const records::SessionMutationInput& input,
                                                               const std::optional<AuthorizationContext>& actor) {
  auto entries = TESSELLAR_TRY(
      open_and_select("restore_sessions", input.filter, input.dry_run, input.confirm, true, stored_inventory(db)));
  const Caller caller{actor.has_value(), actor};
  records::SessionMutationResult result;
  for (const auto& entry : entries) {
    const auto summary = to_summary(entry);
    auto item = item_of(summary);
    item.actions.emplace_back("restore_session_list_entry");
    // Only a user's dismissal is undone here; a session hidden for another cause is skipped. The
    // permission check still runs, so an item can carry both reasons.
    if (!summary.dismissed) item.skipped_reasons.emplace_back("session_not_user_dismissed");
    if (!TESSELLAR_TRY(caller_may_manage(db, caller, summary.session_id)))
      item.skipped_reasons.emplace_back(kNotManaged);
    if (item.skipped_reasons.empty() && !input.dry_run) {
      TESSELLAR_TRY(restore_user_dismissed_session(db, summary.session_id));
      record_session_event(db, summary.session_id, "session.restored", summary.project_id,
                           payload({{"sessionId", summary.session_id}}));
      result.changed_session_ids.push_back(summary.session_id);
    }
    result.sessions.push_back(std::move(item));
  }
  finish(result, input.dry_run);
  return result;
}

core::Outcome<records::SessionMutationResult> delete_sessions(const Connection& db, const core::AppHandle& app,
                                                              const records::SessionMutationInput& input,
                                                              const std::optional<std::string>& calling_session_id) {
  core::AppState& state = app.state();
  // Takes the live inventory, because the skip rules below depend on whether a runtime is active
  // or running.
  auto entries = TESSELLAR_TRY(
      open_and_select("delete_sessions", input.filter, input.dry_run, input.confirm, true,
                      [&](const SessionManagementQuery& query) { return build_inventory(db, app, query); }));
  Caller caller;
  // With no calling session the caller stays unrestricted. A calling session that has no actor
  // gives a restricted caller without one, and every match is then skipped.
  if (calling_session_id) caller = {true, TESSELLAR_TRY(load_session_authorization_actor(db, *calling_session_id))};
  records::SessionMutationResult result;
  if (calling_session_id) result.notes.emplace_back("The current calling session is never deleted by this command.");
  for (const auto& entry : entries) {
    const auto summary = to_summary(entry);
    const std::string& id = summary.session_id;
    auto item = item_of(summary);
    // Needs both an existing file and a place in a known sessions folder. Otherwise the file is
    // neither listed among the actions nor removed.
    const auto transcript = summary.file_exists ? deletable_transcript(entry) : std::nullopt;
    // Listed whether or not each store holds a row, since these deletes run for every session that
    // isn't skipped.
    item.actions = {"delete_canonical_session_row", "delete_session_catalog_row", "delete_session_list_entry",
                    "delete_session_run_origins"};
    if (transcript) item.actions.emplace_back("delete_transcript_file");
    const bool live = summary.runtime_active || summary.runtime_running;
    // The skip reasons add up rather than stop at the first, so the caller sees everything that
    // stands in the way.
    if (calling_session_id && id == *calling_session_id) item.skipped_reasons.emplace_back("current_request_session");
    if (live && !input.stop_active_runtimes) {
      item.skipped_reasons.emplace_back("active_runtime_requires_stop_active_runtimes");
    }
    if (!TESSELLAR_TRY(caller_may_manage(db, caller, id))) item.skipped_reasons.emplace_back(kNotManaged);
    if (item.skipped_reasons.empty() && !input.dry_run) {
      // Stopping comes before the deletes, so that the runtime is not still at work on a session
      // whose rows and file are going. It is tried even when the inventory saw nothing live, as a
      // runtime may have started since.
      if (input.stop_active_runtimes) {
        // The runtime is taken out of the shared state first and its process ended afterwards,
        // through the handle returned here.
        if (auto runtime = TESSELLAR_TRY(state.remove_session_runtime(id))) runtime->teardown_process();
        TESSELLAR_TRY(state.clear_session_tracking(id));
        if (live) item.actions.emplace_back("stop_active_runtime");
      }
      // Rows go before the file: if a delete fails, the transcript is still there.
      TESSELLAR_TRY(run_deletes(
          db, id,
          {{true, "DELETE FROM session_run_origins WHERE session_id = ?1", "Unable to delete session run origins for "},
           {true, "DELETE FROM sessions WHERE id = ?1", "Unable to delete canonical session row for "},
           {true, "DELETE FROM session_list_entries WHERE session_id = ?1", "Unable to delete session list entry for "},
           {true, "DELETE FROM session_catalog WHERE session_id = ?1", "Unable to delete session catalog row for "}}));
      if (transcript) {
        std::error_code ec;
        // Looks at the entry itself without following a link, so a link whose target is gone still
        // counts as present. A file that has already gone is no failure.
        if (const auto status = fs::symlink_status(*transcript, ec); !ec && fs::exists(status)) {
          // `remove` returns false without an error when the file vanished after the check; only a
          // real error ends the operation.
          if (!fs::remove(*transcript, ec) && ec) {
            return core::failure("Unable to delete session transcript " + transcript->string() + ": " + ec.message());
          }
        }
      }
      // The lane's own folders go with it.
      pi::end_session_relay_keys(id);
      if (auto root = core::default_tessellar_root()) pi::remove_lane_folders(*root, id);
      record_session_event(db, id, "session.deleted", summary.project_id,
                           payload({{"sessionId", id}, {"stopActiveRuntimes", input.stop_active_runtimes}}));
      result.changed_session_ids.push_back(id);
    }
    result.sessions.push_back(std::move(item));
  }
  finish(result, input.dry_run);
  // One change notice covers the whole batch, and none is sent when nothing was deleted.
  if (!input.dry_run && !result.changed_session_ids.empty()) {
    (void)core::emit_session_change(app, "sessions.delete", result.changed_session_ids);
  }
  return result;
}

core::Outcome<records::SessionMutationResult> reconcile_sessions(const Connection& db,
                                                                 const records::SessionReconcileInput& input) {
  // No filter is demanded here, so an empty query reconciles the whole stored inventory.
  auto entries = TESSELLAR_TRY(
      open_and_select("reconcile_sessions", input.filter, input.dry_run, input.confirm, false, stored_inventory(db)));
  records::SessionMutationResult result;
  for (const auto& entry : entries) {
    const auto summary = to_summary(entry);
    const std::string& id = summary.session_id;
    auto item = item_of(summary);
    // The transcript decides. A session with catalogue and list rows but no file loses both rows;
    // one with a file but no catalogue row is indexed again and loses nothing.
    const bool file = entry.transcript.has_value();
    const bool drop_catalog = entry.catalog_row && !file;
    // The context is needed for its project slug, which goes into the new row. Reindexing requires
    // a file and every drop requires its absence, so the two never meet in one session.
    const bool reindex = !entry.catalog_row && file && entry.session_context;
    const bool drop_list = entry.list_row && !file;
    const bool drop_origins = !entry.run_origins.empty() && !file;
    if (drop_catalog) item.actions.emplace_back("delete_orphan_catalog_row");
    if (reindex) item.actions.emplace_back("reindex_orphan_transcript_into_catalog");
    if (drop_list) item.actions.emplace_back("delete_stale_session_list_entry");
    if (drop_origins) item.actions.emplace_back("delete_stale_session_run_origins");
    // A session already in order is reported as skipped, so it counts as matched but not as
    // executed.
    if (item.actions.empty()) item.skipped_reasons.emplace_back("no_reconcile_actions_needed");
    if (item.skipped_reasons.empty() && !input.dry_run) {
      if (reindex) {
        const auto& path = entry.transcript->path;
        // Summary and fingerprint are read from the file at this point, not taken from the
        // inventory, and both must succeed before the row is written.
        auto stored = TESSELLAR_TRY(pi::summarize_session_for_catalog(path));
        auto fingerprint = TESSELLAR_TRY(pi::session_file_fingerprint(path));
        const auto& r = stored.record;
        if (auto done = pi::upsert_session_catalog_row(
                db, {id, entry.session_context->project_slug, path, r.created_at, r.updated_at, r.title, r.status,
                     fingerprint.size, fingerprint.mtime_ms});
            !done) {
          return core::with_context(done.error(), "Unable to reindex transcript " + id);
        }
      }
      // After a reindex all three conditions are false and this does nothing.
      TESSELLAR_TRY(run_deletes(db, id,
                                {{drop_catalog, "DELETE FROM session_catalog WHERE session_id = ?1",
                                  "Unable to delete orphan catalog row for "},
                                 {drop_list, "DELETE FROM session_list_entries WHERE session_id = ?1",
                                  "Unable to delete stale session list entry for "},
                                 {drop_origins, "DELETE FROM session_run_origins WHERE session_id = ?1",
                                  "Unable to delete stale session run origins for "}}));
      // Carries the actions, which at this point have all been carried out.
      record_session_event(db, id, "session.reconciled", summary.project_id,
                           payload({{"sessionId", id}, {"actions", item.actions}}));
      result.changed_session_ids.push_back(id);
    }
    result.sessions.push_back(std::move(item));
  }
  finish(result, input.dry_run);
  return result;
}

}  // namespace tessellar::sessions
