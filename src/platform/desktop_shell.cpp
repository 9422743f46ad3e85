/*
 * Serves the embedded interface, its commands and its events to the desktop windows over one
 * loopback port. DesktopShell::listen() makes the secret and binds the port, and run() then
 * accepts connections, does the set-up and blocks until an exit. HttpSession decides from the
 * header who is asking, then answers with a page, passes a posted command to the command handler
 * through an InvokeResponder, or hands its socket to a WsSession. A WsSession registers under its
 * window's label, where emit_window_event finds it and posts frames to its loop. They all share
 * ShellImpl: the window map is guarded by a mutex, while the secret and callbacks are read without
 * a lock and so must be set before run().
 */
#include "platform/desktop_shell.hpp"
#include "platform/result.hpp"

#include "platform/web_assets.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/encoding.hpp"
#include "platform/http_server.hpp"
#include "platform/websocket_writer.hpp"

namespace tessellar::platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = http_server::websocket;
using tcp = asio::ip::tcp;

namespace {

// The bridge script below spells out this header and both protocol names itself, so a change here
// needs the same change there.
constexpr std::string_view secret_header = "X-Tessellar-Secret";
constexpr std::string_view events_protocol = "tessellar";
constexpr std::string_view secret_protocol_prefix = "tessellar-secret.";
// A window that stops reading is dropped rather than holding an ever longer queue.
constexpr std::size_t max_queued_events = 1024;

// Gives the page its two doors: window.__TESSELLAR__.invoke(command, args) and window events as DOM CustomEvents.
constexpr std::string_view shell_js = R"js((() => {
  const found = /(?:^#|&)secret=([0-9a-f]{64})(?:&|$)/.exec(location.hash);
  const secret = found ? found[1] : "";
  const label = new URLSearchParams(location.search).get("window") || "main";
  async function invoke(command, args = {}) {
    const response = await fetch("/invoke", {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Tessellar-Secret": secret },
      body: JSON.stringify({ command, args }),
    });
    const answer = await response.json();
    if (answer.ok) return answer.result;
    throw answer.error;
  }
  function connect() {
    const socket = new WebSocket(`ws://${location.host}/events?window=${encodeURIComponent(label)}`,
                                 ["tessellar", "tessellar-secret." + secret]);
    socket.onmessage = (message) => {
      const { event, detail } = JSON.parse(message.data);
      window.dispatchEvent(new CustomEvent(event, { detail }));
    };
    socket.onclose = () => setTimeout(connect, 1000);
  }
  window.__TESSELLAR__ = { invoke, label, transport: "door" };
  connect();
})();
)js";

// 32 random bytes become 64 hex digits, the exact length the bridge script looks for in the page's
// fragment. The raw bytes are wiped once the text exists. Without random bytes there is no secret,
// and listen() fails rather than going on with a weak one.
std::optional<std::string> make_secret() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return std::nullopt;
  std::string hex = hex_lower(bytes.data(), bytes.size());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return hex;
}

// The sizes are compared first because CRYPTO_memcmp reads secret.size() bytes from both sides.
// Its running time does not depend on where the two differ, so timing does not tell how much of a
// guess was right.
bool same_secret(std::string_view given, std::string_view secret) {
  return given.size() == secret.size() && CRYPTO_memcmp(given.data(), secret.data(), secret.size()) == 0;
}

// The secret offered among the WebSocket subprotocols, if any.
std::string_view offered_secret(std::string_view protocols) {
  // Stays empty when no item carries the prefix. The result is a view, not a copy, so it is to be
  // used while the request's header lives.
  std::string_view secret;
  http_server::any_protocol(protocols, [&secret](std::string_view item) {
    if (!item.starts_with(secret_protocol_prefix)) return false;
    secret = item.substr(secret_protocol_prefix.size());
    return true;
  });
  return secret;
}

// Accepts 1 to 64 lower-case letters, digits, '-' and '_'. Upper case, '%' and '+' are refused, so
// "my%20window" is no label.
bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > 64) return false;
  for (char c : label) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The `window` query value of a target. Labels are plain names, so a value that would need decoding is refused.
