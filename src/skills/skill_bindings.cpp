/*
 * Validates and replaces the scope bindings of a skill, and reads them back as details, counts and
 * per-target link lists. Writing goes from trimmed input through the rule table, duplicate
 * removal, sorting and existence checks to one transaction that deletes the old rows and inserts
 * the new ones. The rule table is shared state for both directions: it decides which targets a
 * kind takes, and its row order is the rank used in memory and in SQL. Link lists for roles,
 * agents, workflows and lanes come from one query that differs only in its filter. Functions work
 * on the caller's connection and return failures with context added.
 */
#include "skills/skill_bindings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/ids.hpp"
#include "core/text.hpp"

namespace tessellar::skills {
namespace {

using core::sqlite::Connection;
using core::sqlite::Statement;
using records::SkillBindingInput;
using records::SkillLinkSummary;

// The flags state an exact requirement: true means the id must be present, false means it must be
// absent. Their positions match NormalizedBinding::ids, so both arrays have to change together.
struct ScopeRule {
  std::string_view kind;
  std::array<bool, 5> targets;  // project, role, agent, workflow, lane
  std::string_view message;
};

// Position in this array is the scope's rank, so moving a row changes the sort order in
// scope_order and rank_sql alike. The kinds are also spliced into SQL as quoted literals, so they
// must stay free of quotes.
constexpr std::array<ScopeRule, 6> scope_rules{{
    {"global",
     {false, false, false, false, false},
     "Global bindings cannot include project, role, agent, workflow, or lane targets."},
    {"project", {true, false, false, false, false}, "Project bindings must include only a project target."},
    {"role", {false, true, false, false, false}, "Role bindings must include only a role target."},
    {"agent", {false, false, true, false, false}, "Agent bindings must include only an agent target."},
    {"workflow", {false, false, false, true, false}, "Workflow bindings must include only a workflow target."},
    {"workflow_lane",
     {false, false, false, true, true},
     "Workflow-lane bindings must include both a workflow and lane target only."},
}};

// A binding after trimming and rule checks. The defaulted comparison covers the kind and all five
// ids, which is what set_skill_bindings uses to recognise duplicates.
struct NormalizedBinding {
  std::string kind;
  std::array<std::optional<std::string>, 5> ids;  // project, role, agent, workflow, lane
  friend bool operator==(const NormalizedBinding&, const NormalizedBinding&) = default;
};

// The rank as an SQL expression over a column, kept beside scope_order so that both orders agree.
std::string rank_sql(std::string_view column) {
  // For b.scope_kind this builds CASE b.scope_kind WHEN 'global' THEN 0 WHEN 'project' THEN 1, and
  // so on up to 'workflow_lane' THEN 5.
  std::string out = fmt::format("CASE {}", column);
  for (std::size_t i = 0; i < scope_rules.size(); ++i) out += fmt::format(" WHEN '{}' THEN {}", scope_rules[i].kind, i);
  // The fallback 6 is one past the last rank and equals the fallback in scope_order. A seventh
  // rule would take rank 6 itself and tie with unknown kinds unless both fallbacks are raised.
  return out + " ELSE 6 END";
}

// Sorts usable skills ahead of troubled ones; a status not listed gets 5 and comes last. The alias
// s ties this text to the skills table in link_query.
constexpr std::string_view status_rank_sql =
    "CASE s.status WHEN 'active' THEN 0 WHEN 'shadowed' THEN 1 WHEN 'invalid' THEN 2 WHEN 'unloadable' THEN 3 WHEN "
    "'missing' THEN 4 ELSE 5 END";

// The filter is spliced in as raw SQL, so it must be fixed text that refers to alias b and leaves
// values to placeholders. Archived skills sort after all others whatever their status, then
// status, name and binding age decide. The column positions are read by number in
// query_skill_links, so a change to the select list must be made there too.
std::string link_query(std::string_view filter) {
  return fmt::format(
      "SELECT b.id, b.scope_kind, s.id, s.slug, s.name, s.description, s.source_kind, s.archived, s.status FROM "
      "skill_scope_bindings b JOIN skills s ON s.id = b.skill_id WHERE {} ORDER BY s.archived ASC, {} ASC, s.name "
      "COLLATE NOCASE ASC, b.created_at ASC",
      filter, status_rank_sql);
}

// Runs link_query and returns one summary per matching binding row. The args are bound in order to
// ?1, ?2 and so on, so their number and order must follow the filter. No match gives an empty
// list, not a failure.
template <class... Args>
core::Outcome<std::vector<SkillLinkSummary>> query_skill_links(const Connection& db, std::string_view filter,
                                                               const Args&... args) {
  auto statement = db.prepare(link_query(filter));
  if (!statement) return core::with_context(statement.error(), "Unable to prepare skill link query");
  if (auto bound = statement->bind_all(args...); !bound) {
    return core::with_context(bound.error(), "Unable to execute skill link query");
  }
  std::vector<SkillLinkSummary> out;
  while (true) {
    auto step = statement->step();
    if (!step) return core::with_context(step.error(), "Unable to read skill link rows");
    if (!*step) break;
    SkillLinkSummary s;
    auto archived = statement->get_int64(7);
    auto binding = statement->get_text(0);
    auto kind = statement->get_text(1);
    auto id = statement->get_text(2);
    auto slug = statement->get_optional_text(3);
    auto name = statement->get_text(4);
    auto description = statement->get_optional_text(5);
    auto source = statement->get_text(6);
    auto status = statement->get_text(8);
    // Turns each column result into a pointer to its failure or null, then reports the first one
    // found. This has to finish before the values are dereferenced and moved below.
    for (const core::Failure* e :
         {archived ? nullptr : &archived.error(), binding ? nullptr : &binding.error(), kind ? nullptr : &kind.error(),
          id ? nullptr : &id.error(), slug ? nullptr : &slug.error(), name ? nullptr : &name.error(),
          description ? nullptr : &description.error(), source ? nullptr : &source.error(),
          status ? nullptr : &status.error()}) {
      if (e) return core::failure("Unable to read skill link rows: " + e->text);
    }
    // This is positional initialisation, so the order here must follow the field order of
    // SkillLinkSummary. The archived integer becomes a bool, with any nonzero value counting as
    // true.
    out.push_back({std::move(*binding), std::move(*kind), std::move(*id), std::move(*slug), std::move(*name),
                   std::move(*description), std::move(*source), *archived != 0, std::move(*status)});
  }
  return out;
}

// Shared by the role view and by the inherited part of the agent view, so both list the same
// skills for a role.
constexpr std::string_view role_filter = "b.scope_kind = 'role' AND b.role_id = ?1";

// Trims the kind and ids, then holds them against the rule of that kind. Kinds are compared
// exactly, so "Global" is rejected as unsupported while " global " passes after trimming.
core::Outcome<NormalizedBinding> normalize_binding(const SkillBindingInput& input) {
  NormalizedBinding b;
  b.kind = std::string(core::trim_white_space(input.scope_kind));
  b.ids = {normalize_optional_id(input.project_id), normalize_optional_id(input.role_id),
           normalize_optional_id(input.agent_id), normalize_optional_id(input.workflow_id),
           normalize_optional_id(input.workflow_lane_id)};
  for (const auto& rule : scope_rules) {
    if (rule.kind != b.kind) continue;
    for (std::size_t i = 0; i < b.ids.size(); ++i) {
      // Catches missing and surplus targets with one comparison. For "workflow_lane" with only a
      // lane id, slots 0 to 2 match as absent, then slot 3 is absent where the rule wants it, so
      // the lane message is returned.
      if (b.ids[i].has_value() != rule.targets[i])
        return core::failure(core::FailureCode::invalid, std::string(rule.message));
    }
    return b;
  }
  return core::failure(core::FailureCode::invalid, "Unsupported skill binding scope kind: " + b.kind);
}

}  // namespace

int scope_order(std::string_view scope_kind) {
  for (std::size_t i = 0; i < scope_rules.size(); ++i) {
    if (scope_rules[i].kind == scope_kind) return static_cast<int>(i);
  }
  return 6;
}

std::optional<std::string> normalize_optional_id(const std::optional<std::string>& id) {
  return core::trim_white_space_or_none(id);
}

// The table name is formatted into the SQL because a placeholder can stand only for a value; the
// id is bound. A missing row gives a not_found failure, distinct from the "Unable to validate"
// context put on database errors.
core::Outcome<void> ensure_target_exists(const Connection& db, std::string_view table, std::string_view label,
                                         std::string_view id) {
  auto failed = [&](const auto& cause) {
    return core::with_context(cause, fmt::format("Unable to validate {} {}", label, id));
  };
  auto statement = db.prepare(fmt::format("SELECT EXISTS(SELECT 1 FROM {} WHERE id = ?1)", table));
  if (!statement) return failed(statement.error());
  if (auto bound = statement->bind(1, id); !bound) return failed(bound.error());
  auto step = statement->step();
  if (!step) return failed(step.error());
  // SELECT EXISTS yields exactly one row holding 0 or 1, so the column is tested and not whether a
  // row came back.
  if (statement->column_int64(0) == 0)
    return core::failure(core::FailureCode::not_found, fmt::format("{} {} was not found.", label, id));
  return {};
}

// Lists the bindings of one skill in scope order with the names of their targets. The joins are
// LEFT joins so that a global binding, which has no target, and a binding whose target row is gone
// still appear, just without names. A skill id with no bindings, or one that does not exist, gives
// an empty list.
core::Outcome<std::vector<records::SkillBindingRecord>> load_skill_bindings(const Connection& db,
                                                                            std::string_view skill_id) {
  auto statement = db.prepare(fmt::format(
      "SELECT b.id, b.skill_id, b.scope_kind, b.project_id, b.role_id, b.agent_id, b.workflow_id, "
      "b.workflow_lane_id, p.name, p.slug, r.name, r.slug, a.name, a.slug, w.name, w.slug, wl.name, wl.lane_key, "
      "b.created_at, b.updated_at FROM skill_scope_bindings b LEFT JOIN projects p ON p.id = b.project_id LEFT JOIN "
      "roles r ON r.id = b.role_id LEFT JOIN agents a ON a.id = b.agent_id LEFT JOIN workflows w ON w.id = "
      "b.workflow_id LEFT JOIN workflow_lanes wl ON wl.workflow_id = b.workflow_id AND wl.id = b.workflow_lane_id "
      "WHERE b.skill_id = ?1 ORDER BY {} ASC, COALESCE(p.name, r.name, a.name, w.name, wl.name, '') COLLATE NOCASE "
      "ASC, b.created_at ASC, b.id ASC",
      rank_sql("b.scope_kind")));
  if (!statement) {
    return core::with_context(statement.error(),
                              fmt::format("Unable to prepare binding detail query for skill {}", skill_id));
  }
  if (auto bound = statement->bind(1, skill_id); !bound) {
    return core::with_context(bound.error(), fmt::format("Unable to query binding details for skill {}", skill_id));
  }
  std::vector<records::SkillBindingRecord> out;
  while (true) {
    auto step = statement->step();
    // The first failure of this row is kept as text, and both column loops stop once it is set.
    // One check after them then covers the step and every column.
    std::string error = step ? std::string{} : step.error().text;
    records::SkillBindingRecord r;
    if (step && *step) {
      std::array<std::string*, 5> required{&r.id, &r.skill_id, &r.scope_kind, &r.created_at, &r.updated_at};
      // These are the select positions of the non-optional columns: three at the front and the two
      // timestamps at 18 and 19, after the optional block.
      std::array<int, 5> required_columns{0, 1, 2, 18, 19};
      for (std::size_t i = 0; i < required.size() && error.empty(); ++i) {
        auto v = statement->get_text(required_columns[i]);
        if (v)
          *required[i] = std::move(*v);
        else
          error = v.error().text;
      }
      // The order mirrors select columns 3 to 17, since slot i reads column i + 3: project_id at
      // slot 0 reads column 3 and workflow_lane_key at slot 14 reads column 17. Adding a column in
      // the middle shifts all that follow, including the timestamps.
      std::array<std::optional<std::string>*, 15> optional{
          &r.project_id,   &r.role_id,       &r.agent_id,      &r.workflow_id,        &r.workflow_lane_id,
          &r.project_name, &r.project_slug,  &r.role_name,     &r.role_slug,          &r.agent_name,
          &r.agent_slug,   &r.workflow_name, &r.workflow_slug, &r.workflow_lane_name, &r.workflow_lane_key};
      for (std::size_t i = 0; i < optional.size() && error.empty(); ++i) {
        auto v = statement->get_optional_text(static_cast<int>(i) + 3);
        if (v)
          *optional[i] = std::move(*v);
        else
          error = v.error().text;
      }
    }
    if (!error.empty()) {
      return core::with_context(error, fmt::format("Unable to read binding details for skill {}", skill_id));
    }
    // Reached only when the step succeeded. At the end of the rows, r is still blank and is
    // dropped here rather than appended.
    if (!*step) break;
    out.push_back(std::move(r));
  }
  return out;
}

// Counts the bindings of a skill per scope kind, in rank order. Kinds without bindings have no
// entry: two project bindings and one agent binding give the entries project 2 and agent 1, and a
// total of 3.
core::Outcome<records::SkillBindingSummary> load_skill_binding_summary(const Connection& db,
                                                                       std::string_view skill_id) {
  auto statement = db.prepare(
      fmt::format("SELECT scope_kind, COUNT(1) AS binding_count FROM skill_scope_bindings WHERE skill_id = ?1 GROUP BY "
                  "scope_kind ORDER BY {}",
                  rank_sql("scope_kind")));
  if (!statement) {
    return core::with_context(statement.error(),
                              fmt::format("Unable to prepare binding summary query for skill {}", skill_id));
  }
  if (auto bound = statement->bind(1, skill_id); !bound) {
    return core::with_context(bound.error(), fmt::format("Unable to query bindings for skill {}", skill_id));
  }
  records::SkillBindingSummary summary;
  while (true) {
    auto step = statement->step();
    if (!step) return core::with_context(step.error(), fmt::format("Unable to read bindings for skill {}", skill_id));
    if (!*step) break;
    auto kind = statement->get_text(0);
    auto count = statement->get_int64(1);
    if (!kind || !count) {
      return core::failure(
          fmt::format("Unable to read bindings for skill {}: {}", skill_id, kind ? count.error() : kind.error()));
    }
    summary.total_count += *count;
    summary.scope_counts.push_back({std::move(*kind), *count});
  }
  return summary;
}

// Replaces the whole set, so bindings left out of the input are removed and an empty input clears
// them all. Every check on the input and its targets runs before the transaction begins, so a
// rejected set leaves the stored rows as they were.
core::Outcome<void> set_skill_bindings(const Connection& db, const std::string& skill_id,
                                       const std::vector<SkillBindingInput>& bindings) {
  {
    auto statement = db.prepare("SELECT EXISTS(SELECT 1 FROM skills WHERE id = ?1)");
    // The default value only means "no error yet". The tests on step ask whether it holds a value,
    // not whether the bool is true, and this lets prepare, bind and step failures share one exit.
    core::Outcome<bool> step = statement ? core::Outcome<bool>{} : std::unexpected(statement.error());
    if (step) {
      auto bound = statement->bind(1, skill_id);
      step = bound ? statement->step() : std::unexpected(bound.error());
    }
    if (!step) return core::with_context(step.error(), fmt::format("Unable to validate skill {}", skill_id));
    if (statement->column_int64(0) == 0)
      return core::failure(core::FailureCode::not_found, fmt::format("Skill {} was not found.", skill_id));
  }
  std::vector<NormalizedBinding> accepted;
  for (const auto& input : bindings) {
    auto normalized = TESSELLAR_TRY(normalize_binding(input));
    // Comparing after normalisation makes a project binding to "p1" and one to " p1 " the same
    // entry. The first is kept and the repeat is dropped without a failure.
    if (std::find(accepted.begin(), accepted.end(), normalized) == accepted.end()) {
      accepted.push_back(std::move(normalized));
    }
  }
  // Orders by scope rank, then by the ids from project to lane. Entries of one kind have the same
  // slots filled, so the strings decide: lanes l2 and l1 of workflow w1 tie on the workflow and
  // are put as l1, l2.
  std::stable_sort(accepted.begin(), accepted.end(), [](const NormalizedBinding& a, const NormalizedBinding& b) {
    const int ra = scope_order(a.kind), rb = scope_order(b.kind);
    if (ra != rb) return ra < rb;
    for (std::size_t i = 0; i < a.ids.size(); ++i) {
      if (a.ids[i] == b.ids[i]) continue;
      if (!a.ids[i] || !b.ids[i]) return !a.ids[i];
      return *a.ids[i] < *b.ids[i];
    }
    return false;
  });
  const bool has_global =
      std::any_of(accepted.begin(), accepted.end(), [](const NormalizedBinding& b) { return b.kind == "global"; });
  // Global entries carry no ids, so repeated ones have already collapsed into one. A size above 1
  // therefore proves that a narrower scope is present as well.
  if (has_global && accepted.size() > 1) {
    return core::failure(core::FailureCode::invalid,
                         "A global binding is mutually exclusive with every narrower skill binding scope.");
  }
  // Entry i checks ids[i], so the order must stay project, role, agent, workflow. The lane is left
  // out because its id must be looked up together with its workflow.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> targets{
      {{"projects", "Project"}, {"roles", "Role"}, {"agents", "Agent"}, {"workflows", "Workflow"}}};
  for (const auto& b : accepted) {
    for (std::size_t i = 0; i < targets.size(); ++i) {
      if (!b.ids[i]) continue;
      TESSELLAR_TRY(ensure_target_exists(db, targets[i].first, targets[i].second, *b.ids[i]));
    }
    // A lane id occurs only with the workflow_lane kind, whose rule also demands a workflow, and
    // that is what allows ids[3] to be dereferenced. An unknown workflow has already failed above
    // as not_found, while a lane outside its workflow fails here as invalid.
    if (b.ids[4]) {
      const std::string& workflow = *b.ids[3];
      const std::string& lane = *b.ids[4];
      auto statement = db.prepare("SELECT EXISTS(SELECT 1 FROM workflow_lanes WHERE workflow_id = ?1 AND id = ?2)");
      core::Outcome<bool> step = statement ? core::Outcome<bool>{} : std::unexpected(statement.error());
      if (step) {
        auto bound = statement->bind_all(workflow, lane);
        step = bound ? statement->step() : std::unexpected(bound.error());
      }
      if (!step) {
        return core::with_context(step.error(),
                                  fmt::format("Unable to validate workflow lane {} for workflow {}", lane, workflow));
      }
      if (statement->column_int64(0) == 0) {
        return core::failure(core::FailureCode::invalid,
                             fmt::format("Workflow lane {} does not belong to workflow {}.", lane, workflow));
      }
    }
  }
  // One timestamp serves the whole set, for both created_at and updated_at. Each replacement also
  // renews the times and ids of bindings that did not change, so a caller cannot rely on a binding
  // id surviving it.
  const std::string now = core::now_iso();
  // The delete and the inserts belong to one transaction, so the skill is not committed with its
  // old bindings gone and only part of the new ones stored.
  auto transaction = core::sqlite::Transaction::begin(db);
  if (!transaction) {
    return core::with_context(transaction.error(),
                              fmt::format("Unable to start skill binding transaction for {}", skill_id));
  }
  {
    auto clear = db.prepare("DELETE FROM skill_scope_bindings WHERE skill_id = ?1");
    auto done = clear ? clear->run_with(skill_id) : core::Outcome<void>(std::unexpected(clear.error()));
    if (!done) {
      return core::with_context(done.error(), fmt::format("Unable to clear existing bindings for skill {}", skill_id));
    }
  }
  {
    // Prepared once and run per binding. With an empty set the loop does not run, and the delete
    // alone is committed.
    auto insert = db.prepare(
        "INSERT INTO skill_scope_bindings (id, skill_id, scope_kind, project_id, role_id, agent_id, workflow_id, "
        "workflow_lane_id, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9)");
    for (const auto& b : accepted) {
      core::Outcome<void> done = insert ? core::Outcome<void>{} : std::unexpected(insert.error());
      if (done) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so this
        // must come before each further run.
        insert->reset();
        done = insert->run_with(core::generate_uuid_id("binding"), skill_id, b.kind, b.ids[0], b.ids[1], b.ids[2],
                                b.ids[3], b.ids[4], now);
      }
      if (!done) {
        return core::with_context(done.error(), fmt::format("Unable to insert binding for skill {}", skill_id));
      }
    }
  }
  if (auto committed = transaction->commit(); !committed) {
    return core::with_context(committed.error(), fmt::format("Unable to commit bindings for skill {}", skill_id));
  }
  return {};
}

