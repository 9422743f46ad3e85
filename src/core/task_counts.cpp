/*
 * Keeps the count columns of each `tasks` row in step with the rows they count, by SQL triggers
 * that this code builds, installs and refreshes. Each group of counts is one SQL fragment, shared
 * by the triggers, which recount the few tasks a change touches, and by recount_all_tasks, which
 * recounts the whole table. ensure_task_count_triggers compares the triggers stored in the
 * database with the built list and, on any difference, replaces them all and recounts within one
 * savepoint. No group reads a count column, so the order in which groups are recounted does not
 * matter.
 */
#include "core/task_counts.hpp"

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/task_status_sql.hpp"

namespace tessellar::core {

namespace {

using sqlite::Connection;

// Each group recounts its columns of the task row being updated (`tasks.id`) from the source rows. Counting again
// instead of adding and subtracting keeps the counts right through REPLACE, cascades and any order of triggers.
constexpr std::string_view comments =
    "comment_count = (SELECT COUNT(*) FROM task_comments c WHERE c.task_id = tasks.id), unread_comment_count = "
    "(SELECT COUNT(*) FROM task_comments c WHERE c.task_id = tasks.id AND c.origin_type != 'user' AND NOT EXISTS "
    "(SELECT 1 FROM task_comment_user_receipts r WHERE r.comment_id = c.id AND r.user_id = 'desktop-user'))";
// A group is a bare list of assignments without a trailing comma or semicolon, because recount
// ends it with a WHERE while recount_all_tasks joins it to the other groups with commas.
constexpr std::string_view lane_runs =
    "lane_run_count = (SELECT COUNT(*) FROM task_lane_runs lr WHERE lr.task_id = tasks.id)";
constexpr std::string_view attachments =
    "attachment_count = (SELECT COUNT(*) FROM task_attachments ta WHERE ta.task_id = tasks.id)";
// The status texts come from the one list of them; the text made must stay the same for a database's triggers to
// count as current.
const std::string children = fmt::format(
    "child_count = (SELECT COUNT(*) FROM tasks ch WHERE ch.parent_task_id = tasks.id), completed_child_count = "
    "(SELECT COUNT(*) FROM tasks ch WHERE ch.parent_task_id = tasks.id AND ch.status = {}), "
    "in_progress_child_count = (SELECT COUNT(*) FROM tasks ch WHERE ch.parent_task_id = tasks.id AND ch.status = "
    "{}), open_child_count = (SELECT COUNT(*) FROM tasks ch WHERE ch.parent_task_id = tasks.id AND "
    "ch.archived = 0 AND ch.status NOT IN {})",
    task_status_sql::quoted(records::TaskStatus::completed), task_status_sql::quoted(records::TaskStatus::in_progress),
    task_status_sql::finished_list());
// open_blocker_count also reads the status of the blocking tasks, so it can change while
// task_dependencies does not; the task_status and task_delete triggers cover that.
const std::string dependencies = fmt::format(
    "blocked_by_count = (SELECT COUNT(*) FROM task_dependencies d WHERE d.blocked_task_id = tasks.id), "
    "blocking_count = (SELECT COUNT(*) FROM task_dependencies d WHERE d.blocker_task_id = tasks.id), "
    "open_blocker_count = (SELECT COUNT(*) FROM task_dependencies d JOIN tasks b ON b.id = d.blocker_task_id WHERE "
    "d.blocked_task_id = tasks.id AND b.status NOT IN {})",
    task_status_sql::finished_list());

// Holds views, not copies: children and dependencies must stay defined above this array, so that
// they are built before it points into them.
const std::array<std::string_view, 5> all_groups{comments, lane_runs, attachments, children, dependencies};

// The closing semicolon is required inside a trigger body and lets callers concatenate several
// recounts. A NULL id in `where` matches no task, so a task without a parent needs no special
// case.
std::string recount(std::string_view group, std::string_view where) {
  return fmt::format("UPDATE tasks SET {} WHERE {};", group, where);
}

struct Trigger {
  std::string name;
  std::string sql;
};

// AFTER matters: the recount must see the source tables with the change already made. The name
// prefix is what installed_triggers searches for, so the two must change together. For example,
// "lane_run_insert" with an empty `when` gives "CREATE TRIGGER task_counts_lane_run_insert AFTER
// INSERT ON task_lane_runs BEGIN ... END".
Trigger trigger(std::string_view name, std::string_view event, std::string_view when, std::string body) {
  const std::string full_name = fmt::format("task_counts_{}", name);
  return {full_name, fmt::format("CREATE TRIGGER {} AFTER {}{} BEGIN {} END", full_name, event,
                                 when.empty() ? std::string() : fmt::format(" WHEN {}", when), body)};
}

// One recount group on the insert, delete and update of a source table keyed by one task column.
void keyed_by_task(std::vector<Trigger>& out, std::string_view name, std::string_view table, std::string_view group) {
  out.push_back(trigger(fmt::format("{}_insert", name), fmt::format("INSERT ON {}", table), "",
                        recount(group, "id = NEW.task_id")));
  out.push_back(trigger(fmt::format("{}_delete", name), fmt::format("DELETE ON {}", table), "",
                        recount(group, "id = OLD.task_id")));
  // A row moved from task 3 to task 7 changes both counts, hence both ids. IS NOT, unlike !=, also
  // gives true when just one side is NULL.
  out.push_back(trigger(fmt::format("{}_update", name), fmt::format("UPDATE OF task_id ON {}", table),
                        "OLD.task_id IS NOT NEW.task_id", recount(group, "id IN (OLD.task_id, NEW.task_id)")));
}

std::vector<Trigger> build_triggers() {
  std::vector<Trigger> out;
  keyed_by_task(out, "lane_run", "task_lane_runs", lane_runs);
  keyed_by_task(out, "attachment", "task_attachments", attachments);

  out.push_back(trigger("comment_insert", "INSERT ON task_comments", "", recount(comments, "id = NEW.task_id")));
  out.push_back(trigger("comment_delete", "DELETE ON task_comments", "", recount(comments, "id = OLD.task_id")));
  out.push_back(trigger("comment_update", "UPDATE OF task_id, origin_type ON task_comments",
                        "OLD.task_id IS NOT NEW.task_id OR OLD.origin_type IS NOT NEW.origin_type",
                        recount(comments, "id IN (OLD.task_id, NEW.task_id)")));
  // A receipt counts for the task of its comment.
  out.push_back(trigger("receipt_insert", "INSERT ON task_comment_user_receipts", "NEW.user_id = 'desktop-user'",
                        recount(comments, "id = (SELECT task_id FROM task_comments WHERE id = NEW.comment_id)")));
  // When the comment itself is already gone, the subquery finds no task and nothing is updated;
  // the comment_delete trigger does the recount then.
  out.push_back(trigger("receipt_delete", "DELETE ON task_comment_user_receipts", "OLD.user_id = 'desktop-user'",
                        recount(comments, "id = (SELECT task_id FROM task_comments WHERE id = OLD.comment_id)")));
  // Not limited to one user, since a receipt may change to or from the user whose receipts count;
  // a needless recount gives the same numbers.
  out.push_back(trigger("receipt_update", "UPDATE OF comment_id, user_id ON task_comment_user_receipts",
                        "OLD.comment_id IS NOT NEW.comment_id OR OLD.user_id IS NOT NEW.user_id",
                        recount(comments,
                                "id IN (SELECT task_id FROM task_comments WHERE id IN (OLD.comment_id, "
                                "NEW.comment_id))")));

  // Both ends are recounted: the blocker for blocking_count, the blocked task for blocked_by_count
  // and open_blocker_count.
  out.push_back(trigger("dependency_insert", "INSERT ON task_dependencies", "",
                        recount(dependencies, "id IN (NEW.blocker_task_id, NEW.blocked_task_id)")));
  out.push_back(trigger("dependency_delete", "DELETE ON task_dependencies", "",
                        recount(dependencies, "id IN (OLD.blocker_task_id, OLD.blocked_task_id)")));
  out.push_back(trigger("dependency_update", "UPDATE OF blocker_task_id, blocked_task_id ON task_dependencies",
                        "OLD.blocker_task_id IS NOT NEW.blocker_task_id OR OLD.blocked_task_id IS NOT "
                        "NEW.blocked_task_id",
                        recount(dependencies,
                                "id IN (OLD.blocker_task_id, OLD.blocked_task_id, "
                                "NEW.blocker_task_id, NEW.blocked_task_id)")));

  // The counting UPDATEs below set only count columns, so they never fire the task triggers again.
  std::string inserted;
  // The new task is counted from the source rows rather than assumed to be zero, as rows naming
  // its id may already exist. Its parent, if it has one, gains a child.
  for (const auto group : all_groups) inserted += recount(group, "id = NEW.id");
  inserted += recount(children, "id = NEW.parent_task_id");
  out.push_back(trigger("task_insert", "INSERT ON tasks", "", std::move(inserted)));
  // The tasks that the changed or deleted task blocks. After a delete, dependency rows still
  // present no longer join to a blocker, so open_blocker_count leaves it out.
  const std::string blocked_by_old =
      "id IN (SELECT blocked_task_id FROM task_dependencies WHERE blocker_task_id = "
      "OLD.id)";
  out.push_back(trigger("task_delete", "DELETE ON tasks", "",
                        recount(children, "id = OLD.parent_task_id") + recount(dependencies, blocked_by_old)));
  // Parent, status and archived are the columns of a child that the children group reads; a new
  // column in that group's conditions must be added both here and to WHEN.
  out.push_back(trigger("task_update", "UPDATE OF parent_task_id, status, archived ON tasks",
                        "OLD.parent_task_id IS NOT NEW.parent_task_id OR OLD.status IS NOT NEW.status OR "
                        "OLD.archived IS NOT NEW.archived",
                        recount(children, "id IN (OLD.parent_task_id, NEW.parent_task_id)")));
  out.push_back(trigger("task_status", "UPDATE OF status ON tasks", "OLD.status IS NOT NEW.status",
                        recount(dependencies, blocked_by_old)));
  return out;
}

// Never destroyed, as the rest of the store's open path: a thread may open a store while the process exits.
const std::vector<Trigger>& triggers() {
  // Initialization of a local static is thread-safe, so threads that arrive together share one
  // list.
  static const auto* list = new std::vector<Trigger>(build_triggers());
  return *list;
}

// Maps trigger name to its stored SQL. The underscores are escaped because a bare one in LIKE
// matches any character, and triggers found here may be dropped.
Outcome<std::map<std::string, std::string>> installed_triggers(const Connection& db) {
  auto stmt = db.prepare(
      "SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'task\\_counts\\_%' ESCAPE '\\'");
  if (!stmt) return std::unexpected(stmt.error());
  std::map<std::string, std::string> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    out[stmt->column_text(0)] = stmt->column_text(1);
  }
  return out;
}

}  // namespace

