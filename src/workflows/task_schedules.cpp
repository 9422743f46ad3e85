/*
 * Checks a schedule's input, stores it as a row with its trigger and task blueprint as JSON, and
 * reads such rows back as summaries or details. Create and update both pass their input through
 * prepare_schedule_input, then write the row and its event cursor in one transaction and answer
 * with the freshly loaded detail. Reads select a fixed column list and decode it by position, so
 * the SQL lists and the row readers have to change together. Failures travel as Outcome values,
 * mostly with a sentence added that names the operation.
 */
#include "workflows/task_schedules.hpp"

#include <fmt/format.h>

#include <chrono>
#include <variant>

#include "core/ids.hpp"
#include "core/sqlite.hpp"
#include "core/task_status_sql.hpp"
#include "core/text.hpp"
#include "json/api.hpp"
#include "projects/projects.hpp"
#include "tasks/task_list.hpp"
#include "tasks/tasks.hpp"
#include "workflows/schedule_times.hpp"

namespace tessellar::workflows {

using core::sqlite::Statement;
using records::TaskScheduleTimeTrigger;

// Built on first use and then shared, because the list of finished statuses has to be spliced in.
// The caller's query must name the table `s`. Positions count from 0, so id is 0, the JSON columns
// are 7 and 9, and the two counts are 20 and 21; read_schedule_row relies on these numbers, so a
// new column belongs at the end or means renumbering there.
const std::string& schedule_row_columns() {
  static const std::string text = fmt::format(
      "s.id, s.project_id, s.title, s.description, s.task_type, s.priority, s.workflow_id, s.task_blueprint_json, "
      "s.trigger_type, s.trigger_json, s.enabled, s.one_shot, s.overlap_policy, s.next_fire_at, s.last_fired_at, "
      "s.last_materialized_task_id, s.last_error, s.consumed_at, s.created_at, s.updated_at, "
      "(SELECT COUNT(*) FROM tasks t WHERE t.source_schedule_id = s.id), "
      "(SELECT COUNT(*) FROM tasks t WHERE t.source_schedule_id = s.id AND t.status NOT IN {})",
      core::task_status_sql::finished_list());
  return text;
}

// read_occurrence_row picks these up by position, id at 0 through updated_at at 9, so reordering
// the list means reordering the reader.
const std::string_view occurrence_row_columns =
    "id, schedule_id, occurrence_key, scheduled_at, event_id, status, task_id, error, created_at, updated_at";

namespace {

// Two failures are possible: the column can't be read as text, which is passed on unchanged, or
// the text doesn't parse as T, which is reported with the column's number. A broken trigger gives
// "Conversion error from type Text at index: 9, ..." followed by the parser's message.
template <class T>
core::Outcome<T> read_json_column(const Statement& row, int column) {
  auto text = TESSELLAR_TRY(row.get_text(column));
  auto value = json::read_text<T>(text);
  if (!value)
    return core::failure(
        fmt::format("Conversion error from type Text at index: {}, {}", column, value.error().message));
  return std::move(*value);
}

std::string unable_to_load(std::string_view id, std::string_view cause) {
  return fmt::format("Unable to load task schedule {}: {}", id, cause);
}

// The trigger's fields in the order a save checks them; the first failure is the answer.
core::Outcome<void> check_trigger(const records::TaskScheduleTrigger& trigger) {
  // An event trigger has just its key to check. A key of nothing but white space counts as
  // missing; trimming serves this test alone, and the key itself is left as given.
  if (const auto* event = std::get_if<records::TaskScheduleEventTrigger>(&trigger.value)) {
    if (core::trim_white_space(event->event_key).empty())
      return core::failure(core::FailureCode::invalid, std::string("trigger.eventKey: Event trigger key is required."));
    return {};
  }
  // std::get throws on any other alternative, so a further kind of trigger would need its own
  // branch above this line.
  const auto& time = std::get<TaskScheduleTimeTrigger>(trigger.value);
  // Shared by the daily, weekly and monthly kinds. The time of day is read first, so when both
  // fields are bad the answer is about the time. The values read are dropped; what matters here is
  // that they can be read.
  auto wall_clock = [](std::string_view time_of_day, std::string_view zone) -> core::Outcome<void> {
    TESSELLAR_TRY(read_trigger_time_of_day(time_of_day));
    TESSELLAR_TRY(read_trigger_zone(zone));
    return {};
  };
  return std::visit(
      [&](const auto& kind) -> core::Outcome<void> {
        using K = std::decay_t<decltype(kind)>;
        // Here the zone comes before the instant, so a bad zone hides a bad `at`.
        if constexpr (std::is_same_v<K, TaskScheduleTimeTrigger::Once>) {
          TESSELLAR_TRY(read_trigger_zone(kind.timezone));
          TESSELLAR_TRY(read_trigger_at(kind.at));
          return {};
        } else if constexpr (std::is_same_v<K, TaskScheduleTimeTrigger::EveryMinutes>) {
          if (kind.every_minutes < 1)
            return core::failure(core::FailureCode::invalid,
                                 std::string("trigger.everyMinutes: Must be at least 1 minute."));
          return {};
        } else if constexpr (std::is_same_v<K, TaskScheduleTimeTrigger::Daily>) {
          return wall_clock(kind.time_of_day, kind.timezone);
        } else if constexpr (std::is_same_v<K, TaskScheduleTimeTrigger::Weekly>) {
          if (auto ok = wall_clock(kind.time_of_day, kind.timezone); !ok) return ok;
          // An empty list starts out false and so fails. Otherwise a single day out of range is
          // enough: 0, 3, 7 passes the first two and turns false at 7. Repeated days are accepted.
          bool ok = !kind.days_of_week.empty();
          for (auto day : kind.days_of_week) ok = ok && day <= 6;
          if (!ok)
            return core::failure(
                core::FailureCode::invalid,
                std::string("trigger.daysOfWeek: Expected one or more days between 0 (Sunday) and 6 (Saturday)."));
          return {};
        } else {
          // The monthly kind lands here as the last one left; a new kind added to the variant
          // needs its own branch before it.
          if (auto ok = wall_clock(kind.time_of_day, kind.timezone); !ok) return ok;
          // 31 is accepted although some months are shorter; this check looks at the number alone
          // and not at a calendar.
          if (kind.day_of_month < 1 || kind.day_of_month > 31)
            return core::failure(core::FailureCode::invalid,
                                 std::string("trigger.dayOfMonth: Expected a day between 1 and 31."));
          return {};
        }
      },
      time.value);
}

// The newest twenty. The id settles the order of occurrences created at the same time, so the cut
// at twenty doesn't vary between calls.
core::Outcome<std::vector<records::TaskScheduleOccurrence>> recent_occurrences(const Connection& db,
                                                                               std::string_view schedule_id) {
  auto stmt =
      db.prepare(fmt::format("SELECT {} FROM task_schedule_occurrences WHERE schedule_id = ?1 ORDER BY "
                             "created_at DESC, id DESC LIMIT 20",
                             occurrence_row_columns));
  if (!stmt)
    return core::with_context(stmt.error(),
                              fmt::format("Unable to prepare task schedule occurrences query for {}", schedule_id));
  if (auto bound = stmt->bind(1, schedule_id); !bound)
    return core::with_context(bound.error(),
                              fmt::format("Unable to query task schedule occurrences for {}", schedule_id));
  std::vector<records::TaskScheduleOccurrence> out;
  while (true) {
    auto row = stmt->step();
    // A default Outcome counts as success, so the test below sees a failed occurrence just when a
    // row was there and could not be decoded.
    core::Outcome<records::TaskScheduleOccurrence> occurrence;
    if (row && *row) occurrence = read_occurrence_row(*stmt);
    // One unreadable row fails the whole list. This must come before the end-of-rows test, which
    // dereferences `row` and needs it to hold a value.
    if (!row || (*row && !occurrence))
      return core::failure(fmt::format("Unable to read task schedule occurrences for {}: {}", schedule_id,
                                       row ? occurrence.error() : row.error()));
    if (!*row) break;
    out.push_back(std::move(*occurrence));
  }
  return out;
}

// Reads columns strictly in turn; the first failure is kept and the later reads are skipped.
class ColumnReader {
 public:
  explicit ColumnReader(const Statement& row) : row_(row) {}
  void text(int column, std::string& out) { take(row_.get_text(column), out); }
  void optional_text(int column, std::optional<std::string>& out) { take(row_.get_optional_text(column), out); }
  void integer(int column, std::int64_t& out) { take(row_.get_int64(column), out); }
  // To be checked once after the last read; until then the filled fields can't be relied on.
  const core::Outcome<void>& result() const { return failure_; }

