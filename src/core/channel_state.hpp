#pragma once
// The polling threads of the running channels, as the application state keeps them for the channel service,
// which reads and replaces the map itself.
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/guarded.hpp"

namespace tessellar::core {

// The polling thread of one running channel (the channel service implements it).
class ChannelRuntimeHandle {
 public:
  virtual ~ChannelRuntimeHandle() = default;
  virtual void stop() = 0;
};

struct ChannelState {
  Guarded<std::map<std::string, std::unique_ptr<ChannelRuntimeHandle>, std::less<>>> channel_runtimes{
      "Unable to access channel runtime state"};
};

}  // namespace tessellar::core
