/*
 * Keeps the git user name and email templates at two levels, one global row and the settings of
 * each project, and turns a template into its final text. An update validates both templates
 * before it writes either, then reads the stored values back for its result. For use,
 * effective_source_control_template picks the project's template over the global one and
 * resolve_source_control_template fills in the role and agent. The public operations without a
 * connection parameter open their own under the storage root.
 */
#include "projects/source_control_settings.hpp"

#include <set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/database.hpp"
#include "core/ids.hpp"
#include "core/tessellar_paths.hpp"
#include "projects/project_settings.hpp"
#include "projects/worker_overlays.hpp"

namespace tessellar::projects {
namespace fs = std::filesystem;

namespace {

records::SourceControlSettings to_settings(SourceControlSettingsRecord record) {
  return {std::move(record.git_user_name_template), std::move(record.git_email_template), std::move(record.updated_at)};
}

// Copies the text in one pass from left to right, putting the value in place of each token. An
// inserted value is not searched again, so a value that holds the token cannot cause a loop. The
// token must not be empty, since start would then stop advancing. With "{role}-x" and "dev", the
// match at 0 appends "dev", start becomes 6 and the tail "-x" completes "dev-x".
std::string replace_all(std::string_view text, std::string_view token, std::string_view value) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const auto found = text.find(token, start);
    if (found == std::string_view::npos) break;
    out.append(text.substr(start, found - start));
    out.append(value);
    start = found + token.size();
  }
  // Without a match start is still 0 and the whole text is copied; after a token at the very end
  // the tail is empty.
  out.append(text.substr(start));
  return out;
}

}  // namespace

core::Outcome<std::optional<std::string>> normalize_and_validate_source_control_template(
    const std::optional<std::string>& template_text, std::string_view label) {
  // An absent template and a blank one both succeed with no value, which is how a caller clears a
  // template.
  if (!template_text) return std::optional<std::string>{};
  const auto trimmed = trim_white_space(*template_text);
  if (trimmed.empty()) return std::optional<std::string>{};

  // The set drops duplicates and sorts, so "{b} {a} {b}" is reported as "{a}, {b}".
  std::set<std::string> unknown;
  std::size_t position = 0;
  while (true) {
    const auto open = trimmed.find('{', position);
    if (open == std::string_view::npos) break;
    // The name runs to the nearest closing brace, so an opening brace in between becomes part of
    // it: "{{role}}" yields the name "{role" and is refused as "{{role}".
    const auto close = trimmed.find('}', open + 1);
    if (close == std::string_view::npos) break;  // an unclosed brace is plain text
    const auto name = trimmed.substr(open + 1, close - open - 1);
    // Names must match exactly: "{Role}" and "{ role }" are refused. An empty pair "{}" is let
    // through as plain text.
    if (!name.empty() && name != "role" && name != "agent") unknown.insert("{" + std::string(name) + "}");
    position = close + 1;
  }
  // The check waits until the scan is done so that one message lists all unknown names. The
  // doubled braces in the format string print as single ones.
  if (!unknown.empty()) {
    return core::failure(core::FailureCode::invalid,
                         fmt::format("Unknown template variables in {}: {}. Supported variables: {{role}}, {{agent}}.",
                                     label, fmt::join(unknown, ", ")));
  }
  return std::optional<std::string>{std::string(trimmed)};
}

// A blank template counts as not set, so it doesn't hide the next level: a project template of
// spaces and a global "{role}-bot" give "{role}-bot" with source global. Placeholders are left
// unfilled here.
EffectiveSourceControlTemplate effective_source_control_template(const std::optional<std::string>& project_template,
                                                                 const std::optional<std::string>& global_template) {
  if (project_template) {
    const auto trimmed = trim_white_space(*project_template);
    if (!trimmed.empty()) return {std::string(trimmed), SourceControlTemplateSource::project};
  }
  if (global_template) {
    const auto trimmed = trim_white_space(*global_template);
    if (!trimmed.empty()) return {std::string(trimmed), SourceControlTemplateSource::global};
  }
  return {std::nullopt, SourceControlTemplateSource::none};
}