 private:
  // The getter has already run when its result arrives here, so what an earlier failure stops is
  // the assignment. Fields after the failing column keep their defaults, and a later error can't
  // replace the first.
  template <class T>
  void take(core::Outcome<T> value, T& out) {
    if (!failure_) return;
    if (value) {
      out = std::move(*value);
    } else {
      failure_ = std::unexpected(std::move(value.error()));
    }
  }
  // Held by reference, so the statement must outlive the reader and stay on the same row while it
  // is used.
  const Statement& row_;
  // Starts as success; it is both the answer of result() and the switch that stops further
  // assignments.
  core::Outcome<void> failure_;
};

// The fields that a summary and a detail share.
template <class View>
View schedule_view(const PersistedTaskSchedule& s) {
  // Works for a View that has these field names; a field added here must exist in both the summary
  // and the detail.
  View v;
  v.id = s.id;
  v.project_id = s.project_id;
  v.title = s.title;
  v.description = s.description;
  v.type = s.task_type;
  v.priority = s.priority;
  v.workflow_id = s.workflow_id;
  // The repositories have no column of their own and come from the decoded blueprint.
  v.repository_ids = s.blueprint.repository_ids;
  v.enabled = s.enabled;
  v.one_shot = s.one_shot;
  v.overlap_policy = s.overlap_policy;
  v.trigger = s.trigger;
  v.next_fire_at = s.next_fire_at;
  v.last_fired_at = s.last_fired_at;
  v.last_materialized_task_id = s.last_materialized_task_id;
  v.last_error = s.last_error;
  v.materialized_task_count = s.materialized_task_count;
  v.open_materialized_task_count = s.open_materialized_task_count;
  v.created_at = s.created_at;
  v.updated_at = s.updated_at;
  return v;
}

}  // namespace

// Expects a statement standing on a row selected with schedule_row_columns. The two JSON columns
// are decoded first, so a broken blueprint or trigger is reported ahead of a fault in another
// column. Columns 7 and 9 are read a second time below to keep their raw text beside the decoded
// values.
core::Outcome<PersistedTaskSchedule> read_schedule_row(const Statement& row) {
  PersistedTaskSchedule s;
  auto blueprint = TESSELLAR_TRY(read_json_column<records::TaskUpsertInput>(row, 7));
  auto trigger = TESSELLAR_TRY(read_json_column<records::TaskScheduleTrigger>(row, 9));
  s.blueprint = std::move(blueprint);
  s.trigger = std::move(trigger);
  ColumnReader r(row);
  // The flags are stored as integers, so they go through locals and become bool once the reads
  // have succeeded; any value but 0 means true.
  std::int64_t enabled = 0, one_shot = 0;
  r.text(0, s.id);
  r.text(1, s.project_id);
  r.text(2, s.title);
  r.optional_text(3, s.description);
  r.text(4, s.task_type);
  r.text(5, s.priority);
  r.optional_text(6, s.workflow_id);
  r.text(7, s.task_blueprint_json);
  r.text(8, s.trigger_type);
  r.text(9, s.trigger_json);
  r.integer(10, enabled);
  r.integer(11, one_shot);
  r.text(12, s.overlap_policy);
  r.optional_text(13, s.next_fire_at);
  r.optional_text(14, s.last_fired_at);
  r.optional_text(15, s.last_materialized_task_id);
  r.optional_text(16, s.last_error);
  r.optional_text(17, s.consumed_at);
  r.text(18, s.created_at);
  r.text(19, s.updated_at);
  r.integer(20, s.materialized_task_count);
  r.integer(21, s.open_materialized_task_count);
  if (!r.result()) return std::unexpected(r.result().error());
  s.enabled = enabled != 0;
  s.one_shot = one_shot != 0;
  return s;
}

// Expects a row selected with occurrence_row_columns. The schedule, key, status and times must be
// present, while scheduled_at, event_id, task_id and error may be null.
core::Outcome<records::TaskScheduleOccurrence> read_occurrence_row(const Statement& row) {
  records::TaskScheduleOccurrence o;
  ColumnReader r(row);
  r.text(0, o.id);
  r.text(1, o.schedule_id);
  r.text(2, o.occurrence_key);
  r.optional_text(3, o.scheduled_at);
  r.optional_text(4, o.event_id);
  r.text(5, o.status);
  r.optional_text(6, o.task_id);
  r.optional_text(7, o.error);
  r.text(8, o.created_at);
  r.text(9, o.updated_at);
  if (!r.result()) return std::unexpected(r.result().error());
  return o;
}

records::TaskScheduleSummary to_summary(const PersistedTaskSchedule& s) {
  return schedule_view<records::TaskScheduleSummary>(s);
}

// An unknown id is a failure, not an empty result, so callers can use the schedule without a
// further test. Database and decoding failures keep their own code under the added text.
core::Outcome<PersistedTaskSchedule> load_schedule(const Connection& db, std::string_view schedule_id) {
  auto stmt = db.prepare(fmt::format("SELECT {} FROM task_schedules s WHERE s.id = ?1", schedule_row_columns()));
  if (!stmt) return core::failure(stmt.error().code, unable_to_load(schedule_id, stmt.error().text));
  if (auto bound = stmt->bind(1, schedule_id); !bound)
    return core::failure(bound.error().code, unable_to_load(schedule_id, bound.error().text));
  auto row = stmt->step();
  if (!row) return core::failure(row.error().code, unable_to_load(schedule_id, row.error().text));
  if (!*row) return core::failure(unable_to_load(schedule_id, "Query returned no rows"));
  auto schedule = read_schedule_row(*stmt);
  if (!schedule) return core::failure(schedule.error().code, unable_to_load(schedule_id, schedule.error().text));
  return schedule;
}

// The order of steps decides which failure a caller sees: overlap policy, blueprint, trigger,
// serialization, next fire time. The project must be the one the schedule belongs to, since the
// blueprint is prepared against it.
core::Outcome<PreparedTaskScheduleInput> prepare_schedule_input(const Connection& db, std::string_view project_id,
                                                                const records::TaskScheduleUpsertInput& input) {
  // The trimmed text is what gets stored, so " skip " is saved as "skip", while "Skip" is refused
  // because letter case counts.
  const std::string policy(core::trim_white_space(input.overlap_policy));
  if (policy != "skip" && policy != "create_another")
    return core::failure(core::FailureCode::invalid, std::string("overlapPolicy: Expected skip or create_another."));
  // Works on a copy, because status and archived are overwritten whatever the input says: the
  // blueprint describes a task still to be made, which has to begin ready and unarchived.
  records::TaskUpsertInput blueprint = input.task;
  blueprint.status = records::task_status_name(records::TaskStatus::ready);
  blueprint.archived = false;
  auto prepared = TESSELLAR_TRY(tasks::prepare_task_input_for_project(db, project_id, blueprint, std::nullopt));
  TESSELLAR_TRY(check_trigger(input.trigger));
  PreparedTaskScheduleInput out;
  // Serialization can throw, while callers here expect failures as Outcome values, so each
  // exception is turned into one.
  try {
    out.blueprint_json = json::to_text(prepared);
  } catch (const std::exception& e) {
    return core::failure(fmt::format("Unable to serialize task schedule blueprint: {}", e.what()));
  }
  try {
    out.trigger_json = json::to_text(input.trigger);
  } catch (const std::exception& e) {
    return core::failure(fmt::format("Unable to serialize task schedule trigger: {}", e.what()));
  }
  // Runs after check_trigger, so a bad field has already been answered with its field path. The
  // time is worked out for a disabled schedule as well.
  auto next = TESSELLAR_TRY(next_time_fire_at(input.trigger, std::chrono::system_clock::now()));
  // Taken from the prepared task and not from the raw input, so these columns agree with the
  // blueprint JSON stored beside them.
  out.title = prepared.title;
  out.description = prepared.description;
  out.task_type = prepared.type;
  out.priority = prepared.priority;
  out.workflow_id = prepared.workflow_id;
  out.trigger_type = std::holds_alternative<records::TaskScheduleEventTrigger>(input.trigger.value) ? "event" : "time";
  // Leaving the flag out means enabled, on an update too, since the stored value is not consulted.
  out.enabled = input.enabled.value_or(true);
  out.one_shot = input.one_shot;
  out.overlap_policy = policy;
  // Stays empty for an event trigger, which leaves the column null.
  if (next) out.next_fire_at = core::format_iso(*next);
  return out;
}

// Keeps one cursor row per schedule: the first save inserts it, later ones overwrite it. With 41
// as the highest sequence the cursor becomes 41 and event 42 is the first one after it; with no
// events yet it is 0. The conflict clause needs a unique schedule_id in the table.
core::Outcome<void> reset_schedule_event_cursor(const Connection& db, std::string_view schedule_id,
                                                std::string_view now) {
  auto stmt = TESSELLAR_TRY(db.prepare(
      "INSERT INTO task_schedule_event_cursors (schedule_id, last_event_sequence, updated_at) VALUES (?1, (SELECT "
      "COALESCE(MAX(sequence), 0) FROM domain_events), ?2) ON CONFLICT(schedule_id) DO UPDATE SET "
      "last_event_sequence = excluded.last_event_sequence, updated_at = excluded.updated_at"));
  return stmt.run_with(schedule_id, now);
}

// Loading the schedule first makes an unknown id fail before the lists are queried. The detail
// carries at most 20 occurrences and asks for 10 tasks.
core::Outcome<records::TaskScheduleDetail> get_task_schedule(const Connection& db, std::string_view schedule_id) {
  auto schedule = TESSELLAR_TRY(load_schedule(db, schedule_id));
  auto occurrences = TESSELLAR_TRY(recent_occurrences(db, schedule_id));
  auto tasks = TESSELLAR_TRY(tasks::list_tasks_materialized_from_schedule(db, schedule_id, 10));
  auto detail = schedule_view<records::TaskScheduleDetail>(schedule);
  detail.task_blueprint = schedule.blueprint;
  detail.recent_materialized_tasks = std::move(tasks);
  detail.recent_occurrences = std::move(occurrences);
  return detail;
}

core::Outcome<std::vector<records::TaskScheduleSummary>> list_task_schedules(const Connection& db,
                                                                             std::string_view project_id) {
  // Without this an unknown project would look like one that has no schedules.
  TESSELLAR_TRY(projects::ensure_project_exists(db, project_id));
  auto stmt = db.prepare(fmt::format(
      "SELECT {} FROM task_schedules s WHERE s.project_id = ?1 ORDER BY s.updated_at DESC, s.created_at DESC",
      schedule_row_columns()));
  if (!stmt) return core::with_context(stmt.error(), "Unable to prepare task schedules query");
  if (auto bound = stmt->bind(1, project_id); !bound)
    return core::with_context(bound.error(), fmt::format("Unable to query task schedules for {}", project_id));
  std::vector<records::TaskScheduleSummary> out;
  while (true) {
    auto row = stmt->step();
    core::Outcome<PersistedTaskSchedule> schedule;
    if (row && *row) schedule = read_schedule_row(*stmt);
    // As with occurrences, one row that can't be decoded fails the whole list instead of being
    // left out.
    if (!row || (*row && !schedule))
      return core::failure(
          fmt::format("Unable to read task schedules for {}: {}", project_id, row ? schedule.error() : row.error()));
    if (!*row) break;
    out.push_back(to_summary(*schedule));
  }
  return out;
}

core::Outcome<records::TaskScheduleDetail> create_task_schedule(const Connection& db, std::string_view project_id,
                                                                const records::TaskScheduleUpsertInput& input) {
  // The checks run before the transaction begins, so refused input never opens one, and their
  // messages reach the caller without the "Unable to create" prefix.
  TESSELLAR_TRY(projects::ensure_project_exists(db, project_id));
  auto prepared = TESSELLAR_TRY(prepare_schedule_input(db, project_id, input));
  const std::string id = core::generate_id("task-schedule");
  const std::string now = core::now_iso();
  auto fail = [](const core::Failure& e) { return core::with_context(e, "Unable to create task schedule"); };
  // Holds the schedule row and its cursor together: an early return below leaves both uncommitted,
  // so no schedule is stored without a cursor.
  auto tx = core::sqlite::Transaction::begin(db);
  if (!tx) return fail(tx.error());
  auto stmt = db.prepare(
      "INSERT INTO task_schedules (id, project_id, title, description, task_type, priority, workflow_id, "
      "task_blueprint_json, trigger_type, trigger_json, enabled, one_shot, overlap_policy, next_fire_at, "
      "last_fired_at, last_materialized_task_id, last_error, consumed_at, created_at, updated_at) VALUES (?1, ?2, ?3, "
      "?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, NULL, NULL, NULL, NULL, ?15, ?15)");
  if (!stmt) return fail(stmt.error());
  const auto& p = prepared;
  // Values are bound by position, ?1 to ?15, so their order must follow the statement's. `now`
  // fills both created_at and updated_at.
  if (auto done = stmt->run_with(id, project_id, p.title, p.description, p.task_type, p.priority, p.workflow_id,
                                 p.blueprint_json, p.trigger_type, p.trigger_json, p.enabled, p.one_shot,
                                 p.overlap_policy, p.next_fire_at, now);
      !done)
    return fail(done.error());
  if (auto cursor = reset_schedule_event_cursor(db, id, now); !cursor) return fail(cursor.error());
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  // Read back after the commit, so the answer shows what was stored. A failure at this point
  // doesn't undo the save.
  return get_task_schedule(db, id);
}

core::Outcome<records::TaskScheduleDetail> update_task_schedule(const Connection& db, std::string_view schedule_id,
                                                                const records::TaskScheduleUpsertInput& input) {
  // Gives the project to prepare the input against and stops on an unknown id, for which the
  // UPDATE would simply match no row. The project itself is not among the updated columns.
  auto current = TESSELLAR_TRY(load_schedule(db, schedule_id));
  auto prepared = TESSELLAR_TRY(prepare_schedule_input(db, current.project_id, input));
  const std::string now = core::now_iso();
  auto fail = [&](const core::Failure& e) {
    return core::with_context(e, fmt::format("Unable to update task schedule {}", schedule_id));
  };
  auto tx = core::sqlite::Transaction::begin(db);
  if (!tx) return fail(tx.error());
  // Replaces the whole definition and clears last_error and consumed_at, so a consumed schedule
  // starts afresh. created_at, last_fired_at and last_materialized_task_id keep their values.
  auto stmt = db.prepare(
      "UPDATE task_schedules SET title = ?2, description = ?3, task_type = ?4, priority = ?5, workflow_id = ?6, "
      "task_blueprint_json = ?7, trigger_type = ?8, trigger_json = ?9, enabled = ?10, one_shot = ?11, "
      "overlap_policy = ?12, next_fire_at = ?13, last_error = NULL, consumed_at = NULL, updated_at = ?14 WHERE id = "
      "?1");
  if (!stmt) return fail(stmt.error());
  const auto& p = prepared;
  if (auto done =
          stmt->run_with(schedule_id, p.title, p.description, p.task_type, p.priority, p.workflow_id, p.blueprint_json,
                         p.trigger_type, p.trigger_json, p.enabled, p.one_shot, p.overlap_policy, p.next_fire_at, now);
      !done)
    return fail(done.error());
  // Happens on every update, even if just the title changed, so events the schedule had not
  // reached yet are passed over.
  if (auto cursor = reset_schedule_event_cursor(db, schedule_id, now); !cursor) return fail(cursor.error());
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  return get_task_schedule(db, schedule_id);
}

core::Outcome<records::TaskScheduleDetail> delete_task_schedule(const Connection& db, std::string_view schedule_id) {
  // Read before the DELETE, since afterwards there would be no row to answer with. An unknown id
  // fails here and nothing is deleted.
  auto detail = get_task_schedule(db, schedule_id);
  if (!detail) return detail;
  auto stmt = db.prepare("DELETE FROM task_schedules WHERE id = ?1");
  // Folds a failed prepare and a failed run into one result, so both get the same context below.
  core::Outcome<void> done = stmt ? stmt->run_with(schedule_id) : std::unexpected(stmt.error());
  if (!done) return core::with_context(done.error(), fmt::format("Unable to delete task schedule {}", schedule_id));
  return detail;
}

}  // namespace tessellar::workflows
