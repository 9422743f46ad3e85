/*
 * Fans remote events out to their readers through a ring buffer, and keeps the running server, its
 * last error and the web push advice in locked slots. An event goes from
 * publish_remote_event_value through `send` into the shared channel, where each receiver reads it
 * at its own position, so a slow reader loses envelopes instead of holding up the sender.
 * Broadcast and receivers own the channel together, so a receiver may outlive the broadcast.
 */
#include "core/remote_state.hpp"

#include <condition_variable>
#include <mutex>

#include "core/ids.hpp"

namespace tessellar::core {

// ---- the broadcast --------------------------------------------------------------------------------------------

namespace detail {
// Envelope n stands in slots[n % capacity] until envelope n + capacity overwrites it. The mutex
// guards all the other fields.
struct BroadcastChannel {
  explicit BroadcastChannel(std::size_t capacity) : slots(capacity) {}
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::optional<records::RemoteEventEnvelope>> slots;
  std::uint64_t end = 0;  // how many envelopes were ever stored; the next goes to slots[end % capacity]
  std::size_t receivers = 0;
};
}  // namespace detail

// At least one slot, since the slot count is used as a divisor in send and take_locked.
RemoteEventBroadcast::RemoteEventBroadcast(std::size_t capacity)
    : channel_(std::make_shared<detail::BroadcastChannel>(capacity == 0 ? 1 : capacity)) {}

void RemoteEventBroadcast::send(const records::RemoteEventEnvelope& envelope) {
  {
    std::lock_guard lock(channel_->mutex);
    // `end` stays put here, so a later subscriber does not count the dropped envelope as missed.
    if (channel_->receivers == 0) return;
    channel_->slots[channel_->end % channel_->slots.size()] = envelope;
    ++channel_->end;
  }
  // Wakes all readers, as each takes the envelope for itself; done after unlocking, so they need
  // not wait for this thread to let go of the mutex.
  channel_->arrived.notify_all();
}

RemoteEventReceiver RemoteEventBroadcast::subscribe() {
  std::lock_guard lock(channel_->mutex);
  ++channel_->receivers;
  // Counted and positioned under one lock, so no send can fall between the two.
  return RemoteEventReceiver(channel_, channel_->end);
}

std::size_t RemoteEventBroadcast::receiver_count() const {
  std::lock_guard lock(channel_->mutex);
  return channel_->receivers;
}

// Leaves the other receiver with a null channel: its destructor then does not count down a second
// time, and it must not be read from any more.
RemoteEventReceiver::RemoteEventReceiver(RemoteEventReceiver&& other) noexcept
    : channel_(std::move(other.channel_)), next_(other.next_) {}

RemoteEventReceiver& RemoteEventReceiver::operator=(RemoteEventReceiver&& other) noexcept {
  if (this != &other) {
    this->~RemoteEventReceiver();
    channel_ = std::move(other.channel_);
    next_ = other.next_;
  }
  return *this;
}

RemoteEventReceiver::~RemoteEventReceiver() {
  if (!channel_) return;
  std::lock_guard lock(channel_->mutex);
  --channel_->receivers;
}

// The caller holds the channel's mutex. With capacity 4 and end 10 the oldest envelope is 6: a
// reader at 3 gets `lagged` with 3 missed, then reads 6 to 9, then gets `empty`.
RemoteEventReceiver::Result RemoteEventReceiver::take_locked() {
  const std::uint64_t capacity = channel_->slots.size();
  // The test keeps the unsigned subtraction from wrapping while fewer envelopes than slots were
  // sent.
  const std::uint64_t oldest = channel_->end > capacity ? channel_->end - capacity : 0;
  if (next_ < oldest) {
    Result lag{Status::lagged, std::nullopt, oldest - next_};
    next_ = oldest;
    return lag;
  }
  if (next_ == channel_->end) return {};
  Result result{Status::received, channel_->slots[next_ % capacity], 0};
  ++next_;
  return result;
}

RemoteEventReceiver::Result RemoteEventReceiver::try_recv() {
  std::lock_guard lock(channel_->mutex);
  return take_locked();
}

RemoteEventReceiver::Result RemoteEventReceiver::recv_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(channel_->mutex);
  // The condition covers stray wake-ups and an envelope that is already there. After a timeout
  // take_locked finds nothing and returns `empty`.
  channel_->arrived.wait_for(lock, timeout, [&] { return next_ != channel_->end; });
  return take_locked();
}

// ---- remote API server ----------------------------------------------------------------------------------------

Outcome<void> RemoteState::set_remote_server(RemoteApiServerHandle handle) {
  // The one place that holds two locks: server, then error.
  return flatten(remote_server.with([&](auto& slot) {
    slot = std::move(handle);
    // A newly stored server wipes the error of an earlier one; flatten joins the inner outcome
    // with the outer.
    return remote_server_error_slot.with([](auto& error) { error.reset(); });
  }));
}

Outcome<std::optional<RemoteApiServerHandle>> RemoteState::take_remote_server() {
  // Taken out in one step, so of two callers only one gets the handle and its one-shot shutdown.
  return remote_server.with([](auto& slot) { return std::exchange(slot, std::nullopt); });
}

Outcome<void> RemoteState::clear_remote_server() {
  return remote_server.with([](auto& slot) { slot.reset(); });
}

Outcome<std::optional<RemoteServerSnapshot>> RemoteState::remote_server_snapshot() {
  return remote_server.with([](auto& slot) -> std::optional<RemoteServerSnapshot> {
    if (!slot) return std::nullopt;
    // Copies just the snapshot part; the shutdown function stays in the slot.
    return static_cast<const RemoteServerSnapshot&>(*slot);
  });
}

Outcome<void> RemoteState::set_remote_server_error(std::string error) {
  return remote_server_error_slot.with([&](auto& slot) { slot = std::move(error); });
}

Outcome<std::optional<std::string>> RemoteState::remote_server_error() {
  return remote_server_error_slot.with([](auto& slot) { return slot; });
}

Outcome<void> RemoteState::clear_remote_server_error() {
  return remote_server_error_slot.with([](auto& slot) { slot.reset(); });
}

Outcome<void> RemoteState::set_web_push_advice(std::optional<std::string> advice) {
  return web_push_advice_slot.with([&](auto& slot) { slot = std::move(advice); });
}

Outcome<std::optional<std::string>> RemoteState::web_push_advice() {
  return web_push_advice_slot.with([](auto& slot) { return slot; });
}

// ---- remote events --------------------------------------------------------------------------------------------

RemoteEventReceiver RemoteState::subscribe_remote_events() {
  return remote_events.subscribe();
}

records::RemoteEventEnvelope RemoteState::publish_remote_event_value(
    std::string_view topic, std::optional<std::string> project_id, std::optional<std::string> session_id,
    std::optional<std::string> task_id, std::optional<std::string> delivery_id, json::JsonValue payload) {
  records::RemoteEventEnvelope envelope;
  envelope.id = generate_id("remote-event");
  // Relaxed is enough for a unique number; the order in the channel is settled by the lock in
  // send.
  envelope.sequence = remote_event_sequence.fetch_add(1, std::memory_order_relaxed);
  envelope.topic = std::string(topic);
  envelope.timestamp = now_iso();
  envelope.project_id = std::move(project_id);
  envelope.session_id = std::move(session_id);
  envelope.task_id = std::move(task_id);
  envelope.delivery_id = std::move(delivery_id);
  envelope.payload = std::move(payload);
  remote_events.send(envelope);
  return envelope;
}

}  // namespace tessellar::core
