/*
 * Finishes a task's lane when its worker or the user reports an outcome, and decides where the
 * task goes from there. Both public entry points lead into one routine that takes the task's lock,
 * opens an immediate write unit, admits the request against the stored state and then takes one of
 * five ways: the user's own lane, a slice that goes on, a blocked task, a hold for the user, or a
 * plain close. Admission gathers one snapshot of task, lane and assignment, and the later steps
 * decide on that snapshot. Outside the slice that goes on, the writes are committed together; the
 * task is then read again, and archiving and notices work from that reading.
 */
#include "lanes/lane_completion.hpp"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>

#include "access/command_authorization.hpp"
#include "access/role_instance_writes.hpp"
#include "access/text.hpp"
#include "core/app_state.hpp"
#include "core/ids.hpp"
#include "core/sql.hpp"
#include "core/sqlite.hpp"
#include "lanes/assignment_runs.hpp"
#include "lanes/assignment_runtime.hpp"
#include "lanes/lane_assignments.hpp"
#include "lanes/lane_dispatch.hpp"
#include "lanes/lane_transitions.hpp"
#include "mail/notifications.hpp"
#include "mail/worker_mail.hpp"
#include "pi/session_contexts.hpp"
#include "records/agents.hpp"
#include "records/workflows.hpp"
#include "sessions/session_list_decoration.hpp"
#include "sessions/session_rows.hpp"
#include "sessions/session_visibility.hpp"
#include "tasks/assignment_reads.hpp"
#include "tasks/assignment_writes.hpp"
#include "tasks/comment_receipts.hpp"
#include "tasks/comments.hpp"
#include "tasks/task_dependencies.hpp"
#include "tasks/task_lookup.hpp"
#include "tasks/task_todos.hpp"
#include "tasks/task_views.hpp"
#include "workflows/workflow_store.hpp"

