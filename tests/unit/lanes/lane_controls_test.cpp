// The operator's lane controls as state tables (pause, resume, approve, Needs Work, stop), the release of runtime
// claims, session rotation, and where a new comment is delivered.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <utility>

#include "lanes/assignment_runtime.hpp"
#include "lanes/comment_delivery.hpp"
#include "lanes/lane_assignments.hpp"
#include "lanes/lane_claims.hpp"
#include "lanes/lane_completion.hpp"
#include "lanes/lane_controls.hpp"
#include "lanes/lane_dispatch.hpp"
#include "lanes_fixture.hpp"
#include "mail/inbox.hpp"
#include "mail/live_delivery.hpp"
#include "mail/mailbox.hpp"
#include "mail/worker_mail.hpp"
#include "records/comments.hpp"
#include "tasks/comments.hpp"

namespace tessellar::lanes {
namespace {
namespace fs = std::filesystem;

// Takes dispatched lanes through the operator's controls and compares what the assignment, agent,
// queue and task tables hold afterwards. dispatched() starts the work and returns the assignment,
// so a test can tell whether a control kept its id and session or replaced it; state() joins the
// four tables into one line. Controls that can hand work back to a worker take context(), while
// pause and stop need only the database. The later tests follow a rotated session's mail and work
// out who is told of a comment. Tasks of one test share a single agent: the first dispatch takes
// it and the next one waits in its queue.
class LaneControlsTest : public testing::LanesDatabaseTest {
 protected:
  void SetUp() override {
    LanesDatabaseTest::SetUp();
    sessions_ = root_ / "sessions";
    fs::create_directories(sessions_);
  }
  // A failed dispatch is recorded as a test failure and gives an empty assignment. Success does
  // not mean the lane is running: with the agent busy, the assignment returned is queued.
  records::TaskLaneAssignment dispatched(const records::TaskDetail& task) {
    auto made = dispatch_task_lane_in_transaction(db_, root_ / "runtime", sessions_, task.id, lanes_app());
    EXPECT_TRUE(made) << (made ? "" : made.error().text);
    return made ? made->assignment : records::TaskLaneAssignment{};
  }
  // Assignment status/pending, agent state, the task's queue entries, and the task.
  std::string state(const std::string& task_id) {
    // Reads like "active/- agent:running entries:dispatched task:lane-build agent/builder
    // in_progress". The rowid settles which assignment is newest when two have the same
    // created_at, as can happen when a resume replaces one at once. The agent part has no task
    // filter, so it shows the agent's state even when it is busy with another task.
    return scalar(
               "SELECT a.status || '/' || IFNULL(a.pending_outcome, '-') FROM task_lane_assignments a WHERE "
               "a.task_id = '" +
               task_id + "' ORDER BY a.created_at DESC, a.rowid DESC LIMIT 1") +
           " agent:" + scalar("SELECT status FROM agent_runtime_states") + " entries:" +
           scalar("SELECT group_concat(status) FROM agent_queue_entries WHERE source_task_id = '" + task_id + "'") +
           " task:" +
           scalar(
               "SELECT IFNULL(current_lane_id, '-') || ' ' || assignee_type || '/' || IFNULL(assignee_id, '-') || "
               "' ' || status FROM tasks WHERE id = '" +
               task_id + "'");
  }
  // Names the same two directories that dispatched() uses, so a resumed lane finds the session
  // files its first dispatch worked with.
  LaneControlContext context() { return {root_ / "runtime", sessions_, lanes_app()}; }
  fs::path sessions_;  // under the storage root, set in SetUp
};

TEST_F(LaneControlsTest, PauseAndResumeAnActiveAgentLane) {
  const auto task = make_task("Pause me");
  const auto a = dispatched(task);
  // The blanks around the reason are trimmed, and the same text lands both in the assignment's
  // notes and in the agent's last error.
  ASSERT_TRUE(pause_task_lane(db_, task.id, std::string("  taking over ")));
  // The pause keeps the task in its lane but gives it to the user, and the agent waits instead of
  // going idle, so it is not free for other work.
  EXPECT_EQ(state(task.id),
            "paused_by_user/paused agent:waiting entries:paused_by_user task:lane-build user/- in_review");
  EXPECT_EQ(scalar("SELECT completion_notes || '|' || (SELECT last_error FROM agent_runtime_states) FROM "
                   "task_lane_assignments"),
            "taking over|taking over");
  auto resumed = resume_task_lane(db_, context(), task.id);
  ASSERT_TRUE(resumed) << resumed.error().text;
  // The lane had a session, so the resume reopens the same assignment on it and makes no new one.
  EXPECT_EQ(resumed->id, a.id);
  EXPECT_EQ(resumed->session_id, a.session_id);
  EXPECT_EQ(state(task.id), "active/- agent:running entries:dispatched task:lane-build agent/builder in_progress");
  EXPECT_EQ(pause_task_lane(db_, task.id, std::nullopt).has_value(), true);
  // The second pause gave no reason, and none is left over from the first; "(null)" is how
  // scalar() shows a SQL NULL.
  EXPECT_EQ(scalar("SELECT completion_notes FROM task_lane_assignments"), "(null)");
}

TEST_F(LaneControlsTest, AQueuedAgentLaneNeverTouchesItsBusyAgentAndResumesByDispatch) {
  const auto busy = make_task("Busy");
  // This dispatch takes the agent, which is what makes the next one queue.
  dispatched(busy);
  const auto waiting = make_task("Waiting");
  const auto queued = dispatched(waiting);
  ASSERT_EQ(queued.status, records::LaneAssignmentStatus::queued);
  ASSERT_TRUE(pause_task_lane(db_, waiting.id, std::string("hold")));
  // The agent goes on with the other task.
  EXPECT_EQ(state(waiting.id),
            "paused_by_user/paused agent:running entries:paused_by_user task:lane-build user/- in_review");
  auto resumed = resume_task_lane(db_, context(), waiting.id);
  ASSERT_TRUE(resumed) << resumed.error().text;
  // A queued lane has no session to return to. The resume cancels the old assignment and
  // dispatches again, which queues once more behind the busy task, so a caller must go on with the
  // returned id and not the one it paused.
  EXPECT_NE(resumed->id, queued.id);
  EXPECT_EQ(resumed->status, records::LaneAssignmentStatus::queued);
  EXPECT_FALSE(resumed->session_id);
  EXPECT_EQ(scalar("SELECT status FROM task_lane_assignments WHERE id = '" + queued.id + "'"), "canceled");
  // Both queue entries of the task are listed, the canceled one from before the pause and the new
  // one that waits.
  EXPECT_EQ(state(waiting.id),
            "queued/- agent:running entries:canceled,queued task:lane-build agent/builder in_progress");
}

TEST_F(LaneControlsTest, ControlsRefuseTheWrongState) {
  // With approval required, the success below holds the lane instead of closing it, which gives a
  // state that neither pause nor resume accepts.
  exec("UPDATE workflow_lanes SET require_user_approval_on_success = 1 WHERE id = 'lane-build'");
  const auto task = make_task("Held");
  dispatched(task);
  LaneCompletionRequest success{task.id,
                                "success",
                                "ok",
                                std::nullopt,
                                std::nullopt,
                                std::nullopt,
                                records::AuthorizationContext{"agent", "agent-1"}};
  ASSERT_TRUE(complete_lane(db_, root_ / "runtime", sessions_, success, lanes_app()));
  EXPECT_EQ(pause_task_lane(db_, task.id, std::nullopt).error().text,
            "Task " + task.id + " is not active or queued and cannot be paused");
  // Waiting for approval is not a pause: the way on is to approve or to send back, not to resume.
  EXPECT_EQ(resume_task_lane(db_, context(), task.id).error().text,
            "Task " + task.id + " is not paused for user intervention or user-directed pause");
  // Stop does accept a held lane. It closes the assignment, so sending the lane back afterwards
  // finds nothing to resume.
  EXPECT_EQ(stop_task_activity(db_, task.id, std::nullopt).has_value(), true);
  EXPECT_EQ(send_lane_back_for_work(db_, context(), task.id).error().text,
            "Task " + task.id + " has no paused lane assignment to resume");
}

TEST_F(LaneControlsTest, ApproveAndNeedsWork) {
  exec("UPDATE workflow_lanes SET require_user_approval_on_success = 1 WHERE id = 'lane-build'");
  // One request serves the whole test, so task_id has to be set before each completion.
  LaneCompletionRequest success{
      "", "success", "ok", std::nullopt, std::nullopt, std::nullopt, records::AuthorizationContext{"agent", "agent-1"}};
  const auto approved = make_task("Approve");
  dispatched(approved);
  success.task_id = approved.id;
  ASSERT_TRUE(complete_lane(db_, root_ / "runtime", sessions_, success, lanes_app()));
  // The approval carries out the success that was held: the lane closes, the task follows the
  // success transition to lane-review, and the agent is idle again, which the next dispatch needs.
  auto after = approve_task_review(db_, context(), approved.id);
  ASSERT_TRUE(after) << after.error().text;
  EXPECT_EQ(state(approved.id), "completed/- agent:idle entries:completed task:lane-review user/- in_review");

  // Without a Needs Work target the same worker gets the lane back on the same session.
  const auto reworked = make_task("Rework");
  const auto a = dispatched(reworked);
  success.task_id = reworked.id;
  ASSERT_TRUE(complete_lane(db_, root_ / "runtime", sessions_, success, lanes_app()));
  auto back = send_lane_back_for_work(db_, context(), reworked.id);
  ASSERT_TRUE(back) << back.error().text;
  // The result is a variant, and holding an assignment means the worker has the lane again.
  ASSERT_TRUE(std::holds_alternative<records::TaskLaneAssignment>(*back));
  EXPECT_EQ(std::get<records::TaskLaneAssignment>(*back).session_id, a.session_id);
  EXPECT_EQ(state(reworked.id), "active/- agent:running entries:dispatched task:lane-build agent/builder in_progress");

  // A target that is gone fails before anything is written.
  success.task_id = reworked.id;
  // The lane is completed a second time so that it is held for approval again before the target is
  // changed.
  ASSERT_TRUE(complete_lane(db_, root_ / "runtime", sessions_, success, lanes_app()));
  exec("UPDATE workflow_lanes SET needs_work_target_lane_id = 'lane-gone' WHERE id = 'lane-build'");
  EXPECT_EQ(mark_task_needs_work(db_, context(), reworked.id, std::nullopt, tasks::CommentWriter::user()).error().text,
            "Needs Work target lane lane-gone does not exist for task " + reworked.id);
  // Exactly what the held completion left behind. It also shows that a lane waiting for approval
  // keeps its agent running and its queue entry dispatched.
  EXPECT_EQ(state(reworked.id),
            "awaiting_user_approval/success agent:running entries:dispatched task:lane-build user/- in_review");
  exec("UPDATE workflow_lanes SET needs_work_target_lane_id = 'lane-role' WHERE id = 'lane-build'");
  // With a target that exists, the task leaves for that lane. The build assignment ends as failed
  // and its agent needs attention, unlike the case with no target, where the same assignment
  // becomes active again.
  auto moved = mark_task_needs_work(db_, context(), reworked.id, std::string("again"), tasks::CommentWriter::user());
  ASSERT_TRUE(moved) << moved.error().text;
  EXPECT_EQ(state(reworked.id), "failed/- agent:needs_attention entries:failed task:lane-role role/reviewer ready");
}

// An approval that finishes the task ends all of its work: a lane left open beside the approved one and work still
// queued for its worker are released with it.
TEST_F(LaneControlsTest, AnApprovalThatFinishesTheTaskReleasesWhatStillHoldsIt) {
  // The success transition ends the workflow, so approving the lane finishes the task instead of
  // moving it to another lane.
  exec(
      "UPDATE workflow_lanes SET require_user_approval_on_success = 1, success_transition_type = 'end', "
      "success_target_lane_id = NULL WHERE id = 'lane-build'");
  const auto task = make_task("Finish");
  dispatched(task);
  LaneCompletionRequest success{task.id,
                                "success",
                                "ok",
                                std::nullopt,
                                std::nullopt,
                                std::nullopt,
                                records::AuthorizationContext{"agent", "agent-1"}};
  ASSERT_TRUE(complete_lane(db_, root_ / "runtime", sessions_, success, lanes_app()));
  // Written straight into the table once the build lane is held, so the task has two open
  // assignments: the one awaiting approval and this queued one in another lane.
  exec(
      "INSERT INTO task_lane_assignments (id, task_id, workflow_id, lane_id, worker_type, worker_id, status, "
      "started_at, created_at, updated_at) VALUES ('as-stray', '" +
      task.id + "', 'wf', 'lane-role', 'role', 'role-1', 'queued', 'x', 'x', 'x')");
  // A comment waiting for the same agent. It names the task but no assignment, so closing
  // assignments alone would not reach it.
  exec(
      "INSERT INTO agent_queue_entries (id, project_id, agent_id, status, source_type, source_task_id, "
      "source_workflow_id, source_lane_id, delivery_mode, title, message, created_at, updated_at) VALUES "
      "('entry-stray', 'project-a', 'agent-1', 'queued', 'task_comment', '" +
      task.id + "', 'wf', 'lane-build', 'follow_up', 'Comment', 'Read it', 'x', 'x')");
  auto after = approve_task_review(db_, context(), task.id);
  ASSERT_TRUE(after) << after.error().text;
  EXPECT_EQ(after->status, records::TaskStatus::completed);
  EXPECT_EQ(scalar("SELECT status FROM task_lane_assignments WHERE id = 'as-stray'"), "canceled");
  // Asks only that the entry no longer waits; which closing status it gets is left open.
  EXPECT_NE(scalar("SELECT status FROM agent_queue_entries WHERE id = 'entry-stray'"), "queued");
}

TEST_F(LaneControlsTest, StopCancelsEverythingAndKeepsTheLane) {
  const auto task = make_task("Stop");
  dispatched(task);
  auto stopped = stop_task_activity(db_, task.id, std::string("enough"));
  ASSERT_TRUE(stopped) << stopped.error().text;
  // The task is ready for its builder again in the same lane. The entry had already been
  // dispatched and ends as completed even though the assignment is canceled, whereas in the
  // release test below an entry still queued ends as canceled.
  EXPECT_EQ(state(task.id), "canceled/- agent:idle entries:completed task:lane-build agent/builder ready");
  EXPECT_EQ(scalar("SELECT result || ' ' || notes FROM task_lane_runs"), "canceled enough");
}

TEST_F(LaneControlsTest, ReleasingClaimsLeavesAnAgentBusyWithAnotherTask) {
  // Dispatched first, so this task holds the agent and the other one is only queued.
  const auto busy = make_task("Busy");
  dispatched(busy);
  const auto waiting = make_task("Waiting");
  dispatched(waiting);
  auto released = clear_task_runtime_claims_preserving_status(db_, waiting.id, std::string("stale"));
  ASSERT_TRUE(released) << released.error().text;
  EXPECT_TRUE(released->changed);
  ASSERT_EQ(released->assignments.size(), 1u);
  // Unlike a stop, the release leaves the task in_progress with its assignee. Its pending outcome
  // "runtime_cleanup" marks how the assignment ended, and the agent keeps running because its
  // current work belongs to the other task.
  EXPECT_EQ(state(waiting.id),
            "canceled/runtime_cleanup agent:running entries:canceled task:lane-build agent/builder in_progress");
  // Releasing the busy task itself frees the agent; a release with nothing open changes nothing.
  ASSERT_TRUE(clear_task_runtime_claims_preserving_status(db_, busy.id, std::nullopt));
  // No reason was given, so the last error is NULL and the joined text is "idle-".
  EXPECT_EQ(scalar("SELECT status || IFNULL(last_error, '-') FROM agent_runtime_states"), "idle-");
  auto again = clear_task_runtime_claims_preserving_status(db_, busy.id, std::nullopt);
  ASSERT_TRUE(again);
  // Releasing again is no error: it succeeds and reports that nothing changed, so callers may
  // repeat it.
  EXPECT_FALSE(again->changed);
}

TEST_F(LaneControlsTest, RotationReplacesTheAssignmentInOneStep) {
  const auto task = make_task("Rotate");
  const auto a = dispatched(task);
  // The old assignment is closed and a new one with its own id takes over the lane on "s-new".
  // Without a reason, the closed run gets a standard note.
  auto rotated = rotate_open_assignment_session(db_, a, "s-new", std::nullopt, "2026-03-01T00:00:00+00:00");
  ASSERT_TRUE(rotated) << rotated.error().text;
  EXPECT_TRUE(rotated->id.starts_with("assignment-"));
  EXPECT_EQ(rotated->status, records::LaneAssignmentStatus::active);
  // The old row also gives up its session id, so looking up a session cannot lead to the canceled
  // assignment.
  EXPECT_EQ(scalar("SELECT status || IFNULL(session_id, '-') FROM task_lane_assignments WHERE id = '" + a.id + "'"),
            "canceled-");
  EXPECT_EQ(list_open_task_lane_assignments(db_, task.id)->size(), 1u);
  // Two runs remain: the old one closed as canceled, and a new one whose needs_user is the value
  // an open run starts with.
  EXPECT_EQ(scalar("SELECT group_concat(result || ':' || IFNULL(notes, '-'), ',') FROM task_lane_runs"),
            "canceled:Session rotated by operator.,needs_user:-");
  // Only this copy is changed, while the row in the database stays active. The refusal therefore
  // rests on the status of the record passed in.
  auto paused = *rotated;
  paused.status = records::LaneAssignmentStatus::paused_by_user;
  EXPECT_EQ(rotate_open_assignment_session(db_, paused, "s-3", std::string("x"), "t").error().text,
            "Assignment " + rotated->id + " is not open and cannot rotate sessions");
}

// The assignment and session each live mail notice was put into.
class RecordingMailDelivery final : public mail::LiveMailDelivery {
 public:
  core::Outcome<void> deliver(const core::AppHandle&, const pi::SessionContext&,
                              const records::TaskLaneAssignment& assignment, std::string_view, std::string_view,
                              bool) override {
    // Noted before the step below runs, so a rotation during the push cannot change what is
    // recorded. Returning success makes the push count as delivered.
    calls.push_back(assignment.id + " " + assignment.session_id.value_or("-"));
    // The step is taken out before it is called, so it runs once and a push made from within it
    // would not start it again.
    if (auto step = std::exchange(during, nullptr)) step();
    return {};
  }
  std::vector<std::string> calls;
  std::function<void()> during;  // once, inside the next push
};

// Two mails go to the first session and one of them is read. Then the session is rotated twice,
// the second time in the middle of a push. Unread mail must move to the newest assignment and be
// announced there again, while read mail stays where it was.
TEST_F(LaneControlsTest, UnreadMailFollowsARotatedSessionToTheAssignmentThatReplacesIt) {
  const auto task = make_task("Mail me");
  const auto a = dispatched(task);
  // The test has its own application state, so the recording delivery can be installed without
  // changing the one behind lanes_app().
  core::AppState state(nullptr, root_ / "logs");
  const core::AppHandle app(state, nullptr);
  auto live = std::make_shared<RecordingMailDelivery>();
  state.services().live_mail_delivery = live;
  const records::AuthorizationContext builder{"agent", "agent-1"};
  // The mail is addressed to the task's active assignment and not to a session, so who gets it
  // depends on which assignment is open when it is sent. Returns the delivery id, or an empty
  // string after a failure.
  auto send = [&](const std::string& body) {
    records::SendMailboxMessageInput input;
    input.recipient_type = "active_assignment";
    input.task_id = task.id;
    input.body = body;
    auto sent = mail::send_mailbox_message_from_user(app, db_, input);
    EXPECT_TRUE(sent) << (sent ? "" : sent.error().text);
    return sent ? sent->delivery_id : std::string();
  };
  const std::string read = send("read before the rotation");
  const std::string unread = send("still unread");
  auto marked =
      mail::mark_mail_read_for_authorization(db_, builder, a.session_id, task.id, std::vector<std::string>{read});
  ASSERT_TRUE(marked) << marked.error().text;
  // Both notices went to the old session at once, so neither was still to be delivered before the
  // rotation.
  EXPECT_EQ(live->calls, (std::vector<std::string>{a.id + " " + *a.session_id, a.id + " " + *a.session_id}));

  auto rotated = rotate_open_assignment_session(db_, a, "s-new", std::nullopt, "2026-03-01T00:00:00+00:00");
  ASSERT_TRUE(rotated) << rotated.error().text;
  // The new session's worker finds the unread mail in its mailbox; what it read stays with the old assignment.
  auto mailbox = mail::list_unread_mail_for_authorization(db_, builder, std::string("s-new"), task.id);
  ASSERT_TRUE(mailbox) << mailbox.error().text;
  ASSERT_EQ(mailbox->size(), 1u);
  EXPECT_EQ(mailbox->front().delivery_id, unread);
  EXPECT_EQ(mailbox->front().assignment_id, rotated->id);
  EXPECT_EQ(mail::get_message_delivery(db_, read)->assignment_id, a.id);
  // The old session was told; the new one is told by the next retry step, once.
  EXPECT_EQ(mail::retry_undelivered_mail(app, db_).value_or(99), 1u);
  EXPECT_EQ(mail::retry_undelivered_mail(app, db_).value_or(99), 0u);
  EXPECT_EQ(live->calls.back(), rotated->id + " s-new");

  // A rotation while the notice goes in: the push reached the old session, the mail is the new one's to be told.
  std::optional<records::TaskLaneAssignment> third;
  // Runs inside the push of the next mail, after its target was chosen but before the send has
  // finished.
  live->during = [&] {
    auto again = rotate_open_assignment_session(db_, *rotated, "s-third", std::nullopt, "2026-03-02T00:00:00+00:00");
    ASSERT_TRUE(again) << again.error().text;
    third = *again;
  };
  const std::string during = send("sent as the session rotates");
  // An ASSERT that fails inside the step only leaves the step, so this check is what stops the
  // test when the second rotation did not happen.
  ASSERT_TRUE(third);
  EXPECT_EQ(live->calls.back(), rotated->id + " s-new");
  // The push went to "s-new", yet the delivery now belongs to the third assignment: the end of the
  // push must not tie it back to the one it was sent to.
  EXPECT_EQ(mail::get_message_delivery(db_, during)->assignment_id, third->id);
  // Two, because the older unread mail moved along as well: it was announced to "s-new" but not
  // yet to "s-third", and the same holds for the mail just sent.
  EXPECT_EQ(mail::retry_undelivered_mail(app, db_).value_or(99), 2u);
  EXPECT_EQ(live->calls.back(), third->id + " s-third");
}

TEST_F(LaneControlsTest, CommentDeliveryTargets) {
  using Kind = CommentNotificationTarget::Kind;
  records::TaskComment from_user, from_agent;
  from_user.author = "me";
  from_user.origin_type = "user";
  from_agent.author = "Builder";
  from_agent.origin_type = "agent";
  // Reloads the task on every call, so each answer fits its current lane, assignee and status and
  // not those it was made with.
  auto target = [&](const std::string& task_id, const records::TaskComment& c) -> std::string {
    auto found = resolve_task_comment_notification_target(db_, reload(task_id), c);
    EXPECT_TRUE(found) << (found ? "" : found.error().text);
    switch (found->kind) {
      case Kind::nobody:
        return "none";
      case Kind::active_assignment:
        return "active";
      case Kind::queued_assignment:
        return "queued";
      case Kind::user:
        return "inbox";
    }
    // Reached only if the kind is none of the listed values; the switch has no default, which lets
    // a compiler warn when a kind is added.
    return "?";
  };
  const auto active = make_task("Active");
  dispatched(active);
  const auto queued = make_task("Queued");
  dispatched(queued);
  const auto user_lane = make_task("User lane", "lane-review");
  const auto agent_without = make_task("Agent, no assignment");
  EXPECT_EQ(target(active.id, from_user), "active");
  EXPECT_EQ(target(queued.id, from_user), "queued");
  // In the user's lane, a comment by an agent goes to the inbox, while the user is not notified of
  // their own. A task assigned to an agent but not dispatched has nobody to tell.
  EXPECT_EQ(target(user_lane.id, from_agent), "inbox");
  EXPECT_EQ(target(user_lane.id, from_user), "none");
  EXPECT_EQ(target(agent_without.id, from_user), "none");
  ASSERT_TRUE(pause_task_lane(db_, active.id, std::nullopt));
  // The pause gave the task to the user, so it now follows the rules of the user's lane although
  // its assignment still exists.
  EXPECT_EQ(target(active.id, from_agent), "inbox");
  EXPECT_EQ(target(active.id, from_user), "none");

  // When the live delivery does not get in, an active lane's comment waits in the agent's queue, as a steer when it
  // interrupts.
  ASSERT_TRUE(resume_task_lane(db_, context(), active.id));
  // Asks for an interruption, which turns the queued entry into a "steer". The task was resumed
  // first because the target has to carry an assignment to queue for.
  from_user.interrupt_agent = true;
  auto found = resolve_task_comment_notification_target(db_, reload(active.id), from_user);
  ASSERT_TRUE(found && found->assignment);
  ASSERT_TRUE(queue_comment_delivery(db_, *found->assignment, from_user));
  // The title is built from the task's id, not from its title "Active".
  EXPECT_EQ(scalar("SELECT delivery_mode || ' ' || title FROM agent_queue_entries WHERE source_type = 'task_comment'"),
            "steer Comment for task " + active.id);
}

}  // namespace
}  // namespace tessellar::lanes
