// The task comment rows through the real desktop dispatch: posting (one and bulk), who hears of a comment, the two
// searches' limits, editing, deleting with replies, and marking read for the operator.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/database.hpp"
#include "tasks/comment_receipts.hpp"
#include "tasks/comments.hpp"
#include "tasks/task_comment_commands.hpp"
#include "tasks/task_views.hpp"
#include "unit/commands/task_rows_fixture.hpp"

namespace tessellar::testing {
namespace {

using nlohmann::json;
using TaskCommentRowsTarget = tasks::commands::CommentNotificationTarget;

// Posts, edits, searches and deletes task comments and follows what each step leaves behind: the
// stored row, the domain event, the task change sent to the window, the log line and the audit
// line. The tests steer who is told about a comment by setting the fixture's resolve and dispatch
// hooks, and read the outcome from the ids those hooks recorded. Logs and domain events pile up
// over a test, while take_task_changes empties its list on each call, so a test calls it first to
// drop the noise of its own setup.
json task_comment_rows_input(const std::string& message, bool interrupt = false) {
  return {{"author", "Operator"}, {"message", message}, {"interruptAgent", interrupt}};
}

// Adds a seeded lane assignment to the shared task fixture, for the tests in which the author of a
// comment is also the one working on the task.
class TaskCommentRowsTest : public TaskRowsTest {
 protected:
  // An active agent lane on the task, as the lane runtime would have started it.
  records::TaskLaneAssignment add_active_assignment(const std::string& task_id) {
    // Written straight to the table, so no lane has to be started. The id is fixed, so a test can
    // call this once per database.
    exec(
        "INSERT INTO task_lane_assignments (id, task_id, workflow_id, lane_id, worker_type, worker_id, status, "
        "session_id, started_at, created_at, updated_at) VALUES ('asg-1', '" +
        task_id + "', 'wf', 'lane-review', 'agent', 'agent-builder', 'active', 'session-1', 'x', 'x', 'x')");
    // Reading the task back proves that the row is seen as its active assignment, and gives the
    // tests the record as the code loads it.
    auto task = tasks::get_task(db_, task_id);
    EXPECT_TRUE(task && task->active_lane_assignment);
    // The expectation above does not stop the test, so a failed read returns an empty record here
    // rather than dereferencing nothing.
    return task && task->active_lane_assignment ? *task->active_lane_assignment : records::TaskLaneAssignment{};
  }
};

TEST_F(TaskCommentRowsTest, ACommentIsStoredAnnouncedAndDeliveredToWhoeverMustHearOfIt) {
  const std::string task = create_row("Talk");
  // Drops the change left by creating the task, so the lists compared below hold comment changes
  // alone.
  take_task_changes();
  // Resolves to someone who must hear of the comment, which is what makes the dispatch step run.
  steps_->resolve = [](const records::TaskDetail&) {
    return TaskCommentRowsTarget{TaskCommentRowsTarget::Kind::queued_assignment, std::nullopt};
  };
  const json plain = ok("comment_on_task", {{"taskId", task}, {"input", task_comment_rows_input("hello")}});
  const std::string plain_id = plain["id"];
  EXPECT_EQ(plain["originType"], "user");
  const json urgent = ok("comment_on_task", {{"taskId", task}, {"input", task_comment_rows_input("stop now", true)}});
  const std::string urgent_id = urgent["id"];

  // Both comments are delivered, in the order posted; the interrupt flag alters the event and the
  // change reason, not whether delivery happens.
  EXPECT_EQ(steps_->dispatched_comment_ids, (std::vector<std::string>{plain_id, urgent_id}));
  const auto added = domain_events("task.comment_added");
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0].payload.get(), (json{{"taskId", task}, {"commentId", plain_id}, {"interrupt", false}}));
  EXPECT_EQ(added[1].payload.get()["interrupt"], true);
  // An interrupting comment is announced under its own reason in place of task.commented, so there
  // are two changes here and not three.
  EXPECT_EQ(take_task_changes(), (std::vector<std::pair<std::string, std::vector<std::string>>>{
                                     {"task.commented", {task}}, {"task.comment.interrupt_requested", {task}}}));
  // The log does not make that distinction: both comments appear under task.commented.
  EXPECT_EQ(logged("task.commented"), (std::vector<std::string>{"Added comment " + plain_id + " to task " + task,
                                                                "Added comment " + urgent_id + " to task " + task}));
  // The audit line names the new comment rather than the task it was posted on.
  EXPECT_EQ(logged("auth.audit").back(), audit_line("comment_on_task", urgent_id));

