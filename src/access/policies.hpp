#pragma once
// Permission policies, the policy assignments of agents and roles, and the normal form of every stored string list
// (permissions, direct permissions, policy ids): trimmed, no empty items, sorted by bytes, no repeats.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/auth_bootstrap.hpp"
#include "core/failure.hpp"
#include "core/sqlite.hpp"
#include "records/agents.hpp"

namespace tessellar::access {

using core::PolicyAssignmentTable;

std::vector<std::string> normalize_string_list(std::vector<std::string> values);
// Absent or blank text is the empty list; otherwise a JSON array of strings, normalised.
// "Unable to decode string list JSON: {}".
core::Outcome<std::vector<std::string>> decode_string_list(const std::optional<std::string>& text);
// Normalised, as compact JSON ("[]" when empty).
core::Outcome<std::string> encode_string_list(std::vector<std::string> values);

core::Outcome<records::PolicyDefinition> get_policy(const core::sqlite::Connection& connection,
                                                    std::string_view policy_id);
// System policies first, then the most recently updated, then by name.
core::Outcome<std::vector<records::PolicySummary>> list_policies(const core::sqlite::Connection& connection);

// The owner's policy ids, ascending.
core::Outcome<std::vector<std::string>> load_assignment_policy_ids(const core::sqlite::Connection& connection,
                                                                   PolicyAssignmentTable table,
                                                                   std::string_view owner_id);
// Replaces the owner's assignments with the normalised ids; runs inside the caller's transaction.
using core::sync_assignment_policy_ids;

}  // namespace tessellar::access
