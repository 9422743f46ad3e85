#pragma once
// A streamed HTTP(S) request driven by the calling thread's own asio loop: libcurl's multi interface with its sockets
// and timer on that loop, so a request costs no thread and no hand-off between threads, and each direction waits on
// its peer (the body on its sender, the answer on its reader) without holding the other up.
//
// Brings in asio: include it only from a server's own .cpp file.
#include <cstddef>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "platform/http_client.hpp"

namespace tessellar::platform {

class LoopRequest {
 public:
  // What a body source gives when none of the body has come yet: the request waits for `resume`.
  static constexpr std::size_t later = std::numeric_limits<std::size_t>::max();
  enum class Piece { taken, later, stop };
  struct Calls {
    // Fills at most `room` bytes and says how many (0 at the body's end), `later`, or none to end the request.
    std::function<std::optional<std::size_t>(char* into, std::size_t room)> body_source;
    // The answer's status and header lines ("Name: value"), once, before its first piece; false ends the request.
    std::function<bool(long status, const std::vector<std::string>& headers)> on_head;
    // A piece left for `later` comes again after `resume`.
    std::function<Piece(std::string_view piece)> on_body;
    // After the pieces of one read of the answer have been handed on, while the request goes on: what the caller
    // kept of them may go out together.
    std::function<void()> read_end;
    std::function<void(const std::expected<void, HttpFailure>& outcome)> done;
  };
  virtual ~LoopRequest() = default;
  // Goes on after a `later` of the body source or of a piece; nothing once the request has ended. On the loop.
  virtual void resume() = 0;
};

// Starts `request` (its method, URL, headers, body or `body_size`, time limit, `cancel` and `still_wanted`; its own
// body callbacks are not used) on `loop`, which the calling thread runs, and sends what it can at once. Every call of
// `calls` runs on that thread, the body source's first ones maybe inside this function; `done` runs once, last, from
// the loop.
std::shared_ptr<LoopRequest> start_loop_request(const boost::asio::any_io_executor& loop, HttpRequest request,
                                                LoopRequest::Calls calls);

}  // namespace tessellar::platform
