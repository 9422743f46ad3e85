#include <gtest/gtest.h>

#include "core/sql.hpp"
#include "json/api.hpp"
#include "task_fixture.hpp"
#include "tasks/agent_task_context.hpp"
#include "tasks/task_lane_history.hpp"
#include "tasks/task_list.hpp"
#include "tasks/task_todos.hpp"

namespace tessellar::testing {
namespace {

using tasks::TaskListQuery;

// Keeps the order of the rows, which is what the sort checks compare.
std::vector<std::string> titles(const std::vector<records::TaskSummary>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.title);
  return out;
}

class TaskReadsTest : public TaskServiceTest {
 protected:
  // Changes an existing row, so the task must be created first; an unknown id would match no row
  // and pass silently.
  void set_updated(const std::string& id, const std::string& at) {
    exec("UPDATE tasks SET updated_at = '" + at + "' WHERE id = '" + id + "'");
  }
  // A null pointer stands for a parameter the caller left out and is passed on as nullopt, which
  // lets from_raw choose its default. Parsing and querying can each fail; either failure is
  // recorded and gives an empty list.
  std::vector<std::string> list(const std::optional<std::vector<std::string>>& tags, const char* match,
                                const char* sort, const char* direction, bool archived = false) {
    auto query = TaskListQuery::from_raw(archived, tags, match ? std::optional<std::string>(match) : std::nullopt,
                                         sort ? std::optional<std::string>(sort) : std::nullopt,
                                         direction ? std::optional<std::string>(direction) : std::nullopt);
    EXPECT_TRUE(query) << (query ? "" : query.error().text);
    if (!query) return {};
    auto rows = tasks::list_tasks_with_query(db_, "project-a", *query);
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().text);
    return rows ? titles(*rows) : std::vector<std::string>{};
  }
};

TEST_F(TaskReadsTest, ListFiltersAndSorts) {
  auto tagged = [&](const std::string& title, std::vector<std::string> tags, const std::string& priority) {
    auto in = input(title);
    in.tags = std::move(tags);
    in.priority = priority;
    return create(in);
  };
  auto both = tagged("both", {"bug", "ui"}, "P3");
  auto bug = tagged("Bug only", {"bug"}, "P0");
  auto none = tagged("alpha", {}, "P1");
  auto hidden = input("zeta archived");
  // Has the newest update time below, yet appears only in the call that passes archived as true.
  // That call returns it together with the unarchived tasks, so the flag widens the list and does
  // not switch it.
  hidden.archived = true;
  auto archived = create(hidden);
  set_updated(both.id, "2026-01-03T00:00:00+00:00");
  set_updated(bug.id, "2026-01-02T00:00:00+00:00");
  // Equal to the time of bug, which forces the tie-break: alpha was created later, has the higher
  // number and is listed first.
  set_updated(none.id, "2026-01-02T00:00:00+00:00");
  set_updated(archived.id, "2026-01-09T00:00:00+00:00");

  // Default: newest update first, ties by the higher number.
  EXPECT_EQ(list(std::nullopt, nullptr, nullptr, nullptr), (std::vector<std::string>{"both", "alpha", "Bug only"}));
  // The filter Bug finds the stored tag bug, so case does not matter in tags. With all, a task
  // needs both tags, which leaves out the one tagged only bug.
  EXPECT_EQ(list(std::vector<std::string>{"Bug", "ui"}, "all", nullptr, nullptr), (std::vector<std::string>{"both"}));
  // The spaces around the mode are trimmed before it is matched.
  EXPECT_EQ(list(std::vector<std::string>{"Bug", "ui"}, " any ", nullptr, nullptr),
            (std::vector<std::string>{"both", "Bug only"}));
  EXPECT_EQ(list(std::nullopt, nullptr, "priority", "asc"), (std::vector<std::string>{"Bug only", "alpha", "both"}));
  // Case is ignored in the title order: a plain byte comparison would put the capital B of Bug
  // only ahead of alpha.
  EXPECT_EQ(list(std::nullopt, nullptr, "title", "asc", true),
            (std::vector<std::string>{"alpha", "both", "Bug only", "zeta archived"}));
  // A task without tags ranks lowest, so it comes last when descending; bug with ui ranks above
  // bug alone.
  EXPECT_EQ(list(std::nullopt, nullptr, "tags", "desc"), (std::vector<std::string>{"both", "Bug only", "alpha"}));
  EXPECT_EQ(list(std::nullopt, nullptr, "number", "asc"), (std::vector<std::string>{"both", "Bug only", "alpha"}));
}

