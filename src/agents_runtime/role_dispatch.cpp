/*
 * Turns queued role entries into working role instances and settles those instances when their
 * runs end. A dispatch claims an entry for a new instance, then gives the instance a folder and a
 * session; manual entries are afterwards prompted by a separate sweep, which also picks up work
 * that an earlier tick left unstarted. The end of a run settles the instance and its entry, while
 * a release also closes the session and dispatches again into the freed capacity. Two pieces of
 * state live in memory beside the database: the waits after failed provisionings and the manual
 * entries already started.
 */
#include "agents_runtime/role_dispatch.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "access/lane_source.hpp"
#include "access/role_instance_writes.hpp"
#include "access/role_queue.hpp"
#include "access/role_queue_writes.hpp"
#include "access/roles.hpp"
#include "agents_runtime/lane_hooks.hpp"
#include "core/app_state.hpp"
#include "core/database.hpp"
#include "core/ids.hpp"
#include "core/session_tracking.hpp"
#include "core/tessellar_paths.hpp"
#include "core/text.hpp"
#include "live/session_runtime.hpp"
#include "pi/session_contexts.hpp"
#include "pi/session_lookup.hpp"
#include "pi/session_queries.hpp"
#include "platform/files.hpp"
#include "projects/git_worktrees.hpp"
#include "projects/projects.hpp"
#include "records/agents.hpp"
#include "records/projects.hpp"
#include "records/tasks.hpp"
#include "records/workflows.hpp"
#include "sessions/session_lifecycle.hpp"
#include "sessions/session_ownership.hpp"
#include "tasks/task_repositories.hpp"
#include "tasks/task_views.hpp"
#include "workflows/workflow_store.hpp"