core::Outcome<records::RoleSkillLinks> load_role_skill_links(const Connection& db, const std::string& role_id) {
  // Without this check an unknown role would look the same as a role that has no skills.
  TESSELLAR_TRY(ensure_target_exists(db, "roles", "Role", role_id));
  auto skills = TESSELLAR_TRY(query_skill_links(db, role_filter, role_id));
  return records::RoleSkillLinks{role_id, std::move(skills)};
}

// Returns the agent's own skills and, separately, those of its role. The lists are not merged, so
// a skill bound to both the agent and the role appears in each.
core::Outcome<records::AgentSkillLinks> load_agent_skill_links(const Connection& db, const std::string& agent_id) {
  records::AgentSkillLinks links;
  {
    auto failed = [&](const auto& cause) {
      return core::with_context(cause, fmt::format("Unable to query agent {} for skill links", agent_id));
    };
    // The LEFT JOIN keeps an agent without a role, so a missing row here can only mean that the
    // agent itself does not exist.
    auto statement = db.prepare(
        "SELECT a.id, a.role_id, r.name FROM agents a LEFT JOIN roles r ON r.id = a.role_id WHERE a.id = ?1");
    if (!statement) return failed(statement.error());
    if (auto bound = statement->bind(1, agent_id); !bound) return failed(bound.error());
    auto step = statement->step();
    if (!step) return failed(step.error());
    if (!*step) return core::failure(core::FailureCode::not_found, fmt::format("Agent {} was not found.", agent_id));
    auto id = statement->get_text(0);
    auto role = statement->get_optional_text(1);
    auto role_name = statement->get_optional_text(2);
    if (!id) return failed(id.error());
    if (!role) return failed(role.error());
    if (!role_name) return failed(role_name.error());
    links.agent_id = std::move(*id);
    links.inherited_role_id = std::move(*role);
    links.inherited_role_name = std::move(*role_name);
  }
  auto direct = TESSELLAR_TRY(query_skill_links(db, "b.scope_kind = 'agent' AND b.agent_id = ?1", agent_id));
  links.direct_skills = std::move(direct);
  // An agent without a role keeps the default inherited list and no second query is run.
  if (links.inherited_role_id) {
    auto inherited = TESSELLAR_TRY(query_skill_links(db, role_filter, *links.inherited_role_id));
    links.inherited_role_skills = std::move(inherited);
  }
  return links;
}

