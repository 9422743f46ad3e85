/*
 * Runs one pass over the stored task schedules, first the time schedules that are due and then the
 * event schedules with unread domain events. Either kind is turned into an occurrence row under a
 * key derived from the due instant or the event, and a task is made through that row, so a
 * repeated pass finds the same row instead of making a second task. A time schedule advances, and
 * an event cursor moves, only past occurrences that are dealt with; a failed one is met again
 * later. Passes share their state through the database, apart from an in-memory record that limits
 * repeated failure logs. A failure in one schedule is logged and does not stop the others.
 */
#include "workflows/schedule_processing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/app_events.hpp"
#include "core/app_state.hpp"
#include "core/database.hpp"
#include "core/domain_events.hpp"
#include "core/ids.hpp"
#include "core/sql.hpp"
#include "core/sqlite.hpp"
#include "core/task_status_sql.hpp"
#include "core/text.hpp"
#include "tasks/tasks.hpp"

namespace tessellar::workflows {

namespace {

using Kind = MaterializeOutcome::Kind;

// The application's last logged failure of each schedule: its text and when.
struct ScheduleFailureLog {
  // Guards `last`; hold it for every read or write of the map.
  std::mutex mutex;
  // Keyed by schedule id. The transparent comparator lets a string_view be looked up without
  // building a string, and the steady clock keeps the ten minutes unaffected by changes to the
  // system time.
  std::map<std::string, std::pair<std::string, std::chrono::steady_clock::time_point>, std::less<>> last;
};

// A schedule that fails at every pass is logged again only when its failure changes or ten minutes went by.
void log_schedule_failure(core::AppState& state, std::string_view schedule_id, const std::string& error) {
  auto& logged = state.part<ScheduleFailureLog>();
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(logged.mutex);
    auto it = logged.last.find(schedule_id);
    // The stored time is that of the last logged failure, not the last seen one. With the same
    // error at minute 0, 5 and 10, minute 5 is silent and leaves the entry alone, so minute 10 is
    // logged again.
    if (it != logged.last.end() && it->second.first == error && now - it->second.second < std::chrono::minutes(10))
      return;
    logged.last[std::string(schedule_id)] = {error, now};
  }
  // Logged after the lock's scope has ended, so the mutex is held for the map work alone.
  state.log("error", "task.schedule.process.failed",
            fmt::format("Task schedule {} failed to process: {}", schedule_id, error));
}

// Collects the first column of every row before returning, so the caller can change the queried
// table without a read still open on it. An empty `now` means the query takes no parameter;
// otherwise it is bound to ?1. A failure midway drops the ids read so far.
core::Outcome<std::vector<std::string>> read_ids(const Connection& db, std::string_view sql, std::string_view now,
                                                 std::string_view what) {
  auto stmt = db.prepare(sql);
  if (!stmt) return core::with_context(stmt.error(), fmt::format("Unable to prepare {} query", what));
  if (!now.empty()) {
    if (auto bound = stmt->bind(1, now); !bound)
      return core::with_context(bound.error(), fmt::format("Unable to query {}", what));
  }
  std::vector<std::string> ids;
  while (true) {
    auto row = stmt->step();
    if (!row) return core::with_context(row.error(), fmt::format("Unable to read {}", what));
    if (!*row) break;
    ids.push_back(stmt->column_text(0));
  }
  return ids;
}

// "pending" and "failed" are not final: an occurrence in either status is tried again when a pass
// meets it, while a final one must not make another task.
bool is_final(const records::TaskScheduleOccurrence& occurrence) {
  return occurrence.status == "materialized" || occurrence.status == "skipped";
}

// Writes the "task.created" domain event for a task made by a schedule. The sourceScheduleId in
// the payload is what candidate_events looks for, so dropping or renaming it would let event
// schedules react to tasks that schedules made. A missing workflow or lane is written as JSON null
// and the key stays.
void record_task_created(const Connection& db, const records::TaskDetail& task, std::string_view schedule_id,
                         std::string_view occurrence_id) {
  nlohmann::json payload = {{"taskId", task.id},
                            {"taskNumber", task.number},
                            {"status", task.status},
                            {"workflowId", task.workflow_id ? nlohmann::json(*task.workflow_id) : nlohmann::json()},
                            {"laneId", task.current_lane_id ? nlohmann::json(*task.current_lane_id) : nlohmann::json()},
                            {"sourceScheduleId", schedule_id},
                            {"sourceScheduleOccurrenceId", occurrence_id}};
  core::record_change_event(db,
                            {task.project_id, "task.created", "task", task.id, json::JsonValue(std::move(payload))});
}

// A due time schedule; the ids it made or changed go into `out`.
core::Outcome<void> process_time_schedule(const Connection& db, std::string_view id, Instant now,
                                          TaskScheduleProcessResult& out) {
  // The id list was read before any schedule of this pass was handled, so the row is loaded afresh
  // and its conditions are checked again here.
  auto schedule = load_schedule(db, id);
  if (!schedule) return std::unexpected(schedule.error());
  // Listed before the checks, so a schedule that fails below is still reported as changed; its
  // last_error may have been rewritten.
  out.schedule_ids.emplace_back(id);
  if (!schedule->enabled || schedule->consumed_at || !schedule->next_fire_at) return {};
  const auto due = parse_instant(*schedule->next_fire_at);
  if (!due)
    return core::failure(
        fmt::format("Unable to parse next_fire_at for schedule {}: input contains invalid characters", id));
  if (*due > now) return {};
  // The key comes from the due instant and not from `now`, so every retry of the same firing finds
  // the same occurrence however late it runs.
  auto occurrence =
      get_or_create_occurrence(db, id, "time:" + core::format_iso(*due), schedule->next_fire_at, std::nullopt);
  if (!occurrence) return std::unexpected(occurrence.error());
  // The task or the skip was stored by an earlier pass, but the schedule was not advanced after
  // it. Only the advance is made up for here; without a task id the update keeps the last one
  // recorded.
  if (is_final(*occurrence)) return update_schedule_post_time_trigger(db, *schedule, now, std::nullopt, std::nullopt);
  auto outcome = TESSELLAR_TRY(materialize_occurrence(db, *schedule, occurrence->id));
  switch (outcome.kind) {
    case Kind::materialized:
      out.task_ids.push_back(outcome.text);
      return update_schedule_post_time_trigger(db, *schedule, now, outcome.text, std::nullopt);
    case Kind::skipped:
      return update_schedule_post_time_trigger(db, *schedule, now, std::nullopt, outcome.text);
    case Kind::failed:
      // Not advanced: the schedule stays due and the next pass meets the same occurrence again.
      if (auto marked = mark_occurrence(db, occurrence->id, "failed", std::nullopt, outcome.text); !marked)
        return marked;
      // The text is kept on the occurrence and on the schedule, and then returned as a failure so
      // that the caller logs it.
      if (auto noted = update_schedule_error(db, id, outcome.text); !noted) return noted;
      return core::failure(outcome.text);
  }
  return {};
}

// One unread domain event. `from_schedule` is true when its payload names a source schedule.
struct CandidateEvent {
  std::int64_t sequence = 0;
  std::string id, created_at;
  bool from_schedule = false;
};

// Reads the events of one topic past the cursor, in sequence order, which the cursor logic of
// process_event_schedule relies on. Events without a project reach schedules of every project.
// json_valid is tested first because SQLite's JSON functions raise an error on malformed text, and
// one bad payload would then fail the whole read.
core::Outcome<std::vector<CandidateEvent>> candidate_events(const Connection& db, const PersistedTaskSchedule& schedule,
                                                            std::string_view event_key, std::int64_t after_sequence) {
  auto fail = [&](const core::Failure& e) {
    return core::with_context(e, fmt::format("Unable to read domain events for task schedule {}", schedule.id));
  };
  auto stmt = db.prepare(
      "SELECT sequence, id, created_at, CASE WHEN json_valid(payload_json) AND json_type(payload_json, "
      "'$.sourceScheduleId') = 'text' THEN json_extract(payload_json, '$.sourceScheduleId') END FROM domain_events "
      "WHERE topic = ?1 AND sequence > ?2 AND (project_id IS NULL OR project_id = ?3) ORDER BY sequence ASC");
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind_all(event_key, after_sequence, schedule.project_id); !bound) return fail(bound.error());
  std::vector<CandidateEvent> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    // The column is NULL when the payload is malformed or the field is not text; a blank id counts
    // as no source as well.
    const auto source = stmt->column_optional_text(3);
    out.push_back(CandidateEvent{stmt->column_int64(0), stmt->column_text(1), stmt->column_text(2),
                                 source && !core::trim_white_space(*source).empty()});
  }
  return out;
}

