#pragma once
// What the lane runtime needs from the agent and role runtime beside it, reached through the state's services. A
// state without it (the lane steps driven alone, or no state at all) fails each step with
// `worker_runtime_unavailable`, and the lane step that needed it fails with that text.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessellar::core {
class AppState;
}
namespace tessellar::core::sqlite {
class Connection;
}

namespace tessellar::lanes {

inline constexpr std::string_view worker_runtime_unavailable = "The agent and role runtime is not available";

class LaneWorkerRuntime {
 public:
  virtual ~LaneWorkerRuntime() = default;
  // Runs the role's work queue once: free instances take queued entries.
  virtual std::expected<void, std::string> dispatch_role_queue(const core::sqlite::Connection& db,
                                                               const std::filesystem::path& workspace_path,
                                                               const std::filesystem::path& sessions_dir,
                                                               std::string_view role_id) = 0;
  // Ends the instance's current work with "success" or "failure" (with the error text), settling its queue entry.
  virtual std::expected<void, std::string> release_role_instance(const core::sqlite::Connection& db,
                                                                 const std::filesystem::path& runtime_root,
                                                                 const std::filesystem::path& sessions_dir,
                                                                 std::string_view instance_id,
                                                                 std::string_view outcome,
                                                                 const std::optional<std::string>& error) = 0;
  // The agent's main session in the project, made when it has none; none when it cannot have one.
  virtual std::expected<std::optional<std::string>, std::string> ensure_main_session(
      const core::sqlite::Connection& db, std::string_view agent_id, std::string_view project_id) = 0;
};

// The state's runtime's steps, or the unavailable failure.
std::expected<void, std::string> dispatch_role_queue(core::AppState* state, const core::sqlite::Connection& db,
                                                     const std::filesystem::path& workspace_path,
                                                     const std::filesystem::path& sessions_dir,
                                                     std::string_view role_id);
std::expected<void, std::string> release_role_instance(core::AppState* state, const core::sqlite::Connection& db,
                                                       const std::filesystem::path& runtime_root,
                                                       const std::filesystem::path& sessions_dir,
                                                       std::string_view instance_id, std::string_view outcome,
                                                       const std::optional<std::string>& error);
std::expected<std::optional<std::string>, std::string> ensure_main_session(core::AppState* state,
                                                                           const core::sqlite::Connection& db,
                                                                           std::string_view agent_id,
                                                                           std::string_view project_id);

}  // namespace tessellar::lanes
