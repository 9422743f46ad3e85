#pragma once
// How mail reaches a lane worker's live session. The live session runtime sits above the mailbox: start-up puts its
// delivery in the app state's services. Without one, live mail stays stored and unnotified, and the dispatcher's
// retry step delivers it once there is one.
#include <memory>
#include <string>
#include <string_view>

#include "core/failure.hpp"

namespace tessellar::core {
class AppHandle;
}
namespace tessellar::pi {
struct SessionContext;
}
namespace tessellar::records {
struct TaskLaneAssignment;
}

namespace tessellar::mail {

class LiveMailDelivery {
 public:
  virtual ~LiveMailDelivery() = default;
  // Puts `notice` into the active assignment's live session: a new prompt when the session is idle; when it is busy,
  // a steering message at once when `interrupt`, else a follow-up queued behind the current prompt. `source` names
  // the sender kind for the runtime's log ("task-mail"). A failure when the notice did not get in.
  virtual core::Outcome<void> deliver(const core::AppHandle& app, const pi::SessionContext& project_context,
                                      const records::TaskLaneAssignment& assignment, std::string_view source,
                                      std::string_view notice, bool interrupt) = 0;
};

// The error of a live delivery while the services have none.
inline constexpr std::string_view live_delivery_unavailable = "The live session runtime is not running yet";

}  // namespace tessellar::mail
