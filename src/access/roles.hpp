#pragma once
// Roles: reusable worker definitions with a capacity and permissions. Roles are never deleted, only archived.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "core/sqlite.hpp"
#include "records/agents.hpp"
#include "records/shared.hpp"

namespace tessellar::access {

core::Outcome<std::vector<records::RoleSummary>> list_roles(const core::sqlite::Connection& connection,
                                                            bool include_archived);
// The id is used as given. "Role {} was not found".
core::Outcome<records::RoleDefinition> get_role(const core::sqlite::Connection& connection, std::string_view role_id);
// An error only for a database failure.
core::Outcome<records::RoleValidationResult> validate_role(const core::sqlite::Connection& connection,
                                                           const records::RoleUpsertInput& input);
core::Outcome<records::RoleDefinition> create_role(const core::sqlite::Connection& connection,
                                                   const records::RoleUpsertInput& input);
// Replaces every field; left-out optional fields and lists are cleared.
core::Outcome<records::RoleDefinition> update_role(const core::sqlite::Connection& connection, std::string_view role_id,
                                                   const records::RoleUpsertInput& input);
core::Outcome<records::RoleDefinition> archive_role(const core::sqlite::Connection& connection,
                                                    std::string_view role_id);

records::RoleUpsertInput normalize_role_input(const records::RoleUpsertInput& input);
// sanitize_slug of the name, "role" in place of its fallback "project".
std::string role_slug(std::string_view name);
core::Outcome<std::string> unique_role_slug(const core::sqlite::Connection& connection, std::string_view name,
                                            const std::optional<std::string>& ignore_id);

}  // namespace tessellar::access