// Moves the cursor forward only: the last_event_sequence condition leaves the row alone when it
// already stands at or past `sequence`.
core::Outcome<void> write_event_cursor(const Connection& db, std::string_view schedule_id, std::int64_t sequence,
                                       std::string_view now) {
  auto stmt = TESSELLAR_TRY(db.prepare(
      "UPDATE task_schedule_event_cursors SET last_event_sequence = ?2, updated_at = ?3 WHERE schedule_id = ?1 AND "
      "last_event_sequence < ?2"));
  return stmt.run_with(schedule_id, sequence, now);
}

// An event schedule with new events after its cursor. The cursor moves over events in sequence order and stops
// before the first one whose task could not be made, so that event is read again at the next pass.
core::Outcome<void> process_event_schedule(const Connection& db, std::string_view id, std::int64_t cursor, Instant now,
                                           TaskScheduleProcessResult& out) {
  auto schedule = load_schedule(db, id);
  if (!schedule) return std::unexpected(schedule.error());
  const auto* trigger = std::get_if<records::TaskScheduleEventTrigger>(&schedule->trigger.value);
  if (!schedule->enabled || schedule->consumed_at || !trigger) return {};
  // All unread events are read into memory first, since handling them writes to the database.
  auto events = TESSELLAR_TRY(candidate_events(db, *schedule, trigger->event_key, cursor));
  const std::string now_text = core::format_iso(now);
  // Starts at the old cursor, so a pass that gets over no event writes no cursor.
  std::int64_t reached = cursor;
  bool blocked = false;
  std::optional<std::string> first_failure;
  std::vector<std::string> made;
  // Handles one event. False goes on to the next, true ends the loop after a one-shot schedule has
  // fired, and an error ends it without counting the event as passed.
  auto handle = [&](const CandidateEvent& event) -> core::Outcome<bool> {  // true: stop
    // Events caused by schedules get no occurrence but the cursor still passes them. Without this
    // a schedule listening for "task.created" would be set off by its own tasks, endlessly.
    if (event.from_schedule) return false;
    auto occurrence = TESSELLAR_TRY(get_or_create_occurrence(db, id, "event:" + event.id, event.created_at, event.id));
    // Needed after a blocked pass: events behind the failed one were already handled but are read
    // again, because the cursor stayed in front of the failure.
    if (is_final(occurrence)) return false;
    auto outcome = TESSELLAR_TRY(materialize_occurrence(db, *schedule, occurrence.id));
    // A failed task blocks the cursor but not the later events. With the cursor at 10 and events
    // 11, 12 and 13, a failure at 12 leaves the cursor at 11 while 13 still makes its task; the
    // next pass reads 12 and 13 again and finds 13 final.
    if (outcome.kind == Kind::failed) {
      TESSELLAR_TRY(mark_occurrence(db, occurrence.id, "failed", std::nullopt, outcome.text));
      TESSELLAR_TRY(update_schedule_error(db, id, outcome.text));
      blocked = true;
      if (!first_failure) first_failure = outcome.text;
      return false;
    }
    std::optional<std::string> task, error;
    if (outcome.kind == Kind::materialized) {
      task = outcome.text;
      made.push_back(outcome.text);
    } else {
      error = outcome.text;
    }
    // Written for each event that made a task or was skipped; a skip reason ends up in the
    // schedule's last_error. For a one-shot schedule either result uses it up.
    TESSELLAR_TRY(mark_schedule_fired(db, id, now, task, error, schedule->one_shot));
    return schedule->one_shot;
  };
  core::Outcome<void> result;
  for (const auto& event : events) {
    auto stop = handle(event);
    if (!stop) {
      result = std::unexpected(stop.error());
      break;
    }
    // Set before the stop test, so the event that consumed a one-shot schedule is passed as well.
    // Once `blocked` is set it stays set, and the cursor cannot jump over the failed event.
    if (!blocked) reached = event.sequence;
    if (*stop) break;
  }
  // Runs even after the loop broke off with an error, so events completed before it are not read
  // again. An error of the write itself is reported only when there is no earlier one to hide.
  if (reached > cursor) {
    if (auto moved = write_event_cursor(db, id, reached, now_text); !moved && result)
      result =
          core::with_context(moved.error(), fmt::format("Unable to move the event cursor of task schedule {}", id));
  }
  if (!made.empty()) {
    out.task_ids.insert(out.task_ids.end(), made.begin(), made.end());
    out.schedule_ids.emplace_back(id);
  }
  // An error that ended the loop takes precedence; otherwise the first failed task speaks for the
  // whole schedule.
  if (result && first_failure) return core::failure(*first_failure);
  return result;
}

