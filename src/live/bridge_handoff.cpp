/*
 * Serialises a bridge binding as one JSON object, fills a new pipe with it and returns the read
 * end.
 */
#include "live/bridge_handoff.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tessellar::live {

core::Outcome<platform::FileDescriptor> open_bridge_handoff(const BridgeBinding& binding) {
  nlohmann::json document = {{"url", binding.url},
                             {"token", binding.token},
                             {"instanceId", binding.instance_id},
                             {"clientId", binding.client_id},
                             {"sessionId", binding.session_id},
                             {"authorization", nullptr}};
  // Without an actor the key stays in the document as null rather than being absent.
  if (binding.actor)
    document["authorization"] = {{"actorType", binding.actor->actor_type}, {"actorId", binding.actor->actor_id}};
  // With `replace`, invalid UTF-8 in a field becomes U+FFFD; the default handler would throw out
  // of this function instead.
  const std::string text = document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  int ends[2] = {-1, -1};
  // Close-on-exec from creation: a program started meanwhile on another thread cannot inherit the
  // write end and hold back the reader's end-of-file.
  if (::pipe2(ends, O_CLOEXEC) != 0)
    return core::failure(fmt::format("Unable to hand the tool bridge to Pi: {}", std::strerror(errno)));
  platform::FileDescriptor read_end(ends[0]), write_end(ends[1]);
  // A binding is far smaller than a pipe's buffer: it is all written before Pi starts, and Pi reads it to the end.
  int error = platform::write_all(write_end.get(), text);
  if (!error) error = write_end.close();
  if (error) return core::failure(fmt::format("Unable to hand the tool bridge to Pi: {}", std::strerror(error)));
  return read_end;
}

}  // namespace tessellar::live
