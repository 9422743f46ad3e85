#pragma once
// The remote side: the remote API server's settings and addresses, pairing codes and paired devices,
// connected clients, the envelope of every remote event, web push, and the bootstrap document with
// which the web interface learns where it runs, how it is authenticated and what its host offers.
// No key is ever left out; absent values are written as null. Pairing codes and push subscriptions
// sent by devices are held as SecretText, so no writer gives them away; the device token of
// RemoteAuthResponse goes to the pairing client once and is never logged.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/api.hpp"
#include "json/fields.hpp"
#include "json/value.hpp"
#include "records/pi.hpp"
#include "records/secret_text.hpp"

namespace tessellar::records {

// ---- remote access settings and status ----------------------------------------------------------

struct RemoteAccessSettings {
  bool enabled = false;
  bool use_tailscale = false;
  std::string bind_host;  // such as "0.0.0.0"
  std::uint16_t port = 0;
  std::optional<std::string> base_url;
  std::optional<std::string> websocket_url;
  std::optional<std::string> lan_base_url;
  std::optional<std::string> web_url;
  std::optional<std::string> tailscale_url;
  std::optional<std::string> tailscale_web_url;
  std::optional<std::string> started_at;
  std::optional<std::string> last_error;
  // What the operator should know about where the server listens (plain HTTP off this machine).
  std::optional<std::string> warning;
  // What the operator should do while push services refuse the notifications for paired browsers.
  std::optional<std::string> web_push_warning;

  friend bool operator==(const RemoteAccessSettings&, const RemoteAccessSettings&) = default;

  static constexpr std::string_view json_name = "RemoteAccessSettings";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("enabled", &RemoteAccessSettings::enabled),
        json::field("useTailscale", &RemoteAccessSettings::use_tailscale),
        json::field("bindHost", &RemoteAccessSettings::bind_host),
        json::field("port", &RemoteAccessSettings::port),
        json::field("baseUrl", &RemoteAccessSettings::base_url),
        json::field("websocketUrl", &RemoteAccessSettings::websocket_url),
        json::field("lanBaseUrl", &RemoteAccessSettings::lan_base_url),
        json::field("webUrl", &RemoteAccessSettings::web_url),
        json::field("tailscaleUrl", &RemoteAccessSettings::tailscale_url),
        json::field("tailscaleWebUrl", &RemoteAccessSettings::tailscale_web_url),
        json::field("startedAt", &RemoteAccessSettings::started_at),
        json::field("lastError", &RemoteAccessSettings::last_error),
        json::field("warning", &RemoteAccessSettings::warning),
        json::field("webPushWarning", &RemoteAccessSettings::web_push_warning),
    };
  }
};

struct RemoteAccessSettingsInput {
  bool enabled = false;
  bool use_tailscale = false;
  std::optional<std::string> bind_host;
  std::optional<std::uint16_t> port;

  friend bool operator==(const RemoteAccessSettingsInput&, const RemoteAccessSettingsInput&) = default;

  static constexpr std::string_view json_name = "RemoteAccessSettingsInput";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("enabled", &RemoteAccessSettingsInput::enabled),
        json::field("useTailscale", &RemoteAccessSettingsInput::use_tailscale),
        json::field("bindHost", &RemoteAccessSettingsInput::bind_host),
        json::field("port", &RemoteAccessSettingsInput::port),
    };
  }
};

// ---- pairing and devices ------------------------------------------------------------------------

struct RemotePairingCode {
  std::string id;
  // The plain code only in the answer that creates it (the table keeps a hash); null in lists.
  std::optional<std::string> code;
  std::string display_code;  // two groups joined by a hyphen
  std::string created_at;
  std::string expires_at;
  std::optional<std::string> consumed_at;

  friend bool operator==(const RemotePairingCode&, const RemotePairingCode&) = default;

