// The bridge's HTTP door on 127.0.0.1: one loop thread accepts, a few loops read (the header first, within its time
// and size limits, then the body), the doors' executor answers (a bounded number of calls at a time), and what cannot
// be read or queued is refused with the bridge's own error form (408, 413, 431, 503). A burst of bad requests costs a
// loop a read each, never a thread. The model relay's calls run on their connection's own loop (a target that may
// wait to be resolved, on a few threads of the server's own), within a share per session and one in all (429 past it).
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bridge/bridge_dispatch.hpp"
#include "bridge/bridge_parameters.hpp"
#include "bridge/bridge_records.hpp"
#include "bridge/instance_records.hpp"
#include "bridge/tool_bridge.hpp"
#include "core/app_state.hpp"
#include "core/database.hpp"
#include "core/ids.hpp"
#include "core/outward_text.hpp"
#include "core/tessellar_paths.hpp"
#include "json/api.hpp"
#include "json/text_reader.hpp"
#include "json/tree_text.hpp"
#include "json/writer.hpp"
#include "live/live_seams.hpp"
#include "pi/provider_relay.hpp"
#include "platform/body_executor.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/http_client.hpp"
#include "platform/http_client_loop.hpp"
#include "platform/http_server.hpp"
#include "platform/scheduler.hpp"

