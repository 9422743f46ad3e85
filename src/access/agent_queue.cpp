#include "access/agent_queue.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <tuple>
#include <utility>

#include "access/agent_queue_writes.hpp"
#include "access/agents.hpp"
#include "access/lane_source.hpp"
#include "access/status_writes.hpp"
#include "access/text.hpp"
#include "core/ids.hpp"
#include "core/sql.hpp"
#include "core/task_status_sql.hpp"

namespace tessellar::access {

using core::sql::bind_run;
using core::sql::bind_step;
using core::sql::take;

namespace {

// The entries that wait for their agent or are with it.
constexpr std::array working_agent_entry_statuses{records::AgentQueueEntryStatus::queued,
                                                  records::AgentQueueEntryStatus::dispatched};

constexpr std::string_view agent_entry_columns =
    "id, project_id, agent_id, status, source_type, source_task_id, source_workflow_id, source_lane_id, "
    "delivery_mode, title, message, session_id, run_id, dispatched_at, completed_at, created_at, updated_at";
constexpr std::string_view state_columns =
    "project_id, agent_id, status, main_session_id, runtime_cwd, current_queue_entry_id, last_dispatch_at, "
    "last_error, created_at, updated_at";

core::Outcome<records::AgentQueueEntry> read_agent_queue_entry(const core::sqlite::Statement& s) {
  records::AgentQueueEntry e;
  std::string error;
  bool ok = take(s.get_text(0), e.id, error) && take(s.get_text(1), e.project_id, error) &&
            take(s.get_text(2), e.agent_id, error) && status_writes::take_status(s.get_text(3), e.status, error) &&
            take(s.get_text(4), e.source_type, error) && take(s.get_optional_text(5), e.source_task_id, error) &&
            take(s.get_optional_text(6), e.source_workflow_id, error) &&
            take(s.get_optional_text(7), e.source_lane_id, error) && take(s.get_text(8), e.delivery_mode, error) &&
            take(s.get_text(9), e.title, error) && take(s.get_text(10), e.message, error) &&
            take(s.get_optional_text(11), e.session_id, error) && take(s.get_optional_text(12), e.run_id, error) &&
            take(s.get_optional_text(13), e.dispatched_at, error) &&
            take(s.get_optional_text(14), e.completed_at, error) && take(s.get_text(15), e.created_at, error) &&
            take(s.get_text(16), e.updated_at, error);
  if (!ok) return core::failure(error);
  return e;
}

core::Outcome<records::AgentRuntimeState> read_agent_runtime_state(const core::sqlite::Statement& s) {
  records::AgentRuntimeState r;
  std::string error;
  bool ok = take(s.get_text(0), r.project_id, error) && take(s.get_text(1), r.agent_id, error) &&
            take(s.get_text(2), r.status, error) && take(s.get_optional_text(3), r.main_session_id, error) &&
            take(s.get_optional_text(4), r.runtime_cwd, error) &&
            take(s.get_optional_text(5), r.current_queue_entry_id, error) &&
            take(s.get_optional_text(6), r.last_dispatch_at, error) &&
            take(s.get_optional_text(7), r.last_error, error) && take(s.get_text(8), r.created_at, error) &&
            take(s.get_text(9), r.updated_at, error);
  if (!ok) return core::failure(error);
  return r;
}

// The row key of an agent's runtime state.
std::string runtime_key(const records::AgentDefinition& agent, std::string_view project_id) {
  return agent.scope == "global" ? std::string(global_agent_runtime_project_id) : std::string(project_id);
}

struct OpenCounts {
  std::int64_t queued = 0;
  std::int64_t dispatched = 0;
};

core::Outcome<OpenCounts> count_open(const core::sqlite::Connection& connection,
                                     const std::vector<records::AgentQueueEntry>& entries) {
  OpenCounts counts;
  for (const auto& entry : entries) {
    auto live = TESSELLAR_TRY(queue_entry_counts_toward_live_metrics(connection, entry));
    if (!live) continue;
    if (entry.status == records::AgentQueueEntryStatus::queued) ++counts.queued;
    if (entry.status == records::AgentQueueEntryStatus::dispatched) ++counts.dispatched;
  }
  return counts;
}

// The state as a write left it; `write` names the write in the failure.
core::Outcome<records::AgentRuntimeState> stored_runtime_state(const core::sqlite::Connection& connection,
                                                               std::string_view key, std::string_view agent_id,
                                                               std::string_view write) {
  auto stored = TESSELLAR_TRY(get_agent_runtime_state_for_project(connection, key, agent_id));
  if (!stored) {
    return core::failure(core::FailureCode::not_found,
                         fmt::format("Agent runtime state for {} was not found after {}", agent_id, write));
  }
  return std::move(*stored);
}

}  // namespace

core::Outcome<records::AgentQueueEntry> get_agent_queue_entry(const core::sqlite::Connection& connection,
                                                              std::string_view entry_id) {
  auto fail = [&](const auto& error) {
    return core::with_context(error, fmt::format("Unable to query agent queue entry {}", entry_id));
  };
  auto statement =
      connection.prepare(fmt::format("SELECT {} FROM agent_queue_entries WHERE id = ?1", agent_entry_columns));
  auto found = bind_step(statement, entry_id);
  if (!found) return fail(found.error());
  if (!*found)
    return core::failure(core::FailureCode::not_found, fmt::format("Agent queue entry {} was not found", entry_id));
  auto entry = read_agent_queue_entry(*statement);
  if (!entry) return fail(entry.error().text);
  return entry;
}

core::Outcome<records::AgentQueueEntry> enqueue_agent_work_for_project(const core::sqlite::Connection& connection,
                                                                       std::string_view project_id,
                                                                       const records::AgentQueueEntryInput& input) {
  const std::string agent_id = normalize_string(input.agent_id);
  const std::string source_type = normalize_string(input.source_type);
  const std::string delivery_mode = normalize_string(input.delivery_mode);
  const std::string title = normalize_string(input.title);
  const std::string message = normalize_string(input.message);
  const auto task_id = normalize_optional(input.source_task_id);
  const auto workflow_id = normalize_optional(input.source_workflow_id);
  const auto lane_id = normalize_optional(input.source_lane_id);
  if (agent_id.empty()) return core::failure(core::FailureCode::invalid, "agentId: Agent id is required.");
  if (title.empty()) return core::failure(core::FailureCode::invalid, "title: Queue entry title is required.");
  if (message.empty()) return core::failure(core::FailureCode::invalid, "message: Queue entry message is required.");
  if (delivery_mode != "prompt" && delivery_mode != "follow_up" && delivery_mode != "steer") {
    return core::failure(core::FailureCode::invalid, "deliveryMode: Must be one of prompt, follow_up, steer.");
  }
  auto agent = TESSELLAR_TRY(require_agent_in_project(connection, project_id, agent_id));
  if (agent.archived) {
    return core::failure(core::FailureCode::invalid,
                         fmt::format("Agent {} is archived and cannot accept runtime work", agent.name));
  }
  if (source_type == "workflow_lane" && task_id && lane_id) {
    auto valid = TESSELLAR_TRY(task_lane_queue_source_is_valid(connection, *task_id, workflow_id, *lane_id));
    if (!valid) {
      return core::failure(
          core::FailureCode::invalid,
          fmt::format("Task/lane source for agent work is no longer valid: task={} workflow={} lane={}",
                      debug_optional(task_id), debug_optional(workflow_id), debug_optional(lane_id)));
    }
  }
  TESSELLAR_TRY(ensure_agent_runtime_state_for_project(connection, project_id, agent_id));
  const std::string id = core::generate_uuid_id("agent-queue");
  const std::string now = core::now_iso();
  records::AgentQueueEntry entry;
  entry.id = id;
  entry.project_id = std::string(project_id);
  entry.agent_id = std::string(agent_id);
  entry.source_type = source_type;
  entry.source_task_id = task_id;
  entry.source_workflow_id = workflow_id;
  entry.source_lane_id = lane_id;
  entry.delivery_mode = delivery_mode;
  entry.title = title;
  entry.message = message;
  entry.created_at = entry.updated_at = now;
  auto ran = agent_queue_writes::insert(connection, entry);
  if (!ran)
    return core::with_context(ran.error(), fmt::format("Unable to enqueue agent work in project {}", project_id));
  return get_agent_queue_entry(connection, id);
}

core::Outcome<records::AgentQueueEntry> cancel_agent_queue_entry(const core::sqlite::Connection& connection,
                                                                 std::string_view entry_id) {
  auto entry = TESSELLAR_TRY(get_agent_queue_entry(connection, entry_id));
  if (!records::status_in(entry.status, working_agent_entry_statuses)) {
    return core::failure(
        core::FailureCode::wrong_state,
        fmt::format("Agent queue entry {} is {} and cannot be canceled unless it is queued or dispatched", entry_id,
                    records::agent_queue_entry_status_name(entry.status)));
  }
  if (auto ran = agent_queue_writes::cancel(connection, entry_id, core::now_iso()); !ran) {
    return core::with_context(ran.error(), fmt::format("Unable to cancel agent queue entry {}", entry_id));
  }
  return get_agent_queue_entry(connection, entry_id);
}

core::Outcome<records::AgentQueueEntry> delete_agent_queue_entry(const core::sqlite::Connection& connection,
                                                                 std::string_view entry_id) {
  auto entry = TESSELLAR_TRY(get_agent_queue_entry(connection, entry_id));
  if (entry.status != records::AgentQueueEntryStatus::queued) {
    return core::failure(core::FailureCode::invalid,
                         fmt::format("Agent queue entry {} is {} and cannot be deleted unless it is queued", entry_id,
                                     records::agent_queue_entry_status_name(entry.status)));
  }
  auto removed = agent_queue_writes::remove(connection, entry_id);
  if (!removed) {
    return core::with_context(removed.error(), fmt::format("Unable to delete agent queue entry {}", entry_id));
  }
  if (*removed == 0) {
    return core::failure(fmt::format("Agent queue entry {} could not be deleted", entry_id));
  }
  return entry;
}

core::Outcome<std::optional<records::AgentQueueEntry>> mark_agent_queue_entry_dispatched(
    const core::sqlite::Connection& connection, std::string_view entry_id, std::string_view session_id,
    std::string_view run_id) {
  auto dispatched = agent_queue_writes::dispatch(connection, entry_id, session_id, run_id, core::now_iso());
  if (!dispatched) {
    return core::with_context(dispatched.error(),
                              fmt::format("Unable to mark agent queue entry {} dispatched", entry_id));
  }
  if (*dispatched == 0) return std::nullopt;
  auto entry = TESSELLAR_TRY(get_agent_queue_entry(connection, entry_id));
  return std::optional(std::move(entry));
}

core::Outcome<void> rebind_dispatched_lane_entry_run(const core::sqlite::Connection& connection,
                                                     std::string_view session_id, std::string_view task_id,
                                                     std::string_view lane_id, std::string_view run_id) {
  if (auto ran = agent_queue_writes::set_run(connection, session_id, task_id, lane_id, run_id, core::now_iso()); !ran) {
    return core::with_context(ran.error(),
                              fmt::format("Unable to record run {} on the agent work of task {}", run_id, task_id));
  }
  return {};
}

core::Outcome<std::optional<std::string>> redispatch_lane_entry_for_resume(
    const core::sqlite::Connection& connection, std::string_view state_project_id, std::string_view agent_id,
    std::string_view session_id, std::string_view task_id, std::string_view lane_id) {
  auto fail = [&](const auto& error) {
    return core::with_context(error, fmt::format("Unable to resume the agent work of task {}", task_id));
  };
  std::string entry_id;
  {
    auto found = connection.prepare(
        "SELECT id FROM agent_queue_entries WHERE agent_id = ?1 AND session_id = ?2 AND source_type = "
        "'workflow_lane' AND source_task_id = ?3 AND source_lane_id = ?4 AND status IN ('dispatched', 'failed') "
        "ORDER BY COALESCE(dispatched_at, created_at) DESC, id DESC LIMIT 1");
    if (!found) return fail(found.error());
    if (auto bound = found->bind_all(agent_id, session_id, task_id, lane_id); !bound) return fail(bound.error());
    auto row = found->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<std::string>{};
    entry_id = found->column_text(0);
  }
  const std::string now = core::now_iso();
  auto transaction = core::sqlite::Transaction::begin(connection);
  if (!transaction) return fail(transaction.error());
  if (auto ran = agent_queue_writes::redispatch(connection, entry_id, now); !ran) return fail(ran.error());
  auto state = connection.prepare(
      "UPDATE agent_runtime_states SET status = 'running', current_queue_entry_id = ?3, last_error = NULL, "
      "updated_at = ?4 WHERE project_id = ?1 AND agent_id = ?2");
  if (auto ran = bind_run(state, state_project_id, agent_id, entry_id, now); !ran) return fail(ran.error());
  if (auto committed = transaction->commit(); !committed) return fail(committed.error());
  return std::optional<std::string>{entry_id};
}

core::Outcome<void> mark_agent_queue_entry_completed(const core::sqlite::Connection& connection,
                                                     std::string_view entry_id) {
  if (auto ran =
          agent_queue_writes::settle(connection, entry_id, records::AgentQueueEntryStatus::completed, core::now_iso());
      !ran) {
    return core::with_context(ran.error(), fmt::format("Unable to complete agent queue entry {}", entry_id));
  }
  return {};
}

core::Outcome<void> mark_agent_queue_entry_failed(const core::sqlite::Connection& connection,
                                                  std::string_view entry_id) {
  if (auto ran =
          agent_queue_writes::settle(connection, entry_id, records::AgentQueueEntryStatus::failed, core::now_iso());
      !ran) {
    return core::with_context(ran.error(), fmt::format("Unable to fail agent queue entry {}", entry_id));
  }
  return {};
}

core::Outcome<std::vector<records::AgentQueueEntry>> list_agent_queue_entries_for_project(
    const core::sqlite::Connection& connection, std::string_view project_id, const std::optional<std::string>& agent_id,
    bool include_finished) {
  auto statement = connection.prepare(
      fmt::format("SELECT {} FROM agent_queue_entries WHERE project_id = ?1 AND (?2 IS NULL OR agent_id = ?2) AND "
                  "(?3 = 1 OR status IN ('queued', 'dispatched')) ORDER BY created_at ASC, id ASC",
                  agent_entry_columns));
  if (!statement) return core::with_context(statement.error(), "Unable to prepare agent queue query");
  auto query_fail = [&](const auto& error) {
    return core::with_context(error, fmt::format("Unable to query agent queue entries for {} in project {}",
                                                 agent_id.value_or("all agents"), project_id));
  };
  if (auto bound = statement->bind_all(project_id, agent_id, include_finished ? 1 : 0); !bound) {
    return query_fail(bound.error());
  }
  std::vector<records::AgentQueueEntry> out;
  bool first = true;
  for (;;) {
    auto found = statement->step();
    if (!found) {
      if (first) return query_fail(found.error());
      return core::with_context(found.error(), "Unable to read agent queue entries");
    }
    first = false;
    if (!*found) break;
    auto entry = read_agent_queue_entry(*statement);
    if (!entry) return core::with_context(entry.error(), "Unable to read agent queue entries");
    out.push_back(std::move(*entry));
  }
  return out;
}

core::Outcome<std::vector<std::pair<std::string, std::string>>> list_agent_queue_targets(
    const core::sqlite::Connection& connection) {
  auto statement = connection.prepare(
      "SELECT DISTINCT project_id, agent_id FROM agent_queue_entries WHERE status IN ('queued', 'dispatched') "
      "ORDER BY project_id ASC, agent_id ASC");
  if (!statement) {
    return core::with_context(statement.error(), "Unable to prepare agent queue target query");
  }
  std::vector<std::pair<std::string, std::string>> out;
  bool first = true;
  for (;;) {
    auto found = statement->step();
    if (!found) {
      return core::failure(found.error().code,
                           first ? fmt::format("Unable to query agent queue targets: {}", found.error())
                                 : fmt::format("Unable to read agent queue targets: {}", found.error()));
    }
    first = false;
    if (!*found) break;
    auto project = statement->get_text(0);
    auto agent = statement->get_text(1);
    if (!project || !agent) {
      return core::failure(
          fmt::format("Unable to read agent queue targets: {}", project ? agent.error() : project.error()));
    }
    out.emplace_back(std::move(*project), std::move(*agent));
  }
  return out;
}

core::Outcome<bool> queue_entry_counts_toward_live_metrics(const core::sqlite::Connection& connection,
                                                           const records::AgentQueueEntry& entry) {
  if (!records::status_in(entry.status, working_agent_entry_statuses)) return false;
  if (entry.source_type == "workflow_lane" && entry.source_task_id && entry.source_lane_id) {
    return task_lane_queue_source_is_valid(connection, *entry.source_task_id, entry.source_workflow_id,
                                           *entry.source_lane_id);
  }
  return true;
}

core::Outcome<std::optional<records::AgentRuntimeState>> get_agent_runtime_state_for_project(
    const core::sqlite::Connection& connection, std::string_view project_id, std::string_view agent_id) {
  auto fail = [&](const auto& error) {
    return core::with_context(
        error, fmt::format("Unable to query agent runtime state for {} in project {}", agent_id, project_id));
  };
  auto statement = connection.prepare(
      fmt::format("SELECT {} FROM agent_runtime_states WHERE project_id = ?1 AND agent_id = ?2", state_columns));
  auto found = bind_step(statement, project_id, agent_id);
  if (!found) return fail(found.error());
  if (!*found) return std::nullopt;
  auto state = read_agent_runtime_state(*statement);
  if (!state) return fail(state.error().text);
  return std::optional(std::move(*state));
}

core::Outcome<std::optional<std::string>> find_global_main_session_id(const core::sqlite::Connection& connection,
                                                                      std::string_view agent_id) {
  auto statement = connection.prepare(
      "SELECT main_session_id FROM agent_runtime_states WHERE agent_id = ?1 AND main_session_id IS NOT NULL AND "
      "trim(main_session_id) != '' ORDER BY updated_at DESC, created_at DESC LIMIT 1");
  auto found = bind_step(statement, agent_id);
  if (!found)
    return core::with_context(found.error(), fmt::format("Unable to query global main session for {}", agent_id));
  if (!*found) return std::nullopt;
  return std::optional(statement->column_text(0));
}

core::Outcome<records::AgentRuntimeState> ensure_agent_runtime_state_for_project(
    const core::sqlite::Connection& connection, std::string_view project_id, std::string_view agent_id) {
  auto agent = TESSELLAR_TRY(require_agent_in_project(connection, project_id, agent_id));
  const std::string key = runtime_key(agent, project_id);
  auto existing = TESSELLAR_TRY(get_agent_runtime_state_for_project(connection, key, agent_id));
  if (existing) return std::move(*existing);
  std::optional<std::string> main_session;
  if (agent.scope == "global") {
    auto found = TESSELLAR_TRY(find_global_main_session_id(connection, agent_id));
    main_session = std::move(found);
  }
  // Two reads of a worker at once may both find no row: the second one's insert leaves the first one's row.
  auto insert = connection.prepare(
      "INSERT INTO agent_runtime_states (project_id, agent_id, status, main_session_id, runtime_cwd, "
      "current_queue_entry_id, last_dispatch_at, last_error, created_at, updated_at) VALUES (?1, ?2, 'idle', ?3, NULL, "
      "NULL, NULL, NULL, ?4, ?4) ON CONFLICT DO NOTHING");
  if (auto ran = bind_run(insert, key, agent_id, main_session, core::now_iso()); !ran) {
    return core::with_context(ran.error(),
                              fmt::format("Unable to create agent runtime state for {} in project {}", agent_id, key));
  }
  return stored_runtime_state(connection, key, agent_id, "creation");
}

core::Outcome<records::AgentRuntimeState> update_agent_runtime_dispatch_state_for_project(
    const core::sqlite::Connection& connection, std::string_view project_id, std::string_view agent_id,
    std::string_view status, const std::optional<std::string>& main_session_id,
    const std::optional<std::string>& runtime_cwd, const std::optional<std::string>& current_queue_entry_id,
    const std::optional<std::string>& last_error) {
  auto state = TESSELLAR_TRY(ensure_agent_runtime_state_for_project(connection, project_id, agent_id));
  const std::string key = state.project_id;
  auto update = connection.prepare(
      "UPDATE agent_runtime_states SET status = ?3, main_session_id = COALESCE(?4, main_session_id), "
      "runtime_cwd = COALESCE(?5, runtime_cwd), current_queue_entry_id = ?6, "
      "last_dispatch_at = CASE WHEN ?6 IS NULL THEN last_dispatch_at ELSE ?8 END, last_error = ?7, updated_at = ?8 "
      "WHERE project_id = ?1 AND agent_id = ?2");
  if (auto ran = bind_run(update, key, agent_id, status, main_session_id, runtime_cwd, current_queue_entry_id,
                          last_error, core::now_iso());
      !ran) {
    return core::with_context(ran.error(),
                              fmt::format("Unable to update agent runtime state for {} in project {}", agent_id, key));
  }
  return stored_runtime_state(connection, key, agent_id, "update");
}

core::Outcome<records::AgentRuntimeState> effective_runtime_state_for_operations(
    const core::sqlite::Connection& connection, records::AgentRuntimeState state) {
  if (!state.current_queue_entry_id) return state;
  bool counts = false;
  if (auto entry = get_agent_queue_entry(connection, *state.current_queue_entry_id); entry) {
    auto live = TESSELLAR_TRY(queue_entry_counts_toward_live_metrics(connection, *entry));
    counts = live;
  }
  if (counts) return state;
  state.current_queue_entry_id.reset();
  if (state.status == "running") state.status = "idle";
  return state;
}

namespace {

// What both operations views show besides the agent: the effective runtime state, the project's queue entries of the
// agent and their open counts.
struct OperationsParts {
  records::AgentRuntimeState runtime_state;
  std::vector<records::AgentQueueEntry> entries;
  OpenCounts counts;
  // The ended work that had been handed to the agent: a follow-up or steering message into work is not work of its own.
  std::int64_t finished = 0;
};

// A lane's entry ends with the agent's turn, while its task stays in the lane, worked by the agent, until the agent
// completes the lane: the open lane assignment is what says the agent still works on it, as the board says. The newest
// lane entry of each such task lane (the comments and nudges sent into the lane since are not the lane's work).
core::Outcome<std::vector<records::AgentQueueEntry>> lane_work_in_progress(const core::sqlite::Connection& connection,
                                                                           std::string_view project_id,
                                                                           std::string_view agent_id) {
  auto statement = connection.prepare(fmt::format(
      "SELECT {} FROM agent_queue_entries e WHERE e.project_id = ?1 AND e.agent_id = ?2 AND e.status = 'completed' "
      "AND e.source_type = 'workflow_lane' AND EXISTS (SELECT 1 FROM task_lane_assignments a JOIN tasks t ON t.id = "
      "a.task_id WHERE a.task_id = e.source_task_id AND a.lane_id = e.source_lane_id AND a.worker_type = 'agent' AND "
      "a.worker_id = e.agent_id AND a.status = 'active' AND t.current_lane_id = a.lane_id AND t.status = "
      "{}) AND NOT EXISTS (SELECT 1 FROM agent_queue_entries n WHERE n.agent_id = e.agent_id AND "
      "n.source_type = 'workflow_lane' AND n.source_task_id = e.source_task_id AND n.source_lane_id = e.source_lane_id "
      "AND (n.created_at > e.created_at "
      "OR (n.created_at = e.created_at AND n.id > e.id))) ORDER BY e.created_at ASC, e.id ASC",
      agent_entry_columns, core::task_status_sql::quoted(records::TaskStatus::in_progress)));
  auto fail = [&](const auto& error) {
    return core::with_context(error,
                              fmt::format("Unable to query the lane work of {} in project {}", agent_id, project_id));
  };
  if (!statement) return fail(statement.error());
  if (auto bound = statement->bind_all(project_id, agent_id); !bound) return fail(bound.error());
  std::vector<records::AgentQueueEntry> out;
  for (;;) {
    auto found = statement->step();
    if (!found) return fail(found.error());
    if (!*found) break;
    auto entry = read_agent_queue_entry(*statement);
    if (!entry) return fail(entry.error().text);
    entry->status = records::AgentQueueEntryStatus::dispatched;
    entry->completed_at.reset();
    out.push_back(std::move(*entry));
  }
  return out;
}

// The agent's ended work: a lane's work once per task lane (its newest entry; a lane takes one entry per turn), other
// work entry by entry. Lane work still in progress (`listed`) is left out.
core::Outcome<std::vector<records::AgentQueueEntry>> finished_work(
    const core::sqlite::Connection& connection, std::string_view project_id, std::string_view agent_id,
    const std::vector<records::AgentQueueEntry>& listed) {
  auto all = TESSELLAR_TRY(list_agent_queue_entries_for_project(connection, project_id, std::string(agent_id), true));
  auto lane_key = [](const records::AgentQueueEntry& e) -> std::optional<std::pair<std::string, std::string>> {
    if (e.source_type != "workflow_lane" || !e.source_task_id || !e.source_lane_id) return std::nullopt;
    return std::pair{*e.source_task_id, *e.source_lane_id};
  };
  std::vector<records::AgentQueueEntry> out;
  // Oldest first, so walking backwards meets each lane's newest entry first.
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& e : listed) {
    if (auto key = lane_key(e)) seen.push_back(*key);
  }
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    const bool open = records::status_in(it->status, working_agent_entry_statuses);
    auto key = lane_key(*it);
    if (key) {
      if (std::ranges::find(seen, *key) != seen.end()) continue;
      seen.push_back(*key);
    }
    if (!open) out.push_back(std::move(*it));
  }
  return out;
}

