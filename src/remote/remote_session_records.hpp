/*
 * Gives the remote routes typed request bodies: plain structs whose json_fields() ties each
 * camelCase JSON key to a member through a pointer to that member. The route file hands these
 * types to the JSON readers, then passes the members on to the command that does the work. A
 * std::optional member can tell a value that was not given from an empty one, while a plain string
 * member cannot. The structs check nothing themselves, so what a value may be is decided by the
 * command that receives it.
 */
#pragma once
// The bodies the session family's routes read: a new session, a message, a model, a compaction, the operator's
// notes on a stop, and a role instance's release. Unknown keys are ignored, as with every body of the remote API.
#include <optional>
#include <string>
#include <string_view>

#include "json/api.hpp"
#include "json/fields.hpp"

namespace tessellar::remote::session_routes {

// Read by both the plain and the contextual create; the contextual one passes on the project and
// the agent but not the title.
struct SessionCreateBody {
  std::optional<std::string> project_slug;
  std::optional<std::string> agent_id;
  std::optional<std::string> title;
  static constexpr std::string_view json_name = "SessionCreateInput";
  static constexpr auto json_fields() {
    // Entries bind by member pointer, so their order need not follow the declarations.
    return json::FieldList{json::field("title", &SessionCreateBody::title),
                           json::field("projectSlug", &SessionCreateBody::project_slug),
                           json::field("agentId", &SessionCreateBody::agent_id)};
  }
};

// Shared by the session message route and the supervisor message route.
struct SessionMessageBody {
  std::string message;
  std::optional<std::string> run_id;
  std::optional<std::string> send_mode;
  static constexpr std::string_view json_name = "SessionMessageInput";
  static constexpr auto json_fields() {
    return json::FieldList{json::field("message", &SessionMessageBody::message),
                           json::field("runId", &SessionMessageBody::run_id),
                           json::field("sendMode", &SessionMessageBody::send_mode)};
  }
};

// An absent id reaches the update as nullopt.
struct AgentMainSessionBody {
  std::optional<std::string> main_session_id;
  static constexpr std::string_view json_name = "AgentMainSessionInput";
  static constexpr auto json_fields() {
    return json::FieldList{json::field("mainSessionId", &AgentMainSessionBody::main_session_id)};
  }
};

struct SessionModelBody {
  std::string provider;
  std::string model_id;
  static constexpr std::string_view json_name = "SessionModelInput";
  static constexpr auto json_fields() {
    return json::FieldList{json::field("provider", &SessionModelBody::provider),
                           json::field("modelId", &SessionModelBody::model_id)};
  }
};

struct SessionCompactBody {
  std::optional<std::string> custom_instructions;
  static constexpr std::string_view json_name = "SessionCompactInput";
  static constexpr auto json_fields() {
    return json::FieldList{json::field("customInstructions", &SessionCompactBody::custom_instructions)};
  }
};

struct SessionStopBody {
  std::optional<std::string> notes;
  // The wire name differs from the struct's.
  static constexpr std::string_view json_name = "NotesInput";
  static constexpr auto json_fields() { return json::FieldList{json::field("notes", &SessionStopBody::notes)}; }
};

// The outcome travels as free text.
struct RoleInstanceReleaseBody {
  std::string outcome;
  std::optional<std::string> error_message;
  static constexpr std::string_view json_name = "ReleaseRoleInstanceInput";
  static constexpr auto json_fields() {
    return json::FieldList{json::field("outcome", &RoleInstanceReleaseBody::outcome),
                           json::field("errorMessage", &RoleInstanceReleaseBody::error_message)};
  }
};

}  // namespace tessellar::remote::session_routes