  static constexpr std::string_view json_name = "RemotePairingCode";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("id", &RemotePairingCode::id),
        json::field("code", &RemotePairingCode::code),
        json::field("displayCode", &RemotePairingCode::display_code),
        json::field("createdAt", &RemotePairingCode::created_at),
        json::field("expiresAt", &RemotePairingCode::expires_at),
        json::field("consumedAt", &RemotePairingCode::consumed_at),
    };
  }
};

struct RemotePairingCodeInput {
  std::optional<std::string> label;
  std::optional<std::string> platform;

  friend bool operator==(const RemotePairingCodeInput&, const RemotePairingCodeInput&) = default;

  static constexpr std::string_view json_name = "RemotePairingCodeInput";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("label", &RemotePairingCodeInput::label),
        json::field("platform", &RemotePairingCodeInput::platform),
    };
  }
};

struct RemotePairingCompleteInput {
  SecretText code;                       // normalised and checked by the pairing service
  std::optional<std::string> label;      // "Mobile device" when absent
  std::optional<std::string> platform;   // "unknown" when absent
  std::optional<SecretText> push_token;  // the device's web push subscription

  friend bool operator==(const RemotePairingCompleteInput&, const RemotePairingCompleteInput&) = default;

  static constexpr std::string_view json_name = "RemotePairingCompleteInput";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("code", &RemotePairingCompleteInput::code),
        json::field("label", &RemotePairingCompleteInput::label),
        json::field("platform", &RemotePairingCompleteInput::platform),
        json::field("pushToken", &RemotePairingCompleteInput::push_token),
    };
  }
};

// Absent clears the device's subscription.
struct RemotePushTokenInput {
  std::optional<SecretText> push_token;

  friend bool operator==(const RemotePushTokenInput&, const RemotePushTokenInput&) = default;

  static constexpr std::string_view json_name = "RemotePushTokenInput";
  static constexpr auto json_fields() {
    return json::FieldList{json::field("pushToken", &RemotePushTokenInput::push_token)};
  }
};

struct RemoteDeviceRecord {
  std::string id;
  std::string label;
  std::string platform;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> last_seen_at;
  std::optional<std::string> revoked_at;
  bool push_token_configured = false;
  std::int64_t active_client_count = 0;

  friend bool operator==(const RemoteDeviceRecord&, const RemoteDeviceRecord&) = default;

  static constexpr std::string_view json_name = "RemoteDeviceRecord";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("id", &RemoteDeviceRecord::id),
        json::field("label", &RemoteDeviceRecord::label),
        json::field("platform", &RemoteDeviceRecord::platform),
        json::field("createdAt", &RemoteDeviceRecord::created_at),
        json::field("updatedAt", &RemoteDeviceRecord::updated_at),
        json::field("lastSeenAt", &RemoteDeviceRecord::last_seen_at),
        json::field("revokedAt", &RemoteDeviceRecord::revoked_at),
        json::field("pushTokenConfigured", &RemoteDeviceRecord::push_token_configured),
        json::field("activeClientCount", &RemoteDeviceRecord::active_client_count),
    };
  }
};

// The answer to a completed pairing: the only place the device token is ever written.
struct RemoteAuthResponse {
  RemoteDeviceRecord device;
  std::string token;
  std::optional<std::string> base_url;
  std::optional<std::string> websocket_url;
  std::optional<std::string> default_project_id;

  friend bool operator==(const RemoteAuthResponse&, const RemoteAuthResponse&) = default;

  static constexpr std::string_view json_name = "RemoteAuthResponse";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("device", &RemoteAuthResponse::device),
        json::field("token", &RemoteAuthResponse::token),
        json::field("baseUrl", &RemoteAuthResponse::base_url),
        json::field("websocketUrl", &RemoteAuthResponse::websocket_url),
        json::field("defaultProjectId", &RemoteAuthResponse::default_project_id),
    };
  }
};

struct RemoteClientRecord {
  std::string client_id;
  std::string client_kind;
  std::optional<std::string> device_id;
  std::optional<std::string> device_label;
  std::optional<std::string> active_project_id;
  std::string connected_at;
  std::string last_seen_at;
  std::int64_t subscribed_session_count = 0;
  bool foregrounded = false;