namespace tessellar::lanes {

namespace fs = std::filesystem;
using core::sqlite::Connection;

namespace {

// The application's locks of the tasks whose completion runs.
struct CompletionLocks {
  // Guards the map alone. It is released before a caller waits on a task's own mutex, so a long
  // completion of one task does not hold up the others.
  std::mutex registry_mutex;
  // Weak pointers, so the registry does not keep a mutex alive: an entry expires once the last
  // completion holding that task's lock has let go of it.
  std::map<std::string, std::weak_ptr<std::mutex>> locks;
};

// One lock per task while a completion of it runs: a second completion waits and is then admitted (or refused)
// against what the first one wrote.
std::shared_ptr<std::mutex> task_completion_lock(core::AppState& state, const std::string& task_id) {
  auto& [registry_mutex, locks] = state.part<CompletionLocks>();
  std::lock_guard guard(registry_mutex);
  // Expired entries are swept on each request, which keeps the map to roughly the tasks being
  // completed now instead of each task ever completed.
  for (auto it = locks.begin(); it != locks.end();) it = it->second.expired() ? locks.erase(it) : std::next(it);
  auto& slot = locks[task_id];
  // Null for an entry just made by the index operator, and also for one whose last holder left
  // after the sweep; both get a new mutex.
  auto lock = slot.lock();
  if (!lock) {
    lock = std::make_shared<std::mutex>();
    slot = lock;
  }
  // The caller must keep this pointer for as long as it holds the mutex, because the map's weak
  // reference would let the mutex be destroyed under it.
  return lock;
}

// The result is dropped on purpose: by now the completion is committed, and a notice that cannot
// be published must not turn its answer into a failure.
void notify(const core::AppHandle& app, const Connection& db, const records::TaskDetail& task, std::string_view reason,
            const std::optional<std::string>& notes) {
  (void)mail::publish_task_attention_notification(app, db, task, reason, notes);
}

// A needs_user outcome is announced whoever held the task before. Any other outcome is announced
// only when the close moved the task to the user, so a success that passes from one agent to
// another stays silent.
void notify_after_close(const core::AppHandle& app, const Connection& db, std::string_view outcome,
                        std::string_view assignee_type_before, const records::TaskDetail& task,
                        const std::optional<std::string>& notes) {
  if (outcome == "needs_user") return notify(app, db, task, "needs_user", notes);
  if (auto reason = task_attention_notification_reason_for_user_handoff(assignee_type_before, task))
    notify(app, db, task, *reason, notes);
}

// The archiving after a closed lane: the lane stays closed whatever happens here.
void archive_after_close(const core::AppHandle& app, const Connection& db,
                         const records::TaskLaneAssignment& assignment, const records::TaskDetail& task,
                         LaneCompletion& answer) {
  // A failure goes both to the log and into the answer's warnings, so the caller hears of it
  // without taking the lane for still open.
  if (auto archived = sessions::auto_archive_session_for_task_status(db, assignment, task.status); !archived) {
    app.state().log("warn", "tasks.lane.complete", archived.error().text);
    answer.warnings.push_back(archived.error().text);
  }
}

core::Outcome<void> attention_guards(const Connection& db, std::string_view task_id,
                                     const records::TaskLaneAssignment& assignment, std::string_view outcome,
                                     const std::optional<records::AuthorizationContext>& actor, bool task_read);

// What one completion decides on, read once at admission. An empty active assignment means the
// user is completing a lane of their own; a filled one has been checked to be running and open to
// this actor.
struct Admitted {
  tasks::TaskLaneState task;
  records::WorkflowLane lane;
  std::optional<records::TaskLaneAssignment> current;  // the current lane's open assignment, as stored
  std::optional<records::TaskLaneAssignment> active;   // its queued or active one, active first
  std::string summary;
  std::optional<std::string> notes;
  std::string time;
};

// The task's lane state is read once, inside the completion's unit, and everything below decides on it.
core::Outcome<Admitted> admit(const Connection& db, const LaneCompletionRequest& r) {
  auto task = TESSELLAR_TRY(tasks::get_task_lane_state(db, r.task_id));
  std::optional<records::TaskLaneAssignment> current = task.active_lane_assignment;
  // The assignment that comes with the lane state can show another status than its row does. The
  // stored one is put back here, since the checks below tell running work from waiting work by it.
  if (current && task.stored_assignment_status) current->status = *task.stored_assignment_status;
  // Running or queued work is the current lane's first by either order; beside work waiting on its user a queued
  // (or, in the user's review, an active) assignment may still stand, and is looked up.
  std::optional<records::TaskLaneAssignment> active;
  // Without a current assignment nothing is looked up and active stays empty, which sends the
  // request to the checks for the user's own lane.
  if (current && records::lane_assignment_status_in(current->status, records::working_lane_assignment_statuses))
    active = current;
  else if (current)
    active = TESSELLAR_TRY(tasks::assignment_reads::get_active_lane_assignment(db, r.task_id));
  if (!task.workflow_id) return core::failure(fmt::format("Task {} is missing a workflow", task.id));
  auto workflow = TESSELLAR_TRY(workflows::get_workflow(db, *task.workflow_id));
  // The lane of the running assignment goes before the task's current lane, so the outcome is
  // applied to the lane that was worked if the two differ.
  const std::optional<std::string> lane_id =
      active ? std::optional<std::string>(active->lane_id) : task.current_lane_id;
  if (!lane_id) return core::failure(fmt::format("Task {} has no current lane", task.id));
  // Points into the workflow held by this function, so the lane is copied into the result before
  // returning.
  const records::WorkflowLane* lane = nullptr;
  for (const auto& candidate : workflow.lanes)
    if (candidate.id == *lane_id) lane = &candidate;
  if (!lane) return core::failure(fmt::format("Unable to resolve current lane for task {}", task.id));
  if (!active) {
    // Reached only when the lookup found no queued or active work beside the waiting assignment;
    // with such work the request is judged on that instead.
    if (current && (current->status == records::LaneAssignmentStatus::awaiting_user_approval ||
                    current->status == records::LaneAssignmentStatus::awaiting_user_intervention))
      return core::failure(fmt::format(
          "Task {} is paused for user review. Use the dedicated review actions to approve, resume, or re-lane it "
          "instead of a completion tool.",
          r.task_id));
    // The user's own lane is completed by the user as any review is, whether the task waits there in review or was
    // put there ready (by hand, or by a schedule) and worked by the user.
    const bool users_lane =
        task.assignee_type == "user" &&
        (task.status == records::TaskStatus::in_review ||
         (lane->assigned_entity_type == "user" &&
          (task.status == records::TaskStatus::ready || task.status == records::TaskStatus::in_progress)));
    // For a task assigned to the user, in_review is enough in any lane, while ready or in_progress
    // counts only where the lane itself is the user's. A ready task in an agent's lane is
    // therefore refused here even if the user holds it.
    if (!users_lane)
      return core::failure(core::FailureCode::invalid, fmt::format("Task {} has no active lane assignment", r.task_id));
    // This refusal covers only the user's own lane. Blocked work with a running worker is
    // admitted, and is closed as blocked further on so that the worker is released.
    if (task.dependency_blocked)
      return core::failure(core::FailureCode::invalid,
                           fmt::format("Task {} is blocked by unresolved dependencies or unfinished subtasks and "
                                       "cannot progress until those blockers are resolved.",
                                       r.task_id));
    // Only the user completes the user's own lane; a worker arriving here (a second completion of a lane that
    // has just moved on) is told there is nothing of its own to complete.
    if (!r.actor) return core::failure(std::string(tasks::assignment_reads::no_assignment_actor_error));
    if (r.actor->actor_type != "user")
      return core::failure(core::FailureCode::invalid, fmt::format("Task {} has no active lane assignment", r.task_id));
  } else {
    // A queued assignment is found as active too, but its worker has not begun, so there is
    // nothing to complete yet.
    if (active->status != records::LaneAssignmentStatus::active)
      return core::failure(core::FailureCode::invalid, fmt::format("Task {} is not currently running", r.task_id));
    TESSELLAR_TRY(tasks::assignment_reads::validate_assignment_authorization(*active, r.actor));
    // The guards ask the worker to read and clear items, which a worker whose run failed cannot
    // do; applying them would leave its lane open. The last argument says the task has already
    // been read in this unit.
    if (!r.run_failed) TESSELLAR_TRY(attention_guards(db, r.task_id, *active, r.outcome, r.actor, true));
  }
  // One timestamp for the whole completion, so the run, the assignment and the task carry the same
  // time.
  const std::string time = core::now_iso();
  // A summary that does not pass normalization ends the request here, before the first write.
  auto summary = TESSELLAR_TRY(normalize_lane_summary(r.summary));
  return Admitted{std::move(task),
                  *lane,
                  std::move(current),
                  std::move(active),
                  std::move(summary),
                  access::normalize_optional(r.notes),
                  time};
}

// The task as the completion left it, in full: the one read after the completion's write.
core::Outcome<LaneCompletion> reload(const Connection& db, const Admitted& in, bool closed) {
  auto task = TESSELLAR_TRY(tasks::get_task(db, in.task.id));
  // The task is fresh, but the assignment handed back is the one read at admission, with the
  // status it had before this completion changed it.
  return LaneCompletion{std::move(task), closed, {}, in.current};
}

// Keeps the lane open and sends the same worker back to work. It must be called with an active
// assignment and after the unit is committed; a prompt that cannot be delivered is answered as a
// failure, since going on is all this path does.
core::Outcome<LaneCompletion> continue_after_slice(const Connection& db, const fs::path& sessions_dir,
                                                   const Admitted& in, const LaneCompletionRequest& r,
                                                   const core::AppHandle& app) {
  const auto& a = *in.active;
  if (a.worker_type != "role" && a.worker_type != "agent")
    return core::failure(fmt::format(
        "Task {} can only continue working after a slice-complete failure/intervention request when the active lane "
        "is owned by an agent or role.",
        r.task_id));
  TESSELLAR_TRY(sync_task_lane_owner(db, in.task, in.lane));
  auto exists = TESSELLAR_TRY(tasks::task_exists(db, r.task_id));
  if (!exists) return core::failure(core::FailureCode::not_found, fmt::format("Task {} was not found", r.task_id));
  auto todos = TESSELLAR_TRY(tasks::load_task_todos(db, r.task_id, std::nullopt, false));
  const std::string_view instruction =
      todos.empty() ? "Great work finishing this next slice, create todos for the remaining work then keep working "
                      "until you finish the next todos"
                    : "Great work finishing the next slice, keep going in the next todo until you have finished it!";
  TESSELLAR_TRY(start_assignment_continuation_with_run_prefix(app, &db, sessions_dir, a, delivery_run_prefix, false,
                                                              r.calling_session_id, instruction));
  return reload(db, in, false);
}

}  // namespace

std::optional<std::string> attention_guard_failure(std::string_view task_id, std::string_view lane_id,
                                                   std::string_view outcome, std::size_t comments, std::size_t mail,
                                                   std::size_t todos) {
  std::vector<std::string> problems, instructions;
  if (comments) {
    problems.push_back(fmt::format("{} unread comment(s)", comments));
    instructions.push_back(fmt::format(
        "Call get_unread_task_comments({0}), review them, then call mark_task_comments_read({0}).", task_id));
  }
  if (mail) {
    problems.push_back(fmt::format("{} unread mail message(s)", mail));
    instructions.push_back(
        fmt::format("Call get_unread_mail({0}), review them, then call mark_mail_read({0}).", task_id));
  }
  if (todos) {
    problems.push_back(fmt::format("{} unfinished todo item(s) for lane {}", todos, lane_id));
    instructions.push_back(fmt::format(
        "Call list_unfinished_task_todos({}, laneId={}), review them, then finish or reopen them.", task_id, lane_id));
  }
  if (problems.empty()) return std::nullopt;
  // The last problem is the whole phrase when there is just one. Three sources give at most three
  // problems, so the two cases below cover the rest; a fourth source would need its own joining.
  std::string phrase = problems.back();
  if (problems.size() == 2) phrase = problems[0] + " and " + problems[1];
  if (problems.size() == 3) phrase = problems[0] + ", " + problems[1] + ", and " + problems[2];
  std::string joined;
  for (const auto& text : instructions) joined += (joined.empty() ? "" : " ") + text;
  return fmt::format(
      "Task {} cannot {} yet because it has {}. {} Clear those items and then try the completion tool again.", task_id,
      outcome == "success" ? "complete as success" : "use a completion tool", phrase, joined);
}

// The form for callers that have not read the task in the same unit, so on success its existence
// is checked as well.
core::Outcome<void> validate_completion_attention_guards(const Connection& db, std::string_view task_id,
                                                         const records::TaskLaneAssignment& assignment,
                                                         std::string_view outcome,
                                                         const std::optional<records::AuthorizationContext>& actor) {
  return attention_guards(db, task_id, assignment, outcome, actor, false);
}

namespace {

core::Outcome<void> attention_guards(const Connection& db, std::string_view task_id,
                                     const records::TaskLaneAssignment& assignment, std::string_view outcome,
                                     const std::optional<records::AuthorizationContext>& actor, bool task_read) {
  auto comments = TESSELLAR_TRY(tasks::list_unread_task_comments(db, std::string(task_id), assignment));
  std::size_t mail_count = 0, todo_count = 0;
  if (outcome == "success") {
    auto mail =
        TESSELLAR_TRY(mail::list_unread_mail_for_authorization(db, actor, assignment.session_id, std::string(task_id)));
    if (!task_read) {
      auto exists = TESSELLAR_TRY(tasks::task_exists(db, task_id));
      if (!exists) return core::failure(core::FailureCode::not_found, fmt::format("Task {} was not found", task_id));
    }
    auto todos = TESSELLAR_TRY(tasks::load_task_todos(db, task_id, assignment.lane_id, false));
    mail_count = mail.size();
    todo_count = todos.size();
  }
  if (auto failure =
          attention_guard_failure(task_id, assignment.lane_id, outcome, comments.size(), mail_count, todo_count))
    return core::failure(*failure);
  return {};
}

}  // namespace

// Joins what is left of summary and notes after normalization, summary first. "Fix the title" and
// "See page 2" become two paragraphs with a blank line between; one part alone stands without a
// separator, and none gives an empty string.
std::string send_back_words(const std::optional<std::string>& summary, const std::optional<std::string>& notes) {
  std::string out;
  for (const auto& part : {access::normalize_optional(summary), access::normalize_optional(notes)})
    if (part) out += (out.empty() ? "" : "\n\n") + *part;
  return out;
}

// Having nothing to say is a success with an empty result, so callers can send a task back without
// words and no blank comment is stored.
core::Outcome<std::optional<records::TaskComment>> record_send_back_comment(const Connection& db,
                                                                            std::string_view task_id,
                                                                            const records::WorkflowLane& lane,
                                                                            const std::optional<std::string>& summary,
                                                                            const std::optional<std::string>& notes,
                                                                            const tasks::CommentWriter& reviewer) {
  const std::string words = send_back_words(summary, notes);
  if (words.empty()) return std::optional<records::TaskComment>();
  records::TaskCommentInput comment;
  // The author is the same text for each sent-back comment; the writer passed in separately says
  // on whose behalf it is stored.
  comment.author = "User";
  // People read the comment: the lane by its name, as the board shows it.
  comment.message =
      fmt::format("Needs work (sent back from {}):\n\n{}", lane.name.empty() ? lane.id : lane.name, words);
  return TESSELLAR_TRY(tasks::add_task_comment(db, std::string(task_id), comment, reviewer));
}

// Gives a reason only when the task changes hands to the user: agent before and user after yields
// assigned_to_user, user before and after yields nothing.
std::optional<std::string> task_attention_notification_reason_for_user_handoff(std::string_view assignee_type_before,
                                                                               const records::TaskDetail& task) {
  if (assignee_type_before == "user" || task.assignee_type != "user") return std::nullopt;
  // An assignment already waiting on the user's approval or intervention gives no handoff reason.
  // A hold is announced under its own reason, and this one would be a second notice for the same
  // wait.
  if (const auto& active = task.active_lane_assignment) {
    if (records::lane_assignment_status_in(
            tasks::assignment_reads::effective_task_review_assignment_status(task, *active),
            records::waiting_lane_assignment_statuses))
      return std::nullopt;
  }
  return std::string("assigned_to_user");
}

namespace {

core::Outcome<LaneCompletion> complete_lane_in_unit(const Connection& db, std::optional<ProjectPaths> paths,
                                                    const LaneCompletionRequest& r, const core::AppHandle& app) {
  // Taken before the write unit, so a second completion waits here without holding the database's
  // write lock. The pointer is declared before the guard and so outlives it, and the guard lasts
  // through the reload and the notices below.
  const auto lock = task_completion_lock(app.state(), r.task_id);
  std::lock_guard serialised(*lock);
  // The lane's close and where the task goes from it land as one write: no reader meets the task still in progress
  // with its assignment closed, nor does a stop between the two leave it so.
  auto unit =
      TESSELLAR_TRY(core::sqlite::WriteUnit::begin(db, "lane_completion", core::sqlite::Transaction::Kind::immediate));
  // Admission runs inside the immediate unit, so no other writer can change the task between these
  // checks and the writes that rest on them.
  auto admitted = TESSELLAR_TRY(admit(db, r));
  const Admitted& in = admitted;
  // Callers without the directories get them from the task's project, which is known only once
  // admission has read the task.
  if (!paths) {
    auto session = TESSELLAR_TRY(pi::session_context_for_project_id(db, in.task.project_id));
    paths = ProjectPaths{session.project_runtime_root, session.sessions_dir};
  }
  const fs::path& runtime_root = paths->runtime_root;
  const fs::path& sessions_dir = paths->sessions_dir;
  // Kept for the handoff notice, which compares who held the task before the move with who holds
  // it in the reloaded task.
  const std::string assignee_before = in.task.assignee_type;

  if (!in.active) {
    // The user sending their own review back: their words go with the task to whoever works it next.
    if (r.outcome == "failure" && access::acts_as_operator(r.actor))
      TESSELLAR_TRY(
          record_send_back_comment(db, r.task_id, in.lane, in.summary, in.notes, tasks::CommentWriter::user()));
    // There is no worker assignment here, hence no lane run to close and no worker to release;
    // moving the task is the whole change.
    TESSELLAR_TRY(transition_task_after_completion(db, in.task, in.lane, r.outcome, in.time));
    TESSELLAR_TRY(unit.commit());
    auto answer = reload(db, in, true);
    // Notices wait for the commit, so nobody is told of a change that did not land.
    if (answer) notify_after_close(app, db, r.outcome, assignee_before, answer->task, in.notes);
    return answer;
  }
  const auto& a = *in.active;
  const bool worker = a.worker_type == "role" || a.worker_type == "agent";
  // Only an explicit false keeps the lane going; a missing flag counts as a real failure or block.
  // A failure with false continues the worker, a failure with no flag closes the lane, and success
  // ignores the flag. This is tested before the blocked case, so it also applies to a blocked
  // task.
  if ((r.outcome == "failure" || r.outcome == "needs_user") && r.actually && !*r.actually) {
    // The lane goes on: the worker's delivery below must not wait on this write lock.
    TESSELLAR_TRY(unit.commit());
    return continue_after_slice(db, sessions_dir, in, r, app);
  }

  // Takes precedence over approval holds and the lane's transitions: a success in a lane that
  // requires approval does not wait for the user while the task is blocked. The run is recorded as
  // blocked whatever outcome was reported.
  if (in.task.status == records::TaskStatus::blocked || in.task.dependency_blocked) {
    TESSELLAR_TRY(update_open_lane_run_with_summary(db, r.task_id, a.lane_id, a.session_id, "blocked", in.summary,
                                                    in.notes, in.time));
    // The worker is finalized with success even if it reported a failure; the reported outcome is
    // not used to move the task in this branch.
    TESSELLAR_TRY(finalize_worker_assignment(app, db, runtime_root, sessions_dir, in.task.project_id, a, "success",
                                             in.notes, in.time));
    // A task whose stored status is already blocked needs no change. One that is only held back by
    // its dependencies gets its status reconciled within the same unit, so it does not commit with
    // its worker gone and its status out of date.
    if (in.task.status != records::TaskStatus::blocked)
      if (auto reconciled = tasks::reconcile_dependency_statuses(db, {in.task.id}, in.time); !reconciled)
        return std::unexpected(std::move(reconciled.error()));
    TESSELLAR_TRY(unit.commit());
    auto answer = reload(db, in, true);
    if (answer) archive_after_close(app, db, a, answer->task, *answer);
    return answer;
  }

  // Both holds need a role or agent as the worker. A needs_user from any other kind of assignment
  // falls through to the plain close below.
  const bool hold_intervention = r.outcome == "needs_user" && worker;
  const bool hold_approval = r.outcome == "success" && in.lane.require_user_approval_on_success && worker;
  if (hold_intervention || hold_approval) {
    TESSELLAR_TRY(update_open_lane_run_with_summary(db, r.task_id, a.lane_id, a.session_id, r.outcome, in.summary,
                                                    in.notes, in.time));
    // The assignment is held, not finalized: the worker is not released, and the lane's transition
    // waits for the user's review action.
    TESSELLAR_TRY(tasks::assignment_writes::hold_for_user(
        db, a.id, a.status,
        hold_intervention ? records::LaneAssignmentStatus::awaiting_user_intervention
                          : records::LaneAssignmentStatus::awaiting_user_approval,
        in.summary, in.notes, in.time));
    // Not every assignment has a role instance. Where there is one, a failure to mark it waiting
    // returns before the commit, so the hold is not committed without it.
    if (a.role_instance_id) {
      auto waiting = access::role_instance_writes::wait(db, *a.role_instance_id, in.time);
      if (!waiting)
        return core::with_context(
            waiting.error(),
            fmt::format("Unable to mark role instance {} waiting for user response", *a.role_instance_id));
    }
    TESSELLAR_TRY(move_task_to_user_review(db, r.task_id, a.lane_id, in.time));
    TESSELLAR_TRY(unit.commit());
    // Answered as closed although the assignment still waits on the user; only a continued slice
    // answers false. Nothing is archived here, as the session may be needed when the user resumes
    // the lane.
    auto answer = reload(db, in, true);
    if (answer)
      notify(app, db, answer->task, hold_intervention ? "awaiting_user_intervention" : "awaiting_user_approval",
             in.notes);
    return answer;
  }

  // The plain close: success without an approval hold, a real failure, or a needs_user from
  // something other than a worker. The run gets its summary, the worker is finalized and the task
  // moves on, all in the one unit, so an error in any step leaves the earlier ones uncommitted.
  TESSELLAR_TRY(update_open_lane_run_with_summary(db, r.task_id, a.lane_id, a.session_id, r.outcome, in.summary,
                                                  in.notes, in.time));
  TESSELLAR_TRY(finalize_worker_assignment(app, db, runtime_root, sessions_dir, in.task.project_id, a, r.outcome,
                                           in.notes, in.time));
  TESSELLAR_TRY(transition_task_after_completion(db, in.task, in.lane, r.outcome, in.time));
  TESSELLAR_TRY(unit.commit());
  auto answer = reload(db, in, true);
  if (answer) {
    // Runs after the reload because archiving depends on the status the task ended up with, and
    // its warnings are added to the answer about to be returned.
    archive_after_close(app, db, a, answer->task, *answer);
    notify_after_close(app, db, r.outcome, assignee_before, answer->task, in.notes);
  }
  return answer;
}

}  // namespace

// For callers that already know the project's directories; these are used as given and not checked
// against the task's project.
core::Outcome<LaneCompletion> complete_lane(const Connection& db, const fs::path& runtime_root,
                                            const fs::path& sessions_dir, const LaneCompletionRequest& request,
                                            const core::AppHandle& app) {
  return complete_lane_in_unit(db, ProjectPaths{runtime_root, sessions_dir}, request, app);
}

core::Outcome<LaneCompletion> complete_lane(const Connection& db, const LaneCompletionRequest& request,
                                            const core::AppHandle& app) {
  // Without paths, the directories are looked up inside the unit, after the request has been
  // admitted.
  return complete_lane_in_unit(db, std::nullopt, request, app);
}

}  // namespace tessellar::lanes
