/*
 * Decides which managed skills a session's runtime gets and turns that into a launch plan with
 * diagnostics. Bindings that match the session's context are read as candidates, unusable ones are
 * set aside, and the rest are ordered by precedence and reduced to one winner per skill record and
 * per slug. Global winners are published for ambient use, and the others go into a scoped snapshot
 * whose folders become --skill arguments. A slug clash with ambient skills blocks the launch: the
 * resolution then carries diagnostics but no plan. Diagnostics and launch take the same path and
 * differ in the Materialisation mode they pass.
 */
#include "skills/runtime_skills.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>

#include "core/database.hpp"
#include "core/tessellar_paths.hpp"
#include "core/text.hpp"

namespace tessellar::skills {
namespace fs = std::filesystem;
using core::sqlite::Connection;
using records::ManagedSkillRuntimeDiagnostics;

namespace {

constexpr std::string_view model_note =
    "Tessellar keeps the managed-skills model hybrid: default ~/.agents/skills entries stay ambient, "
    "Tessellar-managed global skills publish ambiently, and only non-global scoped skills are passed explicitly with "
    "--skill.";
// Added when a suppressed candidate has the status "shadowed", so that a reader does not take that
// status for the reason of the suppression.
constexpr std::string_view shadowing_note =
    "Catalog shadowed status is not treated as a runtime exclusion by itself; runtime precedence is recomputed from "
    "active bindings, scope ordering, and source ordering.";

// Lower wins: at equal scope a local skill beats an external one, and any other kind comes last.
int source_rank(std::string_view kind) {
  return kind == "local" ? 0 : kind == "external" ? 1 : 2;
}

// Reads the bindings that apply to the context, joined with their skills, without filtering out
// archived or broken ones. Those are kept so that eligibility can report why they were skipped.
core::Outcome<std::vector<ResolvedRuntimeSkillCandidate>> candidate_rows(const Connection& db,
                                                                         const ManagedSkillRuntimeContext& context) {
  // Global bindings match for every session and project bindings by ?1. The role, agent and
  // workflow branches drop out when their parameter is NULL, and a lane binding needs both its
  // workflow and its lane to match. There is no ORDER BY, since compare_runtime_skill_candidates
  // sets the precedence later.
  auto statement = db.prepare(
      "SELECT b.id, b.scope_kind, b.created_at, b.updated_at, s.id, s.slug, s.name, s.source_kind, s.source_path, "
      "s.content_path, s.relative_source_path, s.archived, s.status, s.created_at, s.updated_at FROM "
      "skill_scope_bindings b JOIN skills s ON s.id = b.skill_id WHERE b.scope_kind = 'global' OR (b.scope_kind = "
      "'project' AND b.project_id = ?1) OR (?2 IS NOT NULL AND b.scope_kind = 'role' AND b.role_id = ?2) OR (?3 IS "
      "NOT NULL AND b.scope_kind = 'agent' AND b.agent_id = ?3) OR (?4 IS NOT NULL AND b.scope_kind = 'workflow' AND "
      "b.workflow_id = ?4) OR (?4 IS NOT NULL AND ?5 IS NOT NULL AND b.scope_kind = 'workflow_lane' AND "
      "b.workflow_id = ?4 AND b.workflow_lane_id = ?5)");
  if (!statement) {
    return core::with_context(
        statement.error(),
        fmt::format("Unable to prepare runtime skill resolution query for project {}", context.project_id));
  }
  if (auto bound = statement->bind_all(context.project_id, context.role_id, context.agent_id, context.workflow_id,
                                       context.workflow_lane_id);
      !bound) {
    return core::with_context(
        bound.error(), fmt::format("Unable to query runtime skill candidates for project {}", context.project_id));
  }
  std::vector<ResolvedRuntimeSkillCandidate> out;
  while (true) {
    auto step = statement->step();
    if (!step) return core::with_context(step.error(), "Unable to read runtime skill candidates");
    if (!*step) break;
    ResolvedRuntimeSkillCandidate c;
    // Holds the first column error of the row. Once it is set, the readers below do nothing, so
    // the row is read in one run and checked once at the end.
    std::string error;
    auto text = [&](int column, std::string& into) {
      if (!error.empty()) return;
      auto v = statement->get_text(column);
      if (v)
        into = std::move(*v);
      else
        error = v.error().text;
    };
    auto optional = [&](int column, std::optional<std::string>& into) {
      if (!error.empty()) return;
      auto v = statement->get_optional_text(column);
      if (v)
        into = std::move(*v);
      else
        error = v.error().text;
    };
    std::optional<std::string> slug;
    // The column numbers follow the SELECT list above, so a column added in the middle shifts
    // every number after it.
    text(0, c.binding_id);
    text(1, c.scope_kind);
    text(2, c.binding_created_at);
    text(3, c.binding_updated_at);
    text(4, c.skill_id);
    optional(5, slug);
    text(6, c.name);
    text(7, c.source_kind);
    text(8, c.source_path);
    text(9, c.content_path);
    optional(10, c.relative_source_path);
    if (error.empty()) {
      auto archived = statement->get_int64(11);
      if (archived)
        c.archived = *archived != 0;
      else
        error = archived.error().text;
    }
    text(12, c.status);
    text(13, c.skill_created_at);
    text(14, c.skill_updated_at);
    if (!error.empty()) return core::with_context(error, "Unable to read runtime skill candidates");
    // A NULL slug becomes an empty one, which eligibility reports as "empty_slug" instead of the
    // whole query failing.
    c.slug = slug.value_or(std::string{});
    out.push_back(std::move(c));
  }
  return out;
}

// Lists the external skills that count as ambient whether or not anything binds them. The query
// does not look at archived, and a shadowed status does not exclude a row; what drops out is a
// blank slug or a status of missing, invalid or unloadable.
core::Outcome<std::vector<records::ManagedSkillRuntimeAmbientEntry>> ambient_external_entries(const Connection& db) {
  // SQLite sorts NULL first, so rows without a relative path lead the list. The id settles ties
  // and keeps the order the same from run to run.
  auto statement = db.prepare(
      "SELECT id, slug, name, source_path, content_path, relative_source_path FROM skills WHERE source_kind = "
      "'external' AND slug IS NOT NULL AND trim(slug) != '' AND status NOT IN ('missing', 'invalid', 'unloadable') "
      "ORDER BY relative_source_path COLLATE NOCASE ASC, source_path COLLATE NOCASE ASC, id ASC");
  if (!statement) return core::with_context(statement.error(), "Unable to prepare ambient external skill query");
  std::vector<records::ManagedSkillRuntimeAmbientEntry> out;
  while (true) {
    auto step = statement->step();
    if (!step) return core::with_context(step.error(), "Unable to read ambient external skills");
    if (!*step) break;
    records::ManagedSkillRuntimeAmbientEntry e;
    e.source_kind = "default_external";
    auto id = statement->get_text(0);
    auto slug = statement->get_text(1);
    auto name = statement->get_text(2);
    auto source = statement->get_text(3);
    auto content = statement->get_text(4);
    auto relative = statement->get_optional_text(5);
    // All six columns are checked before any is dereferenced below; the first failure in column
    // order is the one reported.
    for (const core::Failure* error : {id ? nullptr : &id.error(), slug ? nullptr : &slug.error(),
                                       name ? nullptr : &name.error(), source ? nullptr : &source.error(),
                                       content ? nullptr : &content.error(), relative ? nullptr : &relative.error()}) {
      if (error) return core::failure("Unable to read ambient external skills: " + error->text);
    }
    e.skill_id = std::move(*id);
    e.slug = std::move(*slug);
    e.skill_name = std::move(*name);
    e.source_path = std::move(*source);
    e.content_path = std::move(*content);
    e.relative_source_path = std::move(*relative);
    out.push_back(std::move(e));
  }
  return out;
}

// Returns the reason code and fills the explanation, or returns nothing for a usable candidate.
// The first match decides, so an archived skill that is also missing is reported as "archived".
// The status "shadowed" is not tested, and such a candidate goes on to compete.
std::optional<std::string> eligibility(const ResolvedRuntimeSkillCandidate& c, std::string& explanation) {
  // Trimming serves this emptiness test alone; the slug itself stays as stored, and later
  // comparisons use it exactly.
  if (core::trim_white_space(c.slug).empty()) {
    explanation = fmt::format("{} is bound into runtime resolution but has no usable slug.", c.name);
    return "empty_slug";
  }
  if (c.archived) {
    explanation = fmt::format("{} is archived and is skipped during runtime resolution.", c.name);
    return "archived";
  }
  if (c.status == "missing") {
    explanation = fmt::format("{} is missing from disk and cannot be loaded into the runtime.", c.name);
    return "missing";
  }
  if (c.status == "invalid") {
    explanation =
        fmt::format("{} did not pass managed-skill validation and cannot be loaded into the runtime.", c.name);
    return "invalid";
  }
  if (c.status == "unloadable") {
    explanation = fmt::format("{} could not be read from disk and cannot be loaded into the runtime.", c.name);
    return "unloadable";
  }
  return std::nullopt;
}

// Copies out of the candidate instead of moving, because the winners are read again afterwards for
// the plan's slug lists.
records::ManagedSkillRuntimeResolvedEntry resolved_entry(const ResolvedRuntimeSkillCandidate& c,
                                                         std::string_view load_mode,
                                                         std::optional<std::string> materialized_dir) {
  return {c.binding_id,
          c.skill_id,
          c.slug,
          c.name,
          c.scope_kind,
          c.source_kind,
          std::string(load_mode),
          c.source_path,
          c.content_path,
          c.relative_source_path,
          std::move(materialized_dir)};
}

std::vector<std::string> slugs_of(const std::vector<ResolvedRuntimeSkillCandidate>& winners) {
  std::vector<std::string> out;
  for (const auto& w : winners) out.push_back(w.slug);
  return out;
}

}  // namespace

// The position in the table is the rank, narrowest scope first: workflow_lane is 0 and global is
// 5. An unknown kind gets 6 and so loses to all the known ones.
int scope_rank(std::string_view kind) {
  static constexpr std::array<std::string_view, 6> order{"workflow_lane", "workflow", "agent",
                                                         "role",          "project",  "global"};
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (order[i] == kind) return static_cast<int>(i);
  }
  return 6;
}

