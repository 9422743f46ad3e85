#pragma once
// The events of the reply a session streams now, kept from its assistant message's start to its end, for a follower
// that begins following mid-reply: a record holds a message only once it ended, and Pi streams the reply as deltas.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "records/remote.hpp"
#include "records/sessions.hpp"

namespace tessellar::live {

struct StreamedEvent {
  records::SessionStreamEnvelope envelope;
  // Its remote event's.
  std::uint64_t sequence = 0;
  std::string remote_id;
  std::string remote_timestamp;

  // The remote event as it was published.
  records::RemoteEventEnvelope remote_event() const;
};

class StreamSoFar {
 public:
  // A reply past the limit (bytes of its events' text) is not kept: a follower gets no part of it rather than a
  // part.
  explicit StreamSoFar(std::size_t byte_limit = default_byte_limit) : limit_(byte_limit) {}
  static constexpr std::size_t default_byte_limit = std::size_t{4} << 20;

  // One event as published, in publishing order, with the size of its text.
  void note(StreamedEvent event, std::size_t bytes);
  // The reply so far, in order; the deltas in a row of one text or thinking block come as one delta, so that a long
  // reply reaches a follower in a few events.
  std::vector<StreamedEvent> so_far() const;

 private:
  std::vector<StreamedEvent> kept_;
  std::size_t bytes_ = 0;
  std::size_t limit_;
  bool open_ = false;
};

}  // namespace tessellar::live
