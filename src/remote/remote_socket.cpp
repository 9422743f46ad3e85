// The live channel: one WebSocket a paired client keeps open, written through the loopback servers' writer (a
// client too slow for the broadcast is told how many events it missed), and the pump that takes every event off the
// application's broadcast and fans it out to the open sockets.
#include <chrono>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "core/app_state.hpp"
#include "core/database.hpp"
#include "core/ids.hpp"
#include "core/input_texts.hpp"
#include "core/remote_state.hpp"
#include "json/api.hpp"
#include "json/text_reader.hpp"
#include "json/tree_text.hpp"
#include "live/session_runtime.hpp"
#include "pi/session_contexts.hpp"
#include "platform/websocket_writer.hpp"
#include "remote/remote_access.hpp"
#include "remote/remote_server.hpp"
#include "remote/remote_server_core.hpp"
#include "remote/remote_text.hpp"

namespace tessellar::remote::serving {

namespace {

// How many events a socket may have waiting before it is told it missed them.
constexpr std::size_t socket_queue_limit = 512;

// What a socket too slow for the broadcast gets instead of what it missed, so that it reloads.
std::string missed_notice(std::uint64_t missed) {
  return text::json_text({{"type", "events.missed"}, {"missed", missed}});
}

}  // namespace

std::string normalize_ws_message_type(std::string_view type) {
  if (type == "select_project") return "project.select";
  if (type == "subscribe_session") return "session.subscribe";
  if (type == "unsubscribe_session") return "session.unsubscribe";
  return std::string(type);
}

std::string translate_topic(std::string_view kind, std::string_view topic) {
  if (kind == "hosted_web") {
    if (topic == "task.updated") return "task.change";
    if (topic == "inbox.updated") return "inbox.change";
    if (topic == "session.updated") return "session.change";
  } else {
    if (topic == "task.change") return "task.updated";
    if (topic == "inbox.change") return "inbox.updated";
    if (topic == "session.change") return "session.updated";
  }
  return std::string(topic);
}

// One envelope as the two kinds of client receive it.
struct EventFrames {
  std::optional<std::string> session_id;  // set for session stream events, which only subscribers get
  std::uint64_t sequence = 0;
  std::shared_ptr<const std::string> hosted;
  std::shared_ptr<const std::string> driver;
};

std::shared_ptr<const std::string> event_frame(const records::RemoteEventEnvelope& envelope, std::string_view kind) {
  records::RemoteEventEnvelope copy = envelope;
  copy.topic = translate_topic(kind, envelope.topic);
  nlohmann::json message = {{"type", "event"}, {"event", json::to_value(copy).get()}};
  return std::make_shared<const std::string>(text::json_text(message));
}

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(ServerCore& server, tcp::socket socket, http_server::ConnectionSlot slot, ResolvedRemoteAuth auth)
      : server_(server),
        ws_(std::move(socket)),
        writer_(ws_, http_server::WritePolicy::dropping(socket_queue_limit, missed_notice)),
        slot_(std::move(slot)),
        auth_(std::move(auth)) {
    client_id_ = core::generate_id("remote-client");
    kind_ = auth_.source == RemoteAuthSource::SameOriginCookie ? "hosted_web" : "remote_driver";
  }