// Defines precedence, where the smaller candidate wins: scope first, then source, then the
// binding's times and ids. An agent binding (2) therefore beats a project binding (4) even if the
// agent's skill is external and the project's is local.
std::strong_ordering compare_runtime_skill_candidates(const ResolvedRuntimeSkillCandidate& a,
                                                      const ResolvedRuntimeSkillCandidate& b) {
  if (auto c = scope_rank(a.scope_kind) <=> scope_rank(b.scope_kind); c != 0) return c;
  if (auto c = source_rank(a.source_kind) <=> source_rank(b.source_kind); c != 0) return c;
  // The timestamps are compared as text, so earlier sorts first as long as they share one format.
  // Skill id and paths matter only between rows with the same binding id.
  for (auto member :
       {&ResolvedRuntimeSkillCandidate::binding_created_at, &ResolvedRuntimeSkillCandidate::binding_updated_at,
        &ResolvedRuntimeSkillCandidate::binding_id, &ResolvedRuntimeSkillCandidate::skill_id}) {
    if (auto c = a.*member <=> b.*member; c != 0) return c;
  }
  // False orders before true, so a candidate without a relative path comes first. After this line
  // both have one or neither has, which makes the dereference below valid.
  if (auto c = a.relative_source_path.has_value() <=> b.relative_source_path.has_value(); c != 0) return c;
  if (a.relative_source_path) {
    if (auto c = *a.relative_source_path <=> *b.relative_source_path; c != 0) return c;
  }
  if (auto c = a.source_path <=> b.source_path; c != 0) return c;
  return a.content_path <=> b.content_path;
}