// std::unique drops only neighbouring duplicates, so the sort must come first; it also gives the
// ascending order the result promises.
void sort_unique(std::vector<std::string>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

}  // namespace

// Looks an occurrence up by schedule and key. A missing row is a success with an empty optional,
// which get_or_create_occurrence takes as its cue to insert; a failure means the query or the
// reading of the row went wrong.
core::Outcome<std::optional<records::TaskScheduleOccurrence>> load_schedule_occurrence(
    const Connection& db, std::string_view schedule_id, std::string_view occurrence_key) {
  auto fail = [&](const core::Failure& e) {
    return core::with_context(
        e, fmt::format("Unable to load occurrence {} for task schedule {}", occurrence_key, schedule_id));
  };
  auto stmt =
      db.prepare(fmt::format("SELECT {} FROM task_schedule_occurrences WHERE schedule_id = ?1 AND occurrence_key = ?2",
                             occurrence_row_columns));
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind_all(schedule_id, occurrence_key); !bound) return fail(bound.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<records::TaskScheduleOccurrence>{};
  auto occurrence = read_occurrence_row(*stmt);
  if (!occurrence) return fail(core::Failure{core::FailureCode::failed, occurrence.error().text});
  return std::optional<records::TaskScheduleOccurrence>{std::move(*occurrence)};
}

