#include "skills/external_skills.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <system_error>

#include "core/ids.hpp"
#include "core/text.hpp"
#include "json/writer.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/secret_store.hpp"
#include "platform/utf8.hpp"
#include "skills/skill_catalogue.hpp"

namespace tessellar::skills {
namespace fs = std::filesystem;

namespace {

std::string display(const fs::path& path) {
  return platform::utf8_lossy(path.native());
}

bool is_utf8(const std::string& bytes) {
  return json::valid_utf8(bytes.data(), bytes.data() + bytes.size());
}

bool same_path(const fs::path& a, const fs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// A regular SKILL.md whose real file stays inside the root.
bool holds_skill_file(const fs::path& root, const fs::path& directory) {
  std::error_code error;
  const fs::path markdown = directory / "SKILL.md";
  if (!fs::is_regular_file(markdown, error)) return false;
  return platform::resolved_path_lies_within(markdown, root);
}

}  // namespace

core::Outcome<fs::path> default_external_skills_dir() {
  const auto home = platform::env_text("HOME");
  if (!home) return core::failure("HOME is not set; unable to resolve external skills directory");
  return fs::path(*home) / ".agents" / "skills";
}

core::Outcome<void> walk_external_skill_directories(const fs::path& root, const fs::path& directory,
                                                    std::vector<fs::path>& found) {
  std::error_code error;
  if (!fs::is_directory(root, error)) return {};
  if (!fs::is_directory(directory, error)) return {};
  if (!same_path(directory, root) && holds_skill_file(root, directory)) found.push_back(directory);

  std::vector<fs::directory_entry> entries;
  fs::directory_iterator it(directory, error);
  if (error) {
    return core::failure(
        fmt::format("Unable to read external skills directory {}: {}", display(directory), error.message()));
  }
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    entries.push_back(*it);
  }
  if (error) {
    return core::failure(
        fmt::format("Unable to enumerate external skills directory {}: {}", display(directory), error.message()));
  }
  std::sort(entries.begin(), entries.end(), [](const fs::directory_entry& a, const fs::directory_entry& b) {
    return a.path().filename().native() < b.path().filename().native();
  });
  for (const auto& entry : entries) {
    const auto status = entry.symlink_status(error);
    if (error) {
      return core::failure(
          fmt::format("Unable to inspect external skills path {}: {}", display(entry.path()), error.message()));
    }
    if (status.type() != fs::file_type::directory) continue;
    TESSELLAR_TRY(walk_external_skill_directories(root, entry.path(), found));
  }
  return {};
}

ExternalSkillScanRecord inspect_external_skill_directory(const fs::path& root, const fs::path& folder,
                                                         const std::string& now) {
  ExternalSkillScanRecord record;
  record.last_seen_at = now;
  const fs::path markdown = folder / "SKILL.md";

  const fs::path relative = folder.lexically_relative(root);
  if (!relative.empty() && platform::path_lies_within(folder, root)) {
    std::string joined;
    for (const auto& part : relative) {
      if (!joined.empty()) joined.push_back('/');
      joined += display(part);
    }
    record.relative_source_path = std::move(joined);
  }
  std::error_code error;
  const fs::path canonical_folder = fs::canonical(folder, error);
  record.source_path = display(error ? folder : canonical_folder);
  const fs::path canonical_markdown = fs::canonical(markdown, error);
  record.content_path = display(error ? markdown : canonical_markdown);

  const std::string folder_name = folder.filename().native();
  if (folder_name.empty() || !is_utf8(folder_name)) {
    record.name = record.relative_source_path.value_or(record.source_path);
    record.status = "unloadable";
    record.status_reason = "Unable to derive a UTF-8 skill slug from the external skill directory name.";
    return record;
  }
  record.name = folder_name;
  std::vector<std::string> problems;
  const bool valid_name = is_valid_skill_slug(folder_name);
  if (!valid_name) problems.emplace_back("Directory name must use lowercase letters, numbers, and single dashes only.");

  auto bytes = platform::read_file(markdown);
  if (bytes && !is_utf8(*bytes)) {
    bytes = std::unexpected(platform::SystemFailure{"stream did not contain valid UTF-8", ""});
  }
  if (!bytes) {
    record.slug = folder_name;
    record.status = "unloadable";
    record.status_reason = "The external skill markdown file could not be read: " + bytes.error().text();
    return record;
  }
  const std::string body = normalize_markdown_body(*bytes);
  if (core::trim_white_space(body).empty()) {
    problems.emplace_back("Skill markdown body must contain non-empty markdown content.");
  }
  record.description = derive_skill_description(body);
  if (!problems.empty()) {
    record.status = "invalid";
    std::string reason;
    for (const auto& p : problems) {
      if (!reason.empty()) reason.push_back(' ');
      reason += p;
    }
    record.status_reason = std::move(reason);
    if (valid_name) record.slug = folder_name;
  } else {
    record.status = "active";
    record.slug = folder_name;
  }
  return record;
}

core::Outcome<void> refresh_external_skills(const core::sqlite::Connection& db, const fs::path& root) {
  const std::string now = core::now_iso();
  std::vector<fs::path> folders;
  TESSELLAR_TRY(walk_external_skill_directories(root, root, folders));
  std::vector<ExternalSkillScanRecord> records;
  records.reserve(folders.size());
  std::set<std::string> seen;
  for (const auto& folder : folders) {
    auto record = inspect_external_skill_directory(root, folder, now);
    // Names that are not UTF-8 can display alike; the first such folder keeps the path, so the refresh still runs.
    if (seen.insert(record.source_path).second) records.push_back(std::move(record));
  }

  auto transaction = core::sqlite::Transaction::begin(db);
  if (!transaction)
    return core::with_context(transaction.error(), "Unable to start external skill refresh transaction");

  std::map<std::string, std::string> existing;
  {
    auto statement = db.prepare("SELECT source_path, id FROM skills WHERE source_kind = 'external'");
    if (!statement) return core::with_context(statement.error(), "Unable to prepare existing external skills query");
    while (true) {
      auto step = statement->step();
      if (!step) return core::with_context(step.error(), "Unable to query existing external skills");
      if (!*step) break;
      auto path = statement->get_text(0);
      auto id = statement->get_text(1);
      if (!path || !id) {
        return core::failure("Unable to collect existing external skills: " +
                             (path ? id.error().text : path.error().text));
      }
      existing.emplace(std::move(*path), std::move(*id));
    }
  }
  auto insert = db.prepare(
      "INSERT INTO skills (id, slug, name, description, source_kind, source_path, content_path, "
      "relative_source_path, archived, status, status_reason, shadowed_by_skill_id, last_seen_at, created_at, "
      "updated_at) VALUES (?1, ?2, ?3, ?4, 'external', ?5, ?6, ?7, 0, ?8, ?9, NULL, ?10, ?10, ?10)");
  auto update = db.prepare(
      "UPDATE skills SET slug = ?2, name = ?3, description = ?4, content_path = ?5, relative_source_path = ?6, "
      "status = ?7, status_reason = ?8, archived = 0, shadowed_by_skill_id = NULL, last_seen_at = ?9, updated_at = "
      "?9 WHERE id = ?1");
  for (const auto& r : records) {
    auto node = existing.extract(r.source_path);
    if (node.empty()) {
      core::Outcome<void> done = insert ? core::Outcome<void>{} : std::unexpected(insert.error());
      if (done) {
        insert->reset();
        done = insert->run_with(core::generate_uuid_id("skill"), r.slug, r.name, r.description, r.source_path,
                                r.content_path, r.relative_source_path, r.status, r.status_reason, now);
      }
      if (!done) {
        return core::with_context(done.error(),
                                  fmt::format("Unable to insert external skill record at {}", r.source_path));
      }
    } else {
      core::Outcome<void> done = update ? core::Outcome<void>{} : std::unexpected(update.error());
      if (done) {
        update->reset();
        done = update->run_with(node.mapped(), r.slug, r.name, r.description, r.content_path, r.relative_source_path,
                                r.status, r.status_reason, now);
      }
      if (!done) {
        return core::with_context(done.error(),
                                  fmt::format("Unable to update external skill record at {}", r.source_path));
      }
    }
  }
  // The map is ordered, so vanished folders are marked in ascending order of their paths.
  for (const auto& [path, id] : existing) {
    auto statement = db.prepare(
        "UPDATE skills SET status = 'missing', status_reason = ?2, shadowed_by_skill_id = NULL, updated_at = ?3 "
        "WHERE id = ?1");
    auto done = statement ? statement->run_with(
                                id, "Skill directory was not found during the latest external discovery refresh.", now)
                          : core::Outcome<void>(std::unexpected(statement.error()));
    if (!done) {
      return core::with_context(done.error(), fmt::format("Unable to mark missing external skill record at {}", path));
    }
  }
  TESSELLAR_TRY(reconcile_skill_shadowing(db));
  if (auto committed = transaction->commit(); !committed) {
    return core::with_context(committed.error(), "Unable to commit external skill refresh");
  }
  return {};
}

}  // namespace tessellar::skills