  friend bool operator==(const RemoteClientRecord&, const RemoteClientRecord&) = default;

  static constexpr std::string_view json_name = "RemoteClientRecord";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("clientId", &RemoteClientRecord::client_id),
        json::field("clientKind", &RemoteClientRecord::client_kind),
        json::field("deviceId", &RemoteClientRecord::device_id),
        json::field("deviceLabel", &RemoteClientRecord::device_label),
        json::field("activeProjectId", &RemoteClientRecord::active_project_id),
        json::field("connectedAt", &RemoteClientRecord::connected_at),
        json::field("lastSeenAt", &RemoteClientRecord::last_seen_at),
        json::field("subscribedSessionCount", &RemoteClientRecord::subscribed_session_count),
        json::field("foregrounded", &RemoteClientRecord::foregrounded),
    };
  }
};

struct RemoteAccessStatus {
  RemoteAccessSettings settings;
  std::vector<RemotePairingCode> pairing_codes;  // newest first
  std::vector<RemoteDeviceRecord> devices;
  std::vector<RemoteClientRecord> active_clients;

  friend bool operator==(const RemoteAccessStatus&, const RemoteAccessStatus&) = default;

  static constexpr std::string_view json_name = "RemoteAccessStatus";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("settings", &RemoteAccessStatus::settings),
        json::field("pairingCodes", &RemoteAccessStatus::pairing_codes),
        json::field("devices", &RemoteAccessStatus::devices),
        json::field("activeClients", &RemoteAccessStatus::active_clients),
    };
  }
};

// ---- remote events and web push -----------------------------------------------------------------

// Only ever travels as an in-memory value, so its keys (and its payload's) come out sorted.
struct RemoteEventEnvelope {
  std::string id;  // "remote-event-" and the UTC time in microseconds
  std::uint64_t sequence = 0;
  std::string topic;
  std::string timestamp;
  std::optional<std::string> project_id;
  std::optional<std::string> session_id;
  std::optional<std::string> task_id;
  std::optional<std::string> delivery_id;
  json::JsonValue payload;

  friend bool operator==(const RemoteEventEnvelope&, const RemoteEventEnvelope&) = default;

  static constexpr std::string_view json_name = "RemoteEventEnvelope";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("id", &RemoteEventEnvelope::id),
        json::field("sequence", &RemoteEventEnvelope::sequence),
        json::field("topic", &RemoteEventEnvelope::topic),
        json::field("timestamp", &RemoteEventEnvelope::timestamp),
        json::field("projectId", &RemoteEventEnvelope::project_id),
        json::field("sessionId", &RemoteEventEnvelope::session_id),
        json::field("taskId", &RemoteEventEnvelope::task_id),
        json::field("deliveryId", &RemoteEventEnvelope::delivery_id),
        json::field("payload", &RemoteEventEnvelope::payload),
    };
  }
};

struct RemoteWebPushConfig {
  bool supported = false;
  std::optional<std::string> vapid_public_key;

  friend bool operator==(const RemoteWebPushConfig&, const RemoteWebPushConfig&) = default;

  static constexpr std::string_view json_name = "RemoteWebPushConfig";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("supported", &RemoteWebPushConfig::supported),
        json::field("vapidPublicKey", &RemoteWebPushConfig::vapid_public_key),
    };
  }
};

// ---- client bootstrap ---------------------------------------------------------------------------

inline constexpr std::string_view tessellar_client_contract_version = "2026-05-10";

// "desktop" is the word the web interface expects for the desktop window.
enum class TessellarClientHostKind : std::uint8_t { desktop, remote_api, mock };
constexpr auto json_enum_names(TessellarClientHostKind) {
  return std::array<std::string_view, 3>{"desktop", "remote_api", "mock"};
}