// Finds the occurrence for a key or inserts it as "pending". For an existing row `scheduled_at`
// and `event_id` are ignored and its status is returned as stored, so callers must check for a
// final one.
core::Outcome<records::TaskScheduleOccurrence> get_or_create_occurrence(const Connection& db,
                                                                        std::string_view schedule_id,
                                                                        std::string_view occurrence_key,
                                                                        const std::optional<std::string>& scheduled_at,
                                                                        const std::optional<std::string>& event_id) {
  auto existing = TESSELLAR_TRY(load_schedule_occurrence(db, schedule_id, occurrence_key));
  if (existing) return std::move(*existing);
  const std::string now = core::now_iso();
  auto stmt = db.prepare(
      "INSERT INTO task_schedule_occurrences (id, schedule_id, occurrence_key, scheduled_at, event_id, status, "
      "task_id, error, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 'pending', NULL, NULL, ?6, ?6)");
  core::Outcome<void> done = stmt ? stmt->run_with(core::generate_id("task-schedule-occurrence"), schedule_id,
                                                   occurrence_key, scheduled_at, event_id, now)
                                  : std::unexpected(stmt.error());
  if (!done)
    return core::with_context(
        done.error(), fmt::format("Unable to create occurrence {} for task schedule {}", occurrence_key, schedule_id));
  // Read back through the same loader, so a new row and an existing one reach the caller in the
  // same form.
  auto created = TESSELLAR_TRY(load_schedule_occurrence(db, schedule_id, occurrence_key));
  if (!created)
    return core::failure(fmt::format("Task schedule occurrence {} for schedule {} was not found after creation",
                                     occurrence_key, schedule_id));
  return std::move(*created);
}

