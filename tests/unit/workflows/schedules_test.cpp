// Task schedules: fire times in named zones, the checks of a saved schedule, and the pass that makes their tasks, on
// real database files and the system's zoneinfo.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/app_state.hpp"
#include "core/domain_events.hpp"
#include "core/ids.hpp"
#include "json/api.hpp"
#include "unit/tasks/task_fixture.hpp"
#include "workflows/schedule_commands.hpp"
#include "workflows/schedule_processing.hpp"
#include "workflows/schedule_times.hpp"
#include "workflows/task_schedules.hpp"

namespace tessellar::workflows {
namespace {

using records::TaskScheduleTimeTrigger;
using records::TaskScheduleTrigger;

// A bad text is reported without stopping the test, since a fatal gtest assertion cannot be used
// in a function that returns a value. The caller then goes on with the default instant.
Instant schedules_test_at(std::string_view text) {
  auto at = parse_instant(text);
  EXPECT_TRUE(at) << text;
  return at.value_or(Instant{});
}

// Reads the trigger through the same JSON reading as the API types, so the cases state their
// triggers in wire form. A text that can't be read is reported and yields a default trigger.
TaskScheduleTrigger schedules_test_trigger(std::string_view json_text) {
  auto trigger = json::read_text<TaskScheduleTrigger>(json_text);
  EXPECT_TRUE(trigger) << json_text << ": " << (trigger ? "" : trigger.error().message);
  return trigger.value_or(TaskScheduleTrigger{});
}

// Each case feeds one trigger and one instant to the calculation and compares the result as UTC
// text, with no database or current clock involved.
TEST(ScheduleFireTimes, NextFireInNamedZonesAcrossDaylightSaving) {
  struct Case {
    const char* trigger;
    const char* after;
    const char* expected;  // "" for none
  };
  // Expected values are local times turned into UTC. Berlin is at +1 in January, so 09:00 there is
  // 08:00 UTC: asked at 07:59 the answer is the same day, asked at exactly 08:00 it is the next.
  // In the March gap 02:30 does not exist and the fire moves to 03:00 summer time, 01:00 UTC. In
  // the October fold the first 02:30 is still at +2, giving 00:30 UTC.
  const Case cases[] = {
      // Strictly later than `after`.
      {R"({"type":"time","kind":"daily","time_of_day":"09:00","timezone":"Europe/Berlin"})",
       "2026-01-05T07:59:00+00:00", "2026-01-05T08:00:00+00:00"},
      {R"({"type":"time","kind":"daily","time_of_day":" 09:00 ","timezone":" Europe/Berlin "})",
       "2026-01-05T08:00:00+00:00", "2026-01-06T08:00:00+00:00"},
      // Berlin's gap (02:00 -> 03:00) fires at its end; its fold (03:00 -> 02:00) at the first pass.
      {R"({"type":"time","kind":"daily","time_of_day":"02:30","timezone":"Europe/Berlin"})",
       "2026-03-28T23:00:00+00:00", "2026-03-29T01:00:00+00:00"},
      {R"({"type":"time","kind":"daily","time_of_day":"02:30","timezone":"Europe/Berlin"})",
       "2026-10-24T22:00:00+00:00", "2026-10-25T00:30:00+00:00"},
      // The day after the fold, standard time.
      {R"({"type":"time","kind":"daily","time_of_day":"02:30","timezone":"Europe/Berlin"})",
       "2026-10-25T00:30:00+00:00", "2026-10-26T01:30:00+00:00"},
      // New York: gap 02:00 -> 03:00 on 8 March, fold 02:00 -> 01:00 on 1 November.
      {R"({"type":"time","kind":"daily","time_of_day":"02:30","timezone":"America/New_York"})",
       "2026-03-08T05:00:00+00:00", "2026-03-08T07:00:00+00:00"},
      {R"({"type":"time","kind":"daily","time_of_day":"01:30","timezone":"America/New_York"})",
       "2026-11-01T04:00:00+00:00", "2026-11-01T05:30:00+00:00"},
      // The first 01:30 is taken even when `after` lies between the two passes: the second is not a new day.
      {R"({"type":"time","kind":"daily","time_of_day":"01:30","timezone":"America/New_York"})",
       "2026-11-01T05:45:00+00:00", "2026-11-02T06:30:00+00:00"},
      // Past the last transition written in the file, the zone's rule carries on.
      {R"({"type":"time","kind":"daily","time_of_day":"02:30","timezone":"Europe/Berlin"})",
       "2040-03-24T23:00:00+00:00", "2040-03-25T01:00:00+00:00"},
      {R"({"type":"time","kind":"weekly","time_of_day":"09:00","timezone":"UTC","days_of_week":[1]})",
       "2026-01-05T09:00:00+00:00", "2026-01-12T09:00:00+00:00"},
      {R"({"type":"time","kind":"weekly","time_of_day":"09:00","timezone":"America/New_York","days_of_week":[0,6]})",
       "2026-01-05T09:00:00+00:00", "2026-01-10T14:00:00+00:00"},
      // The monthly clamp: the month's last day when it is shorter, back to the day after.
      {R"({"type":"time","kind":"monthly","time_of_day":"10:00","timezone":"UTC","day_of_month":31})",
       "2026-01-31T10:00:00+00:00", "2026-02-28T10:00:00+00:00"},
      {R"({"type":"time","kind":"monthly","time_of_day":"10:00","timezone":"UTC","day_of_month":31})",
       "2026-02-28T10:00:00+00:00", "2026-03-31T10:00:00+00:00"},
      {R"({"type":"time","kind":"monthly","time_of_day":"10:00","timezone":"UTC","day_of_month":31})",
       "2028-01-31T10:00:00+00:00", "2028-02-29T10:00:00+00:00"},
      {R"({"type":"time","kind":"monthly","time_of_day":"10:00","timezone":"UTC","day_of_month":30})",
       "2026-02-15T00:00:00+00:00", "2026-02-28T10:00:00+00:00"},
      {R"({"type":"time","kind":"monthly","time_of_day":"10:00","timezone":"UTC","day_of_month":30})",
       "2026-02-28T10:00:00+00:00", "2026-03-30T10:00:00+00:00"},
      {R"({"type":"time","kind":"once","at":"2020-01-01T00:00:00Z","timezone":"UTC"})", "2026-01-01T00:00:00+00:00",
       "2020-01-01T00:00:00+00:00"},
      {R"({"type":"time","kind":"once","at":"2026-06-01T12:00:00+02:00","timezone":"UTC"})",
       "2026-01-01T00:00:00+00:00", "2026-06-01T10:00:00+00:00"},
      {R"({"type":"time","kind":"everyMinutes","every_minutes":15})", "2026-01-01T10:07:12.5+00:00",
       "2026-01-01T10:22:12.500+00:00"},
      {R"({"type":"event","eventKey":"task.created"})", "2026-01-01T00:00:00+00:00", ""},
  };
  // Three kinds behave differently from the wall-clock ones. A once trigger returns its own
  // instant even when that is already past, so it can still come due. An everyMinutes trigger
  // counts from `after` without rounding to the clock: 10:07:12.5 plus 15 minutes is 10:22:12.5.
  // An event trigger succeeds with no time at all.
  for (const auto& c : cases) {
    auto next = next_time_fire_at(schedules_test_trigger(c.trigger), schedules_test_at(c.after));
    ASSERT_TRUE(next) << c.trigger << ": " << next.error().text;
    // The outer result says whether the calculation worked and the inner optional whether there is
    // a next time, hence the two dereferences.
    EXPECT_EQ(*next ? core::format_iso(**next) : "", c.expected) << c.trigger << " after " << c.after;
  }
}

TEST(ScheduleFireTimes, ZoneNamesAreMatchedExactlyAndOffsetsFollowTheRules) {
  // None of these may resolve: names in the wrong case or with a trailing space, files that lie
  // among the zone files without being named zones, a path leading out of the directory, and a
  // bare abbreviation. Exact matching has to be checked by the lookup itself, as a file system may
  // ignore case.
  for (const char* name :
       {"europe/berlin", "Europe/Berlin ", "posixrules", "../etc/passwd", "", "zone.tab", "localtime", "PST"})
    EXPECT_FALSE(locate_time_zone(name)) << name;
  auto berlin = locate_time_zone("Europe/Berlin");
  ASSERT_TRUE(berlin) << berlin.error().text;
  EXPECT_EQ(utc_offset_at(**berlin, schedules_test_at("2026-01-15T12:00:00Z")), std::chrono::hours(1));
  EXPECT_EQ(utc_offset_at(**berlin, schedules_test_at("2026-07-15T12:00:00Z")), std::chrono::hours(2));
  // Far beyond the transitions a zone file usually lists, so the summer offset must come from the
  // zone's continuing rule.
  EXPECT_EQ(utc_offset_at(**berlin, schedules_test_at("2099-07-15T12:00:00Z")), std::chrono::hours(2));
  EXPECT_TRUE(locate_time_zone("UTC"));
  // Older alias names are accepted as well as the region and city form.
  EXPECT_TRUE(locate_time_zone("US/Eastern"));

  // The system's current rules, newer than the zone data ICU carries: Mexico ended daylight saving in 2022,
  // Greenland moved to -02 with summer time in 2023; New York's rule carries on past the file's last transition.
  struct OffsetCase {
    const char* zone;
    const char* at;
    // Expected offset from UTC in whole hours, negative to the west.
    int hours;
  };
  // July and December or January are paired where a zone still changes its clocks: New York in
  // 2060 is at -4 and then -5, Nuuk at -1 and then -2. Mexico City stays at -6 in July, in 2060
  // too, so no summer time may be carried on for it.
  for (const auto& c :
       {OffsetCase{"America/Mexico_City", "2026-07-15T12:00:00Z", -6},
        OffsetCase{"America/Nuuk", "2026-07-15T12:00:00Z", -1}, OffsetCase{"America/Nuuk", "2026-01-15T12:00:00Z", -2},
        OffsetCase{"America/Mexico_City", "2060-07-15T12:00:00Z", -6},
        OffsetCase{"America/New_York", "2060-07-15T12:00:00Z", -4},
        OffsetCase{"America/New_York", "2060-12-15T12:00:00Z", -5}}) {
    auto zone = locate_time_zone(c.zone);
    ASSERT_TRUE(zone) << c.zone;
    EXPECT_EQ(utc_offset_at(**zone, schedules_test_at(c.at)), std::chrono::hours(c.hours)) << c.zone << " " << c.at;
  }

  // The message quotes the name as it was given, outer spaces included, with the quotes and the
  // newline escaped so that it stays on one line. Trimming alone would not save this name, as its
  // case and inner quotes are wrong too.
  auto bad = read_trigger_zone(" europe/\"berlin\"\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text,
            "trigger.timezone: Unknown timezone \" europe/\\\"berlin\\\"\\n\": failed to parse timezone");
}

// Tests save a schedule, push its due time into the past, run a pass at a fixed instant and then
// read back the schedule, task and occurrence rows. The app state supplies the log and is passed
// to each run of the pass.
class ScheduleStoreTest : public testing::TaskServiceTest {
 protected:
  // The log lives under the fixture's own root, known only once the base fixture is set up.
  void SetUp() override {
    TaskServiceTest::SetUp();
    state_holder_ = std::make_unique<core::AppState>(nullptr, root_);
  }

