/*
 * Keeps the bridge's state in memory and decides which calls get in. bind_client makes a secret at
 * spawn; authenticate checks each call against that binding and the live runtime;
 * record_request_start and record_request_finish then bracket the call in the diagnostics.
 * Bindings, clients, recent requests and cleanup events each sit behind a lock of their own, and
 * these are taken one after another, not nested, with logging done outside them. The application
 * handle must be attached first: without it authenticate refuses every call, pruning does nothing
 * and log lines are dropped.
 */
#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "bridge/bridge_records.hpp"
#include "bridge/instance_records.hpp"
#include "bridge/tool_bridge.hpp"
#include "core/app_state.hpp"
#include "core/ids.hpp"
#include "core/session_tracking.hpp"
#include "core/text.hpp"
#include "core/time_text.hpp"
#include "json/writer.hpp"
#include "live/session_runtime.hpp"

namespace tessellar::bridge {

namespace {

// Bounds two lists separately: the ring of finished requests and the list of cleanup events.
constexpr std::size_t recent_limit = 50;
// Bindings of processes that ended are pruned; this bounds the map even when nothing prunes.
constexpr std::size_t binding_limit = 4096;
// A bound that gives way: when every known client has a call under way, a new one is still added.
constexpr std::size_t client_limit = 1024;
// A process bound at spawn is not in the runtime map until its spawn returns.
constexpr auto binding_grace = std::chrono::seconds(60);

// CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes have to match before
// it runs. An empty secret matches nothing, not even an empty token.
bool secrets_equal(std::string_view given, std::string_view secret) {
  return given.size() == secret.size() && !secret.empty() &&
         CRYPTO_memcmp(given.data(), secret.data(), secret.size()) == 0;
}

// The live runtime of the session, when it is the process this client id was handed to.
bool runtime_is_bound_process(const core::AppHandle& app, std::string_view session_id, std::string_view client_id) {
  // The shared pointer is copied out under the lock, so the runtime stays alive for the checks
  // below even if the map drops it meanwhile. The result has two layers: no value when the map
  // could not be reached, a null pointer when the session has no runtime.
  auto found =
      app.state().sessions().session_runtimes.with([&](auto& runtimes) -> std::shared_ptr<core::SessionRuntime> {
        auto it = runtimes.find(session_id);
        return it == runtimes.end() ? nullptr : it->second;
      });
  if (!found || !*found) return false;
  auto runtime = std::dynamic_pointer_cast<live::SessionRuntime>(*found);
  // A runtime of another kind (a stand-in) holds no binding to compare.
  if (!runtime) return true;
  // A runtime can be closed and still be in the map, so being found there is not enough.
  if (runtime->closed()) return false;
  return runtime->bridge_binding().client_id == client_id;
}

// A request's log line as far as its start and its end share it, "command={} client={} session={}", in the thread's
// buffer: a line allocates nothing of its own.
std::string& request_log_line(std::string_view command, const std::optional<std::string>& client,
                              const std::optional<std::string>& session) {
  // The returned reference is good until the next call on the same thread, which clears the text
  // but keeps its room. A caller that wants more on the line appends to it before logging.
  thread_local std::string message;
  message.clear();
  message += "command=";
  message += command;
  message += " client=";
  append_optional_text_form(message, client);
  message += " session=";
  append_optional_text_form(message, session);
  return message;
}

// The record the recent requests let go of last on this thread: the next one it starts is written in its room.
thread_local records::BridgeRequestDiagnostics spare_record;

// `to` holds `from`'s value, written in the room `to` had.
void assign_kept(std::optional<std::string>& to, const std::optional<std::string>& from) {
  // Only a text written over a text reuses room: a reset destroys the old string along with its
  // buffer.
  if (!from) {
    to.reset();
  } else if (to) {
    to->assign(*from);
  } else {
    to.emplace(*from);
  }
}

}  // namespace

ToolBridgeConfig::ToolBridgeConfig(std::string url, std::string instance_id, std::string started_at,
                                   std::filesystem::path metadata_path, std::uint32_t owner_pid)
    : url_(std::move(url)),
      token_(core::generate_uuid_id("bridge")),
      instance_id_(std::move(instance_id)),
      started_at_(std::move(started_at)),
      metadata_path_(std::move(metadata_path)),
      owner_pid_(owner_pid) {}

void ToolBridgeConfig::set_server_stop(std::function<void()> stop) {
  std::lock_guard lock(server_stop_mutex_);
  server_stop_ = std::move(stop);
}

// The callback is taken out under the lock, so a second call finds none and does nothing. It runs
// after the lock is released, because stopping may wait a long time for the server's threads.
void ToolBridgeConfig::stop_server() {
  std::function<void()> stop;
  {
    std::lock_guard lock(server_stop_mutex_);
    stop = std::exchange(server_stop_, nullptr);
  }
  if (stop) stop();
}

void ToolBridgeConfig::attach_app_handle(const core::AppHandle& handle) {
  // Pairs with the acquire load in clone_app_handle: a request thread that sees the pointer also
  // sees everything written to the handle before it was attached.
  app_handle_.store(&handle, std::memory_order_release);
}

const core::AppHandle* ToolBridgeConfig::clone_app_handle() const {
  return app_handle_.load(std::memory_order_acquire);
}

void ToolBridgeConfig::log_bridge_event(std::string_view level, std::string_view target, std::string_view message) {
  if (const core::AppHandle* app = clone_app_handle()) app->state().log(level, target, message);
}

// ---- bindings -------------------------------------------------------------------------------------------------

std::string ToolBridgeConfig::bind_client(std::string_view client_id, std::string_view session_id,
                                          const std::optional<records::AuthorizationContext>& actor) {
  // Takes the bindings lock itself, so it runs before the block below and not inside it.
  prune_bindings();
  auto binding = std::make_shared<const ClientBinding>(ClientBinding{std::string(client_id), std::string(session_id),
                                                                     actor, core::generate_uuid_id("bridge-session"),
                                                                     std::chrono::steady_clock::now()});
  // Copied now because the pointer is moved into the map below.
  std::string secret = binding->secret;
  (void)bindings_.with([&](auto& bindings) {
    // The session's former secret stops working at once, without waiting for its process to be
    // seen as gone. Doing this before the size check also keeps a respawn from pushing out another
    // session's binding needlessly.
    std::erase_if(bindings, [&](const auto& entry) { return entry.second->session_id == session_id; });
    // Makes room before the insert, so the map ends at the limit and not one above: 4096 entries
    // become 4095, then 4096 again.
    while (bindings.size() >= binding_limit) {
      auto oldest = std::min_element(bindings.begin(), bindings.end(), [](const auto& a, const auto& b) {
        return a.second->bound_at < b.second->bound_at;
      });
      bindings.erase(oldest);
    }
    // The key refers into the binding itself. That holds because moving the pointer hands the same
    // object to the map and does not destroy it.
    bindings.insert_or_assign(binding->client_id, std::move(binding));
  });
  return secret;
}

std::expected<std::shared_ptr<const ClientBinding>, BindingRefusal> ToolBridgeConfig::authenticate(
    const ToolBridgeRequest& request) const {
  // Made only for a refusal: a call let in words none.
  const auto invalid = [] {
    // One answer for a missing client id, an unknown one and a wrong secret, so the caller does
    // not learn which it was.
    return BindingRefusal{std::string(invalid_token_text), false, std::nullopt, std::nullopt};
  };
  if (!request.client_id) return std::unexpected(invalid());
  auto found = binding_of(*request.client_id);
  if (!found || !secrets_equal(request.token, found->secret)) return std::unexpected(invalid());
  const ClientBinding& binding = *found;
  // From here on the secret has matched, so a refusal can be counted and put down to the binding's
  // own session and actor.
  auto refused = [&](std::string text) {
    return std::unexpected(BindingRefusal{std::move(text), true, binding.session_id, binding.actor});
  };

  if (!request.session_id || *request.session_id != binding.session_id) {
    return refused("Tessellar bridge call does not name the session its client was started for");
  }
  // The actor was issued at spawn from the session's owner: the desktop user only to a session the user opened.
  if (!binding.actor) return refused("Tessellar bridge session has no issued authorization context");
  if (!request.authorization || *request.authorization != *binding.actor) {
    return refused("Tessellar bridge authorization does not match the context issued to the session");
  }
  // The instance id is handed over with the secret, so a call from the bound process always names this one.
  if (!request.bridge_instance_id || *request.bridge_instance_id != instance_id_) {
    return refused("Tessellar bridge call does not name the bridge instance its client was bound to");
  }
  // Last, since it needs the runtime map's lock. The grace in prune_bindings keeps a starting
  // process's binding but does not let its calls in: until the runtime is in the map, they are
  // refused here.
  const core::AppHandle* app = clone_app_handle();
  if (!app || !runtime_is_bound_process(*app, binding.session_id, binding.client_id)) {
    return refused(fmt::format("Tessellar bridge session {} has no live runtime for this client", binding.session_id));
  }
  return found;
}

std::shared_ptr<const ClientBinding> ToolBridgeConfig::binding_of(std::string_view client_id) const {
  // The cast lets a const method take the lock; the map is only read. If the lock cannot be had,
  // the result is null, which authenticate treats like an unknown client.
  auto& bindings = const_cast<decltype(bindings_)&>(bindings_);
  return bindings
      .with([&](auto& map) -> std::shared_ptr<const ClientBinding> {
        auto it = map.find(client_id);
        return it == map.end() ? nullptr : it->second;
      })
      .value_or(nullptr);
}

void ToolBridgeConfig::keep_identity(std::string_view client_id, std::string_view secret, std::uint64_t changes,
                                     std::shared_ptr<const CallerIdentity> identity) {
  (void)bindings_.with([&](auto& map) {
    auto it = map.find(client_id);
    // Checked again under the lock: between the call's authentication and this point a respawn may
    // have put another binding under the same client id, and the identity must not pass to that
    // one.
    if (it == map.end() || !secrets_equal(secret, it->second->secret)) return;
    // A changed copy replaces the entry, because calls under way read the old binding without a
    // lock.
    auto kept = std::make_shared<ClientBinding>(*it->second);
    kept->identity = std::move(identity);
    // The count is the one from before the identity was read. If it was 7 and a change commits
    // during the read, the next call sees 8, finds 7 here and does not use the kept identity.
    kept->identity_changes = changes;
    it->second = std::move(kept);
  });
}

// Checks the secret alone; session, actor and live runtime are authenticate's part.
bool ToolBridgeConfig::client_secret_matches(std::string_view client_id, std::string_view secret) const {
  const auto binding = binding_of(client_id);
  return binding && secrets_equal(secret, binding->secret);
}

void ToolBridgeConfig::prune_bindings() {
  const core::AppHandle* app = clone_app_handle();
  // Without the handle, or without the set of live sessions, nobody can tell which processes
  // ended, so nothing is dropped.
  if (!app) return;
  auto live = app->state().sessions().active_runtime_session_ids();
  if (!live) return;
  const auto now = std::chrono::steady_clock::now();
  (void)bindings_.with([&](auto& bindings) {
    std::erase_if(bindings, [&](const auto& entry) {
      // Both conditions must hold: a live session keeps its binding at any age, and a session
      // without a runtime keeps it up to and including 60 seconds. The grace also covers a session
      // bound after the live set was read.
      return now - entry.second->bound_at > binding_grace && !live->contains(entry.second->session_id);
    });
  });
}

std::size_t ToolBridgeConfig::binding_count() const {
  auto& bindings = const_cast<decltype(bindings_)&>(bindings_);
  return bindings.with([](auto& map) { return map.size(); }).value_or(0);
}

// ---- diagnostics ----------------------------------------------------------------------------------------------

records::BridgeRequestDiagnostics ToolBridgeConfig::record_request_start(
    const ToolBridgeRequest& request, const std::optional<std::string>& session_id,
    const std::optional<records::AuthorizationContext>& actor, std::chrono::system_clock::time_point at) {
  // The spare is taken over with its former request's values, so the fields must all be written
  // again below. Resetting it leaves an empty record for a second request started on this thread
  // before the first finishes.
  records::BridgeRequestDiagnostics record = std::move(spare_record);
  spare_record = {};
  std::string& started = record.started_at;
  core::format_iso_into(started, at);
  if (request.request_id) {
    record.request_id.assign(*request.request_id);
  } else {
    record.request_id = core::generate_uuid_id("bridge-request");
  }
  record.finished_at.reset();
  record.duration_ms.reset();
  record.success = false;
  record.error.reset();
  if (request.client_id) {
    (void)clients_.with([&](auto& clients) {
      auto it = clients.find(*request.client_id);
      if (it == clients.end()) {
        records::BridgeClientDiagnostics entry;
        entry.client_id = *request.client_id;
        entry.last_seen_at = started;
        entry.active = true;
        entry.bridge_instance_id = request.bridge_instance_id;
        // Only bound clients get here, but processes come and go: the oldest idle entry makes room.
        if (clients.size() >= client_limit) {
          // Picked before the new entry is added, which has no call under way yet and could
          // otherwise be chosen itself. The times are compared as text, so they need to be written
          // in one form.
          auto oldest = clients.end();
          for (auto at = clients.begin(); at != clients.end(); ++at) {
            if (at->second.in_flight_request_count == 0 &&
                (oldest == clients.end() || at->second.last_seen_at < oldest->second.last_seen_at)) {
              oldest = at;
            }
          }
          // Entries with calls under way are passed over, since their finish would find nothing to
          // count down.
          if (oldest != clients.end()) clients.erase(oldest);
        }
        it = clients.emplace(*request.client_id, std::move(entry)).first;
      }
      auto& entry = it->second;
      // A request without a session or actor leaves what earlier ones told about the client.
      if (session_id) entry.session_id = session_id;
      if (actor) {
        entry.actor_type = actor->actor_type;
        entry.actor_id = actor->actor_id;
      }
      if (request.bridge_instance_id) entry.bridge_instance_id = request.bridge_instance_id;
      ++entry.request_count;
      // Counted down in record_request_finish, so every start needs exactly one finish; without it
      // the client stays active and cannot make room for others.
      ++entry.in_flight_request_count;
      entry.last_seen_at = started;
      entry.last_command = request.command;
      entry.active = true;
    });
  }
  assign_kept(record.client_id, request.client_id);
  assign_kept(record.session_id, session_id);
  record.command.assign(request.command);
  // A call that never finishes still shows that it came in; the body and the secret stay out of the log.
  log_bridge_event("info", "tool.bridge.request.start",
                   request_log_line(request.command, request.client_id, session_id));
  return record;
}

void ToolBridgeConfig::record_request_finish(records::BridgeRequestDiagnostics finished) {
  if (finished.client_id) {
    (void)clients_.with([&](auto& clients) {
      auto it = clients.find(*finished.client_id);
      if (it == clients.end()) return;
      auto& entry = it->second;
      // Held at zero, so a finish without a counted start cannot make the number negative.
      entry.in_flight_request_count = std::max<std::int64_t>(0, entry.in_flight_request_count - 1);
      entry.last_seen_at = finished.finished_at ? *finished.finished_at : core::now_iso();
      entry.last_error = finished.error;
      // A failed call makes the client inactive only when it was the last one under way: with two
      // running, one failure leaves 1 and the client active.
      entry.active = entry.in_flight_request_count > 0 || finished.success;
    });
  }
  // Built while the record still has its texts, since it is moved into the ring below. The line
  // stays in the thread's buffer until it is logged at the end.
  std::string& message = request_log_line(finished.command, finished.client_id, finished.session_id);
  message += finished.success ? " success=true durationMs=" : " success=false durationMs=";
  if (finished.duration_ms) {
    // A 64-bit integer takes at most 20 characters, so the conversion always fits.
    char digits[24];
    message += "Some(";
    message.append(digits, std::to_chars(digits, digits + sizeof digits, *finished.duration_ms).ptr);
    message += ')';
  } else {
    message += "None";
  }
  message += " error=";
  append_optional_text_form(message, finished.error);
  const bool success = finished.success;
  // Kept as it came, in the place of the oldest once the ring is full: under the lock, the entries only move.
  (void)recent_requests_.with([&](RecentRequests& recent) {
    if (recent.slots.size() < recent_limit) {
      recent.slots.push_back(std::move(finished));
      recent.newest = recent.slots.size() - 1;
    } else {
      // In a full ring the oldest record follows the newest: with 50 slots and the newest at 49,
      // the next is (49 + 1) % 50 = 0. After the swap `finished` holds that oldest record, which
      // becomes this thread's spare once the lock is released.
      recent.newest = (recent.newest + 1) % recent.slots.size();
      std::swap(recent.slots[recent.newest], finished);
    }
  });
  spare_record = std::move(finished);
  log_bridge_event(success ? "info" : "error", "tool.bridge.request.finish", message);
}

void ToolBridgeConfig::push_cleanup_event(records::BridgeCleanupEvent event) {
  (void)recent_cleanup_events_.with([&](auto& events) {
    events.push_front(std::move(event));
    while (events.size() > recent_limit) events.pop_back();
  });
}

records::BridgeDiagnostics ToolBridgeConfig::diagnostics() const {
  // Each part is copied under its own lock, so the snapshot is not of one instant: a request may
  // be counted with its client and not yet be among the recent ones. A part whose lock fails comes
  // out empty.
  auto* self = const_cast<ToolBridgeConfig*>(this);
  records::BridgeDiagnostics snapshot;
  snapshot.clients = self->clients_
                         .with([](auto& clients) {
                           std::vector<records::BridgeClientDiagnostics> list;
                           for (const auto& [id, entry] : clients) list.push_back(entry);
                           return list;
                         })
                         .value_or(std::vector<records::BridgeClientDiagnostics>{});
  std::stable_sort(snapshot.clients.begin(), snapshot.clients.end(),
                   [](const auto& a, const auto& b) { return a.last_seen_at > b.last_seen_at; });
  snapshot.recent_requests = self->recent_requests_
                                 .with([](const RecentRequests& recent) {
                                   std::vector<records::BridgeRequestDiagnostics> newest_first;
                                   const std::size_t size = recent.slots.size();
                                   newest_first.reserve(size);
                                   // Walks back from the newest; adding the size keeps the
                                   // unsigned index from going below zero. With 50 slots and the
                                   // newest at 3, it reads 3, 2, 1, 0, then (3 + 50 - 4) % 50 =
                                   // 49. An empty ring never reaches the modulo.
                                   for (std::size_t back = 0; back < size; ++back)
                                     newest_first.push_back(recent.slots[(recent.newest + size - back) % size]);
                                   return newest_first;
                                 })
                                 .value_or(std::vector<records::BridgeRequestDiagnostics>{});
  snapshot.recent_cleanup_events =
      self->recent_cleanup_events_
          .with([](auto& events) { return std::vector<records::BridgeCleanupEvent>(events.begin(), events.end()); })
          .value_or(std::vector<records::BridgeCleanupEvent>{});
  auto& instance = snapshot.instance;
  instance.instance_id = instance_id_;
  instance.url = url_;
  instance.owner_pid = owner_pid_;
  instance.started_at = started_at_;
  // Read from the record's file on each call; when that fails, the start time stands in for the
  // heartbeat.
  auto record = read_bridge_instance_record(metadata_path_);
  instance.heartbeat_at = record ? record->heartbeat_at : started_at_;
  instance.metadata_path = metadata_path_.string();
  for (const auto& client : snapshot.clients) {
    instance.active_client_count += client.active ? 1 : 0;
    instance.in_flight_request_count += client.in_flight_request_count;
  }
  return snapshot;
}

records::BridgeDiagnostics ToolBridgeConfig::diagnostics_for_client(std::string_view client_id) const {
  records::BridgeDiagnostics snapshot = diagnostics();
  std::erase_if(snapshot.clients, [&](const auto& client) { return client.client_id != client_id; });
  // A request without a client id differs from any id, so it is dropped too.
  std::erase_if(snapshot.recent_requests, [&](const auto& request) { return request.client_id != client_id; });
  // The totals from diagnostics() cover all clients, so they are counted again over what is left.
  snapshot.instance.active_client_count = 0;
  snapshot.instance.in_flight_request_count = 0;
  for (const auto& client : snapshot.clients) {
    snapshot.instance.active_client_count += client.active ? 1 : 0;
    snapshot.instance.in_flight_request_count += client.in_flight_request_count;
  }
  return snapshot;
}

core::Outcome<std::vector<records::BridgeCleanupEvent>> ToolBridgeConfig::cleanup_stale_instances() {
  // On failure the error returns here, and nothing is recorded or logged.
  auto events = TESSELLAR_TRY(cleanup_stale_bridge_instances(instance_id_, metadata_path_));
  for (const auto& event : events) {
    push_cleanup_event(event);
    log_bridge_event(event.success ? "info" : "warn", "tool.bridge.cleanup",
                     fmt::format("action={} reason={} instance={} pid={}", event.action, event.reason,
                                 optional_text_form(event.instance_id), optional_number_form(event.pid)));
  }
  return events;
}

// ---- helpers --------------------------------------------------------------------------------------------------

std::optional<std::int64_t> rfc3339_epoch_ms(std::string_view text) {
  const auto parsed = core::parse_rfc3339(text);
  if (!parsed) return std::nullopt;
  using namespace std::chrono;
  const auto days = sys_days(parsed->date).time_since_epoch();
  // The offset is subtracted to reach UTC: 1970-01-01T02:00:00.0015+01:00 gives 7200 - 3600 = 3600
  // seconds, and with its 1500000 nanoseconds 3600001 ms. Before the epoch the fraction still
  // counts forward: half a second before it is -1000 + 500 = -500.
  const std::int64_t seconds = duration_cast<std::chrono::seconds>(days).count() + parsed->hour * 3600LL +
                               parsed->minute * 60LL + parsed->second - parsed->offset_minutes * 60LL;
  return seconds * 1000 + parsed->nanos / 1000000;
}

std::string optional_text_form(const std::optional<std::string>& value) {
  std::string out;
  append_optional_text_form(out, value);
  return out;
}

// Appends without clearing, so a log line can be built in one buffer. A missing value is a bare
// None, while the text "None" comes out as Some("None").
void append_optional_text_form(std::string& out, const std::optional<std::string>& value) {
  if (!value) {
    out += "None";
    return;
  }
  out += "Some(\"";
  json::append_debug_escaped(out, *value, false);
  out += "\")";
}

std::string optional_number_form(const std::optional<std::uint32_t>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

}  // namespace tessellar::bridge
