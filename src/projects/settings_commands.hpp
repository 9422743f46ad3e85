#pragma once
// The command bodies of the project settings (session prompt, task automation, git identity, worker overlays) and of
// the global git identity pair, shared by the desktop rows and the remote routes. Each project body resolves the
// project slug first (none or blank: the most recently updated project); an exception escaping the work is reported
// under the command's own text.
#include <expected>
#include <optional>
#include <string>

#include "core/failure.hpp"
#include "records/agents.hpp"
#include "records/projects.hpp"

namespace tessellar::core {
class AppState;
}

namespace tessellar::projects::commands {

core::Outcome<records::ProjectSessionPromptSettings> get_session_prompt_settings(
    const std::optional<std::string>& project_slug);
core::Outcome<records::ProjectSessionPromptSettings> update_session_prompt_settings(
    const std::optional<std::string>& project_slug, const std::optional<std::string>& template_text);

core::Outcome<records::ProjectTaskAutomationSettings> get_task_automation_settings(
    const std::optional<std::string>& project_slug);
core::Outcome<records::ProjectTaskAutomationSettings> update_task_automation_settings(
    const std::optional<std::string>& project_slug, bool auto_dispatch_on_blocker_completion);

core::Outcome<records::ProjectSourceControlSettings> get_project_source_control_settings(
    const std::optional<std::string>& project_slug);
core::Outcome<records::ProjectSourceControlSettings> update_project_source_control_settings(
    const std::optional<std::string>& project_slug, const std::optional<std::string>& git_user_name_template,
    const std::optional<std::string>& git_email_template);

core::Outcome<records::ProjectWorkerOverlay> get_worker_overlay(const std::optional<std::string>& project_slug,
                                                                const std::string& worker_type,
                                                                const std::string& worker_slug);
// Audited under `actor` (none: the operator): the overlay is part of the worker's prompt.
core::Outcome<records::ProjectWorkerOverlay> update_worker_overlay(
    core::AppState& state, const std::optional<std::string>& project_slug, const std::string& worker_type,
    const std::string& worker_slug, const std::optional<std::string>& prompt,
    const std::optional<records::AuthorizationContext>& actor = std::nullopt);

// The global pair names no project.
core::Outcome<records::SourceControlSettings> get_source_control_settings();
core::Outcome<records::SourceControlSettings> update_source_control_settings(
    const std::optional<std::string>& git_user_name_template, const std::optional<std::string>& git_email_template);

}  // namespace tessellar::projects::commands
