#pragma once
// The loop's own HTTP/1.1 client for plain http:// servers (a local model server), behind `start_loop_request`: what
// curl costs a small call (its connection check, its polls, its request building) it does without. https, proxies and
// any address it does not read whole stay with curl.
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "platform/http_client_loop.hpp"

namespace tessellar::platform {

// Starts `request` as `start_loop_request` does when it is one for this client, taking `request` and `calls`; else
// none, both left as they were.
std::shared_ptr<LoopRequest> start_plain_loop_request(const boost::asio::any_io_executor& loop, HttpRequest& request,
                                                      LoopRequest::Calls& calls);

}  // namespace tessellar::platform