std::optional<std::string> window_label(std::string_view query) {
  // A query without `window` means the main window, the same default the bridge script takes. The
  // last value wins: "window=a&window=b" gives "b", and "window=" gives an empty label, which is
  // refused.
  std::string label = "main";
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.starts_with("window=")) label = std::string(pair.substr(7));
  }
  if (!valid_label(label)) return std::nullopt;
  return label;
}

// An agent terminal window: labelled for its session, or asked for by its view.
bool agent_terminal_page(std::string_view query) {
  // An invalid label does not end the test: the `view` value may still match. That pair must match
  // whole, so "view=agent-terminal-2" does not count.
  const auto label = window_label(query);
  if (label && label->starts_with("agent-terminal-")) return true;
  while (!query.empty()) {
    const auto amp = query.find('&');
    if (query.substr(0, amp) == "view=agent-terminal") return true;
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
  }
  return false;
}

}  // namespace

// Shared by all copies of one responder. `answered` turns true once, so the first resolve or
// reject wins, whichever thread it comes from, and `deliver` runs at most once. `deliver` has to
// be set before a responder is handed out, since nothing guards it.
struct InvokeResponder::State {
  std::atomic<bool> answered{false};
  std::function<void(bool ok, std::string payload)> deliver;
};

class WsSession;
class HttpSession;

// Sessions hold a plain reference to this struct, so it must outlive their handlers; run() joins
// the further loops before it returns.
struct detail::ShellImpl {
  // Declared before the loop so that they outlive every handler the loop destroys.
  std::mutex windows_mutex;
  // Guarded by windows_mutex. The pointers are weak so that the map does not keep a closed
  // connection alive, and one label may have several sessions, for instance while a reloaded
  // page's old socket is still ending.
  std::map<std::string, std::vector<std::weak_ptr<WsSession>>> windows;
  std::atomic<bool> stopped{false};

  // Written by listen() and then read on every loop without a lock, so it must not change while
  // connections are served.
  std::string secret;
  std::uint16_t port = 0;
  CommandHandler command_handler;
  std::function<void(std::string_view reason, std::string_view path)> refusal_callback;
  std::function<platform::TextResult<void>()> setup;
  std::function<void(ShellEvent)> event_callback;
  std::function<void()> ready_callback;
  // A plain bool, because it is touched on the first loop only: signals, requested exits and the
  // set-up all run there.
  bool exiting = false;
  bool setup_failed = false;
  // When the shell was ready, for the start-up line of the first command (set before any connection is served).
  std::chrono::steady_clock::time_point ready_at;
  std::atomic<bool> first_command_seen{false};
  int exit_code = 0;

  http_server::Limits limits;
  // The first loop accepts, runs the set-up and the exit, and serves connections like the others. Each loop is
  // one thread and serves its connections whole, so a connection needs no strand and one client pays no hand-off
  // between threads; the loops share the connections' reads, which one loop alone capped under many clients.
  asio::io_context io{1};
  http_server::MoreLoops more_loops;
  // Empty until listen() has succeeded, which is how run() knows whether it still has to listen.
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::signal_set> signals;
  std::shared_ptr<http_server::Listener> listener;

  // The loop the next connection is served on, in turn.
  asio::any_io_executor connection_loop() { return more_loops.next(io); }
  void stop_loops();

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }

  void add_window(const std::string& label, const std::shared_ptr<WsSession>& session);
  void begin_exit(int code);
};