// Replaces status, task id and error together. Passing no error when a retried occurrence succeeds
// therefore also clears the text its earlier failure left.
core::Outcome<void> mark_occurrence(const Connection& db, std::string_view occurrence_id, std::string_view status,
                                    const std::optional<std::string>& task_id,
                                    const std::optional<std::string>& error) {
  auto stmt = db.prepare(
      "UPDATE task_schedule_occurrences SET status = ?2, task_id = ?3, error = ?4, updated_at = ?5 WHERE id = ?1");
  core::Outcome<void> done =
      stmt ? stmt->run_with(occurrence_id, status, task_id, error, core::now_iso()) : std::unexpected(stmt.error());
  if (!done)
    return core::with_context(done.error(), fmt::format("Unable to update task schedule occurrence {}", occurrence_id));
  return {};
}

// Makes the task of one occurrence unless an open one holds it back. A task that cannot be created
// comes back as a value of kind failed, which the callers record on the occurrence and the
// schedule; trouble with the overlap query or with marking a skip comes back as an error and is
// not recorded there.
core::Outcome<MaterializeOutcome> materialize_occurrence(const Connection& db, const PersistedTaskSchedule& schedule,
                                                         std::string_view occurrence_id) {
  // Under "skip", one unfinished task of this schedule is enough to hold the next back. The
  // occurrence is then marked final, so it is not made up for after that task is finished.
  if (schedule.overlap_policy == "skip") {
    auto stmt = db.prepare("SELECT COUNT(*) FROM tasks WHERE source_schedule_id = ?1 AND status NOT IN " +
                           core::task_status_sql::finished_list());
    // Starts out as a failure and is replaced once the statement is prepared, so a single check
    // below covers prepare, bind and step.
    core::Outcome<bool> row = std::unexpected(stmt ? core::Failure() : stmt.error());
    if (stmt) {
      auto bound = stmt->bind(1, schedule.id);
      row = bound ? stmt->step() : std::unexpected(bound.error());
    }
    // COUNT(*) yields a row even when nothing matches, so a missing row is treated as a failure
    // and not as zero.
    if (!row || !*row)
      return core::failure(row ? core::FailureCode::failed : row.error().code,
                           fmt::format("Unable to query open materialized tasks for task schedule {}: {}", schedule.id,
                                       row ? std::string("Query returned no rows") : row.error().text));
    if (stmt->column_int64(0) > 0) {
      TESSELLAR_TRY(mark_occurrence(db, occurrence_id, "skipped", std::nullopt, std::string(overlap_skip_reason)));
      return MaterializeOutcome{Kind::skipped, std::string(overlap_skip_reason)};
    }
  }
  // The occurrence is marked inside the task's own transaction: either both are stored or neither, so a failure
  // after the insert can never leave a task whose occurrence a later pass would materialise again.
  auto task = tasks::create_task_from_blueprint(
      db, schedule.project_id, schedule.blueprint, schedule.id, std::string(occurrence_id),
      [&](std::string_view task_id) {
        return core::as_failed(mark_occurrence(db, occurrence_id, "materialized", std::string(task_id), std::nullopt));
      });
  if (!task) return MaterializeOutcome{Kind::failed, task.error().text};
  // Reached only when the task and the occurrence's new status were both stored.
  record_task_created(db, *task, schedule.id, occurrence_id);
  return MaterializeOutcome{Kind::materialized, task->id};
}

// Moves a time schedule on after a firing that made a task, was skipped or had been dealt with
// before. A consumed schedule loses its next fire time and is disabled; any other gets the next
// time after `fired_at`.
core::Outcome<void> update_schedule_post_time_trigger(const Connection& db, const PersistedTaskSchedule& schedule,
                                                      Instant fired_at, const std::optional<std::string>& task_id,
                                                      const std::optional<std::string>& skip_reason) {
  const auto* time = std::get_if<records::TaskScheduleTimeTrigger>(&schedule.trigger.value);
  // A trigger with a single instant is consumed even if the schedule is not flagged one-shot, as
  // it has no later time to move to.
  const bool consume =
      schedule.one_shot || (time && std::holds_alternative<records::TaskScheduleTimeTrigger::Once>(time->value));
  std::optional<std::string> next;
  if (!consume) {
    // Computed from the time of the pass, not from the missed due time, so missed firings collapse
    // into one. An every-10-minutes schedule due at 09:00 and handled at 09:35 makes one task and
    // is next due at 09:45.
    auto computed = TESSELLAR_TRY(next_time_fire_at(schedule.trigger, fired_at));
    if (computed) next = core::format_iso(*computed);
  }
  const std::string at = core::format_iso(fired_at);
  // COALESCE keeps the last task id when this firing made none. last_error has no such fallback: a
  // firing without a skip reason clears it.
  auto stmt = db.prepare(
      "UPDATE task_schedules SET next_fire_at = ?2, last_fired_at = ?3, last_materialized_task_id = "
      "COALESCE(?4, last_materialized_task_id), last_error = ?5, consumed_at = CASE WHEN ?6 THEN ?3 ELSE "
      "consumed_at END, enabled = CASE WHEN ?6 THEN 0 ELSE enabled END, updated_at = ?3 WHERE id = ?1");
  core::Outcome<void> done =
      stmt ? stmt->run_with(schedule.id, next, at, task_id, skip_reason, consume) : std::unexpected(stmt.error());
  if (!done)
    return core::with_context(done.error(), fmt::format("Unable to update time-based task schedule {}", schedule.id));
  return {};
}