namespace tessellar::bridge {

namespace http_server = platform::http_server;
namespace asio = http_server::asio;
namespace beast = http_server::beast;
namespace http = http_server::http;
using tcp = http_server::tcp;

namespace {

constexpr std::string_view app_version = "0.1.0";
constexpr auto heartbeat_every = std::chrono::seconds(5);
// The headers of a diagnostics read by an agent process: its client id and its secret.
constexpr std::string_view client_header = "X-Tessellar-Bridge-Client";
constexpr std::string_view token_header = "X-Tessellar-Bridge-Token";
// The route of the model relay: /relay/<provider>/<the provider's own path>.
constexpr std::string_view relay_prefix = "/relay/";
constexpr std::size_t invoke_body_bytes = 4 << 20;
constexpr std::size_t relay_body_bytes = 64 << 20;
// Relayed model calls under way at once: a lane's Pi makes one at a time (a few with its helpers); all of them together
// stay well within the bridge's connections, so that its own calls always find one.
constexpr std::size_t relay_calls_per_session = 8;
constexpr std::size_t relay_calls_in_all = 64;
// What all relayed bodies held whole may take together (a body streams upstream unless a model's own headers depend
// on it).
constexpr std::size_t relay_whole_bodies_bytes = 256 << 20;
// A relayed body this short that came with its head goes upstream with the request's own head.
constexpr std::size_t relay_body_with_head = 64 << 10;
// What of one read of an answer is kept before it goes out, at most.
constexpr std::size_t relay_kept_piece_bytes = 64 << 10;

// How long a header, or a body, may take to arrive; TESSELLAR_BRIDGE_READ_TIMEOUT_SECONDS shortens it for tests.
std::chrono::seconds read_time_limit() {
  if (const auto value = platform::env_text("TESSELLAR_BRIDGE_READ_TIMEOUT_SECONDS")) {
    const int seconds = std::atoi(value->c_str());
    if (seconds > 0) return std::chrono::seconds(seconds);
  }
  return std::chrono::seconds(10);
}

struct Answer {
  http::status status = http::status::bad_request;
  std::string body;
};

std::string error_body(std::string_view text) {
  nlohmann::json error = std::string(text);
  return "{\"success\":false,\"error\":" + error.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}";
}

Answer failure(std::string_view text) {
  return {http::status::bad_request, error_body(text)};
}

Answer success(const nlohmann::json& data) {
  try {
    return {http::status::ok,
            "{\"success\":true,\"data\":" + data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}"};
  } catch (...) {
    return {http::status::ok, "{\"success\":false,\"error\":\"serialization failed\"}"};
  }
}

// A value that holds its dumped text is sent as it stands, unparsed.
Answer success(const json::JsonValue& data) {
  const auto text = data.dumped_text();
  if (!text) return success(data.get());
  constexpr std::string_view head = "{\"success\":true,\"data\":";
  std::string body;
  body.reserve(head.size() + text->size() + 1);
  body += head;
  body += *text;
  body.push_back('}');
  return {http::status::ok, std::move(body)};
}

// ---- one request ----------------------------------------------------------------------------------------------

Answer status_answer(ToolBridgeConfig& bridge, const http::request<http::string_body>& request) {
  const auto client = request.find(client_header);
  const auto token = request.find(token_header);
  const bool authorized = client != request.end() && token != request.end() &&
                          bridge.client_secret_matches(client->value(), token->value());
  if (!authorized) {
    // The health body the stale-instance probe looks for, and nothing else.
    return success({{"service", bridge_service_name}, {"instanceId", bridge.instance_id()}});
  }
  try {
    return success(json::to_value(bridge.diagnostics_for_client(client->value())).get());
  } catch (const std::exception& error) {
    return failure(fmt::format("Unable to serialize bridge diagnostics: {}", error.what()));
  }
}

// The audit object of a call whose secret opens no binding.
constexpr std::string_view unbound_object = "none";

// The command a body that is no request names, for its audit line; none when it names none.
std::string claimed_command(const std::string& body) {
  const auto tree = json::parse_tree_or_discarded(body);
  if (!tree.is_object()) return {};
  const auto command = tree.find("command");
  return command != tree.end() && command->is_string() ? command->get<std::string>() : std::string();
}

// The failure as an agent may see it (the model reads it as a tool result): quoted values capped, no internals.
Answer outward_failure(std::string_view text, const std::string& body) {
  // The body read again: a long value it quotes is capped, and a path it sent is the caller's own to see.
  return failure(core::outward_error_text(text, json::parse_tree_or_discarded(body)));
}

// `app` is none until start-up attaches the application, and then no secret opens a binding.
Answer invoke_answer(ToolBridgeConfig& bridge, const core::AppHandle* app, const std::string& body) {
  // A body that is no request carries no secret to check: it is refused unauthenticated.
  if (!json::valid_utf8(body.data(), body.data() + body.size())) {
    audit_bridge_refusal(bridge, {}, std::nullopt, std::nullopt, unbound_object);
    return failure("Unable to read tool bridge request: stream did not contain valid UTF-8");
  }
  auto parsed = json::read_body<ToolBridgeRequest>(body);
  if (!parsed) {
    audit_bridge_refusal(bridge, claimed_command(body), std::nullopt, std::nullopt, unbound_object);
    return outward_failure(fmt::format("Unable to parse tool bridge request: {}", parsed.error().message), body);
  }
  ToolBridgeRequest& request = *parsed;

  auto binding = bridge.authenticate(request);
  if (!binding) {
    // Every refusal is audited, a secret that opens nothing (a replay after its binding was pruned) included.
    const auto& refusal = binding.error();
    audit_bridge_refusal(bridge, request.command, refusal.actor, std::nullopt,
                         refusal.session_id ? "session:" + *refusal.session_id : std::string(unbound_object));
    if (!refusal.tracked) return outward_failure(refusal.text, body);
  }

  if (request.bridge_instance_id && *request.bridge_instance_id != bridge.instance_id()) {
    bridge.log_bridge_event("warn", "tool.bridge.instance_mismatch",
                            fmt::format("Client {} reported bridge instance {} but current instance is {}",
                                        optional_text_form(request.client_id),
                                        optional_text_form(request.bridge_instance_id), bridge.instance_id()));
  }
  const auto started = std::chrono::system_clock::now();
  auto record = binding
                    ? bridge.record_request_start(request, (*binding)->session_id, (*binding)->actor, started)
                    : bridge.record_request_start(request, binding.error().session_id, binding.error().actor, started);
  auto finish = [&](BridgeResult result) {
    // The whole milliseconds between the two stamps, as their texts give them, without reading the texts back.
    const auto finished = std::chrono::system_clock::now();
    using std::chrono::floor;
    using std::chrono::milliseconds;
    record.finished_at = core::format_iso(finished);
    record.duration_ms = (floor<milliseconds>(finished) - floor<milliseconds>(started)).count();
    record.success = result.has_value();
    if (!result) record.error = result.error().text;
    bridge.record_request_finish(std::move(record));
    return result ? success(*result) : outward_failure(result.error().text, body);
  };

  if (!binding) return finish(core::failure(core::FailureCode::forbidden, binding.error().text));
  if (!app) return finish(core::failure(core::FailureCode::forbidden, std::string(invalid_token_text)));
  auto db = core::open_connection();
  if (!db) return finish(std::unexpected(std::move(db.error())));
  // The identity kept with the secret, unless a row it was read from has changed since; else read now, the count
  // taken first so that a change committed during the read makes the next call read again.
  const ClientBinding& bound = **binding;
  const auto& actor = *bound.actor;
  const auto changes = caller_identity_changes(actor);
  auto identity = bound.identity_changes == changes ? bound.identity : nullptr;
  if (!identity) {
    if (auto read = read_caller_identity(*db, actor, request.session_id); read && *read) {
      identity = std::make_shared<const CallerIdentity>(std::move(**read));
      bridge.keep_identity(bound.client_id, bound.secret, changes, identity);
    }
  }
  return finish(invoke_bridge_command(*app, bridge, *db, request.command, actor, request.session_id,
                                      std::move(request.payload), identity.get()));
}

// ---- the server -----------------------------------------------------------------------------------------------

struct Server {
  std::shared_ptr<ToolBridgeConfig> bridge;
  http_server::Limits limits;
  asio::io_context io{1};
  std::optional<tcp::acceptor> acceptor;
  std::shared_ptr<http_server::Listener> listener;
  std::thread loop;
  http_server::MoreLoops more_loops;
  // Where a relayed call's target is resolved when that may wait (a credential command, a sign-in refresh), so that no
  // loop, and no lane's calls on it, waits with it.
  asio::thread_pool resolvers{4};
  std::size_t max_queued = 256;
  // The calls taken and not yet answered, running or waiting for the executor.
  std::atomic<std::size_t> queued{0};
  std::atomic<bool> stopping{false};

  // Held by a call taken from the loop; its end, answered or dropped unrun, gives the place back.
  struct Taken {
    Server& server;
    ~Taken() {
      server.queued.fetch_sub(1);
      server.queued.notify_all();
    }
  };

  // The relayed model calls under way, each on its connection's loop (an answer may stream for minutes, longer than a
  // worker of the doors may be held), within a share per session and one in all, so that one lane holding calls open
  // leaves the others theirs and the bridge its own calls.
  struct Relays {
    std::mutex mutex;
    std::stop_source stop;
    std::map<std::string, std::size_t, std::less<>> by_session;
    std::size_t in_all = 0;
    // The sessions whose refusal was logged since they last had no call under way: one line per flood.
    std::set<std::string, std::less<>> refusal_logged;
    // The bytes of the bodies held whole (only for a model whose own headers depend on the body): bounded in all.
    std::atomic<std::size_t> held_whole{0};
  } relays;

