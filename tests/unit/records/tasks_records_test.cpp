/*
 * Pins how the task records are written as JSON and read back. The builder functions at the top
 * return fresh sample records, so the tests share no state and may run in any order. Filled
 * samples go through the shared generic checks, while the later tests compare exact texts, key
 * orders and refusal messages that are spelled out by hand. Refusals are checked on two routes
 * that differ: a value read from a parsed tree has its keys in byte order and each key once, while
 * a read of the raw text sees the written order, repeated keys and positions. A change to a key, a
 * default or the wording of an error therefore shows up here.
 */
#include "json/tree_text.hpp"
#include "records/tasks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/api.hpp"
#include "unit/records/record_cases.hpp"

namespace {

using namespace tessellar;
using records::BulkTaskUpdatePatchInput;
using records::TaskUpsertInput;
using tessellar::testing::check_generic_cases;
using tessellar::testing::payload_refusal;
using tessellar::testing::read_everywhere;
using tessellar::testing::without_position;

// ---- samples ------------------------------------------------------------------------------------

records::TaskSummary summary(const std::string& id) {
  // Sets the fields that carry a value and leaves the others at their defaults.
  // TaskSummary.WritesAbsentIdsAsNull takes its nulls, zeros and falses from those defaults, so a
  // further field set here changes the text that test expects.
  records::TaskSummary task;
  task.id = id;
  task.project_id = "project-1";
  task.number = "TSL-42";
  task.title = "Ship it";
  task.type = "feature";
  task.status = records::TaskStatus::ready;
  task.priority = "P2";
  task.assignee_type = "unassigned";
  task.whip_max_attempts = 3;
  // The two times differ in form, one with milliseconds and one without, and both must come out of
  // the writer unchanged.
  task.created_at = "2026-05-10T08:15:30.123+00:00";
  task.updated_at = "2026-05-10T08:15:31+00:00";
  return task;
}

// Builds on summary() and moves the optional ids, the counters and the flags away from their
// defaults, so that a field lost on the way out or back can be noticed. The child counters agree
// with each other: 1 completed, 1 in progress and 2 blocked make the 4 children.
records::TaskSummary full_summary(const std::string& id) {
  auto task = summary(id);
  task.description = "All of it";
  task.tags = {"backend", "urgent"};
  task.workflow_id = "workflow-development";
  task.current_lane_id = "lane-1";
  task.assignee_type = "agent";
  task.assignee_id = "agent-1";
  task.parent_task_id = "task-0";
  task.archived = true;
  task.comment_count = 5;
  task.unread_comment_count = 1;
  task.lane_run_count = 2;
  task.child_count = 4;
  task.completed_child_count = 1;
  task.in_progress_child_count = 1;
  task.blocked_child_count = 2;
  task.blocked_by_count = 1;
  task.blocking_count = 3;
  task.attachment_count = 1;
  task.dependency_blocked = true;
  task.active_lane_assignment_status = records::LaneAssignmentStatus::active;
  task.ready_for_dispatch = true;
  return task;
}

// The values are given by position in the order the record declares its fields. A field added or
// moved there has to be followed here, and two neighbouring strings in the wrong order would still
// compile.
records::TaskAttachment attachment() {
  return {"task-attachment-1", "task-1", "notes.txt", "text/plain", 5,
          "/s/notes.txt",      "cap",    "hello",     std::nullopt, "t0"};
}

// All ten values are strings given by position, so the compiler cannot notice a swapped pair; keep
// them in declaration order.
records::TaskRepository task_repository() {
  return {"task-1", "repo-1", "Web", "web", "/m/web", "main", "git@x:web.git", "remote", "/w/task-1/repos/web", "t0"};
}

// The two booleans stand side by side and are both true, so this sample cannot tell them apart if
// they are swapped.
records::TaskFileReference file_reference() {
  return {"task-file-reference-1", "task-1", "repo-1", "Web", "web", "src/a.ts", "/m/web/src/a.ts", true, true, "t0"};
}

// Filled by name from a default-constructed record, so the fields that are not mentioned keep
// their defaults and a new field does not disturb this sample.
records::TaskComment comment() {
  records::TaskComment c;
  c.id = "task-comment-1";
  c.task_id = "task-1";
  c.author = "Operator";
  c.origin_type = "user";
  c.message = "m";
  c.created_at = "t0";
  c.updated_at = "t0";
  return c;
}

// The lane, worker and status repeat what full_summary() sets for the current lane, the assignee
// and the active assignment, so a filled view describes one consistent task.
records::TaskLaneAssignment assignment() {
  records::TaskLaneAssignment a;
  a.id = "task-assignment-1";
  a.task_id = "task-1";
  a.workflow_id = "workflow-development";
  a.lane_id = "lane-1";
  a.worker_type = "agent";
  a.worker_id = "agent-1";
  a.status = records::LaneAssignmentStatus::active;
  a.started_at = "t0";
  a.created_at = "t0";
  a.updated_at = "t0";
  return a;
}

// Works for TaskDetail and AgentTaskContext alike because both have members of these names.
// Attachments are left to the callers, since the detail takes the whole attachment and the context
// takes its manifest. The repository ids are set here too, as they belong to the two views and not
// to TaskSummary.
template <class View>
void fill_collections(View& view) {
  view.repository_id = "repo-1";
  view.repository_ids = {"repo-1", "repo-2"};
  view.parent = summary("task-0");
  view.lineage = {summary("task-root"), summary("task-0")};
  view.children = {summary("task-2")};
  // The dependency names both tasks twice, once by id and once as a summary, in the same order:
  // task-3 first, then task-1. Keep each id in step with its summary when changing the sample.
  view.blocked_by = {{"dep-1", "task-3", "task-1", summary("task-3"), summary("task-1"), "t0"}};
  // An empty list among filled ones. The blocking_count of 3 in full_summary() is a separate field
  // that the samples do not derive from this list.
  view.blocking = {};
  view.task_repositories = {task_repository()};
  view.file_references = {file_reference()};
  view.comments = {comment()};
  view.todos = {{"todo-1", "task-1", "lane-1", "Write tests", false, "t0", "t1"}};
  view.lane_runs = {{"run-1", "task-1", "lane-1", "session-1", "success", "done", std::nullopt, "t0", "t1"}};
  view.lane_summaries = {{"lane-1", std::nullopt, "done", "success", false, "session-1", "t1"}};
  view.active_lane_assignment = assignment();
}

// Joins the filled summary, the shared collections, a whole attachment and one domain event into a
// detail.
records::TaskDetail full_detail() {
  records::TaskDetail detail;
  // Assigning through a reference to the base replaces the TaskSummary part alone and leaves the
  // members that TaskDetail adds as they are. A TaskSummary could not be assigned to the detail
  // directly.
  static_cast<records::TaskSummary&>(detail) = full_summary("task-1");
  fill_collections(detail);
  detail.attachments = {attachment()};
  records::DomainEvent event;
  event.id = "domain-event-1";
  event.sequence = 1;
  event.topic = "task.whip.sent";
  event.entity_type = "task";
  event.entity_id = "task-1";
  // The payload is free-form JSON, so it is parsed from text into a tree and then wrapped, instead
  // of being filled field by field.
  event.payload = json::JsonValue(json::parse_tree(R"({"count":1})"));
  event.created_at = "t0";
  detail.domain_events = {event};
  return detail;
}

// The agent's counterpart of full_detail(): the same task and collections, but with bounds and
// hints and without domain events.
records::AgentTaskContext full_context() {
  records::AgentTaskContext context;
  static_cast<records::TaskSummary&>(context) = full_summary("task-1");
  fill_collections(context);
  // The context stores manifests, so the attachment is converted first; the key order test relies
  // on this when it looks for preview text and expects none.
  context.attachments = {records::attachment_manifest(attachment())};
  // The total is made up and does not follow the single comment in the list. From 30 and the limit
  // the helper works out the rest: 8 included, 30 - 8 = 22 omitted, truncated true. The key order
  // test expects exactly these numbers, so a changed comments_limit breaks it.
  context.bounds.comments = records::make_bounded_collection_info(30, records::AgentTaskContextBounds::comments_limit);
  context.bounds.todos = records::make_bounded_collection_info(1, records::AgentTaskContextBounds::todos_limit);
  context.additional_data_hints = {"Task context is intentionally bounded for agent use."};
  return context;
}

// Gives all fifteen fields by position. The array form of the JSON input lists its elements in
// this same order, which helps when reading the array cases further down.
TaskUpsertInput full_upsert() {
  return {"Ship it", "All of it", "feature",  {"a", "b"}, "ready", "P1", "workflow-development", "lane-1", "agent",
          "agent-1", "repo-1",    {"repo-1"}, "task-0",   3,       false};
}

// Sets the five fields whose keys the reader insists on. The others stay at their defaults, which
// must equal what the reader fills in for absent keys.
TaskUpsertInput minimal_upsert() {
  TaskUpsertInput input;
  input.title = "a";
  input.type = "task";
  input.status = "draft";
  input.priority = "P2";
  input.assignee_type = "unassigned";
  return input;
}

// Lists the top-level keys of an object in the order they stand in the text; keys of nested
// objects are not visited.
std::vector<std::string> keys_in_written_order(const std::string& text) {
  // The ordered parse is essential. The plain tree sorts its keys, so a wrong order in the text
  // would go unseen.
  const auto tree = json::parse_ordered_tree(text);
  std::vector<std::string> keys;
  for (auto it = tree.begin(); it != tree.end(); ++it) keys.push_back(it.key());
  return keys;
}

// ---- generic cases ------------------------------------------------------------------------------

TEST(TaskRecords, GenericCases) {
  // Each call hands one filled record to the shared checks. Samples with many optional values are
  // preferred here, because an empty optional or list exercises less of the reader and writer.
  check_generic_cases(full_summary("task-1"));
  check_generic_cases(full_detail());
  check_generic_cases(full_context());
  check_generic_cases(full_context().bounds);
  check_generic_cases(full_upsert());
  // The last value is a tag list that is present but empty, which is not the same as no list. The
  // next sample has none, so both states pass through the checks.
  check_generic_cases(BulkTaskUpdatePatchInput{"ready", "P0", true, "user", "u", std::vector<std::string>{}});
  check_generic_cases(records::BulkTaskUpdateInput{{"t1", "t2"}, {"ready", {}, {}, {}, {}, std::nullopt}});
  check_generic_cases(records::BulkTaskUpdateResult{{"task-1"}, 1, {full_detail()}});
  check_generic_cases(records::TaskTodo{"todo-1", "task-1", "lane-1", "Write tests", true, "t0", "t1"});
  check_generic_cases(records::TaskTodoInput{"Write tests", "lane-1"});
  // The reference returned by front() points into a temporary detail. That temporary lives until
  // the end of the full expression, so it is still there during the call; binding the reference to
  // a name first would leave it dangling.
  check_generic_cases(full_detail().blocked_by.front());
  check_generic_cases(attachment());
  check_generic_cases(records::attachment_manifest(attachment()));
  check_generic_cases(records::TaskAttachmentInput{"a.png", "image/png", "aGVsbG8=", "shot"});
  check_generic_cases(file_reference());
  check_generic_cases(records::TaskFileReferenceInput{"repo-1", "src/a.ts"});
  check_generic_cases(task_repository());
  records::TaskBrowserSession browser{"browser-1", "task-1", "task-browser-1", "http://x",   "X",  true,
                                      4,           "t1",     "complete",       std::nullopt, "t0", "t1"};
  // The optional anchor must be created before the lines below write through it, as dereferencing
  // an empty optional is undefined.
  browser.last_selected_anchor.emplace();
  browser.last_selected_anchor->browser_session_id = "browser-1";
  browser.last_selected_anchor->url = "http://x";
  browser.last_selected_anchor->snapshot.tag_name = "div";
  check_generic_cases(browser);
  records::TaskPullRequestFile file{"repo-1", "Web",   "web", "renamed", "a.ts", "b.ts",
                                    "b.ts",   "mixed", 3,     2,         false,  "@@ -1 +1 @@"};
  records::TaskPullRequestRepository repository{
      "repo-1", "Web", "web", "changed", "/w/repos/web", "task_worktree", std::nullopt, "main", "base", "head", true,
      true,     1,     0,     1,         {file}};
  check_generic_cases(file);
  check_generic_cases(repository);
  check_generic_cases(records::TaskPullRequestDetail{"task-1", "t0", {repository}});
  records::TaskSummaryPage page;
  // The paging values fit together: 11 tasks at 10 a page leave one for a second page, so has_more
  // is true and next_page is 2. The returned count follows the one item in the sample and not the
  // page size.
  page.items = {full_summary("task-1")};
  page.total_count = 11;
  page.page = 1;
  page.page_size = 10;
  page.returned_count = 1;
  page.has_more = true;
  page.next_page = 2;
  check_generic_cases(page);
}

// The review's answer written a file at a time, each freed once written, is the text the detail's own writer gives:
// no repository, one, and two, one without files, and values that spell the lists' keys.
TEST(TaskPullRequestDetail, ReleasingWriterGivesTheDetailsOwnText) {
  // The last value spells a files key with its quotes and has line breaks around it. Inside a JSON
  // string the quotes are escaped, so a writer that looked for the bare key in its own output must
  // still not confuse the two.
  records::TaskPullRequestFile file{"repo-1", "Web",   "web", "modified", "a.ts", "a.ts",
                                    "a.ts",   "mixed", 3,     2,          false,  "+\"files\":[]\n-x"};
  records::TaskPullRequestRepository repository{"repo-1",
                                                "Web\"files\":[]",
                                                "web",
                                                "changed",
                                                "/w/repos/web",
                                                "task_worktree",
                                                std::nullopt,
                                                "main",
                                                "base",
                                                "head",
                                                true,
                                                true,
                                                1,
                                                0,
                                                1,
                                                {file, file}};
  // A copy is emptied, so the original keeps its two files and the third case below can place a
  // repository without files before one that has them.
  records::TaskPullRequestRepository empty = repository;
  empty.files.clear();
  for (const auto& repositories :
       std::vector<std::vector<records::TaskPullRequestRepository>>{{}, {repository}, {empty, repository}}) {
    records::TaskPullRequestDetail detail{"task-\"repositories\":[]", "t0", repositories};
    // The reference text has to be taken first, because the releasing writer empties the detail it
    // writes.
    std::string expected;
    json::write_text(expected, detail);
    // Starting from a filled string shows that the writer appends and keeps what is already there.
    std::string written = "prefix:";
    detail.write_json_releasing(written);
    EXPECT_EQ(written, "prefix:" + expected);
    // The release is part of the contract: after writing, the list itself is empty, not just the
    // files inside each repository.
    EXPECT_TRUE(detail.repositories.empty());
  }
}

// ---- statuses -----------------------------------------------------------------------------------

// The stored texts are what rows, the web UI and the remote API hold: each names its own status, nothing else names
// one.
TEST(TaskStatus, StoredTextsNameTheirStatusesAndNothingElse) {
  using enum records::TaskStatus;
  // The pairs are written out by hand so that a renamed text fails here instead of changing along
  // with the code. The loop cannot notice a status that is missing from this table, so a new one
  // has to be added to it.
  const std::vector<std::pair<std::string_view, records::TaskStatus>> named{
      {"draft", draft},         {"ready", ready},         {"in_progress", in_progress}, {"blocked", blocked},
      {"in_review", in_review}, {"completed", completed}, {"canceled", canceled}};
  // Each pair is checked in both directions, since the name lookup and the reverse lookup could
  // drift apart.
  for (const auto& [text, status] : named) {
    EXPECT_EQ(records::task_status_name(status), text);
    EXPECT_EQ(records::task_status_from_name(text), status) << text;
    // An event payload holds the text too.
    EXPECT_EQ(nlohmann::json(status), text);
  }
  // Near misses: the lookup does not fold case, trim blanks or accept a hyphen for an underscore.
  // The text "active" names a lane assignment status, not a task status.
  for (const char* text : {"", "Ready", "ready ", "done", "in-progress", "active"})
    EXPECT_FALSE(records::task_status_from_name(text)) << text;
}

// ---- writing ------------------------------------------------------------------------------------

TEST(TaskSummary, WritesAbsentIdsAsNull) {
  // Compares the whole text, so key order, spacing and the way absence is shown all count. An
  // unset id is written as null and an empty tag list as [], and neither key is left out.
  EXPECT_EQ(json::to_text(summary("task-1")),
            R"({"id":"task-1","projectId":"project-1","number":"TSL-42","title":"Ship it","description":null,)"
            R"("type":"feature","tags":[],"status":"ready","priority":"P2","workflowId":null,"currentLaneId":null,)"
            R"("assigneeType":"unassigned","assigneeId":null,"parentTaskId":null,"whipMaxAttempts":3,"archived":false,)"
            R"("commentCount":0,"unreadCommentCount":0,"laneRunCount":0,"childCount":0,"completedChildCount":0,)"
            R"("inProgressChildCount":0,"blockedChildCount":0,"blockedByCount":0,"blockingCount":0,)"
            R"("attachmentCount":0,"dependencyBlocked":false,"activeLaneAssignmentStatus":null,)"
            R"("readyForDispatch":false,"createdAt":"2026-05-10T08:15:30.123+00:00",)"
            R"("updatedAt":"2026-05-10T08:15:31+00:00"})");
}

// Comparing whole key lists catches a moved key as well as a missing or an extra one.
TEST(TaskViews, DetailAndAgentContextKeepTheirKeyOrder) {
  // The keys both views begin with. The repository keys stand between assigneeId and parentTaskId,
  // in the middle of the summary's own keys, so a view's text is not a summary followed by extra
  // keys. The two times are missing from this list because each view writes them later.
  const std::vector<std::string> head{"id",
                                      "projectId",
                                      "number",
                                      "title",
                                      "description",
                                      "type",
                                      "tags",
                                      "status",
                                      "priority",
                                      "workflowId",
                                      "currentLaneId",
                                      "assigneeType",
                                      "assigneeId",
                                      "repositoryId",
                                      "repositoryIds",
                                      "parentTaskId",
                                      "whipMaxAttempts",
                                      "archived",
                                      "commentCount",
                                      "unreadCommentCount",
                                      "laneRunCount",
                                      "childCount",
                                      "completedChildCount",
                                      "inProgressChildCount",
                                      "blockedChildCount",
                                      "blockedByCount",
                                      "blockingCount",
                                      "attachmentCount",
                                      "dependencyBlocked",
                                      "activeLaneAssignmentStatus",
                                      "readyForDispatch",
                                      "parent",
                                      "lineage",
                                      "children",
                                      "blockedBy",
                                      "blocking",
                                      "attachments",
                                      "taskRepositories",
                                      "fileReferences",
                                      "comments",
                                      "todos",
                                      "laneRuns",
                                      "laneSummaries"};
  // Domain events belong to the detail alone, and the times come last.
  auto detail_keys = head;
  detail_keys.insert(detail_keys.end(), {"domainEvents", "activeLaneAssignment", "createdAt", "updatedAt"});
  EXPECT_EQ(keys_in_written_order(json::to_text(full_detail())), detail_keys);

  // Here the times are followed by three keys of the context's own. The contextBounded key is
  // expected although full_context() never sets it.
  auto context_keys = head;
  context_keys.insert(context_keys.end(), {"activeLaneAssignment", "createdAt", "updatedAt", "contextBounded", "bounds",
                                           "additionalDataHints"});
  const std::string context = json::to_text(full_context());
  EXPECT_EQ(keys_in_written_order(context), context_keys);
  EXPECT_EQ(keys_in_written_order(json::to_text(full_context().bounds)),
            (std::vector<std::string>{"comments", "attachments", "fileReferences", "children", "blockedBy", "blocking",
                                      "todos", "laneRuns"}));
  // The top-level comments key is followed by a list and the one in the bounds by an object, so
  // this search can match the bounds entry alone.
  EXPECT_NE(context.find(R"("comments":{"totalCount":30,"includedCount":8,"omittedCount":22,"truncated":true})"),
            std::string::npos);
  // Attachments of the agent context carry no previews.
  EXPECT_EQ(context.find("previewText"), std::string::npos);
}

// ---- task input ---------------------------------------------------------------------------------

TEST(TaskUpsertInput, ReadsWithDefaultsAndWritesEveryKeyBack) {
  const auto minimal = read_everywhere<TaskUpsertInput>(
      R"({"title":"a","type":"task","status":"draft","priority":"P2","assigneeType":"unassigned"})");
  EXPECT_EQ(minimal, minimal_upsert());
  // Reading and writing are not mirror images: five keys go in and fifteen come out, with absent
  // optionals as null and absent lists as []. Null is also what an absent archived flag becomes,
  // so "not given" stays distinct from false.
  EXPECT_EQ(json::to_text(minimal),
            R"({"title":"a","description":null,"type":"task","tags":[],"status":"draft","priority":"P2",)"
            R"("workflowId":null,"currentLaneId":null,"assigneeType":"unassigned","assigneeId":null,)"
            R"("repositoryId":null,"repositoryIds":[],"parentTaskId":null,"whipMaxAttempts":null,"archived":null})");
  // Null is accepted for the optional values, a key that differs in case is skipped as unknown,
  // and -1 passes because reading checks the type of the number and not its range.
  EXPECT_EQ(read_everywhere<TaskUpsertInput>(
                R"({"title":"a","type":"task","status":"draft","priority":"P2","assigneeType":"unassigned",)"
                R"("tags":[],"assigneeId":null,"archived":null,"Title":"skipped","whipMaxAttempts":-1})")
                .whip_max_attempts,
            -1);
}

TEST(TaskUpsertInput, RefusesAsItsTableSays) {
  // Ends with a comma on purpose, so that a case can append one more pair and the closing brace.
  // The required keys are all present, which leaves the appended pair as the cause of the refusal.
  const std::string base =
      R"({"title":"a","type":"task","status":"draft","priority":"P2","assigneeType":"unassigned",)";
  struct Case {
    std::string text;
    std::string message;
  };
  // Missing keys are reported in field order, passing over those that may be absent. In the array
  // form the reported length is the position of the first element that could not be filled. With
  // three elements, the list at position 3 falls back to empty and status at position 4 fails,
  // hence 4. With eleven, repositoryIds at 11 falls back and parentTaskId at 12 fails, hence 12,
  // the same as with twelve elements. So an optional id may be absent from an object but not from
  // an array.
  const Case cases[] = {
      {"{}", "missing field `title`"},
      {R"({"title":"a"})", "missing field `type`"},
      {R"({"Title":"a","type":"task","status":"draft","priority":"P2","assigneeType":"user"})",
       "missing field `title`"},
      {R"({"title":"a","type":"task","priority":"P2","assigneeType":"user"})", "missing field `status`"},
      {R"({"type":"task","priority":"P2","assigneeType":"user"})", "missing field `title`"},
      {R"({"title":"a","type":"task","status":"draft","priority":"P2"})", "missing field `assigneeType`"},
      {base + R"("tags":null})", "invalid type: null, expected a sequence"},
      {base + R"("repositoryIds":[1]})", "invalid type: integer `1`, expected a string"},
      {base + R"("archived":"true"})", "invalid type: string \"true\", expected a boolean"},
      {base + R"("whipMaxAttempts":3.0})", "invalid type: floating point `3.0`, expected i64"},
      {base + R"("whipMaxAttempts":2.5})", "invalid type: floating point `2.5`, expected i64"},
      {base + R"("whipMaxAttempts":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"("task")", "invalid type: string \"task\", expected struct TaskUpsertInput"},
      {R"(["a",null,"task"])", "invalid length 4, expected struct TaskUpsertInput with 15 elements"},
      {R"(["a",null,"task",[],"draft","P2",null,null,"user",null,null])",
       "invalid length 12, expected struct TaskUpsertInput with 15 elements"},
      {R"(["a",null,"task",[],"draft","P2",null,null,"user",null,null,[]])",
       "invalid length 12, expected struct TaskUpsertInput with 15 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // This reads from a parsed tree and the next line from the raw text. The text reader appends a
    // position to its message, which is cut off so that the words can be compared.
    EXPECT_EQ(payload_refusal<TaskUpsertInput>(c.text), c.message);
    EXPECT_EQ(without_position(json::read_text<TaskUpsertInput>(c.text).error().message), c.message);
  }
  // A request body names the failing value's path.
  const auto body = json::read_body<TaskUpsertInput>(base + R"("repositoryIds":["r",7]})");
  ASSERT_FALSE(body.has_value());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // leaves the column open. The index in the path counts from zero: 7 is the second element.
  EXPECT_EQ(
      body.error().message.rfind("repositoryIds[1]: invalid type: integer `7`, expected a string at line 1 column ", 0),
      0u)
      << body.error().message;
}

// Desktop command arguments are read from the parsed invoke payload: keys in byte order.
TEST(TaskUpsertInput, AsADesktopArgumentTheFirstWrongKeyInByteOrderIsReported) {
  // The type key is written first, yet title is the one reported, because "ti" sorts before "ty".
  EXPECT_EQ(payload_refusal<TaskUpsertInput>(R"({"type":5,"title":7})"),
            "invalid type: integer `7`, expected a string");
  // By the same rule archived comes before title, so its error wins over the wrong title.
  EXPECT_EQ(payload_refusal<TaskUpsertInput>(
                R"({"title":7,"archived":"no","type":"task","status":"draft","priority":"P2","assigneeType":"user"})"),
            "invalid type: string \"no\", expected a boolean");
  // A wrong value is met while the keys are being read, before the reader finds that title and the
  // other required keys are missing.
  EXPECT_EQ(payload_refusal<TaskUpsertInput>(R"({"tags":5})"), "invalid type: integer `5`, expected a sequence");
  // A repeated key in the request text is held once, the last one winning.
  const auto last = json::read_payload<TaskUpsertInput>(json::parse_tree(
      R"({"title":"first","title":"last","type":"task","status":"draft","priority":"P2","assigneeType":"user"})"));
  ASSERT_TRUE(last.has_value()) << last.error().message;
  EXPECT_EQ(last->title, "last");
}

// ---- bulk update --------------------------------------------------------------------------------

TEST(BulkTaskUpdateInput, PatchKeepsNoneAndAnEmptyTagListApart) {
  using records::BulkTaskUpdateInput;
  // An empty patch is readable; whether it changes anything is a separate question that
  // sets_any_field answers.
  const auto empty = read_everywhere<BulkTaskUpdateInput>(R"({"taskIds":["t1"],"input":{}})");
  EXPECT_EQ(empty.input, BulkTaskUpdatePatchInput{});
  EXPECT_FALSE(empty.input.sets_any_field());
  // Null means the same as an absent key, so a null cannot express that a value is to be taken
  // away.
  EXPECT_EQ(read_everywhere<BulkTaskUpdateInput>(R"({"taskIds":["t1"],"input":{"assigneeId":null,"tags":null}})"),
            empty);
  // Each patch field may be missing, so the patch is readable even as an empty array.
  EXPECT_EQ(read_everywhere<BulkTaskUpdateInput>(R"([["t1"],[]])"), empty);

  // An empty list is present and counts as a change, in contrast to the null above. Code that
  // tests the list for emptiness instead of presence would lose this difference.
  const auto cleared = read_everywhere<BulkTaskUpdateInput>(R"({"taskIds":["t1"],"input":{"tags":[]}})");
  ASSERT_TRUE(cleared.input.tags.has_value());
  EXPECT_TRUE(cleared.input.tags->empty());
  EXPECT_TRUE(cleared.input.sets_any_field());

  // A patch array may stop early: the three elements fill status, priority and archived, and the
  // rest become none.
  const auto partial = read_everywhere<BulkTaskUpdatePatchInput>(R"(["ready",null,true])");
  EXPECT_EQ(partial.status, "ready");
  EXPECT_EQ(partial.archived, true);
  // The optionals are tested for presence here, so an assignee id that held an empty string would
  // fail this line too.
  EXPECT_FALSE(partial.assignee_type || partial.assignee_id || partial.tags);
  EXPECT_TRUE(read_everywhere<BulkTaskUpdatePatchInput>(R"({"assigneeType":"user"})").sets_any_field());

  struct Case {
    const char* text;
    const char* message;
  };
  // The outer input needs both of its fields, and null is refused for the patch although an empty
  // object is accepted. The last case gives the patch seven elements, one more than its six
  // fields, and is refused even though they are all null.
  const Case cases[] = {
      {R"({"taskIds":["t1"]})", "missing field `input`"},
      {R"({"input":{}})", "missing field `taskIds`"},
      {R"({"taskIds":["t1"],"input":null})", "invalid type: null, expected struct BulkTaskUpdatePatchInput"},
      {R"({"taskIds":"t1","input":{}})", "invalid type: string \"t1\", expected a sequence"},
      {R"({"taskIds":["t1"],"input":{"archived":"yes"}})", "invalid type: string \"yes\", expected a boolean"},
      {R"([])", "invalid length 0, expected struct BulkTaskUpdateInput with 2 elements"},
      {R"([["t1"]])", "invalid length 1, expected struct BulkTaskUpdateInput with 2 elements"},
      {R"([["t1"],[null,null,null,null,null,null,null]])", "invalid length 7, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(payload_refusal<BulkTaskUpdateInput>(c.text), c.message);
  }
}

// ---- todos, attachments, file references --------------------------------------------------------

TEST(TaskItemInputs, ReadAsTheirTablesSay) {
  // The record declares the description first and the lane second, which is the reverse of the
  // array form tested next.
  EXPECT_EQ(read_everywhere<records::TaskTodoInput>(R"({"description":"Write tests"})"),
            (records::TaskTodoInput{"Write tests", std::nullopt}));
  // The lane comes first in the array form: a lone value is the lane, and the description is missing.
  EXPECT_EQ(read_everywhere<records::TaskTodoInput>(R"([null,"Write tests"])"),
            (records::TaskTodoInput{"Write tests", std::nullopt}));
  EXPECT_EQ(read_everywhere<records::TaskTodoInput>(R"(["lane-1","Write tests"])").lane_id, "lane-1");
  EXPECT_EQ(payload_refusal<records::TaskTodoInput>(R"(["Write tests"])"),
            "invalid length 1, expected struct TaskTodoInput with 2 elements");
  // The content is kept as it stands: reading does not decode the data, so text that is not base64
  // still gives a record.
  EXPECT_EQ(read_everywhere<records::TaskAttachmentInput>(R"({"fileName":"a","mediaType":"m","base64Data":"%%"})"),
            (records::TaskAttachmentInput{"a", "m", "%%", std::nullopt}));
  // In the array form the caption may be null but not left off; the table below has the
  // three-element array that is refused with length 3.
  EXPECT_EQ(read_everywhere<records::TaskAttachmentInput>(R"(["a","m","%%",null])").caption, std::nullopt);
  // The path is likewise carried over character by character, without being resolved.
  EXPECT_EQ(read_everywhere<records::TaskFileReferenceInput>(R"({"repositoryId":"r","relativePath":"/etc/../x"})")
                .relative_path,
            "/etc/../x");

  // Holds a pointer to the refusal function, so that one table can mix record types. The
  // instantiations differ in the record they read but share this signature.
  struct Case {
    std::string (*error)(std::string_view);
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {payload_refusal<records::TaskTodoInput>, R"({"laneId":"lane-1"})", "missing field `description`"},
      // The lane takes none when the array ends before it; the description does not.
      {payload_refusal<records::TaskTodoInput>, R"([])",
       "invalid length 1, expected struct TaskTodoInput with 2 elements"},
      {payload_refusal<records::TaskTodoInput>, R"(null)", "invalid type: null, expected struct TaskTodoInput"},
      {payload_refusal<records::TaskAttachmentInput>, R"({"fileName":"a"})", "missing field `mediaType`"},
      {payload_refusal<records::TaskAttachmentInput>, R"({"mediaType":"m","base64Data":"x"})",
       "missing field `fileName`"},
      {payload_refusal<records::TaskAttachmentInput>, R"(["a","m","x"])",
       "invalid length 3, expected struct TaskAttachmentInput with 4 elements"},
      {payload_refusal<records::TaskAttachmentInput>,
       R"({"fileName":"a","mediaType":"m","base64Data":"x","caption":1})",
       "invalid type: integer `1`, expected a string"},
      {payload_refusal<records::TaskFileReferenceInput>, R"({"relativePath":"p"})", "missing field `repositoryId`"},
      {payload_refusal<records::TaskFileReferenceInput>, R"(["r"])",
       "invalid length 1, expected struct TaskFileReferenceInput with 2 elements"},
      {payload_refusal<records::TaskFileReferenceInput>, R"("src/a.ts")",
       "invalid type: string \"src/a.ts\", expected struct TaskFileReferenceInput"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error(c.text), c.message);
  }
  // The first caption is null and the second still counts as a repeat, so the reader has to
  // remember that it saw the key and not whether it got a value. This needs the text reader, as a
  // parsed tree would hold the key once.
  EXPECT_EQ(without_position(json::read_text<records::TaskAttachmentInput>(
                                 R"({"fileName":"a","mediaType":"m","base64Data":"x","caption":null,"caption":"c"})")
                                 .error()
                                 .message),
            "duplicate field `caption`");
}

}  // namespace