// The counterpart of update_schedule_post_time_trigger for event schedules: it leaves next_fire_at
// alone, since their progress is kept in the cursor, and the caller decides whether the schedule
// is consumed.
core::Outcome<void> mark_schedule_fired(const Connection& db, std::string_view schedule_id, Instant fired_at,
                                        const std::optional<std::string>& task_id,
                                        const std::optional<std::string>& error, bool consume) {
  auto stmt = db.prepare(
      "UPDATE task_schedules SET last_fired_at = ?2, last_materialized_task_id = COALESCE(?3, "
      "last_materialized_task_id), last_error = ?4, consumed_at = CASE WHEN ?5 THEN ?2 ELSE consumed_at END, "
      "enabled = CASE WHEN ?5 THEN 0 ELSE enabled END, updated_at = ?2 WHERE id = ?1");
  core::Outcome<void> done = stmt ? stmt->run_with(schedule_id, core::format_iso(fired_at), task_id, error, consume)
                                  : std::unexpected(stmt.error());
  if (!done)
    return core::with_context(done.error(), fmt::format("Unable to mark task schedule {} as fired", schedule_id));
  return {};
}

// Touches last_error alone. The schedule stays enabled and due for a retry, and updated_at keeps
// the time of the last save or fire, which the seeding of event cursors depends on.
core::Outcome<void> update_schedule_error(const Connection& db, std::string_view schedule_id, std::string_view error) {
  auto stmt = db.prepare("UPDATE task_schedules SET last_error = ?2 WHERE id = ?1");
  core::Outcome<void> done = stmt ? stmt->run_with(schedule_id, error) : std::unexpected(stmt.error());
  if (!done)
    return core::with_context(done.error(),
                              fmt::format("Unable to update task schedule {} failure state", schedule_id));
  return {};
}

// Strictly later than `after`: a schedule due at exactly that instant belongs to the pass itself,
// whose query uses <=.
core::Outcome<std::optional<Instant>> next_time_schedule_fire_after(const Connection& db, Instant after) {
  // The same rows and the same text comparison as the pass's due query.
  auto next = core::sql::read_instant(db,
                                      "SELECT MIN(next_fire_at) FROM task_schedules WHERE trigger_type = 'time' AND "
                                      "enabled = 1 AND consumed_at IS NULL AND next_fire_at > ?1",
                                      core::format_iso(after));
  if (!next) return core::with_context(next.error(), "Unable to read the next task schedule fire time");
  return *next;
}