namespace tessellar::agents_runtime {
namespace {

using Connection = core::sqlite::Connection;
template <class T>
using Result = core::Outcome<T>;

std::string path_text(const fs::path& path) {
  return path.string();
}

// One statement with bound values; the error is SQLite's.
template <class... Args>
Result<std::int64_t> exec(const Connection& db, std::string_view sql, const Args&... args) {
  auto statement = TESSELLAR_TRY(db.prepare(sql));
  TESSELLAR_TRY(statement.run_with(args...));
  return db.changes();
}

// Records what a provisioning has created so far, filled in as each step succeeds, so that
// remove_provisioned can take back just that after a failure halfway.
struct Provisioned {
  std::optional<fs::path> own_dir;  // created for this instance alone
  std::optional<std::string> session_id;
  fs::path sessions_dir;
};

// Answers none for a missing id, a workflow that cannot be read and a lane the workflow no longer
// has alike, so callers can fall back without telling these cases apart.
std::optional<records::WorkflowLane> find_lane(const Connection& db, const std::optional<std::string>& workflow_id,
                                               const std::optional<std::string>& lane_id) {
  if (!workflow_id || !lane_id) return std::nullopt;
  auto workflow = workflows::get_workflow(db, *workflow_id);
  if (!workflow) return std::nullopt;
  for (const auto& lane : workflow->lanes) {
    if (lane.id == *lane_id) return lane;
  }
  return std::nullopt;
}

// The instance's working directory: its own role runtime folder for manual work and for lanes with a worktree of
// their own; otherwise the task's shared workspace.
Result<fs::path> resolve_instance_runtime_cwd(const Connection& db, const fs::path& runtime_root,
                                              const fs::path& sessions_dir, const records::RoleQueueEntry& entry,
                                              const records::RoleDefinition& role,
                                              const records::RoleInstance& instance, Provisioned& made) {
  // A folder recorded earlier is used again while it still exists on disk. It is not noted in
  // `made`, since this provisioning did not create it and a later failure must not remove it.
  if (instance.worktree_path) {
    std::error_code ec;
    if (fs::exists(*instance.worktree_path, ec)) return fs::path(*instance.worktree_path);
  }
  const fs::path own = projects::role_runtime_dir_path(sessions_dir, role.slug, instance.id);
  if (!entry.source_task_id) {
    auto dir = TESSELLAR_TRY(projects::ensure_role_runtime_dir(sessions_dir, role.slug, instance.id));
    made.own_dir = own;
    return dir;
  }
  auto task = TESSELLAR_TRY(tasks::get_task(db, *entry.source_task_id));
  auto lane = find_lane(db, entry.source_workflow_id, entry.source_lane_id);
  // The lane named by the entry comes first; the task's current lane stands in when the entry
  // names none or its lane cannot be found.
  if (!lane) lane = find_lane(db, task.workflow_id, task.current_lane_id);
  std::string base;
  if (lane && (lane->assigned_entity_type == "role" || lane->assigned_entity_type == "agent") &&
      lane->use_separate_worktree) {
    // The instance's own folder is only the base here: the task's workspace is resolved from it
    // below, so the recorded worktree path can lie deeper than the folder that
    // own_role_runtime_dir later has to find.
    auto dir = TESSELLAR_TRY(projects::ensure_role_runtime_dir(sessions_dir, role.slug, instance.id));
    made.own_dir = own;
    base = path_text(dir);
  } else {
    // The shared root is used by other work on the project too, so it is never noted as this
    // instance's own and cleanup leaves it alone.
    base = tasks::project_shared_task_workspaces_root(db, task.project_id)
               .value_or(tasks::shared_task_workspaces_root(path_text(runtime_root)));
  }
  return fs::path(tasks::resolve_task_workspace_root_from_bases({base}, task.number, task.id));
}

// Steps run in the order folder, worktree path on the instance, session, session defaults, final
// instance row. An error at any step returns at once and undoes nothing here; the caller cleans up
// from `made`.
Result<void> provision_role_instance(core::AppState& state, const Connection& db, const fs::path& fallback_root,
                                     const fs::path& fallback_sessions_dir, const records::RoleQueueEntry& entry,
                                     const records::RoleDefinition& role, const records::RoleInstance& instance,
                                     Provisioned& made) {
  fs::path runtime_root = fallback_root;
  fs::path sessions_dir = fallback_sessions_dir;
  // A role can serve tasks of several projects, so the task's own project decides the folders. The
  // caller's folders remain for manual work and for a task whose project context cannot be found.
  if (entry.source_task_id) {
    if (auto task = tasks::get_task(db, *entry.source_task_id)) {
      if (auto context = pi::session_context_for_project_id(task->project_id)) {
        runtime_root = context->project_runtime_root;
        sessions_dir = context->sessions_dir;
      }
    }
  }
  // Noted before anything can fail, because cleanup needs this folder to delete the session's
  // file.
  made.sessions_dir = sessions_dir;
  auto cwd = TESSELLAR_TRY(resolve_instance_runtime_cwd(db, runtime_root, sessions_dir, entry, role, instance, made));
  std::error_code ec;
  fs::create_directories(cwd, ec);
  if (ec) return core::failure(fmt::format("Unable to create role runtime cwd {}: {}", path_text(cwd), ec.message()));
  // Read once: nothing below writes the task.
  std::optional<core::Outcome<records::TaskDetail>> source;
  if (entry.source_task_id) {
    source = tasks::get_task(db, *entry.source_task_id);
    // The result is dropped on purpose of control flow: a failure to prepare the repositories does
    // not stop the provisioning, and the instance still gets its folder and session.
    if (*source) (void)lane_hooks(state).ensure_task_repository_workspaces(db, **source, path_text(cwd));
  }
  if (auto recorded = access::role_instance_writes::set_worktree(db, instance.id, path_text(cwd), core::now_iso());
      !recorded) {
    return core::with_context(recorded.error(),
                              fmt::format("Unable to update worktree path for role instance {}", instance.id));
  }
  std::optional<std::string> project_id;
  if (source) {
    if (!*source) return std::unexpected(std::move(source->error()));
    project_id = (*source)->project_id;
  } else if (auto context = pi::session_context_for_session_dir(sessions_dir)) {
    // Manual work belongs to the project whose folders it uses: a session without a project cannot be started.
    if (auto project = projects::get_project_by_slug(db, context->project_slug); project && *project) {
      project_id = (*project)->id;
    }
  }
  // The session carries both sides of the binding: the role and instance that own it, and the
  // task, workflow and lane it works. For manual work the last three are empty, and
  // settle_role_run later reaches the instance through the session's owner.
  sessions::SessionCreateContext create;
  create.project_id = project_id;
  create.title = fmt::format("{} \u00b7 {}", role.name, entry.title);
  create.session_kind = "role_instance";
  create.role_instance_id = instance.id;
  create.worker_type = "role";
  create.worker_id = role.id;
  create.task_id = entry.source_task_id;
  create.workflow_id = entry.source_workflow_id;
  create.lane_id = entry.source_lane_id;
  create.runtime_cwd = path_text(cwd);
  create.bind_role_instance_session = true;
  auto session = TESSELLAR_TRY(sessions::create_session_record(db, cwd, sessions_dir, create));
  // Noted as soon as the session exists, so that a failure in the defaults or the final update
  // below still gets it removed.
  made.session_id = session.record.id;
  if (auto applied = apply_role_session_defaults(state, session.record.id, role); !applied) {
    return applied;
  }
  if (auto finalised = access::role_instance_writes::set_session_and_worktree(db, instance.id, session.record.id,
                                                                              path_text(cwd), core::now_iso());
      !finalised) {
    return core::with_context(finalised.error(), fmt::format("Unable to finalize role instance {}", instance.id));
  }
  return {};
}

// A provisioning can fail for a passing reason (a busy disk, a locked database): its entry goes back to the queue
// and is tried again, but not on every tick. The wait doubles with each failure in a row, from 5 seconds up to
// 5 minutes, and ends with the entry's first successful provisioning.
class ProvisioningBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  // An entry without a record has not failed since its last success and is ready at once. The
  // record stays after its wait has passed, so that the next failure goes on from the same count.
  bool waiting(const std::string& entry_id) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(entry_id);
    return it != entries_.end() && Clock::now() < it->second.next_attempt;
  }
  void failed(const std::string& entry_id) {
    std::lock_guard lock(mutex_);
    auto& entry = entries_[entry_id];
    // The count is read before it is raised: failures 0, 1, 2, 3, 4 and 5 give 5, 10, 20, 40, 80
    // and 160 seconds. The sixth failure in a row thus waits 160 seconds; from the seventh on, 5 *
    // 64 = 320 is cut to 300. Capping the exponent at 6 keeps the shift from overflowing however
    // long the failures go on.
    const auto wait = std::min<std::chrono::seconds>(std::chrono::seconds(5 * (1 << std::min(entry.failures, 6))),
                                                     std::chrono::minutes(5));
    ++entry.failures;
    entry.next_attempt = Clock::now() + wait;
  }
  void succeeded(const std::string& entry_id) {
    std::lock_guard lock(mutex_);
    entries_.erase(entry_id);
  }