  // A relayed call's place in the shares, given back at its end.
  struct RelayPlace {
    Server& server;
    std::string session;
    ~RelayPlace() {
      std::lock_guard lock(server.relays.mutex);
      --server.relays.in_all;
      const auto found = server.relays.by_session.find(session);
      if (--found->second > 0) return;
      server.relays.by_session.erase(found);
      server.relays.refusal_logged.erase(session);
    }
  };

  // A place for a call of `session`, or the refusal's words.
  std::variant<std::unique_ptr<RelayPlace>, std::string> take_relay_place(const std::string& session) {
    std::string refused;
    bool first_refusal = false;
    {
      std::lock_guard lock(relays.mutex);
      auto& held = relays.by_session[session];
      if (held >= relay_calls_per_session) {
        refused = fmt::format(
            "Too many model calls at once: this session has {} under way through the relay, its most; retry when one "
            "ends",
            held);
      } else if (relays.in_all >= relay_calls_in_all) {
        refused = fmt::format(
            "Too many model calls at once: the relay carries {}, its most for all sessions; retry when one ends",
            relays.in_all);
      } else {
        ++held;
        ++relays.in_all;
        return std::make_unique<RelayPlace>(*this, session);
      }
      if (held == 0) relays.by_session.erase(session);
      first_refusal = relays.refusal_logged.insert(session).second;
    }
    if (first_refusal)
      bridge->log_bridge_event(
          "warn", "tool.bridge.relay.refused",
          fmt::format("Session {}: {} (further refusals are not logged until its calls end)", session, refused));
    return refused;
  }

  // The loop ends here, and the calls under way with it: what still waits for the executor is dropped unanswered.
  // The server itself stays (lives as long as the process), refusing nothing more since nothing reads.
  void stop() {
    stopping = true;
    relays.stop.request_stop();
    io.stop();
    more_loops.stop();
    if (loop.joinable() && loop.get_id() != std::this_thread::get_id()) loop.join();
    more_loops.join();
    resolvers.stop();
    resolvers.join();
    for (auto left = queued.load(); left != 0; left = queued.load()) queued.wait(left);
  }
};

// Set while a call runs on this thread: the call of a request that was read on this thread as the answer went out
// (the client asked again at once) waits here, to run after it on the same worker rather than wake another.
thread_local std::function<void()>* next_call_here = nullptr;

// Runs a call, then each call it left to run next here.
void run_calls_here(std::function<void()> call) {
  struct Here {
    std::function<void()> next;
    std::function<void()>* outer = std::exchange(next_call_here, &next);
    ~Here() { next_call_here = outer; }
  } here;
  while (call) {
    call();
    call = std::exchange(here.next, nullptr);
  }
}

class BridgeConnection : public http_server::Connection {
 public:
  BridgeConnection(Server& server, tcp::socket socket, http_server::ConnectionSlot slot)
      : http_server::Connection(std::move(socket), std::move(slot), server.limits), server_(server) {
    serve_on_sender_ = true;
    // A client that calls again as soon as it has its answer is served without waking the loop.
    next_request_wait_ = std::chrono::milliseconds(1);
  }

 private:
  void on_refusal(const http_server::Refusal& refusal, const beast::error_code&, bool) override {
    send(refusal.status, error_body(refusal.text), false);
  }

  void on_header() override {
    const auto& header = reader_.header();
    version_ = header.version();
    keep_alive_ = header.keep_alive();
    if (auto bad = http_server::malformed(header)) return send(bad->status, error_body(bad->text), false);
    const bool status = header.method() == http::verb::get && header.target() == "/status";
    const bool invoke = header.method() == http::verb::post && header.target() == "/invoke";
    const bool relay = (header.method() == http::verb::post || header.method() == http::verb::get) &&
                       header.target().starts_with(relay_prefix);
    if (!status && !invoke && !relay) {
      // The body of a request no route serves is never read: the connection ends after the answer.
      return send(http::status::bad_request, error_body("Unsupported route"), reader_.complete() && keep_alive_);
    }
    relay_ = relay;
    // A model request carries the whole conversation; a tool call is small.
    reader_.body_limit(relay ? relay_body_bytes : invoke_body_bytes);
    if (invoke || relay) {
      // Only a process of this machine that named the bridge's own address: no page of a browser, which would
      // send its Origin, and no name that rebinds to loopback.
      const std::string_view own = std::string_view(server_.bridge->url()).substr(std::string_view("http://").size());
      const auto origin = header[http::field::origin];
      const auto fetch_site = header["Sec-Fetch-Site"];
      std::optional<std::pair<http::status, std::string_view>> refused;
      const auto host = header[http::field::host];
      if (host != own && host != own.substr(0, own.rfind(':'))) {
        refused.emplace(http::status::misdirected_request, "Unknown host");
      } else if ((!origin.empty() && origin != server_.bridge->url()) ||
                 (!fetch_site.empty() && fetch_site != "same-origin" && fetch_site != "none")) {
        refused.emplace(http::status::forbidden, "Cross-origin requests are refused");
      }
      if (refused) {
        audit_bridge_refusal(*server_.bridge, {}, std::nullopt, std::nullopt, unbound_object);
        return send(refused->first, error_body(refused->second), false);
      }
      if (relay) {
        // No body of a caller without a live key, or over its share, is read.
        RelayCall call;
        for (const auto& field : header) call.headers.emplace_back(field.name_string(), field.value());
        auto key = pi::find_relay_key(call.headers);
        if (!key)
          return send(http::status::unauthorized, error_body("The relay key is missing or no longer valid"), false);
        auto place = server_.take_relay_place(key->grant->session_id);
        if (auto* refused = std::get_if<std::string>(&place))
          return send(http::status::too_many_requests, error_body(*refused), false);
        call.place = std::move(std::get<0>(place));
        call.get = header.method() == http::verb::get;
        call.target = header.target();
        const auto length = reader_.content_length();
        call.declared_length = length && !header.chunked();
        if (call.declared_length) call.length = *length;
        call.key = std::move(*key);
        relay_call_ = std::move(call);
      }
      const auto expect = header.find(http::field::expect);
      if (expect != header.end() && beast::iequals(expect->value(), "100-continue")) {
        back_in_loop();
        // Through the servers' one compiled writer: an HTTP write of its own would be built again for this body type.
        http_server::send_answer(
            stream_, stream_.get_executor(), std::make_shared<Response>(http::status::continue_, version_),
            [self = shared(this)](beast::error_code ec) {
              if (ec) return self->close();
              self->read_request();
            },
            server_.limits.write_timeout);
        return;
      }
    }
    read_request();
  }