// ---- the events WebSocket -------------------------------------------------------------------------------------

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(detail::ShellImpl& shell, tcp::socket socket, http_server::ConnectionSlot slot, std::string label)
      : shell_(shell),
        ws_(std::move(socket)),
        writer_(ws_, http_server::WritePolicy::closing(max_queued_events)),
        slot_(std::move(slot)),
        label_(std::move(label)) {}

  // The session must already be owned by a shared_ptr. It joins the window map only after the
  // handshake has succeeded, so no event is sent before that. After a failed handshake the handler
  // drops its reference and the session ends unregistered.
  void start(http::request<http::string_body> request) {
    writer_.begin(weak_from_this(), {});
    http_server::accept_websocket(ws_, request, events_protocol, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->shell_.add_window(self->label_, self);
      self->read();
    });
  }

  // On the session's loop only.
  void send(std::shared_ptr<const std::string> frame) { writer_.send(std::move(frame)); }
  void close() { writer_.close(); }
  // Other threads post to this executor to reach send() and close().
  asio::any_io_executor loop() { return ws_.get_executor(); }

 private:
  void read() {
    // The waiting read holds the session alive, as the window map has only a weak pointer. It also
    // lets Beast handle the page's pings and close frames, so reading has to go on although the
    // content is dropped. When a read fails, the writer is stopped and no new read takes a
    // reference.
    http_server::read_message(ws_, buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->writer_.stop();
      // The page has nothing to say on this channel; what it sends is dropped.
      self->buffer_.consume(self->buffer_.size());
      self->read();
    });
  }

  detail::ShellImpl& shell_;
  // Declared before writer_, which is built on it.
  http_server::WebSocket ws_;
  http_server::WebSocketWriter writer_;
  // Taken over from the HttpSession and held as long as the socket is open for events.
  http_server::ConnectionSlot slot_;
  std::string label_;
  beast::flat_buffer buffer_;
};

// ---- HTTP -----------------------------------------------------------------------------------------------------

class HttpSession : public http_server::Connection {
 public:
  HttpSession(detail::ShellImpl& shell, tcp::socket socket, http_server::ConnectionSlot slot)
      : Connection(std::move(socket), std::move(slot), shell.limits), shell_(shell) {}

 private:
  void on_refusal(const http_server::Refusal& refusal, const beast::error_code&, bool) override {
    // 11 is Beast's number for HTTP/1.1, used here without consulting the request. The connection
    // is not kept after such an answer.
    send(plain(refusal.status, refusal.text, 11, false));
  }

  Response plain(http::status status, std::string_view text, unsigned version, bool keep_alive) {
    Response response{status, version};
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.set(http::field::cache_control, "no-store");
    response.keep_alive(keep_alive);
    response.body() = std::string(text);
    // Sets Content-Length from the body, so it has to come after the body is in place.
    response.prepare_payload();
    return response;
  }

  // A failed command is also answered with status 200. The outcome is in the body's "ok", and the
  // bridge script throws the error it finds there.
  Response answer(bool ok, std::string payload, unsigned version, bool keep_alive) {
    Response response{http::status::ok, version};
    response.set(http::field::content_type, "application/json");
    response.set(http::field::cache_control, "no-store");
    response.keep_alive(keep_alive);
    response.body() = invoke_answer_json(ok, std::move(payload));
    response.prepare_payload();
    return response;
  }

  // The shell's bridge script and the embedded interface; no secret needed, they hold nothing.
  Response page(std::string_view path, std::string_view query, std::string_view accept_encoding, unsigned version,
                bool keep_alive) {
    Response response{http::status::ok, version};
    if (path == "/shell.js") {
      response.set(http::field::content_type, "text/javascript; charset=utf-8");
      response.set(http::field::cache_control, "no-store");
      response.body() = std::string(shell_js);
    } else {
      auto asset = web_asset_for(path, accepts_brotli(accept_encoding));
      if (!asset) return plain(http::status::not_found, "Not found", version, keep_alive);
      response.set(http::field::content_type, asset->content_type);
      // 31536000 seconds are 365 days. Assets not marked immutable are fetched anew each time, so
      // a page never comes from an older cached copy.
      response.set(http::field::cache_control, asset->immutable ? "public, max-age=31536000, immutable" : "no-store");
      // The same path gives Brotli or plain bytes depending on this request header. Without Vary a
      // cache could hand the compressed copy to a client that did not ask for it.
      response.set(http::field::vary, "Accept-Encoding");
      if (asset->brotli) response.set(http::field::content_encoding, "br");
      response.body() = std::move(asset->body);
    }
    response.set("Content-Security-Policy", page_security_policy(shell_.host(), agent_terminal_page(query)));
    response.set("X-Content-Type-Options", "nosniff");
    response.set("Referrer-Policy", "no-referrer");
    response.keep_alive(keep_alive);
    response.prepare_payload();
    return response;
  }

