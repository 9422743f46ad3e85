/*
 * Plain value records that carry diagnostic data out as JSON and read it back. Each one holds its
 * members, a memberwise equality, a JSON type name and a `json_fields()` list that ties every key
 * to a member; the shared JSON layer does the reading and writing from that list. Two records
 * gather others: a log query result holds its source and its entries, and the bridge picture holds
 * its instance, clients, requests and cleanups. The structs enforce no rule between their members,
 * so whoever fills them must keep related values consistent.
 */
#pragma once
// What the system says about itself: the app log, the logs window's sources and entries, domain
// events and the tool bridge's picture of itself. No key of these records is ever left out.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/api.hpp"
#include "json/fields.hpp"
#include "json/value.hpp"

namespace tessellar::records {

// One app-log entry; also one line of the runtime log file (all five keys required when read).
struct LogEntry {
  std::string id;
  std::string level;
  std::string target;
  std::string message;
  std::string timestamp;

  // Compares every member in declaration order, including the id and the timestamp, so the same
  // message logged twice under two ids is not equal.
  friend bool operator==(const LogEntry&, const LogEntry&) = default;

  static constexpr std::string_view json_name = "LogEntry";
  // The list is kept by hand beside the members. A member added above but not here still takes
  // part in equality, yet is neither written nor read, so a record would not survive a round trip.
  // The order counts too: records can be read from an array form, where values are matched by
  // position, so moving a line changes what such an array means.
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("id", &LogEntry::id),
        json::field("level", &LogEntry::level),
        json::field("target", &LogEntry::target),
        json::field("message", &LogEntry::message),
        json::field("timestamp", &LogEntry::timestamp),
    };
  }
};

// A place the logs window can show entries from, together with what the window may do with it. Its
// `id` and `kind` have their counterparts in the `source_id` and `source_kind` of each entry.
struct LogViewerSource {
  std::string id;
  std::string kind;
  std::string label;
  // An optional without a value is still written, as null under its key, so a reader can count on
  // finding `description`, `path` and `updatedAt` in the object.
  std::optional<std::string> description;
  std::optional<std::string> path;
  std::optional<std::string> updated_at;
  // The three abilities start as false, so a source offers an action only when its builder turns
  // it on. Nothing here ties them to `path`: a source can claim to open a file while holding no
  // path.
  bool supports_clear = false;
  bool supports_open_file = false;
  bool supports_open_directory = false;
  // Free text rather than an enum: the type accepts any string, and equality compares it exactly,
  // case included. `unavailable_reason` is a separate optional and is not checked against it.
  std::string availability;
  std::optional<std::string> unavailable_reason;

  friend bool operator==(const LogViewerSource&, const LogViewerSource&) = default;

  static constexpr std::string_view json_name = "LogViewerSource";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("id", &LogViewerSource::id),
        json::field("kind", &LogViewerSource::kind),
        json::field("label", &LogViewerSource::label),
        json::field("description", &LogViewerSource::description),
        json::field("path", &LogViewerSource::path),
        json::field("updatedAt", &LogViewerSource::updated_at),
        json::field("supportsClear", &LogViewerSource::supports_clear),
        json::field("supportsOpenFile", &LogViewerSource::supports_open_file),
        json::field("supportsOpenDirectory", &LogViewerSource::supports_open_directory),
        json::field("availability", &LogViewerSource::availability),
        json::field("unavailableReason", &LogViewerSource::unavailable_reason),
    };
  }
};

// One line of the logs window. It names its source by id and kind, so an entry still shows where
// it came from when it is handled apart from the query result.
struct LogViewerEntry {
  std::string id;
  std::string source_id;
  std::string source_kind;
  std::string timestamp;
  std::string level;
  std::string category;
  std::string message;
  // None means the entry has no session, which differs from an empty string: the first is written
  // as null, the second as "", and the two do not compare equal. The same holds for the other
  // optionals below.
  std::optional<std::string> session_id;
  std::optional<std::string> run_id;
  std::optional<std::string> details_preview;
  std::optional<std::string> details_text;

  friend bool operator==(const LogViewerEntry&, const LogViewerEntry&) = default;

  static constexpr std::string_view json_name = "LogViewerEntry";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("id", &LogViewerEntry::id),
        json::field("sourceId", &LogViewerEntry::source_id),
        json::field("sourceKind", &LogViewerEntry::source_kind),
        json::field("timestamp", &LogViewerEntry::timestamp),
        json::field("level", &LogViewerEntry::level),
        json::field("category", &LogViewerEntry::category),
        json::field("message", &LogViewerEntry::message),
        json::field("sessionId", &LogViewerEntry::session_id),
        json::field("runId", &LogViewerEntry::run_id),
        json::field("detailsPreview", &LogViewerEntry::details_preview),
        json::field("detailsText", &LogViewerEntry::details_text),
    };
  }
};

