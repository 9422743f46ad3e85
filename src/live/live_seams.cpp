/*
 * Gives the live runtime its registered services, the settings a Pi launch needs and its session
 * timings. Run ends go through RunOwners, which passes each call to all registered owners in list
 * order. Launch settings are read from storage and checked first; the filled LaunchSettings then
 * yields the extension arguments and environment pairs for a start. Timings come from the
 * environment at each call, with a fixed fallback, so none is kept between calls. Skills reach
 * session ownership through a small stateless adapter made at the end.
 */
#include "live/live_seams.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "core/app_state.hpp"
#include "core/required_service.hpp"
#include "core/tessellar_paths.hpp"
#include "harness/pi_runtime_settings.hpp"
#include "harness_settings/extra_extensions.hpp"
#include "platform/confinement.hpp"
#include "platform/environment.hpp"
#include "records/harness_settings.hpp"
#include "sessions/session_ownership.hpp"
#include "skills/runtime_skills.hpp"

namespace tessellar::live {
namespace {

// An override that does not parse counts as unset: it brings the fallback, with no error and no
// log line.
std::chrono::milliseconds timing(const char* name, std::chrono::milliseconds fallback) {
  const auto value = platform::env_text(name);
  if (!value) return fallback;
  return parse_timing_override(*value).value_or(fallback);
}

}  // namespace

BridgeEnvironment& bridge_environment(core::AppState& state) {
  return core::required_service(state.services().bridge_environment, "tool bridge environment");
}

// The result refers to the list inside the state's services, so it must not outlive the state. The
// local name has to stay a reference too: a copy would be gone on return and leave RunOwners
// dangling.
RunOwners run_owners(core::AppState& state) {
  const auto& owners = state.services().run_owners;
  // An empty list would drop every run end without a sign, so it counts as a missing service.
  if (owners.empty()) core::unwired_service("live run owners");
  return RunOwners(owners);
}

void RunOwners::complete_agent_run(std::string_view session_id, const std::optional<std::string>& run_id) const {
  for (const auto& owner : owners_) owner->complete_agent_run(session_id, run_id);
}
void RunOwners::fail_agent_run(std::string_view session_id, std::string_view run_id, std::string_view error) const {
  for (const auto& owner : owners_) owner->fail_agent_run(session_id, run_id, error);
}
void RunOwners::complete_role_run(std::string_view session_id) const {
  for (const auto& owner : owners_) owner->complete_role_run(session_id);
}
void RunOwners::fail_role_run(std::string_view session_id, std::string_view error) const {
  for (const auto& owner : owners_) owner->fail_role_run(session_id, error);
}
void RunOwners::fail_lane_run(const core::AppHandle& app, std::string_view session_id, std::string_view error) const {
  for (const auto& owner : owners_) owner->fail_lane_run(app, session_id, error);
}
bool RunOwners::hold_lane_run(const core::AppHandle& app, std::string_view session_id, std::string_view error) const {
  bool held = false;
  // The call stands before `|| held` on purpose: the other way round, the first owner to hold the
  // lane would keep the later ones from being asked.
  for (const auto& owner : owners_) held = owner->hold_lane_run(app, session_id, error) || held;
  return held;
}
void RunOwners::resume_lane_run(const core::AppHandle& app, std::string_view session_id, std::string_view error) const {
  for (const auto& owner : owners_) owner->resume_lane_run(app, session_id, error);
}
void RunOwners::deliver_channel_response_for_run(std::string_view session_id, std::string_view run_id,
                                                 std::string_view reply) const {
  for (const auto& owner : owners_) owner->deliver_channel_response_for_run(session_id, run_id, reply);
}
void RunOwners::fail_channel_response_for_run(std::string_view run_id, std::string_view failure) const {
  for (const auto& owner : owners_) owner->fail_channel_response_for_run(run_id, failure);
}
void RunOwners::clear_unanswered_task_whips_for_session(std::string_view session_id) const {
  for (const auto& owner : owners_) owner->clear_unanswered_task_whips_for_session(session_id);
}

// Returns the text of the first failure, or nothing when the settings were read and filled in.
std::optional<std::string> read_launch_settings_error(const std::filesystem::path& storage_root,
                                                      LaunchSettings& settings) {
  auto runtime = harness::get_pi_runtime_settings_in(storage_root);
  if (!runtime) return runtime.error().text;
  const auto* lookup = pi::app_handle();
  auto subagents = pi::bundled_subagents::resolve_launch_config(lookup, runtime->enable_bundled_subagents);
  if (!subagents) return subagents.error().text;
  auto processes = pi::bundled_processes::resolve_launch_config(lookup, runtime->enable_bundled_processes);
  if (!processes) return processes.error().text;
  // Only explicit local extension files that exist reach a Pi start; anything Pi would fetch refuses the start.
  auto extras = harness::resolve_spawn_extra_extensions(runtime->extra_extensions);
  if (!extras) return extras.error().text;
  // Written only after every check has passed, so a failure leaves the caller's settings as they
  // were.
  settings.subagents = std::move(*subagents);
  settings.processes = std::move(*processes);
  settings.extra_extensions = std::move(*extras);
  settings.confine_agents = runtime->confine_agents;
  settings.lane_readable_folders = std::move(runtime->lane_readable_folders);
  return std::nullopt;
}

bool LaunchSettings::lanes_confined() const {
  // A reason present means the system cannot confine. It is asked for at each call, and only when
  // the switch is on.
  return confine_agents && !platform::confinement_unavailable_reason();
}

core::Outcome<std::filesystem::path> resolve_tool_extension_path() {
  const auto* lookup = pi::app_handle();
  std::optional<std::filesystem::path> resource_dir;
  // Both the pointer and the lookup it points to may be unset. Then, or when the lookup fails, no
  // resource folder is passed and the core resolver works without one.
  if (lookup && *lookup) {
    if (auto dir = (*lookup)(""); dir) resource_dir = *dir;
  }
  return core::resolve_tessellar_extension_path(resource_dir);
}

// Appends to what the caller already has in `args`. With one subagents path a and one extra b, the
// result gains `--extension a --extension b`.
void LaunchSettings::append_extension_args(std::vector<std::string>& args) const {
  std::vector<std::string> paths;
  pi::bundled_subagents::append_loaded_extension_paths(paths, subagents);
  pi::bundled_processes::append_loaded_extension_paths(paths, processes);
  paths.insert(paths.end(), extra_extensions.begin(), extra_extensions.end());
  for (auto& path : paths) {
    args.push_back("--extension");
    args.push_back(std::move(path));
  }
}

pi::EnvPairs LaunchSettings::packaged_env_pairs() const {
  auto pairs = pi::bundled_subagents::env_pairs(subagents);
  auto more = pi::bundled_processes::env_pairs(processes);
  // Subagents' pairs come first, then the processes' ones; a name present in both stays twice.
  pairs.insert(pairs.end(), more.begin(), more.end());
  return pairs;
}

// Accepts a positive whole number of milliseconds and nothing else: "250" and "+250" give 250 ms,
// while "0", "-5", "1.5", "250ms" and " 250" give none.
std::optional<std::chrono::milliseconds> parse_timing_override(std::string_view value) {
  // std::from_chars takes no leading plus, so one is removed here; a second one fails the digit
  // check below.
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t millis = 0;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), millis);
  // Digits alone can still be too many for 64 bits, which from_chars reports as an error. Zero is
  // refused, so a timing cannot be switched off through its override.
  if (error != std::errc() || end != value.data() + value.size() || millis == 0) return std::nullopt;
  // The unsigned range is wider than the signed count of milliseconds: without this check the cast
  // below could turn a huge value negative.
  if (millis > static_cast<std::uint64_t>(std::chrono::milliseconds::max().count())) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(millis));
}