// Say skill A (local, slug "lint") is bound to an agent and globally, and skill B (external, same
// slug) globally. They sort as A-agent, A-global, B-global. The record pass drops A-global, the
// slug pass drops B, and A-agent is left as the only winner, in scoped_winners. A narrow binding
// thus also takes the skill out of the global set.
EffectiveRuntimeSkills effective_runtime_skills(std::vector<ResolvedRuntimeSkillCandidate> rows) {
  EffectiveRuntimeSkills out;
  std::vector<ResolvedRuntimeSkillCandidate> eligible;
  for (auto& c : rows) {
    std::string explanation;
    // The explanation is filled before the candidate is moved away, since it quotes the
    // candidate's name. The passes below keep to the same order.
    if (auto reason = eligibility(c, explanation)) {
      out.suppressed.push_back({std::move(c), std::move(*reason), std::move(explanation), std::nullopt, std::nullopt});
    } else {
      eligible.push_back(std::move(c));
    }
  }
  std::stable_sort(eligible.begin(), eligible.end(),
                   [](const auto& a, const auto& b) { return compare_runtime_skill_candidates(a, b) < 0; });
  std::vector<ResolvedRuntimeSkillCandidate> by_record;
  // Maps a skill id to an index in by_record rather than a pointer, because the vector may
  // reallocate as it grows.
  std::map<std::string, std::size_t> record_winner;
  for (auto& c : eligible) {
    if (auto found = record_winner.find(c.skill_id); found != record_winner.end()) {
      const auto& winner = by_record[found->second];
      std::string explanation = fmt::format(
          "{} was deduplicated because a narrower or earlier binding for the same managed skill record already won.",
          c.name);
      out.suppressed.push_back(
          {std::move(c), "same_record_deduped", std::move(explanation), winner.skill_id, winner.binding_id});
      continue;
    }
    record_winner.emplace(c.skill_id, by_record.size());
    by_record.push_back(std::move(c));
  }
  std::vector<ResolvedRuntimeSkillCandidate> kept;
  // Runs after the record pass, so a clash found here is between two different skill records. In
  // the other order, a second binding of one skill would be reported as losing its slug to itself.
  std::map<std::string, std::size_t> slug_winner;
  for (auto& c : by_record) {
    if (auto found = slug_winner.find(c.slug); found != slug_winner.end()) {
      const auto& winner = kept[found->second];
      std::string explanation =
          fmt::format("{} was suppressed because {} already won the slug {} after runtime precedence ordering.", c.name,
                      winner.name, c.slug);
      out.suppressed.push_back(
          {std::move(c), "same_slug_suppressed", std::move(explanation), winner.skill_id, winner.binding_id});
      continue;
    }
    slug_winner.emplace(c.slug, kept.size());
    kept.push_back(std::move(c));
  }
  // The split keeps precedence order within both lists.
  for (auto& c : kept) {
    (c.scope_kind == "global" ? out.global_winners : out.scoped_winners).push_back(std::move(c));
  }
  return out;
}

