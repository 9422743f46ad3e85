/*
 * Declares two plain records together with the mapping between their members and their JSON keys.
 * Each record's static json_fields() lists the pairs, and the JSON layer works from that list.
 * Members are written in snake case and keys in camel case, so a member can be renamed without
 * changing the wire or file format, while changing a key string alters it.
 */
#pragma once
// The bridge's own wire and file records: the body of one `POST /invoke` and the instance record every running
// bridge keeps on disk.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/fields.hpp"
#include "json/value.hpp"
#include "records/agents.hpp"

namespace tessellar::bridge {

// Token and command are plain strings, the context around them is optional. `payload` is mapped
// with `defaulted`, not `field`, so a request for a command without parameters may leave it out.
struct ToolBridgeRequest {
  std::string token;
  std::string command;
  std::optional<records::AuthorizationContext> authorization;
  json::JsonValue payload;  // null when absent
  std::optional<std::string> request_id;
  std::optional<std::string> client_id;
  std::optional<std::string> session_id;
  std::optional<std::string> bridge_instance_id;
  std::optional<std::string> sent_at;

  static constexpr std::string_view json_name = "ToolBridgeRequest";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("token", &ToolBridgeRequest::token),
        json::field("command", &ToolBridgeRequest::command),
        json::field("authorization", &ToolBridgeRequest::authorization),
        json::defaulted("payload", &ToolBridgeRequest::payload),
        json::field("requestId", &ToolBridgeRequest::request_id),
        json::field("clientId", &ToolBridgeRequest::client_id),
        json::field("sessionId", &ToolBridgeRequest::session_id),
        json::field("bridgeInstanceId", &ToolBridgeRequest::bridge_instance_id),
        json::field("sentAt", &ToolBridgeRequest::sent_at),
    };
  }
};

// The default of `service` in the record below; being inline, it is one object shared by all
// sources that include the header.
inline constexpr std::string_view bridge_service_name = "tessellar-tool-bridge";

struct BridgeInstanceRecord {
  // The braces matter: std::string converts from a string_view only explicitly, so an `=`
  // initializer would not compile.
  std::string service{bridge_service_name};
  std::string instance_id;
  std::string url;
  // Stays 0 until the process id is filled in.
  std::uint32_t owner_pid = 0;
  std::optional<std::string> executable_path;
  // A new record carries 1 unless something sets another value.
  std::uint32_t schema_version = 1;
  std::string app_version;
  std::string started_at;
  std::string heartbeat_at;

  static constexpr std::string_view json_name = "BridgeInstanceRecord";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("service", &BridgeInstanceRecord::service),
        json::field("instanceId", &BridgeInstanceRecord::instance_id),
        json::field("url", &BridgeInstanceRecord::url),
        json::field("ownerPid", &BridgeInstanceRecord::owner_pid),
        json::field("executablePath", &BridgeInstanceRecord::executable_path),
        json::field("schemaVersion", &BridgeInstanceRecord::schema_version),
        json::field("appVersion", &BridgeInstanceRecord::app_version),
        json::field("startedAt", &BridgeInstanceRecord::started_at),
        json::field("heartbeatAt", &BridgeInstanceRecord::heartbeat_at),
    };
  }
};

}  // namespace tessellar::bridge
