#pragma once
// One `T` per asio loop, made at its first use and ended with the loop (before the services it uses, which it makes
// first), so that what lives on a loop never outlives it. Include it only from a loop client's own .cpp file.
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

namespace tessellar::platform {

template <typename T>
class LoopOwned : public boost::asio::execution_context::service {
 public:
  using key_type = LoopOwned<T>;
  static inline boost::asio::execution_context::id id;
  explicit LoopOwned(boost::asio::execution_context& context) : boost::asio::execution_context::service(context) {}
  void shutdown() override { owned.reset(); }
  std::unique_ptr<T> owned;
};

// The loop's `T`, made with `make` (given the loop) the first time; `first_services` makes the services a `T` uses
// before the first one, so that they are shut down after it.
template <typename T, typename FirstServices, typename Make>
T& loop_owned(const boost::asio::any_io_executor& loop, FirstServices first_services, Make make) {
  auto& context = boost::asio::query(loop, boost::asio::execution::context);
  if (!boost::asio::has_service<LoopOwned<T>>(context)) first_services();
  auto& owned = boost::asio::use_service<LoopOwned<T>>(context).owned;
  if (!owned) owned = make(loop);
  return *owned;
}

}  // namespace tessellar::platform
