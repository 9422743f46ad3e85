// Lane endings: the transition table, the attention guards with one to three problems, the five roads of a
// completion (and their refusals), and two completions of one task at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <tuple>

#include "core/database.hpp"
#include "lanes/lane_assignments.hpp"
#include "lanes/lane_completion.hpp"
#include "lanes/lane_dispatch.hpp"
#include "lanes/lane_transitions.hpp"
#include "lanes_fixture.hpp"
#include "records/workflows.hpp"
#include "tasks/task_dependencies.hpp"
#include "workflows/workflow_store.hpp"

namespace tessellar::lanes {
namespace {
namespace fs = std::filesystem;

// Runs lane completions against the fixture's database and reads the outcome back through SQL. A
// test usually makes a task, puts its build lane on the agent with dispatched(), ends it with
// complete(), and compares the rows as short strings from assignment_state, run_result and where.
// The transition table skips dispatch and calls the move directly with an edited copy of the lane.
// Tasks of one test share agent-1, so a case that leaves that agent busy needs free_agent() before
// the next dispatch.
class LaneCompletionTest : public testing::LanesDatabaseTest {
 protected:
  // The base class runs first because the sessions directory is made under its root_.
  void SetUp() override {
    LanesDatabaseTest::SetUp();
    sessions_ = root_ / "sessions";
    fs::create_directories(sessions_);
  }
  // Returns a copy of the stored lane, so a test can change its transition fields without touching
  // the workflow in the database. An unknown id records a failure and yields an empty lane.
  records::WorkflowLane lane(const std::string& id) {
    auto workflow = workflows::get_workflow(db_, "wf");
    EXPECT_TRUE(workflow);
    for (const auto& l : workflow->lanes)
      if (l.id == id) return l;
    ADD_FAILURE() << "no lane " << id;
    return {};
  }
  // A task whose build lane is active on the builder's main session.
  records::TaskDetail dispatched(const std::string& title) {
    // The record returned is read again after the dispatch, as the one from make_task still shows
    // the task before it. EXPECT is used because ASSERT cannot return from a function that has a
    // value to return.
    const auto task = make_task(title);
    auto made = dispatch_task_lane_in_transaction(db_, root_ / "runtime", sessions_, task.id, lanes_app());
    EXPECT_TRUE(made) << (made ? "" : made.error().text);
    return reload(task.id);
  }
  // The defaults describe the ordinary case, the owning agent-1 with a summary. Passing
  // std::nullopt as the actor is therefore not the same as leaving it out: it sends a request with
  // no actor at all.
  core::Outcome<LaneCompletion> complete(
      const std::string& task_id, const std::string& outcome, std::optional<bool> actually = std::nullopt,
      std::optional<records::AuthorizationContext> actor = records::AuthorizationContext{"agent", "agent-1"},
      std::optional<std::string> summary = "Did the work") {
    // The fields are filled by position, so their order must match the struct. The notes text
    // comes back in TheRoads as the agent's last_error after a failure.
    LaneCompletionRequest request{task_id, outcome, summary, actually, "notes here", std::nullopt, actor};
    return complete_lane(db_, root_ / "runtime", sessions_, request, lanes_app());
  }
  // Status and pending outcome of the newest assignment, such as "active -" or
  // "awaiting_user_approval success". IFNULL is needed because joining a NULL with || would make
  // the whole string NULL.
  std::string assignment_state(const std::string& task_id) {
    return scalar("SELECT status || ' ' || IFNULL(pending_outcome, '-') FROM task_lane_assignments WHERE task_id = '" +
                  task_id + "' ORDER BY created_at DESC LIMIT 1");
  }
  // Result, summary and whether the run has ended, for the newest run. An open run reads
  // "needs_user - 0": it carries that result from the start, so only the last digit tells it from
  // a run that really closed as needs_user, which reads "needs_user Did the work 1".
  std::string run_result(const std::string& task_id) {
    return scalar(
        "SELECT result || ' ' || IFNULL(summary, '-') || ' ' || (completed_at IS NOT NULL) FROM "
        "task_lane_runs WHERE task_id = '" +
        task_id + "' ORDER BY started_at DESC LIMIT 1");
  }
  // A held lane keeps its agent busy; the next case needs it free.
  void free_agent() { exec("UPDATE agent_runtime_states SET status = 'idle', current_queue_entry_id = NULL"); }
  // Lane, assignee type and id, then status, with "-" for what is absent: "lane-review user/-
  // in_review" is a task in the user's lane with no assignee id.
  static std::string where(const records::TaskDetail& t) {
    return t.current_lane_id.value_or("-") + " " + t.assignee_type + "/" + t.assignee_id.value_or("-") + " " +
           std::string(records::task_status_name(t.status));
  }
  fs::path sessions_;  // under the storage root, set in SetUp
};

// Each row is a fresh task in the build lane with its own pair of transitions, moved without any
// assignment or run being involved.
TEST_F(LaneCompletionTest, TransitionTable) {
  struct Case {
    std::string outcome, success_type, success_target, failure_type, failure_target, expected;
  };
  // The target lane decides the status: the user's lane gives in_review, the role's lane gives
  // ready. A failure that ends does not complete the task but blocks it and hands it to the user,
  // with the assignee id kept. For needs_user and canceled the task stays in lane-build even
  // though both transitions say "end".
  const std::vector<Case> cases{
      {"success", "lane", "lane-review", "end", "", "lane-review user/- in_review"},
      {"success", "lane", "lane-role", "end", "", "lane-role role/reviewer ready"},
      {"success", "end", "", "end", "", "- unassigned/builder completed"},
      {"success", "user_intervention", "", "end", "", "- user/builder in_review"},
      {"failure", "end", "", "end", "", "- user/builder blocked"},
      {"failure", "end", "", "lane", "lane-role", "lane-role role/reviewer ready"},
      {"needs_user", "end", "", "end", "", "lane-build user/- in_review"},
      {"canceled", "end", "", "end", "", "lane-build agent/builder ready"},
  };
  for (const auto& c : cases) {
    // The title is only a label. The first two rows both give "successlaneend", and the task id
    // tells them apart.
    const auto task = make_task(c.outcome + c.success_type + c.failure_type);
    auto l = lane("lane-build");
    l.success_transition_type = c.success_type;
    // An empty column stands for no target at all, so it becomes nullopt and not an empty lane id.
    l.success_target_lane_id = c.success_target.empty() ? std::nullopt : std::optional(c.success_target);
    l.failure_transition_type = c.failure_type;
    l.failure_target_lane_id = c.failure_target.empty() ? std::nullopt : std::optional(c.failure_target);
    auto moved = transition_task_after_completion(db_, task, l, c.outcome, "2026-02-01T00:00:00+00:00");
    ASSERT_TRUE(moved) << moved.error().text;
    EXPECT_EQ(where(reload(task.id)), c.expected) << c.outcome << " " << c.success_type << " " << c.failure_type;
  }
}

// Covers both ways a lane transition can lack a usable target: an id the workflow does not have,
// and no id.
TEST_F(LaneCompletionTest, ALaneTransitionToAMissingLaneKeepsTheTaskWhereItIs) {
  const auto task = make_task("Stranded");
  auto l = lane("lane-build");
  // The transition type is left alone, so this relies on the fixture's build lane already having a
  // lane transition on success.
  l.success_target_lane_id = "lane-deleted";
  auto moved = transition_task_after_completion(db_, task, l, "success", "2026-02-01T00:00:00+00:00");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text, "Transition target lane lane-deleted does not exist in workflow wf; task " + task.id +
                                    " stays in its lane");
  l.success_target_lane_id.reset();
  EXPECT_FALSE(transition_task_after_completion(db_, task, l, "success", "2026-02-01T00:00:00+00:00"));
  // Both refused moves ran on this one task, so a single check at the end covers them.
  EXPECT_EQ(where(reload(task.id)), "lane-build agent/builder ready");
}

TEST(LaneAttentionGuardTest, ProblemsReadAsOnePhrase) {
  EXPECT_EQ(attention_guard_failure("task-1", "lane-a", "success", 1, 0, 0),
            "Task task-1 cannot complete as success yet because it has 1 unread comment(s). Call "
            "get_unread_task_comments(task-1), review them, then call mark_task_comments_read(task-1). Clear those "
            "items and then try the completion tool again.");
  EXPECT_EQ(
      attention_guard_failure("task-1", "lane-a", "success", 2, 1, 0),
      "Task task-1 cannot complete as success yet because it has 2 unread comment(s) and 1 unread mail "
      "message(s). Call get_unread_task_comments(task-1), review them, then call mark_task_comments_read(task-1). "
      "Call get_unread_mail(task-1), review them, then call mark_mail_read(task-1). Clear those items and then "
      "try the completion tool again.");
  EXPECT_EQ(attention_guard_failure("task-1", "lane-a", "failure", 1, 2, 3),
            "Task task-1 cannot use a completion tool yet because it has 1 unread comment(s), 2 unread mail "
            "message(s), and 3 unfinished todo item(s) for lane lane-a. Call get_unread_task_comments(task-1), review "
            "them, then call mark_task_comments_read(task-1). Call get_unread_mail(task-1), review them, then call "
            "mark_mail_read(task-1). Call list_unfinished_task_todos(task-1, laneId=lane-a), review them, then finish "
            "or reopen them. Clear those items and then try the completion tool again.");
  // Three zero counts give nullopt, which means there is nothing to refuse.
  EXPECT_EQ(attention_guard_failure("task-1", "lane-a", "success", 0, 0, 0), std::nullopt);
}

// One dispatched task goes through five refusals in a row, and the two checks at the end show that
// its assignment and run are still as the dispatch left them.
TEST_F(LaneCompletionTest, GuardsAndRefusalsWriteNothing) {
  const auto task = dispatched("Guarded");
  exec(
      "INSERT INTO task_todos (id, task_id, lane_id, description, completed, created_at, updated_at) VALUES ('todo-1', "
      "'" +
      task.id + "', 'lane-build', 'left over', 0, 'x', 'x')");
  // Todos count for a success only.
  EXPECT_EQ(complete(task.id, "success").error().text,
            "Task " + task.id +
                " cannot complete as success yet because it has 1 unfinished todo item(s) for lane "
                "lane-build. Call list_unfinished_task_todos(" +
                task.id +
                ", laneId=lane-build), review them, then finish or reopen them. Clear those items and then try the "
                "completion tool again.");
  EXPECT_EQ(complete(task.id, "failure", std::nullopt, std::nullopt).error().text,
            "No actor was given for the task lane assignment");
  // The actor type is accepted here, but agent-2 is not the worker the lane was dispatched to.
  EXPECT_EQ(complete(task.id, "failure", std::nullopt, records::AuthorizationContext{"agent", "agent-2"}).error().text,
            "This agent does not own the active task lane assignment");
  EXPECT_EQ(complete(task.id, "failure", std::nullopt, records::AuthorizationContext{"role", "role-1"}).error().text,
            "Unsupported actor type for task lane completion: role");
  // A summary of blanks counts as missing, so a check for an empty string alone would not be
  // enough.
  EXPECT_EQ(
      complete(task.id, "failure", std::nullopt, records::AuthorizationContext{"agent", "agent-1"}, "   ").error().text,
      "summary: A lane summary is required when closing a lane transition.");
  EXPECT_EQ(assignment_state(task.id), "active -");
  EXPECT_EQ(run_result(task.id), "needs_user - 0");
}

// The blocks share one database and one agent, so their order matters. The first leaves the agent
// idle and the second can dispatch at once; the later ones start with free_agent().
TEST_F(LaneCompletionTest, TheRoads) {
  {  // Closing: the worker's side settles and the task follows the success transition into the user's lane.
    const auto task = dispatched("Closing");
    auto done = complete(task.id, "success");
    ASSERT_TRUE(done) << done.error().text;
    EXPECT_TRUE(done->lane_closed);
    EXPECT_EQ(assignment_state(task.id), "completed -");
    EXPECT_EQ(run_result(task.id), "success Did the work 1");
    EXPECT_EQ(where(done->task), "lane-review user/- in_review");
    // The agent must also let go of its queue entry; an idle agent still pointing at one would
    // show that entry's id in place of the "-".
    EXPECT_EQ(scalar("SELECT status || ' ' || IFNULL(current_queue_entry_id, '-') FROM agent_runtime_states"),
              "idle -");
    EXPECT_EQ(scalar("SELECT status FROM agent_queue_entries WHERE source_task_id = '" + task.id + "'"), "completed");

    // The operator completes the user's lane: no assignment is touched, the task follows the lane's transition.
    EXPECT_EQ(complete(task.id, "success").error().text, "Task " + task.id + " has no active lane assignment");
    // The actor picks the road: the same request was just refused for the agent because the task
    // has no assignment, while for the desktop user the lane's own transition is enough.
    auto operator_done = complete(task.id, "success", std::nullopt, records::AuthorizationContext::desktop_user());
    ASSERT_TRUE(operator_done) << operator_done.error().text;
    EXPECT_EQ(where(operator_done->task), "- unassigned/- completed");
  }
  {  // Held for intervention.
    const auto task = dispatched("Intervention");
    auto held = complete(task.id, "needs_user", true);
    ASSERT_TRUE(held) << held.error().text;
    // The assignment stays held and remembers the outcome it was held for, while its run is
    // already closed.
    EXPECT_EQ(assignment_state(task.id), "awaiting_user_intervention needs_user");
    EXPECT_EQ(run_result(task.id), "needs_user Did the work 1");
    EXPECT_EQ(where(held->task), "lane-build user/- in_review");
    // A held lane is told apart from a lane with no assignment, so the worker gets this text and
    // not "has no active lane assignment".
    EXPECT_EQ(complete(task.id, "success").error().text,
              "Task " + task.id +
                  " is paused for user review. Use the dedicated review actions to approve, resume, "
                  "or re-lane it instead of a completion tool.");
  }
  {  // Held for approval; a failure of the same lane closes it as usual.
    free_agent();
    // This setting stays on for the rest of the test, so the failure and the blocked task below
    // run with it too.
    exec("UPDATE workflow_lanes SET require_user_approval_on_success = 1 WHERE id = 'lane-build'");
    const auto task = dispatched("Approval");
    ASSERT_TRUE(complete(task.id, "success"));
    EXPECT_EQ(assignment_state(task.id), "awaiting_user_approval success");
    free_agent();
    const auto other = dispatched("Approval failure");
    auto failed = complete(other.id, "failure", true);
    ASSERT_TRUE(failed) << failed.error().text;
    EXPECT_EQ(assignment_state(other.id), "failed -");
    // A failed lane does not leave its agent idle: it needs attention, and the completion's notes
    // become its last error.
    EXPECT_EQ(scalar("SELECT status || ' ' || last_error FROM agent_runtime_states"), "needs_attention notes here");
    EXPECT_EQ(where(failed->task), "- user/builder blocked");
  }
  {  // Blocked task: the run closes as blocked, the worker is released, the task stays.
    free_agent();
    const auto task = dispatched("Blocked");
    // The status is set after the dispatch, so the assignment is still active when the completion
    // meets a blocked task.
    exec("UPDATE tasks SET status = 'blocked' WHERE id = '" + task.id + "'");
    auto done = complete(task.id, "failure", true);
    ASSERT_TRUE(done) << done.error().text;
    // The request said failure, yet the run reads blocked and the assignment completed: the task's
    // own status outweighs the outcome asked for, and the failure transition is not followed.
    EXPECT_EQ(run_result(task.id), "blocked Did the work 1");
    EXPECT_EQ(assignment_state(task.id), "completed -");
    EXPECT_EQ(where(done->task), "lane-build agent/builder blocked");
  }
}

// The close and the task's move are one write: a move that cannot be made leaves the lane open and the task in it,
// never a closed lane with its task still in progress.
// A task put ready straight into the user's own lane (by hand, or by a schedule) is the user's to work: nothing offers
// to dispatch it, and the user completes it as any review, which releases what it blocks.
TEST_F(LaneCompletionTest, TheUserCompletesATaskPutReadyIntoTheirOwnLane) {
  const auto task = make_task("Mine", "lane-review");
  EXPECT_EQ(where(task), "lane-review user/- ready");
  // Being in status ready is not enough to be offered for dispatch; the lane also has to belong to
  // a worker.
  EXPECT_FALSE(task.ready_for_dispatch);
  const auto dependant = make_task("Waits on mine");
  // The first id is the task that blocks and the second the one that waits, so swapping them would
  // turn the test around.
  ASSERT_TRUE(tasks::add_task_dependency(db_, task.id, dependant.id));
  EXPECT_TRUE(reload(dependant.id).dependency_blocked);

  EXPECT_EQ(complete(task.id, "success").error().text, "Task " + task.id + " has no active lane assignment")
      << "a worker has nothing of its own to complete there";
  auto done = complete(task.id, "success", std::nullopt, records::AuthorizationContext::desktop_user());
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(where(done->task), "- unassigned/- completed");
  EXPECT_FALSE(reload(dependant.id).dependency_blocked);
  // The task went from ready to completed without an assignment row ever being made for it.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM task_lane_assignments WHERE task_id = '" + task.id + "'"), "0");
}

TEST_F(LaneCompletionTest, AMoveThatCannotBeMadeLeavesTheLaneAsItWas) {
  // The stored lane is changed here, not a copy, because complete_lane is given only a task id and
  // has to find the lane itself.
  exec(
      "UPDATE workflow_lanes SET success_transition_type = 'lane', success_target_lane_id = NULL, "
      "failure_transition_type = 'lane', failure_target_lane_id = NULL WHERE id = 'lane-build'");
  for (const std::string outcome : {"success", "failure"}) {
    // The refused completion of the previous pass leaves the agent busy, so it has to be freed
    // before the next dispatch.
    free_agent();
    const auto task = dispatched("Unmovable " + outcome);
    auto done = complete(task.id, outcome, true);
    ASSERT_FALSE(done) << outcome;
    EXPECT_EQ(done.error().text, "Lane Build has a " + outcome +
                                     " transition to another lane but names no target lane; task " + task.id +
                                     " stays in its lane");
    EXPECT_EQ(assignment_state(task.id), "active -") << outcome;
    // The run is still open, as its missing summary and the final 0 show; the result alone would
    // not prove it.
    EXPECT_EQ(run_result(task.id), "needs_user - 0") << outcome;
    EXPECT_EQ(where(reload(task.id)), "lane-build agent/builder in_progress") << outcome;
    EXPECT_EQ(scalar("SELECT status FROM agent_queue_entries WHERE source_task_id = '" + task.id + "'"), "dispatched")
        << outcome;
    // The agent's one session holds that lane still: the next task's lane would wait for it.
    exec("UPDATE task_lane_assignments SET status = 'canceled' WHERE task_id = '" + task.id + "'");
  }
}

// Two threads send the same request. One must close the lane, and the other must find it closed
// and be refused without moving the task further.
TEST_F(LaneCompletionTest, TwoCompletionsOfOneTaskAtOnceCloseItOnce) {
  const auto task = dispatched("Twice");
  const core::AppHandle& app = lanes_app();
  // Sized before the threads start and never resized, so each thread can write its own element
  // without a lock.
  std::vector<std::string> outcomes(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      // Each thread opens its own connection to the same file, since a SQLite transaction belongs
      // to its connection and a shared one would not keep the two completions apart.
      auto own = core::open_connection_at(root_ / "tessellar.db");
      // Inside the lambda this only leaves the thread's function. The outcome then stays empty and
      // the comparison below fails.
      ASSERT_TRUE(own);
      LaneCompletionRequest request{task.id,
                                    "success",
                                    "Done",
                                    std::nullopt,
                                    std::nullopt,
                                    std::nullopt,
                                    records::AuthorizationContext{"agent", "agent-1"}};
      auto done = complete_lane(*own, root_ / "runtime", sessions_, request, app);
      outcomes[i] = done ? "done" : done.error().text;
    });
  }
  // Both threads must have ended before the outcomes are read, and before the locals they hold by
  // reference go away.
  for (auto& t : threads) t.join();
  // Which thread wins is not fixed, so the results are sorted. "Task ..." comes before "done"
  // because capital letters sort first.
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"Task " + task.id + " has no active lane assignment", "done"}));
  EXPECT_EQ(where(reload(task.id)), "lane-review user/- in_review");
}

}  // namespace
}  // namespace tessellar::lanes