TEST_F(TaskReadsTest, ListQueryRefusals) {
  // Each case spoils one parameter and leaves the others null, so the expected text can come from
  // that parameter alone.
  struct Case {
    std::optional<std::vector<std::string>> tags;
    const char* match;
    const char* sort;
    const char* direction;
    std::string error;
  };
  // The text before the colon is the name of the refused parameter, and for a tag also its index
  // in the list. ANY is refused because the match mode, unlike a tag, is case-sensitive.
  const std::vector<Case> cases{
      {std::vector<std::string>{"a b"}, nullptr, nullptr, nullptr,
       "tags[0]: Task tags may only contain lowercase letters, digits, hyphens, and underscores."},
      {std::nullopt, "ANY", nullptr, nullptr,
       "tagMatch: Unsupported task tag match mode `ANY`. Expected `all` or `any`."},
      {std::nullopt, nullptr, "size", nullptr,
       "sortBy: Unsupported task sort field `size`. Expected one of `updatedAt`, `createdAt`, `priority`, `number`, "
       "`title`, or `tags`."},
      {std::nullopt, nullptr, nullptr, "up",
       "sortDirection: Unsupported task sort direction `up`. Expected `asc` or `desc`."},
  };
  for (const auto& c : cases) {
    auto q = TaskListQuery::from_raw(false, c.tags, c.match ? std::optional<std::string>(c.match) : std::nullopt,
                                     c.sort ? std::optional<std::string>(c.sort) : std::nullopt,
                                     c.direction ? std::optional<std::string>(c.direction) : std::nullopt);
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().text, c.error);
    EXPECT_EQ(q.error().code, core::FailureCode::invalid) << c.error;
  }
  // The default query is valid, so what fails is the project lookup: an unknown project is an
  // error, not an empty list.
  auto unknown = tasks::list_tasks_with_query(db_, "nope", {});
  EXPECT_EQ(unknown.error().text, "Project nope was not found");
  EXPECT_EQ(unknown.error().code, core::FailureCode::not_found) << "the remote list answers 404 on it";
}

TEST_F(TaskReadsTest, SummaryFlagsAndReviewStatus) {
  // A ready task in a worker's lane waits for dispatch until its lane is queued; in the user's own lane it is the
  // user's to work, never the runtime's.
  auto built_input = input("built");
  built_input.current_lane_id = "lane-build";
  auto built = create(built_input);
  EXPECT_TRUE(built.ready_for_dispatch);
  // Only an assignment row is added and the task row stays as it was, so the flag must be worked
  // out from both.
  exec(
      "INSERT INTO task_lane_assignments (id, task_id, workflow_id, lane_id, worker_type, status, started_at, "
      "created_at, updated_at) VALUES ('as-0', '" +
      built.id + "', 'wf', 'lane-build', 'agent', 'queued', 'x', 'x', 'x')");
  EXPECT_FALSE(reload(built.id).ready_for_dispatch);
  // The default input puts this task in lane-review, a user lane, so it is not ready for dispatch
  // even before it has an assignment.
  auto task = create(input("queued"));
  EXPECT_FALSE(task.ready_for_dispatch);
  exec(
      "INSERT INTO task_lane_assignments (id, task_id, workflow_id, lane_id, worker_type, status, pending_outcome, "
      "started_at, created_at, updated_at) VALUES ('as-1', '" +
      task.id + "', 'wf', 'lane-review', 'user', 'queued', 'success', 'x', 'x', 'x')");
  auto summary = tasks::load_task_summary(db_, task.id);
  ASSERT_TRUE(summary);
  EXPECT_FALSE(summary->ready_for_dispatch);
  EXPECT_EQ(summary->active_lane_assignment_status, records::LaneAssignmentStatus::queued);

  auto review = input("queued", "in_review");
  review.assignee_type = "user";
  exec("UPDATE workflow_lanes SET assigned_entity_type = 'user' WHERE id = 'lane-review'");
  ASSERT_TRUE(tasks::update_task(db_, task.id, review));
  // The assignment was inserted as queued. With the task in review and assigned to the user, it
  // has to read as awaiting approval, both in the flat status field and in the nested assignment.
  auto detail = reload(task.id);
  EXPECT_EQ(detail.active_lane_assignment_status, records::LaneAssignmentStatus::awaiting_user_approval);
  ASSERT_TRUE(detail.active_lane_assignment);
  EXPECT_EQ(detail.active_lane_assignment->status, records::LaneAssignmentStatus::awaiting_user_approval);

  ASSERT_TRUE(tasks::update_task(db_, task.id, input("queued", "completed")));
  // A completed task shows no active assignment status, although one was reported just before the
  // update.
  EXPECT_FALSE(reload(task.id).active_lane_assignment_status);
  EXPECT_EQ(tasks::get_task(db_, "task-none").error().text, "Task task-none was not found");
}

