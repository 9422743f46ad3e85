#pragma once
// Reminders that an agent or a role instance sets for itself (`remind_me`): stored with their due time, then
// steered into the worker's current live session by the dispatcher. A delivery that fails is tried again a bounded
// number of times with growing pauses, then dropped; reminders whose worker is gone are dropped at once. The user
// hears by mail of every role reminder that is dropped.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "records/reminders.hpp"

namespace tessellar::core {
class AppHandle;
class AppState;
}  // namespace tessellar::core
namespace tessellar::core::sqlite {
class Connection;
}
namespace tessellar::pi {
struct SessionContext;
}
namespace tessellar::records {
struct AuthorizationContext;
}

namespace tessellar::workflows {

using core::sqlite::Connection;

inline constexpr std::int64_t max_reminder_delay_seconds = 604800;
// Failed deliveries before a reminder is dropped, and the pause after the first; each later pause doubles, up to
// the cap.
inline constexpr int max_reminder_attempts = 5;
inline constexpr std::chrono::seconds reminder_retry_base{30};
inline constexpr std::chrono::seconds reminder_retry_cap{600};

// The pause before the next try after `failures` failed deliveries (1 for the first).
std::chrono::seconds reminder_retry_delay(int failures);

// The live-session side of delivery, in the state's services (the runtime that owns live sessions is above this
// folder). A state without it (this folder driven alone) leaves due reminders waiting, and each pass says so once.
class ReminderSessions {
 public:
  struct MainSession {
    std::optional<std::string> session_id;
    std::optional<std::string> runtime_working_directory;
  };
  virtual ~ReminderSessions() = default;
  // The agent's main session in the project, made when it has none.
  virtual core::Outcome<MainSession> ensure_agent_main_session(const Connection& db, const pi::SessionContext& project,
                                                               std::string_view project_id,
                                                               std::string_view agent_id) = 0;
  // Gets or starts the session's live runtime in the working directory and steers the message into it.
  virtual core::Outcome<void> steer(const core::AppHandle& app, const std::filesystem::path& working_directory,
                                    const std::filesystem::path& sessions_dir, std::string_view session_id,
                                    std::string_view run_id, std::string_view message) = 0;
};

inline constexpr std::string_view reminder_sessions_unavailable =
    "Reminder delivery to live sessions is not available yet";

core::Outcome<records::WorkerReminder> schedule_reminder_for_authorization(
    const Connection& db, const std::optional<records::AuthorizationContext>& actor,
    const std::optional<std::string>& session_id, const records::RemindMeInput& input);

core::Outcome<std::optional<records::WorkerReminder>> get_worker_reminder(const Connection& db, std::string_view id);
core::Outcome<void> delete_worker_reminder(const Connection& db, std::string_view id);

// Mails the user that a role reminder could not be delivered, with the reason.
core::Outcome<void> send_role_reminder_failure_notice(const core::AppHandle& app, const Connection& db,
                                                      const records::WorkerReminder& reminder, std::string_view reason);

// The earliest instant after `after` at which a reminder falls due: its due time, or its next try once a delivery
// failed; none when there is none.
core::Outcome<std::optional<std::chrono::system_clock::time_point>> next_reminder_due_after(
    const Connection& db, std::chrono::system_clock::time_point after);

// Whether a reminder is due at `now`, by the pass's own test.
core::Outcome<bool> reminder_due_at(const Connection& db, std::chrono::system_clock::time_point now);

// One pass at `now` over the reminders due then: the number delivered or dropped. A reminder whose handling fails
// is logged and the pass goes on; only a pass that cannot read the due reminders fails.
core::Outcome<std::size_t> process_due_reminders_at(const core::AppHandle& app,
                                                    std::chrono::system_clock::time_point now);
// The dispatcher's reminder step: the pass at the current time; never throws, failures are logged.
std::size_t process_due_reminders(const core::AppHandle& app) noexcept;

}  // namespace tessellar::workflows