std::optional<std::string> resolve_source_control_template(std::string_view template_text,
                                                           const SourceControlTemplateContext& context) {
  // The agent step runs on the result of the role step, so a role value holding {agent} is filled in too.
  const std::string with_role = replace_all(template_text, "{role}", context.role.value_or(""));
  // With template "{role}", role "x-{agent}" and agent "a1", the first step gives "x-{agent}" and
  // this one "x-a1". The reverse does not hold: a {role} inside the agent value stays as text.
  const std::string with_agent = replace_all(with_role, "{agent}", context.agent.value_or(""));
  const auto trimmed = trim_white_space(with_agent);
  // A missing role or agent is filled in as empty text, so "{agent}" without an agent ends up here
  // and yields no value, not an empty string.
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

core::Outcome<SourceControlSettingsRecord> load_source_control_settings_record(
    const core::sqlite::Connection& connection) {
  auto query_error = [](const auto& cause) {
    return core::with_context(cause, "Unable to query source control settings");
  };
  auto stmt = connection.prepare(
      "SELECT git_user_name_template, git_email_template, updated_at FROM source_control_settings WHERE id = 1");
  if (!stmt) return query_error(stmt.error());
  auto row = stmt->step();
  if (!row) return query_error(row.error());
  // No row yet is not an error: the default record stands for settings that were never saved.
  if (!*row) return SourceControlSettingsRecord{};
  auto user_name = stmt->get_optional_text(0);
  if (!user_name) return query_error(user_name.error());
  auto email = stmt->get_optional_text(1);
  if (!email) return query_error(email.error());
  auto updated_at = stmt->get_optional_text(2);
  if (!updated_at) return query_error(updated_at.error());
  return SourceControlSettingsRecord{std::move(*user_name), std::move(*email), std::move(*updated_at)};
}

core::Outcome<records::SourceControlSettings> get_source_control_settings() {
  auto opened = TESSELLAR_TRY(core::open_storage_root_connection());
  auto record = TESSELLAR_TRY(load_source_control_settings_record(opened.connection));
  return to_settings(std::move(record));
}

core::Outcome<records::SourceControlSettings> update_source_control_settings(
    const std::optional<std::string>& git_user_name_template, const std::optional<std::string>& git_email_template) {
  auto opened = TESSELLAR_TRY(core::open_storage_root_connection());
  auto user_name =
      normalize_and_validate_source_control_template(git_user_name_template, "global git user.name template");
  // Both templates are checked before the statement is prepared, so a bad one leaves the stored
  // row untouched. If both are bad, the user name's failure is the one returned.
  if (!user_name) return std::unexpected(std::move(user_name.error()));
  auto email =
      TESSELLAR_TRY(normalize_and_validate_source_control_template(git_email_template, "global git email template"));

  auto save_error = [](const auto& cause) {
    return core::with_context(cause, "Unable to save source control settings");
  };
  // The fixed id 1 keeps the table to a single global row: the first save inserts it and later
  // ones overwrite it. Both templates are replaced on each save, so an absent one clears what was
  // stored.
  auto stmt = opened.connection.prepare(
      "INSERT INTO source_control_settings (id, git_user_name_template, git_email_template, updated_at) "
      "VALUES (1, ?1, ?2, ?3) ON CONFLICT(id) DO UPDATE SET git_user_name_template = excluded.git_user_name_template, "
      "git_email_template = excluded.git_email_template, updated_at = excluded.updated_at");
  if (!stmt) return save_error(stmt.error());
  if (auto done = stmt->run_with(*user_name, email, core::now_iso()); !done) return save_error(done.error());

  auto record = TESSELLAR_TRY(load_source_control_settings_record(opened.connection));
  return to_settings(std::move(record));
}

core::Outcome<records::ProjectSourceControlSettings> get_project_source_control_settings_with_connection(
    const core::sqlite::Connection& connection, const std::optional<fs::path>& storage_root,
    std::string_view project_slug) {
  // The sanitized slug is used for the lookup and also returned in the result, so it can differ
  // from the caller's text.
  std::string slug = core::sanitize_slug(project_slug);
  auto record = TESSELLAR_TRY(get_or_import_project_runtime_settings(connection, storage_root, slug));
  return records::ProjectSourceControlSettings{std::move(slug), std::move(record.git_user_name_template),
                                               std::move(record.git_email_template), std::move(record.updated_at)};
}

core::Outcome<records::ProjectSourceControlSettings> get_project_source_control_settings(
    std::string_view project_slug) {
  auto opened = TESSELLAR_TRY(core::open_storage_root_connection());
  return get_project_source_control_settings_with_connection(opened.connection, opened.root, project_slug);
}

core::Outcome<records::ProjectSourceControlSettings> update_project_source_control_settings(
    std::string_view project_slug, const std::optional<std::string>& git_user_name_template,
    const std::optional<std::string>& git_email_template) {
  auto opened = TESSELLAR_TRY(core::open_storage_root_connection());
  // The names are bound by reference; opened still owns the connection and must outlive their use.
  auto& [root, connection] = opened;
  const std::string slug = core::sanitize_slug(project_slug);
  // A failure here ends the update before any settings are read or imported.
  auto project_id = TESSELLAR_TRY(require_project_id_by_slug(connection, slug));
  // Read first: an older project settings file may be imported here even when validation then fails.
  auto record = TESSELLAR_TRY(get_or_import_project_runtime_settings(connection, root, slug));

  auto user_name =
      normalize_and_validate_source_control_template(git_user_name_template, "project git user.name template");
  if (!user_name) return std::unexpected(std::move(user_name.error()));
  auto email =
      TESSELLAR_TRY(normalize_and_validate_source_control_template(git_email_template, "project git email template"));
  // Only the templates and the time change. The upsert takes the whole record, so its other fields
  // go back as they were read above; starting from an empty record would lose them.
  record.git_user_name_template = std::move(*user_name);
  record.git_email_template = std::move(email);
  record.updated_at = core::now_iso();
  TESSELLAR_TRY(upsert_project_runtime_settings(connection, project_id, record));
  return get_project_source_control_settings_with_connection(connection, root, slug);
}

}  // namespace tessellar::projects
