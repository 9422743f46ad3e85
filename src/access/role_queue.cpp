/*
 * Keeps the role work queue and the instances that work it in SQLite, and derives each role's
 * operations view from both. Work enters through enqueue_role_work, which hands back an entry
 * already open for the same lane work or inserts a new one. Row changes go through
 * role_queue_writes and role_instance_writes, while the reads here turn rows into records through
 * one reader per table. The operations functions load a role's entries and instances and count the
 * live ones, asking the lane source whether workflow-lane work still stands. Errors travel back as
 * Outcome values with the failing step put in front.
 */
#include "access/role_queue.hpp"

#include <fmt/format.h>

#include "access/lane_source.hpp"
#include "access/role_instance_writes.hpp"
#include "access/role_queue_writes.hpp"
#include "access/roles.hpp"
#include "access/status_writes.hpp"
#include "access/text.hpp"
#include "core/ids.hpp"
#include "core/sql.hpp"

namespace tessellar::access {

using core::sql::bind_step;
using core::sql::take;

namespace {

// The order is a contract with read_role_queue_entry, which reads by position: id is column 0,
// status 2, completed_at 14. A column added or moved here must be moved there too, or values land
// in the wrong fields.
constexpr std::string_view role_entry_columns =
    "id, role_id, status, source_type, source_task_id, source_workflow_id, source_lane_id, title, summary, "
    "entry_prompt, assigned_instance_id, created_at, updated_at, started_at, completed_at";
// Paired by position with read_role_instance in the same way, from id at 0 through status at 3 to
// updated_at at 10.
constexpr std::string_view instance_columns =
    "id, role_id, display_name, status, current_queue_entry_id, session_id, worktree_path, last_heartbeat_at, "
    "last_error, created_at, updated_at";

// The entries that hold or wait for an instance.
constexpr std::array working_role_entry_statuses{records::RoleQueueEntryStatus::queued,
                                                 records::RoleQueueEntryStatus::assigned};

// Expects a statement already stepped onto a row selected with role_entry_columns. The chain of &&
// stops at the first column that cannot be taken, so `error` describes that column and the
// half-filled entry is dropped. The get_optional_text columns may be NULL and then leave their
// field without a value.
core::Outcome<records::RoleQueueEntry> read_role_queue_entry(const core::sqlite::Statement& s) {
  records::RoleQueueEntry e;
  std::string error;
  // A stored status that names no known one is kept in unknown_status, which is what later lets
  // delete_role_queue_entry remove such a row.
  bool ok = take(s.get_text(0), e.id, error) && take(s.get_text(1), e.role_id, error) &&
            status_writes::take_status(s.get_text(2), e.status, error, &e.unknown_status) &&
            take(s.get_text(3), e.source_type, error) && take(s.get_optional_text(4), e.source_task_id, error) &&
            take(s.get_optional_text(5), e.source_workflow_id, error) &&
            take(s.get_optional_text(6), e.source_lane_id, error) && take(s.get_text(7), e.title, error) &&
            take(s.get_optional_text(8), e.summary, error) && take(s.get_optional_text(9), e.entry_prompt, error) &&
            take(s.get_optional_text(10), e.assigned_instance_id, error) && take(s.get_text(11), e.created_at, error) &&
            take(s.get_text(12), e.updated_at, error) && take(s.get_optional_text(13), e.started_at, error) &&
            take(s.get_optional_text(14), e.completed_at, error);
  if (!ok) return core::failure(error);
  return e;
}

// Needs a row selected with instance_columns, and stops at the first column that fails, as the
// entry reader does. The session, folder, heartbeat, last error and current entry are optional,
// since an instance can exist without them.
core::Outcome<records::RoleInstance> read_role_instance(const core::sqlite::Statement& s) {
  records::RoleInstance i;
  std::string error;
  bool ok = take(s.get_text(0), i.id, error) && take(s.get_text(1), i.role_id, error) &&
            take(s.get_text(2), i.display_name, error) &&
            status_writes::take_status(s.get_text(3), i.status, error, &i.unknown_status) &&
            take(s.get_optional_text(4), i.current_queue_entry_id, error) &&
            take(s.get_optional_text(5), i.session_id, error) && take(s.get_optional_text(6), i.worktree_path, error) &&
            take(s.get_optional_text(7), i.last_heartbeat_at, error) &&
            take(s.get_optional_text(8), i.last_error, error) && take(s.get_text(9), i.created_at, error) &&
            take(s.get_text(10), i.updated_at, error);
  if (!ok) return core::failure(error);
  return i;
}

}  // namespace

// Tells a missing row from a database failure: no row gives the code not_found with its own text,
// while prepare, step and decoding errors get the "Unable to query" context. Enqueueing and
// deleting both read entries through here.
core::Outcome<records::RoleQueueEntry> get_role_queue_entry(const core::sqlite::Connection& connection,
                                                            std::string_view entry_id) {
  auto fail = [&](const auto& error) {
    return core::with_context(error, fmt::format("Unable to query role queue entry {}", entry_id));
  };
  auto statement =
      connection.prepare(fmt::format("SELECT {} FROM role_queue_entries WHERE id = ?1", role_entry_columns));
  if (!statement) return fail(statement.error());
  auto found = bind_step(*statement, entry_id);
  if (!found) return fail(found.error());
  if (!*found)
    return core::failure(core::FailureCode::not_found, fmt::format("Role queue entry {} was not found", entry_id));
  auto entry = read_role_queue_entry(*statement);
  if (!entry) return fail(entry.error().text);
  return entry;
}

core::Outcome<std::vector<records::RoleQueueEntry>> list_role_queue_entries(const core::sqlite::Connection& connection,
                                                                            const std::optional<std::string>& role_id) {
  // The text without a role has no ?1, so the bind below has to stay conditional on the same
  // role_id. Ordering by id after created_at keeps entries of the same time in a stable order from
  // one call to the next.
  auto statement = connection.prepare(
      role_id ? fmt::format("SELECT {} FROM role_queue_entries WHERE role_id = ?1 ORDER BY created_at ASC, id ASC",
                            role_entry_columns)
              : fmt::format("SELECT {} FROM role_queue_entries ORDER BY created_at ASC, id ASC", role_entry_columns));
  if (!statement) return core::with_context(statement.error(), "Unable to prepare role queue query");
  if (role_id) {
    if (auto bound = statement->bind(1, *role_id); !bound) {
      return core::with_context(bound.error(), fmt::format("Unable to query role queue entries for {}", *role_id));
    }
  }
  std::vector<records::RoleQueueEntry> out;
  // Separates a query that could not start from one that broke off midway: a failure on the first
  // step says "Unable to query", one on the second or a later step says "Unable to read". In both
  // cases the rows gathered so far are discarded.
  bool first = true;
  for (;;) {
    auto found = statement->step();
    if (!found) {
      if (!first) return core::with_context(found.error(), "Unable to read role queue rows");
      return core::failure(found.error().code,
                           role_id
                               ? fmt::format("Unable to query role queue entries for {}: {}", *role_id, found.error())
                               : fmt::format("Unable to query role queue entries: {}", found.error()));
    }
    first = false;
    if (!*found) break;
    auto entry = read_role_queue_entry(*statement);
    if (!entry) return core::with_context(entry.error(), "Unable to read role queue rows");
    out.push_back(std::move(*entry));
  }
  return out;
}

core::Outcome<std::vector<std::string>> cancel_duplicate_open_workflow_lane_queue_entries(
    const core::sqlite::Connection& connection, std::string_view role_id, std::string_view task_id,
    std::string_view lane_id, std::string_view keep_entry_id) {
  // Matches open workflow-lane entries only, so manual work and closed entries of the same task
  // are left alone. The `id != ?4` test is what spares the entry the caller keeps; an id that
  // matches no row would let all the open entries be canceled.
  auto select = connection.prepare(
      "SELECT id FROM role_queue_entries WHERE role_id = ?1 AND source_type = 'workflow_lane' AND source_task_id = ?2 "
      "AND source_lane_id = ?3 AND status IN ('queued', 'assigned') AND id != ?4 ORDER BY created_at ASC, id ASC");
  if (!select) {
    return core::with_context(
        select.error(), fmt::format("Unable to prepare duplicate workflow-lane queue query for role {} task {} lane {}",
                                    role_id, task_id, lane_id));
  }
  if (auto bound = select->bind_all(role_id, task_id, lane_id, keep_entry_id); !bound) {
    return core::with_context(
        bound.error(), fmt::format("Unable to query duplicate workflow-lane queue entries for role {} task {} lane {}",
                                   role_id, task_id, lane_id));
  }
  // The ids are gathered to the end before the first cancel. SQLite does not define whether a row
  // changed during a running SELECT on the same table shows up again, so reading and writing are
  // kept apart.
  std::vector<std::string> ids;
  bool first = true;
  for (;;) {
    auto found = select->step();
    if (!found) {
      // The text is chosen at run time, hence fmt::runtime, which gives up the compile-time check
      // of the format. Both texts must keep the same four placeholders in the same order: role,
      // task, lane, error.
      const auto text = first ? "Unable to query duplicate workflow-lane queue entries for role {} task {} lane {}: {}"
                              : "Unable to read duplicate workflow-lane queue entries for role {} task {} lane {}: {}";
      return core::failure(found.error().code,
                           fmt::format(fmt::runtime(text), role_id, task_id, lane_id, found.error()));
    }
    first = false;
    if (!*found) break;
    ids.push_back(select->column_text(0));
  }
  // One time is taken for the whole batch, so the entries canceled together carry the same time.
  const std::string now = core::now_iso();
  // The statuses a cancel may start from, matching the IN list of the SELECT above; a change to
  // one needs the same change to the other.
  constexpr std::array duplicate_from{records::RoleQueueEntryStatus::queued, records::RoleQueueEntryStatus::assigned};
  for (const auto& id : ids) {
    auto ran = role_queue_writes::cancel(connection, id, duplicate_from, true, now);
    if (!ran)
      return core::with_context(ran.error(),
                                fmt::format("Unable to cancel duplicate workflow-lane queue entry {}", id));
  }
  return ids;
}

// Input is normalized and checked before the database is touched, then the role must exist and not
// be archived. Workflow-lane work with both a task and a lane is held to one open entry per role,
// task and lane; manual work is not compared, so two equal manual requests make two entries.
core::Outcome<records::RoleQueueEntry> enqueue_role_work(const core::sqlite::Connection& connection,
                                                         const records::RoleQueueEntryInput& input) {
  const std::string source_type = normalize_string(input.source_type);
  if (source_type != "manual" && source_type != "workflow_lane") {
    return core::failure(core::FailureCode::invalid, "Role queue source type must be one of: manual, workflow_lane.");
  }
  const std::string title = normalize_string(input.title);
  if (title.empty()) return core::failure(core::FailureCode::invalid, "Role queue title is required.");
  const auto task_id = normalize_optional(input.source_task_id);
  const auto workflow_id = normalize_optional(input.source_workflow_id);
  const auto lane_id = normalize_optional(input.source_lane_id);
  const auto summary = normalize_optional(input.summary);
  const auto entry_prompt = normalize_optional(input.entry_prompt);

  // The role is judged before the lane source and before the search for an open entry, so an
  // archived role is refused even when matching work is already open.
  auto role = TESSELLAR_TRY(get_role(connection, input.role_id));
  if (role.archived) {
    return core::failure(core::FailureCode::invalid,
                         fmt::format("Role {} is archived and cannot accept runtime work", input.role_id));
  }

  // Both ids are needed to recognise the same work. A workflow_lane request lacking either one
  // skips the validity check and the search for an open entry, and goes straight to the insert.
  if (source_type == "workflow_lane" && task_id && lane_id) {
    auto valid = TESSELLAR_TRY(task_lane_queue_source_is_valid(connection, *task_id, workflow_id, *lane_id));
    if (!valid) {
      return core::failure(core::FailureCode::invalid,
                           fmt::format("Task/lane source for role work is no longer valid: task={} workflow={} lane={}",
                                       debug_optional(task_id), debug_optional(workflow_id), debug_optional(lane_id)));
    }
    // An assigned entry wins over a queued one, since an instance already holds it, and age
    // decides only within the same status. With one entry queued at 10:00 and another assigned at
    // 10:05, the 10:05 entry is returned and the 10:00 one canceled.
    auto open = connection.prepare(fmt::format(
        "SELECT {} FROM role_queue_entries WHERE role_id = ?1 AND source_type = 'workflow_lane' AND "
        "source_task_id = ?2 AND source_lane_id = ?3 AND status IN ('queued', 'assigned') ORDER BY CASE status WHEN "
        "'assigned' THEN 0 ELSE 1 END, created_at ASC, id ASC LIMIT 1",
        role_entry_columns));
    // bind_step is given the Outcome of prepare itself here, so `open` must not be dereferenced
    // until `found` has been checked.
    auto found = bind_step(open, input.role_id, *task_id, *lane_id);
    auto open_fail = [&](const auto& error) {
      return core::with_context(
          error, fmt::format("Unable to query open workflow-lane queue entry for role {} task {} lane {}",
                             input.role_id, *task_id, *lane_id));
    };
    if (!found) return open_fail(found.error());
    if (*found) {
      auto existing = read_role_queue_entry(*open);
      if (!existing) return open_fail(existing.error().text);
      // The entry found is returned as it was read: the title, summary and prompt of the new
      // request are not written to it. A failure to cancel the others fails the whole call,
      // although an open entry exists.
      TESSELLAR_TRY(cancel_duplicate_open_workflow_lane_queue_entries(connection, input.role_id, *task_id, *lane_id,
                                                                      existing->id));
      return existing;
    }
  }

  const std::string id = core::generate_uuid_id("queue");
  const std::string now = core::now_iso();
  // A savepoint, so that a lane dispatch can enqueue inside its own transaction.
  auto transaction = core::sqlite::Savepoint::begin(connection, "role_queue_enqueue");
  if (!transaction) return core::with_context(transaction.error(), "Unable to start role queue transaction");
  // Only the fields known at enqueue time are filled in. The status, the assigned instance and the
  // start and completion times are not set here, and created_at equals updated_at on a new entry.
  records::RoleQueueEntry entry;
  entry.id = id;
  entry.role_id = input.role_id;
  entry.source_type = source_type;
  entry.source_task_id = task_id;
  entry.source_workflow_id = workflow_id;
  entry.source_lane_id = lane_id;
  entry.title = title;
  entry.summary = summary;
  entry.entry_prompt = entry_prompt;
  entry.created_at = entry.updated_at = now;
  auto ran = role_queue_writes::insert(connection, entry);
  if (!ran) return core::with_context(ran.error(), "Unable to enqueue role work");
  // In SQLite, releasing a savepoint nested in a transaction only merges its changes into the
  // outer one. The entry then lasts only if that outer transaction commits.
  if (auto committed = transaction->release(); !committed) {
    return core::with_context(committed.error(), "Unable to commit role queue transaction");
  }
  // Reads the row back instead of returning the local `entry`, so the caller gets what the table
  // holds, including columns this function did not set.
  return get_role_queue_entry(connection, id);
}

// The entry is read before it is removed, both to judge its status and because that copy is the
// return value once the row is gone. An assigned entry is refused, as an instance holds it, and so
// is a closed one.
core::Outcome<records::RoleQueueEntry> delete_role_queue_entry(const core::sqlite::Connection& connection,
                                                               std::string_view entry_id) {
  auto entry = TESSELLAR_TRY(get_role_queue_entry(connection, entry_id));
  // An entry whose stored status names none waits on nothing and is held by nothing: it can be deleted, so that the
  // queue can be mended.
  if (entry.status != records::RoleQueueEntryStatus::queued && !entry.unknown_status) {
    return core::failure(core::FailureCode::invalid,
                         fmt::format("Role queue entry {} is {} and cannot be deleted unless it is queued", entry_id,
                                     records::role_queue_entry_status_name(entry.status)));
  }
  // A row with an unknown status has its own removal, which is told the exact status text that was
  // read.
  auto removed = entry.unknown_status ? role_queue_writes::remove_unnamed(connection, entry_id, *entry.unknown_status)
                                      : role_queue_writes::remove(connection, entry_id);
  if (!removed)
    return core::with_context(removed.error(), fmt::format("Unable to delete role queue entry {}", entry_id));
  // The read above succeeded, so a count of zero means the row no longer matched when the delete
  // ran. It is reported as a failure, so the caller does not take the entry for deleted.
  if (*removed == 0) return core::failure(fmt::format("Role queue entry {} could not be deleted", entry_id));
  return entry;
}

// The order of checks decides which error is seen: first a failing role lookup, then an unknown
// status name, then an archived role. Nothing is written until all three have passed.
core::Outcome<records::RoleInstance> create_role_instance(const core::sqlite::Connection& connection,
                                                          const RoleInstanceInput& input) {
  auto role = TESSELLAR_TRY(get_role(connection, input.role_id));
  // A status that normalizes to nothing becomes idle, while a name that is given but unknown is
  // refused rather than replaced by the default.
  const auto status = records::role_instance_status_from_name(normalize_optional(input.status).value_or("idle"));
  if (!status) {
    return core::failure(core::FailureCode::invalid,
                         "Role instance status must be one of: idle, running, waiting, completed, failed, canceled.");
  }
  // Without a given name, the instance is called after its role plus six characters of a generated
  // id, which tells apart instances of one role. The argument of value_or is evaluated in any
  // case, so an id is generated even when a name was given.
  std::string display_name = normalize_optional(input.display_name)
                                 .value_or(fmt::format("{} {}", role.name, core::generate_uuid_id("").substr(1, 6)));
  const auto current_entry = normalize_optional(input.current_queue_entry_id);
  const auto session_id = normalize_optional(input.session_id);
  const auto worktree_path = normalize_optional(input.worktree_path);
  const auto heartbeat = normalize_optional(input.last_heartbeat_at);
  const auto last_error = normalize_optional(input.last_error);
  // The archived check looks at this second reading of the role, taken just before the write; the
  // first reading supplies the name.
  auto again = TESSELLAR_TRY(get_role(connection, input.role_id));
  if (again.archived) {
    return core::failure(core::FailureCode::invalid,
                         fmt::format("Role {} is archived and cannot accept runtime work", input.role_id));
  }
  const std::string id = core::generate_uuid_id("instance");
  const std::string now = core::now_iso();
  // A savepoint: the lane dispatch provisions instances inside its own transaction.
  auto transaction = core::sqlite::Savepoint::begin(connection, "role_instance_create");
  if (!transaction) {
    return core::with_context(transaction.error(), "Unable to start role instance transaction");
  }
  records::RoleInstance instance;
  instance.id = id;
  instance.role_id = input.role_id;
  instance.display_name = std::move(display_name);
  instance.current_queue_entry_id = current_entry;
  instance.session_id = session_id;
  instance.worktree_path = worktree_path;
  instance.last_heartbeat_at = heartbeat;
  instance.last_error = last_error;
  instance.created_at = instance.updated_at = now;
  // The status travels as its own argument because the writer does not read the one in the record;
  // setting instance.status here would have no effect on the row.
  auto ran = role_instance_writes::insert(connection, instance, *status);
  if (!ran) return core::with_context(ran.error(), "Unable to create role instance");
  if (auto committed = transaction->release(); !committed) {
    return core::with_context(committed.error(), "Unable to commit role instance transaction");
  }
  return get_role_instance(connection, id);
}

// Has the same contract as get_role_queue_entry: not_found for a missing row, and a query context
// for other failures. create_role_instance uses it to return the stored row.
core::Outcome<records::RoleInstance> get_role_instance(const core::sqlite::Connection& connection,
                                                       std::string_view instance_id) {
  auto fail = [&](const auto& error) {
    return core::with_context(error, fmt::format("Unable to query role instance {}", instance_id));
  };
  auto statement = connection.prepare(fmt::format("SELECT {} FROM role_instances WHERE id = ?1", instance_columns));
  if (!statement) return fail(statement.error());
  auto found = bind_step(*statement, instance_id);
  if (!found) return fail(found.error());
  if (!*found)
    return core::failure(core::FailureCode::not_found, fmt::format("Role instance {} was not found", instance_id));
  auto instance = read_role_instance(*statement);
  if (!instance) return fail(instance.error().text);
  return instance;
}

// Returns instances in all statuses, closed ones included, so callers that want live ones must
// filter as build_role_operations_counts does. A role without instances gives an empty list, not
// an error.
core::Outcome<std::vector<records::RoleInstance>> list_role_instances(const core::sqlite::Connection& connection,
                                                                      std::string_view role_id) {
  auto statement = connection.prepare(fmt::format(
      "SELECT {} FROM role_instances WHERE role_id = ?1 ORDER BY updated_at DESC, id ASC", instance_columns));
  if (!statement) return core::with_context(statement.error(), "Unable to prepare role instance query");
  if (auto bound = statement->bind(1, role_id); !bound) {
    return core::with_context(bound.error(), fmt::format("Unable to query role instances for {}", role_id));
  }
  std::vector<records::RoleInstance> out;
  bool first = true;
  for (;;) {
    auto found = statement->step();
    if (!found) {
      // Both branches keep the database's failure code and differ only in the text, by whether the
      // first step had succeeded.
      return core::failure(found.error().code,
                           first ? fmt::format("Unable to query role instances for {}: {}", role_id, found.error())
                                 : fmt::format("Unable to read role instance rows: {}", found.error()));
    }
    first = false;
    if (!*found) break;
    auto instance = read_role_instance(*statement);
    if (!instance) return core::with_context(instance.error(), "Unable to read role instance rows");
    out.push_back(std::move(*instance));
  }
  return out;
}

// Queued and assigned entries count, but a workflow-lane entry with a task and a lane counts only
// while its lane source is valid. Such an entry can still be open in the table and yet be left out
// of the numbers. Failing to check the source is an error, not a "no".
core::Outcome<bool> queue_entry_counts_toward_live_metrics(const core::sqlite::Connection& connection,
                                                           const records::RoleQueueEntry& entry) {
  if (!records::status_in(entry.status, working_role_entry_statuses)) return false;
  if (entry.source_type == "workflow_lane" && entry.source_task_id && entry.source_lane_id) {
    return task_lane_queue_source_is_valid(connection, *entry.source_task_id, entry.source_workflow_id,
                                           *entry.source_lane_id);
  }
  return true;
}

// Counts only live work, so the numbers can be lower than the lengths of the lists. Take a queued
// manual entry, a queued lane entry whose source is no longer valid, and an assigned manual one:
// queued is 1 and assigned is 1. Take an idle instance, a running one without an entry, a running
// one whose entry is completed, and a waiting one: idle is 1 and active is 1.
core::Outcome<RoleOperationsCounts> build_role_operations_counts(const core::sqlite::Connection& connection,
                                                                 const std::vector<records::RoleQueueEntry>& entries,
                                                                 const std::vector<records::RoleInstance>& instances) {
  RoleOperationsCounts counts;
  for (const auto& entry : entries) {
    // Past this test the status is queued or assigned, which is what makes the two-way choice of
    // counter below complete.
    if (!records::status_in(entry.status, working_role_entry_statuses)) continue;
    auto live = TESSELLAR_TRY(queue_entry_counts_toward_live_metrics(connection, entry));
    if (!live) continue;
    ++(entry.status == records::RoleQueueEntryStatus::queued ? counts.queued : counts.assigned);
  }
  for (const auto& instance : instances) {
    if (instance.status == records::RoleInstanceStatus::idle) {
      ++counts.idle_instances;
      continue;
    }
    // Waiting, completed, failed and canceled instances count as neither active nor idle, so the
    // two numbers need not add up to the list's size.
    if (instance.status != records::RoleInstanceStatus::running) continue;
    // A running instance without a queue entry has no work whose validity could be asked about, so
    // it counts as active on its status alone.
    if (!instance.current_queue_entry_id) {
      ++counts.active_instances;
      continue;
    }
    // The entry is looked up in the database by id, not in `entries`, which costs a query for each
    // running instance that holds one. If it cannot be read, the instance is left out and the
    // count goes on, whereas a failing validity check ends the whole call.
    auto entry = get_role_queue_entry(connection, *instance.current_queue_entry_id);
    if (!entry) continue;
    auto live = TESSELLAR_TRY(queue_entry_counts_toward_live_metrics(connection, *entry));
    if (live) ++counts.active_instances;
  }
  return counts;
}

core::Outcome<records::RoleOperationsDetail> get_role_operations(const core::sqlite::Connection& connection,
                                                                 std::string_view role_id) {
  auto role = TESSELLAR_TRY(get_role(connection, role_id));
  auto entries = TESSELLAR_TRY(list_role_queue_entries(connection, role.id));
  auto instances = TESSELLAR_TRY(list_role_instances(connection, role.id));
  // The counts must be taken before the record below is built, since that moves the entries and
  // instances out of these locals.
  auto counts = TESSELLAR_TRY(build_role_operations_counts(connection, entries, instances));
  return records::RoleOperationsDetail{
      .role = std::move(role),
      .queued_count = counts.queued,
      .assigned_count = counts.assigned,
      .active_instance_count = counts.active_instances,
      .idle_instance_count = counts.idle_instances,
      .queue_entries = std::move(entries),
      .instances = std::move(instances),
  };
}

// The summary form of get_role_operations: it loads the same lists to get the same counts, but
// drops them and adds the latest error instead. The role is taken as the caller read it and is not
// looked up again.
core::Outcome<records::RoleOperationsSnapshot> build_role_operations_snapshot(
    const core::sqlite::Connection& connection, const records::RoleSummary& role) {
  auto entries = TESSELLAR_TRY(list_role_queue_entries(connection, role.id));
  auto instances = TESSELLAR_TRY(list_role_instances(connection, role.id));
  auto counts = TESSELLAR_TRY(build_role_operations_counts(connection, entries, instances));
  // Instances in any status are considered, so the error of a closed instance can still be shown.
  // Blank errors are filtered out in the query; otherwise a newer instance with an empty text
  // would hide an older real error. Equal update times are settled by the higher id.
  auto latest = connection.prepare(
      "SELECT last_error FROM role_instances WHERE role_id = ?1 AND last_error IS NOT NULL AND trim(last_error) != '' "
      "ORDER BY updated_at DESC, id DESC LIMIT 1");
  auto found = bind_step(latest, role.id);
  if (!found)
    return core::with_context(found.error(), fmt::format("Unable to query latest role error for {}", role.id));
  std::optional<std::string> latest_error;
  // No row means no instance has an error to show, and latest_error then stays without a value
  // instead of becoming an empty string.
  if (*found) latest_error = latest->column_text(0);
  return records::RoleOperationsSnapshot{
      .role = role,
      .queued_count = counts.queued,
      .assigned_count = counts.assigned,
      .active_instance_count = counts.active_instances,
      .idle_instance_count = counts.idle_instances,
      .latest_error = std::move(latest_error),
  };
}

// Builds one snapshot per role in the order list_roles gives. The first role that fails ends the
// call with its error, so a caller never gets a partial list. Each role costs several queries, and
// more for its running instances and lane entries.
core::Outcome<std::vector<records::RoleOperationsSnapshot>> list_role_operations(
    const core::sqlite::Connection& connection, bool include_archived) {
  auto roles = TESSELLAR_TRY(list_roles(connection, include_archived));
  std::vector<records::RoleOperationsSnapshot> out;
  out.reserve(roles.size());
  for (const auto& role : roles) {
    auto snapshot = TESSELLAR_TRY(build_role_operations_snapshot(connection, role));
    out.push_back(std::move(snapshot));
  }
  return out;
}

}  // namespace tessellar::access