  // Nobody to tell: nothing is delivered, the event and the change still follow.
  steps_->resolve = nullptr;
  ok("comment_on_task", {{"taskId", task}, {"input", task_comment_rows_input("note")}});
  // Still the two deliveries from before, since this count grows over the whole test.
  EXPECT_EQ(steps_->dispatched_comment_ids.size(), 2u);
  EXPECT_EQ(domain_events("task.comment_added").size(), 3u);
  EXPECT_EQ(take_task_changes().size(), 1u);
}

TEST_F(TaskCommentRowsTest, ADegradedOrFailedNotificationNeverFailsTheStoredComment) {
  const std::string task = create_row("Talk");
  steps_->resolve = [](const records::TaskDetail&) {
    return TaskCommentRowsTarget{TaskCommentRowsTarget::Kind::user, std::nullopt};
  };
  // Dispatch succeeds but hands back a warning text, which is the degraded case: the comment
  // counts as told, with a complaint. An error from resolve, further down, is the failed case and
  // is logged under a different name.
  steps_->dispatch = [](const records::TaskComment&) { return std::optional<std::string>("inbox unavailable"); };
  const json comment = ok("comment_on_task", {{"taskId", task}, {"input", task_comment_rows_input("hello")}});
  const std::string id = comment["id"];
  // The warning goes to the log under its own category, and the command still answers with the
  // stored comment.
  EXPECT_EQ(logged("task.comment.notification_failed"),
            std::vector<std::string>{"Comment " + id + " on task " + task +
                                     " was saved, but unread notification delivery degraded: inbox unavailable"});

  // Now the step before delivery fails outright, so there is nobody to deliver to.
  steps_->resolve = [](const records::TaskDetail&) -> core::Outcome<TaskCommentRowsTarget> {
    return core::failure("assignment table locked");
  };
  take_task_changes();
  const json second = ok("comment_on_task", {{"taskId", task}, {"input", task_comment_rows_input("again")}});
  // Both comments are there, so neither kind of trouble rolled back the insert.
  EXPECT_EQ(ok("list_task_comments", {{"taskId", task}}).size(), 2u);
  EXPECT_EQ(logged("task.follow_on_failed"),
            std::vector<std::string>{"comment_on_task stored " + second["id"].get<std::string>() +
                                     ", but notifying about the comment failed afterwards: assignment table locked"});
  // The window is told about the second comment although its notification failed; the list was
  // emptied just before the post.
  EXPECT_EQ(take_task_changes().size(), 1u);
  EXPECT_EQ(domain_events("task.comment_added").size(), 2u);
}

TEST_F(TaskCommentRowsTest, TheWorkerOfTheActiveLaneGetsAReceiptForItsOwnCommentInsteadOfANotice) {
  const std::string task = create_row("Worked");
  const auto assignment = add_active_assignment(task);
  // The hook names the seeded assignment as the one to hear of the comment. Whether it is
  // delivered then depends on who wrote it.
  steps_->resolve = [&](const records::TaskDetail&) {
    return TaskCommentRowsTarget{TaskCommentRowsTarget::Kind::active_assignment, assignment};
  };
  records::TaskCommentInput input;
  input.author = "Builder";
  input.message = "done with step one";
  // Stored through the service rather than the command, so no follow-up steps have run yet and the
  // test can run them itself with an actor of its choice.
  auto stored = tasks::add_task_comment(db_, task, input, {"agent", "agent-builder", "Builder"});
  ASSERT_TRUE(stored) << stored.error().text;
  auto detail = tasks::get_task(db_, task);
  ASSERT_TRUE(detail);
  std::vector<std::string> warnings;
  const auto sink = [&](std::string_view, std::string_view, std::string_view message) {
    warnings.emplace_back(message);
  };
  const records::AuthorizationContext builder{"agent", "agent-builder"};
  // The actor is agent-builder, the worker of the active assignment, so it is not sent its own
  // words.
  ASSERT_TRUE(tasks::commands::apply_task_comment_side_effects(*app_, db_, *detail, *stored, builder, sink));
  EXPECT_TRUE(steps_->dispatched_comment_ids.empty());
  // The comment would count as unread for the assignment if it had just been skipped. An empty
  // list shows that a receipt was written for it.
  auto unread = tasks::list_unread_task_comments(db_, task, assignment);
  ASSERT_TRUE(unread);
  EXPECT_TRUE(unread->empty());

  // Another agent's comment is delivered like any other; so is one from the desktop (which names no actor).
  const records::AuthorizationContext other{"agent", "agent-other"};
  // The same stored comment is put through again with a different actor id. It no longer matches
  // the assignment's worker, so this time it is delivered.
  ASSERT_TRUE(tasks::commands::apply_task_comment_side_effects(*app_, db_, *detail, *stored, other, sink));
  EXPECT_EQ(steps_->dispatched_comment_ids, std::vector<std::string>{stored->id});
  // The sink collects warnings from both calls, so neither path complained.
  EXPECT_TRUE(warnings.empty());
}