 private:
  struct Entry {
    int failures = 0;
    // Measured on the steady clock, so a change of the system time neither shortens nor stretches
    // a wait.
    Clock::time_point next_attempt;
  };
  std::mutex mutex_;
  // Keyed by queue entry id and held in memory only: after a restart every entry may be tried at
  // once.
  std::map<std::string, Entry> entries_;
};

// What a failed provisioning made goes: its session and its own folder.
void remove_provisioned(const Connection& db, const Provisioned& made) {
  // The instance lets go of the session before the row and then the file are deleted. Results are
  // dropped so that one failed step does not keep the others, or the folder below, from being
  // tried.
  if (made.session_id) {
    (void)access::role_instance_writes::let_go_of_session(db, *made.session_id);
    (void)exec(db, "DELETE FROM sessions WHERE id = ?1", *made.session_id);
    (void)pi::delete_session_file(made.sessions_dir, *made.session_id);
  }
  if (made.own_dir) (void)projects::dispose_runtime_dir(*made.own_dir);
}

// The claim was made but the instance could not take it: the entry goes back to the queue, the instance is failed.
void release_claimed_queue_entry(const Connection& db, std::string_view entry_id, std::string_view instance_id) {
  const std::string now = core::now_iso();
  // The instance is failed only after the entry is back in the queue. When requeueing fails, the
  // function stops and leaves the instance's row as it is.
  if (!access::role_queue_writes::requeue(db, entry_id, now)) return;
  (void)access::role_instance_writes::fail_provisioning(db, instance_id, now);
}