  void read_request() {
    if (relay_) return relay();
    read_body([self = shared(this)](Request request) { self->answer(std::move(request)); });
  }

  // A relayed request as its header gave it, with its place in the relay's shares.
  struct RelayCall {
    pi::RelayHeaders headers;
    pi::RelayKey key;  // found once, at the request's head
    std::unique_ptr<Server::RelayPlace> place;
    bool get = false;
    std::string target;
    bool declared_length = false;
    std::uint64_t length = 0;
  };

  // A model request of a confined Pi, sent on with the real credential from the connection's own loop: its body
  // upstream as it arrives, the answer back as it comes, in the answer's own framing. Each side waits on its peer
  // (the body on the caller, the answer on the caller taking it) without a thread or a hand-off between threads.
  void relay() {
    back_in_loop();
    // Each piece of the answer goes as it comes: no wait for an acknowledgement of the one before, which held the end
    // of a stream back 40 ms. Set once a connection, not at each of its calls.
    if (!no_delay_) {
      beast::error_code ignored;
      stream_.socket().set_option(tcp::no_delay(true), ignored);
      no_delay_ = true;
    }
    auto run = std::make_shared<RelayRun>(std::move(*relay_call_), stream_.get_executor(), server_);
    relay_call_.reset();
    asio::dispatch(stream_.get_executor(), [self = shared(this), run] { self->relay_start(run); });
  }

  // The answer's framing as the provider sent it: its declared length, else chunks (a cut then shows as one).
  enum class Framing { none, length, chunks, close };

  // A relayed call under way, on the connection's loop.
  struct RelayRun {
    RelayRun(RelayCall taken, const asio::any_io_executor& loop, Server& server)
        : call(std::move(taken)),
          body_timer(loop),
          write_timer(loop),
          body_left(server.limits.read_timeout),
          held(server.relays.held_whole) {}
    ~RelayRun() { held -= counted; }
    RelayCall call;
    std::string provider;
    pi::RelayTarget target;
    std::shared_ptr<platform::LoopRequest> upstream;
    asio::steady_timer body_timer, write_timer;
    // The body must come whole within the read time, as any request's; only the time spent waiting for the caller
    // counts, not the time the provider takes to take it.
    std::chrono::steady_clock::duration body_left;
    beast::error_code body_failed;
    bool body_read = false, waiting_body = false;
    std::uint64_t body_bytes = 0;
    // The body held whole, only for a model whose own headers depend on it, within what all such bodies may take.
    bool held_whole = false;
    std::string whole;
    // Of a body that goes upstream as it comes: what of it came with its head, sent first.
    std::size_t whole_from = 0;
    std::size_t counted = 0;
    std::atomic<std::size_t>& held;
    Framing framing = Framing::close;
    bool head_sent = false, caller_left = false, ended = false, cut = false, waiting_write = false;
    // Its target may wait to be resolved: resolved off the loop.
    bool waits = false;
    // What the caller's socket has not taken yet of the answer; the next piece waits until it has.
    std::string unsent;
    std::size_t unsent_from = 0;
    // When the caller was last looked for: a call just read has one.
    std::chrono::steady_clock::time_point looked = std::chrono::steady_clock::now();
  };

  void relay_start(const std::shared_ptr<RelayRun>& run) {
    RelayCall& call = run->call;
    const std::string_view path = std::string_view(call.target).substr(relay_prefix.size());
    const auto slash = path.find_first_of("/?");
    const std::string_view provider = path.substr(0, slash);
    const bool named = !provider.empty() && std::ranges::all_of(provider, [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
    });
    if (!named) return send(http::status::not_found, error_body("Unknown provider"), false);
    run->provider = provider;
    run->body_read = call.get || (call.declared_length && call.length == 0);
    const std::string_view rest = slash == std::string_view::npos ? "" : path.substr(slash);
    if (auto at_hand = pi::relay_target_at_hand(call.key, provider, rest, call.headers))
      return relay_resolved(run, std::move(*at_hand));
    run->waits = true;
    off_loop([run, rest = std::string(rest)](BridgeConnection& self) {
      auto found = pi::relay_target(run->call.key, run->provider, rest, run->call.headers, {});
      return [&self, run, found = std::move(found)]() mutable { self.relay_resolved(run, std::move(found)); };
    });
  }

  // Runs `work` on the server's resolvers, then what it gives back on this connection's loop. A caller gone meanwhile
  // is found there, as on the loop; its place goes back with its run.
  template <typename Work>
  void off_loop(Work work) {
    asio::post(server_.resolvers, [self = shared(this), work = std::move(work)]() mutable {
      auto then = work(*self);
      auto loop = self->stream_.get_executor();
      asio::post(loop, [self = std::move(self), then = std::move(then)]() mutable { then(); });
    });
  }