core::Outcome<OperationsParts> load_operations(const core::sqlite::Connection& connection, std::string_view project_id,
                                               std::string_view agent_id) {
  auto state = TESSELLAR_TRY(ensure_agent_runtime_state_for_project(connection, project_id, agent_id));
  auto effective = TESSELLAR_TRY(effective_runtime_state_for_operations(connection, std::move(state)));
  auto entries = TESSELLAR_TRY(list_agent_queue_entries_for_project(connection, project_id, std::string(agent_id)));
  auto working = TESSELLAR_TRY(lane_work_in_progress(connection, project_id, agent_id));
  entries.insert(entries.end(), std::make_move_iterator(working.begin()), std::make_move_iterator(working.end()));
  auto counts = TESSELLAR_TRY(count_open(connection, entries));
  // An agent with lane work in progress works, between its turns too.
  if (counts.dispatched > 0 && effective.status == "idle") effective.status = "running";
  auto finished = TESSELLAR_TRY(finished_work(connection, project_id, agent_id, entries));
  const auto finished_dispatched = std::ranges::count_if(
      finished, [](const auto& e) { return e.dispatched_at.has_value() && e.delivery_mode == "prompt"; });
  entries.insert(entries.end(), std::make_move_iterator(finished.begin()), std::make_move_iterator(finished.end()));
  std::ranges::stable_sort(entries, [](const auto& a, const auto& b) {
    return std::tie(a.created_at, a.id) < std::tie(b.created_at, b.id);
  });
  return OperationsParts{std::move(effective), std::move(entries), counts, finished_dispatched};
}

}  // namespace