// One UPDATE without WHERE sets every group at once, so each task row is written once instead of
// once per group.
Outcome<void> recount_all_tasks(const Connection& db) {
  std::string sets;
  for (const auto group : all_groups) sets += fmt::format("{}{}", sets.empty() ? "" : ", ", group);
  if (auto done = db.execute("UPDATE tasks SET " + sets); !done)
    return with_context(done.error(), "Unable to count the tasks' comments, runs, children and dependencies");
  return {};
}

Outcome<void> ensure_task_count_triggers(const Connection& db) {
  auto fail = [](const Failure& e) {
    return failure(e.code, fmt::format("Unable to install the task count triggers: {}", e));
  };
  auto installed = installed_triggers(db);
  if (!installed) return fail(installed.error());
  std::map<std::string, std::string> wanted;
  for (const auto& t : triggers()) wanted[t.name] = t.sql;
  // The whole maps are compared, so a missing trigger, a leftover one or a single changed
  // character leads to a full reinstall. When they match, nothing is written.
  if (*installed == wanted) return {};

  // From here until the release, an early return destroys the savepoint and so rolls back to the
  // former triggers and counts.
  auto savepoint = sqlite::Savepoint::begin(db, "task_count_triggers");
  if (!savepoint) return fail(savepoint.error());
  // Drops what the database holds, not what is wanted, so triggers no longer in the list go too
  // and no CREATE below meets an existing name.
  for (const auto& [name, sql] : *installed) {
    if (auto done = db.execute(fmt::format("DROP TRIGGER {}", name)); !done) return fail(done.error());
  }
  for (const auto& t : triggers()) {
    if (auto done = db.execute(t.sql); !done) return fail(done.error());
  }
  // Counts kept while the triggers were missing or older cannot be trusted.
  if (auto done = recount_all_tasks(db); !done) return done;
  if (auto done = savepoint->release(); !done) return fail(done.error());
  return {};
}

}  // namespace tessellar::core