  void relay_resolved(const std::shared_ptr<RelayRun>& run, core::Outcome<pi::RelayTarget> found) {
    if (!found) {
      // forbidden: no live key (401); invalid: what the key does not open (403).
      const auto status = found.error().code == core::FailureCode::forbidden   ? http::status::unauthorized
                          : found.error().code == core::FailureCode::invalid   ? http::status::forbidden
                          : found.error().code == core::FailureCode::not_found ? http::status::not_found
                                                                               : http::status::bad_gateway;
      return send(status, error_body(found.error().text), false);
    }
    run->target = std::move(*found);
    if (run->target.needs_body && !run->body_read) return relay_read_whole(run);
    relay_go(run);
  }

  // The body's next piece as far as it has come: `later` when none has, none when it could not be read.
  std::optional<std::size_t> relay_body_piece(RelayRun& run, char* into, std::size_t room) {
    if (run.body_failed) return std::nullopt;
    if (run.body_read) return 0;
    beast::error_code failed;
    // Due already: a read that would wait says so at once.
    const std::size_t got = reader_.read_body_piece(stream_, into, room, {}, failed);
    if (failed == beast::error::timeout) return platform::LoopRequest::later;
    if (failed) {
      run.body_failed = failed;
      return std::nullopt;
    }
    run.body_bytes += got;
    // A declared length is not asked for again once it has come.
    if (got == 0 || (run.call.declared_length && run.body_bytes == run.call.length)) run.body_read = true;
    return got;
  }

