/*
 * Moves lane assignments from queued to active when a worker is there for them, and back to queued
 * when a role is reset. Role assignments are activated in bulk from the queue entries that
 * instances have taken, while an agent's is activated singly as its entry is delivered, together
 * with the directory it will run in. A reset goes the other way: it lists the role's open
 * assignments and, one savepoint each, requeues the assignment and its entry, resets the task,
 * cancels the instances and closes the run. The state they share is in the database: assignments,
 * queue entries, role instances and tasks must be changed together to keep agreeing.
 */
#include "lanes/lane_role_queue.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "access/role_instance_writes.hpp"
#include "access/role_queue_writes.hpp"
#include "access/text.hpp"
#include "core/ids.hpp"
#include "core/lane_status_sql.hpp"
#include "core/record_lookups.hpp"
#include "core/sql.hpp"
#include "core/sqlite.hpp"
#include "lanes/lane_assignments.hpp"
#include "lanes/lane_workspaces.hpp"
#include "pi/session_contexts.hpp"
#include "records/agents.hpp"
#include "records/tasks.hpp"
#include "records/workflows.hpp"
#include "sessions/session_lifecycle.hpp"
#include "tasks/agent_task_context.hpp"
#include "tasks/assignment_reads.hpp"
#include "tasks/assignment_writes.hpp"
#include "tasks/task_views.hpp"
#include "workflows/workflow_store.hpp"

