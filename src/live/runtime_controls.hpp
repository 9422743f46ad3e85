#pragma once
// Control operations of a live runtime: reload and compaction (by the operator or automatic), and the rules they
// share with the launch. Each runs on the caller's thread and always ends its operation as succeeded or failed.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"

namespace tessellar::sessions {
struct SessionCompactionPolicy;
}

namespace tessellar::live {

class SessionRuntime;

// The one control operation of a runtime for the length of a scope.
class ControlClaim {
 public:
  explicit ControlClaim(SessionRuntime& runtime);
  ~ControlClaim();
  ControlClaim(const ControlClaim&) = delete;
  ControlClaim& operator=(const ControlClaim&) = delete;
  explicit operator bool() const { return held_; }

 private:
  SessionRuntime& runtime_;
  bool held_;
};

// Whether the session's Pi lists the "/reload-runtime" command of the tool extension. Without it a reload
// restarts the process instead: Pi would hand an unknown command to the model as a message.
bool reload_command_available(SessionRuntime& runtime);

// Brings the session's Pi up to date with its skills and its actor's tools: in place when neither changed and Pi
// can reload itself, else by a new process on the same transcript.
// Fails as unsupported only when Pi answered that it has no such command.
core::Outcome<void> perform_session_reload(const std::shared_ptr<SessionRuntime>& runtime, std::string_view trigger);

// The identity of the last compaction line of a transcript.
struct CompactionMarker {
  std::string id;
  std::string timestamp;
  friend bool operator==(const CompactionMarker&, const CompactionMarker&) = default;
};
core::Outcome<std::optional<CompactionMarker>> latest_compaction_marker(const std::filesystem::path& path);
std::string format_compaction_failure_message(std::string_view trigger, std::string_view detail);

// Read on `db` when one is handed (the caller's, on its thread), else on a connection of its own.
core::Outcome<sessions::SessionCompactionPolicy> resolve_effective_compaction_policy(
    std::string_view session_id, const core::sqlite::Connection* db = nullptr);

// A compaction counts as done only once a new compaction line is in the transcript.
core::Outcome<void> perform_session_compaction(const std::shared_ptr<SessionRuntime>& runtime, std::string_view trigger,
                                               const std::optional<std::string>& instructions);
// True when the session's free context had fallen to its window and it was compacted.
// Its policy read on `db` when one is handed.
core::Outcome<bool> maybe_auto_compact(const std::shared_ptr<SessionRuntime>& runtime,
                                       const core::sqlite::Connection* db = nullptr);

}  // namespace tessellar::live