// A row whose status names none fails its reads with the text it holds, as an assignment's does, the list leaves it
// out and shows the rest, and the dependency upkeep leaves it as it is.
TEST_F(TaskReadsTest, AStoredStatusThatNamesNoneFailsTheLaneReadsOfItsTaskAndIsShownMarked) {
  auto task = create(input("odd"));
  auto other = create(input("fine"));
  // Written by SQL to store a text that is no status name; the service's own word for a finished
  // task is completed.
  exec("UPDATE tasks SET status = 'done' WHERE id = '" + task.id + "'");
  const std::string unknown = "task " + task.id + " has an unknown status 'done'";
  auto summary = tasks::load_task_summary(db_, task.id);
  ASSERT_FALSE(summary);
  // The inner message is the same for both readers, and each puts its own prefix in front, which
  // tells the two paths apart.
  EXPECT_EQ(summary.error().text, "Unable to load task summary " + task.id + ": " + unknown);
  auto lane_state = tasks::get_task_lane_state(db_, task.id);
  ASSERT_FALSE(lane_state);
  EXPECT_EQ(lane_state.error().text, "Unable to query task " + task.id + ": " + unknown);
  // The task opens marked as the board lists it, so that it can be mended from its page too.
  auto detail = tasks::get_task(db_, task.id);
  ASSERT_TRUE(detail) << detail.error().text;
  EXPECT_EQ(detail->unknown_status, "done");
  // draft is only a filler when the stored text cannot be read, so code that uses status must look
  // at unknown_status first.
  EXPECT_EQ(detail->status, records::TaskStatus::draft);
  EXPECT_NE(json::to_text(*detail).find(R"("unknownStatus":"done")"), std::string::npos);
  // The board lists it marked with the status it holds, so that it can be mended from there.
  auto rows = tasks::list_tasks_with_query(db_, "project-a", {});
  ASSERT_TRUE(rows) << rows.error().text;
  ASSERT_EQ(rows->size(), 2u);
  for (const auto& row : *rows)
    EXPECT_EQ(row.unknown_status, row.id == task.id ? std::optional<std::string>("done") : std::nullopt) << row.id;

  // The odd task must not make the whole batch fail. The other task has no dependencies and is
  // ready already, so the list of changes is empty.
  auto changed = tasks::reconcile_dependency_statuses(db_, {task.id, other.id}, "2026-01-01T00:00:00+00:00");
  ASSERT_TRUE(changed) << changed.error().text;
  EXPECT_TRUE(changed->empty());
  // The column is read directly because the status in the detail would say draft whether the text
  // was kept or overwritten with draft.
  auto stored = core::sql::read_text(db_, "SELECT status FROM tasks WHERE id = ?1", task.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, "done");
  EXPECT_EQ(reload(other.id).status, records::TaskStatus::ready);
}