  // Everything that decides who is asking and what for is read off the header, before any body is held.
  void on_header() override {
    const auto& request = reader_.header();
    const unsigned version = request.version();
    // An answer given before the body is read ends the connection, unless there was no body to read.
    const bool keep_alive = request.keep_alive() && reader_.complete();
    // Checked before any field is relied on below.
    if (auto refusal = http_server::malformed(request)) {
      return send(plain(refusal->status, refusal->text, version, false));
    }
    const std::string_view target = request.target();
    // "/events?window=main" splits into the path "/events" and the query "window=main". Without a
    // '?' the whole target is the path.
    const auto question = target.find('?');
    const std::string_view path = target.substr(0, question);
    const std::string_view query =
        question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
    // Each refusal of who is asking is told once, so that a guesser leaves a trace.
    auto refused = [&](std::string_view reason, http::status status, std::string_view text) {
      // Runs on the connection's own loop, so the callback may be entered on several threads at
      // once. What it throws is swallowed so that the refusal still goes out.
      if (shell_.refusal_callback) {
        try {
          shell_.refusal_callback(reason, path);
        } catch (...) {
        }
      }
      return send(plain(status, text, version, false));
    };

    // Who may talk to the shell at all: the loopback name and port, from the shell's own origin.
    if (request[http::field::host] != shell_.host()) {
      // The text must match exactly: "localhost" with the right port is refused too, and so is a
      // page whose own host name merely resolves to 127.0.0.1.
      return refused("host", http::status::misdirected_request, "Unknown host");
    }
    // Browsers leave out Origin on plain navigations, so an absent one passes, while a present one
    // must match. Of the Sec-Fetch-Site values, "none" (an address opened by the user) and
    // "same-origin" pass; "same-site" and "cross-site" do not. A client that sends neither header
    // gets past this test, but commands and events still ask for the secret.
    const auto origin = request[http::field::origin];
    const auto fetch_site = request["Sec-Fetch-Site"];
    const bool foreign_site = !fetch_site.empty() && fetch_site != "same-origin" && fetch_site != "none";
    if ((!origin.empty() && origin != shell_.origin()) || foreign_site) {
      return refused("origin", http::status::forbidden, "Cross-origin requests are refused");
    }

    if (websocket::is_upgrade(request)) {
      if (path != "/events") return send(plain(http::status::not_found, "Not found", version, false));
      // A page cannot set headers on a browser WebSocket, so its secret comes as a subprotocol;
      // other clients may use the header.
      const bool authorized = same_secret(request[secret_header], shell_.secret) ||
                              same_secret(offered_secret(request[http::field::sec_websocket_protocol]), shell_.secret);
      if (!authorized) return refused("secret", http::status::unauthorized, "Missing or wrong secret");
      // Checked before the upgrade, while a plain HTTP answer can still be given.
      auto label = window_label(query);
      if (!label) return send(plain(http::status::bad_request, "Invalid window label", version, false));
      return read_body([self = shared(this), label = std::move(*label)](Request full) mutable {
        // An events socket may stay quiet for a long time, so the HTTP stream's timeout is lifted
        // before the socket leaves it. From then on this session has neither socket nor slot and
        // must not send.
        self->stream_.expires_never();
        std::make_shared<WsSession>(self->shell_, self->stream_.release_socket(), std::move(self->slot_),
                                    std::move(label))
            ->start(std::move(full));
      });
    }

    // A GET for /invoke falls through to the 405 below, and a GET for /events that is no upgrade
    // to the 404. The path and query are copied because the views point into the header, which the
    // full request replaces.
    if (request.method() == http::verb::get && path != "/invoke" && path != "/events") {
      return read_body([self = shared(this), path = std::string(path), query = std::string(query)](Request full) {
        self->send(self->page(path, query, full[http::field::accept_encoding], full.version(), full.keep_alive()));
      });
    }

    if (path == "/invoke") {
      if (request.method() != http::verb::post) {
        return send(plain(http::status::method_not_allowed, "Method not allowed", version, keep_alive));
      }
      // The secret is checked before the body is read, so a stranger cannot make the shell hold a
      // large one.
      if (!same_secret(request[secret_header], shell_.secret)) {
        return refused("secret", http::status::unauthorized, "Missing or wrong secret");
      }
      // Only the start is compared, so "application/json; charset=utf-8" passes. A browser does
      // not send this type across origins without asking first, which a simple form post would not
      // have to do.
      if (!request[http::field::content_type].starts_with("application/json")) {
        return send(plain(http::status::unsupported_media_type, "Expected application/json", version, keep_alive));
      }
      return read_body([self = shared(this)](Request full) {
        self->invoke(std::move(full.body()), full.version(), full.keep_alive());
      });
    }
    return send(plain(http::status::not_found, "Not found", version, keep_alive));
  }

