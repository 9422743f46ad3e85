#pragma once
// Worker overlays: extra prompt text for one agent or one role in one project, kept in the project settings file
// (`settings.json` in the project's directory). The same file holds an older general section that only the
// one-time import of the runtime settings reads.
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "core/text.hpp"
#include "json/fields.hpp"
#include "records/projects.hpp"

namespace tessellar::projects {

struct StoredWorkerOverlay {
  std::optional<std::string> prompt;
  std::optional<std::string> updated_at;

  friend bool operator==(const StoredWorkerOverlay&, const StoredWorkerOverlay&) = default;

  static constexpr std::string_view json_name = "StoredWorkerOverlay";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("prompt", &StoredWorkerOverlay::prompt),
        json::field("updatedAt", &StoredWorkerOverlay::updated_at),
    };
  }
};

struct StoredGeneralSettings {
  std::optional<std::string> task_session_context_template;
  bool auto_dispatch_on_blocker_completion = true;
  std::optional<std::string> updated_at;

  friend bool operator==(const StoredGeneralSettings&, const StoredGeneralSettings&) = default;

  static constexpr std::string_view json_name = "StoredGeneralSettings";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("taskSessionContextTemplate", &StoredGeneralSettings::task_session_context_template),
        json::defaulted("autoDispatchOnBlockerCompletion", &StoredGeneralSettings::auto_dispatch_on_blocker_completion),
        json::field("updatedAt", &StoredGeneralSettings::updated_at),
    };
  }
};

struct StoredProjectSettings {
  std::map<std::string, StoredWorkerOverlay> agent_overlays;  // keyed by sanitised worker slug
  std::map<std::string, StoredWorkerOverlay> role_overlays;
  StoredGeneralSettings general;

  friend bool operator==(const StoredProjectSettings&, const StoredProjectSettings&) = default;

  static constexpr std::string_view json_name = "StoredProjectSettings";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::defaulted("agentOverlays", &StoredProjectSettings::agent_overlays),
        json::defaulted("roleOverlays", &StoredProjectSettings::role_overlays),
        json::defaulted("general", &StoredProjectSettings::general),
    };
  }
};

// Every settings text is trimmed by the one shared rule.
using core::trim_white_space;

// "agent" or "role" from a type in any letter case with blanks around it.
core::Outcome<std::string> normalize_worker_type(std::string_view worker_type);

// `settings.json` in the project's directory under `storage_root`.
std::filesystem::path project_settings_path(const std::filesystem::path& storage_root, std::string_view project_slug);

// The file's content; a file that cannot be found reads as the defaults.
core::Outcome<StoredProjectSettings> load_legacy_project_settings(const std::filesystem::path& storage_root,
                                                                  std::string_view project_slug);

// Two-space pretty JSON, keys in declared order, no line feed at the end.
core::Outcome<std::string> serialize_project_settings(const StoredProjectSettings& settings);

// The overlay of one worker; no entry gives a null prompt and time. Neither checks that the project exists.
core::Outcome<records::ProjectWorkerOverlay> get_worker_overlay(std::string_view project_slug,
                                                                std::string_view worker_type,
                                                                std::string_view worker_slug);

// Stores the trimmed prompt (blank is none) with the current time and rewrites the whole file atomically; a file
// that cannot be read or parsed stops the update and stays as it is.
core::Outcome<records::ProjectWorkerOverlay> update_worker_overlay(std::string_view project_slug,
                                                                   std::string_view worker_type,
                                                                   std::string_view worker_slug,
                                                                   const std::optional<std::string>& prompt);

}  // namespace tessellar::projects
