/*
 * Keeps the events of the assistant reply now streaming, so that they can be handed out while it
 * still runs. note() takes events in publishing order: an assistant message_start opens a reply,
 * later events are added while it is open, and its end or an overrun of the byte limit drops what
 * was kept. so_far() copies the kept events and folds runs of deltas into single ones. There is no
 * lock here, so callers must keep note() and so_far() from overlapping.
 */
#include "live/stream_so_far.hpp"

#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/api.hpp"

namespace tessellar::live {

namespace {

using json = nlohmann::json;

std::string stream_text(const json& object, const char* name) {
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The delta of a text or thinking block's update, else null.
const json* delta_update(const json& event) {
  // The pointer returned is to the assistantMessageEvent object inside `event`, checked to hold a
  // string delta, and is valid only as long as that event is.
  if (!event.is_object() || stream_text(event, "type") != "message_update") return nullptr;
  const auto sub = event.find("assistantMessageEvent");
  if (sub == event.end() || !sub->is_object()) return nullptr;
  const std::string kind = stream_text(*sub, "type");
  if (kind != "text_delta" && kind != "thinking_delta") return nullptr;
  const auto delta = sub->find("delta");
  return delta != sub->end() && delta->is_string() ? &*sub : nullptr;
}

bool same_block(const json& a, const json& b) {
  // A missing field reads as null, so two events that both lack contentIndex count as one block.
  // value() throws on anything but an object, which delta_update() has ruled out.
  return a.value("type", json()) == b.value("type", json()) &&
         a.value("contentIndex", json()) == b.value("contentIndex", json());
}

// What ends the reply being kept: its message's end, or the end of its turn or run, which a reply cut short gets
// without one.
bool ends_reply(std::string_view type) {
  constexpr std::array<std::string_view, 5> ends{"message_end", "turn_end", "agent_end", "error", "delivery_error"};
  for (const auto end : ends)
    if (type == end) return true;
  return false;
}

}  // namespace

records::RemoteEventEnvelope StreamedEvent::remote_event() const {
  records::RemoteEventEnvelope remote;
  remote.id = remote_id;
  remote.sequence = sequence;
  remote.topic = "session.stream";
  remote.timestamp = remote_timestamp;
  remote.session_id = envelope.session_id;
  remote.payload = ::tessellar::json::to_value(envelope);
  return remote;
}

void StreamSoFar::note(StreamedEvent event, std::size_t bytes) {
  const json& tree = event.envelope.event.get();
  const std::string type = tree.is_object() ? stream_text(tree, "type") : std::string();
  const auto message = tree.is_object() ? tree.find("message") : tree.end();
  if (type == "message_start" && message != tree.end() && message->is_object() &&
      stream_text(*message, "role") == "assistant") {
    kept_.clear();
    bytes_ = 0;
    open_ = true;
  }
  if (!open_) return;
  bytes_ += bytes;
  // A total of exactly the limit still fits. Past it the reply is closed, and its remaining events
  // stop at the open_ check until the next assistant message_start.
  if (ends_reply(type) || bytes_ > limit_) {
    kept_.clear();
    bytes_ = 0;
    open_ = false;
    return;
  }
  kept_.push_back(std::move(event));
}

std::vector<StreamedEvent> StreamSoFar::so_far() const {
  std::vector<StreamedEvent> out;
  // A run of deltas of one block, as its latest event carrying all of them: joined as they come, written once.
  const StreamedEvent* last = nullptr;
  std::size_t count = 0;
  std::string joined;
  const auto close_run = [&] {
    if (!last) return;
    out.push_back(*last);
    if (count > 1) {
      json tree = last->envelope.event.get();
      tree["assistantMessageEvent"]["delta"] = std::move(joined);
      out.back().envelope.event = ::tessellar::json::JsonValue(std::move(tree));
    }
    last = nullptr;
    count = 0;
    joined.clear();
  };
  for (const auto& event : kept_) {
    const json* sub = delta_update(event.envelope.event.get());
    // `last` is set only from events that passed delta_update(), so looking it up again cannot
    // give null.
    if (sub && last && last->envelope.run_id == event.envelope.run_id &&
        same_block(*delta_update(last->envelope.event.get()), *sub)) {
      joined += sub->at("delta").get_ref<const std::string&>();
      // Deltas "He" and "llo" with sequences 5 and 6 leave as one event of sequence 6 whose delta
      // is "Hello".
      last = &event;
      ++count;
      continue;
    }
    close_run();
    if (!sub) {
      out.push_back(event);
      continue;
    }
    last = &event;
    count = 1;
    joined = sub->at("delta").get<std::string>();
  }
  close_run();
  return out;
}

}  // namespace tessellar::live