  // The handler may answer at once or later from another thread: `deliver` holds the session, so
  // the connection lives until the last copy of the responder is gone.
  void invoke(std::string body, unsigned version, bool keep_alive) {
    auto state = std::make_shared<InvokeResponder::State>();
    // On the thread that answers: the answer goes out from there (see send).
    state->deliver = [self = shared(this), version, keep_alive](bool ok, std::string payload) {
      self->send(self->answer(ok, std::move(payload), version, keep_alive));
    };
    const InvokeResponder responder(state);
    if (!shell_.command_handler) return responder.reject("No commands are served");
    // The exchange lets only one command print the line, even when the first ones arrive on
    // several loops together.
    if (!shell_.first_command_seen.exchange(true)) {
      const auto waited = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - shell_.ready_at);
      std::printf("Tessellar first command %.1f ms after the shell was ready\n", waited.count());
      std::fflush(stdout);
    }
    try {
      shell_.command_handler(std::move(body), responder);
    } catch (const std::exception& error) {
      // Does nothing if the handler had already answered before it threw.
      responder.reject(error.what());
    }
  }

  detail::ShellImpl& shell_;
};

// ---- the responder --------------------------------------------------------------------------------------------

std::string invoke_answer_json(bool ok, std::string payload) {
  // Around the result where it lies: a large answer (a review of tens of megabytes) is not copied whole again.
  if (ok) return std::move(payload.insert(0, "{\"ok\":true,\"result\":").append("}"));
  // The message becomes a JSON string, so busy gives {"ok":false,"error":"busy"}. Bytes that are
  // not UTF-8 are replaced instead of making dump throw, because an error text can come from
  // anywhere.
  const nlohmann::json error = payload;
  return "{\"ok\":false,\"error\":" + error.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}";
}

// Gives callers other than the HTTP session the same once-only answer with their own way of
// delivering it.
InvokeResponder InvokeResponder::delivering_to(std::function<void(bool ok, std::string payload)> deliver) {
  auto state = std::make_shared<State>();
  state->deliver = std::move(deliver);
  return InvokeResponder(std::move(state));
}

// The text is spliced into the answer unparsed, so it must already be valid JSON: [1] gives
// {"ok":true,"result":[1]}. Delivery happens on the calling thread.
void InvokeResponder::resolve(std::string result_json) const {
  if (state_->answered.exchange(true)) return;
  state_->deliver(true, std::move(result_json));
}

// Takes plain text, unlike resolve(); invoke_answer_json does the quoting.
void InvokeResponder::reject(std::string message) const {
  if (state_->answered.exchange(true)) return;
  state_->deliver(false, std::move(message));
}

// ---- the shell ------------------------------------------------------------------------------------------------

void detail::ShellImpl::add_window(const std::string& label, const std::shared_ptr<WsSession>& session) {
  std::lock_guard lock(windows_mutex);
  auto& sessions = windows[label];
  // Pages reconnect under the same label, so dead entries are cleared here or they would pile up
  // for a window that gets no events.
  std::erase_if(sessions, [](const auto& weak) { return weak.expired(); });
  sessions.push_back(session);
}

