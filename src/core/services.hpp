#pragma once
// The services lower folders reach through the app state, each declared by the folder that calls it and implemented
// by a folder above it. Start-up builds one value and fills it before the first command body runs; it is not changed
// afterwards, so readers take no lock. Tests build the services their case needs.
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessellar::harness {
class LaneControl;
struct LiveSessionModel;
}  // namespace tessellar::harness
namespace tessellar::live {
struct AgentMainSessions;
class BridgeEnvironment;
class RunOwner;
class TerminalWindows;
}  // namespace tessellar::live
namespace tessellar::tasks::commands {
class SaveFileChooser;
class TaskLaneSteps;
}  // namespace tessellar::tasks::commands
namespace tessellar::agents_runtime {
class LaneHooks;
}
namespace tessellar::mail {
class ChannelNotifications;
class LiveMailDelivery;
struct NotificationWay;
}  // namespace tessellar::mail
namespace tessellar::access::commands {
class TerminalAttachmentProbe;
}
namespace tessellar::skills {
class SessionWorkerContexts;
}
namespace tessellar::pi {
struct LiveSessionQueries;
struct SessionModelSnapshotWriter;
}  // namespace tessellar::pi
namespace tessellar::sessions {
struct SessionRuntimeDetailsProvider;
}
namespace tessellar::workflows {
class ReminderSessions;
}
namespace tessellar::session_commands {
class SessionLaneHooks;
}

namespace tessellar::platform {
class DesktopWindows;
class SystemNotifications;
}  // namespace tessellar::platform
namespace tessellar::commands {
class RemoteAccess;
}

namespace tessellar::core {

struct Services {
  // The lane runtime's steps after a task record change (blocked-task cleanup, comment notices, the inline tick).
  std::shared_ptr<tasks::commands::TaskLaneSteps> task_lane_steps;
  // How model limits read and pause a task's lane, and read a running session's model.
  std::shared_ptr<harness::LaneControl> lane_control;
  std::shared_ptr<harness::LiveSessionModel> live_session_model;
  // Whoever waits for a live run besides the runtime: run records, channel replies, the lane a failed run leaves.
  // Each is told of every run end and acts on its own runs; their order does not matter.
  std::vector<std::shared_ptr<live::RunOwner>> run_owners;
  // The running tool bridge as a Pi child sees it.
  std::shared_ptr<live::BridgeEnvironment> bridge_environment;
  // What agent and role dispatch need of the lane runtime.
  std::shared_ptr<agents_runtime::LaneHooks> lane_hooks;
  // How mail reaches a lane worker's live session.
  std::shared_ptr<mail::LiveMailDelivery> live_mail_delivery;
  // How notification intents reach the Telegram chats. Optional: without channels the telegram way is skipped.
  std::shared_ptr<mail::ChannelNotifications> channel_notifications;
  // How notification intents reach the paired browsers' push subscriptions. Optional: without it web push is
  // skipped.
  std::shared_ptr<mail::NotificationWay> web_push_notifications;
  // An agent's main session made when its terminal opens on one it never had.
  std::shared_ptr<live::AgentMainSessions> agent_main_sessions;
  // The desktop shell's native windows for the agent terminal. Optional: a shell without native windows has none,
  // and the page opens the terminal window's address itself.
  std::shared_ptr<live::TerminalWindows> terminal_windows;
  // The desktop shell's save-file dialog. Optional: without one a download must name its destination.
  std::shared_ptr<tasks::commands::SaveFileChooser> save_file_chooser;
  // The model and statistics queries answered by a session's live Pi.
  std::shared_ptr<pi::LiveSessionQueries> live_session_queries;
  // How the model Pi reports for a stored session is kept (the model limits' snapshot row).
  std::shared_ptr<pi::SessionModelSnapshotWriter> session_model_snapshot_writer;
  // A live session's runtime details, for the session diagnostics.
  std::shared_ptr<sessions::SessionRuntimeDetailsProvider> session_runtime_details;
  // Terminal attachment markers of every process, as the agent commands see them.
  std::shared_ptr<access::commands::TerminalAttachmentProbe> terminal_attachment_probe;
  // Where session ownership places a session's work, for the skills a launch gets.
  std::shared_ptr<skills::SessionWorkerContexts> session_worker_contexts;
  // How a due reminder reaches its worker's live session.
  std::shared_ptr<workflows::ReminderSessions> reminder_sessions;
  // The lane runtime's side of a session's rotation, stop and dismissal.
  std::shared_ptr<session_commands::SessionLaneHooks> session_lane_hooks;
  // The same shell's windows for the application's own (the logs window). Optional, as above.
  std::shared_ptr<platform::DesktopWindows> desktop_windows;
  // The desktop notification service of the user's session. Optional: a build without a session bus has none.
  std::shared_ptr<platform::SystemNotifications> system_notifications;
  // The remote API server's side of the desktop's remote access commands. Optional: without it those commands say
  // remote access is not available.
  std::shared_ptr<tessellar::commands::RemoteAccess> remote_access;
};

// The required services left empty, named and joined by ", "; none when every one is there.
std::optional<std::string> missing_services(const Services& services);

}  // namespace tessellar::core