std::vector<records::ManagedSkillRuntimeAmbientEntry> global_ambient_entries(
    const fs::path& root, const std::vector<ResolvedRuntimeSkillCandidate>& winners) {
  std::vector<records::ManagedSkillRuntimeAmbientEntry> out;
  for (const auto& w : winners) {
    out.push_back({"published_global", w.slug, w.skill_id, w.name, w.source_path, w.content_path,
                   w.relative_source_path, display_path(core::pi_agent_dir(root) / "skills" / w.slug)});
  }
  return out;
}

// Returns nothing rather than an empty list when there is no clash, so callers can test the result
// directly. The set makes the slugs unique and sorted, which keeps the message stable.
std::optional<std::vector<std::string>> find_slug_collisions(const std::vector<ResolvedRuntimeSkillCandidate>& scoped,
                                                             const std::set<std::string>& ambient) {
  std::set<std::string> colliding;
  for (const auto& w : scoped) {
    if (ambient.contains(w.slug)) colliding.insert(w.slug);
  }
  if (colliding.empty()) return std::nullopt;
  return std::vector<std::string>(colliding.begin(), colliding.end());
}

core::Outcome<ManagedSkillRuntimeContext> resolve_managed_runtime_context_for_connection(
    const Connection& db, std::string_view session_id, const SessionWorkerContexts* contexts) {
  std::optional<SessionWorkerContext> worker;
  // A null contexts pointer ends in the same failure as a session that is not found, while an
  // error from the lookup itself is passed on.
  if (contexts) {
    auto found = TESSELLAR_TRY(contexts->find(db, session_id));
    worker = std::move(found);
  }
  if (!worker) {
    return core::failure(fmt::format("Unable to resolve managed runtime project context for session {}", session_id));
  }
  return ManagedSkillRuntimeContext{
      std::string(session_id), worker->project_id,       worker->role_id, worker->agent_id,
      worker->workflow_id,     worker->workflow_lane_id, worker->kind};
}

