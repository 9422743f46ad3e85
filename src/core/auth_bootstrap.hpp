#pragma once
// The built-in supervisor, written back on every start: a protected policy that grants every permission and a
// protected agent that holds that policy and nothing else. Also the few access-control operations the bootstrap
// needs; the access-control services build on these rather than keep copies of their own.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "core/sqlite.hpp"
#include "records/agents.hpp"

namespace tessellar::core {

inline constexpr std::string_view supervisor_policy_id = "policy-supervisor";
inline constexpr std::string_view supervisor_agent_id = "agent-supervisor";
// Reserved for the built-in supervisor: no user agent or policy keeps it.
inline constexpr std::string_view supervisor_slug = "supervisor";

struct SystemAuthorizationState {
  records::PolicyDefinition policy;
  records::AgentDefinition agent;
  // What the bootstrap had to change besides the supervisor itself (a user agent or policy moved off the reserved
  // slug), for the start-up log.
  std::vector<std::string> notices;
};

// Creates or repairs the supervisor policy and agent and reads them back; makes the agent's memory files under the
// storage root. Runs on the bootstrap connection, with no acting context.
Outcome<SystemAuthorizationState> ensure_system_authorization_state(const sqlite::Connection& connection);

// Trims every value, drops empty ones, sorts, removes repeats, and writes a compact JSON array of strings.
Outcome<std::string> encode_string_list(std::vector<std::string> values);
// The same normalising without the JSON text.
std::vector<std::string> normalize_string_list(std::vector<std::string> values);

// Maps the current row of a statement that selects "id, slug, name, description, [permissions,] system, immutable,
// created_at, updated_at"; the permissions stay empty (the callers decode them their own way).
Outcome<records::PolicyDefinition> read_policy_row(const sqlite::Statement& row, bool with_permissions);
// One policy row with its permissions text as stored, or none. "Unable to query policy {id}: {cause}".
struct StoredPolicy {
  records::PolicyDefinition policy;
  std::optional<std::string> permissions;
};
Outcome<std::optional<StoredPolicy>> find_stored_policy(const sqlite::Connection& connection,
                                                        std::string_view policy_id);
// The stored permissions as they are, not normalised; a blank list is an error here.
Outcome<records::PolicyDefinition> get_policy(const sqlite::Connection& connection, std::string_view policy_id);
// The agent with its direct permissions decoded and its policy ids (ascending).
Outcome<records::AgentDefinition> get_agent(const sqlite::Connection& connection, std::string_view agent_id);

enum class PolicyAssignmentTable { agent, role };

// Replaces every policy assignment of the owner with the given ids (normalised as encode_string_list does).
Outcome<void> sync_assignment_policy_ids(const sqlite::Connection& connection, PolicyAssignmentTable table,
                                         std::string_view owner_id, std::vector<std::string> policy_ids,
                                         std::string_view time);

// The agent's directory `agents/<sanitised slug>` with its memory folder and five files, each written only when
// nothing stands at its path. The first form resolves the storage root.
Outcome<records::AgentMemoryInfo> bootstrap_agent_files(std::string_view agent_id, std::string_view slug,
                                                        std::string_view name);
Outcome<records::AgentMemoryInfo> bootstrap_agent_files_in(const std::filesystem::path& root, std::string_view agent_id,
                                                           std::string_view slug, std::string_view name);

// Every agent runtime state left "running" by the previous process becomes "idle" with no current queue entry.
Outcome<void> reconcile_agent_runtime_states(const sqlite::Connection& connection);

}  // namespace tessellar::core