// Runs on the first loop only. A second signal or request finds `exiting` set and changes nothing,
// so the first exit code stands.
void detail::ShellImpl::begin_exit(int code) {
  if (exiting) return;
  exiting = true;
  exit_code = code;
  // Told while the windows are still registered and `stopped` is false, so emit_window_event still
  // works from within the callback.
  if (event_callback) event_callback(ShellEvent::exit_requested);
  beast::error_code ignored;
  if (listener) listener->stop();
  if (acceptor) acceptor->close(ignored);
  // Ends the signal wait with an error, which its handler ignores.
  if (signals) signals->cancel(ignored);
  std::vector<std::shared_ptr<WsSession>> open;
  {
    // `stopped` and the emptied map change under one lock, so emit_window_event reports the stop
    // and does not mistake it for a missing window. The sessions are collected as strong pointers
    // and closed after the lock is released.
    std::lock_guard lock(windows_mutex);
    stopped = true;
    for (auto& [label, sessions] : windows) {
      for (auto& weak : sessions) {
        if (auto session = weak.lock()) open.push_back(std::move(session));
      }
    }
    windows.clear();
  }
  // Each window's close starts on its own loop: at once on this one, before the stop on the others.
  for (auto& session : open) asio::dispatch(session->loop(), [session] { session->close(); });
  stop_loops();
}

void detail::ShellImpl::stop_loops() {
  // Queued behind what was posted to each loop before, such as a window's close.
  more_loops.stop();
  // Makes io.run() return without running what is still queued on the first loop. On a usual exit
  // stop_loops is called twice, by begin_exit and again by run().
  io.stop();
}

DesktopShell::DesktopShell() : impl_(std::make_shared<detail::ShellImpl>()) {}
DesktopShell::~DesktopShell() = default;