core::Outcome<records::AgentOperationsSnapshot> build_agent_operations_snapshot(
    const core::sqlite::Connection& connection, std::string_view project_id, std::string_view agent_id) {
  auto agent = TESSELLAR_TRY(get_agent(connection, agent_id));
  auto operations = TESSELLAR_TRY(load_operations(connection, project_id, agent_id));
  return records::AgentOperationsSnapshot{
      .agent = std::move(agent),
      .runtime_state = std::move(operations.runtime_state),
      .queued_count = operations.counts.queued,
      .dispatched_count = operations.counts.dispatched,
      .finished_count = operations.finished,
  };
}

core::Outcome<records::AgentOperationsDetail> get_agent_operations_for_project(
    const core::sqlite::Connection& connection, std::string_view project_id, std::string_view agent_id) {
  auto agent = TESSELLAR_TRY(require_agent_in_project(connection, project_id, agent_id));
  auto operations = TESSELLAR_TRY(load_operations(connection, project_id, agent_id));
  return records::AgentOperationsDetail{
      .agent = std::move(agent),
      .runtime_state = std::move(operations.runtime_state),
      .queued_count = operations.counts.queued,
      .dispatched_count = operations.counts.dispatched,
      .finished_count = operations.finished,
      .queue_entries = std::move(operations.entries),
  };
}

core::Outcome<void> reconcile_agent_runtime_states(const core::sqlite::Connection& connection) {
  auto fail = [](const auto& error) { return core::with_context(error, "Unable to reconcile agent runtime states"); };
  auto transaction = core::sqlite::Transaction::begin(connection);
  if (!transaction) return fail(transaction.error());
  const std::string now = core::now_iso();
  auto states = connection.prepare(
      "UPDATE agent_runtime_states SET status = 'idle', current_queue_entry_id = NULL, updated_at = ?1 "
      "WHERE status = 'running'");
  if (auto ran = bind_run(states, now); !ran) return fail(ran.error());
  if (auto ran = agent_queue_writes::requeue_dispatched_outside_lanes(connection, now); !ran) return fail(ran.error());
  if (auto committed = transaction->commit(); !committed) return fail(committed.error());
  return {};
}

}  // namespace tessellar::access