  // Returns the input unsaved, so a test can spoil or change single fields before creating or
  // updating a schedule with it.
  records::TaskScheduleUpsertInput schedule_input(std::string_view trigger_json,
                                                  std::string policy = "create_another") {
    records::TaskScheduleUpsertInput in;
    in.task = input("Nightly check");
    in.overlap_policy = std::move(policy);
    in.trigger = schedules_test_trigger(trigger_json);
    return in;
  }

  // Loads the schedule again after creating it, so tests start from what was stored and not from
  // what the create call returned.
  PersistedTaskSchedule make(std::string_view trigger_json, std::string policy = "create_another") {
    auto made = create_task_schedule(db_, "project-a", schedule_input(trigger_json, std::move(policy)));
    EXPECT_TRUE(made) << (made ? "" : made.error().text);
    auto loaded = load_schedule(db_, made ? made->id : "");
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().text);
    return loaded.value_or(PersistedTaskSchedule{});
  }

  // Makes the schedule due at a fixed instant in the past.
  void make_due(const std::string& id, const std::string& at = "2026-01-05T08:00:00+00:00") {
    // Changes only the stored due time. The trigger stays as it was, so the pass still works out
    // the following fire time from it. Setting an instant that was already handled imitates a pass
    // that stopped before advancing.
    exec("UPDATE task_schedules SET next_fire_at = '" + at + "' WHERE id = '" + id + "'");
  }