// Collects the workflow's own skills first, then those of each lane. Bindings of scope
// workflow_lane do not show up among the workflow's own skills, although they carry the same
// workflow_id, because the filter also tests the scope kind.
core::Outcome<records::WorkflowSkillLinks> load_workflow_skill_links(const Connection& db,
                                                                     const std::string& workflow_id) {
  TESSELLAR_TRY(ensure_target_exists(db, "workflows", "Workflow", workflow_id));
  records::WorkflowSkillLinks links;
  links.workflow_id = workflow_id;
  auto own = TESSELLAR_TRY(query_skill_links(db, "b.scope_kind = 'workflow' AND b.workflow_id = ?1", workflow_id));
  links.workflow_skills = std::move(own);

  // The lanes are read to the end before any skill query starts, and the block closes their
  // statement. The loop below can then run one query per lane without a lane cursor still open.
  std::vector<records::WorkflowLaneSkillLinks> lanes;
  {
    auto statement = db.prepare(
        "SELECT id, name, lane_key FROM workflow_lanes WHERE workflow_id = ?1 ORDER BY lane_order ASC, name COLLATE "
        "NOCASE ASC");
    if (!statement) {
      return core::with_context(statement.error(),
                                fmt::format("Unable to prepare workflow lane list for {}", workflow_id));
    }
    if (auto bound = statement->bind(1, workflow_id); !bound) {
      return core::with_context(bound.error(), fmt::format("Unable to query workflow lanes for {}", workflow_id));
    }
    while (true) {
      auto step = statement->step();
      if (!step) {
        return core::with_context(step.error(), fmt::format("Unable to read workflow lanes for {}", workflow_id));
      }
      if (!*step) break;
      auto id = statement->get_text(0);
      auto name = statement->get_text(1);
      auto key = statement->get_text(2);
      for (const core::Failure* e :
           {id ? nullptr : &id.error(), name ? nullptr : &name.error(), key ? nullptr : &key.error()}) {
        if (e) return core::failure(fmt::format("Unable to read workflow lanes for {}: {}", workflow_id, e->text));
      }
      lanes.push_back({std::move(*id), std::move(*name), std::move(*key), {}});
    }
  }
  for (auto& lane : lanes) {
    auto skills = TESSELLAR_TRY(
        query_skill_links(db, "b.scope_kind = 'workflow_lane' AND b.workflow_id = ?1 AND b.workflow_lane_id = ?2",
                          workflow_id, lane.workflow_lane_id));
    // Lanes without linked skills are left out of the result, so a caller cannot use it as the
    // full lane list. Those that remain keep their lane_order.
    if (skills.empty()) continue;
    lane.skills = std::move(skills);
    links.workflow_lane_skills.push_back(std::move(lane));
  }
  return links;
}

}  // namespace tessellar::skills