// A slug clash is not a failure of this call: it returns a resolution with state "error", an error
// message and no plan. Failed queries, publishing or materialising do fail the call.
core::Outcome<ManagedPiSkillResolution> build_managed_pi_skill_resolution(const Connection& db, const fs::path& root,
                                                                          ManagedSkillRuntimeContext context,
                                                                          Materialisation mode) {
  auto rows = TESSELLAR_TRY(candidate_rows(db, context));
  EffectiveRuntimeSkills effective = effective_runtime_skills(std::move(rows));
  auto ambient = TESSELLAR_TRY(ambient_external_entries(db));
  std::set<std::string> ambient_slugs;
  for (const auto& e : ambient) ambient_slugs.insert(e.slug);

  ManagedSkillRuntimeDiagnostics d;
  d.context = context;
  // Taken from the winners before any clash is looked for, so blocked diagnostics carry a hash as
  // well.
  d.context_hash = context_hash(context, effective.global_winners, effective.scoped_winners);
  d.notes.emplace_back(model_note);
  if (std::any_of(effective.suppressed.begin(), effective.suppressed.end(),
                  [](const auto& s) { return s.candidate.status == "shadowed"; })) {
    d.notes.emplace_back(shadowing_note);
  }
  std::optional<std::string> blocking;
  std::optional<fs::path> publication;
  std::optional<MaterializedSkillSnapshot> snapshot;

  std::set<std::string> global_collisions;
  for (const auto& w : effective.global_winners) {
    if (ambient_slugs.contains(w.slug)) global_collisions.insert(w.slug);
  }
  // A clash among the global winners stops everything that writes: nothing is published, no
  // snapshot is made, and scoped clashes are not looked for. The set lists each slug once, in
  // sorted order.
  if (!global_collisions.empty()) {
    blocking = fmt::format("Global managed skills conflict with default ambient ~/.agents/skills slugs: {}",
                           fmt::join(global_collisions, ", "));
    d.warnings.push_back(*blocking);
  } else {
    auto published = TESSELLAR_TRY(publish_global_skills(root, effective.global_winners, mode));
    publication = std::move(published);
    auto globals = global_ambient_entries(root, effective.global_winners);
    ambient.insert(ambient.end(), globals.begin(), globals.end());
    for (const auto& w : effective.global_winners) ambient_slugs.insert(w.slug);
    // Runs after the global winners have joined ambient_slugs, so the scoped skills are held
    // against the complete ambient set. On a clash no snapshot is made.
    if (auto collisions = find_slug_collisions(effective.scoped_winners, ambient_slugs)) {
      blocking =
          fmt::format("Scoped managed skills conflict with ambient skill slugs and cannot be loaded explicitly: {}",
                      fmt::join(*collisions, ", "));
      d.warnings.push_back(*blocking);
    } else {
      auto made = TESSELLAR_TRY(materialize_scoped_snapshot(root, context, effective.scoped_winners, mode));
      snapshot = std::move(made);
    }
  }
  if (blocking) d.notes.push_back("Managed skill resolution is currently blocking runtime launch: " + *blocking);
  d.state = blocking ? "error" : "resolved";
  d.ambient_skills = std::move(ambient);
  for (const auto& w : effective.global_winners) {
    // The published folder is given as a sibling of the publication manifest. When a global clash
    // prevented publishing, the entry is still listed, without a folder.
    d.resolved_skills.push_back(resolved_entry(
        w, "ambient", publication ? std::optional(display_path(publication->parent_path() / w.slug)) : std::nullopt));
  }
  // The index pairs winner i with skill_paths[i], so materialize_scoped_snapshot has to return one
  // path per winner in the same order.
  for (std::size_t i = 0; i < effective.scoped_winners.size(); ++i) {
    d.resolved_skills.push_back(
        resolved_entry(effective.scoped_winners[i], "scoped",
                       snapshot ? std::optional(display_path(snapshot->skill_paths[i])) : std::nullopt));
  }
  for (const auto& s : effective.suppressed) {
    const auto& c = s.candidate;
    d.suppressed_skills.push_back({c.binding_id, c.skill_id, c.slug, c.name, c.scope_kind, c.source_kind, c.source_path,
                                   c.content_path, c.relative_source_path, s.reason, s.winner_skill_id,
                                   s.winner_binding_id, s.explanation});
  }
  if (snapshot) {
    records::ManagedSkillRuntimeSnapshotSummary summary{
        snapshot->snapshot_id, display_path(snapshot->snapshot_dir), display_path(snapshot->manifest_path), {}};
    for (const auto& p : snapshot->skill_paths) summary.skill_paths.push_back(display_path(p));
    d.scoped_snapshot = std::move(summary);
  }
  if (publication) d.global_publication_manifest_path = display_path(*publication);
  d.error_message = blocking;

  ManagedPiSkillResolution out;
  // Not being blocked means that the publishing branch has run, which is what allows publication
  // to be dereferenced here.
  if (!blocking) {
    ManagedPiSkillLaunchPlan plan;
    plan.context = std::move(context);
    plan.context_hash = d.context_hash;
    plan.global_publication_manifest_path = *publication;
    // The paths are copied before the snapshot is moved into the plan a few lines down. Likewise
    // the plan takes a copy of the diagnostics, since d itself moves into the result afterwards.
    if (snapshot) plan.skill_dirs = snapshot->skill_paths;
    plan.global_skill_slugs = slugs_of(effective.global_winners);
    plan.scoped_skill_slugs = slugs_of(effective.scoped_winners);
    plan.scoped_snapshot = std::move(snapshot);
    plan.diagnostics = d;
    out.plan = std::move(plan);
  }
  out.diagnostics = std::move(d);
  return out;
}

