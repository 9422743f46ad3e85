/*
 * Pins the JSON form of workflows, their lanes and task schedules: what is written, what is
 * accepted and the exact words of a refusal. Sample builders feed the shared generic checks and
 * the writing tests, and tables of inputs then drive the readers. The same input is often read as
 * raw text, as a request body and as a parsed tree, because the three agree on the record but not
 * on the message: text can add a position, a body also adds a path, and a tree has neither.
 * Schedule triggers get the most attention, since their tags select which fields are read next.
 */
#include "json/tree_text.hpp"
#include "records/workflows.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "json/api.hpp"
#include "unit/records/record_cases.hpp"

namespace {

using namespace tessellar;
using tessellar::testing::body_refusal;
using tessellar::testing::check_generic_cases;
using tessellar::testing::payload_refusal;
using tessellar::testing::text_refusal;
using ScheduleTime = records::TaskScheduleTimeTrigger;

// The values are positional, in the order in which the keys are written, and
// WritesEveryKeyInDeclaredOrder compares the result literally. A user lane has no entity id here;
// success ends the flow and failure leads back to lane-build.
records::WorkflowLane user_lane() {
  return {"lane-review", "review",     "Review", std::nullopt, 3,      "user",      std::nullopt, std::nullopt, false,
          false,         std::nullopt, "end",    std::nullopt, "lane", "lane-build"};
}

// Differs from user_lane() on purpose: a role with an id, both booleans true, a negative order,
// and a failure that goes to user_intervention without a target lane.
records::WorkflowLaneInput lane_input() {
  return {"lane-build", "build", "Build", "d",         -3,     "role",        "architect",
          "Go.",        true,    true,    "lane-plan", "lane", "lane-review", "user_intervention",
          std::nullopt};
}

// The nested braces follow two levels of choice: the trigger holds either a time or an event, and
// a time trigger holds one of its kinds.
records::TaskScheduleTrigger weekly() {
  return {ScheduleTime{ScheduleTime::Weekly{"09:30", "Europe/Berlin", {1, 3, 5}}}};
}
records::TaskScheduleTrigger daily() {
  return {ScheduleTime{ScheduleTime::Daily{"09:30", "UTC"}}};
}
records::TaskScheduleTrigger event(std::string key) {
  return {records::TaskScheduleEventTrigger{std::move(key)}};
}

// A schedule keeps its task as upsert input, so there is no id or number here; the fields left out
// are optional ones or lists.
records::TaskUpsertInput blueprint() {
  records::TaskUpsertInput task;
  task.title = "Nightly audit";
  task.type = "chore";
  task.tags = {"ops"};
  task.status = "ready";
  task.priority = "P2";
  task.assignee_type = "user";
  task.repository_ids = {"repo-1"};
  return task;
}

records::TaskScheduleSummary schedule_summary() {
  records::TaskScheduleSummary s;
  s.id = "task-schedule-1";
  s.project_id = "project-1";
  s.title = "Nightly audit";
  s.type = "chore";
  s.priority = "P2";
  s.workflow_id = "workflow-development";
  s.repository_ids = {"repo-1"};
  s.overlap_policy = "skip";
  s.trigger = weekly();
  // Agrees with weekly(): 07:30 at offset zero is 09:30 in Berlin, which is two hours ahead in
  // May. Change both together.
  s.next_fire_at = "2026-05-11T07:30:00+00:00";
  s.materialized_task_count = 4;
  s.open_materialized_task_count = 1;
  // The times are held as plain text, so short markers are enough for these checks.
  s.created_at = "a";
  s.updated_at = "b";
  return s;
}

// Passes one filled sample or more of each record to the shared checks. Where a record has
// alternatives, such as the two occurrences below, the samples take different sides.
TEST(WorkflowRecords, GenericCases) {
  check_generic_cases(user_lane());
  check_generic_cases(records::WorkflowDefinition{
      "workflow-development", "development", "Development", "d", false, {user_lane()}, "a", "b"});
  check_generic_cases(records::WorkflowSummary{"w", "s", "n", std::nullopt, true, 4, "a", "b"});
  // Five different numbers, so that two counters swapped between reading and writing would show.
  const records::WorkflowDeleteImpactReferenceCounts counts{1, 2, 3, 4, 5};
  check_generic_cases(counts);
  check_generic_cases(records::make_workflow_delete_impact("w", "W", counts));
  check_generic_cases(lane_input());
  check_generic_cases(records::WorkflowUpsertInput{"Delivery", "d", {lane_input()}});
  // The patch has fourteen values against the fifteen of the lane input, because it carries no
  // lane id. All of them are set here, including a false, which must survive as a value and not
  // turn into none.
  records::WorkflowLanePatchInput patch{"k",  "n",   "d",      1,      "agent",  "reviewer", "t",
                                        true, false, "lane-a", "lane", "lane-b", "end",      "lane-c"};
  check_generic_cases(patch);
  check_generic_cases(records::WorkflowLaneReorderInput{{"lane-b", "lane-a"}});
  // This occurrence comes from an event and was skipped, so it has an event id and a reason but no
  // time and no task. The one added to the detail below is the opposite: it has a time and a task.
  check_generic_cases(records::TaskScheduleOccurrence{"task-schedule-occurrence-1", "task-schedule-1",
                                                      "event:domain-event-9", std::nullopt, "domain-event-9", "skipped",
                                                      std::nullopt,
                                                      "Skipped because a previous scheduled task instance is still "
                                                      "open.",
                                                      "a", "b"});
  check_generic_cases(schedule_summary());
  records::TaskScheduleDetail detail;
  detail.id = "task-schedule-1";
  detail.trigger = event("task.created");
  detail.task_blueprint = blueprint();
  // Adds a default summary and then names it, which keeps the other fields at their defaults.
  detail.recent_materialized_tasks.emplace_back();
  detail.recent_materialized_tasks[0].id = "task-1";
  detail.recent_occurrences.push_back(
      {"o", "task-schedule-1", "time:t", "t", std::nullopt, "materialized", "task-1", std::nullopt, "a", "b"});
  check_generic_cases(detail);
  check_generic_cases(records::TaskScheduleUpsertInput{blueprint(), false, true, "create_another", daily()});
}

TEST(WorkflowRecords, WritesEveryKeyInDeclaredOrder) {
  EXPECT_EQ(json::to_text(user_lane()),
            R"({"id":"lane-review","key":"review","name":"Review","description":null,"order":3,)"
            R"("assignedEntityType":"user","assignedEntityId":null,"entryPromptTemplate":null,)"
            R"("useSeparateWorktree":false,"requireUserApprovalOnSuccess":false,"needsWorkTargetLaneId":null,)"
            R"("successTransitionType":"end","successTargetLaneId":null,"failureTransitionType":"lane",)"
            R"("failureTargetLaneId":"lane-build"})");
  const records::WorkflowSummary empty{"w", "s", "n", std::nullopt, false, 0, "a", "b"};
  EXPECT_EQ(json::to_text(empty),
            R"({"id":"w","slug":"s","name":"n","description":null,"archived":false,"laneCount":0,)"
            R"("createdAt":"a","updatedAt":"b"})");
  // An empty lane list must still be written as [], so that the key is there for whoever reads it.
  const records::WorkflowDefinition no_lanes{"w", "s", "n", std::nullopt, false, {}, "a", "b"};
  EXPECT_NE(json::to_text(no_lanes).find(R"("lanes":[])"), std::string::npos);

  // The detail inserts its three keys between the open count and the creation time.
  records::TaskScheduleDetail detail;
  detail.trigger = event("task.created");
  const std::string text = json::to_text(detail);
  // The searched pieces run across the seam between neighbouring keys, so they match only if the
  // keys stand directly next to each other. The zero and the empty creation time come from the
  // detail's defaults.
  EXPECT_NE(text.find(R"("openMaterializedTaskCount":0,"taskBlueprint":{)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("recentMaterializedTasks":[],"recentOccurrences":[],"createdAt":"")"), std::string::npos)
      << text;
}

TEST(WorkflowRecords, DeleteImpactNamesEachNonzeroCount) {
  struct Case {
    records::WorkflowDeleteImpactReferenceCounts counts;
    std::vector<std::string> messages;
  };
  // A count of zero gives no message, 1 gives the singular and larger counts the plural, with
  // "entry" becoming "entries". The messages keep the order of the counters: {1, 2, 0, 0, 0} gives
  // "1 task" and then "2 task schedules".
  const Case cases[] = {
      {{1, 2, 0, 0, 0}, {"1 task", "2 task schedules"}},
      {{0, 0, 0, 0, 0}, {}},
      {{0, 0, 1, 1, 1}, {"1 task lane assignment", "1 role queue entry", "1 agent queue entry"}},
      {{7, 1, 2, 3, 4},
       {"7 tasks", "1 task schedule", "2 task lane assignments", "3 role queue entries", "4 agent queue entries"}},
  };
  for (const auto& c : cases) {
    const auto impact = records::make_workflow_delete_impact("workflow-1", "Flow", c.counts);
    EXPECT_EQ(impact.blocker_messages, c.messages);
    // Deleting is allowed exactly when there is no message, so the all-zero row is the one that
    // expects true.
    EXPECT_EQ(impact.can_delete, c.messages.empty());
    EXPECT_EQ(impact.reference_counts, c.counts);
  }
  EXPECT_EQ(json::to_text(records::make_workflow_delete_impact("w", "W", {1, 2, 0, 0, 0})),
            R"({"workflowId":"w","workflowName":"W","canDelete":false,"referenceCounts":{"tasks":1,)"
            R"("taskSchedules":2,"taskLaneAssignments":0,"roleQueueEntries":0,"agentQueueEntries":0},)"
            R"("blockerMessages":["1 task","2 task schedules"]})");
}

// Text keeps the order in which the trigger is written, while the in-memory value sorts its keys.
// The reader must therefore cope with tags that do not come first.
TEST(ScheduleTriggers, WriteTheTagsFirstAndSortInMemory) {
  // Both tags and the body share one flat object. The time fields use underscores while the
  // event's key is spelled eventKey, so the spelling cannot be derived from one common rule.
  EXPECT_EQ(
      json::to_text(weekly()),
      R"({"type":"time","kind":"weekly","time_of_day":"09:30","timezone":"Europe/Berlin","days_of_week":[1,3,5]})");
  EXPECT_EQ(json::to_text(event("task.created")), R"({"type":"event","eventKey":"task.created"})");
  // In byte order the type lands last, behind the fields whose meaning depends on it.
  EXPECT_EQ(
      json::to_value(weekly()).get().dump(),
      R"({"days_of_week":[1,3,5],"kind":"weekly","time_of_day":"09:30","timezone":"Europe/Berlin","type":"time"})");
  // One trigger of each of the five time kinds and two event-free extremes of content: a day of 31
  // and, for the event, an empty key.
  const records::TaskScheduleTrigger all[] = {
      {ScheduleTime{ScheduleTime::Once{"2026-05-10T08:00:00+00:00", "UTC"}}},
      {ScheduleTime{ScheduleTime::EveryMinutes{15}}},
      daily(),
      weekly(),
      {ScheduleTime{ScheduleTime::Monthly{"07:00", "Asia/Tokyo", 31}}},
      event(""),
  };
  for (const auto& trigger : all) {
    const std::string text = json::to_text(trigger);
    SCOPED_TRACE(text);
    auto stored = json::read_text<records::TaskScheduleTrigger>(text);
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_EQ(*stored, trigger);
    // Feeds the sorted value straight back into the reader, which is the case where the tags come
    // after body fields.
    auto argument = json::read_payload<records::TaskScheduleTrigger>(json::to_value(trigger));
    ASSERT_TRUE(argument) << argument.error().message;
    EXPECT_EQ(*argument, trigger);
  }
}

// Reads inputs with the tags in different places, with unknown keys, with numbered kinds and in
// array form, and expects the same triggers as from the usual spelling.
TEST(ScheduleTriggers, ReadTagsAnywhereAndTheBodyFromWhatRemains) {
  struct Case {
    const char* input;
    records::TaskScheduleTrigger expected;
  };
  // A numeric kind is a zero-based position among once, everyMinutes, daily, weekly and monthly,
  // so 2 is daily and 4 is monthly. Reordering those variants would change what such input means.
  // Reading checks types and not calendar sense: day 40, day 0, -5 minutes, repeated days and
  // 4294967295, the largest u32, all pass. In the array form the tags come first and the body's
  // fields follow.
  const Case cases[] = {
      {R"({"time_of_day":"09:30","timezone":"UTC","kind":"daily","type":"time"})", daily()},
      {R"({"kind":"daily","type":"time","timezone":"UTC","time_of_day":"09:30","timeOfDay":"x"})", daily()},
      {R"({"type":"event","kind":"daily","eventKey":"task.created"})", event("task.created")},
      {R"({"type":"time","kind":2,"time_of_day":"09:30","timezone":"UTC"})", daily()},
      {R"({"type":"time","kind":4,"time_of_day":"07:00","timezone":"UTC","day_of_month":40})",
       {ScheduleTime{ScheduleTime::Monthly{"07:00", "UTC", 40}}}},
      {R"({"type":"time","kind":"monthly","time_of_day":"07:00","timezone":"UTC","day_of_month":0})",
       {ScheduleTime{ScheduleTime::Monthly{"07:00", "UTC", 0}}}},
      {R"({"type":"time","kind":"weekly","time_of_day":"t","timezone":"z","days_of_week":[]})",
       {ScheduleTime{ScheduleTime::Weekly{"t", "z", {}}}}},
      {R"({"type":"time","kind":"weekly","time_of_day":"t","timezone":"z","days_of_week":[9,9,4294967295]})",
       {ScheduleTime{ScheduleTime::Weekly{"t", "z", {9, 9, 4294967295u}}}}},
      {R"({"type":"time","kind":"everyMinutes","every_minutes":-5})", {ScheduleTime{ScheduleTime::EveryMinutes{-5}}}},
      {R"(["time","weekly","09:30","Europe/Berlin",[1,3,5]])", weekly()},
      {R"(["event","task.created"])", event("task.created")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto stored = json::read_text<records::TaskScheduleTrigger>(c.input);
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_EQ(*stored, c.expected);
    // The second read goes through a parsed tree, which has already sorted the keys of the same
    // input.
    auto argument = json::read_payload<records::TaskScheduleTrigger>(json::parse_tree(c.input));
    ASSERT_TRUE(argument) << argument.error().message;
    EXPECT_EQ(*argument, c.expected);
  }
  // A stray `kind` beside an event is dropped, not written back.
  EXPECT_EQ(
      json::to_text(*json::read_text<records::TaskScheduleTrigger>(R"({"type":"event","kind":"x","eventKey":"k"})")),
      R"({"type":"event","eventKey":"k"})");
}

// Covers errors of the outer tag, of the inner kind and of the body, since each is worded
// differently and not all carry a position.
TEST(ScheduleTriggers, RefuseWithTheirOwnWords) {
  struct Case {
    const char* input;
    const char* message;  // payload words; stored text adds a position only to errors outside the body
    bool positioned;
  };
  // A kind of 5 is one past the last position and fails by value, while -1 is no valid position at
  // all and fails by type. In the array form the type tag is taken off before the body is counted,
  // so ["event"] reports length 0 and ["event","a","b"] length 2. A whole number written as 31.0
  // is still a floating point value and is refused.
  const Case cases[] = {
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum TaskScheduleTrigger", true},
      {R"({"eventKey":"k"})", "missing field `type`", true},
      {R"({"type":"event","type":"event","eventKey":"k"})", "duplicate field `type`", true},
      {R"({"type":"Time","kind":"daily"})", "unknown variant `Time`, expected `time` or `event`", true},
      {R"({"type":"event"})", "missing field `eventKey`", false},
      {R"({"type":"time","eventKey":"k"})", "missing field `kind`", false},
      {R"({"type":"time","kind":"daily","kind":"daily","time_of_day":"t","timezone":"z"})", "duplicate field `kind`",
       false},
      {R"({"type":"time","kind":"Daily","time_of_day":"t","timezone":"z"})",
       "unknown variant `Daily`, expected one of `once`, `everyMinutes`, `daily`, `weekly`, `monthly`", false},
      {R"({"type":"time","kind":5})", "invalid value: integer `5`, expected variant index 0 <= i < 5", false},
      {R"({"type":"time","kind":-1})", "invalid type: integer `-1`, expected variant identifier", false},
      {R"({"type":"time","kind":"daily","timeOfDay":"09:30","timezone":"UTC"})", "missing field `time_of_day`", false},
      {R"({"type":"time","kind":"daily","time_of_day":"09:30"})", "missing field `timezone`", false},
      {R"({"type":"time","kind":"daily","time_of_day":"09:30","timezone":null})",
       "invalid type: null, expected a string", false},
      {R"({"type":"time","kind":"weekly","time_of_day":"t","timezone":"z","days_of_week":[-1]})",
       "invalid value: integer `-1`, expected u32", false},
      {R"({"type":"time","kind":"monthly","time_of_day":"t","timezone":"z","day_of_month":31.0})",
       "invalid type: floating point `31.0`, expected u32", false},
      {R"({"type":"time","kind":"once","timezone":"z"})", "missing field `at`", false},
      {R"(["event"])", "invalid length 0, expected struct TaskScheduleEventTrigger with 1 element", false},
      {R"(["event","a","b"])", "invalid length 2, expected 1 element in sequence", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // A parsed value holds each key once, so a repeated key is an error of text only.
    if (std::string_view(c.message).rfind("duplicate", 0) != 0) {
      EXPECT_EQ(payload_refusal<records::TaskScheduleTrigger>(c.input), c.message);
    }
    // Positioned cases are compared by prefix, leaving the column open. The others are compared
    // whole, which also proves that no position was added to them.
    const std::string stored = text_refusal<records::TaskScheduleTrigger>(c.input);
    if (c.positioned)
      EXPECT_EQ(stored.rfind(std::string(c.message) + " at line 1 column ", 0), 0u) << stored;
    else
      EXPECT_EQ(stored, c.message);
  }
  // In a request body a body's error stands under the trigger's path.
  const std::string body = body_refusal<records::TaskScheduleUpsertInput>(
      R"({"task":{"title":"t","type":"chore","status":"ready","priority":"P1","assigneeType":"user"},)"
      R"("oneShot":false,"overlapPolicy":"skip","trigger":{"type":"time","kind":"daily","time_of_day":"09:30"}})");
  // The path stops at the trigger and does not lead into its fields, and the position is added
  // although the same kind of error in a lone trigger has none.
  EXPECT_EQ(body.rfind("trigger: missing field `timezone` at line 1 column ", 0), 0u) << body;
}

// The schedule's own tag names its variant by a string only, at every entrance (unlike the time
// trigger's `kind`, which may also give the variant's position).
TEST(ScheduleTriggers, TheTypeTagMustBeAString) {
  // The third case shows that the rule also holds for the array form, where the tag is the first
  // element.
  const std::pair<const char*, std::string> cases[] = {
      {R"({"type":0,"eventKey":"k"})", "invalid type: integer `0`, expected variant identifier"},
      {R"({"type":1,"eventKey":"k"})", "invalid type: integer `1`, expected variant identifier"},
      {R"([0,"k"])", "invalid type: integer `0`, expected variant identifier"},
  };
  for (const auto& [input, message] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(payload_refusal<records::TaskScheduleTrigger>(input), message);
    const std::string stored = text_refusal<records::TaskScheduleTrigger>(input);
    EXPECT_EQ(stored.rfind(message + " at line 1 column ", 0), 0u) << stored;
  }
}

// Leaving enabled out and giving null must both end as none, so that the caller can still tell
// "not given" from false.
TEST(ScheduleInputs, EnabledIsOptionalAndTheRestRequired) {
  const std::string task =
      R"("task":{"title":"t","type":"chore","status":"ready","priority":"P1","assigneeType":"user"})";
  const std::string trigger = R"("trigger":{"type":"event","eventKey":"task.created"})";
  // The second variant brings its own trailing comma, so the same concatenation below gives valid
  // JSON with and without the key.
  for (const std::string& enabled : {std::string(), std::string(R"("enabled":null,)")}) {
    const std::string input = "{" + task + "," + enabled + R"("oneShot":true,"overlapPolicy":"skip",)" + trigger + "}";
    auto read = json::read_payload<records::TaskScheduleUpsertInput>(json::parse_tree(input));
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->enabled, std::nullopt);
    EXPECT_TRUE(read->one_shot);
    EXPECT_EQ(read->trigger, event("task.created"));
  }
  // The order of the missing-field errors follows the record: task, oneShot, overlapPolicy,
  // trigger, with enabled passed over. In [{}] the first element is read as the task and fails
  // there, before the array's length matters. With a complete task the same array is refused for
  // its length.
  const std::pair<std::string, std::string> cases[] = {
      {"{" + trigger + "}", "missing field `task`"},
      {"{" + task + R"(,"overlapPolicy":"skip",)" + trigger + "}", "missing field `oneShot`"},
      {"{" + task + R"(,"oneShot":null,"overlapPolicy":"skip",)" + trigger + "}",
       "invalid type: null, expected a boolean"},
      {"{" + task + R"(,"oneShot":false,)" + trigger + "}", "missing field `overlapPolicy`"},
      {"{" + task + R"(,"oneShot":false,"overlapPolicy":"skip"})", "missing field `trigger`"},
      {"{" + task + R"(,"oneShot":false,"overlapPolicy":"skip","trigger":{"type":"event"}})",
       "missing field `eventKey`"},
      {"[{}]", "missing field `title`"},
      {R"([{"title":"t","type":"c","status":"s","priority":"p","assigneeType":"user"}])",
       "invalid length 1, expected struct TaskScheduleUpsertInput with 5 elements"},
  };
  for (const auto& [input, message] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(payload_refusal<records::TaskScheduleUpsertInput>(input), message);
    // Only the beginning is compared, so the case does not fix whether or where a position
    // follows.
    const std::string text = text_refusal<records::TaskScheduleUpsertInput>(input);
    EXPECT_EQ(text.rfind(message, 0), 0u) << text;
  }
}

// Goes through the lane input, the workflow around it and the reorder input, as objects and as
// arrays, with the defaults and the refusals of each.
TEST(WorkflowInputs, ReadTheirKeysWithDefaultsOnlyForTheLaneBooleans) {
  // Words such as "robot", "next" and the empty text are accepted: reading asks for strings here
  // and does not compare them with known values.
  const std::string minimal =
      R"({"key":"k","name":"n","assignedEntityType":"robot","successTransitionType":"next","failureTransitionType":""})";
  auto lane = json::read_payload<records::WorkflowLaneInput>(json::parse_tree(minimal));
  ASSERT_TRUE(lane) << lane.error().message;
  EXPECT_FALSE(lane->use_separate_worktree);
  EXPECT_FALSE(lane->require_user_approval_on_success);
  EXPECT_EQ(lane->id, std::nullopt);
  EXPECT_EQ(lane->order, std::nullopt);
  EXPECT_EQ(lane->success_target_lane_id, std::nullopt);
  // Cutting off the last character removes the closing brace, so further keys can be appended. The
  // cases below use the same trick.
  auto with_id = json::read_text<records::WorkflowLaneInput>(minimal.substr(0, minimal.size() - 1) +
                                                             R"(,"id":"lane-x","order":-3})");
  ASSERT_TRUE(with_id) << with_id.error().message;
  EXPECT_EQ(with_id->id, "lane-x");
  EXPECT_EQ(with_id->order, -3);

  // The two booleans become false when absent but refuse null, unlike the optional fields. The
  // first five cases add one required key at a time, so each names the next one missing.
  const std::pair<std::string, std::string> lane_cases[] = {
      {R"({})", "missing field `key`"},
      {R"({"key":"k"})", "missing field `name`"},
      {R"({"key":"k","name":"n"})", "missing field `assignedEntityType`"},
      {R"({"key":"k","name":"n","assignedEntityType":"user"})", "missing field `successTransitionType`"},
      {R"({"key":"k","name":"n","assignedEntityType":"user","successTransitionType":"end"})",
       "missing field `failureTransitionType`"},
      {minimal.substr(0, minimal.size() - 1) + R"(,"useSeparateWorktree":null})",
       "invalid type: null, expected a boolean"},
      {minimal.substr(0, minimal.size() - 1) + R"(,"requireUserApprovalOnSuccess":null})",
       "invalid type: null, expected a boolean"},
      {minimal.substr(0, minimal.size() - 1) + R"(,"order":2.0})", "invalid type: floating point `2.0`, expected i64"},
      {minimal.substr(0, minimal.size() - 1) + R"(,"order":"2"})", "invalid type: string \"2\", expected i64"},
      {minimal.substr(0, minimal.size() - 1) + R"(,"id":"a","id":"b"})", "duplicate field `id`"},
      {R"(null)", "invalid type: null, expected struct WorkflowLaneInput"},
  };
  for (const auto& [input, message] : lane_cases) {
    SCOPED_TRACE(input);
    const std::string payload = payload_refusal<records::WorkflowLaneInput>(input);
    // A repeated key is a text-only error: a parsed value holds each key once.
    if (message.rfind("duplicate", 0) != 0) {
      EXPECT_EQ(payload, message);
    }
    const std::string text = text_refusal<records::WorkflowLaneInput>(input);
    EXPECT_EQ(text.rfind(message + " at line 1 column ", 0), 0u) << text;
  }

  // The array form: the two booleans may be left off only while nothing follows them.
  std::string elements[15] = {"null", "\"k\"", "\"n\"", "null",    "null", "\"user\"", "null", "null",
                              "true", "false", "null",  "\"end\"", "null", "\"end\"",  "null"};
  // Tries each prefix of the fifteen valid elements, from the empty array to the full one, so that
  // the length is the sole reason for a refusal.
  for (std::size_t n = 0; n <= 15; ++n) {
    std::string array = "[";
    for (std::size_t i = 0; i < n; ++i) array += (i ? "," : "") + elements[i];
    array += "]";
    SCOPED_TRACE(array);
    // Positions 8 and 9 are the two booleans. With eight elements both fall back to false and
    // position 10 is the first that cannot be filled, so the message says 10; nine elements give
    // the same. With seven, position 7 already fails and 7 is reported.
    const std::size_t reported = n >= 8 && n <= 10 ? 10 : n;
    const std::string expected =
        n == 15 ? "<read>"
                : "invalid length " + std::to_string(reported) + ", expected struct WorkflowLaneInput with 15 elements";
    EXPECT_EQ(payload_refusal<records::WorkflowLaneInput>(array), expected);
    const std::string text = text_refusal<records::WorkflowLaneInput>(array);
    EXPECT_EQ(text.rfind(expected, 0), 0u) << text;
  }

  // The helper returns "<read>" when nothing was refused. A workflow may thus be read without a
  // description and with no lanes, although the lanes key itself is required.
  EXPECT_EQ(payload_refusal<records::WorkflowUpsertInput>(R"({"name":"Delivery","lanes":[]})"), "<read>");
  const std::pair<const char*, std::string> workflow_cases[] = {
      {R"({"name":"Delivery"})", "missing field `lanes`"},
      {R"({"lanes":[]})", "missing field `name`"},
      {R"({"name":"Delivery","lanes":null})", "invalid type: null, expected a sequence"},
      {R"(["Delivery",null])", "invalid length 2, expected struct WorkflowUpsertInput with 3 elements"},
      {R"(null)", "invalid type: null, expected struct WorkflowUpsertInput"},
  };
  for (const auto& [input, message] : workflow_cases)
    EXPECT_EQ(payload_refusal<records::WorkflowUpsertInput>(input), message);
  // The first lane is complete and the second lacks its key, so the index in the path has
  // something to tell apart.
  const std::string second_lane_without_key = R"({"name":"W","lanes":[)" + minimal +
                                              R"(,{"name":"n","assignedEntityType":"user",)" +
                                              R"("successTransitionType":"end","failureTransitionType":"end"}]})";
  const std::string body = body_refusal<records::WorkflowUpsertInput>(second_lane_without_key);
  // The path ends at the lane because a missing key has no place of its own. A wrong value does
  // have one, so the order case below is reported under lanes[1].order.
  EXPECT_EQ(body.rfind("lanes[1]: missing field `key` at line 1 column ", 0), 0u) << body;
  EXPECT_EQ(payload_refusal<records::WorkflowUpsertInput>(second_lane_without_key), "missing field `key`");
  const std::string order_body = body_refusal<records::WorkflowUpsertInput>(
      R"({"name":"W","lanes":[)" + minimal + "," + minimal.substr(0, minimal.size() - 1) + R"(,"order":"2"}]})");
  EXPECT_EQ(order_body.rfind("lanes[1].order: invalid type: string \"2\", expected i64 at line 1 column ", 0), 0u)
      << order_body;

  // An empty list is readable; whether it fits the lanes of a workflow is not decided while
  // reading.
  EXPECT_EQ(payload_refusal<records::WorkflowLaneReorderInput>(R"({"laneIds":[]})"), "<read>");
  EXPECT_EQ(payload_refusal<records::WorkflowLaneReorderInput>(R"({"laneIds":null})"),
            "invalid type: null, expected a sequence");
  EXPECT_EQ(payload_refusal<records::WorkflowLaneReorderInput>(R"({})"), "missing field `laneIds`");
  EXPECT_EQ(payload_refusal<records::WorkflowLaneReorderInput>(R"([])"),
            "invalid length 0, expected struct WorkflowLaneReorderInput with 1 element");
  const std::string reorder = body_refusal<records::WorkflowLaneReorderInput>(R"({"laneIds":["lane-a",7]})");
  // The whole message is compared, column included: the 7 is the 22nd character of the input.
  EXPECT_EQ(reorder, "laneIds[1]: invalid type: integer `7`, expected a string at line 1 column 22");
}

// The patch separates "leave it" from "take it away" without a null state of its own: absent and
// null both read as none, and a blank text is handed on untrimmed.
TEST(WorkflowInputs, ALanePatchReadsNullAsNoneAndTakesABlankTextAsItIs) {
  using T = std::optional<std::string>;
  struct Case {
    const char* input;
    T name, description;
    std::optional<bool> approval;
    T owner, needs_work, success_target, failure_target;
  };
  // The id in the second row is not a patch field and is skipped like any unknown key. A false
  // approval must arrive as false, while null arrives as none. The last row spells out all
  // fourteen elements, with the name in second place.
  const Case cases[] = {
      {R"({})", {}, {}, {}, {}, {}, {}, {}},
      {R"({"name":null,"description":null,"useSeparateWorktree":null,"id":"lane-x"})", {}, {}, {}, {}, {}, {}, {}},
      {R"({"description":""})", {}, "", {}, {}, {}, {}, {}},
      // Null leaves the owner and the targets as they are; a blank text is what takes them away.
      {R"({"assignedEntityType":"user","assignedEntityId":null})", {}, {}, {}, {}, {}, {}, {}},
      {R"({"assignedEntityId":"reviewer","needsWorkTargetLaneId":" "})", {}, {}, {}, "reviewer", " ", {}, {}},
      {R"({"requireUserApprovalOnSuccess":false,"needsWorkTargetLaneId":null})", {}, {}, false, {}, {}, {}, {}},
      {R"({"requireUserApprovalOnSuccess":null})", {}, {}, {}, {}, {}, {}, {}},
      {R"({"successTransitionType":"end","successTargetLaneId":null,"failureTargetLaneId":"lane-a"})",
       {},
       {},
       {},
       {},
       {},
       {},
       "lane-a"},
      {R"(["k","N",null,null,null,null,null,null,null,null,null,null,null,null])", "N", {}, {}, {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto text = json::read_text<records::WorkflowLanePatchInput>(c.input);
    auto body = json::read_body<records::WorkflowLanePatchInput>(c.input);
    auto payload = json::read_payload<records::WorkflowLanePatchInput>(json::parse_tree(c.input));
    // Checked together before the loop below dereferences the three results, since a failed read
    // has no value to look at.
    ASSERT_TRUE(text && body && payload);
    // Iterates over pointers, so the three records are compared in place and not copied into the
    // list.
    for (const auto* read : {&*text, &*body, &*payload}) {
      EXPECT_EQ(read->name, c.name);
      EXPECT_EQ(read->description, c.description);
      EXPECT_EQ(read->require_user_approval_on_success, c.approval);
      EXPECT_EQ(read->assigned_entity_id, c.owner);
      EXPECT_EQ(read->needs_work_target_lane_id, c.needs_work);
      EXPECT_EQ(read->success_target_lane_id, c.success_target);
      EXPECT_EQ(read->failure_target_lane_id, c.failure_target);
    }
  }
  EXPECT_EQ(payload_refusal<records::WorkflowLanePatchInput>(R"({"assignedEntityId":5})"),
            "invalid type: integer `5`, expected a string");
  // Although each field may be null, the array form needs all fourteen elements. The bulk task
  // patch is different, as its array may stop early.
  EXPECT_EQ(payload_refusal<records::WorkflowLanePatchInput>(R"(["k","n",null])"),
            "invalid length 3, expected struct WorkflowLanePatchInput with 14 elements");
  EXPECT_EQ(payload_refusal<records::WorkflowLanePatchInput>(R"("x")"),
            "invalid type: string \"x\", expected struct WorkflowLanePatchInput");
}

}  // namespace