// Fills the role's free capacity, one entry each round, until no entry is ready or the capacity is
// reached. `claimed` is an out parameter rather than part of the result, so that work provisioned
// before a later error still counts for the caller.
Result<records::RoleOperationsDetail> dispatch_counting(core::AppState& state, const Connection& db,
                                                        const fs::path& runtime_root, const fs::path& sessions_dir,
                                                        std::string_view role_id, std::size_t& claimed) {
  auto role = TESSELLAR_TRY(access::get_role(db, role_id));
  if (role.archived) {
    return core::failure(core::FailureCode::invalid,
                         fmt::format("Role {} is archived and cannot dispatch runtime work", role_id));
  }
  auto next = db.prepare(
      "SELECT id FROM role_queue_entries WHERE role_id = ?1 AND status = 'queued' ORDER BY created_at ASC, id ASC");
  if (!next)
    return core::with_context(next.error(), fmt::format("Unable to query next queued entry for role {}", role_id));
  // Kept in the app state and not in this call, since the waits must last from one tick to the
  // next.
  auto& backoff = state.part<ProvisioningBackoff>();
  while (true) {
    // The oldest entry that is not waiting out a failed provisioning.
    next->reset();
    if (auto bound = next->bind(1, role_id); !bound) {
      return core::with_context(bound.error(), fmt::format("Unable to query next queued entry for role {}", role_id));
    }
    std::optional<std::string> found;
    // Entries that are waiting are stepped over, so one that keeps failing does not hold up
    // younger ones. With A waiting and B queued after it, B is taken now, and A comes first again
    // once its wait is over.
    while (!found) {
      auto row = next->step();
      if (!row) {
        return core::with_context(row.error(), fmt::format("Unable to query next queued entry for role {}", role_id));
      }
      if (!*row) break;
      std::string id = next->column_text(0);
      if (!backoff.waiting(id)) found = std::move(id);
    }
    // Resetting ends the read before the writes below; an unfinished SELECT would keep its read
    // transaction open on this connection.
    next->reset();
    if (!found) break;
    const std::string entry_id = *found;
    // Read again in each round, because the round before may have added an instance. With a
    // capacity of 2 and one active instance, one more entry is taken and the next round stops
    // here.
    auto view = TESSELLAR_TRY(access::get_role_operations(db, role_id));
    if (view.active_instance_count >= role.capacity) break;
    auto entry = TESSELLAR_TRY(access::get_role_queue_entry(db, entry_id));
    // A lane entry can outlive its reason, for example when the task has moved on. It is checked
    // just before the claim, so that no instance is made for work that is no longer wanted.
    if (entry.source_type == "workflow_lane" && entry.source_task_id && entry.source_lane_id) {
      auto valid = TESSELLAR_TRY(access::task_lane_queue_source_is_valid(
          db, *entry.source_task_id, entry.source_workflow_id, *entry.source_lane_id));
      if (!valid) {
        constexpr std::array queued{records::RoleQueueEntryStatus::queued};
        auto canceled = access::role_queue_writes::cancel(db, entry_id, queued, true, core::now_iso());
        if (!canceled) {
          return core::with_context(canceled.error(),
                                    fmt::format("Unable to cancel invalid role queue entry {}", entry_id));
        }
        // The entry is no longer queued, so the next round's query passes it by and the loop moves
        // forward.
        continue;
      }
    }
    access::RoleInstanceInput input;
    input.role_id = std::string(role_id);
    input.status = "idle";
    // The instance is created first because the claim writes its id into the entry. The claim's
    // row count then tells whether this dispatch won the entry.
    auto instance = TESSELLAR_TRY(access::create_role_instance(db, input));
    const std::string now = core::now_iso();
    auto claim = access::role_queue_writes::claim(db, entry_id, instance.id, now);
    if (!claim) return core::with_context(claim.error(), fmt::format("Unable to claim role queue entry {}", entry_id));
    // Another dispatch took the entry in between; this instance stays idle without work.
    if (*claim == 0) continue;
    auto bound = access::role_instance_writes::claim(db, instance.id, entry_id, now);
    if (!bound) {
      release_claimed_queue_entry(db, entry_id, instance.id);
      return core::with_context(bound.error(), fmt::format("Unable to claim role instance {}", instance.id));
    }
    Provisioned made;
    if (auto provisioned = provision_role_instance(state, db, runtime_root, sessions_dir, entry, role, instance, made);
        !provisioned) {
      // Cleanup comes before the requeue: once the entry is queued again, another dispatch may
      // take it, and by then the failed attempt's session and folder should be gone.
      remove_provisioned(db, made);
      release_claimed_queue_entry(db, entry_id, instance.id);
      backoff.failed(entry_id);
      // One failed provisioning ends this call for the role, even with capacity left. The wait
      // just recorded lets the next call pass over this entry and reach the others.
      return std::unexpected(provisioned.error());
    }
    backoff.succeeded(entry_id);
    ++claimed;
  }
  return core::as_failed(access::get_role_operations(db, role_id));
}

// Shared end of a run, good or bad; `failure` holds the error text or is empty. A run that has
// nothing to settle is no error: another kind of owner, an open lane assignment or a session the
// instance no longer uses returns success with nothing written.
Result<void> settle_role_run(const Connection& db, std::string_view session_id,
                             const std::optional<std::string>& failure) {
  auto actor = TESSELLAR_TRY(sessions::load_session_authorization_actor(db, session_id));
  if (!actor || actor->actor_type != "role_instance") return {};
  const std::string instance_id = actor->actor_id;
  // While a lane assignment is open, the end of one run is not the end of the work, so the
  // instance keeps its entry. In practice this leaves manual work and work whose lane has closed
  // to be settled here.
  auto assignment = TESSELLAR_TRY(sessions::load_session_open_assignment(db, session_id));
  if (assignment) return {};
  auto instance = TESSELLAR_TRY(access::get_role_instance(db, instance_id));
  // The session may name an instance that has since been given another session; a late run of the
  // old one must not settle the new work.
  if (!instance.session_id || *instance.session_id != session_id) return {};
  // A closed instance never works again: a later run in its session settles nothing.
  if (!records::status_in(instance.status, records::open_role_instance_statuses)) return {};
  const std::string now = core::now_iso();
  // Entry and instance change together: a return before the commit must not leave a closed entry
  // with an instance still marked as working on it.
  auto transaction = core::sqlite::Transaction::begin(db);
  if (!transaction) {
    return core::with_context(transaction.error(),
                              fmt::format("Unable to start role {} transaction", failure ? "failure" : "completion"));
  }
  if (const auto& entry_id = instance.current_queue_entry_id) {
    // The entry is closed as completed after a failed run too, so it is not dispatched again. The
    // failure itself is kept on the instance, by the update below.
    auto done = access::role_queue_writes::close(db, *entry_id, records::RoleQueueEntryStatus::completed, now);
    if (!done) {
      return core::with_context(done.error(), fmt::format("Unable to {} role queue entry {}",
                                                          failure ? "finish failed" : "complete", *entry_id));
    }
  }
  auto marked = access::role_instance_writes::finish(db, instance.id, instance.status, failure, now);
  if (!marked) {
    return core::with_context(
        marked.error(), fmt::format("Unable to mark role instance {} {}", instance.id, failure ? "failed" : "idle"));
  }
  if (auto committed = transaction->commit(); !committed) {
    return core::with_context(committed.error(),
                              fmt::format("Unable to commit role {} transaction", failure ? "failure" : "completion"));
  }
  return {};
}

