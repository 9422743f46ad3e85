/*
 * Stores and removes "blocker before blocked" edges between tasks and keeps task statuses in step
 * with them. An add makes its checks, inserts the edge, then hands the ids from
 * collect_task_refresh_ids to reconcile_dependency_statuses; a removal does the same after its
 * delete. The reconcile must follow the write, because it works out from the stored rows whether a
 * task still waits on something. The column auto_blocked_by_dependencies marks the blocks made
 * here, so that a block set by other means is not lifted here.
 */
#include "tasks/task_dependencies.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include "core/ids.hpp"
#include "core/task_status_sql.hpp"
#include "tasks/task_lookup.hpp"
#include "tasks/task_views.hpp"

namespace tessellar::tasks {

namespace {

using core::sqlite::Connection;

// `status`, when given, is ?3.
core::Outcome<void> run_update(const Connection& db, std::string_view sql, std::string_view id, std::string_view now,
                               std::string_view failure, std::optional<records::TaskStatus> status = std::nullopt) {
  // The statement must take the id as ?1 and the time as ?2. The failure text is formatted at run
  // time with the id and the error, in that order; a third placeholder would make fmt throw while
  // the failure is being reported.
  auto stmt = db.prepare(sql);
  if (!stmt) return core::failure(stmt.error().code, fmt::format(fmt::runtime(failure), id, stmt.error()));
  if (auto done = status ? stmt->run_with(id, now, *status) : stmt->run_with(id, now); !done)
    return core::failure(done.error().code, fmt::format(fmt::runtime(failure), id, done.error()));
  return {};
}

// Leaves the status alone, for tasks whose mark no longer says anything about their present
// status.
constexpr std::string_view clear_flag_sql =
    "UPDATE tasks SET auto_blocked_by_dependencies = 0, updated_at = ?2 WHERE id = ?1";

}  // namespace

// Direction counts: an edge from A to B does not answer for one from B to A.
core::Outcome<bool> dependency_exists(const Connection& db, std::string_view blocker, std::string_view blocked) {
  auto fail = [](const auto& e) { return core::with_context(e, "Unable to query task dependency edge"); };
  auto stmt = db.prepare("SELECT 1 FROM task_dependencies WHERE blocker_task_id = ?1 AND blocked_task_id = ?2 LIMIT 1");
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind_all(blocker, blocked); !b) return fail(b.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  return *row;
}

// A new edge closes a loop when the blocker can already be reached from the blocked task. With
// A->B and B->C stored, blocker C and blocked A walks A, B, C and returns true; blocker A and
// blocked C finds nothing after C and returns false.
core::Outcome<bool> would_create_dependency_cycle(const Connection& db, std::string_view blocker,
                                                  std::string_view blocked) {
  auto stmt = db.prepare("SELECT blocked_task_id FROM task_dependencies WHERE blocker_task_id = ?1");
  if (!stmt) return core::with_context(stmt.error(), "Unable to prepare dependency traversal query");
  std::vector<std::string> stack{std::string(blocked)};
  std::unordered_set<std::string> visited;
  while (!stack.empty()) {
    std::string id = std::move(stack.back());
    stack.pop_back();
    // A task reached by two routes is expanded once, and the walk ends even if the stored edges
    // already hold a loop.
    if (!visited.insert(id).second) continue;
    if (id == blocker) return true;
    // One statement serves the whole walk, and SQLite refuses a new binding on a statement that
    // has been stepped but not reset.
    stmt->reset();
    if (auto b = stmt->bind(1, id); !b)
      return core::with_context(b.error(), "Unable to traverse task dependency graph");
    while (true) {
      auto more = stmt->step();
      if (!more) return core::with_context(more.error(), "Unable to read dependency traversal row");
      if (!*more) break;
      stack.push_back(stmt->column_text(0));
    }
  }
  return false;
}

// The column list and map_dependency_row have to agree, so a column added to one needs its place
// in the other. The linked tasks are loaded afterwards, from the mapped record.
core::Outcome<records::TaskDependency> load_dependency(const Connection& db, std::string_view id) {
  auto fail = [&](const auto& e) {
    return core::with_context(e, fmt::format("Unable to load task dependency {}", id));
  };
  auto stmt = db.prepare(fmt::format("SELECT {} FROM task_dependencies WHERE id = ?1", task_dependency_columns));
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind(1, id); !b) return fail(b.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return core::failure(core::FailureCode::not_found, fmt::format("Task dependency {} was not found", id));
  auto dep = map_dependency_row(*stmt);
  TESSELLAR_TRY(load_dependency_tasks(db, dep));
  return dep;
}

core::Outcome<records::TaskDependency> add_task_dependency(const Connection& db, std::string_view blocker,
                                                           std::string_view blocked) {
  // Needs no database, so it is answered before the write lock is taken.
  if (blocker == blocked) return core::failure(core::FailureCode::invalid, "A task cannot depend on itself.");
  // The checks and the write share one write lock: a read snapshot taken first could not take the write once another
  // connection had written, and would fail as locked without waiting.
  auto tx = core::sqlite::Transaction::begin(db, core::sqlite::Transaction::Kind::immediate);
  if (!tx) return core::with_context(tx.error(), "Unable to start dependency transaction");
  auto blocker_exists = TESSELLAR_TRY(task_exists(db, blocker));
  if (!blocker_exists)
    return core::failure(core::FailureCode::not_found, fmt::format("Blocker task {} was not found", blocker));
  auto blocked_exists = TESSELLAR_TRY(task_exists(db, blocked));
  if (!blocked_exists)
    return core::failure(core::FailureCode::not_found, fmt::format("Blocked task {} was not found", blocked));
  auto blocker_project = TESSELLAR_TRY(task_project_id(db, blocker));
  auto blocked_project = TESSELLAR_TRY(task_project_id(db, blocked));
  if (blocker_project != blocked_project)
    return core::failure(core::FailureCode::invalid, "Task dependencies must stay within a single project.");
  // Tested before the cycle walk so that a repeated request is told apart as a conflict and not as
  // invalid.
  auto exists = TESSELLAR_TRY(dependency_exists(db, blocker, blocked));
  if (exists) return core::failure(core::FailureCode::conflict, "That dependency already exists.");
  // With A->B stored, adding B->A starts at A, reaches B, which is the new blocker, and is
  // refused.
  auto cycle = TESSELLAR_TRY(would_create_dependency_cycle(db, blocker, blocked));
  if (cycle) return core::failure(core::FailureCode::invalid, "That dependency would create a cycle.");

  // The LEFT JOIN keeps a row for a blocker that has no workflow or whose lane is not in
  // workflow_lanes; its lane_order is then null. An inner join would return no row and the add
  // would fail as not found.
  auto snapshot = db.prepare(
      "SELECT t.workflow_id, t.current_lane_id, wl.lane_order FROM tasks t LEFT JOIN workflow_lanes wl ON "
      "wl.workflow_id = t.workflow_id AND wl.id = t.current_lane_id WHERE t.id = ?1");
  auto snapshot_fail = [&](const auto& e) {
    return core::with_context(e, fmt::format("Unable to snapshot blocker lane for task {}", blocker));
  };
  if (!snapshot) return snapshot_fail(snapshot.error());
  if (auto b = snapshot->bind(1, blocker); !b) return snapshot_fail(b.error());
  auto row = snapshot->step();
  if (!row) return snapshot_fail(row.error());
  if (!*row) return core::failure(core::FailureCode::not_found, fmt::format("Task {} was not found", blocker));
  // Kept as optionals so that nulls reach the edge as nulls. They record where the blocker stood
  // when the edge was made.
  const auto workflow = snapshot->column_optional_text(0);
  const auto lane = snapshot->column_optional_text(1);
  const auto lane_order = snapshot->column_optional_int64(2);

  const std::string id = core::generate_uuid_id("task-dependency");
  const std::string now = core::now_iso();
  auto insert = db.prepare(
      "INSERT INTO task_dependencies (id, project_id, blocker_task_id, blocked_task_id, blocker_workflow_id, "
      "blocker_lane_id, blocker_lane_order, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  if (!insert) return core::with_context(insert.error(), "Unable to add task dependency");
  if (auto done = insert->run_with(id, blocker_project, blocker, blocked, workflow, lane, lane_order, now); !done)
    return core::with_context(done.error(), "Unable to add task dependency");
  // Runs after the insert so that the new edge is counted, and before the commit so that the edge
  // and the status changes are stored together or not at all.
  auto refresh = TESSELLAR_TRY(collect_task_refresh_ids(db, blocked));
  TESSELLAR_TRY(reconcile_dependency_statuses(db, refresh, now));
  if (auto committed = tx->commit(); !committed)
    return core::with_context(committed.error(), "Unable to commit task dependency");
  return load_dependency(db, id);
}

core::Outcome<records::TaskDependency> remove_task_dependency(const Connection& db, std::string_view dependency_id) {
  // Loaded before the delete because blocked_task_id is needed afterwards, and because the caller
  // gets back the edge as it was.
  auto dep = TESSELLAR_TRY(load_dependency(db, dependency_id));
  auto stmt = db.prepare("DELETE FROM task_dependencies WHERE id = ?1");
  if (!stmt) return core::with_context(stmt.error(), fmt::format("Unable to remove task dependency {}", dependency_id));
  if (auto done = stmt->run_with(dependency_id); !done)
    return core::with_context(done.error(), fmt::format("Unable to remove task dependency {}", dependency_id));
  // The row was there at the load, so zero changes means it went away in between; the reconcile is
  // then skipped.
  if (db.changes() == 0)
    return core::failure(core::FailureCode::not_found, fmt::format("Task dependency {} was not found", dependency_id));
  auto refresh = TESSELLAR_TRY(collect_task_refresh_ids(db, dep.blocked_task_id));
  TESSELLAR_TRY(reconcile_dependency_statuses(db, refresh, core::now_iso()));
  return dep;
}

core::Outcome<std::vector<std::string>> reconcile_dependency_statuses(const Connection& db,
                                                                      const std::vector<std::string>& ids,
                                                                      std::string_view now) {
  // The third column is 1 while a blocker is unfinished or an unarchived subtask is unfinished.
  // One open blocker and no subtasks gives 1; finished blockers and one archived open subtask give
  // 0. The archived test applies to subtasks alone.
  static const std::string inspect_sql = fmt::format(
      "SELECT t.status, t.auto_blocked_by_dependencies, CASE WHEN COALESCE((SELECT COUNT(*) FROM task_dependencies d "
      "JOIN tasks blocker ON blocker.id = d.blocker_task_id WHERE d.blocked_task_id = t.id AND blocker.status NOT IN "
      "{0}), 0) > 0 OR COALESCE((SELECT COUNT(*) FROM tasks child WHERE child.parent_task_id = t.id AND "
      "child.archived = 0 AND child.status NOT IN {0}), 0) > 0 THEN 1 ELSE 0 END FROM tasks t WHERE t.id = ?1",
      core::task_status_sql::finished_list());
  // A failed prepare is reported inside the loop, where the task id is known, so an empty id list
  // succeeds with an empty result.
  auto inspect = db.prepare(inspect_sql);
  std::vector<std::string> changed;
  for (const auto& id : unique_task_ids(ids)) {
    auto fail = [&](const auto& e) {
      return core::with_context(e, fmt::format("Unable to inspect dependency status for task {}", id));
    };
    if (!inspect) return fail(inspect.error());
    inspect->reset();
    if (auto b = inspect->bind(1, id); !b) return fail(b.error());
    auto row = inspect->step();
    if (!row) return fail(row.error());
    // An id without a task is passed over and is not reported as changed.
    if (!*row) continue;
    // A stored text that names no status is left as it is, like any status this does not handle.
    const auto status = records::task_status_from_name(inspect->column_text(0));
    const bool flag = inspect->column_int64(1) != 0;
    const bool has_blockers = inspect->column_int64(2) != 0;
    // The three columns have been read out by now; the reset ends the read before the same table
    // is updated.
    inspect->reset();
    // Each branch below must either assign this or set write to false. A branch that did neither
    // would return this empty failure.
    core::Outcome<void> wrote = core::failure(std::string());
    bool write = true;
    // Finished comes first: such a task is never blocked again, even with open blockers, and loses
    // only its mark.
    if (status && records::task_status_in(*status, records::finished_task_statuses)) {
      if (!flag)
        write = false;
      else
        wrote = run_update(db, clear_flag_sql, id, now,
                           "Unable to clear dependency auto-block provenance for terminal task {}: {}");
    } else if (has_blockers) {
      // A blocked task stays as it is, marked or not. Marking one that was blocked by other means
      // would let it go to ready once its blockers finish. A marked task in some other status has
      // moved on, so its mark is dropped and its status kept.
      if (status && records::task_status_in(*status, records::blockable_task_statuses)) {
        wrote =
            run_update(db,
                       "UPDATE tasks SET status = ?3, auto_blocked_by_dependencies = 1, updated_at = ?2 "
                       "WHERE id = ?1",
                       id, now, "Unable to auto-block dependency-blocked task {}: {}", records::TaskStatus::blocked);
      } else if (status == records::TaskStatus::blocked || !flag) {
        write = false;
      } else {
        wrote = run_update(db, clear_flag_sql, id, now,
                           "Unable to clear stale dependency auto-block provenance for task {}: {}");
      }
    } else if (status == records::TaskStatus::blocked) {
      // Only a marked block is lifted. The status held before the block is not stored, so the task
      // goes to ready whatever it was: blocked with mark 1 becomes ready with mark 0, blocked with
      // mark 0 stays blocked.
      if (!flag)
        write = false;
      else
        wrote =
            run_update(db,
                       "UPDATE tasks SET status = ?3, auto_blocked_by_dependencies = 0, updated_at = ?2 "
                       "WHERE id = ?1",
                       id, now, "Unable to restore fully unblocked task {} to ready: {}", records::TaskStatus::ready);
    } else if (flag) {
      wrote =
          run_update(db, clear_flag_sql, id, now, "Unable to clear dependency auto-block provenance for task {}: {}");
    } else {
      write = false;
    }
    if (!write) continue;
    // The first failed write ends the loop; undoing the earlier ones is up to the caller's
    // transaction.
    TESSELLAR_TRY(std::move(wrote));
    changed.push_back(id);
  }
  return changed;
}

}  // namespace tessellar::tasks
