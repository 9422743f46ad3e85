#include "workflows/workflow_store.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/ids.hpp"
#include "core/sqlite.hpp"
#include "core/tessellar_paths.hpp"
#include "core/text.hpp"
#include "records/row_columns.hpp"
#include "workflows/workflow_validation.hpp"

namespace tessellar::workflows {
namespace {

using core::sqlite::Statement;
using core::sqlite::Transaction;

using Lane = records::WorkflowLane;
using Workflow = records::WorkflowDefinition;
using WorkflowRow = records::WorkflowSummary;

constexpr json::FieldList lane_row{
    records::column("id", &Lane::id),
    records::column("lane_key", &Lane::key),
    records::column("name", &Lane::name),
    records::column("description", &Lane::description),
    records::column("lane_order", &Lane::order),
    records::column("assigned_entity_type", &Lane::assigned_entity_type),
    records::column("assigned_entity_id", &Lane::assigned_entity_id),
    records::column("entry_prompt_template", &Lane::entry_prompt_template),
    records::column("use_separate_worktree", &Lane::use_separate_worktree),
    records::column("require_user_approval_on_success", &Lane::require_user_approval_on_success),
    records::column("needs_work_target_lane_id", &Lane::needs_work_target_lane_id),
    records::column("success_transition_type", &Lane::success_transition_type),
    records::column("success_target_lane_id", &Lane::success_target_lane_id),
    records::column("failure_transition_type", &Lane::failure_transition_type),
    records::column("failure_target_lane_id", &Lane::failure_target_lane_id),
};
// The lane rows' columns, read and written in this order.
constexpr std::string_view lane_columns = records::select_list<lane_row>;

// Its lanes are read apart.
constexpr json::FieldList workflow_row{
    records::column("id", &Workflow::id),
    records::column("slug", &Workflow::slug),
    records::column("name", &Workflow::name),
    records::column("description", &Workflow::description),
    records::column("archived", &Workflow::archived),
    records::column("created_at", &Workflow::created_at),
    records::column("updated_at", &Workflow::updated_at),
};

// Over workflows `w` joined with their lanes `l`, grouped by workflow.
constexpr json::FieldList workflow_summary_row{
    records::column("w.id", &WorkflowRow::id),
    records::column("w.slug", &WorkflowRow::slug),
    records::column("w.name", &WorkflowRow::name),
    records::column("w.description", &WorkflowRow::description),
    records::column("w.archived", &WorkflowRow::archived),
    records::column("COUNT(l.id)", &WorkflowRow::lane_count),
    records::column("w.created_at", &WorkflowRow::created_at),
    records::column("w.updated_at", &WorkflowRow::updated_at),
};

records::WorkflowLane read_lane(const Statement& row) {
  records::WorkflowLane lane;
  records::read_columns(row, lane_row, lane);
  return lane;
}

core::Outcome<void> write_lanes(const Connection& conn, std::string_view workflow_id,
                                const std::vector<records::WorkflowLane>& lanes, std::string_view time) {
  auto insert = conn.prepare(fmt::format(
      "INSERT INTO workflow_lanes (workflow_id, {}, user_intervention_target_lane_id, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, NULL, ?17, ?17) "
      // A lane that stays keeps its row, so the sessions and assignments that name it keep their references.
      "ON CONFLICT(workflow_id, id) DO UPDATE SET lane_key = excluded.lane_key, name = excluded.name, description = "
      "excluded.description, lane_order = excluded.lane_order, assigned_entity_type = excluded.assigned_entity_type, "
      "assigned_entity_id = excluded.assigned_entity_id, entry_prompt_template = excluded.entry_prompt_template, "
      "use_separate_worktree = excluded.use_separate_worktree, require_user_approval_on_success = "
      "excluded.require_user_approval_on_success, needs_work_target_lane_id = excluded.needs_work_target_lane_id, "
      "success_transition_type = excluded.success_transition_type, success_target_lane_id = "
      "excluded.success_target_lane_id, failure_transition_type = excluded.failure_transition_type, "
      "failure_target_lane_id = excluded.failure_target_lane_id, updated_at = excluded.updated_at",
      lane_columns));
  for (const auto& lane : lanes) {
    if (!insert) return core::with_context(insert.error(), fmt::format("Unable to create workflow lane {}", lane.name));
    insert->reset();
    auto ran = insert->run_with(
        workflow_id, lane.id, lane.key, lane.name, lane.description, lane.order, lane.assigned_entity_type,
        lane.assigned_entity_id, lane.entry_prompt_template, lane.use_separate_worktree,
        lane.require_user_approval_on_success, lane.needs_work_target_lane_id, lane.success_transition_type,
        lane.success_target_lane_id, lane.failure_transition_type, lane.failure_target_lane_id, time);
    if (!ran) return core::with_context(ran.error(), fmt::format("Unable to create workflow lane {}", lane.name));
  }
  return {};
}

// A validation that found errors becomes the joined refusal text; a failed lookup stays its own text.
core::Outcome<void> require_valid(const Connection& conn, const records::WorkflowUpsertInput& input) {
  auto result = TESSELLAR_TRY(validate_workflow(conn, input));
  if (!result.valid) return core::failure(core::FailureCode::invalid, format_validation_errors(result.errors));
  return {};
}

core::Outcome<std::uint64_t> count_workflow_references(const Connection& conn, std::string_view table,
                                                       std::string_view column, std::string_view workflow_id) {
  auto fail = [&](const auto& error) {
    return core::with_context(
        error, fmt::format("Unable to count workflow delete references in {}.{} for {}", table, column, workflow_id));
  };
  // Table and column come from the fixed list below, never from input.
  auto query = conn.prepare(fmt::format("SELECT COUNT(*) FROM {} WHERE {} = ?1", table, column));
  if (!query) return fail(query.error());
  if (auto bound = query->bind(1, workflow_id); !bound) return fail(bound.error());
  auto step = query->step();
  if (!step) return fail(step.error());
  return static_cast<std::uint64_t>(query->column_int64(0));
}

}  // namespace

std::string slugify(std::string_view text) {
  return core::slug_with_fallback(text, "workflow");
}

core::Outcome<std::string> unique_slug(const Connection& conn, std::string_view name,
                                       std::optional<std::string_view> excluded_workflow_id) {
  const std::string base = slugify(name);
  auto query = conn.prepare("SELECT 1 FROM workflows WHERE slug = ?1 AND (?2 IS NULL OR id <> ?2) LIMIT 1");
  if (!query) return core::with_context(query.error(), "Unable to generate workflow slug");
  for (std::uint64_t n = 1;; ++n) {
    const std::string candidate = n == 1 ? base : fmt::format("{}-{}", base, n);
    query->reset();
    auto bound = query->bind_all(candidate, excluded_workflow_id ? std::optional<std::string>(*excluded_workflow_id)
                                                                 : std::optional<std::string>());
    if (!bound) return core::with_context(bound.error(), "Unable to generate workflow slug");
    auto taken = query->step();
    if (!taken) return core::with_context(taken.error(), "Unable to generate workflow slug");
    if (!*taken) return candidate;
  }
}

std::optional<std::string> normalized_optional_string(const std::optional<std::string>& value) {
  return core::trim_white_space_or_none(value);
}

std::string normalize_transition_type(std::string_view type) {
  std::string normalized = core::ascii_lower(core::trim_white_space(type));
  if (normalized == "lane" || normalized == "user_intervention" || normalized == "end") return normalized;
  return "end";
}

std::optional<std::string> normalize_transition_target(std::string_view type,
                                                       const std::optional<std::string>& target) {
  if (core::ascii_lower(core::trim_white_space(type)) != "lane") return std::nullopt;
  return normalized_optional_string(target);
}

records::WorkflowLane normalize_lane_input(const records::WorkflowLaneInput& lane, std::size_t position) {
  records::WorkflowLane out;
  out.assigned_entity_type = core::ascii_lower(core::trim_white_space(lane.assigned_entity_type));
  auto id = normalized_optional_string(lane.id);
  out.id = id ? *id : core::generate_uuid_id("lane");
  out.key = slugify(lane.key);
  out.name = core::trim_white_space(lane.name);
  out.description = normalized_optional_string(lane.description);
  out.assigned_entity_id = normalized_optional_string(lane.assigned_entity_id);
  out.entry_prompt_template = normalized_optional_string(lane.entry_prompt_template);
  out.needs_work_target_lane_id = normalized_optional_string(lane.needs_work_target_lane_id);
  out.order = lane.order ? *lane.order : static_cast<std::int64_t>(position);
  out.use_separate_worktree =
      lane.use_separate_worktree && (out.assigned_entity_type == "agent" || out.assigned_entity_type == "role");
  out.require_user_approval_on_success = lane.require_user_approval_on_success;
  out.success_transition_type = normalize_transition_type(lane.success_transition_type);
  out.success_target_lane_id = normalize_transition_target(lane.success_transition_type, lane.success_target_lane_id);
  out.failure_transition_type = normalize_transition_type(lane.failure_transition_type);
  out.failure_target_lane_id = normalize_transition_target(lane.failure_transition_type, lane.failure_target_lane_id);
  return out;
}

NormalizedWorkflowInput normalize_input(const records::WorkflowUpsertInput& input) {
  NormalizedWorkflowInput out;
  out.name = core::trim_white_space(input.name);
  out.description = normalized_optional_string(input.description);
  out.lanes.reserve(input.lanes.size());
  for (std::size_t i = 0; i < input.lanes.size(); ++i) out.lanes.push_back(normalize_lane_input(input.lanes[i], i));
  return out;
}

records::WorkflowLaneInput lane_to_input(const records::WorkflowLane& lane) {
  records::WorkflowLaneInput in;
  in.id = lane.id;
  in.key = lane.key;
  in.name = lane.name;
  in.description = lane.description;
  in.order = lane.order;
  in.assigned_entity_type = lane.assigned_entity_type;
  in.assigned_entity_id = lane.assigned_entity_id;
  in.entry_prompt_template = lane.entry_prompt_template;
  in.use_separate_worktree = lane.use_separate_worktree;
  in.require_user_approval_on_success = lane.require_user_approval_on_success;
  in.needs_work_target_lane_id = lane.needs_work_target_lane_id;
  in.success_transition_type = lane.success_transition_type;
  in.success_target_lane_id = lane.success_target_lane_id;
  in.failure_transition_type = lane.failure_transition_type;
  in.failure_target_lane_id = lane.failure_target_lane_id;
  return in;
}

std::optional<std::string> remap_lane_target(const std::map<std::string, std::string>& ids,
                                             const std::optional<std::string>& lane_id) {
  if (!lane_id) return std::nullopt;
  const auto found = ids.find(*lane_id);
  if (found == ids.end()) return std::nullopt;
  return found->second;
}

core::Outcome<records::WorkflowDefinition> get_workflow(const Connection& conn, std::string_view workflow_id) {
  auto query_failed = [&](const auto& error) {
    return core::with_context(error, fmt::format("Unable to query workflow {}", workflow_id));
  };
  auto row = conn.prepare(fmt::format("SELECT {} FROM workflows WHERE id = ?1", records::select_list<workflow_row>));
  if (!row) return query_failed(row.error());
  if (auto bound = row->bind(1, workflow_id); !bound) return query_failed(bound.error());
  auto found = row->step();
  if (!found) return query_failed(found.error());
  if (!*found)
    return core::failure(core::FailureCode::not_found, fmt::format("Workflow {} was not found", workflow_id));
  records::WorkflowDefinition workflow;
  records::read_columns(*row, workflow_row, workflow);

  auto lanes = conn.prepare(fmt::format(
      "SELECT {} FROM workflow_lanes WHERE workflow_id = ?1 ORDER BY lane_order ASC, created_at ASC", lane_columns));
  if (!lanes) {
    return core::with_context(lanes.error(), fmt::format("Unable to prepare lane query for workflow {}", workflow_id));
  }
  if (auto bound = lanes->bind(1, workflow_id); !bound) {
    return core::with_context(bound.error(), fmt::format("Unable to query workflow lanes for {}", workflow_id));
  }
  while (true) {
    auto next = lanes->step();
    if (!next) {
      return core::with_context(next.error(), fmt::format("Unable to read workflow lanes for {}", workflow_id));
    }
    if (!*next) break;
    workflow.lanes.push_back(read_lane(*lanes));
  }
  return workflow;
}

core::Outcome<std::vector<records::WorkflowSummary>> list_workflows(const Connection& conn, bool include_archived) {
  auto query =
      conn.prepare(fmt::format("SELECT {} FROM workflows w LEFT JOIN workflow_lanes l ON l.workflow_id = w.id "
                               "WHERE ?1 = 1 OR w.archived = 0 GROUP BY w.id "
                               "ORDER BY w.archived ASC, w.updated_at DESC, w.name ASC",
                               records::select_list<workflow_summary_row>));
  if (!query) return core::with_context(query.error(), "Unable to prepare workflow list query");
  if (auto bound = query->bind(1, include_archived); !bound) {
    return core::with_context(bound.error(), "Unable to query workflows");
  }
  std::vector<records::WorkflowSummary> out;
  while (true) {
    auto next = query->step();
    if (!next) return core::with_context(next.error(), "Unable to read workflow rows");
    if (!*next) break;
    records::WorkflowSummary summary;
    records::read_columns(*query, workflow_summary_row, summary);
    out.push_back(std::move(summary));
  }
  return out;
}

core::Outcome<records::WorkflowDefinition> create_workflow(const Connection& conn,
                                                           const records::WorkflowUpsertInput& input) {
  TESSELLAR_TRY(require_valid(conn, input));
  const std::string time = core::now_iso();
  const std::string id = core::generate_uuid_id("workflow");
  auto slug = unique_slug(conn, input.name, std::nullopt);
  if (!slug) return std::unexpected(slug.error());
  const auto normalized = normalize_input(input);

  auto transaction = Transaction::begin(conn);
  if (!transaction) return core::with_context(transaction.error(), "Unable to start workflow creation transaction");
  auto insert = conn.prepare(
      "INSERT INTO workflows (id, slug, name, description, archived, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, 0, ?5, ?5)");
  if (!insert) return core::with_context(insert.error(), "Unable to create workflow");
  if (auto ran = insert->run_with(id, *slug, normalized.name, normalized.description, time); !ran) {
    return core::with_context(ran.error(), "Unable to create workflow");
  }
  TESSELLAR_TRY(write_lanes(conn, id, normalized.lanes, time));
  if (auto committed = transaction->commit(); !committed) {
    return core::with_context(committed.error(), "Unable to commit workflow creation");
  }
  return get_workflow(conn, id);
}

core::Outcome<records::WorkflowDefinition> update_workflow(const Connection& conn, std::string_view workflow_id,
                                                           const records::WorkflowUpsertInput& input) {
  auto stored = conn.prepare("SELECT slug, name FROM workflows WHERE id = ?1");
  if (!stored)
    return core::with_context(stored.error(), fmt::format("Unable to check workflow existence for {}", workflow_id));
  if (auto bound = stored->bind(1, workflow_id); !bound) {
    return core::with_context(bound.error(), fmt::format("Unable to check workflow existence for {}", workflow_id));
  }
  auto found = stored->step();
  if (!found) {
    return core::with_context(found.error(), fmt::format("Unable to check workflow existence for {}", workflow_id));
  }
  if (!*found)
    return core::failure(core::FailureCode::not_found, fmt::format("Workflow {} was not found", workflow_id));
  std::string slug = stored->column_text(0);
  const std::string stored_name = stored->column_text(1);
  stored->reset();

  TESSELLAR_TRY(require_valid(conn, input));
  const auto normalized = normalize_input(input);
  // The slug follows the name only when the name's slug changes; a suffix or a seeded slug is kept otherwise.
  if (slugify(normalized.name) != slugify(stored_name)) {
    auto fresh = TESSELLAR_TRY(unique_slug(conn, normalized.name, workflow_id));
    slug = std::move(fresh);
  }
  const std::string time = core::now_iso();

  auto transaction = Transaction::begin(conn);
  if (!transaction) return core::with_context(transaction.error(), "Unable to start workflow update transaction");
  auto update =
      conn.prepare("UPDATE workflows SET slug = ?2, name = ?3, description = ?4, updated_at = ?5 WHERE id = ?1");
  if (!update) return core::with_context(update.error(), fmt::format("Unable to update workflow {}", workflow_id));
  if (auto ran = update->run_with(workflow_id, slug, normalized.name, normalized.description, time); !ran) {
    return core::with_context(ran.error(), fmt::format("Unable to update workflow {}", workflow_id));
  }
  // Only the lanes that are gone are deleted: deleting a surviving lane would null the session references to it.
  auto current = TESSELLAR_TRY(get_workflow(conn, workflow_id));
  auto remove = conn.prepare("DELETE FROM workflow_lanes WHERE workflow_id = ?1 AND id = ?2");
  if (!remove) {
    return core::with_context(remove.error(), fmt::format("Unable to replace workflow lanes for {}", workflow_id));
  }
  for (const auto& old_lane : current.lanes) {
    const bool survives = std::any_of(normalized.lanes.begin(), normalized.lanes.end(),
                                      [&](const auto& lane) { return lane.id == old_lane.id; });
    if (survives) continue;
    remove->reset();
    if (auto ran = remove->run_with(workflow_id, old_lane.id); !ran) {
      return core::with_context(ran.error(), fmt::format("Unable to replace workflow lanes for {}", workflow_id));
    }
  }
  // Orders and keys are unique per workflow: the kept rows step aside first, so lanes may swap them.
  auto step_aside = conn.prepare(
      "UPDATE workflow_lanes SET lane_order = -1 - lane_order, lane_key = 'previous:' || id WHERE workflow_id = ?1");
  if (!step_aside) {
    return core::with_context(step_aside.error(), fmt::format("Unable to replace workflow lanes for {}", workflow_id));
  }
  if (auto ran = step_aside->run_with(workflow_id); !ran) {
    return core::with_context(ran.error(), fmt::format("Unable to replace workflow lanes for {}", workflow_id));
  }
  TESSELLAR_TRY(write_lanes(conn, workflow_id, normalized.lanes, time));
  if (auto committed = transaction->commit(); !committed) {
    return core::with_context(committed.error(), "Unable to commit workflow update");
  }
  return get_workflow(conn, workflow_id);
}

core::Outcome<records::WorkflowDefinition> archive_workflow(const Connection& conn, std::string_view workflow_id) {
  auto update = conn.prepare("UPDATE workflows SET archived = 1, updated_at = ?2 WHERE id = ?1");
  if (!update) return core::with_context(update.error(), fmt::format("Unable to archive workflow {}", workflow_id));
  if (auto ran = update->run_with(workflow_id, core::now_iso()); !ran) {
    return core::with_context(ran.error(), fmt::format("Unable to archive workflow {}", workflow_id));
  }
  if (conn.changes() == 0)
    return core::failure(core::FailureCode::not_found, fmt::format("Workflow {} was not found", workflow_id));
  return get_workflow(conn, workflow_id);
}

core::Outcome<records::WorkflowDefinition> duplicate_workflow(const Connection& conn,
                                                              std::string_view source_workflow_id,
                                                              const std::optional<std::string>& new_name) {
  auto source = TESSELLAR_TRY(get_workflow(conn, source_workflow_id));
  auto name = normalized_optional_string(new_name);
  records::WorkflowUpsertInput copy;
  copy.name = name ? *name : fmt::format("{} Copy", source.name);
  copy.description = source.description;
  std::map<std::string, std::string> ids;
  for (const auto& lane : source.lanes) ids[lane.id] = core::generate_uuid_id("lane");
  for (const auto& lane : source.lanes) {
    records::WorkflowLaneInput in = lane_to_input(lane);
    in.id = ids[lane.id];
    in.needs_work_target_lane_id = remap_lane_target(ids, lane.needs_work_target_lane_id);
    in.success_target_lane_id = remap_lane_target(ids, lane.success_target_lane_id);
    in.failure_target_lane_id = remap_lane_target(ids, lane.failure_target_lane_id);
    copy.lanes.push_back(std::move(in));
  }
  return create_workflow(conn, copy);
}

core::Outcome<records::WorkflowDeleteImpact> get_workflow_delete_impact(const Connection& conn,
                                                                        std::string_view workflow_id) {
  auto row = conn.prepare("SELECT id, name FROM workflows WHERE id = ?1");
  if (!row) return core::with_context(row.error(), fmt::format("Unable to query workflow {}", workflow_id));
  if (auto bound = row->bind(1, workflow_id); !bound) {
    return core::with_context(bound.error(), fmt::format("Unable to query workflow {}", workflow_id));
  }
  auto found = row->step();
  if (!found) return core::with_context(found.error(), fmt::format("Unable to query workflow {}", workflow_id));
  if (!*found)
    return core::failure(core::FailureCode::not_found, fmt::format("Workflow {} was not found", workflow_id));

  records::WorkflowDeleteImpactReferenceCounts counts;
  struct Reference {
    std::string_view table;
    std::string_view column;
    std::uint64_t* count;
  };
  const Reference references[] = {
      {"tasks", "workflow_id", &counts.tasks},
      {"task_schedules", "workflow_id", &counts.task_schedules},
      {"task_lane_assignments", "workflow_id", &counts.task_lane_assignments},
      {"role_queue_entries", "source_workflow_id", &counts.role_queue_entries},
      {"agent_queue_entries", "source_workflow_id", &counts.agent_queue_entries},
  };
  for (const auto& reference : references) {
    auto count = TESSELLAR_TRY(count_workflow_references(conn, reference.table, reference.column, workflow_id));
    *reference.count = count;
  }
  return records::make_workflow_delete_impact(row->column_text(0), row->column_text(1), counts);
}

core::Outcome<records::WorkflowDeleteImpact> delete_workflow(const Connection& conn, std::string_view workflow_id) {
  auto transaction = Transaction::begin(conn);
  if (!transaction) return core::with_context(transaction.error(), "Unable to start workflow deletion transaction");
  auto impact = get_workflow_delete_impact(conn, workflow_id);
  if (!impact) return std::unexpected(impact.error());
  if (!impact->can_delete) {
    std::string blockers;
    for (const auto& message : impact->blocker_messages) {
      if (!blockers.empty()) blockers += ", ";
      blockers += message;
    }
    return core::failure(fmt::format(
        "Workflow {} cannot be deleted because it is still referenced by {}. Archive it instead if you want to hide "
        "it without removing historical state.",
        workflow_id, blockers));
  }
  auto remove = conn.prepare("DELETE FROM workflows WHERE id = ?1");
  if (!remove) return core::with_context(remove.error(), fmt::format("Unable to delete workflow {}", workflow_id));
  if (auto ran = remove->run_with(workflow_id); !ran) {
    return core::with_context(ran.error(), fmt::format("Unable to delete workflow {}", workflow_id));
  }
  if (conn.changes() == 0)
    return core::failure(core::FailureCode::not_found, fmt::format("Workflow {} was not found", workflow_id));
  if (auto committed = transaction->commit(); !committed) {
    return core::with_context(committed.error(), "Unable to commit workflow deletion");
  }
  return impact;
}

}  // namespace tessellar::workflows