// One page of entries with the source they were read from. The source is held by value, so its
// type must be fully declared above this one.
struct LogViewerQueryResult {
  LogViewerSource source;
  std::vector<LogViewerEntry> entries;
  // None and 0 are different answers: 0 is a real offset, so test `has_value()` and not the
  // number.
  std::optional<std::uint64_t> next_offset;
  // A count kept apart from `entries.size()`; with 3 entries in a page and a total of 10, both
  // numbers stand as given, as nothing here derives one from the other.
  std::uint64_t total_count = 0;

  friend bool operator==(const LogViewerQueryResult&, const LogViewerQueryResult&) = default;

  static constexpr std::string_view json_name = "LogViewerQueryResult";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("source", &LogViewerQueryResult::source),
        json::field("entries", &LogViewerQueryResult::entries),
        json::field("nextOffset", &LogViewerQueryResult::next_offset),
        json::field("totalCount", &LogViewerQueryResult::total_count),
    };
  }
};

// One row of `domain_events`; `payload` is the stored document itself, never a string of JSON.
struct DomainEvent {
  std::string id;
  // Signed 64-bit, unlike the unsigned offsets of the log query. The default 0 is only a starting
  // value for a record not yet filled in.
  std::int64_t sequence = 0;
  std::optional<std::string> project_id;
  std::string topic;
  std::string entity_type;
  std::optional<std::string> entity_id;
  // Kept as a parsed JSON value so that it nests in the output as an object, array or scalar. A
  // payload {"a":1} therefore appears as "payload":{"a":1}, not as quoted text with escapes.
  // Storing text here would make it a JSON string.
  json::JsonValue payload;
  std::string created_at;

  friend bool operator==(const DomainEvent&, const DomainEvent&) = default;

  static constexpr std::string_view json_name = "DomainEvent";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("id", &DomainEvent::id),
        json::field("sequence", &DomainEvent::sequence),
        json::field("projectId", &DomainEvent::project_id),
        json::field("topic", &DomainEvent::topic),
        json::field("entityType", &DomainEvent::entity_type),
        json::field("entityId", &DomainEvent::entity_id),
        json::field("payload", &DomainEvent::payload),
        json::field("createdAt", &DomainEvent::created_at),
    };
  }
};

// The bridge process itself: how to reach it, who owns it and how busy it is. The times are text
// and are carried as given, without parsing.
struct BridgeInstanceDiagnostics {
  std::string instance_id;
  std::string url;
  // The same unsigned 32-bit width as `pid` in a cleanup event, so the two compare without
  // conversion. Here it is always present, with 0 until it is set.
  std::uint32_t owner_pid = 0;
  std::string started_at;
  std::string heartbeat_at;
  std::string metadata_path;
  // Stored numbers, not computed from the client and request lists that travel beside this record,
  // so they can differ from the sizes of those lists.
  std::int64_t active_client_count = 0;
  std::int64_t in_flight_request_count = 0;

  friend bool operator==(const BridgeInstanceDiagnostics&, const BridgeInstanceDiagnostics&) = default;

  static constexpr std::string_view json_name = "BridgeInstanceDiagnostics";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("instanceId", &BridgeInstanceDiagnostics::instance_id),
        json::field("url", &BridgeInstanceDiagnostics::url),
        json::field("ownerPid", &BridgeInstanceDiagnostics::owner_pid),
        json::field("startedAt", &BridgeInstanceDiagnostics::started_at),
        json::field("heartbeatAt", &BridgeInstanceDiagnostics::heartbeat_at),
        json::field("metadataPath", &BridgeInstanceDiagnostics::metadata_path),
        json::field("activeClientCount", &BridgeInstanceDiagnostics::active_client_count),
        json::field("inFlightRequestCount", &BridgeInstanceDiagnostics::in_flight_request_count),
    };
  }
};

// One client as the bridge sees it. Only the client id, the counts, the last-seen time and the
// active flag are always given; who is behind the client may be unknown.
struct BridgeClientDiagnostics {
  std::string client_id;
  std::optional<std::string> session_id;
  std::optional<std::string> actor_type;
  std::optional<std::string> actor_id;
  std::int64_t request_count = 0;
  std::int64_t in_flight_request_count = 0;
  std::string last_seen_at;
  std::optional<std::string> last_command;
  std::optional<std::string> last_error;
  // Held separately from `last_seen_at` and not worked out from it, so whoever builds the record
  // decides what counts as active.
  bool active = false;
  std::optional<std::string> bridge_instance_id;

  friend bool operator==(const BridgeClientDiagnostics&, const BridgeClientDiagnostics&) = default;

  static constexpr std::string_view json_name = "BridgeClientDiagnostics";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("clientId", &BridgeClientDiagnostics::client_id),
        json::field("sessionId", &BridgeClientDiagnostics::session_id),
        json::field("actorType", &BridgeClientDiagnostics::actor_type),
        json::field("actorId", &BridgeClientDiagnostics::actor_id),
        json::field("requestCount", &BridgeClientDiagnostics::request_count),
        json::field("inFlightRequestCount", &BridgeClientDiagnostics::in_flight_request_count),
        json::field("lastSeenAt", &BridgeClientDiagnostics::last_seen_at),
        json::field("lastCommand", &BridgeClientDiagnostics::last_command),
        json::field("lastError", &BridgeClientDiagnostics::last_error),
        json::field("active", &BridgeClientDiagnostics::active),
        json::field("bridgeInstanceId", &BridgeClientDiagnostics::bridge_instance_id),
    };
  }
};