// The folder made for this instance alone: `role-runtimes/<role slug>-<short id>`, the path or one of its parents.
std::optional<fs::path> own_role_runtime_dir(const fs::path& worktree, std::string_view role_slug,
                                             std::string_view instance_id) {
  // Only the last part of the path is used, so the sessions folder passed here has no effect on
  // the result.
  const fs::path own_name = projects::role_runtime_dir_path("sessions", role_slug, instance_id).filename();
  // Climbs from the recorded path towards the root. For `/data/role-runtimes/writer-ab12/task-7`,
  // the first name does not match, the parent `writer-ab12` does and lies in `role-runtimes`, so
  // that parent is returned. Both names must match, so a shared workspace gives none.
  for (fs::path at = worktree.lexically_normal(); at.has_relative_path(); at = at.parent_path()) {
    if (at.filename() == own_name && at.parent_path().filename() == "role-runtimes") return at;
    if (at == at.parent_path()) break;
  }
  return std::nullopt;
}

// Whether the folder lies under the storage root and is reached from it without a link: a row naming a folder
// elsewhere, or one behind a link, must never have it removed.
bool under_storage_root_without_links(const fs::path& dir) {
  auto root = core::default_tessellar_root();
  if (!root) return false;
  const auto relative = platform::path_below(dir, *root);
  // An empty remainder means the folder is the storage root itself, which must not be removed any
  // more than one outside it.
  if (!relative || relative->empty()) return false;
  fs::path at = root->lexically_normal();
  // Each level below the root is checked, not just the last, because a link in the middle would
  // lead the removal elsewhere as well. symlink_status looks at the link itself instead of
  // following it.
  for (const auto& part : *relative) {
    at /= part;
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(at, ec))) return false;
  }
  return true;
}

// The manual entries whose work the application has started, so that a sweep between a run's end and the
// instance's settling does not start the same work twice. Forgotten once the entry is no longer held by a running
// instance.
struct StartedManualWork {
  // Guards `entries`, so that two sweeps at the same time cannot both pick the same entry.
  std::mutex mutex;
  std::set<std::string> entries;
};

// A copy of what one start needs, so that the query is finished before any session is prompted.
struct ManualWork {
  std::string instance_id, session_id, cwd, entry_id, text;
};

// What the user wrote for the work, in the form's order: its title, summary and entry prompt.
std::string manual_work_text(const std::string& title, const std::optional<std::string>& summary,
                             const std::optional<std::string>& entry_prompt) {
  // The title is used as it stands; the other parts are trimmed, and blank ones are left out.
  // Title `Check links`, a summary of spaces and the prompt ` Begin with the index ` give `Check
  // links`, an empty line and `Begin with the index`.
  std::string text = title;
  for (const auto& part : {summary, entry_prompt})
    if (part && !core::trim_white_space(*part).empty()) text += "\n\n" + std::string(core::trim_white_space(*part));
  return text;
}

// Finds manual work by its state in the database, not by who claimed it, so work held over a
// restart is found as well. An empty `role_id` binds as NULL and takes in all roles; the oldest
// entry comes first.
Result<std::vector<ManualWork>> held_manual_work(const Connection& db, const std::optional<std::string>& role_id) {
  auto statement = TESSELLAR_TRY(db.prepare(
      "SELECT i.id, i.session_id, i.worktree_path, e.id, e.title, e.summary, e.entry_prompt FROM role_instances i "
      "JOIN role_queue_entries e ON e.id = i.current_queue_entry_id WHERE i.status = 'running' AND e.status = "
      "'assigned' AND e.source_type = 'manual' AND i.session_id IS NOT NULL AND i.worktree_path IS NOT NULL AND (?1 "
      "IS NULL OR i.role_id = ?1) ORDER BY e.created_at ASC, e.id ASC"));
  TESSELLAR_TRY(statement.bind(1, role_id));
  std::vector<ManualWork> out;
  while (TESSELLAR_TRY(statement.step())) {
    out.push_back({statement.column_text(0), statement.column_text(1), statement.column_text(2),
                   statement.column_text(3),
                   manual_work_text(statement.column_text(4), statement.column_optional_text(5),
                                    statement.column_optional_text(6))});
  }
  return out;
}