// One task that cannot be told about its comment does not keep the others from hearing of theirs, and the answer says
// which one failed.
TEST_F(TaskCommentRowsTest, ABulkPostGoesOnPastAFailureAndReportsEach) {
  const std::string a = create_row("A");
  const std::string b = create_row("B");
  const std::string c = create_row("C");
  take_task_changes();
  // Only the middle task fails, so the test sees that work done before it stands and that the one
  // after it is still reached.
  steps_->resolve = [&](const records::TaskDetail& task) -> core::Outcome<TaskCommentRowsTarget> {
    if (task.id == b) return core::failure("lane of B unreadable");
    return TaskCommentRowsTarget{TaskCommentRowsTarget::Kind::queued_assignment, std::nullopt};
  };
  // Task a is listed twice. The repeat is dropped, so four ids give three comments, and a is not
  // commented on twice.
  const json result = ok("bulk_comment_on_tasks", {{"input",
                                                    {{"taskIds", {a, b, c, a}},
                                                     {"author", "Operator"},
                                                     {"message", "release is frozen"},
                                                     {"interruptAgent", false}}}});
  EXPECT_EQ(result["commentedCount"], 3);
  ASSERT_EQ(result["comments"].size(), 3u);
  ASSERT_EQ(result["failures"].size(), 1u);
  // Comments come back in the order of the ids, so index 1 belongs to b. The failure carries that
  // comment's id because the comment itself was stored.
  EXPECT_EQ(result["failures"][0],
            (json{{"taskId", b}, {"commentId", result["comments"][1]["id"]}, {"error", "lane of B unreadable"}}));
  // The comments on a and c are delivered; the one on b is missing because its target could not be
  // resolved.
  EXPECT_EQ(steps_->dispatched_comment_ids, (std::vector<std::string>{result["comments"][0]["id"].get<std::string>(),
                                                                      result["comments"][2]["id"].get<std::string>()}));
  // Events and changes are counted per task, b included, since its comment exists even though
  // nobody was told.
  EXPECT_EQ(domain_events("task.comment_added").size(), 3u);
  EXPECT_EQ(take_task_changes().size(), 3u);
  EXPECT_EQ(logged("task.follow_on_failed").size(), 1u);
  // One summary line covers the whole post, and its count is taken after the repeated id is
  // dropped.
  EXPECT_EQ(logged("task.bulk_commented"), std::vector<std::string>{"Added a bulk comment to 3 tasks"});
  // Here the audit line lists the task ids joined by commas, again without the repeat, unlike the
  // single post, which names the comment.
  EXPECT_EQ(logged("auth.audit").back(), audit_line("bulk_comment_on_tasks", a + "," + b + "," + c));

  // Nothing failing: the result carries an empty list.
  steps_->resolve = nullptr;
  EXPECT_EQ(
      ok("bulk_comment_on_tasks",
         {{"input", {{"taskIds", {a}}, {"author", "Op"}, {"message", "m"}, {"interruptAgent", false}}}})["failures"],
      json::array());
}