  // Goes on with the body once more of it has come, or once its time is out.
  void relay_wait_for_body(const std::shared_ptr<RelayRun>& run) {
    if (run->waiting_body) return;
    run->waiting_body = true;
    const auto began = std::chrono::steady_clock::now();
    run->body_timer.expires_after(run->body_left);
    run->body_timer.async_wait([self = shared(this), run](const beast::error_code& ec) {
      if (ec || !run->waiting_body) return;
      run->body_failed = beast::error::timeout;
      beast::error_code ignored;
      self->stream_.socket().cancel(ignored);
    });
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared(this), run, began](const beast::error_code& ec) {
      run->waiting_body = false;
      run->body_timer.cancel();
      run->body_left -= std::chrono::steady_clock::now() - began;
      if (!self->stream_.socket().is_open()) return;
      if (ec && !run->body_failed) run->body_failed = ec;
      if (run->upstream) return run->upstream->resume();
      self->relay_read_whole(run);
    });
  }

  // Only when a model's own headers depend on it is the body read whole before the request goes on, within what all
  // bodies held whole may take.
  void relay_read_whole(const std::shared_ptr<RelayRun>& run) {
    const RelayCall& call = run->call;
    const auto count = [&](std::size_t bytes) {
      if (run->held.fetch_add(bytes) + bytes > relay_whole_bodies_bytes) {
        run->held -= bytes;
        return false;
      }
      run->counted += bytes;
      return true;
    };
    const auto over_share = [&] {
      send(http::status::too_many_requests,
           error_body("Too many large model calls at once: the relay holds as many request bodies as it may; retry "
                      "when one ends"),
           false);
    };
    if (!run->held_whole) {
      run->held_whole = true;
      if (call.declared_length && !count(call.length)) return over_share();
      if (call.declared_length) run->whole.reserve(call.length);
    }
    constexpr std::size_t piece = 64 << 10;
    while (!run->body_read) {
      const std::size_t at = run->whole.size();
      // A declared body is read into the room made for it, never past it (a last piece past it would double it); a
      // chunked one counts the room it grows to, before it grows, not only what came.
      const std::size_t room = call.declared_length ? std::min<std::uint64_t>(piece, call.length - at) : piece;
      if (!call.declared_length && at + room > run->whole.capacity()) {
        const std::size_t grown = std::max(at + room, 2 * run->whole.capacity());
        if (!count(grown - std::min(grown, run->counted))) return over_share();
        run->whole.reserve(grown);
      }
      run->whole.resize(at + room);
      const auto got = relay_body_piece(*run, run->whole.data() + at, room);
      run->whole.resize(at + (got && *got != platform::LoopRequest::later ? *got : 0));
      if (!got) return refuse_relay_body(run->body_failed);
      if (*got == platform::LoopRequest::later) return relay_wait_for_body(run);
    }
    if (!run->waits) {
      pi::add_relay_model_headers(run->target, call.key, run->provider, run->whole);
      return relay_go(run);
    }
    off_loop([run](BridgeConnection& self) {
      pi::add_relay_model_headers(run->target, run->call.key, run->provider, run->whole);
      return [&self, run] { self.relay_go(run); };
    });
  }

  void relay_go(const std::shared_ptr<RelayRun>& run) {
    RelayCall& call = run->call;
    platform::HttpRequest upstream{.method = call.get ? "GET" : "POST",
                                   .url = std::move(run->target.url),
                                   .headers = std::move(run->target.headers),
                                   .body = {},
                                   .timeout = std::chrono::hours(2),
                                   .cancel = server_.relays.stop.get_token()};
    platform::LoopRequest::Calls calls;
    if (!run->held_whole && !call.get && call.declared_length && call.length <= relay_body_with_head) {
      // A short body has come with its head, as a client sends it: it goes upstream with the request's head, in one
      // write, rather than after it in a second. What has not come yet goes on as it comes.
      run->whole.resize(call.length);
      std::size_t at = 0;
      for (std::optional<std::size_t> got; at < call.length; at += *got) {
        got = relay_body_piece(*run, run->whole.data() + at, call.length - at);
        if (!got) return refuse_relay_body(run->body_failed);
        if (*got == platform::LoopRequest::later || *got == 0) break;
      }
      run->whole.resize(at);
      run->held_whole = run->body_read;
    }
    if (run->held_whole) {
      upstream.body = std::move(run->whole);
    } else if (!call.get) {
      calls.body_source = [self = shared(this), run](char* into, std::size_t room) -> std::optional<std::size_t> {
        if (run->whole_from < run->whole.size()) {
          const std::size_t taken = std::min(room, run->whole.size() - run->whole_from);
          std::memcpy(into, run->whole.data() + run->whole_from, taken);
          run->whole_from += taken;
          return taken;
        }
        const auto got = self->relay_body_piece(*run, into, room);
        if (got && *got == platform::LoopRequest::later) self->relay_wait_for_body(run);
        return got;
      };
      if (call.declared_length) upstream.body_size = call.length;
    }
    // Looked at a few times a second, not at every turn of the transfer.
    upstream.still_wanted = [self = shared(this), run] {
      const auto now = std::chrono::steady_clock::now();
      if (now - run->looked < std::chrono::milliseconds(100)) return true;
      run->looked = now;
      return !self->caller_gone();
    };
    calls.on_head = [self = shared(this), run](long status, const std::vector<std::string>& lines) {
      return self->relay_head(run, status, lines);
    };
    // The pieces of one read of the answer are kept and go out together at its end, in one write.
    calls.on_body = [self = shared(this), run](std::string_view piece) {
      using Piece = platform::LoopRequest::Piece;
      if (run->caller_left) return Piece::stop;
      if (run->framing == Framing::none || piece.empty()) return Piece::taken;
      if (run->waiting_write) return Piece::later;
      if (run->framing == Framing::chunks) {
        char size[24];
        const int size_bytes = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        run->unsent.append(size, static_cast<std::size_t>(size_bytes)).append(piece).append("\r\n");
      } else {
        run->unsent.append(piece);
      }
      if (run->unsent.size() - run->unsent_from >= relay_kept_piece_bytes) self->relay_send_kept(run);
      return run->caller_left ? Piece::stop : Piece::taken;
    };
    calls.read_end = [self = shared(this), run] {
      if (!run->waiting_write) self->relay_send_kept(run);
    };
    calls.done = [self = shared(this), run](const std::expected<void, platform::HttpFailure>& done) {
      self->relay_done(run, done);
    };
    run->upstream = platform::start_loop_request(stream_.get_executor(), std::move(upstream), std::move(calls));
  }

  bool relay_head(const std::shared_ptr<RelayRun>& shared_run, long status, const std::vector<std::string>& lines) {
    RelayRun& run = *shared_run;
    // A provider that asks for a wait before the next try: the lane held on this failure waits as long.
    if (auto wait = pi::relay_retry_after(status, lines)) pi::note_relay_retry_after(run.target.session_id, *wait);
    const auto name_of = [](const std::string& line) { return std::string_view(line).substr(0, line.find(':')); };
    const auto has = [&](std::string_view field) {
      return std::ranges::any_of(lines, [&](const auto& line) { return beast::iequals(name_of(line), field); });
    };
    const bool chunked = has("transfer-encoding"), length = has("content-length");
    std::string& head = run.unsent;
    head.reserve(256 + 64 * lines.size());
    head.append("HTTP/1.1 ").append(std::to_string(status)).append(" ");
    head.append(platform::standard_reason_phrase(status)).append("\r\n");
    for (const auto& line : lines) {
      const std::string_view name = name_of(line);
      if (name.size() == line.size() || beast::iequals(name, "connection") ||
          beast::iequals(name, "transfer-encoding") || beast::iequals(name, "keep-alive") ||
          beast::iequals(name, "set-cookie") || (chunked && beast::iequals(name, "content-length")))
        continue;
      head.append(line).append("\r\n");
    }
    if (status == 204 || status == 304 || status < 200) {
      run.framing = Framing::none;
    } else if (length && !chunked) {
      run.framing = Framing::length;
    } else if (version_ >= 11) {
      run.framing = Framing::chunks;
      head.append("Transfer-Encoding: chunked\r\n");
    }
    if (run.framing == Framing::close || !keep_alive_) head.append("Connection: close\r\n");
    head.append("\r\n");
    run.head_sent = true;
    relay_flush(run);
    if (!run.unsent.empty()) relay_wait_to_send(shared_run);
    return !run.caller_left;
  }

  // What is kept of the answer onto the caller's socket as far as it takes it now; it waits for the socket to take
  // the rest.
  void relay_send_kept(const std::shared_ptr<RelayRun>& run) {
    relay_flush(*run);
    if (!run->caller_left && !run->unsent.empty()) relay_wait_to_send(run);
  }

  // What the socket takes of `parts` now, without waiting.
  std::size_t relay_send(RelayRun& run, iovec* parts, std::size_t count) {
    const int fd = stream_.socket().native_handle();
    std::size_t sent = 0, first = 0;
    while (first < count) {
      msghdr message{};
      message.msg_iov = parts + first;
      message.msg_iovlen = count - first;
      const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n < 0) {
        run.caller_left = true;
        break;
      }
      sent += static_cast<std::size_t>(n);
      for (auto left = static_cast<std::size_t>(n); first < count && left > 0;) {
        const std::size_t taken = std::min(left, parts[first].iov_len);
        parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + taken;
        parts[first].iov_len -= taken;
        left -= taken;
        if (parts[first].iov_len == 0) ++first;
      }
      while (first < count && parts[first].iov_len == 0) ++first;
    }
    return sent;
  }

  // What is kept of the answer, as far as the socket takes it now; it waits for the socket to take the rest.
  void relay_flush(RelayRun& run) {
    iovec rest{run.unsent.data() + run.unsent_from, run.unsent.size() - run.unsent_from};
    if (rest.iov_len > 0) run.unsent_from += relay_send(run, &rest, 1);
    if (run.unsent_from < run.unsent.size() && !run.caller_left) return;
    run.unsent.clear();
    run.unsent_from = 0;
  }

  // Goes on once the caller has taken what is kept, at most the write time; a caller that never does has left.
  void relay_wait_to_send(const std::shared_ptr<RelayRun>& run) {
    if (run->waiting_write) return;
    run->waiting_write = true;
    run->write_timer.expires_after(server_.limits.write_timeout);
    run->write_timer.async_wait([self = shared(this), run](const beast::error_code& ec) {
      if (ec || !run->waiting_write) return;
      run->caller_left = true;
      beast::error_code ignored;
      self->stream_.socket().cancel(ignored);
    });
    stream_.socket().async_wait(tcp::socket::wait_write, [self = shared(this), run](const beast::error_code& ec) {
      run->waiting_write = false;
      run->write_timer.cancel();
      if (!self->stream_.socket().is_open()) return;
      if (ec) run->caller_left = true;
      if (!run->caller_left) self->relay_flush(*run);
      if (!run->caller_left && !run->unsent.empty()) return self->relay_wait_to_send(run);
      if (run->ended) return self->relay_end(run);
      if (run->upstream) run->upstream->resume();
    });
  }

  void relay_done(const std::shared_ptr<RelayRun>& run, const std::expected<void, platform::HttpFailure>& done) {
    run->body_timer.cancel();
    if (!stream_.socket().is_open()) return;
    if (!done && !run->head_sent) {
      if (run->body_failed) return refuse_relay_body(run->body_failed);
      // A caller that left gets nothing more.
      if (run->caller_left || caller_gone()) return close();
      return send(http::status::bad_gateway, error_body("The provider could not be reached: " + done.error().message),
                  false);
    }
    if (run->caller_left) return close();
    run->ended = true;
    // A cut answer reaches the caller cut: what came of it, then the connection ends without the answer's end.
    run->cut = !done;
    if (run->framing == Framing::chunks && !run->cut) run->unsent.append("0\r\n\r\n");
    // Else the wait for the socket to take what is kept ends the answer.
    if (!run->waiting_write) relay_send_kept(run);
    if (run->unsent.empty()) relay_end(run);
  }

  void relay_end(const std::shared_ptr<RelayRun>& run) {
    if (run->caller_left || run->cut) return close();
    run->call.place.reset();
    if (keep_alive_ && run->body_read && run->framing != Framing::close) return read();
    http_server::lingering_close(stream_, shared(this));
  }

  // Whether the caller has gone (closed its end, or the connection broke).
  bool caller_gone() {
    pollfd polled{stream_.socket().native_handle(), POLLRDHUP, 0};
    return ::poll(&polled, 1, 0) > 0 && (polled.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  // The answer to a relayed body that could not be read: a caller that left gets none.
  void refuse_relay_body(const beast::error_code& failed) {
    const auto refusal = http_server::refusal_for(failed);
    if (!refusal) return close();
    send(refusal->status, error_body(refusal->text), false);
  }

  void answer(Request request) {
    if (server_.queued.fetch_add(1) >= server_.max_queued) {
      server_.queued.fetch_sub(1);
      return send(http::status::service_unavailable, error_body("Tool bridge is busy"), false);
    }
    // Until start-up attaches the application no secret opens a binding: such a call is only refused, at once.
    const core::AppHandle* app = server_.bridge->clone_app_handle();
    const bool request_is_status = request.method() == http::verb::get;
    // The request and its place in the queue in one block, made once for the call.
    struct Held {
      Held(Request request, Server& server) : request(std::move(request)), taken{server} {}
      Request request;
      Server::Taken taken;
    };
    auto call = [self = shared(this), app, held = std::make_shared<Held>(std::move(request), server_)] {
      Server& server = self->server_;
      if (server.stopping) return;
      const Request& request = held->request;
      Answer answer;
      try {
        answer = request.method() == http::verb::get ? status_answer(*server.bridge, request)
                                                     : invoke_answer(*server.bridge, app, request.body());
      } catch (const std::exception& error) {
        answer = failure(error.what());
      }
      self->send(answer.status, std::move(answer.body), self->keep_alive_);
    };
    if (next_call_here != nullptr && !*next_call_here) {
      *next_call_here = std::move(call);
      return;
    }
    // Run in place, each request read there after the one before rather than inside its call: a call refused at
    // once, and a health answer, which reads nothing but the bridge's own state and needs no worker.
    if (app == nullptr || request_is_status) return run_calls_here(std::move(call));
    app->state().bodies().post([call = std::move(call)]() mutable { run_calls_here(std::move(call)); });
  }

  // Any thread: while a request is being answered nothing else runs on the connection.
  void send(http::status status, std::string body, bool keep_alive) {
    Response message(status, version_ ? version_ : 11);
    message.set(http::field::content_type, "text/plain; charset=UTF-8");
    message.keep_alive(keep_alive);
    message.body() = std::move(body);
    message.prepare_payload();
    http_server::Connection::send(std::move(message));
  }

  Server& server_;
  unsigned version_ = 11;
  bool keep_alive_ = false;
  bool relay_ = false;
  bool no_delay_ = false;
  std::optional<RelayCall> relay_call_;
};

BridgeInstanceRecord fresh_record(const ToolBridgeConfig& bridge) {
  BridgeInstanceRecord record;
  record.instance_id = bridge.instance_id();
  record.url = bridge.url();
  record.owner_pid = bridge.owner_pid();
  record.executable_path = current_executable_path();
  record.app_version = std::string(app_version);
  record.started_at = bridge.started_at();
  record.heartbeat_at = bridge.started_at();
  return record;
}

void schedule_heartbeat(platform::Scheduler& scheduler, std::weak_ptr<ToolBridgeConfig> weak) {
  scheduler.run_after(heartbeat_every, [&scheduler, weak] {
    auto bridge = weak.lock();
    if (!bridge) return;
    auto record = read_bridge_instance_record(bridge->metadata_path());
    BridgeInstanceRecord next = record ? std::move(*record) : fresh_record(*bridge);
    next.heartbeat_at = core::now_iso();
    (void)write_bridge_instance_record(bridge->metadata_path(), next);
    bridge->prune_bindings();
    schedule_heartbeat(scheduler, weak);
  });
}

// The live runtime's view of the bridge: the URL and instance, and one secret per spawned process.
class LiveBridge : public live::BridgeEnvironment {
 public:
  explicit LiveBridge(std::shared_ptr<ToolBridgeConfig> bridge) : bridge_(std::move(bridge)) {
    // Written where the bridge started (start_tool_bridge).
    if (auto root = core::default_tessellar_root())
      parameters_ = core::tessellar_pi_tool_parameters_path(*root).string();
  }
  std::string url() const override { return bridge_->url(); }
  std::string token() const override { return bridge_->token(); }
  std::string instance_id() const override { return bridge_->instance_id(); }
  std::string tool_parameters_path() const override { return parameters_; }
  std::string bind_client(std::string_view client_id, std::string_view session_id,
                          const std::optional<records::AuthorizationContext>& actor) override {
    return bridge_->bind_client(client_id, session_id, actor);
  }

 private:
  std::shared_ptr<ToolBridgeConfig> bridge_;
  std::string parameters_;
};

}  // namespace