// Prompts the instance's session with the work; the run's end settles the instance (complete_role_run).
Result<void> start_manual_work(const core::AppHandle& app, const ManualWork& work) {
  auto& tracking = app.state().sessions();
  // The sessions folder is looked up from the session itself, since the work may belong to any
  // project. The working directory comes from the instance's row.
  auto context = TESSELLAR_TRY(pi::find_session_context_for_session(work.session_id));
  auto runtime = TESSELLAR_TRY(live::ensure_runtime(app, fs::path(work.cwd), context.sessions_dir, work.session_id));
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const std::string run_id = fmt::format("role-work-run-{}", micros);
  // The run is registered before the prompt goes out, so that it is already known if it ends
  // quickly. When the prompt cannot be started, the registration is taken back; otherwise the
  // session would go on looking busy.
  TESSELLAR_TRY(tracking.begin_session_run(work.session_id, run_id));
  if (auto started = runtime->start_delivery_with_hint(run_id, "prompt", work.text, false, std::nullopt); !started) {
    (void)tracking.end_session_run(work.session_id, run_id);
    return std::unexpected(started.error());
  }
  return {};
}

}  // namespace

// Chooses the work not yet started under the lock, then prompts it after the lock is released, so
// a slow start does not block other callers. One failed start does not stop the rest, but it makes
// the whole result a failure.
core::Outcome<std::size_t> start_manual_role_work(const core::AppHandle& app,
                                                  const std::optional<std::string>& role_id) {
  auto db = TESSELLAR_TRY(core::open_connection());
  auto held = TESSELLAR_TRY(held_manual_work(db, role_id));
  std::vector<ManualWork> fresh;
  {
    auto& manual = app.state().part<StartedManualWork>();
    std::lock_guard lock(manual.mutex);
    auto& started = manual.entries;
    // Only a sweep over all roles may forget entries. `held` for a single role lacks the work of
    // the others, which would look finished and could then be started a second time.
    if (!role_id)
      std::erase_if(started, [&](const std::string& id) {
        return std::none_of(held.begin(), held.end(), [&](const ManualWork& w) { return w.entry_id == id; });
      });
    // insert reports true only for an id not seen before, so marking and choosing are one step.
    // The mark is set before the start, and a failed start does not remove it here.
    for (auto& work : held)
      if (started.insert(work.entry_id).second) fresh.push_back(std::move(work));
  }
  std::size_t count = 0;
  std::vector<std::string> failures;
  for (const auto& work : fresh) {
    if (auto started = start_manual_work(app, work); !started) {
      // Failed visibly: the instance is failed with the error and its entry closed, never left running without a Pi.
      (void)fail_role_run_with_connection(db, work.session_id, started.error().text);
      failures.push_back(fmt::format("Unable to start role work {} on instance {}: {}", work.entry_id, work.instance_id,
                                     started.error().text));
      continue;
    }
    ++count;
  }
  // The messages of all failed starts are joined into one failure. The count of those that did
  // start is not returned in that case, though their runs go on.
  if (!failures.empty()) return core::failure(fmt::format("{}", fmt::join(failures, "; ")));
  return count;
}

namespace {

bool dispatch_queued_role_work(const core::AppHandle& app) {
  auto& state = app.state();
  auto db = core::open_connection();
  if (!db) {
    state.log("error", "role.queue.dispatch", fmt::format("Unable to read role queues: {}", db.error()));
    return false;
  }
  // The role ids are read to the end and the statement is reset before any dispatch, so no read
  // stays open while the queues are written. If reading breaks off midway, the roles found so far
  // are still served.
  std::vector<std::string> roles;
  auto listed = db->prepare(
      "SELECT DISTINCT r.id FROM roles r JOIN role_queue_entries e ON e.role_id = r.id WHERE e.status = 'queued' AND "
      "r.archived = 0 ORDER BY r.id");
  if (!listed) {
    state.log("error", "role.queue.dispatch", fmt::format("Unable to read role queues: {}", listed.error()));
    return false;
  }
  while (true) {
    auto row = listed->step();
    if (!row) {
      state.log("error", "role.queue.dispatch", fmt::format("Unable to read role queues: {}", row.error()));
      break;
    }
    if (!*row) break;
    roles.push_back(listed->column_text(0));
  }
  listed->reset();
  if (roles.empty()) return false;
  // Looked up only when some role has queued work, which spares an idle tick the search. These are
  // the fallback folders; entries with a task use their own project's.
  auto context = pi::detect_session_context(std::nullopt);
  if (!context) {
    state.log("error", "role.queue.dispatch", fmt::format("Unable to dispatch role work: {}", context.error()));
    return false;
  }
  std::size_t claimed = 0;
  for (const auto& role_id : roles) {
    // A role's error is logged and the next role goes on. `claimed` adds up over all roles,
    // including what a role took before it failed.
    auto done = dispatch_counting(state, *db, context->project_runtime_root, context->sessions_dir, role_id, claimed);
    if (!done) {
      state.log("error", "role.queue.dispatch",
                fmt::format("Unable to dispatch queued runtime work for role {}: {}", role_id, done.error()));
    }
  }
  return claimed > 0;
}

}  // namespace

