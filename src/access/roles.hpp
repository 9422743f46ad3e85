#pragma once
// Roles: reusable worker definitions with a capacity and permissions. Roles are never deleted, only archived.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.hpp"
#include "records/agents.hpp"
#include "records/shared.hpp"

namespace tessellar::access {

std::expected<std::vector<records::RoleSummary>, std::string> list_roles(const core::sqlite::Connection& connection,
                                                                         bool include_archived);
// The id is used as given. "Role {} was not found".
std::expected<records::RoleDefinition, std::string> get_role(const core::sqlite::Connection& connection,
                                                             std::string_view role_id);
// An error only for a database failure.
std::expected<records::RoleValidationResult, std::string> validate_role(const core::sqlite::Connection& connection,
                                                                        const records::RoleUpsertInput& input);
std::expected<records::RoleDefinition, std::string> create_role(const core::sqlite::Connection& connection,
                                                                const records::RoleUpsertInput& input);
// Replaces every field; left-out optional fields and lists are cleared.
std::expected<records::RoleDefinition, std::string> update_role(const core::sqlite::Connection& connection,
                                                                std::string_view role_id,
                                                                const records::RoleUpsertInput& input);
std::expected<records::RoleDefinition, std::string> archive_role(const core::sqlite::Connection& connection,
                                                                 std::string_view role_id);

records::RoleUpsertInput normalize_role_input(const records::RoleUpsertInput& input);
// sanitize_slug of the name, "role" in place of its fallback "project".
std::string role_slug(std::string_view name);
std::expected<std::string, std::string> unique_role_slug(const core::sqlite::Connection& connection,
                                                         std::string_view name,
                                                         const std::optional<std::string>& ignore_id);

}  // namespace tessellar::access
