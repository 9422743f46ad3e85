#pragma once
// The git identity agents are told to use, as templates that may name the worker with {role} and {agent}: one
// global pair (a single row) and a pair per project in its runtime settings row, which overrides the global one.
// Nothing here writes any git configuration.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "core/sqlite.hpp"
#include "records/projects.hpp"

namespace tessellar::projects {

struct SourceControlSettingsRecord {
  std::optional<std::string> git_user_name_template;
  std::optional<std::string> git_email_template;
  std::optional<std::string> updated_at;

  friend bool operator==(const SourceControlSettingsRecord&, const SourceControlSettingsRecord&) = default;
};

enum class SourceControlTemplateSource : std::uint8_t { project, global, none };

struct EffectiveSourceControlTemplate {
  std::optional<std::string> template_text;
  SourceControlTemplateSource source = SourceControlTemplateSource::none;

  friend bool operator==(const EffectiveSourceControlTemplate&, const EffectiveSourceControlTemplate&) = default;
};

// The worker a template is filled in for; the lane sets the value that matches its owner type.
struct SourceControlTemplateContext {
  std::optional<std::string> role;
  std::optional<std::string> agent;
};

// The global row; all absent when there is none.
core::Outcome<SourceControlSettingsRecord> load_source_control_settings_record(
    const core::sqlite::Connection& connection);

core::Outcome<records::SourceControlSettings> get_source_control_settings();

// Both templates are always replaced: one left out or blank clears the stored one.
core::Outcome<records::SourceControlSettings> update_source_control_settings(
    const std::optional<std::string>& git_user_name_template, const std::optional<std::string>& git_email_template);

core::Outcome<records::ProjectSourceControlSettings> get_project_source_control_settings_with_connection(
    const core::sqlite::Connection& connection, const std::optional<std::filesystem::path>& storage_root,
    std::string_view project_slug);

core::Outcome<records::ProjectSourceControlSettings> get_project_source_control_settings(std::string_view project_slug);

core::Outcome<records::ProjectSourceControlSettings> update_project_source_control_settings(
    std::string_view project_slug, const std::optional<std::string>& git_user_name_template,
    const std::optional<std::string>& git_email_template);

// Trimmed, blank gives none; only {role} and {agent} may appear between braces. `label` names the field.
core::Outcome<std::optional<std::string>> normalize_and_validate_source_control_template(
    const std::optional<std::string>& template_text, std::string_view label);

// The project's template when it is not blank, else the global one when it is not blank, else none.
EffectiveSourceControlTemplate effective_source_control_template(const std::optional<std::string>& project_template,
                                                                 const std::optional<std::string>& global_template);

// {role}, then {agent}, replaced by the context's values (nothing when absent); trimmed, empty gives none.
std::optional<std::string> resolve_source_control_template(std::string_view template_text,
                                                           const SourceControlTemplateContext& context);

}  // namespace tessellar::projects