enum class TessellarClientAuthMode : std::uint8_t { desktop_session, same_origin_cookie, bearer_token, none };
constexpr auto json_enum_names(TessellarClientAuthMode) {
  return std::array<std::string_view, 4>{"desktop_session", "same_origin_cookie", "bearer_token", "none"};
}

enum class TessellarCapabilityAvailability : std::uint8_t { available, unavailable, unknown };
constexpr auto json_enum_names(TessellarCapabilityAvailability) {
  return std::array<std::string_view, 3>{"available", "unavailable", "unknown"};
}

struct TessellarClientTransportUrls {
  std::optional<std::string> api_base_url;
  std::optional<std::string> websocket_url;

  friend bool operator==(const TessellarClientTransportUrls&, const TessellarClientTransportUrls&) = default;

  static constexpr std::string_view json_name = "TessellarClientTransportUrls";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("apiBaseUrl", &TessellarClientTransportUrls::api_base_url),
        json::field("websocketUrl", &TessellarClientTransportUrls::websocket_url),
    };
  }
};

struct TessellarClientFeatureFlags {
  bool shared_catalog = false;
  bool shared_tasks = false;
  bool shared_inbox = false;
  bool shared_sessions = false;
  bool shared_skills = false;
  bool shared_notes = false;
  bool task_schedules = false;
  bool session_streaming = false;
  bool session_controls = false;
  bool task_comments = false;
  bool task_files = false;
  bool task_browser = false;
  bool task_pull_requests = false;
  bool desktop_windows = false;
  bool agent_terminal = false;

  friend bool operator==(const TessellarClientFeatureFlags&, const TessellarClientFeatureFlags&) = default;

  static constexpr std::string_view json_name = "TessellarClientFeatureFlags";
  static constexpr auto json_fields() {
    using F = TessellarClientFeatureFlags;
    return json::FieldList{
        json::field("sharedCatalog", &F::shared_catalog),
        json::field("sharedTasks", &F::shared_tasks),
        json::field("sharedInbox", &F::shared_inbox),
        json::field("sharedSessions", &F::shared_sessions),
        json::field("sharedSkills", &F::shared_skills),
        json::field("sharedNotes", &F::shared_notes),
        json::field("taskSchedules", &F::task_schedules),
        json::field("sessionStreaming", &F::session_streaming),
        json::field("sessionControls", &F::session_controls),
        json::field("taskComments", &F::task_comments),
        json::field("taskFiles", &F::task_files),
        json::field("taskBrowser", &F::task_browser),
        json::field("taskPullRequests", &F::task_pull_requests),
        json::field("desktopWindows", &F::desktop_windows),
        json::field("agentTerminal", &F::agent_terminal),
    };
  }
};

struct TessellarCapabilityDescriptor {
  TessellarCapabilityAvailability availability = TessellarCapabilityAvailability::unknown;
  std::optional<std::string> reason;

  friend bool operator==(const TessellarCapabilityDescriptor&, const TessellarCapabilityDescriptor&) = default;

  static constexpr std::string_view json_name = "TessellarCapabilityDescriptor";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("availability", &TessellarCapabilityDescriptor::availability),
        json::field("reason", &TessellarCapabilityDescriptor::reason),
    };
  }
};

struct TessellarClientAppCapabilities {
  TessellarCapabilityDescriptor bootstrap;
  TessellarCapabilityDescriptor error_reporting;

  friend bool operator==(const TessellarClientAppCapabilities&, const TessellarClientAppCapabilities&) = default;

  static constexpr std::string_view json_name = "TessellarClientAppCapabilities";
  static constexpr auto json_fields() {
    using G = TessellarClientAppCapabilities;
    return json::FieldList{
        json::field("bootstrap", &G::bootstrap),
        json::field("errorReporting", &G::error_reporting),
    };
  }
};

struct TessellarClientCatalogCapabilities {
  TessellarCapabilityDescriptor projects;
  TessellarCapabilityDescriptor agents;
  TessellarCapabilityDescriptor roles;
  TessellarCapabilityDescriptor workflows;

