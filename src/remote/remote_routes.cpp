// The route table of the remote API and the routes the server serves itself: health, app info, client error
// reports, pairing, push registration and the frontend bootstrap. The other families' handlers live in their own
// files (remote_task_routes.cpp, remote_session_routes.cpp, remote_project_routes.cpp); a row whose handler no
// family names answers 501.
#include <algorithm>
#include <array>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app_state.hpp"
#include "core/database.hpp"
#include "core/ids.hpp"
#include "core/input_texts.hpp"
#include "core/remote_state.hpp"
#include "json/api.hpp"
#include "json/writer.hpp"
#include "pi/pi_diagnostics.hpp"
#include "remote/remote_access.hpp"
#include "remote/remote_api.hpp"
#include "remote/remote_readers.hpp"
#include "remote/remote_records.hpp"
#include "remote/remote_text.hpp"
#include "remote/web_push.hpp"

namespace tessellar::remote {

namespace {

RemoteAnswer record_answer(unsigned status, const auto& record) { return json_answer(status, json::to_text(record)); }

// ---- handlers -------------------------------------------------------------------------------------------------

RemoteAnswer get_health(RemoteCall&) { return json_answer(200, R"({"status":"ok"})"); }

RemoteAnswer get_remote_app_info(RemoteCall& call) {
  // The runtime's paths and failures are for paired devices only, and an unpaired visit starts no Pi discovery.
  if (!resolve_remote_auth(call.context, call.request)) return record_answer(200, pi::build_app_info_without_pi());
  return record_answer(200, pi::build_app_info());
}

constexpr std::size_t report_target_limit = 64;
constexpr std::size_t report_message_limit = 4000;

// One line whatever the client sent: control characters escaped, cut at the limit.
std::string log_safe(std::string_view text, std::size_t limit) {
  std::string out;
  for (const char c : text) {
    if (out.size() >= limit) {
      out += "...";
      break;
    }
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A target of letters, digits, ".", "_" and "-" only, under the fixed prefix, so a report never poses as the
// application's own lines.
std::string report_target(std::string_view target) {
  std::string out = "remote.client";
  std::string rest;
  for (const char c : target) {
    if (rest.size() >= report_target_limit) break;
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '_' || c == '-';
    rest.push_back(plain ? c : '_');
  }
  if (!rest.empty()) out += "." + rest;
  return out;
}

RemoteAnswer post_client_error_report(RemoteCall& call) {
  auto body = read_json_body<ClientErrorReportInput>(call.request);
  if (!body) return body.error();
  auto auth = resolve_remote_auth(call.context, call.request);
  if (!auth) return auth.error();
  if (!call.context.reports.allow(auth->device.id))
    return error_answer(429, "Too many client error reports; try again in a minute");
  call.context.state().log("error", report_target(body->target), log_safe(body->message, report_message_limit));
  RemoteAnswer accepted;
  accepted.status = 202;
  return accepted;
}

records::RemoteAuthResponse attach_remote_urls(const core::RemoteServerSnapshot& server, const RemoteRequest& request,
                                               records::RemoteAuthResponse response) {
  std::string base = server.lan_url.value_or(server.base_url);
  if (auto named = request_base_url_from_headers(request)) base = std::move(*named);
  response.websocket_url = websocket_url_from_base_url(base);
  response.base_url = std::move(base);
  return response;
}

RemoteAnswer post_pair_complete(RemoteCall& call) {
  auto body = read_json_body<records::RemotePairingCompleteInput>(call.request);
  if (!body) return body.error();
  auto& state = call.context.state();
  const std::string& source = call.request.peer;
  if (call.context.pairing.source_blocked(source)) {
    state.log("warn", "remote.api.pair", fmt::format("Refused pairing attempt from {}: too many failed attempts", source));
    return error_answer(429, "Too many failed pairing attempts; try again later");
  }
  auto db = core::open_connection();
  if (!db) return error_answer(500, db.error());
  auto paired = consume_pairing_code(*db, *body);
  if (!paired) {
    // An empty code guesses nothing; every other refusal counts towards the limits.
    if (paired.error().code == core::FailureCode::invalid && !normalize_pairing_code(body->code.value).empty()) {
      // The code itself is never written down.
      state.log("warn", "remote.api.pair",
                fmt::format("Refused pairing attempt from {}: {}", source, paired.error().text));
      audit_remote_refusal(call.context, call.request, "pair");
      if (call.context.pairing.failed(source)) {
        auto voided = void_live_pairing_codes(*db);
        state.log("warn", "remote.api.pair",
                  voided ? fmt::format("Voided {} live pairing codes after wrong codes from {} addresses; create a new "
                                       "code",
                                       *voided, PairingAttempts::overall_limit)
                         : voided.error());
      }
    }
    return error_answer(400, paired.error().text);
  }
  auto server = state.remote().remote_server_snapshot();
  if (!server) return error_answer(500, server.error());
  records::RemoteAuthResponse answer = std::move(*paired);
  if (*server) answer = attach_remote_urls(**server, call.request, std::move(answer));
  const auto base = request_base_url_from_headers(call.request);
  auto cookie = build_remote_auth_cookie(answer.token, base && base->starts_with("https://"));
  if (!cookie) return error_answer(500, cookie.error());
  state.log("info", "remote.api.pair",
            fmt::format("Paired remote device {} ({}) from {}", answer.device.label, answer.device.id, source));
  auto reply = record_answer(200, answer);
  reply.headers.emplace_back("Set-Cookie", std::move(*cookie));
  reply.headers.emplace_back("Cache-Control", "no-store");
  return reply;
}

RemoteAnswer get_remote_web_push_config(RemoteCall& call) {
  auto auth = resolve_remote_auth(call.context, call.request);
  if (!auth) return auth.error();
  auto db = core::open_connection();
  if (!db) return error_answer(500, db.error());
  auto keys = get_or_create_vapid_key_pair(*db);
  if (!keys) return error_answer(400, keys.error());
  records::RemoteWebPushConfig config;
  config.supported = true;
  config.vapid_public_key = keys->public_key;
  return record_answer(200, config);
}

RemoteAnswer post_register_push_token(RemoteCall& call) {
  auto body = read_json_body<records::RemotePushTokenInput>(call.request);
  if (!body) return body.error();
  auto auth = resolve_remote_auth(call.context, call.request);
  if (!auth) return auth.error();
  auto db = core::open_connection();
  if (!db) return error_answer(500, db.error());
  std::optional<std::string> token;
  if (body->push_token) token = body->push_token->value;
  auto device = set_device_push_token(*db, auth->device.id, token);
  if (!device) return error_answer(400, device.error());
  return record_answer(200, *device);
}

// Reached only by a GET that is no upgrade: the server takes upgrades before the table.
RemoteAnswer ws_handler(RemoteCall&) {
  auto answer = plain_answer(426, "Expected a WebSocket upgrade request");
  answer.headers.emplace_back("Upgrade", "websocket");
  return answer;
}

constexpr std::string_view auth_reason = "Authentication required.";
constexpr std::string_view desktop_only_reason =
    "Local Pi executable diagnostics are only available in the desktop app.";
constexpr std::string_view host_only_reason =
    "This capability is only available when the shared Tessellar frontend is hosted inside the desktop shell.";

nlohmann::json descriptor(bool available, std::string_view reason) {
  if (available) return {{"availability", "available"}, {"reason", nullptr}};
  return {{"availability", "unavailable"}, {"reason", std::string(reason)}};
}

std::expected<records::TessellarClientCapabilities, std::string> capabilities_for(bool authenticated) {
  nlohmann::json groups = json::to_value(records::TessellarClientCapabilities{}).get();
  for (auto& [group, members] : groups.items()) {
    for (auto& [name, value] : members.items()) value = descriptor(authenticated, auth_reason);
  }
  groups["app"]["bootstrap"] = descriptor(true, {});
  groups["admin"]["piExecutableDiagnostic"] = descriptor(false, desktop_only_reason);
  groups["tasks"]["browser"] = descriptor(false, host_only_reason);
  for (const char* name : {"logsWindow", "agentTerminal", "systemNotifications", "bridgeDiagnostics", "runtimeLogs",
                           "remoteAccess"})
    groups["host"][name] = descriptor(false, host_only_reason);
  auto read = json::read_payload<records::TessellarClientCapabilities>(groups);
  if (!read) return std::unexpected(read.error().message);
  return std::move(*read);
}

RemoteAnswer get_frontend_bootstrap(RemoteCall& call) {
  auto& state = call.context.state();
  std::optional<ResolvedRemoteAuth> auth;
  if (build_remote_auth_candidate(call.request, false)) {
    if (auto resolved = resolve_remote_auth(call.context, call.request)) auth = std::move(*resolved);
  }
  records::TessellarClientBootstrap document;
  document.bootstrapped_at = core::now_iso();
  document.host_kind = records::TessellarClientHostKind::remote_api;
  document.auth_mode = !auth ? records::TessellarClientAuthMode::none
                       : auth->source == RemoteAuthSource::SameOriginCookie
                           ? records::TessellarClientAuthMode::same_origin_cookie
                           : records::TessellarClientAuthMode::bearer_token;
  auto server = state.remote().remote_server_snapshot();
  if (!server) return error_answer(500, server.error());
  std::optional<std::string> base = request_base_url_from_headers(call.request);
  if (!base && *server) base = (*server)->lan_url.value_or((*server)->base_url);
  if (base) {
    document.urls.api_base_url = *base;
    document.urls.websocket_url = websocket_url_from_base_url(*base);
  }
  const bool on = auth.has_value();
  auto& flags = document.feature_flags;
  flags.shared_catalog = flags.shared_tasks = flags.shared_inbox = flags.shared_sessions = on;
  flags.shared_skills = flags.shared_notes = flags.task_schedules = flags.session_streaming = on;
  flags.session_controls = flags.task_comments = flags.task_files = flags.task_pull_requests = on;
  auto capabilities = capabilities_for(on);
  if (!capabilities) return error_answer(500, capabilities.error());
  document.capabilities = std::move(*capabilities);
  // A device that is not paired learns nothing of Pi, and its visits start no Pi discovery.
  document.app_info = on ? pi::build_app_info() : pi::build_app_info_without_pi();
  return record_answer(200, document);
}

}  // namespace

std::span<const NamedRouteHandler> server_route_handlers() {
  static constexpr NamedRouteHandler handlers[] = {
      {"get_health", get_health},
      {"get_remote_app_info", get_remote_app_info},
      {"post_client_error_report", post_client_error_report},
      {"post_pair_complete", post_pair_complete},
      {"get_remote_web_push_config", get_remote_web_push_config},
      {"post_register_push_token", post_register_push_token},
      {"ws_handler", ws_handler},
      {"frontend_bootstrap", get_frontend_bootstrap},
  };
  return handlers;
}

namespace {

// ---- the table ------------------------------------------------------------------------------------------------

// In registration order. Rows 164 and 165 share one handler; the last two are the bootstrap and the session
// message route.
constexpr RemoteRoute route_rows[] = {
    {"GET", "/api/v1/health", "get_health", RouteAccess::public_route},
    {"GET", "/api/v1/app-info", "get_remote_app_info", RouteAccess::public_route},
    {"POST", "/api/v1/client-errors", "post_client_error_report", RouteAccess::device_token},
    {"POST", "/api/v1/pair/complete", "post_pair_complete", RouteAccess::public_route},
    {"GET", "/api/v1/models", "get_pi_model_catalog", RouteAccess::device_token},
    {"GET", "/api/v1/harness/runtime-settings", "get_pi_runtime_settings_route", RouteAccess::device_token},
    {"PATCH", "/api/v1/harness/runtime-settings", "patch_pi_runtime_settings_route", RouteAccess::device_token},
    {"GET", "/api/v1/harness/setup-state", "get_pi_setup_state_route", RouteAccess::device_token},
    {"GET", "/api/v1/harness/models-json", "get_pi_models_json_route", RouteAccess::device_token},
    {"POST", "/api/v1/harness/models-json", "post_pi_models_json_route", RouteAccess::device_token},
    {"POST", "/api/v1/harness/provider-api-key", "post_pi_provider_api_key_route", RouteAccess::device_token},
    {"DELETE", "/api/v1/harness/providers/:provider_id/credential", "delete_pi_provider_credential_route", RouteAccess::device_token},
    {"POST", "/api/v1/harness/legacy/import", "post_pi_legacy_import_route", RouteAccess::device_token},
    {"POST", "/api/v1/harness/legacy/dismiss", "post_pi_legacy_dismiss_route", RouteAccess::device_token},
    {"POST", "/api/v1/harness/legacy-configuration/import", "post_legacy_pi_configuration_import_route", RouteAccess::device_token},
    {"GET", "/api/v1/harness/oauth-flow", "get_pi_oauth_flow_route", RouteAccess::device_token},
    {"POST", "/api/v1/harness/oauth/start", "post_pi_oauth_start_route", RouteAccess::device_token},
    {"POST", "/api/v1/harness/oauth/input", "post_pi_oauth_input_route", RouteAccess::device_token},
    {"POST", "/api/v1/harness/oauth/cancel", "post_pi_oauth_cancel_route", RouteAccess::device_token},
    {"POST", "/api/v1/harness/oauth/dismiss", "post_pi_oauth_dismiss_route", RouteAccess::device_token},
    {"GET", "/api/v1/settings/source-control", "get_global_source_control_settings", RouteAccess::device_token},
    {"PATCH", "/api/v1/settings/source-control", "patch_global_source_control_settings", RouteAccess::device_token},
    {"GET", "/api/v1/project-settings/session-prompt", "get_project_session_prompt_settings", RouteAccess::device_token},
    {"PATCH", "/api/v1/project-settings/session-prompt", "patch_project_session_prompt_settings", RouteAccess::device_token},
    {"GET", "/api/v1/project-settings/task-automation", "get_project_task_automation_settings", RouteAccess::device_token},
    {"PATCH", "/api/v1/project-settings/task-automation", "patch_project_task_automation_settings", RouteAccess::device_token},
    {"GET", "/api/v1/project-settings/source-control", "get_project_source_control_settings", RouteAccess::device_token},
    {"PATCH", "/api/v1/project-settings/source-control", "patch_project_source_control_settings", RouteAccess::device_token},
    {"GET", "/api/v1/project-settings/secrets", "get_project_secrets_settings", RouteAccess::device_token},
    {"POST", "/api/v1/project-settings/secrets", "post_project_secret_settings", RouteAccess::device_token},
    {"PATCH", "/api/v1/project-settings/secrets/:secret_key", "patch_project_secret_settings", RouteAccess::device_token},
    {"DELETE", "/api/v1/project-settings/secrets/:secret_key", "delete_project_secret_settings", RouteAccess::device_token},
    {"GET", "/api/v1/project-settings/worker-overlay", "get_worker_overlay_settings", RouteAccess::device_token},
    {"PATCH", "/api/v1/project-settings/worker-overlay", "patch_worker_overlay_settings", RouteAccess::device_token},
    {"GET", "/api/v1/projects", "get_projects", RouteAccess::device_token},
    {"POST", "/api/v1/projects", "post_project_create", RouteAccess::device_token},
    {"GET", "/api/v1/projects/:project_id", "get_project_detail", RouteAccess::device_token},
    {"PATCH", "/api/v1/projects/:project_id", "patch_project_update", RouteAccess::device_token},
    {"DELETE", "/api/v1/projects/:project_id", "delete_project_record", RouteAccess::device_token},
    {"GET", "/api/v1/projects/:project_id/tasks", "get_project_tasks", RouteAccess::device_token},
    {"GET", "/api/v1/projects/:project_id/repositories", "get_project_repositories", RouteAccess::device_token},
    {"POST", "/api/v1/projects/:project_id/repositories", "post_project_repository_create", RouteAccess::device_token},
    {"POST", "/api/v1/projects/:project_id/default-repository", "post_project_default_repository", RouteAccess::device_token},
    {"GET", "/api/v1/projects/:project_id/supervisor", "get_supervisor_session", RouteAccess::device_token},
    {"POST", "/api/v1/projects/:project_id/supervisor/message", "post_supervisor_message", RouteAccess::device_token},
    {"GET", "/api/v1/repositories", "get_repositories", RouteAccess::device_token},
    {"GET", "/api/v1/repositories/:repository_id", "get_repository_detail", RouteAccess::device_token},
    {"PATCH", "/api/v1/repositories/:repository_id", "patch_repository_update", RouteAccess::device_token},
    {"DELETE", "/api/v1/repositories/:repository_id", "delete_repository_record", RouteAccess::device_token},
    {"POST", "/api/v1/repositories/:repository_id/attach-remote", "post_repository_attach_remote", RouteAccess::device_token},
    {"GET", "/api/v1/agents", "get_agents", RouteAccess::device_token},
    {"POST", "/api/v1/agents", "post_agent_create", RouteAccess::device_token},
    {"POST", "/api/v1/agents/validate", "post_validate_agent", RouteAccess::device_token},
    {"GET", "/api/v1/agent-operations", "get_agent_operations", RouteAccess::device_token},
    {"POST", "/api/v1/agent-queue", "post_enqueue_agent_work", RouteAccess::device_token},
    {"DELETE", "/api/v1/agent-queue/:queue_entry_id", "delete_agent_queue_entry", RouteAccess::device_token},
    {"GET", "/api/v1/agents/:agent_id", "get_agent_detail", RouteAccess::device_token},
    {"PATCH", "/api/v1/agents/:agent_id", "patch_agent_update", RouteAccess::device_token},
    {"POST", "/api/v1/agents/:agent_id/archive", "post_archive_agent", RouteAccess::device_token},
    {"GET", "/api/v1/agents/:agent_id/operations", "get_agent_operation_detail", RouteAccess::device_token},
    {"GET", "/api/v1/agents/:agent_id/permissions", "get_agent_permissions", RouteAccess::device_token},
    {"GET", "/api/v1/agents/:agent_id/skills", "get_agent_skill_links_route", RouteAccess::device_token},
    {"POST", "/api/v1/agents/:agent_id/sessions/ensure", "post_ensure_agent_session", RouteAccess::device_token},
    {"PATCH", "/api/v1/agents/:agent_id/main-session", "patch_agent_main_session", RouteAccess::device_token},
    {"GET", "/api/v1/roles", "get_roles", RouteAccess::device_token},
    {"POST", "/api/v1/roles", "post_role_create", RouteAccess::device_token},
    {"POST", "/api/v1/roles/validate", "post_validate_role", RouteAccess::device_token},
    {"GET", "/api/v1/role-operations", "get_role_operations", RouteAccess::device_token},
    {"POST", "/api/v1/role-queue", "post_enqueue_role_work", RouteAccess::device_token},
    {"DELETE", "/api/v1/role-queue/:queue_entry_id", "delete_role_queue_entry", RouteAccess::device_token},
    {"GET", "/api/v1/roles/:role_id", "get_role_detail", RouteAccess::device_token},
    {"PATCH", "/api/v1/roles/:role_id", "patch_role_update", RouteAccess::device_token},
    {"POST", "/api/v1/roles/:role_id/archive", "post_archive_role", RouteAccess::device_token},
    {"GET", "/api/v1/roles/:role_id/operations", "get_role_operation_detail", RouteAccess::device_token},
    {"GET", "/api/v1/roles/:role_id/permissions", "get_role_permissions", RouteAccess::device_token},
    {"GET", "/api/v1/roles/:role_id/skills", "get_role_skill_links_route", RouteAccess::device_token},
    {"POST", "/api/v1/roles/:role_id/dispatch", "post_dispatch_role_queue", RouteAccess::device_token},
    {"POST", "/api/v1/roles/:role_id/reset-assignments", "post_reset_role_assignments", RouteAccess::device_token},
    {"GET", "/api/v1/role-instances/:instance_id/permissions", "get_role_instance_permissions", RouteAccess::device_token},
    {"POST", "/api/v1/role-instances/:instance_id/release", "post_release_role_instance", RouteAccess::device_token},
    {"POST", "/api/v1/role-instances/:instance_id/dispose", "post_dispose_role_instance", RouteAccess::device_token},
    {"GET", "/api/v1/workflows", "get_workflows", RouteAccess::device_token},
    {"POST", "/api/v1/workflows", "post_workflow_create", RouteAccess::device_token},
    {"POST", "/api/v1/workflows/validate", "post_validate_workflow", RouteAccess::device_token},
    {"GET", "/api/v1/workflows/:workflow_id", "get_workflow_detail", RouteAccess::device_token},
    {"PATCH", "/api/v1/workflows/:workflow_id", "patch_workflow_update", RouteAccess::device_token},
    {"DELETE", "/api/v1/workflows/:workflow_id", "delete_workflow_record", RouteAccess::device_token},
    {"GET", "/api/v1/workflows/:workflow_id/delete-impact", "get_workflow_delete_impact", RouteAccess::device_token},
    {"POST", "/api/v1/workflows/:workflow_id/archive", "post_archive_workflow", RouteAccess::device_token},
    {"POST", "/api/v1/workflows/:workflow_id/duplicate", "post_duplicate_workflow", RouteAccess::device_token},
    {"GET", "/api/v1/workflows/:workflow_id/skills", "get_workflow_skill_links_route", RouteAccess::device_token},
    {"POST", "/api/v1/workflows/:workflow_id/lanes", "post_workflow_lane_create", RouteAccess::device_token},
    {"POST", "/api/v1/workflows/:workflow_id/lanes/reorder", "post_workflow_lane_reorder", RouteAccess::device_token},
    {"PATCH", "/api/v1/workflows/:workflow_id/lanes/:lane_id", "patch_workflow_lane", RouteAccess::device_token},
    {"DELETE", "/api/v1/workflows/:workflow_id/lanes/:lane_id", "delete_workflow_lane", RouteAccess::device_token},
    {"GET", "/api/v1/policies", "get_policies", RouteAccess::device_token},
    {"GET", "/api/v1/policies/tessellar-tools", "get_policy_tessellar_tools", RouteAccess::device_token},
    {"GET", "/api/v1/policies/:policy_id", "get_policy_detail", RouteAccess::device_token},
    {"GET", "/api/v1/channels", "get_channels", RouteAccess::device_token},
    {"POST", "/api/v1/channels", "post_channel_create", RouteAccess::device_token},
    {"POST", "/api/v1/channels/telegram/validate-bot", "post_validate_telegram_bot", RouteAccess::device_token},
    {"POST", "/api/v1/channels/telegram/chat-candidates", "post_list_telegram_chat_candidates", RouteAccess::device_token},
    {"GET", "/api/v1/channels/:channel_id", "get_channel_detail", RouteAccess::device_token},
    {"PATCH", "/api/v1/channels/:channel_id", "patch_channel_update", RouteAccess::device_token},
    {"DELETE", "/api/v1/channels/:channel_id", "delete_channel_record", RouteAccess::device_token},
    {"GET", "/api/v1/channels/:channel_id/activity", "get_channel_activity", RouteAccess::device_token},
    {"GET", "/api/v1/skills", "get_skills", RouteAccess::device_token},
    {"POST", "/api/v1/skills", "post_skill_create", RouteAccess::device_token},
    {"GET", "/api/v1/skills/catalog-diagnostics", "get_skills_catalog_diagnostics_route", RouteAccess::device_token},
    {"POST", "/api/v1/skills/refresh-external", "post_refresh_external_skills", RouteAccess::device_token},
    {"GET", "/api/v1/skills/:skill_id", "get_skill_detail_route", RouteAccess::device_token},
    {"PATCH", "/api/v1/skills/:skill_id", "patch_skill_update", RouteAccess::device_token},
    {"DELETE", "/api/v1/skills/:skill_id", "delete_skill_record", RouteAccess::device_token},
    {"POST", "/api/v1/skills/:skill_id/archive", "post_archive_skill", RouteAccess::device_token},
    {"POST", "/api/v1/skills/:skill_id/unarchive", "post_unarchive_skill", RouteAccess::device_token},
    {"POST", "/api/v1/skills/:skill_id/bindings", "post_skill_bindings", RouteAccess::device_token},
    {"GET", "/api/v1/projects/:project_id/notes", "get_project_notes_route", RouteAccess::device_token},
    {"POST", "/api/v1/projects/:project_id/notes/read", "post_project_note_read", RouteAccess::device_token},
    {"POST", "/api/v1/projects/:project_id/notes/write", "post_project_note_write", RouteAccess::device_token},
    {"POST", "/api/v1/projects/:project_id/notes/delete", "post_project_note_delete", RouteAccess::device_token},
    {"POST", "/api/v1/projects/:project_id/notes/copy", "post_project_note_copy", RouteAccess::device_token},
    {"POST", "/api/v1/projects/:project_id/notes/move", "post_project_note_move", RouteAccess::device_token},
    {"POST", "/api/v1/projects/:project_id/notes/directories/create", "post_project_notes_directory_create", RouteAccess::device_token},
    {"POST", "/api/v1/projects/:project_id/notes/directories/delete", "post_project_notes_directory_delete", RouteAccess::device_token},
    {"POST", "/api/v1/projects/:project_id/notes/directories/copy", "post_project_notes_directory_copy", RouteAccess::device_token},
    {"POST", "/api/v1/projects/:project_id/notes/directories/move", "post_project_notes_directory_move", RouteAccess::device_token},
    {"GET", "/api/v1/tasks", "get_tasks", RouteAccess::device_token},
    {"POST", "/api/v1/tasks", "post_task_create", RouteAccess::device_token},
    {"GET", "/api/v1/tasks/:task_id", "get_task_detail", RouteAccess::device_token},
    {"PATCH", "/api/v1/tasks/:task_id", "patch_task_update", RouteAccess::device_token},
    {"DELETE", "/api/v1/tasks/:task_id", "delete_task_record", RouteAccess::device_token},
    {"POST", "/api/v1/tasks/:task_id/subtasks", "post_task_subtask_create", RouteAccess::device_token},
    {"GET", "/api/v1/tasks/:task_id/todos", "get_task_todos", RouteAccess::device_token},
    {"POST", "/api/v1/tasks/:task_id/todos", "post_task_todo_create", RouteAccess::device_token},
    {"GET", "/api/v1/tasks/:task_id/todos/unfinished", "get_unfinished_task_todos", RouteAccess::device_token},
    {"POST", "/api/v1/task-todos/:todo_id/finish", "post_task_todo_finish", RouteAccess::device_token},
    {"POST", "/api/v1/task-todos/:todo_id/unfinish", "post_task_todo_unfinish", RouteAccess::device_token},
    {"DELETE", "/api/v1/task-todos/:todo_id", "delete_task_todo_record", RouteAccess::device_token},
    {"GET", "/api/v1/tasks/:task_id/comments", "get_task_comments", RouteAccess::device_token},
    {"POST", "/api/v1/tasks/:task_id/comments", "post_task_comment_create", RouteAccess::device_token},
    {"POST", "/api/v1/tasks/:task_id/comments/read", "post_task_comments_read", RouteAccess::device_token},
    {"GET", "/api/v1/tasks/:task_id/comment-file-mentions", "get_task_comment_file_mentions", RouteAccess::device_token},
    {"PATCH", "/api/v1/task-comments/:comment_id", "patch_task_comment", RouteAccess::device_token},
    {"DELETE", "/api/v1/task-comments/:comment_id", "delete_task_comment_record", RouteAccess::device_token},
    {"GET", "/api/v1/task-comments/:comment_id/delete-impact", "get_task_comment_delete_impact", RouteAccess::device_token},
    {"GET", "/api/v1/tasks/:task_id/messages", "get_task_messages", RouteAccess::device_token},
    {"POST", "/api/v1/task-dependencies", "post_task_dependency_create", RouteAccess::device_token},
    {"DELETE", "/api/v1/task-dependencies/:dependency_id", "delete_task_dependency_record", RouteAccess::device_token},
    {"GET", "/api/v1/tasks/:task_id/repositories", "get_task_repositories", RouteAccess::device_token},
    {"GET", "/api/v1/tasks/:task_id/file-references", "get_task_file_references", RouteAccess::device_token},
    {"POST", "/api/v1/tasks/:task_id/file-references", "post_task_file_reference_create", RouteAccess::device_token},
    {"GET", "/api/v1/tasks/:task_id/pull-request", "get_task_pull_request", RouteAccess::device_token},
    {"POST", "/api/v1/task-file-references/:reference_id/default", "post_default_task_file_reference", RouteAccess::device_token},
    {"DELETE", "/api/v1/task-file-references/:reference_id", "delete_task_file_reference_record", RouteAccess::device_token},
    {"GET", "/api/v1/task-file-content", "get_task_file_content_route", RouteAccess::device_token},
    {"POST", "/api/v1/tasks/:task_id/attachments", "post_task_attachment_create", RouteAccess::device_token},
    {"GET", "/api/v1/task-attachments/:attachment_id/content", "get_task_attachment_content_route", RouteAccess::device_token},
    {"DELETE", "/api/v1/task-attachments/:attachment_id", "delete_task_attachment_record", RouteAccess::device_token},
    {"GET", "/api/v1/task-schedules", "get_task_schedules", RouteAccess::device_token},
    {"POST", "/api/v1/task-schedules", "post_task_schedule_create", RouteAccess::device_token},
    {"GET", "/api/v1/task-schedules/:schedule_id", "get_task_schedule_detail", RouteAccess::device_token},
    {"PATCH", "/api/v1/task-schedules/:schedule_id", "patch_task_schedule_update", RouteAccess::device_token},
    {"DELETE", "/api/v1/task-schedules/:schedule_id", "delete_task_schedule_record", RouteAccess::device_token},
    {"POST", "/api/v1/tasks/:task_id/dispatch", "post_task_dispatch", RouteAccess::device_token},
    {"POST", "/api/v1/tasks/:task_id/approve", "post_task_approve", RouteAccess::device_token},
    {"POST", "/api/v1/tasks/:task_id/approve-review", "post_task_approve", RouteAccess::device_token},
    {"POST", "/api/v1/tasks/:task_id/approve-completion", "post_task_approve_completion", RouteAccess::device_token},
    {"POST", "/api/v1/tasks/:task_id/complete/success", "post_task_complete_success", RouteAccess::device_token},
    {"POST", "/api/v1/tasks/:task_id/complete/failure", "post_task_complete_failure", RouteAccess::device_token},
    {"POST", "/api/v1/tasks/:task_id/complete/needs-user", "post_task_request_user_intervention", RouteAccess::device_token},
    {"POST", "/api/v1/tasks/:task_id/needs-work", "post_task_needs_work", RouteAccess::device_token},
    {"POST", "/api/v1/tasks/:task_id/resume", "post_task_resume", RouteAccess::device_token},
    {"POST", "/api/v1/tasks/:task_id/pause", "post_task_pause", RouteAccess::device_token},
    {"POST", "/api/v1/tasks/:task_id/stop-activity", "post_task_stop_activity", RouteAccess::device_token},
    {"POST", "/api/v1/tasks/:task_id/reassign", "post_task_reassign", RouteAccess::device_token},
    {"POST", "/api/v1/tasks/:task_id/manual-whip", "post_task_manual_whip", RouteAccess::device_token},
    {"POST", "/api/v1/tasks/:task_id/reset-runtime", "post_task_reset_runtime", RouteAccess::device_token},
    {"GET", "/api/v1/inbox", "get_inbox_messages", RouteAccess::device_token},
    {"POST", "/api/v1/inbox/send", "post_send_inbox_message", RouteAccess::device_token},
    {"POST", "/api/v1/inbox/read", "post_mark_inbox_messages_read", RouteAccess::device_token},
    {"POST", "/api/v1/inbox/archive", "post_archive_inbox_messages", RouteAccess::device_token},
    {"POST", "/api/v1/inbox/:delivery_id/read", "post_mark_inbox_read", RouteAccess::device_token},
    {"POST", "/api/v1/inbox/:delivery_id/archive", "post_archive_inbox_message", RouteAccess::device_token},
    {"GET", "/api/v1/devices/push-config", "get_remote_web_push_config", RouteAccess::device_token},
    {"POST", "/api/v1/devices/push-token", "post_register_push_token", RouteAccess::device_token},
    {"GET", "/api/v1/sessions", "get_sessions", RouteAccess::device_token},
    {"POST", "/api/v1/sessions", "post_session_create", RouteAccess::device_token},
    {"GET", "/api/v1/sessions/:session_id", "get_session_record", RouteAccess::device_token},
    {"DELETE", "/api/v1/sessions/:session_id", "delete_session_record", RouteAccess::device_token},
    {"GET", "/api/v1/sessions/:session_id/runtime", "get_session_runtime_details", RouteAccess::device_token},
    {"GET", "/api/v1/sessions/:session_id/stats", "get_session_stats", RouteAccess::device_token},
    {"POST", "/api/v1/sessions/:session_id/contextual", "post_contextual_session_create", RouteAccess::device_token},
    {"POST", "/api/v1/sessions/:session_id/resume", "post_session_resume", RouteAccess::device_token},
    {"POST", "/api/v1/sessions/:session_id/subscribe", "post_session_subscribe", RouteAccess::device_token},
    {"POST", "/api/v1/sessions/:session_id/unsubscribe", "post_session_unsubscribe", RouteAccess::device_token},
    {"GET", "/api/v1/sessions/:session_id/model", "get_session_model_state", RouteAccess::device_token},
    {"POST", "/api/v1/sessions/:session_id/model", "post_session_model_update", RouteAccess::device_token},
    {"POST", "/api/v1/sessions/:session_id/compact", "post_session_compact", RouteAccess::device_token},
    {"POST", "/api/v1/sessions/:session_id/reload", "post_session_reload", RouteAccess::device_token},
    {"POST", "/api/v1/sessions/:session_id/stop", "post_stop_session_runtime", RouteAccess::device_token},
    {"GET", "/api/v1/ws", "ws_handler", RouteAccess::device_token},
    {"GET", "/api/v1/frontend/bootstrap", "frontend_bootstrap", RouteAccess::public_route},
    {"POST", "/api/v1/sessions/:session_id/message", "post_session_message", RouteAccess::device_token},
};

std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  while (true) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

struct CompiledPath {
  std::string_view path;
  std::vector<std::string_view> parts;
  std::vector<const RemoteRoute*> routes;
};

// Each family of routes names its handlers in a file of its own; a row finds its handler by name.
const std::map<std::string_view, RouteHandler>& handlers_by_name() {
  static const std::map<std::string_view, RouteHandler> handlers = [] {
    std::map<std::string_view, RouteHandler> out;
    for (auto family : {server_route_handlers(), task_route_handlers(), session_route_handlers(),
                        project_route_handlers()})
      for (const auto& named : family) out.emplace(named.name, named.handler);
    return out;
  }();
  return handlers;
}

const std::vector<CompiledPath>& compiled_paths() {
  static const std::vector<CompiledPath> paths = [] {
    std::vector<CompiledPath> out;
    for (const auto& row : route_rows) {
      auto same = std::find_if(out.begin(), out.end(), [&](const CompiledPath& p) { return p.path == row.path; });
      if (same == out.end()) {
        out.push_back({row.path, segments(row.path), {}});
        same = out.end() - 1;
      }
      same->routes.push_back(&row);
    }
    return out;
  }();
  return paths;
}

// Whether the request's segments fit the path; a fixed segment ranks above a parameter, from the left.
std::optional<std::vector<bool>> fit(const CompiledPath& path, const std::vector<std::string_view>& parts) {
  if (path.parts.size() != parts.size()) return std::nullopt;
  std::vector<bool> rank;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool parameter = path.parts[i].starts_with(':');
    if (!parameter && path.parts[i] != parts[i]) return std::nullopt;
    if (parameter && parts[i].empty()) return std::nullopt;
    rank.push_back(!parameter);
  }
  return rank;
}

// The path of the table that the request's segments fit best: a fixed segment ranks above a parameter.
const CompiledPath* best_path(const std::vector<std::string_view>& parts) {
  const CompiledPath* best = nullptr;
  std::vector<bool> best_rank;
  for (const auto& path : compiled_paths()) {
    auto rank = fit(path, parts);
    if (rank && (!best || *rank > best_rank)) {
      best = &path;
      best_rank = std::move(*rank);
    }
  }
  return best;
}

// The routes that read their notes or session options from a body that may be absent.
constexpr std::array<std::string_view, 8> optional_body_handlers{
    "post_task_pause",     "post_task_resume",
    "post_task_stop_activity", "post_task_needs_work",
    "post_session_create", "post_contextual_session_create",
    "post_session_compact", "post_stop_session_runtime",
};

}  // namespace

RemoteAnswer json_answer(unsigned status, std::string body) {
  RemoteAnswer answer;
  answer.status = status;
  answer.content_type = "application/json";
  answer.body = std::move(body);
  return answer;
}

RemoteAnswer error_answer(unsigned status, std::string_view message) {
  return json_answer(status, text::json_text(nlohmann::json{{"error", std::string(message)}}));
}

RemoteAnswer plain_answer(unsigned status, std::string message) {
  RemoteAnswer answer;
  answer.status = status;
  answer.content_type = "text/plain; charset=utf-8";
  answer.body = std::move(message);
  return answer;
}

unsigned command_error_status(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const auto has = [&](std::initializer_list<std::string_view> phrases) {
    return std::any_of(phrases.begin(), phrases.end(),
                       [&](std::string_view phrase) { return lowered.find(phrase) != std::string::npos; });
  };
  if (has({"authentication required", "unauthorized"})) return 401;
  if (has({"required permission", "forbidden"})) return 403;
  if (has({"already exists", "duplicate"})) return 409;
  if (has({"not found", "was not found", "does not exist"})) return 404;
  return 400;
}

std::string_view RemoteCall::param(std::string_view name) const {
  const auto found = params.find(name);
  return found == params.end() ? std::string_view() : std::string_view(found->second);
}

std::span<const RemoteRoute> remote_route_table() { return route_rows; }

bool route_body_is_optional(std::string_view method, std::string_view path) {
  if (path != "/api/v1" && !path.starts_with("/api/v1/")) return false;
  const CompiledPath* best = best_path(segments(path));
  if (!best) return false;
  for (const auto* row : best->routes) {
    if (row->method == method) {
      return std::find(optional_body_handlers.begin(), optional_body_handlers.end(), row->handler_name) !=
             optional_body_handlers.end();
    }
  }
  return false;
}

RouteHandler route_handler(const RemoteRoute& route) {
  const auto& handlers = handlers_by_name();
  const auto found = handlers.find(route.handler_name);
  return found == handlers.end() ? nullptr : found->second;
}

std::optional<RemoteAnswer> route_remote_request(RemoteApiContext& context, const RemoteRequest& request) {
  if (request.path != "/api/v1" && !request.path.starts_with("/api/v1/")) return std::nullopt;
  // The hosted interface is same-origin: a page of another site may neither read nor change anything here.
  if (!same_origin(request)) {
    audit_remote_refusal(context, request, "origin");
    return error_answer(403, "Cross-origin requests are not allowed");
  }
  const auto parts = segments(request.path);
  const CompiledPath* best = best_path(parts);
  if (!best) return error_answer(404, fmt::format("No remote API route for {}", request.path));
  const std::string_view method = request.method == "HEAD" ? std::string_view("GET") : std::string_view(request.method);
  const RemoteRoute* route = nullptr;
  std::string allow;
  for (const auto* row : best->routes) {
    if (row->method == method) route = row;
    allow += (allow.empty() ? "" : ",") + std::string(row->method);
    if (row->method == "GET") allow += ",HEAD";
  }
  if (!route) {
    RemoteAnswer refused;
    refused.status = 405;
    refused.headers.emplace_back("Allow", allow);
    return refused;
  }
  const RouteHandler handler = route_handler(*route);
  if (!handler) {
    return error_answer(501, fmt::format("The remote route {} {} ({}) is not available in this version yet",
                                         route->method, route->path, route->handler_name));
  }
  RemoteCall call{context, request, {}};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!best->parts[i].starts_with(':')) continue;
    const std::string_view name = best->parts[i].substr(1);
    std::string value = text::percent_decode(parts[i]);
    // A parameter is text: one that does not decode to UTF-8 is refused before anything else is read.
    if (!json::valid_utf8(value.data(), value.data() + value.size()))
      return plain_answer(400, fmt::format("Invalid URL: Invalid UTF-8 in `{}`", name));
    call.params.emplace(name, std::move(value));
  }
  // The same bounds on texts as the other doors, on the body, the query and the path's ids.
  nlohmann::json sent = nlohmann::json::object();
  for (const auto& [name, value] : call.params) sent[name] = value;
  for (const auto& [name, value] : decode_form_pairs(request.query)) sent[name] = value;
  if (auto bad = core::check_input_texts(sent)) return error_answer(400, *bad);
  if (!request.body.empty()) {
    if (auto body = nlohmann::json::parse(request.body, nullptr, false); !body.is_discarded()) {
      if (auto bad = core::check_input_texts(body)) return error_answer(400, *bad);
    }
  }
  return handler(call);
}

}  // namespace tessellar::remote
