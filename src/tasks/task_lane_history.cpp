/*
 * Reads a task's past from SQLite for display: its lane runs, one summary per lane and its whip
 * events. Both run loaders share one column list and one query loop, so they differ only in SQL
 * and limit. The summary builder takes runs that the caller has already loaded and relies on them
 * being oldest first, as both loaders return them. It touches the database only to order and name
 * the lanes. A failed prepare, bind or step ends the load with an error, never a partial list.
 */
#include "tasks/task_lane_history.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "core/domain_events.hpp"
#include "records/row_columns.hpp"

namespace tessellar::tasks {

namespace {

using core::sqlite::Connection;
using core::sqlite::Statement;

using LaneRun = records::TaskLaneRun;

// Drives both the SELECT list and the reading of each row, so a column added here reaches both run
// queries and the record together.
constexpr json::FieldList lane_run_row{
    records::column("id", &LaneRun::id),
    records::column("task_id", &LaneRun::task_id),
    records::column("lane_id", &LaneRun::lane_id),
    records::column("session_id", &LaneRun::session_id),
    records::column("result", &LaneRun::result),
    records::column("summary", &LaneRun::summary),
    records::column("notes", &LaneRun::notes),
    records::column("started_at", &LaneRun::started_at),
    records::column("completed_at", &LaneRun::completed_at),
};
constexpr std::string_view lane_run_columns = records::select_list<lane_run_row>;

records::TaskLaneRun read_run(const Statement& row) {
  records::TaskLaneRun run;
  records::read_columns(row, lane_run_row, run);
  return run;
}

// Binds the task id as ?1 and, only when a limit is given, the limit as ?2; the SQL must have
// matching placeholders. `kind` is spliced straight into the messages, so a non-empty one needs
// its trailing space.
core::Outcome<std::vector<records::TaskLaneRun>> run_query(const Connection& db, std::string_view sql,
                                                           std::string_view task_id, std::optional<std::int64_t> limit,
                                                           std::string_view kind) {
  auto stmt = db.prepare(sql);
  if (!stmt) return core::with_context(stmt.error(), fmt::format("Unable to prepare {}task lane run query", kind));
  auto bound = limit ? stmt->bind_all(task_id, *limit) : stmt->bind_all(task_id);
  if (!bound)
    return core::with_context(bound.error(), fmt::format("Unable to read {}task lane runs for {}", kind, task_id));
  std::vector<records::TaskLaneRun> out;
  while (true) {
    auto more = stmt->step();
    if (!more)
      return core::with_context(more.error(), fmt::format("Unable to collect {}task lane runs for {}", kind, task_id));
    if (!*more) break;
    out.push_back(read_run(*stmt));
  }
  return out;
}

}  // namespace

core::Outcome<std::vector<records::TaskLaneRun>> load_task_lane_runs(const Connection& db, std::string_view task_id) {
  static const std::string sql =
      fmt::format("SELECT {} FROM task_lane_runs WHERE task_id = ?1 ORDER BY started_at ASC, id ASC", lane_run_columns);
  return run_query(db, sql, task_id, std::nullopt, "");
}

core::Outcome<std::vector<records::TaskLaneRun>> load_task_lane_runs_limited(const Connection& db,
                                                                             std::string_view task_id) {
  // The inner query picks the newest rows, the outer one turns them back to oldest first. Ordering
  // by id as well keeps the cut the same between runs with equal start times. The formatted text
  // is a temporary that outlives the call, so the view of it stays valid.
  return run_query(db,
                   fmt::format("SELECT {0} FROM (SELECT {0} FROM task_lane_runs WHERE task_id = ?1 ORDER BY "
                               "started_at DESC, id DESC LIMIT ?2) ORDER BY started_at ASC, id ASC",
                               lane_run_columns),
                   task_id, 10, "limited ");
}

core::Outcome<std::vector<records::TaskLaneSummary>> load_task_lane_summaries(
    const Connection& db, const std::optional<std::string>& workflow_id,
    const std::optional<records::TaskLaneAssignment>& assignment, const std::vector<records::TaskLaneRun>& runs) {
  std::map<std::string, records::TaskLaneSummary> entries;  // keyed by lane id, first stored wins
  // Entered before the runs so that a lane waiting on the user shows its pending outcome instead
  // of an earlier run's result.
  if (assignment && assignment->completion_summary &&
      (assignment->status == records::LaneAssignmentStatus::awaiting_user_intervention ||
       assignment->status == records::LaneAssignmentStatus::awaiting_user_approval)) {
    entries.emplace(
        assignment->lane_id,
        records::TaskLaneSummary{assignment->lane_id, std::nullopt, *assignment->completion_summary,
                                 assignment->pending_outcome, true, assignment->session_id, assignment->updated_at});
  }
  // Newest first, so the first summary met for a lane is its latest. A run without one is passed
  // over: if a lane's last run has none, the run before it supplies the text.
  for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
    if (!it->summary || entries.contains(it->lane_id)) continue;
    entries.emplace(it->lane_id, records::TaskLaneSummary{it->lane_id, std::nullopt, *it->summary, it->result, false,
                                                          it->session_id, it->completed_at.value_or(it->started_at)});
  }
  if (entries.empty()) return std::vector<records::TaskLaneSummary>{};
  struct LaneInfo {
    std::size_t position;
    std::string name;
  };
  std::unordered_map<std::string, LaneInfo> lanes;
  if (workflow_id) {
    auto stmt = db.prepare(
        "SELECT id, name, lane_order FROM workflow_lanes WHERE workflow_id = ?1 ORDER BY lane_order "
        "ASC, id ASC");
    if (!stmt) return core::with_context(stmt.error(), "Unable to prepare workflow lane summary query");
    if (auto b = stmt->bind(1, *workflow_id); !b)
      return core::with_context(b.error(), fmt::format("Unable to read workflow lanes for {}", *workflow_id));
    while (true) {
      auto more = stmt->step();
      if (!more)
        return core::with_context(more.error(), fmt::format("Unable to collect workflow lanes for {}", *workflow_id));
      if (!*more) break;
      // The size is read before the insert, so positions count 0, 1, 2 in query order, whatever
      // the lane_order values are (10, 20, 30 gives the same).
      lanes.emplace(stmt->column_text(0), LaneInfo{lanes.size(), stmt->column_text(1)});
    }
  }
  std::vector<records::TaskLaneSummary> out;
  for (auto& [id, entry] : entries) out.push_back(std::move(entry));  // lane id order
  auto position = [&](const records::TaskLaneSummary& s) {
    auto found = lanes.find(s.lane_id);
    // A lane not in the workflow ranks after the last known one and keeps no name. Without a
    // workflow every lane ranks 0, and the stable sort leaves them in lane id order.
    return found == lanes.end() ? lanes.size() : found->second.position;
  };
  std::stable_sort(out.begin(), out.end(), [&](const auto& a, const auto& b) { return position(a) < position(b); });
  for (auto& s : out) {
    if (auto found = lanes.find(s.lane_id); found != lanes.end()) s.lane_name = found->second.name;
  }
  return out;
}