bool run_role_queue_step(const core::AppHandle& app) {
  // Dispatch runs before the sweep, so that manual work claimed in this tick can be prompted in
  // the same tick. The sweep runs even when nothing was claimed, for work claimed elsewhere, such
  // as after a release.
  const bool claimed = dispatch_queued_role_work(app);
  auto started = start_manual_role_work(app, std::nullopt);
  if (!started) app.state().log("error", "role.queue.dispatch", started.error().text);
  return claimed || (started && *started > 0);
}

// For callers that already have a connection and want the role's state back. It provisions but
// does not prompt: manual work claimed here waits for start_manual_role_work.
core::Outcome<records::RoleOperationsDetail> dispatch_role_queue(core::AppState& state,
                                                                 const core::sqlite::Connection& connection,
                                                                 const fs::path& runtime_root,
                                                                 const fs::path& sessions_dir,
                                                                 std::string_view role_id) {
  std::size_t claimed = 0;
  return dispatch_counting(state, connection, runtime_root, sessions_dir, role_id, claimed);
}

namespace {

// Roles and agents keep the same three settings in different records; both come together here, so
// their sessions are set up in the same way.
core::Outcome<void> apply_worker_session_defaults(core::AppState& state, std::string_view session_id,
                                                  const std::optional<std::string>& provider,
                                                  const std::optional<std::string>& model,
                                                  const std::string& thinking_level) {
  return pi::apply_session_defaults(pi::application_one_shot_access(state), session_id,
                                    pi::SessionDefaults{provider, model, thinking_level});
}

}  // namespace

core::Outcome<void> apply_role_session_defaults(core::AppState& state, std::string_view session_id,
                                                const records::RoleDefinition& role) {
  return apply_worker_session_defaults(state, session_id, role.provider, role.model, role.thinking_level);
}

core::Outcome<void> apply_agent_session_defaults(core::AppState& state, std::string_view session_id,
                                                 const records::AgentDefinition& agent) {
  return apply_worker_session_defaults(state, session_id, agent.provider, agent.model, agent.thinking_level);
}

// Unlike apply_agent_session_defaults, this returns nothing, so the caller cannot learn from it
// whether the settings took effect.
void queue_agent_session_defaults(core::AppState& state, std::string_view session_id,
                                  const records::AgentDefinition& agent) {
  pi::queue_session_defaults(state, session_id, pi::SessionDefaults{agent.provider, agent.model, agent.thinking_level});
}

void queue_role_session_defaults(core::AppState& state, std::string_view session_id,
                                 const records::RoleDefinition& role) {
  pi::queue_session_defaults(state, session_id, pi::SessionDefaults{role.provider, role.model, role.thinking_level});
}

core::Outcome<void> mark_role_instance_running(const core::sqlite::Connection& connection,
                                               std::string_view instance_id) {
  if (auto ran = access::role_instance_writes::resume(connection, instance_id, core::now_iso()); !ran) {
    return core::with_context(ran.error(), fmt::format("Unable to mark role instance {} running", instance_id));
  }
  return {};
}

core::Outcome<void> complete_role_run_with_connection(const core::sqlite::Connection& connection,
                                                      std::string_view session_id) {
  return settle_role_run(connection, session_id, std::nullopt);
}

// The error text is copied into an optional whose presence makes settle_role_run treat the run as
// failed. An empty text therefore still counts as a failure.
core::Outcome<void> fail_role_run_with_connection(const core::sqlite::Connection& connection,
                                                  std::string_view session_id, std::string_view error) {
  return settle_role_run(connection, session_id, std::string(error));
}

// Opens a connection of its own for callers that have only the session id; a caller inside a
// transaction needs the variant above, as a new connection is not part of that transaction.
core::Outcome<void> complete_role_run(std::string_view session_id) {
  auto db = TESSELLAR_TRY(core::open_connection());
  return complete_role_run_with_connection(db, session_id);
}

core::Outcome<void> fail_role_run(std::string_view session_id, std::string_view error) {
  auto db = TESSELLAR_TRY(core::open_connection());
  return fail_role_run_with_connection(db, session_id, error);
}