  friend bool operator==(const TessellarClientCatalogCapabilities&,
                         const TessellarClientCatalogCapabilities&) = default;

  static constexpr std::string_view json_name = "TessellarClientCatalogCapabilities";
  static constexpr auto json_fields() {
    using G = TessellarClientCatalogCapabilities;
    return json::FieldList{
        json::field("projects", &G::projects),
        json::field("agents", &G::agents),
        json::field("roles", &G::roles),
        json::field("workflows", &G::workflows),
    };
  }
};

struct TessellarClientAdminCapabilities {
  TessellarCapabilityDescriptor projects;
  TessellarCapabilityDescriptor settings;
  TessellarCapabilityDescriptor workers;
  TessellarCapabilityDescriptor workflows;
  TessellarCapabilityDescriptor policies;
  TessellarCapabilityDescriptor channels;
  TessellarCapabilityDescriptor model_catalog;
  TessellarCapabilityDescriptor pi_executable_diagnostic;

  friend bool operator==(const TessellarClientAdminCapabilities&, const TessellarClientAdminCapabilities&) = default;

  static constexpr std::string_view json_name = "TessellarClientAdminCapabilities";
  static constexpr auto json_fields() {
    using G = TessellarClientAdminCapabilities;
    return json::FieldList{
        json::field("projects", &G::projects),
        json::field("settings", &G::settings),
        json::field("workers", &G::workers),
        json::field("workflows", &G::workflows),
        json::field("policies", &G::policies),
        json::field("channels", &G::channels),
        json::field("modelCatalog", &G::model_catalog),
        json::field("piExecutableDiagnostic", &G::pi_executable_diagnostic),
    };
  }
};

struct TessellarClientSkillCapabilities {
  TessellarCapabilityDescriptor read;
  TessellarCapabilityDescriptor create;
  TessellarCapabilityDescriptor update;
  TessellarCapabilityDescriptor archive;
  TessellarCapabilityDescriptor remove;  // "delete"
  TessellarCapabilityDescriptor assign;

  friend bool operator==(const TessellarClientSkillCapabilities&, const TessellarClientSkillCapabilities&) = default;

  static constexpr std::string_view json_name = "TessellarClientSkillCapabilities";
  static constexpr auto json_fields() {
    using G = TessellarClientSkillCapabilities;
    return json::FieldList{
        json::field("read", &G::read),       json::field("create", &G::create), json::field("update", &G::update),
        json::field("archive", &G::archive), json::field("delete", &G::remove), json::field("assign", &G::assign),
    };
  }
};

struct TessellarClientNotesCapabilities {
  TessellarCapabilityDescriptor read;
  TessellarCapabilityDescriptor write;

  friend bool operator==(const TessellarClientNotesCapabilities&, const TessellarClientNotesCapabilities&) = default;

  static constexpr std::string_view json_name = "TessellarClientNotesCapabilities";
  static constexpr auto json_fields() {
    using G = TessellarClientNotesCapabilities;
    return json::FieldList{
        json::field("read", &G::read),
        json::field("write", &G::write),
    };
  }
};

struct TessellarClientTaskCapabilities {
  TessellarCapabilityDescriptor read;
  TessellarCapabilityDescriptor write;
  TessellarCapabilityDescriptor review;
  TessellarCapabilityDescriptor comments;
  TessellarCapabilityDescriptor comment_delete;
  TessellarCapabilityDescriptor comment_delete_impact;
  TessellarCapabilityDescriptor todos;
  TessellarCapabilityDescriptor dependencies;
  TessellarCapabilityDescriptor attachments;
  TessellarCapabilityDescriptor file_references;
  TessellarCapabilityDescriptor file_contents;
  TessellarCapabilityDescriptor pull_requests;
  TessellarCapabilityDescriptor schedules;
  TessellarCapabilityDescriptor browser;

