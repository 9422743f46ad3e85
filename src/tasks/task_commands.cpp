// Task records and todos.
#include "tasks/task_commands.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "access/command_authorization.hpp"
#include "core/app_state.hpp"
#include "core/database.hpp"
#include "core/text.hpp"
#include "projects/projects.hpp"
#include "tasks/task_command_frame.hpp"
#include "tasks/task_lane_steps.hpp"
#include "tasks/task_list.hpp"
#include "tasks/task_todos.hpp"
#include "tasks/tasks.hpp"

namespace tessellar::tasks::commands {

namespace {

using core::sqlite::Connection;

// Handed to the blocked-task cleanup by both creation and update, so the two paths give the same
// reason.
constexpr std::string_view runtime_cleared_reason = "task.blocked.runtime_cleared";

// The refresh ids of a new task; the task alone when they cannot be read, so the window still shows it.
std::vector<std::string> refresh_ids_of_new_task(core::AppState& state, const Connection& db, std::string_view command,
                                                 const std::string& task_id) {
  auto ids = collect_task_refresh_ids(db, task_id);
  if (ids) return *ids;
  report_follow_on_failure(state, command, task_id, "collecting the tasks to refresh", ids.error().text);
  return {task_id};
}

bool contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The task read again after a follow-up changed it; as it was when the read fails (reported).
void reload_task(core::AppState& state, const Connection& db, std::string_view command, records::TaskDetail& task,
                 std::vector<std::string>* failures = nullptr) {
  auto again = get_task(db, task.id);
  if (again) {
    task = std::move(*again);
    return;
  }
  report_follow_on_failure(state, command, task.id, "reading the task again", again.error().text);
  // Creation passes no list and leaves the failure to the log alone; an update passes its
  // follow-up list, so its caller can see the failure as well.
  if (failures) failures->push_back("reading task " + task.id + " again: " + again.error().text);
}

// Shared end of both creation commands, entered once the task is stored. Nothing in here can turn
// the creation into a failure: each step reports or drops its own trouble, and the task is
// returned in any case. The order matters, as the cleanup may change the task that the event
// payload and the answer are built from.
Result<records::TaskDetail> finish_creation(const core::AppHandle& app, const Connection& db, std::string_view command,
                                            std::string_view log_message, records::TaskDetail task, bool subtask,
                                            const AuditActor& actor,
                                            const std::optional<std::string>& working_session = std::nullopt) {
  core::AppState& state = app.state();
  // Read before the cleanup because both the cleanup and the window event work on this same list.
  const auto refresh_ids = refresh_ids_of_new_task(state, db, command, task.id);
  // A parent that the new child blocks gives up or pauses its lane.
  const auto changed =
      cleanup_blocked_tasks(app, db, command, task.id, refresh_ids, runtime_cleared_reason, working_session);
  // The cleanup may have touched the new task itself. Without the fresh read, the domain event and
  // the answer would carry the task as it was before.
  if (contains(changed, task.id)) reload_task(state, db, command, task);
  state.log("info", "task.created", fmt::format("{} {}", log_message, task.id));
  audit_task_action(state, command, task.id, actor);
  record_task_domain_event(db, "task.created", task, task_event_payload(task, subtask));
  // The prefix picks the wrapper from the command frame. An unqualified call could also consider
  // core::emit_task_change, because the app handle's type lives in that namespace.
  commands::emit_task_change(app, "task.created", refresh_ids);
  // Only the new task is offered to the dispatcher, not the other tasks on the refresh list.
  request_dispatcher_check_after_task_create(app, db, task.id);
  return task;
}

}  // namespace

// ---- task records -----------------------------------------------------------------------------------------------

Result<std::vector<records::TaskSummary>> list_tasks(
    const core::AppHandle& app, const std::optional<std::string>& project_id, std::optional<bool> include_archived,
    const std::optional<std::vector<std::string>>& tags, const std::optional<std::string>& tag_match,
    const std::optional<std::string>& sort_by, const std::optional<std::string>& sort_direction) {
  // Taken before the connection is opened, so the logged duration covers connecting, resolving the
  // project and the query. A steady clock keeps it right when the system time is adjusted.
  const auto started = std::chrono::steady_clock::now();
  auto db = TESSELLAR_TRY(core::open_connection());
  auto resolved = TESSELLAR_TRY(projects::resolve_requested_or_default_project_id(db, project_id));
  // No project to list is an empty success, not an error. The filters below are not parsed in that
  // case, so a bad sort or tag option goes unreported.
  if (!resolved) return std::vector<records::TaskSummary>{};
  auto query = TESSELLAR_TRY(
      TaskListQuery::from_raw(include_archived.value_or(false), tags, tag_match, sort_by, sort_direction));
  auto listed = TESSELLAR_TRY(list_tasks_with_query(db, *resolved, query, &app.state()));
  const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - started;
  spdlog::info("command=list_tasks duration_ms={:.1f} requested_project_id={} resolved_project_id={} task_count={}",
               elapsed.count(), project_id.value_or("<default>"), *resolved, listed.size());
  return listed;
}

Result<records::TaskDetail> get_task_context(const std::string& task_id) {
  auto db = TESSELLAR_TRY(core::open_connection());
  return get_task(db, task_id);
}

Result<records::TaskDetail> create_task(const core::AppHandle& app, const std::optional<std::string>& project_id,
                                        const records::TaskUpsertInput& input, const AuditActor& actor) {
  auto db = TESSELLAR_TRY(core::open_connection());
  // Runs before anything is stored, so a refusal leaves no task behind. The object is "none"
  // because the new task has no id yet.
  TESSELLAR_TRY(access::require_can_put_task_in_lane(app.state(), db, actor, input.workflow_id, input.current_lane_id,
                                                     "create_task", "none"));
  // The tasks:: prefix is required: inside this namespace the plain name finds the command itself
  // and hides the storage function. The same holds for the other prefixed calls in this file.
  auto task = TESSELLAR_TRY(tasks::create_task(db, project_id, input));
  return finish_creation(app, db, "create_task", "Created task", std::move(task), false, actor);
}

Result<records::TaskDetail> create_subtask(const core::AppHandle& app, const std::string& parent_task_id,
                                           const records::TaskUpsertInput& input, const AuditActor& actor,
                                           const std::optional<std::string>& working_session) {
  auto db = TESSELLAR_TRY(core::open_connection());
  // Here the parent's id stands as the object of the check, as the subtask does not exist yet.
  TESSELLAR_TRY(access::require_can_put_task_in_lane(app.state(), db, actor, input.workflow_id, input.current_lane_id,
                                                     "create_subtask", parent_task_id));
  auto task = TESSELLAR_TRY(tasks::create_subtask(db, parent_task_id, input));
  // The calling worker's session goes along because the new child may block the very parent that
  // worker is running. The flag before the actor puts the parent's id into the event payload.
  return finish_creation(app, db, "create_subtask", "Created subtask", std::move(task), true, actor, working_session);
}

namespace {

using FailedStep = std::function<void(const std::string& task_id, std::string_view step, const std::string& error)>;

// The step "reading the task again", the task t7 and the error "disk is full" give "reading the
// task again for task t7: disk is full".
std::string follow_on_failure_text(const std::string& task_id, std::string_view step, const std::string& error) {
  return fmt::format("{} for task {}: {}", step, task_id, error);
}

// Each task, the tasks it blocks and its parent chain, and a former parent's chain; a failed read goes to `failed`.
std::vector<std::string> update_refresh_ids(const Connection& db, const std::vector<records::TaskDetail>& updated,
                                            const std::vector<records::TaskDetail>& previous,
                                            const FailedStep& failed) {
  // Gathered with repeats and made unique at the end. If task c moves from parent p to parent q,
  // the first loop brings c and q and the second brings p. If the parent stays the same, it turns
  // up in both loops and is kept once.
  std::vector<std::string> ids;
  for (const auto& task : updated) {
    auto refresh = collect_task_refresh_ids(db, task.id);
    if (refresh) {
      ids.insert(ids.end(), refresh->begin(), refresh->end());
    } else {
      failed(task.id, "collecting the tasks to refresh", refresh.error().text);
      // The task itself is still refreshed when its relatives cannot be read.
      ids.push_back(task.id);
    }
  }
  // A parent that lost the task is shown again too.
  for (const auto& task : previous) {
    // Starts from the parent in the earlier record, since the stored task already names the new
    // one. An empty `previous` skips this loop entirely.
    auto chain = collect_parent_chain_task_ids(db, task.parent_task_id);
    if (chain) {
      ids.insert(ids.end(), chain->begin(), chain->end());
    } else {
      failed(task.id, "collecting the former parent chain", chain.error().text);
    }
  }
  return unique_task_ids(ids);
}

// A task whose stored status names none cannot be read: the status given replaces it first, and the log says so.
Result<void> make_readable(const core::AppHandle& app, const Connection& db, std::string_view task_id,
                           std::string_view status) {
  auto replaced = TESSELLAR_TRY(tasks::replace_unknown_task_status(db, task_id, status));
  // Set only when a status was replaced, and then holds the old text for the log; a task that was
  // already readable leaves no line.
  if (replaced)
    app.state().log(
        "warn", "task.status.replaced",
        fmt::format("Replaced the unknown stored status '{}' of task {} with '{}'", *replaced, task_id, status));
  return {};
}

// The payload asks for the parent, so a reader of the event can see where the task now belongs.
void record_update_events(const Connection& db, const std::vector<records::TaskDetail>& updated) {
  for (const auto& task : updated) record_task_domain_event(db, "task.updated", task, task_event_payload(task, true));
}

}  // namespace

// Runs after the update is stored and carries on past each failure, returning them as texts beside
// the refreshed ids. `updated` is changed in place: a task the cleanup touched is replaced by a
// fresh read, so callers should answer from this vector and not from a copy taken earlier.
TaskUpdateFollowUp apply_task_update_side_effects(const core::AppHandle& app, const Connection& db,
                                                  std::vector<records::TaskDetail>& updated,
                                                  const std::vector<records::TaskDetail>& previous) {
  TaskUpdateFollowUp follow_up;
  core::AppState& state = app.state();
  // Each failure goes both to the log and into the returned list. The lambda refers to locals, so
  // it must not outlive this call.
  auto failed = [&](const std::string& task_id, std::string_view step, const std::string& error) {
    report_follow_on_failure(state, "a task update", task_id, step, error);
    follow_up.failures.push_back(follow_on_failure_text(task_id, step, error));
  };
  follow_up.refresh_ids = update_refresh_ids(db, updated, previous, failed);
  // Calls the lane steps directly, as cleanup_blocked_tasks would log the error and return an
  // empty list, leaving no text for the follow-up. No working session is named, so no lane is held
  // back for a calling worker.
  auto changed = task_lane_steps(state).cleanup_blocked_task_runtime_claims(app, db, follow_up.refresh_ids,
                                                                            runtime_cleared_reason, std::nullopt);
  if (!changed) {
    // One cleanup covers all the ids, so its failure names them all, joined by commas. The updated
    // tasks then stay as they were passed in.
    failed(join_ids(follow_up.refresh_ids), "releasing the lane runtime of blocked tasks", changed.error().text);
  } else {
    for (auto& task : updated) {
      if (contains(*changed, task.id)) reload_task(state, db, "a task update", task, &follow_up.failures);
    }
  }
  // Comes after the reload so that the recorded status and lane are those left by the cleanup.
  record_update_events(db, updated);
  commands::emit_task_change(app, "task.updated", follow_up.refresh_ids);
  request_dispatcher_check_after_task_change(app, db, "task.updated", follow_up.refresh_ids);
  return follow_up;
}

// The smaller counterpart of apply_task_update_side_effects for a caller with only a connection:
// it records the domain events and works out the refresh ids, but does no cleanup, writes no app
// log, sends no window event and asks for no dispatcher check. Failures exist only in the returned
// list, so a caller that drops it loses them.
TaskUpdateFollowUp record_task_update_events(const Connection& db, const std::vector<records::TaskDetail>& updated,
                                             const std::vector<records::TaskDetail>& previous) {
  TaskUpdateFollowUp follow_up;
  follow_up.refresh_ids = update_refresh_ids(
      db, updated, previous, [&](const std::string& task_id, std::string_view step, const std::string& error) {
        follow_up.failures.push_back(follow_on_failure_text(task_id, step, error));
      });
  record_update_events(db, updated);
  return follow_up;
}

Result<records::TaskDetail> update_task(const core::AppHandle& app, const std::string& task_id,
                                        const records::TaskUpsertInput& input, const AuditActor& actor) {
  auto db = TESSELLAR_TRY(core::open_connection());
  // Must come before the read below, which fails for a task whose stored status is unknown.
  TESSELLAR_TRY(make_readable(app, db, task_id, input.status));
  // The record before the change serves three purposes: comparing the words, naming the place the
  // task is in now, and finding the parent it may leave.
  auto previous = TESSELLAR_TRY(get_task(db, task_id));
  // New words for a task in a worker's lane are a new prompt for that worker, as a move into the lane is.
  auto trimmed = [](const std::optional<std::string>& text) {
    return std::string(core::trim_ascii_white_space(text.value_or("")));
  };
  const bool reworded = core::trim_ascii_white_space(input.title) != core::trim_ascii_white_space(previous.title) ||
                        trimmed(input.description) != trimmed(previous.description);
  // Filled only when title and description are unchanged apart from outer white space. " Fix login
  // " against "Fix login" still counts as staying, while "Fix logout" leaves this empty, and the
  // check then gets no current place to compare with.
  std::optional<access::TaskPlace> staying;
  if (!reworded) staying = access::TaskPlace{previous.workflow_id, previous.current_lane_id};
  TESSELLAR_TRY(access::require_can_put_task_in_lane(app.state(), db, actor, input.workflow_id, input.current_lane_id,
                                                     "update_task", task_id, staying));
  auto task = TESSELLAR_TRY(tasks::update_task(db, task_id, input));
  // Wrapped in a vector because the side effects take a list and may replace the entry with a
  // fresh read.
  std::vector<records::TaskDetail> updated{std::move(task)};
  // The returned follow-up is not used here; its failures have already been logged. The earlier
  // record is passed for the sake of the former parent's chain.
  apply_task_update_side_effects(app, db, updated, {std::move(previous)});
  app.state().log("info", "task.updated", fmt::format("Updated task {}", task_id));
  audit_task_action(app.state(), "update_task", task_id, actor);
  // Taken from the vector, not from the update's own result, so the answer includes what the
  // cleanup changed. The vector holds exactly one task, and the side effects replace entries
  // without adding or removing any.
  return std::move(updated.front());
}

Result<records::BulkTaskUpdateResult> bulk_update_tasks(const core::AppHandle& app,
                                                        const records::BulkTaskUpdateInput& input,
                                                        const AuditActor& actor) {
  auto db = TESSELLAR_TRY(core::open_connection());
  // Without a status in the input there is nothing to replace an unknown one with, so the stored
  // statuses are left alone. An id that fails here ends the command before the bulk update starts.
  if (input.input.status)
    for (const auto& id : input.task_ids) TESSELLAR_TRY(make_readable(app, db, id, *input.input.status));
  auto result = TESSELLAR_TRY(tasks::bulk_update_tasks(db, input));
  // No earlier records are passed, so no former parent chains are collected. The tasks inside the
  // result are updated in place, which makes the returned result match what the cleanup left.
  apply_task_update_side_effects(app, db, result.tasks, {});
  app.state().log("info", "task.bulk_updated", fmt::format("Updated {} tasks in bulk", result.updated_count));
  // Joined without blanks, so the ids a and b appear as "a,b" and stay one word in the
  // space-separated audit line.
  audit_task_action(app.state(), "bulk_update_tasks", join_ids(result.task_ids, ","), actor);
  return result;
}

Result<records::TaskDetail> delete_task(const core::AppHandle& app, const std::string& task_id) {
  auto db = TESSELLAR_TRY(core::open_connection());
  // Read as a draft, which nothing runs, for the answer and the event of its deletion.
  TESSELLAR_TRY(make_readable(app, db, task_id, records::task_status_name(records::TaskStatus::draft)));
  // The returned record is all that is left to describe the task; the log line, the event payload
  // and the answer are built from it.
  auto deleted = TESSELLAR_TRY(tasks::delete_task(db, task_id));
  app.state().log("info", "task.deleted", fmt::format("Deleted task {}", deleted.id));
  audit_task_action(app.state(), "delete_task", task_id);
  record_task_domain_event(db, "task.deleted", deleted, task_event_payload(deleted));
  commands::emit_task_change(app, "task.deleted", {deleted.id});
  return deleted;
}

// ---- todos ------------------------------------------------------------------------------------------------------

namespace {

// The log line, audit line and change event of a stored todo change.
Result<records::TaskTodo> announce_todo(const core::AppHandle& app, Result<records::TaskTodo> todo,
                                        std::string_view action, std::string_view reason, std::string_view object,
                                        const std::string& message) {
  // The callers' storage call has already run when this is entered, and its outcome is opened
  // here. A failed change therefore returns at this point with no log line, audit line or event.
  auto stored = TESSELLAR_TRY(std::move(todo));
  app.state().log("info", reason, message);
  audit_task_action(app.state(), action, object);
  commands::emit_task_change(app, reason, {stored.task_id});
  return stored;
}

Result<records::TaskTodo> set_todo_completion(const core::AppHandle& app, const std::string& todo_id, bool finished) {
  auto db = TESSELLAR_TRY(core::open_connection());
  const std::string_view word = finished ? "finished" : "unfinished";
  return announce_todo(app, update_task_todo_completion(db, todo_id, finished),
                       finished ? "mark_task_todo_finished" : "mark_task_todo_unfinished",
                       finished ? "task.todo.finished" : "task.todo.unfinished", todo_id,
                       fmt::format("Marked task todo {} {}", todo_id, word));
}

}  // namespace

Result<records::TaskTodo> add_task_todo(const core::AppHandle& app, const std::string& task_id,
                                        const records::TaskTodoInput& input) {
  auto db = TESSELLAR_TRY(core::open_connection());
  auto todo = TESSELLAR_TRY(add_task_todo_with_authorization(db, task_id, input, std::nullopt));
  const std::string id = todo.id;
  const std::string message = fmt::format("Added task todo {} to task {} for lane {}", id, task_id, todo.lane_id);
  return announce_todo(app, std::move(todo), "add_task_todo", "task.todo.added", id, message);
}

Result<std::vector<records::TaskTodo>> list_task_todos(const std::string& task_id) {
  auto db = TESSELLAR_TRY(core::open_connection());
  return tasks::list_task_todos(db, task_id);
}

Result<std::vector<records::TaskTodo>> list_unfinished_task_todos(const std::string& task_id,
                                                                  const std::optional<std::string>& lane_id) {
  auto db = TESSELLAR_TRY(core::open_connection());
  return tasks::list_unfinished_task_todos(db, task_id, lane_id);
}

Result<records::TaskTodo> mark_task_todo_finished(const core::AppHandle& app, const std::string& todo_id) {
  return set_todo_completion(app, todo_id, true);
}

Result<records::TaskTodo> mark_task_todo_unfinished(const core::AppHandle& app, const std::string& todo_id) {
  return set_todo_completion(app, todo_id, false);
}

Result<records::TaskTodo> delete_task_todo(const core::AppHandle& app, const std::string& todo_id) {
  auto db = TESSELLAR_TRY(core::open_connection());
  return announce_todo(app, tasks::delete_task_todo(db, todo_id), "delete_task_todo", "task.todo.deleted", todo_id,
                       fmt::format("Deleted task todo {}", todo_id));
}

}  // namespace tessellar::tasks::commands