  void start(http::request<http::string_body> request) {
    ws_.read_message_max(1 << 20);
    // A write that fails ends the socket.
    writer_.begin(weak_from_this(), [this] { finish(); });
    http_server::accept_websocket(ws_, request, websocket_protocol, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->begin();
    });
  }

  // Any thread.
  void deliver(std::shared_ptr<const EventFrames> frames) {
    asio::post(ws_.get_executor(), [self = shared_from_this(), frames = std::move(frames)] {
      if (self->ended_) return;
      if (frames->session_id) {
        auto subscribed =
            self->state().remote().remote_client_is_subscribed_to_session(self->client_id_, *frames->session_id);
        if (!subscribed || !*subscribed) return;
        // Sent already, in the reply so far that the socket was given when it began following.
        if (auto replayed = self->replayed_through_.find(*frames->session_id);
            replayed != self->replayed_through_.end() && frames->sequence <= replayed->second)
          return;
      }
      self->writer_.send(self->kind_ == "hosted_web" ? frames->hosted : frames->driver);
    });
  }

  // Any thread: the broadcast itself lost events before the pump read them.
  void missed(std::uint64_t count) {
    asio::post(ws_.get_executor(), [self = shared_from_this(), count] {
      if (!self->ended_) self->writer_.missed(count);
    });
  }

  const std::string& device_id() const { return auth_.device.id; }

  // Any thread.
  void end() {
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->finish(); });
  }

 private:
  core::AppState& state() { return server_.app.state(); }

  void begin() {
    auto registered =
        state().remote().register_remote_client(client_id_, kind_, auth_.device.id, auth_.device.label, std::nullopt);
    if (!registered) {
      state().log("error", "remote.api.ws", registered.error().text);
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
      return;
    }
    registered_ = true;
    server_.add_socket(shared_from_this());
    if (server_.device_revoked(auth_.device.id)) return finish();
    send(text::json_text({{"type", "connected"},
                          {"clientId", client_id_},
                          {"deviceId", auth_.device.id},
                          {"deviceLabel", auth_.device.label},
                          {"clientKind", kind_},
                          {"contractVersion", std::string(records::tessellar_client_contract_version)}}));
    read();
  }

  void read() {
    http_server::read_message(ws_, buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->finish();
      const bool text = self->ws_.got_text();
      std::string message = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      if (text) self->handle_text(message);
      if (!self->ended_) self->read();
    });
  }

  void handle_text(const std::string& frame) {
    if (server_.device_revoked(auth_.device.id)) return finish();
    (void)state().remote().touch_remote_client(client_id_);
    const auto message = json::parse_tree_or_discarded(frame);
    const auto unsupported = [&] {
      send(text::json_text({{"type", "error"}, {"error", "Unsupported websocket message"}}));
    };
    if (!message.is_object() || !message.contains("type") || !message["type"].is_string()) return unsupported();
    const auto text_field = [&](const char* name) -> std::optional<std::string> {
      const auto found = message.find(name);
      if (found == message.end() || found->is_null() || !found->is_string()) return std::nullopt;
      return found->get<std::string>();
    };
    for (const char* name : {"projectId", "sessionId"}) {
      const auto found = message.find(name);
      if (found != message.end() && !found->is_null() && !found->is_string()) return unsupported();
    }
    if (const auto found = message.find("foregrounded");
        found != message.end() && !found->is_null() && !found->is_boolean())
      return unsupported();
    // The same bounds on ids as the other doors: no answer echoes a huge one.
    if (auto bad = core::check_input_texts(message)) return send(text::json_text({{"type", "error"}, {"error", *bad}}));
    const std::string type = normalize_ws_message_type(message["type"].get<std::string>());
    auto& remote = state().remote();
    if (type == "ping") return send(text::json_text({{"type", "pong"}}));
    if (type == "project.select") {
      const auto project = text_field("projectId");
      (void)remote.set_remote_client_project(client_id_, project);
      return send(text::json_text({{"type", "subscription.confirmed"},
                                   {"subscriptionType", "project"},
                                   {"projectId", project ? nlohmann::json(*project) : nlohmann::json(nullptr)}}));
    }
    if (type == "client.presence") {
      const auto found = message.find("foregrounded");
      const bool foregrounded = found == message.end() || found->is_null() ? true : found->get<bool>();
      (void)remote.set_remote_client_foregrounded(client_id_, foregrounded);
      return;
    }
    if (type == "session.subscribe" || type == "session.unsubscribe") {
      const auto session = text_field("sessionId");
      if (!session) return send(text::json_text({{"type", "error"}, {"error", "sessionId is required for " + type}}));
      const bool subscribed = type == "session.subscribe";
      // Only a session that exists can be followed; the refusal names the id, so that the client knows which.
      if (subscribed) {
        if (auto known = pi::find_session_context_for_session(*session);
            !known && core::failed_with(known.error(), core::FailureCode::not_found))
          return send(text::json_text({{"type", "error"},
                                       {"error", "Session " + json::quoted_value(*session) + " was not found."},
                                       {"subscriptionType", "session"},
                                       {"sessionId", *session}}));
      }
      (void)remote.set_remote_session_subscription(client_id_, *session, subscribed);
      send(text::json_text({{"type", "subscription.confirmed"},
                            {"subscriptionType", "session"},
                            {"sessionId", *session},
                            {"subscribed", subscribed}}));
      if (subscribed) return send_reply_so_far(*session);
      followed_.erase(*session);
      replayed_through_.erase(*session);
      return;
    }
    unsupported();
  }

  void send(std::string text) { writer_.reply(std::make_shared<const std::string>(std::move(text))); }

  // A page takes a session's stream from its confirmation on, so what streamed of the reply before it would be a gap
  // in what it shows: it gets that, once, right after the confirmation, and the live events it held are not sent
  // again.
  void send_reply_so_far(const std::string& session_id) {
    if (!followed_.insert(session_id).second) return;
    auto runtime = live::maybe_runtime(state(), session_id);
    if (!runtime) return;
    const auto so_far = runtime->stream_so_far();
    if (so_far.empty()) return;
    for (const auto& event : so_far) writer_.reply(event_frame(event.remote_event(), kind_));
    replayed_through_[session_id] = so_far.back().sequence;
  }

  void finish() {
    if (ended_) return;
    ended_ = true;
    if (registered_) (void)state().remote().unregister_remote_client(client_id_);
    writer_.close();
  }

  ServerCore& server_;
  http_server::WebSocket ws_;
  http_server::WebSocketWriter writer_;
  http_server::ConnectionSlot slot_;
  ResolvedRemoteAuth auth_;
  std::string client_id_;
  std::string kind_;
  beast::flat_buffer buffer_;
  bool registered_ = false;
  bool ended_ = false;
  // The sessions this socket was asked to follow, and the last event of each one's reply sent as it stood then.
  std::set<std::string, std::less<>> followed_;
  std::map<std::string, std::uint64_t, std::less<>> replayed_through_;
};

