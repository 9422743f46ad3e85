// The router of the remote API and the routes the server serves itself: health, app info, client error reports,
// pairing, push registration and the frontend bootstrap. The other families' rows live with their handlers in their
// own files (remote_task_routes.cpp, remote_session_routes.cpp, remote_project_routes.cpp).
#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app_state.hpp"
#include "core/database.hpp"
#include "core/ids.hpp"
#include "core/input_texts.hpp"
#include "core/remote_state.hpp"
#include "json/api.hpp"
#include "json/tree_text.hpp"
#include "json/writer.hpp"
#include "pi/pi_diagnostics.hpp"
#include "platform/url_text.hpp"
#include "remote/remote_access.hpp"
#include "remote/remote_api.hpp"
#include "remote/remote_readers.hpp"
#include "remote/remote_records.hpp"
#include "remote/remote_route_frame.hpp"
#include "remote/remote_text.hpp"
#include "remote/web_push.hpp"

namespace tessellar::remote {

namespace {

// Goes through json::to_text, so a handler hands over a filled record and never writes JSON text
// by hand.
RemoteAnswer record_answer(unsigned status, const auto& record) {
  return json_answer(status, json::to_text(record));
}

// ---- handlers -------------------------------------------------------------------------------------------------

RemoteAnswer get_health(RemoteCall&) {
  return json_answer(200, R"({"status":"ok"})");
}

// `text` with each of `paths` (the longer first, so that a folder does not cut into a file of it) put as `names`.
std::string with_paths_named(std::string text, std::vector<std::pair<std::string, std::string_view>> paths) {
  std::sort(paths.begin(), paths.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  for (const auto& [path, name] : paths) {
    // An empty path is found at every position, so the loop below would go on inserting the name
    // without end. A missing legacy folder arrives here as "" and is skipped.
    if (path.empty()) continue;
    // The search goes on behind the name just put in, so a name that itself contains one of its
    // path's characters is not replaced again.
    for (auto at = text.find(path); at != std::string::npos; at = text.find(path, at + name.size()))
      text.replace(at, path.size(), name);
  }
  return text;
}

// `text` with the folders of Pi's files that `d` names put as names.
std::string with_pi_folders_named(std::string text, const records::PiRuntimeDiagnostics& d) {
  return with_paths_named(std::move(text), {{d.auth.agent_dir, "Tessellar's Pi folder"},
                                            {d.auth.legacy_agent_dir.value_or(""), "~/.pi/agent"}});
}

// Pi's diagnostics as an unpaired caller hears them: what is so, without a path of this machine (nor the extension
// entries the user typed).
records::PiRuntimeDiagnostics without_paths(records::PiRuntimeDiagnostics d) {
  auto& runtime = d.runtime;
  runtime.resolved_path.reset();
  if (runtime.available) runtime.message = fmt::format("Pi runtime resolved from {}.", runtime.source);
  if (runtime.error) runtime.error = "Pi runtime unavailable.";
  auto& auth = d.auth;
  auth.message = with_pi_folders_named(std::move(auth.message), d);
  // The folders are cleared only now because with_pi_folders_named reads agent_dir and
  // legacy_agent_dir from this same record. Cleared earlier, they would leave their paths standing
  // in the message.
  auth.agent_dir.clear();
  auth.auth_path.clear();
  auth.models_path.clear();
  auth.settings_path.clear();
  auth.legacy_agent_dir.reset();
  auto& add_ons = d.add_ons;
  if (!add_ons.allowed) add_ons.message = "Packaged Tessellar blocked unsupported extension entries.";
  add_ons.extra_extensions.clear();
  add_ons.blocked_extensions.clear();
  return d;
}

// Whoever asks learns whether work can run and why not; where the runtime and Pi's files live is for paired devices
// only.
records::AppInfo app_info_for(bool paired) {
  auto info = pi::build_app_info();
  if (paired) return info;
  // Why work is blocked, in the same words as the diagnostics: the runtime's error, or a file of Pi's to fix.
  auto& reason = info.dispatch_blocked_reason;
  // A reference into `info`, not a copy: it holds the runtime's own error only until without_paths
  // rewrites the diagnostics below.
  const auto& runtime_error = info.pi_runtime_diagnostics.runtime.error;
  if (reason && runtime_error && *reason == *runtime_error)
    reason = "Pi runtime unavailable.";
  else if (reason)
    reason = with_pi_folders_named(std::move(*reason), info.pi_runtime_diagnostics);
  // Must stay behind the choice of the reason: the comparison needs the raw runtime error and the
  // renaming needs the folder paths, and this call replaces the one and clears the other.
  info.pi_runtime_diagnostics = without_paths(std::move(info.pi_runtime_diagnostics));
  return info;
}

// A public route's caller, when it presents a device token that is accepted; none is never a refusal.
std::optional<ResolvedRemoteAuth> paired_caller(RemoteCall& call) {
  // With no candidate in the request, resolve_remote_auth is not called at all, so an ordinary
  // anonymous visit does not run into its refusals.
  if (!build_remote_auth_candidate(call.request, false)) return std::nullopt;
  auto resolved = resolve_remote_auth(call.context, call.request);
  // A token that is refused counts as no token: its holder gets the same answer as an unpaired
  // caller, not a 401.
  if (!resolved) return std::nullopt;
  return std::move(*resolved);
}

RemoteAnswer get_remote_app_info(RemoteCall& call) {
  return record_answer(200, app_info_for(paired_caller(call).has_value()));
}

// Counts the characters behind the "remote.client." prefix, not the whole target.
constexpr std::size_t report_target_limit = 64;
// Counts the escaped text, so a message full of control characters is cut sooner than a plain one.
constexpr std::size_t report_message_limit = 4000;

// One line whatever the client sent: control characters escaped, cut at the limit.
std::string log_safe(std::string_view text, std::size_t limit) {
  std::string out;
  for (const char c : text) {
    // Checked before each character, so the result can run a little past the limit. With 4000, a
    // control byte met at 3999 adds four characters (4003), and the dots make 4006. A text of
    // exactly 4000 plain characters gets no dots, as the loop has ended.
    if (out.size() >= limit) {
      out += "...";
      break;
    }
    // Where char is signed, the bytes of a UTF-8 character above 0x7f are negative and would pass
    // for control characters; compared as unsigned they go through unchanged.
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
  // The target "ui/main view" becomes "remote.client.ui_main_view"; an empty one leaves
  // "remote.client" without a trailing dot. A character of several bytes gives one underscore per
  // byte.
  std::string out = "remote.client";
  std::string rest;
  for (const char c : target) {
    if (rest.size() >= report_target_limit) break;
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    rest.push_back(plain ? c : '_');
  }
  if (!rest.empty()) out += "." + rest;
  return out;
}

// Works in two steps: the body is read now, and the returned work logs it once serve passes the
// admitted device. The work owns the body but holds `call` by reference, so it must run while the
// call is alive. A body that cannot be read is refused before the limiter is asked, so it does not
// count against the device.
InputRead post_client_error_report(RemoteCall& call) {
  auto body = read_json_body<ClientErrorReportInput>(call.request);
  if (!body) return std::unexpected(std::move(body.error()));
  return frame::then([&call, body = std::move(*body)](const ResolvedRemoteAuth& auth) {
    if (!call.context.reports.allow(auth.device.id))
      return error_answer(429, "Too many client error reports; try again in a minute");
    call.context.state().log("error", report_target(body.target), log_safe(body.message, report_message_limit));
    // 202 with an empty body: the report is taken and there is nothing to tell back.
    RemoteAnswer accepted;
    accepted.status = 202;
    return accepted;
  });
}

// The address the client itself used, as its headers name it, wins over the server's LAN address,
// and that over the base URL. Both URLs of the response come from the one choice, so they cannot
// point at different hosts.
records::RemoteAuthResponse attach_remote_urls(const core::RemoteServerSnapshot& server, const RemoteRequest& request,
                                               records::RemoteAuthResponse response) {
  std::string base = server.lan_url.value_or(server.base_url);
  if (auto named = request_base_url_from_headers(request)) base = std::move(*named);
  // Derived before `base` is moved from on the next line; swapped, it would be built from a
  // moved-from string.
  response.websocket_url = websocket_url_from_base_url(base);
  response.base_url = std::move(base);
  return response;
}

// Trades a pairing code for a device token. The steps run from cheap to binding: read the body,
// check the source's failures, and only then open the database and consume the code. The token
// leaves twice, in the body and as a cookie.
RemoteAnswer post_pair_complete(RemoteCall& call) {
  auto body = read_json_body<records::RemotePairingCompleteInput>(call.request);
  if (!body) return body.error();
  auto& state = call.context.state();
  const std::string& source = call.request.peer;
  // Asked before the code is looked at, so a blocked source is refused even when the code it now
  // sends is right; otherwise it could go on guessing.
  if (call.context.pairing.source_blocked(source)) {
    state.log("warn", "remote.api.pair",
              fmt::format("Refused pairing attempt from {}: too many failed attempts", source));
    return error_answer(429, "Too many failed pairing attempts; try again later");
  }
  auto db = core::open_connection();
  if (!db) return error_answer(500, db.error().text);
  auto paired = consume_pairing_code(*db, *body);
  if (!paired) {
    // An empty code guesses nothing; every other refusal counts towards the limits.
    if (paired.error().code == core::FailureCode::invalid && !normalize_pairing_code(body->code.value).empty()) {
      // The code itself is never written down.
      state.log("warn", "remote.api.pair",
                fmt::format("Refused pairing attempt from {}: {}", source, paired.error().text));
      audit_remote_refusal(call.context, call.request, "pair");
      // The call both counts this failure and tells whether the live codes must go. If voiding
      // them fails, that is only logged: the caller gets the same 400 either way and learns
      // nothing of it.
      if (call.context.pairing.failed(source)) {
        auto voided = void_live_pairing_codes(*db);
        state.log("warn", "remote.api.pair",
                  voided ? fmt::format("Voided {} live pairing codes after wrong codes from {} addresses; create a new "
                                       "code",
                                       *voided, PairingAttempts::overall_limit)
                         : voided.error().text);
      }
    }
    return error_answer(400, paired.error().text);
  }
  auto server = state.remote().remote_server_snapshot();
  if (!server) return error_answer(500, server.error().text);
  records::RemoteAuthResponse answer = std::move(*paired);
  // With no running server recorded, the answer keeps the URLs that consume_pairing_code gave it.
  if (*server) answer = attach_remote_urls(**server, call.request, std::move(answer));
  const auto base = request_base_url_from_headers(call.request);
  // The second argument is true only when the headers name an https address; a plain http address
  // or none gives false. It follows the address the client used, not the one the server listens
  // on.
  auto cookie = build_remote_auth_cookie(answer.token, base && base->starts_with("https://"));
  if (!cookie) return error_answer(500, cookie.error().text);
  // Names the device by label and id; the token stays out of the log.
  state.log("info", "remote.api.pair",
            fmt::format("Paired remote device {} ({}) from {}", answer.device.label, answer.device.id, source));
  auto reply = record_answer(200, answer);
  reply.headers.emplace_back("Set-Cookie", std::move(*cookie));
  // The body and the cookie both carry the token, so no cache on the way may keep the answer.
  reply.headers.emplace_back("Cache-Control", "no-store");
  return reply;
}

// Takes the device as proof of admission and has no use for its identity. The key pair is made on
// the first request that finds none stored, so a GET can write to the database.
RemoteAnswer get_remote_web_push_config(RemoteCall&, const ResolvedRemoteAuth&) {
  auto db = core::open_connection();
  if (!db) return error_answer(500, db.error().text);
  auto keys = get_or_create_vapid_key_pair(*db);
  if (!keys) return error_answer(400, keys.error().text);
  records::RemoteWebPushConfig config;
  config.supported = true;
  config.vapid_public_key = keys->public_key;
  return record_answer(200, config);
}

InputRead post_register_push_token(RemoteCall& call) {
  auto body = read_json_body<records::RemotePushTokenInput>(call.request);
  if (!body) return std::unexpected(std::move(body.error()));
  // The device id comes from the admission and not from the body, so a request can set the push
  // token of its own device only.
  return frame::then([body = std::move(*body)](const ResolvedRemoteAuth& auth) {
    auto db = core::open_connection();
    if (!db) return error_answer(500, db.error().text);
    // A body without a push token is no error: the empty optional is handed on as it is.
    std::optional<std::string> token;
    if (body.push_token) token = body.push_token->value;
    auto device = set_device_push_token(*db, auth.device.id, token);
    if (!device) return error_answer(400, device.error().text);
    return record_answer(200, *device);
  });
}

// Reached only by a GET that is no upgrade (the server takes upgrades before the table): a request that is no
// upgrade is refused as it was read, before its token is looked at.
InputRead ws_handler(RemoteCall&) {
  auto answer = plain_answer(426, "Expected a WebSocket upgrade request");
  // HTTP requires a 426 answer to name the protocol it wants in this header.
  answer.headers.emplace_back("Upgrade", "websocket");
  return std::unexpected(std::move(answer));
}

constexpr std::string_view auth_reason = "Authentication required.";
constexpr std::string_view desktop_only_reason =
    "Local Pi executable diagnostics are only available in the desktop app.";
constexpr std::string_view host_only_reason =
    "This capability is only available when the shared Tessellar frontend is hosted inside the desktop shell.";

// The reason key is there in both cases, null when available. A reason passed along with
// `available` is dropped, which lets capabilities_for pass auth_reason without looking.
nlohmann::json descriptor(bool available, std::string_view reason) {
  if (available) return {{"availability", "available"}, {"reason", nullptr}};
  return {{"availability", "unavailable"}, {"reason", std::string(reason)}};
}

// Goes by way of JSON so that the loop reaches each capability of each group without naming it:
// one added to the record falls under the pairing rule by itself. The exceptions are then written
// over, and the tree is read back into the typed record, whose failure the bootstrap answers with
// 500.
core::Outcome<records::TessellarClientCapabilities> capabilities_for(bool authenticated) {
  nlohmann::json groups = json::to_value(records::TessellarClientCapabilities{}).get();
  for (auto& [group, members] : groups.items()) {
    for (auto& [name, value] : members.items()) value = descriptor(authenticated, auth_reason);
  }
  // The exceptions must follow the loop, which would overwrite them. For an unpaired caller
  // app.bootstrap is the one capability available; for a paired one tasks.browser and the entries
  // below stay unavailable all the same.
  groups["app"]["bootstrap"] = descriptor(true, {});
  groups["admin"]["piExecutableDiagnostic"] = descriptor(false, desktop_only_reason);
  groups["tasks"]["browser"] = descriptor(false, host_only_reason);
  for (const char* name :
       {"logsWindow", "agentTerminal", "systemNotifications", "bridgeDiagnostics", "runtimeLogs", "remoteAccess"})
    groups["host"][name] = descriptor(false, host_only_reason);
  auto read = json::read_payload<records::TessellarClientCapabilities>(groups);
  if (!read) return core::failure(read.error().message);
  return std::move(*read);
}

// Answers an unpaired caller too, with 200: the page needs this document to learn that it has to
// pair. Pairing then decides the flags, the capabilities and how much of the app info is shown.
RemoteAnswer get_frontend_bootstrap(RemoteCall& call) {
  auto& state = call.context.state();
  const auto auth = paired_caller(call);
  records::TessellarClientBootstrap document;
  document.bootstrapped_at = core::now_iso();
  document.host_kind = records::TessellarClientHostKind::remote_api;
  // Three cases: no accepted token gives none, one from the same-origin cookie gives
  // same_origin_cookie, and one from elsewhere counts as a bearer token.
  document.auth_mode = !auth ? records::TessellarClientAuthMode::none
                       : auth->source == RemoteAuthSource::SameOriginCookie
                           ? records::TessellarClientAuthMode::same_origin_cookie
                           : records::TessellarClientAuthMode::bearer_token;
  auto server = state.remote().remote_server_snapshot();
  if (!server) return error_answer(500, server.error().text);
  // The same order as in attach_remote_urls: the address in the headers, then the LAN address,
  // then the base URL. With no headers to go by and no server recorded, the URLs keep their
  // defaults.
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
  if (!capabilities) return error_answer(500, capabilities.error().text);
  document.capabilities = std::move(*capabilities);
  document.app_info = app_info_for(on);
  return record_answer(200, document);
}

}  // namespace

// The access of a row has to match the form of its handler, because serve picks by it: a public
// row is called with the call alone, a token row also gets the device or first reads its input and
// returns the work. The array is static, so the returned span stays valid.
std::span<const RemoteRoute> server_route_rows() {
  static constexpr RemoteRoute rows[] = {
      {"GET", "/api/v1/health", RouteAccess::public_route, get_health},
      {"GET", "/api/v1/app-info", RouteAccess::public_route, get_remote_app_info},
      {"POST", "/api/v1/client-errors", RouteAccess::device_token, post_client_error_report},
      {"POST", "/api/v1/pair/complete", RouteAccess::public_route, post_pair_complete},
      {"GET", "/api/v1/devices/push-config", RouteAccess::device_token, get_remote_web_push_config},
      {"POST", "/api/v1/devices/push-token", RouteAccess::device_token, post_register_push_token},
      {"GET", "/api/v1/ws", RouteAccess::device_token, ws_handler},
      {"GET", "/api/v1/frontend/bootstrap", RouteAccess::public_route, get_frontend_bootstrap},
  };
  return rows;
}

namespace {

// Cuts at each slash without decoding and yields at least one segment. "/api/v1/health" gives api,
// v1, health; a trailing slash adds an empty fourth, so "/api/v1/health/" does not fit the
// three-segment row. The segments are views into `path` and must not outlive its text.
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

// One entry per distinct path, with the rows of all its methods, so that a path can be matched
// first and the method looked up after. It owns no text or rows: both belong to the static route
// table.
struct CompiledPath {
  std::string_view path;
  std::vector<std::string_view> parts;
  std::vector<const RemoteRoute*> routes;
};

// Built on the first call and shared from then on; the language makes that first build happen once
// even when several threads arrive together.
const std::vector<CompiledPath>& compiled_paths() {
  static const std::vector<CompiledPath> paths = [] {
    std::vector<CompiledPath> out;
    for (const auto& row : remote_route_table()) {
      auto same = std::find_if(out.begin(), out.end(), [&](const CompiledPath& p) { return p.path == row.path; });
      if (same == out.end()) {
        out.push_back({row.path, segments(row.path), {}});
        // The push_back may have moved the vector's storage and left `same` dangling, so it is
        // taken anew.
        same = out.end() - 1;
      }
      // Keeps the address of the row in the table, which is why the loop must go by reference and
      // the table may not change after it is built.
      same->routes.push_back(&row);
    }
    return out;
  }();
  return paths;
}

// Whether the request's segments fit the path; a fixed segment ranks above a parameter, from the left: the first
// segment is the highest bit of the rank (no path of the table has 64 segments).
std::optional<std::uint64_t> fit(const CompiledPath& path, const std::vector<std::string_view>& parts) {
  // The bound of 64 keeps the shift below within the 64 bits of the rank.
  if (path.parts.size() != parts.size() || parts.size() >= 64) return std::nullopt;
  std::uint64_t rank = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool parameter = path.parts[i].starts_with(':');
    if (!parameter && path.parts[i] != parts[i]) return std::nullopt;
    // A parameter needs some text: a request for "/a/" does not fit "/a/:x".
    if (parameter && parts[i].empty()) return std::nullopt;
    // For a request "/a/b/c", the path "/a/b/:y" sets bits 63 and 62, and "/a/:x/c" sets bits 63
    // and 61. The first is the larger number and wins, though both have two fixed segments.
    if (!parameter) rank |= std::uint64_t{1} << (63 - i);
  }
  return rank;
}

// The path of the table that the request's segments fit best: a fixed segment ranks above a parameter.
const CompiledPath* best_path(const std::vector<std::string_view>& parts) {
  const CompiledPath* best = nullptr;
  std::uint64_t best_rank = 0;
  for (const auto& path : compiled_paths()) {
    const auto rank = fit(path, parts);
    // `!best` lets in a path of rank 0, one made of parameters only. On equal ranks the earlier
    // path stays; two paths that fit one request with equal ranks differ only in the names of
    // their parameters.
    if (rank && (!best || *rank > best_rank)) {
      best = &path;
      best_rank = *rank;
    }
  }
  return best;
}

}  // namespace

RemoteAnswer json_answer(unsigned status, std::string body) {
  RemoteAnswer answer;
  answer.status = status;
  answer.content_type = "application/json";
  answer.body = std::move(body);
  return answer;
}

RemoteAnswer error_answer(unsigned status, std::string_view message) {
  // The message goes in as a JSON value, so quotes or line breaks in it cannot break the body.
  return json_answer(status, text::json_text(nlohmann::json{{"error", std::string(message)}}));
}

RemoteAnswer plain_answer(unsigned status, std::string message) {
  RemoteAnswer answer;
  answer.status = status;
  answer.content_type = "text/plain; charset=utf-8";
  answer.body = std::move(message);
  return answer;
}

// Finds a status for a failure known only by its wording. The first matching test wins, so their
// order is part of the rule: "Unauthorized: device not found" gives 401, not 404. Only ASCII
// letters are lowered, and the phrases must be written in lower case to match.
unsigned command_error_status(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const auto has = [&](std::initializer_list<std::string_view> phrases) {
    return std::any_of(phrases.begin(), phrases.end(),
                       [&](std::string_view phrase) { return lowered.find(phrase) != std::string::npos; });
  };
  // A full disk (SQLite's words, or the system's for a file) is the server's condition, not the request's.
  if (has({"database or disk is full", "no space left on device"})) return 507;
  if (has({"authentication required", "unauthorized"})) return 401;
  if (has({"required permission", "forbidden"})) return 403;
  if (has({"already exists", "duplicate"})) return 409;
  // A refusal because Pi cannot run quotes Pi's own reason, which often says "not found": Pi is unavailable, not a
  // record.
  if (has({"because pi is unavailable", "because pi setup is incomplete"})) return 503;
  if (has({"not found", "was not found", "does not exist"})) return 404;
  return 400;
}

// The code decides wherever it says enough; only the general `failed` falls back on the wording. A
// failure whose text says "not found" but whose code is `conflict` therefore stays a 409.
unsigned failure_status(const core::Failure& failure) {
  switch (failure.code) {
    case core::FailureCode::failed:
      return command_error_status(failure.text);
    case core::FailureCode::not_found:
      return 404;
    case core::FailureCode::forbidden:
      return 403;
    case core::FailureCode::conflict:
    case core::FailureCode::wrong_state:
    case core::FailureCode::busy:
      return 409;
    case core::FailureCode::locked:
      return 503;
    case core::FailureCode::too_large:
      return 413;
    case core::FailureCode::invalid:
    case core::FailureCode::stale:
    case core::FailureCode::unsupported:
      return 400;
  }
  // Reached only by a value that none of the cases names. With no default in the switch, a
  // compiler can warn when a new code is left out.
  return 400;
}

// An unknown name gives an empty view and no failure, so a name misspelt in a handler reads as an
// empty value. The view points into `params` and lasts only as long as the call.
std::string_view RemoteCall::param(std::string_view name) const {
  const auto found = params.find(name);
  return found == params.end() ? std::string_view() : std::string_view(found->second);
}

std::span<const RemoteRoute> remote_route_table() {
  // Gathered once and never changed afterwards: compiled_paths and the callers of
  // find_remote_route keep pointers to these rows, and a later insertion could leave them
  // dangling.
  static const std::vector<RemoteRoute> rows = [] {
    std::vector<RemoteRoute> out;
    for (auto family : {server_route_rows(), project_route_rows(), task_route_rows(), session_route_rows()})
      out.insert(out.end(), family.begin(), family.end());
    return out;
  }();
  return rows;
}

const RemoteRoute* find_remote_route(std::string_view method, std::string_view path) {
  // The slash matters: "/api/v1x" starts with the same letters but is not of this API.
  if (path != "/api/v1" && !path.starts_with("/api/v1/")) return nullptr;
  const CompiledPath* best = best_path(segments(path));
  if (!best) return nullptr;
  if (method == "HEAD") method = "GET";
  // The path is settled before the method. When the best path has no row for the method the answer
  // is null, even if a path with a parameter in that place would have one.
  for (const auto* row : best->routes) {
    if (row->method == method) return row;
  }
  return nullptr;
}

namespace {

using Admission = std::expected<std::shared_ptr<const ResolvedRemoteAuth>, RemoteAnswer>;

// A null pointer is a success here: the row asks for no device, or there is no row. A refusal
// comes as the error, and an admitted device as a filled pointer.
Admission admit_to(const RemoteRoute* row, RemoteApiContext& context, const RemoteRequest& request) {
  if (!row || row->access == RouteAccess::public_route) return nullptr;
  // An admission the request already carries is taken over, so its token is not resolved a second
  // time.
  if (request.admitted) return request.admitted;
  // Also checked in route_remote_request, but admit_remote_request comes here without passing
  // there. The origin goes first, so a cross-origin request is refused before its token is
  // resolved.
  if (!same_origin(request)) {
    audit_remote_refusal(context, request, "origin");
    return std::unexpected(error_answer(403, "Cross-origin requests are not allowed"));
  }
  auto auth = resolve_remote_auth(context, request);
  if (!auth) return std::unexpected(std::move(auth.error()));
  return std::make_shared<const ResolvedRemoteAuth>(std::move(*auth));
}

// A token row's work runs only as its admitted device.
RemoteAnswer serve(const RemoteRoute& route, RemoteCall& call, const ResolvedRemoteAuth* auth) {
  if (route.access == RouteAccess::public_route) return route.handler.open(call);
  // A null device is right for public rows only. Should one arrive with a token row, the request
  // ends here instead of dereferencing it.
  if (!auth) return error_answer(500, "Remote request was not admitted");
  // A handler without input to read runs at once; the others go through reads_input, so that bad
  // input is refused before any work starts.
  if (route.handler.admitted) return route.handler.admitted(call, *auth);
  auto work = route.handler.reads_input(call);
  if (!work) return std::move(work.error());
  // Run at once, while `call` still lives, since the work may hold a reference to it.
  return (*work)(*auth);
}

}  // namespace

std::expected<std::shared_ptr<const ResolvedRemoteAuth>, RemoteAnswer> admit_remote_request(
    RemoteApiContext& context, const RemoteRequest& request) {
  // An unknown path or method yields the null success and no refusal: telling 404 from 405 is left
  // to route_remote_request.
  return admit_to(find_remote_route(request.method, request.path), context, request);
}

// Nothing is returned for a path outside the API, which leaves the request to the caller; within
// it there is an answer for every outcome. The origin is checked here for public rows too, as
// admit_to lets those through without looking.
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
  // Runs through all the rows even after a match, because the same loop collects the methods for
  // the Allow header. Rows for GET and POST give "GET,HEAD,POST".
  for (const auto* row : best->routes) {
    if (row->method == method) route = row;
    allow += (allow.empty() ? "" : ",") + std::string(row->method);
    if (row->method == "GET") allow += ",HEAD";
  }
  if (!route) {
    // The path exists but not for this method, hence 405 with the methods that do work, and not
    // the 404 above.
    RemoteAnswer refused;
    refused.status = 405;
    refused.headers.emplace_back("Allow", allow);
    return refused;
  }
  // Nothing the request sent is read for a token row before its device is admitted.
  auto admitted = admit_to(route, context, request);
  if (!admitted) return std::move(admitted.error());
  RemoteCall call{context, request, {}};
  // Both lists have the same length, since fit refuses a path with another number of segments.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!best->parts[i].starts_with(':')) continue;
    const std::string_view name = best->parts[i].substr(1);
    // Decoded only after the path was split, so an escaped slash stays inside its parameter:
    // "a%2Fb" arrives as the one value "a/b". Fixed segments were compared as sent, so an escaped
    // letter in one of them does not match.
    std::string value = platform::percent_decode(parts[i]);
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
    // Only a body that parses as JSON is looked at here; another goes on to serve as it came, and
    // the route's own reading decides about it.
    if (auto body = json::parse_tree_or_discarded(request.body); !body.is_discarded()) {
      if (auto bad = core::check_input_texts(body)) return error_answer(400, *bad);
    }
  }
  // The raw pointer is null for a public row. Otherwise `admitted` keeps the device alive until
  // serve has returned.
  return serve(*route, call, admitted->get());
}

}  // namespace tessellar::remote