  friend bool operator==(const TessellarClientTaskCapabilities&, const TessellarClientTaskCapabilities&) = default;

  static constexpr std::string_view json_name = "TessellarClientTaskCapabilities";
  static constexpr auto json_fields() {
    using G = TessellarClientTaskCapabilities;
    return json::FieldList{
        json::field("read", &G::read),
        json::field("write", &G::write),
        json::field("review", &G::review),
        json::field("comments", &G::comments),
        json::field("commentDelete", &G::comment_delete),
        json::field("commentDeleteImpact", &G::comment_delete_impact),
        json::field("todos", &G::todos),
        json::field("dependencies", &G::dependencies),
        json::field("attachments", &G::attachments),
        json::field("fileReferences", &G::file_references),
        json::field("fileContents", &G::file_contents),
        json::field("pullRequests", &G::pull_requests),
        json::field("schedules", &G::schedules),
        json::field("browser", &G::browser),
    };
  }
};

struct TessellarClientInboxCapabilities {
  TessellarCapabilityDescriptor read;
  TessellarCapabilityDescriptor write;
  TessellarCapabilityDescriptor archive;

  friend bool operator==(const TessellarClientInboxCapabilities&, const TessellarClientInboxCapabilities&) = default;

  static constexpr std::string_view json_name = "TessellarClientInboxCapabilities";
  static constexpr auto json_fields() {
    using G = TessellarClientInboxCapabilities;
    return json::FieldList{
        json::field("read", &G::read),
        json::field("write", &G::write),
        json::field("archive", &G::archive),
    };
  }
};

struct TessellarClientSessionCapabilities {
  TessellarCapabilityDescriptor read;
  TessellarCapabilityDescriptor write;
  TessellarCapabilityDescriptor stream;
  TessellarCapabilityDescriptor runtime_controls;
  TessellarCapabilityDescriptor model_selection;

  friend bool operator==(const TessellarClientSessionCapabilities&,
                         const TessellarClientSessionCapabilities&) = default;

  static constexpr std::string_view json_name = "TessellarClientSessionCapabilities";
  static constexpr auto json_fields() {
    using G = TessellarClientSessionCapabilities;
    return json::FieldList{
        json::field("read", &G::read),
        json::field("write", &G::write),
        json::field("stream", &G::stream),
        json::field("runtimeControls", &G::runtime_controls),
        json::field("modelSelection", &G::model_selection),
    };
  }
};

struct TessellarClientHostCapabilities {
  TessellarCapabilityDescriptor logs_window;
  TessellarCapabilityDescriptor agent_terminal;
  TessellarCapabilityDescriptor system_notifications;
  TessellarCapabilityDescriptor bridge_diagnostics;
  TessellarCapabilityDescriptor runtime_logs;
  TessellarCapabilityDescriptor harness_settings;
  TessellarCapabilityDescriptor remote_access;

  friend bool operator==(const TessellarClientHostCapabilities&, const TessellarClientHostCapabilities&) = default;

  static constexpr std::string_view json_name = "TessellarClientHostCapabilities";
  static constexpr auto json_fields() {
    using G = TessellarClientHostCapabilities;
    return json::FieldList{
        json::field("logsWindow", &G::logs_window),
        json::field("agentTerminal", &G::agent_terminal),
        json::field("systemNotifications", &G::system_notifications),
        json::field("bridgeDiagnostics", &G::bridge_diagnostics),
        json::field("runtimeLogs", &G::runtime_logs),
        json::field("harnessSettings", &G::harness_settings),
        json::field("remoteAccess", &G::remote_access),
    };
  }
};

struct TessellarClientCapabilities {
  TessellarClientAppCapabilities app;
  TessellarClientCatalogCapabilities catalog;
  TessellarClientAdminCapabilities admin;
  TessellarClientSkillCapabilities skills;
  TessellarClientNotesCapabilities notes;
  TessellarClientTaskCapabilities tasks;
  TessellarClientInboxCapabilities inbox;
  TessellarClientSessionCapabilities sessions;
  TessellarClientHostCapabilities host;