TEST_F(TaskCommentRowsTest, SearchesClampTheirLimits) {
  const std::string task = create_row("Many");
  // Thirty is more than the largest limit the search grants, so the cap and the case without a
  // limit give different counts.
  for (int i = 0; i < 30; ++i)
    ok("comment_on_task", {{"taskId", task}, {"input", task_comment_rows_input("needle " + std::to_string(i))}});
  struct Case {
    json limit;
    std::size_t rows;
  };
  // Without a limit all 30 rows come back. A given limit is held between 1 and 25: 0 is raised to
  // 1, 3 stays 3, and 100 is cut to 25.
  for (const auto& [limit, rows] : std::vector<Case>{{nullptr, 30}, {0, 1}, {3, 3}, {100, 25}}) {
    // The padded upper-case query has to find "needle 0" and its fellows, so the search trims the
    // query and ignores case.
    json args = {{"taskId", task}, {"query", " NEEDLE "}};
    if (!limit.is_null()) args["limit"] = limit;
    EXPECT_EQ(ok("search_task_comments", args).size(), rows) << limit;
  }
  // With room for one row the search returns the last comment posted, so a limit cuts off the
  // oldest matches.
  const json newest = ok("search_task_comments", {{"taskId", task}, {"query", "needle"}, {"limit", 1}});
  EXPECT_EQ(newest[0]["message"], "needle 29");
  // A blank query matches nothing instead of everything.
  EXPECT_EQ(ok("search_task_comments", {{"taskId", task}, {"query", "   "}}), json::array());
  // A task without repositories has no file to mention, with or without a limit.
  EXPECT_EQ(ok("search_task_comment_file_mentions", {{"taskId", task}, {"query", "src"}, {"limit", 50}}),
            json::array());
}

TEST_F(TaskCommentRowsTest, EditingDeletingWithRepliesAndMarkingReadForTheOperator) {
  const std::string task = create_row("Thread");
  const std::string top = ok("comment_on_task", {{"taskId", task}, {"input", task_comment_rows_input("top")}})["id"];
  // The replies are posted with the parent's id in their input, which is what ties them to its
  // deletion later.
  for (int i = 0; i < 3; ++i) {
    json reply = task_comment_rows_input("reply");
    reply["parentCommentId"] = top;
    ok("comment_on_task", {{"taskId", task}, {"input", reply}});
  }
  // Four posts have left their changes behind; from here on the list records what the edits, the
  // delete and the read mark do.
  take_task_changes();

  EXPECT_EQ(ok("update_task_comment", {{"commentId", top}, {"input", {{"message", "edited"}}}})["message"], "edited");
  EXPECT_EQ(logged("task.comment.updated"), std::vector<std::string>{"Updated comment " + top + " on task " + task});
  EXPECT_EQ(domain_events("task.comment_updated").back().payload.get(), (json{{"taskId", task}, {"commentId", top}}));

  // The deleted count includes the comment itself: 1 plus 3 replies makes 4.
  EXPECT_EQ(ok("get_task_comment_delete_impact", {{"commentId", top}}), (json{{"commentId", top},
                                                                              {"taskId", task},
                                                                              {"replyCount", 3},
                                                                              {"attachmentCount", 0},
                                                                              {"fileReferenceCount", 0},
                                                                              {"cascadeDeletedCount", 4}}));
  // The impact query changes nothing, yet it is audited like the commands that do.
  EXPECT_EQ(logged("auth.audit").back(), audit_line("get_task_comment_delete_impact", top));
  // The answer is the comment as it stood when deleted, so it shows the edited text.
  EXPECT_EQ(ok("delete_task_comment", {{"commentId", top}})["message"], "edited");
  // An empty list means that the replies went with their parent.
  EXPECT_EQ(ok("list_task_comments", {{"taskId", task}}), json::array());
  // One event stands for the whole thread, not one for each of the four rows.
  EXPECT_EQ(domain_events("task.comment_deleted").size(), 1u);

  // The operator reads what others wrote.
  records::TaskCommentInput from_agent;
  from_agent.author = "Builder";
  from_agent.message = "please review";
  // Posted through the service because the command writes as the user, and a user's own comment
  // would not be unread for the user.
  ASSERT_TRUE(tasks::add_task_comment(db_, task, from_agent, {"agent", "agent-builder", "Builder"}));
  EXPECT_EQ(ok("get_task", {{"taskId", task}})["unreadCommentCount"], 1);
  EXPECT_EQ(ok("mark_task_comments_read_for_user", {{"taskId", task}})["unreadCommentCount"], 0);
  EXPECT_EQ(logged("task.comment.user_read"),
            std::vector<std::string>{"Marked non-user task comments read for user on task " + task});
  // Three changes since the list was last emptied: the reads in between, such as the impact query
  // and get_task, add none, and neither does the comment added directly through the service.
  EXPECT_EQ(
      take_task_changes(),
      (std::vector<std::pair<std::string, std::vector<std::string>>>{
          {"task.comment.updated", {task}}, {"task.comment.deleted", {task}}, {"task.comment.user_read", {task}}}));
}

}  // namespace
}  // namespace tessellar::testing
