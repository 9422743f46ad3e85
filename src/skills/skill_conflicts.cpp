/*
 * Finds slugs that reach a runtime in two ways at once: ambient, through external discovery or a
 * global binding, and scoped, through any other binding. The bindings are read once and joined in
 * memory with the summaries the caller passes in; the warnings on skills and the catalogue
 * diagnostics both come from that one result. A conflict can only be seen among the skills in that
 * list, so a filtered list may hide one. Nothing is written to the database: warnings go into the
 * caller's summaries.
 */
#include "skills/skill_conflicts.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <set>

#include "core/text.hpp"
#include "platform/secret_store.hpp"
#include "platform/utf8.hpp"
#include "skills/external_skills.hpp"
#include "skills/skill_catalogue.hpp"

namespace tessellar::skills {
namespace {

using records::SkillSlugConflictSummary;
using records::SkillSummary;

// The bindings of one skill, with global kept apart from the other kinds because the two fall on
// opposite sides of a conflict.
struct SkillBindingPresence {
  bool global = false;
  std::set<std::string> scopes;
};

constexpr std::string_view external_source = "default ~/.agents/skills ambient discovery";
constexpr std::string_view global_source = "global managed binding";

core::Outcome<std::map<std::string, SkillBindingPresence>> binding_presence(const core::sqlite::Connection& db) {
  auto statement = db.prepare("SELECT skill_id, scope_kind FROM skill_scope_bindings");
  if (!statement) return core::with_context(statement.error(), "Unable to prepare skill binding diagnostics query");
  std::map<std::string, SkillBindingPresence> out;
  while (true) {
    auto step = statement->step();
    if (!step) return core::with_context(step.error(), "Unable to query skill binding diagnostics");
    if (!*step) break;
    auto id = statement->get_text(0);
    auto kind = statement->get_text(1);
    if (!id || !kind) {
      return core::failure("Unable to read skill binding diagnostics row: " +
                           (id ? kind.error().text : id.error().text));
    }
    // The entry is made at a skill's first binding, so a skill without bindings has none. Rows of
    // kind "global", "x" and "x" for one skill give global = true and scopes {"x"}.
    auto& presence = out[*id];
    if (*kind == "global")
      presence.global = true;
    else
      presence.scopes.insert(std::move(*kind));
  }
  return out;
}

// std::unique drops only neighbouring repeats, so the sort has to come first.
void sort_unique(std::vector<std::string>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

// The slug is tested for presence before it is read. Shadowed skills still take part, as only
// archived ones and the three statuses below are left out.
bool takes_part(const SkillSummary& s) {
  if (!s.slug || core::trim_white_space(*s.slug).empty() || s.archived) return false;
  return s.status != "missing" && s.status != "invalid" && s.status != "unloadable";
}

std::string joined(const std::vector<std::string>& list) {
  return fmt::format("{}", fmt::join(list, ", "));
}

}  // namespace

// Takes a slug as a conflict when it has at least one ambient and one scoped skill. With external
// e1 and local l1 both using "lint", and l1 bound to a scope other than global, the lists are [e1]
// and [l1]. One skill can be enough: an external one with a scoped binding stands in both lists.
core::Outcome<std::vector<SkillSlugConflictSummary>> build_slug_conflict_summaries(
    const core::sqlite::Connection& db, const std::vector<SkillSummary>& skills) {
  auto presence = TESSELLAR_TRY(binding_presence(db));
  std::map<std::string, SkillSlugConflictSummary> by_slug;
  for (const auto& s : skills) {
    if (!takes_part(s)) continue;
    // Trimmed before it becomes the key, so " lint" and "lint" meet in one entry.
    const std::string slug(core::trim_white_space(*s.slug));
    auto& entry = by_slug[slug];
    entry.slug = slug;
    // An external skill is ambient without any binding, so this must come before the jump for
    // skills that have none.
    if (s.source_kind == "external") {
      entry.ambient_skill_ids.push_back(s.id);
      entry.ambient_sources.emplace_back(external_source);
    }
    auto found = presence.find(s.id);
    if (found == presence.end()) continue;
    if (found->second.global) {
      entry.ambient_skill_ids.push_back(s.id);
      entry.ambient_sources.emplace_back(global_source);
    }
    if (!found->second.scopes.empty()) {
      entry.scoped_skill_ids.push_back(s.id);
      entry.scoped_scopes.insert(entry.scoped_scopes.end(), found->second.scopes.begin(), found->second.scopes.end());
    }
  }
  std::vector<SkillSlugConflictSummary> out;
  for (auto& [slug, entry] : by_slug) {
    // An external skill that is also bound globally was added twice to the ambient ids, and each
    // external skill repeats the same source text; sorting and removing repeats leaves one of each
    // in a steady order.
    for (auto* list :
         {&entry.ambient_skill_ids, &entry.scoped_skill_ids, &entry.ambient_sources, &entry.scoped_scopes}) {
      sort_unique(*list);
    }
    // The map is walked in byte order of the slugs, so the result is sorted by slug. Entries can
    // be moved out because the map isn't used again.
    if (!entry.ambient_skill_ids.empty() && !entry.scoped_skill_ids.empty()) out.push_back(std::move(entry));
  }
  return out;
}

// Gives the warning to the skills on both sides of a conflict, so it shows whichever of them is
// looked at.
core::Outcome<void> apply_runtime_warning_annotations(const core::sqlite::Connection& db,
                                                      std::vector<SkillSummary>& skills) {
  auto conflicts = TESSELLAR_TRY(build_slug_conflict_summaries(db, skills));
  std::map<std::string, std::vector<records::SkillRuntimeWarning>> by_id;
  for (const auto& c : conflicts) {
    records::SkillRuntimeWarning warning{
        "ambient_collision", "warning", "Ambient/scoped slug conflict",
        fmt::format("Slug {} is ambient via {} and also assigned to scoped bindings ({}). Matching runtimes will "
                    "reject that hybrid load until the slug conflict is removed or renamed.",
                    c.slug, joined(c.ambient_sources), joined(c.scoped_scopes))};
    for (const auto& id : c.ambient_skill_ids) by_id[id].push_back(warning);
    for (const auto& id : c.scoped_skill_ids) by_id[id].push_back(warning);
  }
  for (auto& s : skills) {
    auto found = by_id.find(s.id);
    // Assigned even when there is no conflict, so old warnings are cleared and a second call
    // doesn't pile them up.
    s.runtime_warnings = found == by_id.end() ? std::vector<records::SkillRuntimeWarning>{} : found->second;
  }
  return {};
}

// Loads archived skills too, so archived external ones count in the status totals, while
// takes_part keeps them out of the conflicts.
core::Outcome<records::SkillsCatalogDiagnostics> get_skills_catalog_diagnostics(const core::sqlite::Connection& db) {
  auto root = TESSELLAR_TRY(default_external_skills_dir());
  auto skills = TESSELLAR_TRY(load_skill_summaries(db, true));
  auto conflicts = TESSELLAR_TRY(build_slug_conflict_summaries(db, skills));
  records::SkillsCatalogDiagnostics out;
  out.external_root_path = platform::utf8_lossy(root.native());
  for (const auto& s : skills) {
    if (s.source_kind != "external") continue;
    out.has_discovered_external_skills = true;
    auto& counts = out.external_status_summary;
    // A status outside these five adds to no counter, though the row still sets
    // has_discovered_external_skills.
    if (s.status == "active")
      ++counts.active;
    else if (s.status == "shadowed")
      ++counts.shadowed;
    else if (s.status == "missing")
      ++counts.missing;
    else if (s.status == "invalid")
      ++counts.invalid;
    else if (s.status == "unloadable")
      ++counts.unloadable;
  }
  if (out.has_discovered_external_skills) {
    out.migration_callout = records::SkillCatalogMigrationCallout{
        "External ~/.agents/skills are now part of the managed catalog",
        "Tessellar now discovers external skills from ~/.agents/skills explicitly, shows them read-only in Settings, "
        "and keeps the managed-skills runtime model hybrid instead of silently replacing ambient behavior.",
        {"Discovered ~/.agents/skills entries remain ambient by default and continue loading from the default Pi "
         "skills directory.",
         "Tessellar-managed global skills are also ambient after publication into the Tessellar Pi agent skills "
         "directory.",
         "Non-global managed bindings are loaded explicitly from scoped snapshots via repeated --skill arguments.",
         "If the same slug appears in both ambient and scoped loading paths, Tessellar now surfaces the conflict "
         "because matching runtimes can no longer load that combination deterministically."}};
  }
  // The size is taken before the next statement moves the list away.
  out.scoped_ambient_conflict_count = static_cast<std::int64_t>(conflicts.size());
  out.scoped_ambient_conflicts = std::move(conflicts);
  return out;
}

}  // namespace tessellar::skills