TEST_F(TaskReadsTest, TodosFollowTheLaneRules) {
  auto task = create(input("todo"));
  // The lambda takes the lane first, while the input it builds takes the text first. Leaving auth
  // out means the call comes from the operator, who is not bound by the worker's lane limits.
  auto add = [&](const std::string& lane, const std::string& text,
                 std::optional<records::AuthorizationContext> auth = std::nullopt) {
    return tasks::add_task_todo_with_authorization(db_, task.id, {text, lane}, auth);
  };
  EXPECT_EQ(add("  ", "x").error().text, "laneId: A workflow lane is required for task todos.");
  EXPECT_EQ(add("lane-build", " ").error().text, "description: Task todo description is required.");
  EXPECT_EQ(add("lane-other", "x").error().text, "laneId: Todo lane must belong to the task workflow.");
  ASSERT_TRUE(add("lane-extra", "operator may use any lane"));

  const records::AuthorizationContext agent{"agent", "agent-builder"};
  // lane-build is assigned to agent-builder in the workflow, but that is not enough: the worker
  // needs an active assignment on this very task.
  EXPECT_EQ(add("lane-build", "x", agent).error().text,
            "taskId: Worker task todo creation requires an active assignment on the target task owned by this worker.");
  auto in = input("todo");
  in.current_lane_id = "lane-build";
  ASSERT_TRUE(tasks::update_task(db_, task.id, in));
  // worker_id has to equal the id in the agent's context, and the status has to be active, for the
  // calls below to pass the ownership check.
  exec(
      "INSERT INTO task_lane_assignments (id, task_id, workflow_id, lane_id, worker_type, worker_id, status, "
      "started_at, created_at, updated_at) VALUES ('as-1', '" +
      task.id + "', 'wf', 'lane-build', 'agent', 'agent-builder', 'active', 'x', 'x', 'x')");
  ASSERT_TRUE(add("lane-review", "plan the review", agent));
  auto first = add("lane-build", "first slice", agent);
  ASSERT_TRUE(first);
  EXPECT_EQ(add("lane-extra", "x", agent).error().text,
            "laneId: Workers on lane lane-build can only create todos for lane-build, lane-review. Requested lane "
            "lane-extra is not permitted.");
  // A lane named by its name, or of no lane of the workflow, is answered with the ids the worker may use.
  EXPECT_EQ(add("Review", "x", agent).error().text,
            "laneId: Workers on lane lane-build can only create todos for lane-build, lane-review. Requested lane "
            "Review is not permitted.");
  // A context of type role is not held to the worker's limits: role-x has no assignment here and
  // still may use lane-extra.
  EXPECT_TRUE(add("lane-extra", "x", records::AuthorizationContext{"role", "role-x"}));

  ASSERT_TRUE(tasks::update_task_todo_completion(db_, first->id, true));
  auto all = tasks::list_task_todos(db_, task.id);
  ASSERT_TRUE(all);
  // Four adds succeeded: the operator's, two by the agent and one by the role. The refused ones
  // left no row behind.
  ASSERT_EQ(all->size(), 4u);
  EXPECT_TRUE(all->back().completed);
  auto open = tasks::list_unfinished_task_todos(db_, task.id, std::string("lane-build"));
  EXPECT_TRUE(open && open->empty());
  EXPECT_EQ(tasks::delete_task_todo(db_, "task-todo-x").error().text, "Task todo task-todo-x was not found");
  EXPECT_EQ(tasks::list_task_todos(db_, "task-x").error().text, "Task task-x was not found");
}

TEST_F(TaskReadsTest, LaneHistoryAndSummaries) {
  auto task = create(input("runs"));
  // Odd runs belong to lane-build and even ones to lane-gone, which is no lane of the workflow.
  // Run 11 has no completion time and run 12 no summary, to reach the fallbacks checked below. The
  // padded numbers make text order equal number order.
  for (int i = 1; i <= 12; ++i) {
    const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
    const std::string lane = i % 2 ? "lane-build" : "lane-gone";
    const std::string summary = i == 12 ? "NULL" : "'summary " + n + "'";
    exec(
        "INSERT INTO task_lane_runs (id, task_id, lane_id, session_id, result, summary, started_at, completed_at) "
        "VALUES ('run-" +
        n + "', '" + task.id + "', '" + lane + "', 's', 'success', " + summary + ", '2026-01-" + n + "', " +
        (i == 11 ? "NULL" : "'2026-02-" + n + "'") + ")");
  }
  auto all = tasks::load_task_lane_runs(db_, task.id);
  auto limited = tasks::load_task_lane_runs_limited(db_, task.id);
  ASSERT_TRUE(all && limited);
  EXPECT_EQ(all->size(), 12u);
  ASSERT_EQ(limited->size(), 10u);
  // The limit drops the oldest runs and keeps the rest oldest first: of 12 runs, 01 and 02 go,
  // which leaves 03 to 12.
  EXPECT_EQ(limited->front().id, "run-03");
  EXPECT_EQ(limited->back().id, "run-12");

  // Built in memory and never stored; the summaries take the waiting lane's text from this
  // argument, as lane-review has no run.
  records::TaskLaneAssignment pending;
  pending.lane_id = "lane-review";
  pending.status = records::LaneAssignmentStatus::awaiting_user_approval;
  pending.completion_summary = "ready for you";
  pending.updated_at = "2026-03-01";
  auto summaries = tasks::load_task_lane_summaries(db_, std::string("wf"), pending, *all);
  ASSERT_TRUE(summaries);
  // One entry for each lane that has something to tell, in workflow order, with lanes outside the
  // workflow last. lane-extra has neither a run nor a pending assignment, so it gets none.
  ASSERT_EQ(summaries->size(), 3u);
  EXPECT_EQ((*summaries)[0].lane_id, "lane-build");
  EXPECT_EQ((*summaries)[0].summary, "summary 11");
  EXPECT_EQ((*summaries)[0].updated_at, "2026-01-11");  // still open: its start time
  EXPECT_EQ((*summaries)[1].lane_name, "Review");
  EXPECT_TRUE((*summaries)[1].pending);
  EXPECT_EQ((*summaries)[2].lane_id, "lane-gone");
  EXPECT_EQ((*summaries)[2].summary, "summary 10");  // run 12 has no summary
  // The name comes from the workflow's lanes, so a lane that is not among them keeps its id but
  // has no name.
  EXPECT_FALSE((*summaries)[2].lane_name);

  for (int i = 0; i < 60; ++i)
    exec(
        "INSERT INTO domain_events (id, project_id, topic, entity_type, entity_id, payload_json, created_at) VALUES "
        "('ev-" +
        std::to_string(i) + "', 'project-a', 'task.whip.sent', 'task', '" + task.id + "', '" +
        (i == 59 ? "not json" : "{}") + "', 'x')");
  auto events = tasks::load_task_domain_events(db_, task.id);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 50u);
  // All 60 events share one created_at, so insertion order decides and the last 50 are ev-10 to
  // ev-59. Sorting by the id as text would begin at ev-18 instead, since ev-10 to ev-17 come
  // before ev-2.
  EXPECT_EQ(events->front().id, "ev-10");
  // A payload that is not valid JSON becomes null, and the event is still returned rather than
  // failing the read.
  EXPECT_TRUE(events->back().payload.is_null());
}

