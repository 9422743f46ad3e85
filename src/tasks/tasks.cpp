/*
 * Turns a caller's task input into stored rows and keeps what hangs on a task (tags, repository
 * links, dependency statuses, clean-up columns) in step with it. Create, update and bulk update
 * first pass the input through prepare_task_input_for_project, which fills in defaults and gathers
 * refusals. They then write inside one SQLite transaction: the task row first, then its clean-up
 * state, repository links, tags and dependency statuses, and last the commit. The result is read
 * back with get_task after the commit, so it includes what the later steps changed. Deletion
 * commits its database work before it touches attachment files.
 */
#include "tasks/tasks.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <unordered_set>

#include <fmt/format.h>

#include "core/ids.hpp"
#include "core/record_lookups.hpp"
#include "core/tessellar_paths.hpp"
#include "core/text.hpp"
#include "projects/projects.hpp"
#include "tasks/assignment_reads.hpp"
#include "tasks/task_attachments.hpp"
#include "tasks/task_dependencies.hpp"
#include "tasks/task_worktree_cleanup.hpp"

namespace tessellar::tasks {

namespace {

using core::sqlite::Connection;
using records::TaskUpsertInput;

// These lists decide what is accepted, while the refusal texts in prepare_task_input_for_project
// spell the same values out by hand. A value added here has to be added there too, and a new
// assignee type also needs a place in the rules on whether an assignee id is required or
// forbidden.
constexpr std::array task_types{"task", "bug", "feature", "chore", "epic"};
constexpr std::array task_priorities{"P0", "P1", "P2", "P3", "P4"};
constexpr std::array assignee_types{"user", "agent", "role", "unassigned"};

// The arrays hold C string pointers, but because the value is a string_view, std::find compares
// characters, not addresses. The match is exact and case-sensitive: "p1" isn't "P1".
template <class List>
bool one_of(const List& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The status of an input prepare_task_input_for_project let through, which names one.
records::TaskStatus prepared_status(const TaskUpsertInput& in) {
  return records::task_status_from_name(in.status).value_or(records::TaskStatus::draft);
}

// The separator goes in once there is text before it, so one part comes back unchanged and an
// empty list gives empty text. A leading empty part would get no separator; the refusal messages
// joined here are never empty.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

// One optional text from a single-row query: outer none = no row.
core::Outcome<std::optional<std::optional<std::string>>> query_optional_text(const Connection& db, std::string_view sql,
                                                                             std::string_view a,
                                                                             std::string_view b = {}) {
  // Two levels of optional keep "no such row" apart from "the row exists but the column is NULL".
  // Callers need both: a missing project is an error, while a project whose default repository is
  // NULL is ordinary.
  auto stmt = TESSELLAR_TRY(db.prepare(sql));
  TESSELLAR_TRY(b.empty() ? stmt.bind_all(a) : stmt.bind_all(a, b));
  auto row = TESSELLAR_TRY(stmt.step());
  if (!row) return std::optional<std::optional<std::string>>{};
  return std::optional<std::optional<std::string>>{stmt.column_optional_text(0)};
}

// A missing project is refused with not_found, but a NULL prefix is accepted and read as empty
// text.
core::Outcome<std::string> get_project_task_prefix(const Connection& db, std::string_view project_id) {
  auto row = query_optional_text(db, "SELECT task_prefix FROM projects WHERE id = ?1", project_id);
  if (!row) return core::with_context(row.error(), fmt::format("Unable to query project {}", project_id));
  if (!*row) return core::failure(core::FailureCode::not_found, fmt::format("Project {} was not found", project_id));
  return (*row)->value_or("");
}

// Keeps two refusals apart by code: not_found for an id with no row, invalid for a repository of
// another project. prepare_task_input_for_project relies on that difference when it picks the code
// for its combined answer.
core::Outcome<void> ensure_repository_belongs_to_project(const Connection& db, std::string_view project_id,
                                                         std::string_view repository_id) {
  auto row = query_optional_text(db, "SELECT project_id FROM repositories WHERE id = ?1", repository_id);
  if (!row) return core::with_context(row.error(), fmt::format("Unable to query repository {}", repository_id));
  if (!*row)
    return core::failure(core::FailureCode::not_found, fmt::format("Repository {} was not found", repository_id));
  if ((*row)->value_or("") != project_id)
    return core::failure(core::FailureCode::invalid,
                         fmt::format("Repository {} does not belong to project {}", repository_id, project_id));
  return {};
}

// Numbers are never handed out twice in a project, also after the highest-numbered task is deleted: the last
// number given is kept per project, and the highest existing number still counts for rows made before it was kept.
core::Outcome<std::int64_t> allocate_sequence_number(const Connection& db, std::string_view project_id,
                                                     std::string_view now) {
  auto fail = [&](const auto& e) {
    return core::with_context(e, fmt::format("Unable to calculate next task number for {}", project_id));
  };
  // SQLite's two-argument MAX gives NULL if either argument is NULL, so both sides are turned into
  // 0 first. With a kept number of 7 and a highest existing task of 5 the result is 8; with no
  // counter row and a highest task of 12 it is 13; a project with neither starts at 1.
  auto stmt = db.prepare(
      "SELECT MAX(COALESCE((SELECT last_sequence_number FROM task_number_counters WHERE project_id = ?1), 0), "
      "COALESCE((SELECT MAX(sequence_number) FROM tasks WHERE project_id = ?1), 0)) + 1");
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind(1, project_id); !b) return fail(b.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  // A SELECT without FROM yields exactly one row, so there is no "no row" case to handle before
  // the column is read.
  const std::int64_t next = stmt->column_int64(0);
  // Stores the number just worked out, as a new counter row or over the old one. It has to run in
  // the same transaction as the read above, or two creations could arrive at the same number.
  auto keep = db.prepare(
      "INSERT INTO task_number_counters (project_id, last_sequence_number, updated_at) VALUES (?1, ?2, ?3) ON "
      "CONFLICT(project_id) DO UPDATE SET last_sequence_number = excluded.last_sequence_number, updated_at = "
      "excluded.updated_at");
  if (!keep) return fail(keep.error());
  if (auto done = keep->run_with(project_id, next, now); !done) return fail(done.error());
  return next;
}

// std::unique drops only neighbouring duplicates, so the sort has to come first: {b, a, b} becomes
// {a, b, b} and then {a, b}.
std::vector<std::string> sorted_unique(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace

// Walks upwards from the proposed parent and reports a cycle if it meets the task itself. If B is
// the parent of C and A the parent of B, putting A under C visits C, B, A and returns true.
// Putting C directly under A visits A alone, finds no parent and returns false. A candidate equal
// to the task is a cycle at once.
core::Outcome<bool> would_create_parent_cycle(const Connection& db, std::string_view task_id,
                                              std::string_view candidate_parent_id) {
  std::optional<std::string> current = std::string(candidate_parent_id);
  std::unordered_set<std::string> seen;
  while (current) {
    if (*current == task_id) return true;
    // The set of visited ids also bounds the walk: without it, a loop among ancestors that doesn't
    // contain task_id would run forever.
    if (!seen.insert(*current).second) return true;  // a damaged chain is treated as a cycle
    auto row = query_optional_text(db, "SELECT parent_task_id FROM tasks WHERE id = ?1", *current);
    if (!row) return core::with_context(row.error(), "Unable to traverse task hierarchy");
    // An ancestor with no row ends the chain, just as a NULL parent does through the assignment
    // below.
    if (!*row) return false;
    current = **row;
  }
  return false;
}

// Works on a copy in a fixed order: trim and normalize, fill in the lane, take over the lane's
// owner, fall back to the default repository, then check. The checks therefore see the values that
// will be stored, not the ones the caller sent. existing_task_id is none for a creation and
// changes the workflow and parent rules. Nothing is written here, so it can run before a
// transaction is opened.
core::Outcome<TaskUpsertInput> prepare_task_input_for_project(const Connection& db, std::string_view project_id,
                                                              const TaskUpsertInput& raw,
                                                              const std::optional<std::string>& existing_task_id) {
  TaskUpsertInput in = raw;
  in.title = std::string(core::trim_ascii_white_space(in.title));
  in.type = std::string(core::trim_ascii_white_space(in.type));
  in.status = std::string(core::trim_ascii_white_space(in.status));
  in.priority = std::string(core::trim_ascii_white_space(in.priority));
  in.assignee_type = std::string(core::trim_ascii_white_space(in.assignee_type));
  // The lane's owner may replace the assignee below; a type the caller gave is refused all the same when unknown.
  const bool known_assignee_type = one_of(assignee_types, in.assignee_type);
  in.description = normalized_optional_string(in.description);
  in.workflow_id = normalized_optional_string(in.workflow_id);
  in.current_lane_id = normalized_optional_string(in.current_lane_id);
  in.assignee_id = normalized_optional_string(in.assignee_id);
  in.repository_id = normalized_optional_string(in.repository_id);
  in.parent_task_id = normalized_optional_string(in.parent_task_id);
  in.tags = normalize_task_tags(in.tags);
  // Blank ids are dropped. The single repository_id counts only when the list has nothing left, so
  // a caller that sends both is judged by the list.
  std::vector<std::string> repository_ids;
  for (const auto& id : in.repository_ids) {
    const std::string_view trimmed = core::trim_ascii_white_space(id);
    if (!trimmed.empty()) repository_ids.emplace_back(trimmed);
  }
  if (repository_ids.empty() && in.repository_id) repository_ids.push_back(*in.repository_id);
  // After this, repository_id is the first id in sorted order, whatever the caller put there: the
  // list {"repo-b", "repo-a", "repo-b"} becomes {"repo-a", "repo-b"} and repository_id becomes
  // "repo-a". Sorting makes the choice independent of the order of the input, and removing
  // duplicates means each repository is linked once.
  in.repository_ids = sorted_unique(std::move(repository_ids));
  in.repository_id = in.repository_ids.empty() ? std::nullopt : std::optional<std::string>(in.repository_ids.front());

  // Without a lane the task starts in the one with the lowest lane_order. A workflow without
  // lanes, or an unknown one, leaves the lane empty, and the owner lookup below is then skipped.
  if (in.workflow_id && !in.current_lane_id) {
    auto first = query_optional_text(
        db, "SELECT id FROM workflow_lanes WHERE workflow_id = ?1 ORDER BY lane_order ASC LIMIT 1", *in.workflow_id);
    if (!first)
      return core::with_context(first.error(),
                                fmt::format("Unable to read first lane for workflow {}", *in.workflow_id));
    if (*first) in.current_lane_id = **first;
  }
  // The lane's owner overrides the caller's assignee, type and id together, so this has to come
  // before the assignee checks. If no lane matches this workflow, the caller's assignee stays and
  // the lane or workflow check further down refuses the input.
  if (in.workflow_id && in.current_lane_id) {
    auto stmt = db.prepare(
        "SELECT assigned_entity_type, assigned_entity_id FROM workflow_lanes WHERE workflow_id = ?1 AND id = ?2 LIMIT "
        "1");
    auto fail = [&](const auto& e) {
      return core::with_context(e, fmt::format("Unable to read workflow lane owner {}", *in.current_lane_id));
    };
    if (!stmt) return fail(stmt.error());
    if (auto b = stmt->bind_all(*in.workflow_id, *in.current_lane_id); !b) return fail(b.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (*row) {
      in.assignee_type = stmt->column_text(0);
      in.assignee_id = stmt->column_optional_text(1);
    }
  }
  // Applies only when neither the list nor the single id named a repository, so a project's
  // default never adds to an explicit choice.
  if (in.repository_ids.empty()) {
    auto fallback = query_optional_text(db, "SELECT default_repository_id FROM projects WHERE id = ?1", project_id);
    if (!fallback)
      return core::with_context(fallback.error(),
                                fmt::format("Unable to resolve default repository for project {}", project_id));
    // The first test asks whether the project has a row, the second whether its default is set.
    // Neither case is refused here: a missing project is caught by the next check, and without a
    // default the task simply has no repository.
    if (*fallback && **fallback) {
      in.repository_ids = {***fallback};
      in.repository_id = ***fallback;
    }
  }
  TESSELLAR_TRY(projects::ensure_project_exists(db, project_id));
  // Needed to tell a task that never had a workflow, which may stay without one, from a task whose
  // workflow the input would clear, which is refused.
  std::optional<std::string> existing_workflow;
  if (existing_task_id) {
    auto stored = query_optional_text(db, "SELECT workflow_id FROM tasks WHERE id = ?1", *existing_task_id);
    if (!stored || !*stored)
      return core::failure(stored ? core::FailureCode::not_found : stored.error().code,
                           fmt::format("Unable to load existing task workflow for {}: {}", *existing_task_id,
                                       stored ? std::string("Query returned no rows") : stored.error().text));
    existing_workflow = **stored;
  }

  // Refusals are gathered so the caller gets them all in one answer. A failed query, by contrast,
  // returns at once, because the checks after it couldn't be relied on.
  std::vector<std::string> messages;
  // A refusal that names a missing parent, workflow or repository is answered as a missing record.
  bool names_missing_record = false;
  if (in.title.empty()) messages.emplace_back("title: Task title is required.");
  for (auto& message : validate_task_tags(in.tags)) messages.push_back(std::move(message));
  if (!one_of(task_types, in.type))
    messages.emplace_back("type: Task type must be one of: task, bug, feature, chore, epic.");
  if (!records::task_status_from_name(in.status))
    messages.emplace_back(
        "status: Task status must be one of: draft, ready, in_progress, blocked, in_review, completed, canceled.");
  if (!one_of(task_priorities, in.priority))
    messages.emplace_back("priority: Task priority must be one of: P0, P1, P2, P3, P4.");
  if (in.whip_max_attempts && *in.whip_max_attempts < 1)
    messages.emplace_back("whipMaxAttempts: Task whip max attempts must be at least 1.");
  // Both types are tested: the one the caller sent and the one in force after the lane's owner was
  // applied. A caller sending "robot" into a lane owned by an agent is still refused. The id rules
  // are looked at only when both types are known.
  if (!known_assignee_type || !one_of(assignee_types, in.assignee_type)) {
    messages.emplace_back("assigneeType: Assignee type must be one of: user, agent, role, unassigned.");
  } else if ((in.assignee_type == "user" || in.assignee_type == "unassigned") && in.assignee_id) {
    messages.emplace_back("assigneeId: User/unassigned tasks must not specify an assignee id.");
  } else if ((in.assignee_type == "agent" || in.assignee_type == "role") && !in.assignee_id) {
    messages.emplace_back("assigneeId: Agent/role tasks require an assignee id.");
  }
  // A creation must name a workflow, while an update may lack one only if the stored task has none
  // either. A lane without a workflow is refused in both cases.
  if (!in.workflow_id) {
    if (!existing_task_id)
      messages.emplace_back("workflowId: Workflow selection is required when creating a task.");
    else if (existing_workflow)
      messages.emplace_back("workflowId: Workflow cannot be cleared from an existing task.");
    if (in.current_lane_id) messages.emplace_back("currentLaneId: A current lane requires a workflow selection.");
  }
  if (in.parent_task_id) {
    // Has its own message, and skips the lookups that would follow. A creation can't run into it,
    // as the new task has no id yet.
    if (existing_task_id && *in.parent_task_id == *existing_task_id) {
      messages.emplace_back("parentTaskId: A task cannot be its own parent.");
    } else {
      auto parent_project = core::project_of_task(db, *in.parent_task_id);
      if (!parent_project)
        return core::with_context(parent_project.error(), fmt::format("Unable to look up task {}", *in.parent_task_id));
      if (!*parent_project) {
        messages.emplace_back("parentTaskId: Parent task was not found.");
        names_missing_record = true;
      } else if (**parent_project != project_id) {
        messages.emplace_back("parentTaskId: Parent task must belong to the same project.");
      } else if (existing_task_id) {
        // Asked for existing tasks only: a task about to be created has no children, so no chain
        // of parents can lead back to it.
        auto cycle = TESSELLAR_TRY(would_create_parent_cycle(db, *existing_task_id, *in.parent_task_id));
        if (cycle) messages.emplace_back("parentTaskId: Parent would create a hierarchy cycle.");
      }
    }
  }
  if (in.workflow_id) {
    auto workflow = query_optional_text(db, "SELECT id FROM workflows WHERE id = ?1 LIMIT 1", *in.workflow_id);
    if (!workflow)
      return core::with_context(workflow.error(), fmt::format("Unable to look up workflow {}", *in.workflow_id));
    if (!*workflow) {
      messages.emplace_back("workflowId: Workflow was not found.");
      names_missing_record = true;
    } else if (in.current_lane_id) {
      // The lane is checked against the workflow and not just for existence, since an id from
      // another workflow would put the task in a lane its own workflow doesn't have.
      auto lane = TESSELLAR_TRY(lane_exists_for_workflow(db, *in.workflow_id, *in.current_lane_id));
      if (!lane) messages.emplace_back("currentLaneId: Lane does not belong to the selected workflow.");
    }
  }
  // Covers the project's default as well as the ids the caller named, because the fallback has
  // already been put in the list.
  for (const auto& repository_id : in.repository_ids) {
    if (auto ok = ensure_repository_belongs_to_project(db, project_id, repository_id); !ok) {
      messages.push_back("repositoryId: " + ok.error().text);
      // Once set, the flag stays set: a later repository that merely belongs to another project
      // doesn't turn the answer back into invalid.
      names_missing_record = names_missing_record || core::failed_with(ok.error(), core::FailureCode::not_found);
    }
  }
  // One missing record decides the code for the whole answer. An empty title together with an
  // unknown parent gives not_found, with both messages in the text, joined by a space.
  if (!messages.empty()) {
    return core::failure(names_missing_record ? core::FailureCode::not_found : core::FailureCode::invalid,
                         join(messages, " "));
  }
  return in;
}

// Replaces the whole set: old rows are deleted and the given tags inserted, so a tag that was kept
// also gets a new created_at. It opens no transaction, so the caller must hold one, or a failed
// insert would leave the task with some of its tags gone.
core::Outcome<void> sync_task_tags(const Connection& db, std::string_view task_id, const std::vector<std::string>& tags,
                                   std::string_view now) {
  auto clear = db.prepare("DELETE FROM task_tags WHERE task_id = ?1");
  if (!clear) return core::with_context(clear.error(), fmt::format("Unable to clear task tags for {}", task_id));
  if (auto done = clear->run_with(task_id); !done)
    return core::with_context(done.error(), fmt::format("Unable to clear task tags for {}", task_id));
  // One prepared statement serves all tags. Its error is looked at inside the loop, where the
  // message can name the tag.
  auto insert = db.prepare("INSERT INTO task_tags (task_id, tag, created_at) VALUES (?1, ?2, ?3)");
  for (const auto& tag : tags) {
    if (!insert)
      return core::with_context(insert.error(), fmt::format("Unable to store task tag {} for {}", tag, task_id));
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so each
    // further tag depends on this.
    insert->reset();
    if (auto done = insert->run_with(task_id, tag, now); !done)
      return core::with_context(done.error(), fmt::format("Unable to store task tag {} for {}", tag, task_id));
  }
  return {};
}

// Replaces the task's links in the same way as the tags and under the same condition, a
// transaction held by the caller. The ids are expected to be free of duplicates, as
// prepare_task_input_for_project leaves them.
core::Outcome<void> sync_task_repository_links(const Connection& db, std::string_view task_id,
                                               std::string_view project_id,
                                               const std::vector<std::string>& repository_ids, std::string_view now) {
  auto clear = db.prepare("DELETE FROM task_repositories WHERE task_id = ?1");
  if (!clear)
    return core::with_context(clear.error(), fmt::format("Unable to clear task repositories for {}", task_id));
  if (auto done = clear->run_with(task_id); !done)
    return core::with_context(done.error(), fmt::format("Unable to clear task repositories for {}", task_id));
  for (const auto& id : repository_ids) {
    // Ownership is checked again although the preparation did so: that ran before the transaction
    // began, and a repository may have been removed or moved since. A mismatch stops the write,
    // and the caller returns without committing.
    auto owner = query_optional_text(db, "SELECT project_id FROM repositories WHERE id = ?1", id);
    if (!owner || !*owner)
      return core::failure(owner ? core::FailureCode::failed : owner.error().code,
                           fmt::format("Unable to validate task repository {}: {}", id,
                                       owner ? std::string("Query returned no rows") : owner.error().text));
    if ((*owner)->value_or("") != project_id)
      return core::failure(core::FailureCode::invalid,
                           fmt::format("Repository {} does not belong to project {}", id, project_id));
    auto link = db.prepare("INSERT INTO task_repositories (task_id, repository_id, created_at) VALUES (?1, ?2, ?3)");
    if (!link) return core::with_context(link.error(), fmt::format("Unable to link task repository {}", id));
    if (auto done = link->run_with(task_id, id, now); !done)
      return core::with_context(done.error(), fmt::format("Unable to link task repository {}", id));
  }
  return {};
}

// The common path for every creation in this code: create_task and create_subtask end up here with
// no schedule ids. Validation and id generation come first, then everything from numbering to the
// caller's own step runs in one transaction.
core::Outcome<records::TaskDetail> create_task_from_blueprint(const Connection& db, std::string_view project_id,
                                                              const TaskUpsertInput& raw,
                                                              const std::optional<std::string>& source_schedule_id,
                                                              const std::optional<std::string>& source_occurrence_id,
                                                              const TaskCreationStep& within) {
  TESSELLAR_TRY(projects::ensure_project_exists(db, project_id));
  auto prepared = TESSELLAR_TRY(prepare_task_input_for_project(db, project_id, raw, std::nullopt));
  const TaskUpsertInput& in = prepared;
  const std::string id = core::generate_uuid_id("task");
  // One instant is read and reused, so created_at, updated_at, the links, the tags and the
  // clean-up state of a new task all carry the same moment.
  const auto clock = std::chrono::system_clock::now();
  const std::string now = core::format_iso(clock);
  // An immediate transaction takes SQLite's write lock at the start. No other connection can then
  // write between reading the highest number and storing the next, which is what keeps numbers
  // unique within a project.
  auto tx = core::sqlite::Transaction::begin(db, core::sqlite::Transaction::Kind::immediate);
  if (!tx) return core::with_context(tx.error(), "Unable to start task creation transaction");
  auto sequence = TESSELLAR_TRY(allocate_sequence_number(db, project_id, now));
  auto prefix = TESSELLAR_TRY(get_project_task_prefix(db, project_id));
  // With prefix "APP" and sequence 8 the number reads "APP-8". It is stored as text beside the
  // sequence, and update_task_in_transaction leaves both alone.
  const std::string number = fmt::format("{}-{}", prefix, sequence);
  auto insert = db.prepare(
      "INSERT INTO tasks (id, project_id, sequence_number, number, title, description, task_type, status, priority, "
      "workflow_id, current_lane_id, assignee_type, assignee_id, repository_id, parent_task_id, whip_max_attempts, "
      "archived, source_schedule_id, source_schedule_occurrence_id, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, "
      "?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21)");
  if (!insert) return core::with_context(insert.error(), "Unable to create task");
  // Left-out settings get their defaults here: 10 whip attempts and not archived. An update treats
  // them differently and keeps the stored values.
  if (auto done = insert->run_with(id, project_id, sequence, number, in.title, in.description, in.type, in.status,
                                   in.priority, in.workflow_id, in.current_lane_id, in.assignee_type, in.assignee_id,
                                   in.repository_id, in.parent_task_id, in.whip_max_attempts.value_or(10),
                                   in.archived.value_or(false), source_schedule_id, source_occurrence_id, now, now);
      !done)
    return core::with_context(done.error(), "Unable to create task");
  // No previous status is passed, as the task has just come into being. A task can be created as
  // completed, so this step is needed here as well as on updates.
  TESSELLAR_TRY(sync_task_worktree_cleanup_state(db, id, std::nullopt, prepared_status(in), core::format_iso(clock)));
  TESSELLAR_TRY(sync_task_repository_links(db, id, project_id, in.repository_ids, now));
  TESSELLAR_TRY(sync_task_tags(db, id, in.tags, now));
  // The old and new parent arguments are the same, since a new task hasn't moved from anywhere.
  auto refresh =
      TESSELLAR_TRY(collect_task_refresh_ids_with_parent_overrides(db, id, in.parent_task_id, in.parent_task_id));
  TESSELLAR_TRY(reconcile_dependency_statuses(db, refresh, now));
  // Runs after all the task's rows are in place but before the commit, so the step can refer to
  // the new task by id, and its failure keeps the task from being stored.
  if (within) {
    TESSELLAR_TRY(within(id));
  }
  if (auto committed = tx->commit(); !committed)
    return core::with_context(committed.error(), "Unable to commit task creation");
  return get_task(db, id);
}

// Finds the project, named or default, and hands over without schedule ids. When none can be
// resolved, the refusal comes before any validation.
core::Outcome<records::TaskDetail> create_task(const Connection& db, const std::optional<std::string>& project_id,
                                               const TaskUpsertInput& input) {
  auto resolved = TESSELLAR_TRY(projects::resolve_requested_or_default_project_id(db, project_id));
  if (!resolved) return core::failure(std::string("Create a project first before creating tasks."));
  return create_task_from_blueprint(db, *resolved, input, std::nullopt, std::nullopt);
}

// The parent given as an argument replaces any parent in the input, and the project is taken from
// that parent, so the two can't disagree. The other fields go through the same checks as for any
// new task.
core::Outcome<records::TaskDetail> create_subtask(const Connection& db, std::string_view parent_task_id,
                                                  TaskUpsertInput input) {
  input.parent_task_id = std::string(parent_task_id);
  auto project = core::project_of_task(db, parent_task_id);
  // One branch serves two cases: a failed lookup keeps its own code and text, while a parent
  // without a row becomes not_found.
  if (!project || !*project)
    return core::failure(project ? core::FailureCode::not_found : project.error().code,
                         fmt::format("Unable to resolve parent task project: {}",
                                     project ? std::string("Query returned no rows") : project.error().text));
  return create_task(db, **project, input);
}

// The write step shared by single and bulk updates. The caller must hold the transaction, pass
// input that has been prepared, and pass the task as it was before the write: current supplies the
// old status, the old parent and the values for settings the input leaves out. The project isn't
// among the updated columns, so a task stays in its project.
core::Outcome<void> update_task_in_transaction(const Connection& db, std::string_view task_id,
                                               const records::TaskDetail& current, const TaskUpsertInput& in,
                                               std::chrono::system_clock::time_point clock) {
  const std::string now = core::format_iso(clock);
  auto stmt = db.prepare(
      "UPDATE tasks SET title = ?2, description = ?3, task_type = ?4, status = ?5, priority = ?6, workflow_id = ?7, "
      "current_lane_id = ?8, assignee_type = ?9, assignee_id = ?10, repository_id = ?11, parent_task_id = ?12, "
      "whip_max_attempts = ?13, archived = ?14, updated_at = ?15 WHERE id = ?1");
  if (!stmt) return core::with_context(stmt.error(), fmt::format("Unable to update task {}", task_id));
  // Taken from the front of the list, so the column on the task agrees with the links written
  // below; an empty list stores NULL.
  const std::optional<std::string> repository =
      in.repository_ids.empty() ? std::nullopt : std::optional<std::string>(in.repository_ids.front());
  if (auto done = stmt->run_with(task_id, in.title, in.description, in.type, in.status, in.priority, in.workflow_id,
                                 in.current_lane_id, in.assignee_type, in.assignee_id, repository, in.parent_task_id,
                                 in.whip_max_attempts.value_or(current.whip_max_attempts),
                                 in.archived.value_or(current.archived), now);
      !done)
    return core::with_context(done.error(), fmt::format("Unable to update task {}", task_id));
  // A status changed by this write no longer counts as one set by the dependency rules, so the
  // mark is cleared. Going from blocked to ready clears it; saving a blocked task with a new title
  // leaves it as it was. It has to happen before the statuses are reconciled at the end, so that
  // step finds the mark up to date.
  if (in.status != records::task_status_name(current.status)) {
    auto clear = db.prepare("UPDATE tasks SET auto_blocked_by_dependencies = 0 WHERE id = ?1");
    auto fail = [&](const auto& e) {
      return core::with_context(e,
                                fmt::format("Unable to clear dependency auto-block provenance for task {}", task_id));
    };
    if (!clear) return fail(clear.error());
    if (auto done = clear->run_with(task_id); !done) return fail(done.error());
  }
  TESSELLAR_TRY(
      sync_task_worktree_cleanup_state(db, task_id, current.status, prepared_status(in), core::format_iso(clock)));
  TESSELLAR_TRY(sync_task_repository_links(db, task_id, current.project_id, in.repository_ids, now));
  TESSELLAR_TRY(sync_task_tags(db, task_id, in.tags, now));
  // Both the old and the new parent are passed, because moving a task affects both: going from
  // parent A to parent B changes the children of each.
  auto refresh = TESSELLAR_TRY(
      collect_task_refresh_ids_with_parent_overrides(db, task_id, current.parent_task_id, in.parent_task_id));
  TESSELLAR_TRY(reconcile_dependency_statuses(db, refresh, now));
  return {};
}

// The stored task is read first because its project is what the input is checked against, and its
// old status and parent are needed for the write. The input is a full replacement, not a patch: an
// empty description clears the stored one.
core::Outcome<records::TaskDetail> update_task(const Connection& db, std::string_view task_id,
                                               const TaskUpsertInput& input) {
  auto current = TESSELLAR_TRY(get_task(db, task_id));
  auto prepared = TESSELLAR_TRY(prepare_task_input_for_project(db, current.project_id, input, std::string(task_id)));
  auto tx = core::sqlite::Transaction::begin(db);
  if (!tx) return core::with_context(tx.error(), "Unable to start task update transaction");
  TESSELLAR_TRY(update_task_in_transaction(db, task_id, current, prepared, std::chrono::system_clock::now()));
  if (auto committed = tx->commit(); !committed)
    return core::with_context(committed.error(), "Unable to commit task update");
  return get_task(db, task_id);
}

// Works in two passes. The first builds and checks the complete new state of every task without
// writing, so one unknown id or refused field ends the call with nothing changed. The second
// writes all of them in one transaction, so a failure there doesn't leave half of the tasks
// updated.
core::Outcome<records::BulkTaskUpdateResult> bulk_update_tasks(const Connection& db,
                                                               const records::BulkTaskUpdateInput& input) {
  // Repeated ids are reduced first, so a task isn't planned and written twice, and updated_count
  // below counts distinct tasks.
  const auto ids = unique_task_ids(input.task_ids);
  if (ids.empty()) return core::failure(core::FailureCode::invalid, "taskIds: Provide at least one task id.");
  const auto& patch = input.input;
  if (!patch.sets_any_field())
    return core::failure(core::FailureCode::invalid, "input: Provide at least one shared task field to update.");
  std::vector<std::pair<records::TaskDetail, TaskUpsertInput>> planned;
  for (const auto& id : ids) {
    auto task = TESSELLAR_TRY(get_task(db, id));
    // The write step sets every column, so a full input is built from the stored task and the
    // patch laid over it. A field not copied here would be cleared or reset to its default by a
    // bulk update.
    TaskUpsertInput in;
    in.title = task.title;
    in.description = task.description;
    in.type = task.type;
    in.workflow_id = task.workflow_id;
    in.current_lane_id = task.current_lane_id;
    in.repository_id = task.repository_id;
    in.repository_ids = task.repository_ids;
    in.parent_task_id = task.parent_task_id;
    in.whip_max_attempts = task.whip_max_attempts;
    in.status = patch.status.value_or(std::string(records::task_status_name(task.status)));
    in.priority = patch.priority.value_or(task.priority);
    in.assignee_type = patch.assignee_type.value_or(task.assignee_type);
    in.archived = patch.archived.value_or(task.archived);
    in.tags = patch.tags.value_or(task.tags);
    // An explicit id wins. Otherwise a switch to user or unassigned drops the stored id, which the
    // checks would refuse: a task held by an agent and patched to "user" ends with no id. With any
    // other patch the stored id stays. The owner of the task's lane can still replace the result
    // during preparation.
    if (patch.assignee_id)
      in.assignee_id = patch.assignee_id;
    else if (patch.assignee_type && (*patch.assignee_type == "user" || *patch.assignee_type == "unassigned"))
      in.assignee_id.reset();
    else
      in.assignee_id = task.assignee_id;
    // Each task is checked against its own project, so the ids may span several projects.
    auto prepared = TESSELLAR_TRY(prepare_task_input_for_project(db, task.project_id, in, id));
    planned.emplace_back(std::move(task), std::move(prepared));
  }
  auto tx = core::sqlite::Transaction::begin(db);
  if (!tx) return core::with_context(tx.error(), "Unable to start bulk task update transaction");
  // Shared by all tasks of the call, so they get the same updated_at.
  const auto now = std::chrono::system_clock::now();
  for (const auto& [current, prepared] : planned) {
    TESSELLAR_TRY(update_task_in_transaction(db, current.id, current, prepared, now));
  }
  if (auto committed = tx->commit(); !committed)
    return core::with_context(committed.error(), "Unable to commit bulk task update");
  records::BulkTaskUpdateResult result;
  result.task_ids = ids;
  result.updated_count = static_cast<std::int64_t>(ids.size());
  // Read again after the whole batch is committed, since reconciling the dependencies of one task
  // can change the status of another that was written earlier.
  for (const auto& id : ids) {
    auto task = TESSELLAR_TRY(get_task(db, id));
    result.tasks.push_back(std::move(task));
  }
  return result;
}

// Repairs a task whose stored status isn't a known name, and returns the text it replaced. If the
// stored status is "paused" and "ready" is asked for, the row becomes "ready" and "paused" is
// returned. None comes back, with nothing written, when the requested status is itself unknown,
// the task has no row, or its status is already known.
core::Outcome<std::optional<std::string>> replace_unknown_task_status(const Connection& db, std::string_view task_id,
                                                                      std::string_view status) {
  if (!records::task_status_from_name(status)) return std::optional<std::string>{};
  auto stored = TESSELLAR_TRY(core::sql::read_text(db, "SELECT status FROM tasks WHERE id = ?1", task_id));
  if (!stored || records::task_status_from_name(*stored)) return std::optional<std::string>{};
  // The condition on the old status ties the write to the value read above: if the status has
  // changed in the meantime, the newer value isn't overwritten.
  auto stmt = db.prepare("UPDATE tasks SET status = ?1, updated_at = ?2 WHERE id = ?3 AND status = ?4");
  if (!stmt) return core::with_context(stmt.error(), fmt::format("Unable to replace the status of task {}", task_id));
  if (auto done = stmt->run_with(status, core::now_iso(), task_id, *stored); !done)
    return core::with_context(done.error(), fmt::format("Unable to replace the status of task {}", task_id));
  return stored;
}

// Reads all it needs before deleting: the details to return, the attachment rows and the
// attachment directory. An error in any of these stops the call while the task is still whole. The
// files go last because a file can't be brought back by a rollback, so an error from that part is
// reported when the task's rows are already gone.
core::Outcome<records::TaskDetail> delete_task(const Connection& db, std::string_view task_id) {
  auto detail = TESSELLAR_TRY(get_task(db, task_id));
  auto rows = TESSELLAR_TRY(load_task_attachment_rows(db, task_id));
  auto root = TESSELLAR_TRY(core::default_tessellar_root());
  const auto directory = core::task_attachments_dir(root, detail.project_id, task_id);
  {
    // The inner block ends the transaction's life before the file work starts, so slow disk
    // operations don't happen while it is open.
    auto tx = core::sqlite::Transaction::begin(db);
    if (!tx) return core::with_context(tx.error(), "Unable to start task deletion transaction");
    // Must come before the DELETE, as it looks up the workspaces through the task's assignments.
    // Being in the same transaction, the clean-up is scheduled only if the deletion is committed.
    TESSELLAR_TRY(schedule_deleted_task_workspace_cleanup(db, task_id, detail.project_id, core::now_iso()));
    auto stmt = db.prepare("DELETE FROM tasks WHERE id = ?1");
    if (!stmt) return core::with_context(stmt.error(), fmt::format("Unable to delete task {}", task_id));
    if (auto done = stmt->run_with(task_id); !done)
      return core::with_context(done.error(), fmt::format("Unable to delete task {}", task_id));
    // The task was there when its details were read, so zero rows means it was deleted in between.
    // SQLite reports the count of the latest completed change, so no other write may be put
    // between the DELETE and this test.
    if (db.changes() == 0)
      return core::failure(core::FailureCode::not_found, fmt::format("Task {} was not found", task_id));
    if (auto committed = tx->commit(); !committed)
      return core::with_context(committed.error(), "Unable to commit task deletion");
  }
  for (const auto& row : rows) {
    std::error_code ec;
    const std::filesystem::path path(row.stored_path);
    // A file that is already gone is no error. The error_code overloads keep the filesystem calls
    // from throwing on such failures.
    if (!std::filesystem::exists(path, ec)) continue;
    // remove also returns false when there was nothing to remove, so the error code is needed to
    // tell a file that vanished just now from a real failure.
    if (!std::filesystem::remove(path, ec) && ec)
      return core::failure(fmt::format("Unable to remove task attachment file {}: {}", path.string(), ec.message()));
  }
  std::error_code ec;
  // Takes the directory with whatever is still in it, including files that no attachment row
  // named.
  if (std::filesystem::exists(directory, ec)) {
    std::filesystem::remove_all(directory, ec);
    if (ec)
      return core::failure(
          fmt::format("Unable to remove task attachment directory {}: {}", directory.string(), ec.message()));
  }
  // The task as it stood before the deletion, since it can no longer be read from the database.
  return detail;
}

}  // namespace tessellar::tasks
