#pragma once
// Agents: persistent workers with a model choice, an optional role, a scope and permissions. Agents are archived,
// never deleted. A protected agent (system or immutable, such as the built-in supervisor) cannot be archived, and an
// update changes only its provider, model, thinking level and compaction window.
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

core::Outcome<records::AgentDefinition> get_agent(const core::sqlite::Connection& connection,
                                                  std::string_view agent_id);
// The agent a caller names by its id or, as lanes and prompts show it, by its slug; the id wins when both match.
// "Agent {reference} was not found" when neither does.
core::Outcome<records::AgentDefinition> get_agent_by_id_or_slug(const core::sqlite::Connection& connection,
                                                                std::string_view reference);
// Without a project every agent; with one the global agents and that project's.
core::Outcome<std::vector<records::AgentSummary>> list_agents_for_project(const core::sqlite::Connection& connection,
                                                                          bool include_archived,
                                                                          const std::optional<std::string>& project_id);
// The agent when it is global or belongs to the project.
core::Outcome<records::AgentDefinition> require_agent_in_project(const core::sqlite::Connection& connection,
                                                                 std::string_view project_id,
                                                                 std::string_view agent_id);

// Trims and lower-cases what the agent rules compare; an absent scope is "global", other text stays for validation
// to refuse ("Agent scope must be one of: global, project.").
records::AgentUpsertInput normalize_agent_input(const records::AgentUpsertInput& input);
// An update that names no scope keeps the agent's scope, and its project when it names none either.
records::AgentUpsertInput with_stored_scope(const records::AgentUpsertInput& input,
                                            const records::AgentDefinition& existing);
bool is_valid_thinking_level(std::string_view level);
core::Outcome<records::AgentValidationResult> validate_agent(const core::sqlite::Connection& connection,
                                                             const records::AgentUpsertInput& input);
core::Outcome<records::AgentDefinition> create_agent(const core::sqlite::Connection& connection,
                                                     const records::AgentUpsertInput& input);
core::Outcome<records::AgentDefinition> update_agent(const core::sqlite::Connection& connection,
                                                     std::string_view agent_id, const records::AgentUpsertInput& input);
core::Outcome<records::AgentDefinition> archive_agent(const core::sqlite::Connection& connection,
                                                      std::string_view agent_id);
// Writes the agent's missing memory files under the storage root and returns their paths.
core::Outcome<records::AgentMemoryInfo> get_agent_memory_info(const core::sqlite::Connection& connection,
                                                              std::string_view agent_id);

}  // namespace tessellar::access