// Ends an instance's work with a stated outcome, in three stages: entry and instance in one write
// unit, then the session, then a new dispatch for the role. Only the first stage decides whether
// the release succeeded on the books; a failed dispatch is reported inside the result.
core::Outcome<RoleRelease> release_role_instance(core::AppState& state, const core::sqlite::Connection& connection,
                                                 const fs::path& runtime_root, const fs::path& sessions_dir,
                                                 std::string_view instance_id, std::string_view outcome,
                                                 const std::optional<std::string>& reason) {
  auto instance = TESSELLAR_TRY(access::get_role_instance(connection, instance_id));
  // Case and surrounding spaces do not matter, so ` Success ` is accepted as `success`. Any other
  // word is refused before anything is written.
  const std::string normalized = core::ascii_lower(core::trim_white_space(outcome));
  if (normalized != "success" && normalized != "failure" && normalized != "canceled") {
    return core::failure(core::FailureCode::invalid,
                         "Role release outcome must be one of: success, failure, canceled.");
  }
  const auto kept_reason = core::trim_white_space_or_none(reason);
  // The reason is kept as the instance's error only for a failure with a text that is not blank; a
  // reason given with success or canceled is not stored here.
  const std::optional<std::string> last_error =
      normalized == "failure" && kept_reason && !kept_reason->empty() ? kept_reason : std::nullopt;
  const std::string now = core::now_iso();
  {
    // A savepoint when the lane's close holds the transaction, so the release lands with it.
    auto transaction = core::sqlite::WriteUnit::begin(connection, "role_release");
    if (!transaction) {
      return core::with_context(transaction.error(), "Unable to start role release transaction");
    }
    if (const auto& entry_id = instance.current_queue_entry_id) {
      auto done = access::role_queue_writes::close(
          connection, *entry_id,
          normalized == "canceled" ? records::RoleQueueEntryStatus::canceled : records::RoleQueueEntryStatus::completed,
          now);
      if (!done)
        return core::with_context(done.error(), fmt::format("Unable to release role queue entry {}", *entry_id));
    }
    using enum records::RoleInstanceStatus;
    // Entry and instance can end differently: success gives completed for both, canceled gives
    // canceled for both, and failure gives a completed entry with a failed instance.
    const auto to = normalized == "success" ? completed : normalized == "failure" ? failed : canceled;
    auto released =
        access::role_instance_writes::release(connection, instance.id, instance.status, to, last_error, now);
    if (!released) {
      return core::with_context(released.error(), fmt::format("Unable to release role instance {}", instance.id));
    }
    if (auto committed = transaction->commit(); !committed) {
      return core::with_context(committed.error(), "Unable to commit role release transaction");
    }
  }
  // The session is closed after the write unit has ended, and a failure to close it does not turn
  // the release into an error.
  if (instance.session_id) {
    (void)sessions::close_active_assignment_session(connection, *instance.session_id, std::nullopt, false);
  }
  RoleRelease release;
  // An archived role takes no new work: the capacity it freed serves nothing, and is no failure.
  auto role = access::get_role(connection, instance.role_id);
  if (role && role->archived) {
    release.detail = TESSELLAR_TRY(access::get_role_operations(connection, instance.role_id));
    return release;
  }
  // The released instance has freed capacity, so waiting entries are tried at once instead of at
  // the next tick. The release is already written by now, hence an error here is logged and handed
  // back beside the detail.
  if (auto redispatched = dispatch_role_queue(state, connection, runtime_root, sessions_dir, instance.role_id);
      !redispatched) {
    state.log("error", "role.queue.dispatch",
              fmt::format("Unable to dispatch queued runtime work for role {} after releasing instance {}: {}",
                          instance.role_id, instance.id, redispatched.error()));
    release.redispatch_failure = redispatched.error();
  }
  // Read after the dispatch, so the detail shows the released instance together with any new one
  // that took its place.
  release.detail = TESSELLAR_TRY(access::get_role_operations(connection, instance.role_id));
  return release;
}

core::Outcome<records::RoleOperationsDetail> dispose_role_instance(const core::sqlite::Connection& connection,
                                                                   const fs::path& runtime_root,
                                                                   std::string_view instance_id) {
  (void)runtime_root;  // every project's shared workspaces are recognised by the folder's own name
  auto instance = TESSELLAR_TRY(access::get_role_instance(connection, instance_id));
  // An instance that still holds an entry is refused, because its folder is in use for that work;
  // it has to be settled or released first.
  if (instance.current_queue_entry_id) {
    return core::failure(core::FailureCode::invalid,
                         fmt::format("Role instance {} is still assigned and cannot be disposed", instance_id));
  }
  if (instance.worktree_path) {
    auto role = TESSELLAR_TRY(access::get_role(connection, instance.role_id));
    // The path comes from a database row, so it must pass both checks before anything is deleted:
    // the name must be this instance's own, and the way to it must lie under the storage root.
    // Otherwise the folder stays and the instance is still marked disposed, as with a shared
    // workspace.
    if (auto own = own_role_runtime_dir(*instance.worktree_path, role.slug, instance.id);
        own && under_storage_root_without_links(*own)) {
      TESSELLAR_TRY(projects::dispose_runtime_dir(*own));
    }
  }
  // Marked only after the folder is gone: if the removal fails, the instance keeps its status and
  // the disposal can be tried again.
  if (auto done = access::role_instance_writes::dispose(connection, instance_id, instance.status, core::now_iso());
      !done) {
    return core::with_context(done.error(), fmt::format("Unable to mark role instance {} disposed", instance_id));
  }
  return access::get_role_operations(connection, instance.role_id);
}

}  // namespace tessellar::agents_runtime
