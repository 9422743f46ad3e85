#pragma once
// The first-run catalogue: a starter project, roles and workflows written once into a database that has none.
// Whether it was applied is recorded under "default-install-baseline"; an installation that already had projects,
// roles or workflows is recorded as applied without any catalogue row, and deleted rows never come back.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "core/sqlite.hpp"
#include "json/fields.hpp"
#include "records/workflows.hpp"

namespace tessellar::core {

inline constexpr std::string_view install_baseline_key = "default-install-baseline";

struct SeedProject {
  std::string id;
  std::string slug;
  std::string name;
  std::optional<std::string> description;
  std::string task_prefix;

  static constexpr std::string_view json_name = "SeedProject";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("id", &SeedProject::id),
        json::field("slug", &SeedProject::slug),
        json::field("name", &SeedProject::name),
        json::field("description", &SeedProject::description),
        json::field("taskPrefix", &SeedProject::task_prefix),
    };
  }
};

struct SeedRole {
  std::string id;
  std::string slug;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> system_prompt;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::string thinking_level;
  std::int64_t capacity = 0;
  std::vector<std::string> direct_permissions;

  static constexpr std::string_view json_name = "SeedRole";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("id", &SeedRole::id),
        json::field("slug", &SeedRole::slug),
        json::field("name", &SeedRole::name),
        json::field("description", &SeedRole::description),
        json::field("systemPrompt", &SeedRole::system_prompt),
        json::field("provider", &SeedRole::provider),
        json::field("model", &SeedRole::model),
        json::field("thinkingLevel", &SeedRole::thinking_level),
        json::field("capacity", &SeedRole::capacity),
        json::defaulted("directPermissions", &SeedRole::direct_permissions),
    };
  }
};

struct SeedWorkflow {
  std::string id;
  std::string slug;
  std::string name;
  std::optional<std::string> description;
  std::vector<records::WorkflowLane> lanes;

  static constexpr std::string_view json_name = "SeedWorkflow";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("id", &SeedWorkflow::id),       json::field("slug", &SeedWorkflow::slug),
        json::field("name", &SeedWorkflow::name),   json::field("description", &SeedWorkflow::description),
        json::field("lanes", &SeedWorkflow::lanes),
    };
  }
};

struct DefaultInstallBaselineCatalog {
  std::int64_t version = 0;
  SeedProject project;
  std::vector<SeedRole> roles;
  std::vector<SeedWorkflow> workflows;

  static constexpr std::string_view json_name = "DefaultInstallBaselineCatalog";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("version", &DefaultInstallBaselineCatalog::version),
        json::field("project", &DefaultInstallBaselineCatalog::project),
        json::field("roles", &DefaultInstallBaselineCatalog::roles),
        json::field("workflows", &DefaultInstallBaselineCatalog::workflows),
    };
  }
};

// The built-in catalogue document.
std::string_view default_install_baseline_catalog_json();
Outcome<DefaultInstallBaselineCatalog> read_install_baseline_catalog(std::string_view text);

// Seeds the built-in catalogue once (see above). The project directory is made under the storage root.
Outcome<void> ensure_install_baseline_seeded(const sqlite::Connection& connection);
// The same with a given catalogue document.
Outcome<void> ensure_install_baseline_seeded(const sqlite::Connection& connection, std::string_view catalog_json);

Outcome<void> seed_project(const sqlite::Connection& connection, const SeedProject& project,
                           std::string_view seed_time);
Outcome<void> seed_roles(const sqlite::Connection& connection, const std::vector<SeedRole>& roles,
                         std::string_view seed_time);
Outcome<void> seed_workflows(const sqlite::Connection& connection, const std::vector<SeedWorkflow>& workflows,
                             std::string_view seed_time);

// Row count of one of the schema's tables; a name the schema does not have is refused.
Outcome<std::int64_t> table_count(const sqlite::Connection& connection, std::string_view table);

// Creates the project's directory under the storage root, with missing parents.
Outcome<void> ensure_project_root_exists(std::string_view project_slug);

}  // namespace tessellar::core
