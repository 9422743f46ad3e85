#pragma once
// The command bodies of the project settings (session prompt, task automation, git identity, worker overlays) and of
// the global git identity pair, shared by the desktop rows and the remote routes. Each project body resolves the
// project slug first (none or blank: the most recently updated project); an exception escaping the work is reported
// under the command's own text.
#include <expected>
#include <optional>
#include <string>

#include "records/projects.hpp"

namespace tessellar::projects::commands {

std::expected<records::ProjectSessionPromptSettings, std::string> get_session_prompt_settings(
    const std::optional<std::string>& project_slug);
std::expected<records::ProjectSessionPromptSettings, std::string> update_session_prompt_settings(
    const std::optional<std::string>& project_slug, const std::optional<std::string>& template_text);

std::expected<records::ProjectTaskAutomationSettings, std::string> get_task_automation_settings(
    const std::optional<std::string>& project_slug);
std::expected<records::ProjectTaskAutomationSettings, std::string> update_task_automation_settings(
    const std::optional<std::string>& project_slug, bool auto_dispatch_on_blocker_completion);

std::expected<records::ProjectSourceControlSettings, std::string> get_project_source_control_settings(
    const std::optional<std::string>& project_slug);
std::expected<records::ProjectSourceControlSettings, std::string> update_project_source_control_settings(
    const std::optional<std::string>& project_slug, const std::optional<std::string>& git_user_name_template,
    const std::optional<std::string>& git_email_template);

std::expected<records::ProjectWorkerOverlay, std::string> get_worker_overlay(
    const std::optional<std::string>& project_slug, const std::string& worker_type, const std::string& worker_slug);
std::expected<records::ProjectWorkerOverlay, std::string> update_worker_overlay(
    const std::optional<std::string>& project_slug, const std::string& worker_type, const std::string& worker_slug,
    const std::optional<std::string>& prompt);

// The global pair names no project.
std::expected<records::SourceControlSettings, std::string> get_source_control_settings();
std::expected<records::SourceControlSettings, std::string> update_source_control_settings(
    const std::optional<std::string>& git_user_name_template, const std::optional<std::string>& git_email_template);

}  // namespace tessellar::projects::commands