namespace {

core::Outcome<ManagedPiSkillResolution> resolve_on(const Connection& db, std::string_view session_id,
                                                   const SessionWorkerContexts* contexts, Materialisation mode) {
  auto root = TESSELLAR_TRY(core::default_tessellar_root());
  auto context = TESSELLAR_TRY(resolve_managed_runtime_context_for_connection(db, session_id, contexts));
  return build_managed_pi_skill_resolution(db, root, std::move(context), mode);
}

// Opens a connection of its own for callers that have none, making sure first that the database is
// initialized.
core::Outcome<ManagedPiSkillResolution> resolve_for_session(std::string_view session_id,
                                                            const SessionWorkerContexts* contexts,
                                                            Materialisation mode) {
  auto path = TESSELLAR_TRY(core::ensure_database_initialized());
  auto db = TESSELLAR_TRY(core::open_configured_connection(path));
  return resolve_on(db, session_id, contexts, mode);
}

// Turns a blocked resolution into a failure that carries the blocking message, so a launch cannot
// go on without a plan.
core::Outcome<ManagedPiSkillLaunchPlan> launch_plan_of(core::Outcome<ManagedPiSkillResolution> resolved) {
  auto resolution = TESSELLAR_TRY(std::move(resolved));
  if (!resolution.plan) {
    return core::failure(
        resolution.diagnostics.error_message.value_or("Managed skill resolution did not produce a launch plan"));
  }
  // A failed prune only leaves folders behind for the next one; the launch goes ahead.
  if (auto root = core::default_tessellar_root()) (void)prune_skill_snapshots(*root);
  return std::move(*resolution.plan);
}

}  // namespace

core::Outcome<ManagedSkillRuntimeDiagnostics> get_managed_pi_skill_runtime_diagnostics(
    std::string_view session_id, const SessionWorkerContexts* contexts) {
  // Preview mode is passed down to the publishing and snapshot steps; a blocked resolution still
  // succeeds here, since its diagnostics are the answer.
  auto resolution = TESSELLAR_TRY(resolve_for_session(session_id, contexts, Materialisation::preview));
  return std::move(resolution.diagnostics);
}

core::Outcome<ManagedPiSkillLaunchPlan> resolve_managed_pi_skill_launch_plan(std::string_view session_id,
                                                                             const SessionWorkerContexts* contexts) {
  return launch_plan_of(resolve_for_session(session_id, contexts, Materialisation::write));
}

// Uses the caller's connection instead of opening another one, and otherwise resolves like the
// overload above.
core::Outcome<ManagedPiSkillLaunchPlan> resolve_managed_pi_skill_launch_plan(const Connection& db,
                                                                             std::string_view session_id,
                                                                             const SessionWorkerContexts* contexts) {
  return launch_plan_of(resolve_on(db, session_id, contexts, Materialisation::write));
}

// Emits two arguments per scoped folder, so two folders give --skill, first, --skill, second.
// Global skills are left out because they are ambient, and a plan without scoped skills yields an
// empty list.
std::vector<std::string> skill_launch_arguments(const ManagedPiSkillLaunchPlan& plan) {
  std::vector<std::string> out;
  for (const auto& dir : plan.skill_dirs) {
    out.emplace_back("--skill");
    out.push_back(display_path(dir));
  }
  return out;
}

}  // namespace tessellar::skills