  friend bool operator==(const TessellarClientCapabilities&, const TessellarClientCapabilities&) = default;

  static constexpr std::string_view json_name = "TessellarClientCapabilities";
  static constexpr auto json_fields() {
    using G = TessellarClientCapabilities;
    return json::FieldList{
        json::field("app", &G::app),       json::field("catalog", &G::catalog),   json::field("admin", &G::admin),
        json::field("skills", &G::skills), json::field("notes", &G::notes),       json::field("tasks", &G::tasks),
        json::field("inbox", &G::inbox),   json::field("sessions", &G::sessions), json::field("host", &G::host),
    };
  }
};

struct AppInfo {
  std::string app_name;        // "Tessellar"
  std::string environment;     // such as "bundled"
  std::string backend_status;  // such as "connected"
  std::string version_display;
  bool dispatch_blocked = false;
  std::optional<std::string> dispatch_blocked_reason;
  PiRuntimeDiagnostics pi_runtime_diagnostics;

  friend bool operator==(const AppInfo&, const AppInfo&) = default;

  static constexpr std::string_view json_name = "AppInfo";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("appName", &AppInfo::app_name),
        json::field("environment", &AppInfo::environment),
        json::field("backendStatus", &AppInfo::backend_status),
        json::field("versionDisplay", &AppInfo::version_display),
        json::field("dispatchBlocked", &AppInfo::dispatch_blocked),
        json::field("dispatchBlockedReason", &AppInfo::dispatch_blocked_reason),
        json::field("piRuntimeDiagnostics", &AppInfo::pi_runtime_diagnostics),
    };
  }
};

struct TessellarClientBootstrap {
  std::string contract_version = std::string(tessellar_client_contract_version);
  std::string bootstrapped_at;
  TessellarClientHostKind host_kind = TessellarClientHostKind::remote_api;
  TessellarClientAuthMode auth_mode = TessellarClientAuthMode::none;
  TessellarClientTransportUrls urls;
  TessellarClientFeatureFlags feature_flags;
  TessellarClientCapabilities capabilities;
  std::optional<AppInfo> app_info;

  friend bool operator==(const TessellarClientBootstrap&, const TessellarClientBootstrap&) = default;

  static constexpr std::string_view json_name = "TessellarClientBootstrap";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("contractVersion", &TessellarClientBootstrap::contract_version),
        json::field("bootstrappedAt", &TessellarClientBootstrap::bootstrapped_at),
        json::field("hostKind", &TessellarClientBootstrap::host_kind),
        json::field("authMode", &TessellarClientBootstrap::auth_mode),
        json::field("urls", &TessellarClientBootstrap::urls),
        json::field("featureFlags", &TessellarClientBootstrap::feature_flags),
        json::field("capabilities", &TessellarClientBootstrap::capabilities),
        json::field("appInfo", &TessellarClientBootstrap::app_info),
    };
  }
};

}  // namespace tessellar::records

TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::RemoteAccessSettings);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::RemoteAccessSettingsInput);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::RemotePairingCode);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::RemotePairingCodeInput);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::RemotePairingCompleteInput);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::RemotePushTokenInput);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::RemoteDeviceRecord);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::RemoteAuthResponse);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::RemoteClientRecord);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::RemoteAccessStatus);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::RemoteEventEnvelope);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::RemoteWebPushConfig);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TessellarClientTransportUrls);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TessellarClientFeatureFlags);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TessellarCapabilityDescriptor);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TessellarClientAppCapabilities);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TessellarClientCatalogCapabilities);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TessellarClientAdminCapabilities);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TessellarClientSkillCapabilities);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TessellarClientNotesCapabilities);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TessellarClientTaskCapabilities);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TessellarClientInboxCapabilities);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TessellarClientSessionCapabilities);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TessellarClientHostCapabilities);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TessellarClientCapabilities);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::AppInfo);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TessellarClientBootstrap);