  // Reads the first column of the first row. A statement that can't be prepared gives -1, which no
  // expected count equals.
  std::int64_t count(const std::string& sql) {
    auto stmt = db_.prepare(sql);
    EXPECT_TRUE(stmt && stmt->step().value_or(false)) << sql;
    return stmt ? stmt->column_int64(0) : -1;
  }

  // By default the pass runs at 09:00, one hour after the default due time of `make_due`.
  TaskScheduleProcessResult pass(std::string_view now = "2026-01-05T09:00:00+00:00") {
    return process_due_task_schedules(db_, state(), schedules_test_at(now));
  }

  // Writes an event straight to the event store. Only the topic, project and payload vary, as
  // these are what the event tests turn on.
  void record(const std::string& topic, const std::optional<std::string>& project,
              nlohmann::json payload = nlohmann::json::object()) {
    auto done = core::record_event(db_, {project, topic, "thing", "thing-1", json::JsonValue(std::move(payload))});
    ASSERT_TRUE(done) << done.error().text;
  }

  std::unique_ptr<core::AppState> state_holder_;
  // Valid only after `SetUp`, which creates the object behind it.
  core::AppState& state() { return *state_holder_; }
};

TEST_F(ScheduleStoreTest, InputsAreCheckedInOrderAndNormalised) {
  constexpr const char* daily = R"({"type":"time","kind":"daily","time_of_day":"09:00","timezone":"UTC"})";
  struct Case {
    // Only the start of the message is compared, because some messages go on with the parser's own
    // detail.
    std::string policy, title, trigger, error_prefix;
  };
  // Several cases are wrong in more than one place on purpose: the message that comes back shows
  // which check ran first. For example, "Nope" with day 7 reports the zone, so the zone is checked
  // before the days.
  const Case cases[] = {
      // The policy before the blueprint, the blueprint before the trigger.
      {"Skip", "", R"({"type":"time","kind":"daily","time_of_day":"09:00","timezone":"Nowhere"})",
       "overlapPolicy: Expected skip or create_another."},
      {"skip", "", R"({"type":"time","kind":"daily","time_of_day":"09:00","timezone":"Nowhere"})", "title: "},
      // Time of day before the zone for wall-clock kinds; the zone before `at` for once.
      {"skip", "t", R"({"type":"time","kind":"daily","time_of_day":"24:00","timezone":"Nowhere"})",
       "trigger.timeOfDay: Expected HH:MM time: "},
      {"skip", "t", R"({"type":"time","kind":"once","at":"soon","timezone":"Nowhere"})",
       "trigger.timezone: Unknown timezone \"Nowhere\": failed to parse timezone"},
      {"skip", "t", R"({"type":"time","kind":"once","at":" 2026-01-01T00:00:00Z","timezone":"UTC"})",
       "trigger.at: Expected an RFC3339 datetime: "},
      {"skip", "t", R"({"type":"time","kind":"daily","time_of_day":"09:00:30","timezone":"UTC"})",
       "trigger.timeOfDay: Expected HH:MM time: "},
      {"skip", "t", R"({"type":"time","kind":"weekly","time_of_day":"09:00","timezone":"UTC","days_of_week":[]})",
       "trigger.daysOfWeek: Expected one or more days between 0 (Sunday) and 6 (Saturday)."},
      {"skip", "t", R"({"type":"time","kind":"weekly","time_of_day":"09:00","timezone":"Nope","days_of_week":[7]})",
       "trigger.timezone: Unknown timezone \"Nope\""},
      {"skip", "t", R"({"type":"time","kind":"weekly","time_of_day":"09:00","timezone":"UTC","days_of_week":[1,7]})",
       "trigger.daysOfWeek: "},
      {"skip", "t", R"({"type":"time","kind":"monthly","time_of_day":"09:00","timezone":"UTC","day_of_month":0})",
       "trigger.dayOfMonth: Expected a day between 1 and 31."},
      {"skip", "t", R"({"type":"time","kind":"monthly","time_of_day":"09:00","timezone":"UTC","day_of_month":32})",
       "trigger.dayOfMonth: "},
      {"skip", "t", R"({"type":"time","kind":"everyMinutes","every_minutes":0})",
       "trigger.everyMinutes: Must be at least 1 minute."},
      {"skip", "t", R"({"type":"event","eventKey":"  "})", "trigger.eventKey: Event trigger key is required."},
  };
  for (const auto& c : cases) {
    auto in = schedule_input(c.trigger, c.policy);
    // Replaces the valid title of the shared input, so that a blueprint error can be combined with
    // a bad trigger.
    in.task.title = c.title;
    auto made = create_task_schedule(db_, "project-a", in);
    ASSERT_FALSE(made) << c.trigger;
    EXPECT_TRUE(made.error().text.starts_with(c.error_prefix)) << made.error().text;
  }
  // No refused input may leave a row behind, whichever check stopped it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_schedules"), 0);

  // The policy is trimmed before it is compared, though its case must match: "Skip" was refused
  // above.
  auto in = schedule_input(daily, " create_another ");
  // A finished and archived blueprint is saved as ready and not archived, so the tasks made from
  // it start out open.
  in.task.status = "completed";
  in.task.archived = true;
  auto made = create_task_schedule(db_, "project-a", in);
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_EQ(made->overlap_policy, "create_another");
  EXPECT_EQ(made->task_blueprint.status, "ready");
  EXPECT_EQ(made->task_blueprint.archived, std::optional<bool>(false));
  EXPECT_EQ(made->materialized_task_count, 0);
  // Creation works from the real clock, so the date varies from run to run and only the time of
  // day can be checked.
  EXPECT_TRUE(made->next_fire_at && made->next_fire_at->ends_with("T09:00:00+00:00")) << *made->next_fire_at;
  EXPECT_EQ(create_task_schedule(db_, "nope", in).error().text, "Project nope was not found");
  EXPECT_EQ(get_task_schedule(db_, "task-schedule-0").error().text,
            "Unable to load task schedule task-schedule-0: Query returned no rows");
}

TEST_F(ScheduleStoreTest, SkipHoldsBackWhileATaskIsOpenAndCreateAnotherDoesNot) {
  constexpr const char* daily = R"({"type":"time","kind":"daily","time_of_day":"08:00","timezone":"UTC"})";
  // The two schedules differ only in their overlap policy, so any difference between them later
  // comes from it.
  const auto skip = make(daily, "skip");
  const auto another = make(daily, "create_another");
  make_due(skip.id);
  make_due(another.id);
  auto first = pass();
  // Neither schedule has an open task yet, so the skip policy has nothing to hold back for and
  // both make one.
  EXPECT_EQ(first.task_ids.size(), 2u);
  EXPECT_EQ(first.schedule_ids.size(), 2u);
  auto reloaded = load_schedule(db_, skip.id);
  ASSERT_TRUE(reloaded);
  // Advanced from the pass's instant, not from the due time it handled.
  EXPECT_EQ(reloaded->next_fire_at, "2026-01-06T08:00:00+00:00");
  // The instant of the pass is stored here, 09:00, not the due time of 08:00.
  EXPECT_EQ(reloaded->last_fired_at, "2026-01-05T09:00:00+00:00");

  // A due time other than 08:00 is needed: an occurrence is known by its schedule and due time, so
  // repeating 08:00 would count as already handled and test nothing.
  make_due(skip.id, "2026-01-05T08:30:00+00:00");
  make_due(another.id, "2026-01-05T08:30:00+00:00");
  auto second = pass();
  ASSERT_EQ(second.task_ids.size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE source_schedule_id = '" + another.id + "'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE source_schedule_id = '" + skip.id + "'"), 1);
  auto detail = get_task_schedule(db_, skip.id);
  ASSERT_TRUE(detail);
  // A skip is told through the same field as an error, yet it still counts as handled: the due
  // time moves on to the next day and is not tried again.
  EXPECT_EQ(detail->last_error, std::string(overlap_skip_reason));
  // The newest occurrence comes first, so index 0 is the skipped one at 08:30 and not the
  // materialized one at 08:00.
  EXPECT_EQ(detail->recent_occurrences.at(0).status, "skipped");
  EXPECT_EQ(detail->next_fire_at, "2026-01-06T08:00:00+00:00");
  EXPECT_EQ(detail->open_materialized_task_count, 1);

  // Once the open task is done, the next due time makes a task again.
  exec("UPDATE tasks SET status = 'completed' WHERE source_schedule_id = '" + skip.id + "'");
  // Again a new due time, for the same reason as 08:30 before.
  make_due(skip.id, "2026-01-05T08:45:00+00:00");
  EXPECT_EQ(pass().task_ids.size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE source_schedule_id = '" + skip.id + "'"), 2);
}

TEST_F(ScheduleStoreTest, AnOccurrenceIsNeverMaterialisedTwice) {
  const auto s = make(R"({"type":"time","kind":"daily","time_of_day":"08:00","timezone":"UTC"})");
  make_due(s.id);
  // Marking the occurrence fails after the task row went in: the task goes with it.
  exec(
      "CREATE TRIGGER schedules_test_refuse_mark BEFORE UPDATE ON task_schedule_occurrences WHEN NEW.status = "
      "'materialized' BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
  auto failed = pass();
  EXPECT_TRUE(failed.task_ids.empty());
  // The task insert and the marking of the occurrence succeed or fail together. If the task stayed
  // without the mark, the next pass would make a second one for the same due time.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 0);
  auto detail = get_task_schedule(db_, s.id);
  ASSERT_TRUE(detail);
  ASSERT_EQ(detail->recent_occurrences.size(), 1u);
  // The failure itself is kept although the task was rolled back, so it can be seen on the
  // schedule.
  EXPECT_EQ(detail->recent_occurrences[0].status, "failed");
  EXPECT_EQ(detail->next_fire_at, "2026-01-05T08:00:00+00:00");  // still due
  EXPECT_TRUE(detail->last_error && detail->last_error->find("disk is full") != std::string::npos);

  exec("DROP TRIGGER schedules_test_refuse_mark");
  auto retried = pass();
  // The due time was left in place, so the next pass retries it without any further action, and
  // success clears the last error.
  ASSERT_EQ(retried.task_ids.size(), 1u);
  detail = get_task_schedule(db_, s.id);
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->recent_occurrences.at(0).status, "materialized");
  EXPECT_EQ(detail->recent_occurrences.at(0).task_id, retried.task_ids[0]);
  EXPECT_EQ(detail->last_error, std::nullopt);

  // A pass that ended after making the task but before advancing only advances.
  make_due(s.id);
  // The occurrence for 08:00 is already marked as materialized. The pass recognises it and makes
  // no task.
  EXPECT_TRUE(pass().task_ids.empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 1);
  // One event for the whole test: the rolled-back try left none, and the pass that only advanced
  // added none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM domain_events WHERE topic = 'task.created'"), 1);
}

TEST_F(ScheduleStoreTest, OneShotAndOnceSchedulesAreConsumed) {
  auto in = schedule_input(R"({"type":"time","kind":"daily","time_of_day":"08:00","timezone":"UTC"})");
  // Makes a repeating daily trigger fire a single time, so it should end in the same state as a
  // once trigger.
  in.one_shot = true;
  auto one_shot = create_task_schedule(db_, "project-a", in);
  ASSERT_TRUE(one_shot);
  const auto once = make(R"({"type":"time","kind":"once","at":"2026-01-05T08:00:00+00:00","timezone":"UTC"})");
  // Only the one-shot schedule needs this. Its next fire time was taken from the real clock, while
  // the once trigger is already due through its own `at`.
  make_due(one_shot->id);
  EXPECT_EQ(pass().task_ids.size(), 2u);
  for (const auto& id : {one_shot->id, once.id}) {
    auto s = load_schedule(db_, id);
    ASSERT_TRUE(s);
    // Consumed means three things together: disabled, stamped with the instant of the pass, and
    // without a next fire time. The last keeps it out of later passes, even the one a year on.
    EXPECT_FALSE(s->enabled);
    EXPECT_EQ(s->consumed_at, "2026-01-05T09:00:00+00:00");
    EXPECT_EQ(s->next_fire_at, std::nullopt);
  }
  EXPECT_TRUE(pass("2027-01-01T00:00:00+00:00").task_ids.empty());

  // An update re-arms a consumed schedule.
  auto rearmed = update_task_schedule(db_, one_shot->id, in);
  ASSERT_TRUE(rearmed) << rearmed.error().text;
  // The same input is saved again, so the update alone brings the schedule back, with a fire time
  // worked out afresh.
  EXPECT_TRUE(rearmed->enabled);
  EXPECT_TRUE(rearmed->next_fire_at);
}

TEST_F(ScheduleStoreTest, EventSchedulesReadEventsInOrderFromTheLastOneHandled) {
  record("custom.topic", std::nullopt);  // before the save: never fires
  const auto s = make(R"({"type":"event","eventKey":"custom.topic"})");
  // Event schedules have no due time; each pass looks for new matching events instead.
  EXPECT_EQ(s.next_fire_at, std::nullopt);
  EXPECT_TRUE(pass().task_ids.empty());

  // Of the five events from here on, two match. This one belongs to the schedule's own project,
  // and the fourth has no project, which does not stop a match, and a blank schedule id, which is
  // treated as none. The other three fail on their project, their source schedule or their topic.
  record("custom.topic", "project-a");
  record("custom.topic", "project-b");                                              // another project's
  record("custom.topic", std::nullopt, {{"sourceScheduleId", "task-schedule-1"}});  // made by a schedule
  record("custom.topic", std::nullopt, {{"sourceScheduleId", " "}});
  record("other.topic", std::nullopt);
  // The first matching event fails to make its task; the next one succeeds in the same pass.
  exec(
      "CREATE TRIGGER schedules_test_refuse_first BEFORE INSERT ON tasks WHEN (SELECT COUNT(*) FROM "
      "task_schedule_occurrences) = 1 BEGIN SELECT RAISE(ABORT, 'not now'); END");
  // The refusal applies while exactly one occurrence row exists. That holds when the first event's
  // task goes in. By the second event there are two rows, because the failed occurrence is kept,
  // so that insert passes.
  auto first = pass();
  EXPECT_EQ(first.task_ids.size(), 1u);
  exec("DROP TRIGGER schedules_test_refuse_first");
  // The failed event was not passed over: the next pass makes its task, and the handled one is not made again.
  auto second = pass();
  // Progress can't be a simple "last event seen" here: the later event is done while the earlier
  // one is still owed. The materialized occurrence is what keeps the later event from making
  // another task.
  EXPECT_EQ(second.task_ids.size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE source_schedule_id = '" + s.id + "'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_schedule_occurrences WHERE status = 'materialized'"), 2);
  EXPECT_TRUE(pass().task_ids.empty());

  // Its own task.created events carry sourceScheduleId: a schedule on that topic does not feed on them.
  const auto on_created = make(R"({"type":"event","eventKey":"task.created"})");
  // Events from before the save are not picked up, so the ones the first schedule caused have no
  // effect here either.
  EXPECT_TRUE(pass().task_ids.empty());
  create(input("By hand"));
  // Carries no sourceScheduleId, so it counts as an outside event and makes exactly one task.
  record("task.created", "project-a");
  EXPECT_EQ(pass().task_ids.size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE source_schedule_id = '" + on_created.id + "'"), 1);
}

TEST_F(ScheduleStoreTest, CommandFailuresAreLoggedAndSuccessesRecorded) {
  core::AppState& state_ = state();
  // The commands take an app handle rather than the database, since they also log failures and
  // record events around the plain store calls.
  core::AppHandle app(state_, nullptr);
  auto bad = schedule_input(R"({"type":"event","eventKey":"x"})", "never");
  auto refused = commands::create_task_schedule(app, "project-a", bad);
  ASSERT_FALSE(refused);
  // The caller gets the store's message unchanged. Only the log entry adds which project or
  // schedule it concerned.
  EXPECT_EQ(refused.error().text, "overlapPolicy: Expected skip or create_another.");
  auto entries = state_.log_entries();
  ASSERT_FALSE(entries.empty());
  // Log entries are listed newest first, so `front()` is the entry just written; the failed delete
  // below relies on this too.
  EXPECT_EQ(entries.front().target, "task.schedule.created.failed");
  EXPECT_EQ(entries.front().message,
            "task schedule for project project-a failed to create: overlapPolicy: Expected skip or create_another.");
  EXPECT_EQ(commands::delete_task_schedule(app, "task-schedule-9").error().text,
            "Unable to load task schedule task-schedule-9: Query returned no rows");
  EXPECT_EQ(state_.log_entries().front().message,
            "task schedule task-schedule-9 failed to delete: Unable to load task schedule task-schedule-9: Query "
            "returned no rows");

  auto in = schedule_input(R"({"type":"event","eventKey":"x"})");
  in.enabled = false;
  auto made = commands::create_task_schedule(app, "project-a", in);
  ASSERT_TRUE(made) << made.error().text;
  auto deleted = commands::delete_task_schedule(app, made->id);
  ASSERT_TRUE(deleted) << deleted.error().text;
  auto events = core::list_events(db_);
  ASSERT_TRUE(events);
  // One event for the create and one for the delete. The two refused commands before them were
  // only logged.
  ASSERT_EQ(events->size(), 2u);
  // Compared as dumped text. nlohmann::json keeps object keys sorted by default, so the
  // alphabetical order here does not depend on the order in which they were set.
  EXPECT_EQ((*events)[0].payload.get().dump(),
            R"({"enabled":false,"scheduleId":")" + made->id + R"(","title":"Nightly check","triggerType":"event"})");
  // The delete command is given only an id, yet its event names the project and the title, so both
  // have to be read before the row is gone.
  EXPECT_EQ((*events)[1].project_id, std::optional<std::string>("project-a"));
  EXPECT_EQ((*events)[1].payload.get().dump(), R"({"scheduleId":")" + made->id + R"(","title":"Nightly check"})");
  auto listed = commands::list_task_schedules(std::string("missing"));
  // An unknown project is an error and not an empty list, so a mistyped id can't look like a
  // project without schedules.
  EXPECT_EQ(listed.error().text, "Project missing was not found");
}

}  // namespace
}  // namespace tessellar::workflows
