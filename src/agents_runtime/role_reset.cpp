/*
 * Collects what a role's open work is tied to, then undoes that work in the database and hands the
 * loose sessions to the caller. The collecting runs before the first write, because the later
 * stages change the assignments, queue entries and instances it follows. Lane assignments go back
 * to the queue through the lane hooks, then what is left of the role's assigned entries and
 * instances is cleared. Duplicates are removed last, so they are judged on the entries as both
 * requeue steps left them. Nothing here stops a process or deletes a transcript.
 */
#include "agents_runtime/role_reset.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "access/role_instance_writes.hpp"
#include "access/role_queue.hpp"
#include "access/role_queue_writes.hpp"
#include "agents_runtime/lane_hooks.hpp"
#include "core/ids.hpp"
#include "core/record_lookups.hpp"
#include "core/sql.hpp"
#include "core/tessellar_paths.hpp"
#include "pi/session_contexts.hpp"
#include "projects/projects.hpp"
#include "records/lanes.hpp"
#include "records/projects.hpp"
#include "records/tasks.hpp"
#include "tasks/assignment_reads.hpp"
#include "tasks/assignment_writes.hpp"
#include "tasks/task_views.hpp"

namespace tessellar::agents_runtime {
namespace {

using Connection = core::sqlite::Connection;
namespace fs = std::filesystem;
template <class T>
using Result = core::Outcome<T>;

using SessionMap = std::map<std::string, fs::path>;

// Finds sessions in two passes: through the role's open assignments, where the task gives the
// directory, then through the role's instances. The map is keyed by session id, so a session
// reached by several routes is returned once.
Result<SessionMap> collect_role_reset_session_contexts(const Connection& db, std::string_view role_id) {
  SessionMap sessions;
  auto open = TESSELLAR_TRY(tasks::assignment_reads::list_current_role_assignments(db, role_id));
  for (const auto& assignment : open) {
    auto dir = TESSELLAR_TRY(session_dir_for_task_id(db, assignment.task_id));
    // An assignment whose task does not load gives no directory here. Its session can still be
    // found by the pass over the instances below.
    if (!dir) continue;
    // An assignment can lead to a session in three ways: its own session id, the instance it
    // names, and the instance of its queue entry. All three are followed, since they need not name
    // the same session.
    if (assignment.session_id) sessions[*assignment.session_id] = *dir;
    if (assignment.role_instance_id) {
      auto session =
          core::sql::read_text(db, "SELECT session_id FROM role_instances WHERE id = ?1", *assignment.role_instance_id);
      if (!session) {
        return core::with_context(session.error(), fmt::format("Unable to query role instance {} during reset",
                                                               *assignment.role_instance_id));
      }
      if (*session) sessions[**session] = *dir;
    }
    // The lookup has two levels: the outer result tells whether the query worked, the inner one
    // whether there is an instance. An entry not yet given to an instance is no error and adds
    // nothing.
    if (assignment.role_queue_entry_id) {
      auto instance = core::instance_of_role_entry(db, *assignment.role_queue_entry_id);
      if (!instance) {
        return core::with_context(instance.error(), fmt::format("Unable to query role queue entry {} during reset",
                                                                *assignment.role_queue_entry_id));
      }
      if (*instance) {
        auto session = core::sql::read_text(db, "SELECT session_id FROM role_instances WHERE id = ?1", **instance);
        if (!session) {
          return core::with_context(session.error(),
                                    fmt::format("Unable to query queued role instance {} during reset", **instance));
        }
        if (*session) sessions[**session] = *dir;
      }
    }
  }
  // There is no filter on status, so the sessions of instances that have already ended are
  // returned too, as long as the row still holds a session id.
  auto statement = db.prepare(
      "SELECT session_id, current_queue_entry_id FROM role_instances WHERE role_id = ?1 AND session_id IS NOT NULL");
  if (!statement) {
    return core::with_context(statement.error(), fmt::format("Unable to prepare role session query for {}", role_id));
  }
  if (auto bound = statement->bind(1, role_id); !bound) {
    return core::with_context(bound.error(), fmt::format("Unable to query role sessions for {}", role_id));
  }
  // The rows are copied out first, so the lookups below run their own queries after this statement
  // has been read to its end.
  std::vector<std::pair<std::string, std::optional<std::string>>> rows;
  while (true) {
    auto row = statement->step();
    if (!row) return core::with_context(row.error(), fmt::format("Unable to read role session for {}", role_id));
    if (!*row) break;
    rows.emplace_back(statement->column_text(0), statement->column_optional_text(1));
  }
  for (const auto& [session_id, entry_id] : rows) {
    // A directory found through an open assignment stands; the instance's route does not replace
    // it.
    if (sessions.contains(session_id)) continue;
    if (entry_id) {
      auto task = core::sql::read_text(db, "SELECT source_task_id FROM role_queue_entries WHERE id = ?1", *entry_id);
      if (!task) {
        return core::with_context(
            task.error(), fmt::format("Unable to query role queue entry {} for session context lookup", *entry_id));
      }
      if (*task) {
        auto dir = TESSELLAR_TRY(session_dir_for_task_id(db, **task));
        if (dir) {
          sessions[session_id] = *dir;
          continue;
        }
      }
    }
    // Last resort for an instance with no entry, no source task or a task that does not load. A
    // session without a context is left out of the result rather than failing the reset, so the
    // caller will not retire it.
    if (auto context = pi::find_session_context_for_session(session_id)) sessions[session_id] = context->sessions_dir;
  }
  return sessions;
}

// Requeues the entries first, then cancels the instances, both with the same timestamp. If the
// requeue fails, no instance is canceled.
Result<void> clear_role_runtime_state(const Connection& db, std::string_view role_id) {
  const std::string now = core::now_iso();
  if (auto done = access::role_queue_writes::requeue_assigned_of_role(db, role_id, now); !done) {
    return core::with_context(done.error(), fmt::format("Unable to clear assigned role queue entries for {}", role_id));
  }
  if (auto done = access::role_instance_writes::cancel_all_of_role(db, role_id, role_reset_note, now); !done) {
    return core::with_context(done.error(), fmt::format("Unable to clear role runtime state for {}", role_id));
  }
  return {};
}

// One lane of one task keeps one open assignment and one open queue entry.
Result<void> remove_duplicate_lane_work(const Connection& db, std::string_view role_id) {
  using Key = std::pair<std::string, std::string>;
  // Groups the open lane entries by task and lane. Entries from other sources, closed ones and
  // ones lacking either id stay out of the groups and so are never canceled here. Each group keeps
  // the order of the list, which decides its front entry.
  auto entries = TESSELLAR_TRY(access::list_role_queue_entries(db, std::string(role_id)));
  std::map<Key, std::vector<std::string>> groups;
  for (const auto& entry : entries) {
    if (entry.source_type != "workflow_lane" ||
        (entry.status != records::RoleQueueEntryStatus::queued &&
         entry.status != records::RoleQueueEntryStatus::assigned) ||
        !entry.source_task_id || !entry.source_lane_id) {
      continue;
    }
    groups[{*entry.source_task_id, *entry.source_lane_id}].push_back(entry.id);
  }
  auto open = TESSELLAR_TRY(tasks::assignment_reads::list_current_role_assignments(db, role_id));
  // Oldest first, with the id settling equal times, so the same data gives the same survivor.
  std::sort(open.begin(), open.end(), [](const auto& a, const auto& b) {
    return a.created_at != b.created_at ? a.created_at < b.created_at : a.id < b.id;
  });
  const std::string now = core::now_iso();
  std::map<Key, std::string> kept_assignment, canonical_entry;
  for (const auto& assignment : open) {
    const Key key{assignment.task_id, assignment.lane_id};
    // The oldest is kept; the lane's other open assignments were canceled when it was.
    if (kept_assignment.contains(key)) continue;
    // Example: A1 from 09:00 and A2 from 10:00 share a task and lane. A1 is kept and the call
    // below cancels A2 in the database; A2 is still in this list, read earlier, and is skipped
    // when the loop reaches it.
    kept_assignment[key] = assignment.id;
    TESSELLAR_TRY(tasks::assignment_writes::cancel_duplicates_of_task_lane(
        db, assignment.task_id, assignment.lane_id, assignment.id, role_reset_duplicate_note, now));
    auto group = groups.find(key);
    if (group == groups.end()) continue;
    const auto& ids = group->second;
    // The kept assignment's own entry wins if it is still open, otherwise the group's first. With
    // entries q1 and q2, an assignment on q2 keeps q2; one on a closed entry, or on none, is moved
    // to q1.
    const std::string canonical =
        assignment.role_queue_entry_id &&
                std::find(ids.begin(), ids.end(), *assignment.role_queue_entry_id) != ids.end()
            ? *assignment.role_queue_entry_id
            : ids.front();
    canonical_entry[key] = canonical;
    if (assignment.role_queue_entry_id != canonical)
      TESSELLAR_TRY(tasks::assignment_writes::set_role_queue_entry(db, assignment.id, canonical, now));
  }
  // Runs after the assignments have been pointed at their surviving entry, so a kept assignment is
  // not left on an entry canceled here. A group without an open assignment keeps its first entry,
  // and a group of one loses nothing.
  for (const auto& [key, ids] : groups) {
    auto chosen = canonical_entry.find(key);
    const std::string& canonical = chosen != canonical_entry.end() ? chosen->second : ids.front();
    for (const auto& id : ids) {
      if (id == canonical) continue;
      constexpr std::array duplicate_from{records::RoleQueueEntryStatus::queued,
                                          records::RoleQueueEntryStatus::assigned};
      if (auto done = access::role_queue_writes::cancel(db, id, duplicate_from, true, now); !done) {
        return core::with_context(
            done.error(), fmt::format("Unable to cancel duplicate role queue entry {} during reset cleanup", id));
      }
    }
  }
  return {};
}

}  // namespace

// A task that fails to load gives an empty result, whatever the reason, while a project or root
// that fails to load is returned as an error. Callers must handle the two apart.
core::Outcome<std::optional<fs::path>> session_dir_for_task_id(const core::sqlite::Connection& connection,
                                                               std::string_view task_id) {
  auto task = tasks::get_task(connection, task_id);
  if (!task) return std::nullopt;
  auto project = TESSELLAR_TRY(projects::get_project(connection, task->project_id));
  auto root = TESSELLAR_TRY(core::default_tessellar_root());
  return core::project_root(root, project.slug) / "sessions";
}

core::Outcome<RoleResetOutcome> reset_role_assignments(core::AppState& state,
                                                       const core::sqlite::Connection& connection,
                                                       std::string_view role_id) {
  auto sessions = TESSELLAR_TRY(collect_role_reset_session_contexts(connection, role_id));
  auto requeued =
      TESSELLAR_TRY(lane_hooks(state).reset_role_assignments_to_queue(connection, role_id, role_reset_note));
  TESSELLAR_TRY(clear_role_runtime_state(connection, role_id));
  TESSELLAR_TRY(remove_duplicate_lane_work(connection, role_id));
  // Read after all the writes, so the view handed back shows the role as the reset left it.
  auto operations = access::get_role_operations(connection, role_id);
  if (!operations) return std::unexpected(std::move(operations.error()));
  RoleResetOutcome outcome;
  outcome.operations = std::move(*operations);
  // A task with two requeued lanes appears twice in the list.
  for (const auto& assignment : requeued) outcome.task_ids.push_back(assignment.task_id);
  for (auto& [id, dir] : sessions) outcome.sessions.emplace_back(id, dir);
  return outcome;
}

}  // namespace tessellar::agents_runtime
