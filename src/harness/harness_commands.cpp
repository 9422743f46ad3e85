#include "harness/harness_commands.hpp"

#include <nlohmann/json.hpp>

#include "core/app_events.hpp"
#include "core/app_state.hpp"
#include "core/dispatcher_state.hpp"
#include "harness/model_limits.hpp"
#include "harness/pi_runtime_settings.hpp"
#include "harness/sign_in_flows.hpp"
#include "json/value.hpp"
#include "pi/pi_setup_changes.hpp"

namespace tessellar::harness::commands {

core::Outcome<records::PiRuntimeSettings> update_pi_runtime_settings(
    std::optional<bool> enable_bundled_subagents, std::optional<bool> enable_bundled_processes,
    const std::vector<std::string>& extra_extensions, const std::optional<std::string>& default_compaction_window,
    std::optional<bool> confine_agents, const std::optional<std::vector<std::string>>& lane_readable_folders) {
  // A client that leaves a switch out (an older form, a phone that shows only some of them) must not turn it on.
  if (!enable_bundled_subagents || !enable_bundled_processes) {
    auto stored = harness::get_pi_runtime_settings();
    if (!stored) return stored;
    if (!enable_bundled_subagents) enable_bundled_subagents = stored->enable_bundled_subagents;
    if (!enable_bundled_processes) enable_bundled_processes = stored->enable_bundled_processes;
  }
  return harness::update_pi_runtime_settings(*enable_bundled_subagents, *enable_bundled_processes, extra_extensions,
                                             default_compaction_window, confine_agents, lane_readable_folders);
}

core::Outcome<records::HarnessModelLimitsSnapshot> save_harness_model_limit_policy(
    const core::AppHandle& app, const records::HarnessModelRef& ref, std::optional<std::int64_t> rolling_5h,
    std::optional<std::int64_t> weekly) {
  auto snapshot = harness::save_harness_model_limit_policy(ref, rolling_5h, weekly);
  if (!snapshot) return snapshot;
  app.state().log("info", "harness.model_limits.saved",
                  "Saved Harness model limits for " + ref.provider + "/" + ref.model_id);
  // The usage checks run in the tick: a new or changed limit is checked now, not at the end of the back-off.
  (void)core::request_dispatcher_check(app.state(), "harness.model_limits.saved");
  // The policy is saved; a window that misses the event reads the snapshot again on its next load.
  (void)core::emit_window_event(
      app, "tessellar:harness-model-limits-change",
      json::JsonValue(nlohmann::json{
          {"reason", "harness.model_limits.saved"}, {"provider", ref.provider}, {"modelId", ref.model_id}}));
  return snapshot;
}

core::Outcome<records::PiSetupState> remove_pi_provider_credential(const core::AppHandle& app,
                                                                   std::string_view provider_id,
                                                                   std::string_view door) {
  auto setup = pi::remove_provider_credential(provider_id);
  if (!setup) return setup;
  const std::string id(provider_id);
  // The credential is gone whatever follows; the command answers for that change.
  if (auto cleared = clear_finished_flow_for_provider(app, provider_id); !cleared) {
    app.state().log("warn", "pi.setup.credential.removed",
                    "Removed Tessellar-managed Pi credential for provider " + id +
                        " but could not clear its finished sign-in flow: " + cleared.error().text);
  }
  app.state().log("info", "pi.setup.credential.removed",
                  "Removed Tessellar-managed Pi credential for provider " + id + std::string(door));
  core::announce_pi_setup_change(
      app, "pi.setup.credential.removed",
      json::JsonValue(nlohmann::json{{"providerId", id}, {"reason", "pi.setup.credential.removed"}}));
  return setup;
}

}  // namespace tessellar::harness::commands
