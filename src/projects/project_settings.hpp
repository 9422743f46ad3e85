#pragma once
// A project's runtime settings row: its session context template, the task automation switch and its git identity
// templates. A project without a row reads as the defaults; the first reading of such a project imports the older
// general section of its project settings file once.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "core/sqlite.hpp"
#include "records/projects.hpp"

namespace tessellar::projects {

struct ProjectRuntimeSettingsRecord {
  std::optional<std::string> task_session_context_template;  // none: the built-in default applies
  bool auto_dispatch_on_blocker_completion = true;
  std::optional<std::string> git_user_name_template;
  std::optional<std::string> git_email_template;
  std::optional<std::string> updated_at;

  friend bool operator==(const ProjectRuntimeSettingsRecord&, const ProjectRuntimeSettingsRecord&) = default;
};

// The built-in session context template (36 lines, no line feed at the end).
const std::string& default_session_prompt_template();

// The 25 tokens a template may use, in their fixed order.
std::vector<records::SessionPromptToken> available_session_prompt_tokens();

// The id of the project whose slug is the sanitised `project_slug`.
core::Outcome<std::string> require_project_id_by_slug(const core::sqlite::Connection& connection,
                                                      std::string_view project_slug);

// The project's row, or the defaults. Without a storage root no import is tried and nothing is written.
core::Outcome<ProjectRuntimeSettingsRecord> get_or_import_project_runtime_settings(
    const core::sqlite::Connection& connection, const std::optional<std::filesystem::path>& storage_root,
    std::string_view project_slug);

// Writes all five columns of the row.
core::Outcome<void> upsert_project_runtime_settings(const core::sqlite::Connection& connection,
                                                    std::string_view project_id,
                                                    const ProjectRuntimeSettingsRecord& record);

core::Outcome<records::ProjectSessionPromptSettings> get_session_prompt_settings_with_connection(
    const core::sqlite::Connection& connection, const std::optional<std::filesystem::path>& storage_root,
    std::string_view project_slug);

// The operations without a connection open their own on the storage root's database and import from its files.
core::Outcome<records::ProjectSessionPromptSettings> get_session_prompt_settings(std::string_view project_slug);

// A blank or absent template restores the default. Tokens outside the catalogue are kept.
core::Outcome<records::ProjectSessionPromptSettings> update_session_prompt_settings(
    std::string_view project_slug, const std::optional<std::string>& template_text);

core::Outcome<records::ProjectTaskAutomationSettings> get_task_automation_settings_with_connection(
    const core::sqlite::Connection& connection, const std::optional<std::filesystem::path>& storage_root,
    std::string_view project_slug);

core::Outcome<records::ProjectTaskAutomationSettings> get_task_automation_settings(std::string_view project_slug);

core::Outcome<records::ProjectTaskAutomationSettings> update_task_automation_settings_with_connection(
    const core::sqlite::Connection& connection, const std::optional<std::filesystem::path>& storage_root,
    std::string_view project_slug, bool auto_dispatch_on_blocker_completion);

core::Outcome<records::ProjectTaskAutomationSettings> update_task_automation_settings(
    std::string_view project_slug, bool auto_dispatch_on_blocker_completion);

// The project that a settings or secrets command acts on: a non-blank slug must name a project exactly (it is not
// trimmed); none or blank means the most recently updated project.
core::Outcome<std::string> resolve_project_slug(const std::optional<std::string>& project_slug);

}  // namespace tessellar::projects