core::Outcome<std::vector<records::DomainEvent>> load_task_domain_events(const Connection& db,
                                                                         std::string_view task_id) {
  static const std::string sql = fmt::format(
      "SELECT {0} FROM (SELECT {0} FROM domain_events WHERE entity_type = 'task' AND entity_id = ?1 AND topic LIKE "
      "'task.whip.%' ORDER BY sequence DESC LIMIT 50) ORDER BY sequence ASC",
      core::domain_event_columns);
  auto stmt = db.prepare(sql);
  if (!stmt) return core::with_context(stmt.error(), "Unable to prepare task domain event query");
  if (auto b = stmt->bind(1, task_id); !b)
    return core::with_context(b.error(), fmt::format("Unable to read task domain events for {}", task_id));
  std::vector<records::DomainEvent> out;
  while (true) {
    auto more = stmt->step();
    if (!more)
      return core::with_context(more.error(), fmt::format("Unable to collect task domain events for {}", task_id));
    if (!*more) break;
    auto event = core::read_event(*stmt);
    // One event that cannot be read fails the whole load.
    if (!event)
      return core::with_context(event.error(), fmt::format("Unable to collect task domain events for {}", task_id));
    out.push_back(std::move(*event));
  }
  return out;
}

}  // namespace tessellar::tasks