// Port 0 lets the system choose a free port, which is read back after binding. Clients that
// connect before run() wait in the system's queue. A second call makes a new secret and port, so
// an earlier launch URL no longer works.
platform::TextResult<void> DesktopShell::listen() {
  auto secret = make_secret();
  if (!secret) return std::unexpected(std::string("Unable to make the shell secret: no random bytes"));
  impl_->secret = std::move(*secret);
  beast::error_code ec;
  tcp::acceptor acceptor(impl_->io);
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  // Each step runs only if the one before succeeded, so `ec` keeps the first error. The acceptor
  // is stored only when all three have worked.
  if (acceptor.open(endpoint.protocol(), ec); !ec) {
    if (acceptor.bind(endpoint, ec); !ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) return std::unexpected("Unable to listen on 127.0.0.1: " + ec.message());
  impl_->port = acceptor.local_endpoint().port();
  impl_->acceptor.emplace(std::move(acceptor));
  return {};
}

std::uint16_t DesktopShell::port() const {
  return impl_->port;
}
std::string DesktopShell::origin() const {
  return impl_->origin();
}
// Meaningful only after listen(). The secret sits in the fragment, which a browser sends neither
// in requests nor in the Referer; the bridge script reads it from there.
std::string DesktopShell::launch_url() const {
  return impl_->origin() + "/#secret=" + impl_->secret;
}

// This and the setters below store without a lock, while the loops read the same fields, so they
// are to be called before run().
void DesktopShell::set_command_handler(CommandHandler handler) {
  impl_->command_handler = std::move(handler);
}
void DesktopShell::set_refusal_callback(std::function<void(std::string_view reason, std::string_view path)> callback) {
  impl_->refusal_callback = std::move(callback);
}
void DesktopShell::set_setup(std::function<platform::TextResult<void>()> setup) {
  impl_->setup = std::move(setup);
}
// Both events are told on the thread that called run(): exit_requested as the exit begins, exit
// after the loops have ended.
void DesktopShell::set_event_callback(std::function<void(ShellEvent)> callback) {
  impl_->event_callback = std::move(callback);
}
void DesktopShell::set_ready_callback(std::function<void()> ready) {
  impl_->ready_callback = std::move(ready);
}

// True means the frame was queued for at least one session, not that a page received it; false
// means no window with this label is connected. It is an error once the shell has stopped, or when
// the event name is not valid UTF-8. `detail_json` goes in unparsed and must be valid JSON.
platform::TextResult<bool> DesktopShell::emit_window_event(std::string_view window_label, std::string_view event_name,
                                                           std::string_view detail_json) {
  std::string frame;
  try {
    frame = "{\"event\":" + nlohmann::json(std::string(event_name)).dump() + ",\"detail\":" + std::string(detail_json) +
            "}";
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  // One frame is shared by all of the label's sessions instead of being copied for each.
  auto shared = std::make_shared<const std::string>(std::move(frame));
  std::vector<std::shared_ptr<WsSession>> targets;
  {
    std::lock_guard lock(impl_->windows_mutex);
    if (impl_->stopped) return std::unexpected(std::string("the desktop shell has stopped"));
    auto it = impl_->windows.find(std::string(window_label));
    if (it == impl_->windows.end()) return false;
    std::erase_if(it->second, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : it->second) {
      if (auto session = weak.lock()) targets.push_back(std::move(session));
    }
    if (targets.empty()) {
      impl_->windows.erase(it);
      return false;
    }
  }
  // The writers may be used on their own loops only, so the frame is posted there, after the lock
  // is released.
  for (auto& session : targets) {
    asio::post(session->loop(), [session, shared] { session->send(shared); });
  }
  return true;
}

// Blocks the calling thread, which becomes the first loop. Returns 101 when listening or the
// set-up fails, otherwise the code given to begin_exit.
int DesktopShell::run() {
  detail::ShellImpl& impl = *impl_;
  if (!impl.acceptor) {
    if (auto listening = listen(); !listening) {
      std::fprintf(stderr, "%s\n", listening.error().c_str());
      return 101;
    }
  }
  impl.signals.emplace(impl.io, SIGINT, SIGTERM);
  impl.signals->async_wait([&impl](beast::error_code ec, int) {
    if (!ec) impl.begin_exit(0);
  });
  impl.listener = std::make_shared<http_server::Listener>(
      *impl.acceptor, impl.limits,
      [&impl](tcp::socket socket, http_server::ConnectionSlot slot) {
        // Copied out first, as the socket is moved into the session in the next statement. The
        // session starts on its own loop, not on the one that accepted it.
        auto loop = socket.get_executor();
        asio::dispatch(loop, [session = std::make_shared<HttpSession>(impl, std::move(socket), std::move(slot))] {
          session->start();
        });
      },
      [&impl] { return impl.connection_loop(); });
  impl.listener->start();
  asio::post(impl.io, [&impl] {
    if (impl.setup) {
      auto done = impl.setup();
      if (!done) {
        std::fprintf(stderr, "Failed to setup app: %s\n", done.error().c_str());
        std::fflush(stderr);
        // This path does not go through begin_exit: neither event is told, and setting `exiting`
        // makes a later exit request do nothing. The further loops have not been started yet, so
        // stopping the first is enough.
        impl.exit_code = 101;
        impl.exiting = true;
        impl.setup_failed = true;
        {
          std::lock_guard lock(impl.windows_mutex);
          impl.stopped = true;
        }
        impl.io.stop();
        return;
      }
    }
    // Set before the further loops start, because connections on them read it without a lock.
    impl.ready_at = std::chrono::steady_clock::now();
    // Nothing is served before the set-up is done: until now the first loop, busy with it, accepted nothing.
    impl.more_loops.start();
    if (impl.ready_callback) impl.ready_callback();
  });
  impl.io.run();
  // The set-up's failure stops only the first loop. After the join no connection handler is
  // running, so the exit callback below has the shell's state to itself.
  impl.stop_loops();
  impl.more_loops.join();
  if (impl.setup_failed) return 101;
  if (impl.event_callback) impl.event_callback(ShellEvent::exit);
  return impl.exit_code;
}

// May be called from any thread. The handler holds the shared state, so it stays valid even if the
// DesktopShell is gone. A request made during the set-up takes effect only after the set-up and
// the ready callback have returned.
void DesktopShell::request_exit(int code) {
  asio::post(impl_->io, [impl = impl_, code] { impl->begin_exit(code); });
}

}  // namespace tessellar::platform
