/*
 * Converts the three status enums from stored text and into JSON text, and lists the record types
 * for the JSON record macro.
 */
#include "records/agents.hpp"

#include <nlohmann/json.hpp>

#include "json/record.hpp"

namespace tessellar::records {

// The optional result leaves a text that names no status to the caller.
std::optional<AgentQueueEntryStatus> agent_queue_entry_status_from_name(std::string_view name) {
  return status_from_text<AgentQueueEntryStatus>(name);
}
// nlohmann finds this by the enum's namespace, so it must stay in it; without it an enum is
// written as its number, paused_by_user as 2.
void to_json(nlohmann::json& out, AgentQueueEntryStatus status) {
  out = agent_queue_entry_status_name(status);
}

std::optional<RoleInstanceStatus> role_instance_status_from_name(std::string_view name) {
  return status_from_text<RoleInstanceStatus>(name);
}
// As above: waiting goes out as its name, not as 2.
void to_json(nlohmann::json& out, RoleInstanceStatus status) {
  out = role_instance_status_name(status);
}

// "failed" is still a known name here, though no arrow leads to it.
std::optional<RoleQueueEntryStatus> role_queue_entry_status_from_name(std::string_view name) {
  return status_from_text<RoleQueueEntryStatus>(name);
}
void to_json(nlohmann::json& out, RoleQueueEntryStatus status) {
  out = role_queue_entry_status_name(status);
}

}  // namespace tessellar::records

// Each line pairs with a TESSELLAR_JSON_RECORD_EXTERN of the same type in the header, so a record
// added there needs one here.
TESSELLAR_JSON_RECORD(tessellar::records::AuthorizationContext);
TESSELLAR_JSON_RECORD(tessellar::records::ResolvedPermissions);
TESSELLAR_JSON_RECORD(tessellar::records::AgentDefinition);
TESSELLAR_JSON_RECORD(tessellar::records::AgentSummary);
TESSELLAR_JSON_RECORD(tessellar::records::AgentUpsertInput);
TESSELLAR_JSON_RECORD(tessellar::records::AgentRuntimeState);
TESSELLAR_JSON_RECORD(tessellar::records::AgentQueueEntry);
TESSELLAR_JSON_RECORD(tessellar::records::AgentQueueEntryInput);
TESSELLAR_JSON_RECORD(tessellar::records::AgentOperationsSnapshot);
TESSELLAR_JSON_RECORD(tessellar::records::AgentOperationsDetail);
TESSELLAR_JSON_RECORD(tessellar::records::AgentMemoryInfo);
TESSELLAR_JSON_RECORD(tessellar::records::RoleDefinition);
TESSELLAR_JSON_RECORD(tessellar::records::RoleSummary);
TESSELLAR_JSON_RECORD(tessellar::records::RoleUpsertInput);
// This record and RoleQueueEntry have an unknownStatus key that is written only when set.
TESSELLAR_JSON_RECORD(tessellar::records::RoleInstance);
TESSELLAR_JSON_RECORD(tessellar::records::RoleQueueEntry);
TESSELLAR_JSON_RECORD(tessellar::records::RoleQueueEntryInput);
TESSELLAR_JSON_RECORD(tessellar::records::RoleOperationsSnapshot);
TESSELLAR_JSON_RECORD(tessellar::records::RoleOperationsDetail);
TESSELLAR_JSON_RECORD(tessellar::records::PolicyDefinition);
TESSELLAR_JSON_RECORD(tessellar::records::PolicySummary);
TESSELLAR_JSON_RECORD(tessellar::records::TessellarToolDefinition);