namespace tessellar::lanes {

using core::sqlite::Connection;

// Works in two passes, first collecting the candidates and then activating them one by one. A
// database failure in either pass ends the call, so candidates after the failing one are not
// tried.
core::Outcome<std::vector<records::TaskLaneAssignment>> activate_queued_role_assignments(const Connection& db) {
  struct Candidate {
    std::string assignment_id, instance_id;
    std::optional<std::string> session_id, worktree;
  };
  // The rows are copied out and the statement is closed by the inner block before any write,
  // because activation changes the very status the query selects on.
  std::vector<Candidate> candidates;
  {
    // Both sides must agree: a queued assignment whose entry is 'assigned' to an instance is
    // picked, one whose entry is still waiting is not. The LEFT JOIN keeps a candidate whose
    // instance row is gone; its session and worktree are then none.
    auto stmt = db.prepare(
        "SELECT a.id, e.assigned_instance_id, i.session_id, i.worktree_path FROM task_lane_assignments a JOIN "
        "role_queue_entries e ON e.id = a.role_queue_entry_id LEFT JOIN role_instances i ON i.id = "
        "e.assigned_instance_id WHERE a.worker_type = 'role' AND a.status = 'queued' AND e.status = 'assigned' AND "
        "e.assigned_instance_id IS NOT NULL");
    if (!stmt) return core::with_context(stmt.error(), "Unable to prepare queued role assignment activation query");
    while (true) {
      auto more = stmt->step();
      // The wording tells how far the read came: a failure before the first row is a failed query,
      // one after at least one row a failed collection.
      if (!more)
        return core::failure(more.error().code,
                             (candidates.empty() ? "Unable to query queued role assignment activation candidates: "
                                                 : "Unable to collect role assignment activation candidates: ") +
                                 more.error().text);
      if (!*more) break;
      candidates.push_back(
          {stmt->column_text(0), stmt->column_text(1), stmt->column_optional_text(2), stmt->column_optional_text(3)});
    }
  }
  std::vector<records::TaskLaneAssignment> activated;
  for (const auto& c : candidates) {
    TESSELLAR_TRY(tasks::assignment_writes::activate_role(db, c.assignment_id, c.session_id, c.worktree, c.instance_id,
                                                          core::now_iso()));
    auto reread = tasks::assignment_reads::get_assignment_by_id(db, c.assignment_id);
    if (!reread)
      return core::with_context(reread.error(),
                                fmt::format("Unable to reload activated role assignment {}", c.assignment_id));
    // An assignment that no longer exists when read back is passed over without an error and is
    // not in the result.
    if (!*reread) continue;
    const auto& a = **reread;
    // Unlike the session binding below, a failure here ends the call.
    TESSELLAR_TRY(tasks::mark_prompt_comments_read(db, a));
    // The binding is best effort. An assignment without a session, a failed lookup or a failed
    // bind still leaves the assignment activated and reported.
    if (a.session_id) {
      auto task = tasks::get_task_lane_state(db, a.task_id);
      // The project's context can be looked up only with the task in hand; without it a
      // placeholder failure fills the value, and the test below skips the binding.
      auto context = task ? pi::session_context_for_project_id(task->project_id)
                          : core::Outcome<pi::SessionContext>(core::failure(std::string()));
      if (task && context) {
        sessions::SessionBindContext bind;
        bind.project_id = task->project_id;
        bind.task_id = task->id;
        bind.workflow_id = a.workflow_id;
        bind.lane_id = a.lane_id;
        bind.assignment_id = a.id;
        bind.session_kind = "role_instance";
        bind.worker_type = "role";
        bind.worker_id = a.worker_id;
        bind.role_instance_id = a.role_instance_id;
        // Left unset when the assignment has no directory of its own, so that no empty path is
        // bound.
        if (a.runtime_cwd) bind.runtime_cwd = std::filesystem::path(*a.runtime_cwd);
        (void)sessions::bind_session_context(db, *a.session_id, bind);
      }
    }
    activated.push_back(a);
  }
  return activated;
}

namespace {

// Where the agent works the entry's lane from its base directory: the task's own worktree for a lane with a
// separate worktree, else the task's shared workspace (its worktrees made when missing); the base for a lane that is
// gone.
core::Outcome<std::string> agent_lane_work_dir(const Connection& db, const records::AgentQueueEntry& entry,
                                               std::string_view base) {
  // The workflow, lane and task ids are dereferenced unchecked here and below, so the caller must
  // have made sure that all three are set.
  auto workflow = TESSELLAR_TRY(workflows::get_workflow(db, *entry.source_workflow_id));
  // Points into workflow.lanes, so workflow has to stay alive and unchanged until the last use of
  // lane.
  const records::WorkflowLane* lane = nullptr;
  for (const auto& candidate : workflow.lanes)
    if (candidate.id == *entry.source_lane_id) lane = &candidate;
  if (!lane) return std::string(base);
  auto context = TESSELLAR_TRY(tasks::get_agent_task_context(db, *entry.source_task_id));
  // The root comes first because both the repository workspaces and the lane's directory are
  // worked out from it. A failure to prepare the workspaces returns before any directory is
  // answered.
  auto root = TESSELLAR_TRY(resolve_lane_workspace_cwd(db, base, context, *lane, std::string(base)));
  TESSELLAR_TRY(ensure_task_repository_workspaces(context, root));
  return lane_runtime_cwd(context, *lane, root);
}

}  // namespace

namespace {

// Where the agent last worked the task: the newest of its lanes of the task whose folder is still there. None when
// the agent never worked it (or its folders are gone).
core::Outcome<std::optional<std::string>> task_folder_of_agent(const Connection& db, std::string_view task_id,
                                                               std::string_view agent_id) {
  // Newest first, with the creation time and then the id breaking ties, so equal update times
  // still give the same folder on every call.
  auto stmt = db.prepare(
      "SELECT runtime_cwd FROM task_lane_assignments WHERE task_id = ?1 AND worker_type = 'agent' AND worker_id = ?2 "
      "AND runtime_cwd IS NOT NULL ORDER BY updated_at DESC, created_at DESC, id DESC");
  const auto failed = [&](const core::Failure& e) {
    return core::with_context(e, fmt::format("Unable to read the folders of task {}", task_id));
  };
  if (!stmt) return failed(stmt.error());
  if (auto bound = stmt->bind_all(task_id, agent_id); !bound) return failed(bound.error());
  while (true) {
    auto row = stmt->step();
    if (!row) return failed(row.error());
    // Every recorded folder has been tried, or there was none; the caller then falls back to its
    // own directory.
    if (!*row) return std::optional<std::string>{};
    std::string folder = stmt->column_text(0);
    std::error_code ec;
    // With the error code overload, a folder that cannot be checked counts as missing instead of
    // throwing, and the search goes on to the next older row. With /w/b deleted and the older /w/a
    // present, the answer is /w/a.
    if (std::filesystem::is_directory(folder, ec)) return std::optional<std::string>{std::move(folder)};
  }
}

}  // namespace

// Takes one of three paths: task work without a lane gets the agent's earlier folder, an entry
// that lacks the task, workflow or lane gets cwd unchanged, and a full lane entry is activated and
// gets the lane's directory.
core::Outcome<std::string> activate_queued_agent_assignment_for_queue_entry(const Connection& db,
                                                                            const records::AgentQueueEntry& entry,
                                                                            std::string_view session_id,
                                                                            std::string_view cwd) {
  // Work about a task outside its lanes (mail about it, say) runs where the agent worked the task.
  if (entry.source_task_id && !entry.source_lane_id) {
    auto folder = TESSELLAR_TRY(task_folder_of_agent(db, *entry.source_task_id, entry.agent_id));
    return folder.value_or(std::string(cwd));
  }
  // Past this line all three ids are set, which agent_lane_work_dir relies on.
  if (!entry.source_task_id || !entry.source_workflow_id || !entry.source_lane_id) return std::string(cwd);
  const std::string now = core::now_iso();
  // Worked out before the activation, which stores it with the assignment. If the directory cannot
  // be prepared, the assignment has not been touched yet.
  auto work_dir = TESSELLAR_TRY(agent_lane_work_dir(db, entry, cwd));
  auto activated = TESSELLAR_TRY(
      tasks::assignment_writes::activate_agent(db, *entry.source_task_id, *entry.source_workflow_id,
                                               *entry.source_lane_id, entry.agent_id, session_id, work_dir, now));
  // When nothing was activated, no run is ensured and no comments are marked read, but the
  // directory is still answered.
  if (activated) {
    TESSELLAR_TRY(ensure_lane_run(db, *entry.source_task_id, *entry.source_lane_id, session_id, now));
    // Read back because marking the comments needs the whole assignment row; having no active row
    // here is accepted.
    auto active = TESSELLAR_TRY(tasks::assignment_reads::get_active_lane_assignment(db, *entry.source_task_id));
    if (active) TESSELLAR_TRY(tasks::mark_prompt_comments_read(db, *active));
  }
  return work_dir;
}

core::Outcome<std::vector<records::TaskLaneAssignment>> list_current_role_assignments(const Connection& db,
                                                                                      std::string_view role_id) {
  // lane_assignment_columns and read_lane_assignment_row belong together: the reader takes the
  // columns in the order this list selects them. Only constants of the program are formatted into
  // the text, while the role id is bound.
  auto stmt = db.prepare(fmt::format(
      "SELECT {} FROM task_lane_assignments a WHERE a.worker_type = 'role' AND a.worker_id = ?1 AND a.status IN {} "
      "ORDER BY a.updated_at DESC, a.created_at DESC",
      tasks::assignment_reads::lane_assignment_columns, core::lane_status_sql::open_list()));
  if (!stmt)
    return core::with_context(stmt.error(), fmt::format("Unable to prepare role assignment query for {}", role_id));
  if (auto b = stmt->bind(1, role_id); !b)
    return core::with_context(b.error(), fmt::format("Unable to query current role assignments for {}", role_id));
  std::vector<records::TaskLaneAssignment> out;
  while (true) {
    auto more = stmt->step();
    if (!more)
      return core::with_context(more.error(), fmt::format("Unable to read current role assignments for {}", role_id));
    if (!*more) break;
    auto read = tasks::assignment_reads::read_lane_assignment_row(*stmt);
    if (!read)
      return core::with_context(read.error(), fmt::format("Unable to read current role assignments for {}", role_id));
    out.push_back(std::move(*read));
  }
  return out;
}

// A reset can call this twice for one instance, once through the queue entry and once through the
// assignment, so the cancel has to accept an instance that is already canceled.
core::Outcome<void> clear_role_instance_for_reset(const Connection& db, std::string_view instance_id,
                                                  const std::optional<std::string>& reason, std::string_view time) {
  auto done = access::role_instance_writes::cancel(db, instance_id, reason, time);
  if (!done)
    return core::with_context(done.error(), fmt::format("Unable to cancel role instance {} during reset", instance_id));
  return {};
}

// The list is read once at the start, and each assignment is then reset in a savepoint of its own.
// If the second of three fails, the first has already been released, the third is not tried, and
// the caller gets the error instead of the list.
core::Outcome<std::vector<records::TaskLaneAssignment>> reset_role_assignments_to_queue(
    const Connection& db, std::string_view role_id, const std::optional<std::string>& reason_text) {
  auto assignments = TESSELLAR_TRY(list_current_role_assignments(db, role_id));
  const auto reason = access::normalize_optional(reason_text);
  const std::string now = core::now_iso();
  for (const auto& a : assignments) {
    // Only the release at the end of the loop body completes this unit. Every early return in
    // between leaves without it, so a new step that must succeed or fail with the others belongs
    // before that release.
    auto unit = core::sqlite::Savepoint::begin(db, "role_reset");
    if (!unit)
      return core::with_context(unit.error(), fmt::format("Unable to start role reset transaction for {}", a.id));
    auto step = [&](const auto& done, std::string text) -> core::Outcome<void> {
      if (!done) return core::with_context(done.error(), text);
      return {};
    };
    TESSELLAR_TRY(tasks::assignment_writes::requeue(db, a.id, now));
    // The task names its role by slug, as its lane does.
    TESSELLAR_TRY(
        step(core::sql::write(db,
                              "UPDATE tasks SET status = ?5, current_lane_id = ?2, assignee_type = 'role', "
                              "assignee_id = COALESCE((SELECT slug FROM roles WHERE id = ?3), ?3), updated_at = "
                              "?4 WHERE id = ?1",
                              a.task_id, a.lane_id, a.worker_id, now, records::TaskStatus::ready),
             fmt::format("Unable to reset task {} for role assignment {}", a.task_id, a.id)));
    // The entry's instance is looked up before the entry is requeued, so the lookup sees the entry
    // as the reset found it.
    if (const auto& entry = a.role_queue_entry_id) {
      auto assigned = core::instance_of_role_entry(db, *entry);
      if (!assigned)
        return core::with_context(assigned.error(),
                                  fmt::format("Unable to inspect role queue entry {} during reset", *entry));
      TESSELLAR_TRY(step(access::role_queue_writes::requeue(db, *entry, now),
                         fmt::format("Unable to requeue role queue entry {} during reset", *entry)));
      // An entry that no instance had taken has nothing to cancel.
      if (*assigned) TESSELLAR_TRY(clear_role_instance_for_reset(db, **assigned, reason, now));
    }
    // The assignment names its instance separately from the entry, so this also covers an
    // assignment without an entry, or one whose entry names another instance.
    if (a.role_instance_id) TESSELLAR_TRY(clear_role_instance_for_reset(db, *a.role_instance_id, reason, now));
    // Only an assignment with a session has its open lane run closed as canceled, with the reset's
    // reason; a failure there fails the reset. Closing the session itself is best effort, and a
    // failed task read or close does not stop it.
    if (a.session_id) {
      TESSELLAR_TRY(update_open_lane_run_with_summary(db, a.task_id, a.lane_id, a.session_id, "canceled", std::nullopt,
                                                      reason, now));
      if (auto task = tasks::get_task_lane_state(db, a.task_id))
        (void)sessions::close_active_assignment_session(db, *a.session_id, task->project_id, false);
    }
    if (auto committed = unit->release(); !committed)
      return core::with_context(committed.error(), fmt::format("Unable to commit role reset transaction for {}", a.id));
  }
  return assignments;
}

}  // namespace tessellar::lanes