core::Outcome<std::shared_ptr<ToolBridgeConfig>> start_tool_bridge() {
  const std::string instance_id = core::generate_uuid_id("bridge-instance");
  auto root = TESSELLAR_TRY(core::default_tessellar_root());
  const std::filesystem::path dir = root / "bridge";
  // Owner only: the records name this process and its address.
  if (auto made = platform::ensure_private_dir(dir); !made) {
    return core::with_context(made.error(),
                              fmt::format("Unable to create Tessellar bridge runtime dir {}", dir.string()));
  }

  auto server = std::make_unique<Server>();
  server->limits.body_bytes = relay_body_bytes;
  server->limits.read_timeout = read_time_limit();
  // Agent processes keep their connections: an idle one is closed after the read time, not sooner.
  server->limits.idle_timeout = server->limits.read_timeout;
  beast::error_code ec;
  server->acceptor.emplace(server->io);
  const tcp::endpoint wanted(asio::ip::make_address_v4("127.0.0.1"), 0);
  server->acceptor->open(wanted.protocol(), ec);
  if (!ec) server->acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) server->acceptor->bind(wanted, ec);
  if (!ec) server->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return core::failure(fmt::format("Unable to start Tessellar tool bridge server: {}", ec.message()));
  const auto local = server->acceptor->local_endpoint(ec);
  if (ec || !local.address().is_v4()) return core::failure("Unable to resolve Tessellar tool bridge address");
  const std::string url = fmt::format("http://{}:{}", local.address().to_string(), local.port());

  auto bridge = std::make_shared<ToolBridgeConfig>(url, instance_id, core::now_iso(), dir / (instance_id + ".json"),
                                                   static_cast<std::uint32_t>(::getpid()));
  auto events = TESSELLAR_TRY(cleanup_stale_bridge_instances(instance_id, bridge->metadata_path()));
  for (auto& event : events) bridge->push_cleanup_event(std::move(event));
  TESSELLAR_TRY(write_bridge_instance_record(bridge->metadata_path(), fresh_record(*bridge)));
  TESSELLAR_TRY(write_bridge_command_parameters(core::tessellar_pi_tool_parameters_path(root)));

  server->bridge = bridge;
  // The server lives as long as the process; stop_tool_bridge joins its threads.
  Server* running = server.release();
  running->more_loops.start();
  running->listener = std::make_shared<http_server::Listener>(
      *running->acceptor, running->limits,
      [running](tcp::socket socket, http_server::ConnectionSlot slot) {
        auto loop = socket.get_executor();
        asio::dispatch(loop, [connection = std::make_shared<BridgeConnection>(
                                  *running, std::move(socket), std::move(slot))] { connection->start(); });
      },
      [running] { return running->more_loops.next(running->io); });
  running->listener->start();
  running->loop = std::thread([running] { running->io.run(); });
  bridge->set_server_stop([running] { running->stop(); });
  return bridge;
}

void start_bridge_heartbeat(platform::Scheduler& scheduler, const std::shared_ptr<ToolBridgeConfig>& bridge) {
  schedule_heartbeat(scheduler, bridge);
}

void stop_tool_bridge(ToolBridgeConfig& bridge) {
  bridge.stop_server();
}

std::shared_ptr<live::BridgeEnvironment> live_bridge_environment(const std::shared_ptr<ToolBridgeConfig>& bridge) {
  return std::make_shared<LiveBridge>(bridge);
}

}  // namespace tessellar::bridge
