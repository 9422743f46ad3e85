#include "live/live_seams.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "harness/pi_runtime_settings.hpp"
#include "harness/settings/extra_extensions.hpp"
#include "records/harness_settings.hpp"
#include "sessions/session_ownership.hpp"
#include "skills/runtime_skills.hpp"

namespace tessellar::live {
namespace {

std::mutex seams_mutex;

std::shared_ptr<BridgeEnvironment>& bridge_slot() {
  static std::shared_ptr<BridgeEnvironment> slot = std::make_shared<BridgeEnvironment>();
  return slot;
}

std::shared_ptr<RunOwners>& owners_slot() {
  static std::shared_ptr<RunOwners> slot = std::make_shared<RunOwners>();
  return slot;
}

std::chrono::milliseconds timing(const char* name, std::chrono::milliseconds fallback) {
  const char* value = std::getenv(name);
  if (!value) return fallback;
  return parse_timing_override(value).value_or(fallback);
}

}  // namespace

void register_bridge_environment(std::shared_ptr<BridgeEnvironment> bridge) {
  if (!bridge) return;
  std::lock_guard lock(seams_mutex);
  bridge_slot() = std::move(bridge);
}

void register_run_owners(std::shared_ptr<RunOwners> owners) {
  if (!owners) return;
  std::lock_guard lock(seams_mutex);
  owners_slot() = std::move(owners);
}

// The registered objects live for the whole process once set: the slot keeps the last one alive.
BridgeEnvironment& bridge_environment() {
  std::lock_guard lock(seams_mutex);
  return *bridge_slot();
}

RunOwners& run_owners() {
  std::lock_guard lock(seams_mutex);
  return *owners_slot();
}

// The harness settings module will replace this body; the extra extensions are all src/pi reads today, and the
// packaged-mode rule drops what a packaged application may not load.
std::optional<std::string> read_launch_settings_error(const std::filesystem::path& storage_root,
                                                      LaunchSettings& settings) {
  auto runtime = harness::get_pi_runtime_settings_in(storage_root);
  if (!runtime) return runtime.error();
  // Only explicit local extension files that exist reach a Pi start; anything Pi would fetch refuses the start.
  auto extras = harness::resolve_spawn_extra_extensions(runtime->extra_extensions);
  if (!extras) return extras.error();
  settings.extra_extensions = std::move(*extras);
  return std::nullopt;
}

std::optional<std::chrono::milliseconds> parse_timing_override(std::string_view value) {
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t millis = 0;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), millis);
  if (error != std::errc() || end != value.data() + value.size() || millis == 0) return std::nullopt;
  if (millis > static_cast<std::uint64_t>(std::chrono::milliseconds::max().count())) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(millis));
}

std::chrono::milliseconds session_delivery_start_timeout() {
  return timing("TESSELLAR_SESSION_DELIVERY_START_TIMEOUT_MS", std::chrono::seconds(90));
}
std::chrono::milliseconds session_active_run_stall_timeout() {
  return timing("TESSELLAR_SESSION_ACTIVE_RUN_STALL_TIMEOUT_MS", std::chrono::seconds(600));
}
std::chrono::milliseconds session_turn_end_completion_grace() {
  return timing("TESSELLAR_SESSION_TURN_END_COMPLETION_GRACE_MS", std::chrono::seconds(5));
}
std::chrono::milliseconds session_delivery_retry_base_delay() {
  return timing("TESSELLAR_SESSION_DELIVERY_RETRY_BASE_DELAY_MS", std::chrono::milliseconds(500));
}
std::chrono::milliseconds session_compaction_watchdog_timeout() {
  return timing("TESSELLAR_SESSION_COMPACTION_WATCHDOG_TIMEOUT_MS", std::chrono::seconds(120));
}
std::chrono::milliseconds session_idle_close_delay() {
  return timing("TESSELLAR_SESSION_IDLE_CLOSE_MS", std::chrono::seconds(90));
}
std::chrono::milliseconds session_teardown_grace() {
  return timing("TESSELLAR_SESSION_TEARDOWN_GRACE_MS", std::chrono::seconds(3));
}

void register_session_worker_context_lookup() {
  skills::register_worker_context_lookup(
      [](const core::sqlite::Connection& db,
         std::string_view session_id) -> std::expected<std::optional<skills::SessionWorkerContext>, std::string> {
        auto context = sessions::load_session_worker_context(db, session_id);
        if (!context) return std::unexpected(context.error());
        if (!*context) return std::nullopt;
        return skills::SessionWorkerContext{(*context)->kind,     (*context)->project_id,  (*context)->role_id,
                                            (*context)->agent_id, (*context)->workflow_id, (*context)->lane_id};
      });
}

}  // namespace tessellar::live