// An override of "2000" gives two seconds; "2s" does not parse and gives the ninety-second
// fallback.
std::chrono::milliseconds session_delivery_start_timeout() {
  return timing("TESSELLAR_SESSION_DELIVERY_START_TIMEOUT_MS", std::chrono::seconds(90));
}
std::chrono::milliseconds session_model_retry_base_delay() {
  return timing("TESSELLAR_SESSION_MODEL_RETRY_BASE_DELAY_MS", std::chrono::seconds(5));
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
std::chrono::milliseconds pi_warm_up_delay() {
  return timing("TESSELLAR_PI_WARM_UP_DELAY_MS", std::chrono::seconds(5));
}
std::chrono::milliseconds session_idle_close_delay() {
  return timing("TESSELLAR_SESSION_IDLE_CLOSE_MS", std::chrono::seconds(90));
}
std::chrono::milliseconds session_teardown_grace() {
  return timing("TESSELLAR_SESSION_TEARDOWN_GRACE_MS", std::chrono::seconds(3));
}

namespace {
// Lets skills ask for a session's place in the project through their own interface, without
// depending on session ownership.
class OwnershipWorkerContexts final : public skills::SessionWorkerContexts {
 public:
  core::Outcome<std::optional<skills::SessionWorkerContext>> find(const core::sqlite::Connection& db,
                                                                  std::string_view session_id) const override {
    auto context = TESSELLAR_TRY(sessions::load_session_worker_context(db, session_id));
    // A session without a worker context is a success holding nothing; a failed lookup has already
    // returned its error above.
    if (!context) return std::nullopt;
    // Filled by position, so the order here must follow the fields of SessionWorkerContext.
    return skills::SessionWorkerContext{context->kind,     context->project_id,  context->role_id,
                                        context->agent_id, context->workflow_id, context->lane_id};
  }
};
}  // namespace

std::shared_ptr<skills::SessionWorkerContexts> session_worker_contexts() {
  return std::make_shared<OwnershipWorkerContexts>();
}

}  // namespace tessellar::live