TEST_F(TaskReadsTest, AgentContextIsBounded) {
  auto task = create(input("context"));
  auto empty = tasks::get_agent_task_context(db_, task.id);
  ASSERT_TRUE(empty) << empty.error().text;
  EXPECT_TRUE(empty->context_bounded);
  // The fields are the total, the number returned, the number left out and whether anything was
  // cut. An empty collection is reported as zeros, not as an error.
  EXPECT_EQ(empty->bounds.comments, (records::BoundedCollectionInfo{0, 0, 0, false}));
  EXPECT_EQ(empty->additional_data_hints.size(), 4u);

  for (int i = 0; i < 30; ++i) {
    const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
    // The newest comment is the long one, so it is sure to be among those kept and shows the cut
    // of the text.
    const std::string message = i == 29 ? std::string(600, 'm') : "comment " + n;
    exec("INSERT INTO task_comments (id, task_id, author, origin_type, message, created_at, updated_at) VALUES ('c-" +
         n + "', '" + task.id + "', 'me', 'agent', '" + message + "', '2026-01-01T00:00:" + n + "', 'x')");
  }
  for (int i = 0; i < 30; ++i) {
    const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
    exec("INSERT INTO task_todos (id, task_id, lane_id, description, completed, created_at, updated_at) VALUES ('t-" +
         n + "', '" + task.id + "', 'lane-build', 'todo', " + (i < 5 ? "0" : "1") + ", '2026-01-01T00:00:" + n +
         "', 'x')");
  }
  auto ctx = tasks::get_agent_task_context(db_, task.id);
  ASSERT_TRUE(ctx) << ctx.error().text;
  EXPECT_EQ(ctx->bounds.comments, (records::BoundedCollectionInfo{30, 8, 22, true}));
  ASSERT_EQ(ctx->comments.size(), 8u);
  // The newest eight are kept and listed oldest first, c-22 to c-29.
  EXPECT_EQ(ctx->comments.front().id, "c-22");
  // The 600 characters are cut to 500, and the ellipsis is added on top of that limit.
  EXPECT_EQ(ctx->comments.back().message, std::string(500, 'm') + "\u2026");
  // Counts all the comments, not just the eight that are returned.
  EXPECT_EQ(ctx->unread_comment_count, 30);
  EXPECT_EQ(ctx->bounds.todos, (records::BoundedCollectionInfo{30, 25, 5, true}));
  ASSERT_EQ(ctx->todos.size(), 25u);
  EXPECT_EQ(ctx->todos[0].id, "t-04");
  EXPECT_EQ(ctx->todos[5].id, "t-29");
  EXPECT_EQ(tasks::get_agent_task_context(db_, "task-x").error().text, "Task task-x was not found");
}

TEST(TaskTextTest, TruncationCountsCharacters) {
  EXPECT_EQ(tasks::truncate_string_chars("abc", 2), "ab\u2026");
  EXPECT_EQ(tasks::truncate_string_chars("\u00e9", 1), "\u00e9");
  EXPECT_EQ(tasks::truncate_string_chars("\u00e9\u00e9", 1), "\u00e9\u2026");
}

}  // namespace
}  // namespace tessellar::testing