// The two halves are independent: a query that fails in one is logged and the other still runs.
TaskScheduleProcessResult process_due_task_schedules(const Connection& db, core::AppState& state, Instant now) {
  TaskScheduleProcessResult out;
  const std::string now_text = core::format_iso(now);
  // For failures of the pass as a whole; unlike log_schedule_failure it writes every time, without
  // the ten-minute limit.
  auto pass_failure = [&](const std::string& error) { state.log("error", "task.schedule.process.failed", error); };

  // The ids are read to the end before the first is handled, because handling rewrites
  // next_fire_at, which this query filters and sorts on. The longest overdue schedule comes first.
  auto due = read_ids(db,
                      "SELECT id FROM task_schedules WHERE trigger_type = 'time' AND enabled = 1 AND consumed_at IS "
                      "NULL AND next_fire_at IS NOT NULL AND next_fire_at <= ?1 ORDER BY next_fire_at ASC, "
                      "created_at ASC",
                      now_text, "due time schedules");
  if (!due) pass_failure(due.error().text);
  // If the query failed the list is simply empty here.
  for (const auto& id : due.value_or(std::vector<std::string>{})) {
    if (auto done = process_time_schedule(db, id, now, out); !done) log_schedule_failure(state, id, done.error().text);
  }

  // Event schedules saved before cursors existed start from the last event recorded by their last save or fire.
  if (auto seeded = db.execute(
          "INSERT INTO task_schedule_event_cursors (schedule_id, last_event_sequence, updated_at) SELECT s.id, "
          "(SELECT COALESCE(MAX(e.sequence), 0) FROM domain_events e WHERE e.created_at <= s.updated_at), "
          "s.updated_at FROM task_schedules s WHERE s.trigger_type = 'event' AND NOT EXISTS (SELECT 1 FROM "
          "task_schedule_event_cursors c WHERE c.schedule_id = s.id)");
      !seeded)
    pass_failure(fmt::format("Unable to start event schedule cursors: {}", seeded.error()));
  // Only schedules with an unread event of their topic are loaded: an idle pass is this one query.
  auto stmt = db.prepare(
      "SELECT s.id, c.last_event_sequence FROM task_schedules s JOIN task_schedule_event_cursors c ON c.schedule_id "
      "= s.id WHERE s.trigger_type = 'event' AND s.enabled = 1 AND s.consumed_at IS NULL AND EXISTS (SELECT 1 FROM "
      "domain_events e WHERE e.topic = (CASE WHEN json_valid(s.trigger_json) THEN json_extract(s.trigger_json, "
      "'$.eventKey') END) AND e.sequence > c.last_event_sequence AND (e.project_id IS NULL OR e.project_id = "
      "s.project_id)) ORDER BY s.created_at ASC, s.id ASC");
  // Gathered in full first, since handling a schedule updates the cursor and schedule rows this
  // statement is reading.
  std::vector<std::pair<std::string, std::int64_t>> candidates;
  if (!stmt) {
    pass_failure(fmt::format("Unable to prepare event schedules query: {}", stmt.error()));
  } else {
    while (true) {
      auto row = stmt->step();
      // Schedules read before the error are still handled below.
      if (!row) {
        pass_failure(fmt::format("Unable to read event schedules: {}", row.error()));
        break;
      }
      if (!*row) break;
      candidates.emplace_back(stmt->column_text(0), stmt->column_int64(1));
    }
  }
  for (const auto& [id, cursor] : candidates) {
    if (auto done = process_event_schedule(db, id, cursor, now, out); !done)
      log_schedule_failure(state, id, done.error().text);
  }
  sort_unique(out.task_ids);
  sort_unique(out.schedule_ids);
  return out;
}

// Opens a connection for this pass, runs it and announces the results. Because the function is
// noexcept, an exception that got past the handlers below would end the program.
std::size_t process_task_schedules(const core::AppHandle& app) noexcept {
  auto& state = app.state();
  try {
    auto db = core::open_connection();
    if (!db) {
      state.log("error", "task.schedule.process.failed", db.error().text);
      return 0;
    }
    const auto result = process_due_task_schedules(*db, state, std::chrono::system_clock::now());
    // Closed before anything is announced, so the pass has finished its database work by the time
    // listeners hear of it.
    db->close();
    // The results of the announcements are ignored: the tasks are already stored, and the count
    // returned stands either way.
    for (const auto& task_id : result.task_ids)
      (void)core::emit_task_change(app, "task.schedule.materialized", {task_id});
    if (!result.schedule_ids.empty()) (void)core::emit_task_change(app, "task.schedule.updated", {});
    return result.task_ids.size();
  } catch (const std::exception& error) {
    // The pass is given up and 0 returned, though tasks stored before the exception remain in the
    // database.
    state.log("error", "task.schedule.process.failed", error.what());
  } catch (...) {
    state.log("error", "task.schedule.process.failed", "Task schedule pass ended by an unknown failure");
  }
  return 0;
}

}  // namespace tessellar::workflows