void open_socket(ServerCore& server, tcp::socket socket, http_server::ConnectionSlot slot, ResolvedRemoteAuth auth,
                 http::request<http::string_body> request) {
  std::make_shared<WsSession>(server, std::move(socket), std::move(slot), std::move(auth))->start(std::move(request));
}

void end_socket(WsSession& socket) {
  socket.end();
}

// Polls the broadcast so that a stop is seen within the wait.
void ServerCore::run_pump() {
  auto receiver = app.state().remote().subscribe_remote_events();
  while (!stopping.load()) {
    auto result = receiver.recv_for(std::chrono::milliseconds(200));
    if (result.status == core::RemoteEventReceiver::Status::empty) continue;
    if (result.status == core::RemoteEventReceiver::Status::lagged) {
      // A revocation may be among what was lost: every open device is looked up again.
      auto db = core::open_connection();
      for (auto& socket : open_sockets()) {
        if (db) {
          auto device = read_device(*db, socket->device_id());
          if (device && device->revoked_at) {
            std::lock_guard lock(revoked_mutex);
            revoked.insert(socket->device_id());
            socket->end();
            continue;
          }
        }
        socket->missed(result.missed);
      }
      continue;
    }
    if (!result.envelope) continue;
    auto& envelope = *result.envelope;
    if (envelope.topic == device_revoked_topic) {
      const auto device_id = envelope.payload.get().is_object() && envelope.payload.get().contains("deviceId") &&
                                     envelope.payload.get()["deviceId"].is_string()
                                 ? envelope.payload.get()["deviceId"].get<std::string>()
                                 : std::string();
      if (device_id.empty()) continue;
      {
        std::lock_guard lock(revoked_mutex);
        revoked.insert(device_id);
      }
      for (auto& socket : open_sockets())
        if (socket->device_id() == device_id) socket->end();
      continue;
    }
    if (envelope.topic == "session.stream" && !envelope.session_id) continue;
    auto frames = std::make_shared<EventFrames>();
    if (envelope.topic == "session.stream") frames->session_id = envelope.session_id;
    frames->sequence = envelope.sequence;
    frames->hosted = event_frame(envelope, "hosted_web");
    frames->driver = event_frame(envelope, "remote_driver");
    std::shared_ptr<const EventFrames> shared = std::move(frames);
    for (auto& socket : open_sockets()) socket->deliver(shared);
  }
}

}  // namespace tessellar::remote::serving
