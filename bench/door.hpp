#pragma once
// The real binary headless behind its desktop door (the tests' DesktopDoor), ending with the benchmark however the
// benchmark ends (children.hpp): a failed step's exit or an abort would otherwise leave it running.
#include <filesystem>
#include <optional>

#include "../tests/integration/desktop_door.hpp"
#include "children.hpp"

namespace bench {

class Door : public tessellar::testing::DesktopDoor {
 public:
  bool start(const std::filesystem::path& root) {
    const bool started = DesktopDoor::start(root);
    end_with_this_process(pid());
    return started;
  }
  std::optional<int> stop() {
    forget_child(pid());
    return DesktopDoor::stop();
  }
};

}  // namespace bench
