#pragma once
// Sending an assignment's work into its worker's live session: the lane prompt or another message as a new prompt
// run, and continuation messages into a busy or idle session.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"

namespace tessellar::core {
class AppHandle;
}
namespace tessellar::core::sqlite {
class Connection;
}
namespace tessellar::records {
struct TaskLaneAssignment;
}

namespace tessellar::lanes {

inline constexpr std::string_view prompt_run_prefix = "task-run";
inline constexpr std::string_view delivery_run_prefix = "task-delivery";
inline constexpr std::string_view comment_run_prefix = "task-comment";

struct ContinuationDelivery {
  std::string session_id;
  std::string mode;  // "prompt", "follow_up", "steer", or "waiting" until the session's Pi is idle
};

// An active assignment's stored prompt; anything else is left alone. Busy when another run holds the session.
core::Outcome<void> start_assignment_run(const core::AppHandle& app, const std::filesystem::path& sessions_dir,
                                         const records::TaskLaneAssignment& assignment);
// The same on the caller's connection (the command's own), which the start's reads use instead of opening theirs.
core::Outcome<void> start_assignment_run(const core::AppHandle& app, const core::sqlite::Connection& db,
                                         const std::filesystem::path& sessions_dir,
                                         const records::TaskLaneAssignment& assignment);
// A new prompt run when the session is idle; when it is processing a message, the text is queued behind the
// running turn as a follow-up, so the work always reaches the worker.
core::Outcome<void> start_assignment_prompt(const core::AppHandle& app, const std::filesystem::path& sessions_dir,
                                            const records::TaskLaneAssignment& assignment, std::string_view text);
core::Outcome<void> start_assignment_prompt_message(const core::AppHandle& app,
                                                    const std::filesystem::path& sessions_dir,
                                                    const records::TaskLaneAssignment& assignment,
                                                    std::string_view text);
// A continuation reads on `db`, the caller's connection, when it is given; else on one it opens at its first read.
core::Outcome<void> start_assignment_follow_up(const core::AppHandle& app, const core::sqlite::Connection* db,
                                               const std::filesystem::path& sessions_dir,
                                               const records::TaskLaneAssignment& assignment,
                                               const std::optional<std::string>& session_hint, std::string_view text);
// None when the assignment had no runnable session.
core::Outcome<std::optional<ContinuationDelivery>> start_assignment_continuation_with_run_prefix(
    const core::AppHandle& app, const core::sqlite::Connection* db, const std::filesystem::path& sessions_dir,
    const records::TaskLaneAssignment& assignment, std::string_view run_prefix, bool steer,
    const std::optional<std::string>& session_hint, std::string_view text);
core::Outcome<void> continue_assignment_message(const core::AppHandle& app, const std::filesystem::path& sessions_dir,
                                                const records::TaskLaneAssignment& assignment, std::string_view text);

}  // namespace tessellar::lanes