// One request through the bridge, from its start to its outcome.
struct BridgeRequestDiagnostics {
  std::string request_id;
  std::optional<std::string> client_id;
  std::optional<std::string> session_id;
  std::string command;
  std::string started_at;
  // End time and duration are both optional, and a duration of 0 ms is a value distinct from none.
  std::optional<std::string> finished_at;
  std::optional<std::int64_t> duration_ms;
  // Starts as false, so false alone does not tell a failed request from one whose outcome has not
  // been filled in; look at `finished_at` and `error` as well.
  bool success = false;
  std::optional<std::string> error;

  friend bool operator==(const BridgeRequestDiagnostics&, const BridgeRequestDiagnostics&) = default;

  static constexpr std::string_view json_name = "BridgeRequestDiagnostics";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("requestId", &BridgeRequestDiagnostics::request_id),
        json::field("clientId", &BridgeRequestDiagnostics::client_id),
        json::field("sessionId", &BridgeRequestDiagnostics::session_id),
        json::field("command", &BridgeRequestDiagnostics::command),
        json::field("startedAt", &BridgeRequestDiagnostics::started_at),
        json::field("finishedAt", &BridgeRequestDiagnostics::finished_at),
        json::field("durationMs", &BridgeRequestDiagnostics::duration_ms),
        json::field("success", &BridgeRequestDiagnostics::success),
        json::field("error", &BridgeRequestDiagnostics::error),
    };
  }
};

// A record of one cleanup action and whether it worked. Instance and process id are optional, so
// an event can be recorded without either.
struct BridgeCleanupEvent {
  std::string id;
  std::optional<std::string> instance_id;
  std::optional<std::uint32_t> pid;
  std::string action;
  std::string reason;
  bool success = false;
  std::string timestamp;

  friend bool operator==(const BridgeCleanupEvent&, const BridgeCleanupEvent&) = default;

  static constexpr std::string_view json_name = "BridgeCleanupEvent";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("id", &BridgeCleanupEvent::id),
        json::field("instanceId", &BridgeCleanupEvent::instance_id),
        json::field("pid", &BridgeCleanupEvent::pid),
        json::field("action", &BridgeCleanupEvent::action),
        json::field("reason", &BridgeCleanupEvent::reason),
        json::field("success", &BridgeCleanupEvent::success),
        json::field("timestamp", &BridgeCleanupEvent::timestamp),
    };
  }
};

// The whole picture in one object: a single instance and three lists, any of which may be empty
// and is then written as an empty array. The member types are held by value, so they must stay
// declared above.
struct BridgeDiagnostics {
  BridgeInstanceDiagnostics instance;
  std::vector<BridgeClientDiagnostics> clients;
  std::vector<BridgeRequestDiagnostics> recent_requests;
  std::vector<BridgeCleanupEvent> recent_cleanup_events;

  friend bool operator==(const BridgeDiagnostics&, const BridgeDiagnostics&) = default;

  static constexpr std::string_view json_name = "BridgeDiagnostics";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("instance", &BridgeDiagnostics::instance),
        json::field("clients", &BridgeDiagnostics::clients),
        json::field("recentRequests", &BridgeDiagnostics::recent_requests),
        json::field("recentCleanupEvents", &BridgeDiagnostics::recent_cleanup_events),
    };
  }
};

// What the debug whip scenario made.
struct DebugTaskWhipScenario {
  // Five ids and names, all plain text and required when read; an empty string counts as present.
  std::string project_id;
  std::string project_name;
  std::string role_id;
  std::string task_id;
  std::string session_id;

  friend bool operator==(const DebugTaskWhipScenario&, const DebugTaskWhipScenario&) = default;

  static constexpr std::string_view json_name = "DebugTaskWhipScenario";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("projectId", &DebugTaskWhipScenario::project_id),
        json::field("projectName", &DebugTaskWhipScenario::project_name),
        json::field("roleId", &DebugTaskWhipScenario::role_id),
        json::field("taskId", &DebugTaskWhipScenario::task_id),
        json::field("sessionId", &DebugTaskWhipScenario::session_id),
    };
  }
};

}  // namespace tessellar::records

// Each line matches one in the source file, so a new record needs both. The names are fully
// qualified because these lines stand outside the namespace.
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::LogEntry);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::LogViewerSource);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::LogViewerEntry);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::LogViewerQueryResult);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::DomainEvent);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::BridgeInstanceDiagnostics);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::BridgeClientDiagnostics);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::BridgeRequestDiagnostics);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::BridgeCleanupEvent);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::BridgeDiagnostics);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::DebugTaskWhipScenario);
