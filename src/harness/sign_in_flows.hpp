#pragma once
// Provider sign-in flows: one process-wide slot holding at most one flow, each flow one helper process (see
// sign_in_helper.hpp) read by a thread of its own. A flow stays in the slot after it failed or was cancelled, until
// it is dismissed, replaced by a new start or cleared for its provider; a flow that succeeds leaves by itself.
// Every change of the current flow is announced as `tessellar:pi-oauth-flow-change`.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "pi/pi_runtime.hpp"
#include "records/pi.hpp"

namespace tessellar::core {
class AppHandle;
}

namespace tessellar::harness {

// ServerManaged: the application opens each sign-in page itself. ClientManaged: it opens nothing and the caller
// takes the address from `authStep.url`.
enum class PiOAuthBrowserLaunchMode { ServerManaged, ClientManaged };

// What a start reads; empty members mean the real services.
struct SignInSources {
  std::function<core::Outcome<records::PiSetupState>()> load_setup_state;
  std::function<core::Outcome<pi::ResolvedPiRuntime>()> resolve_runtime;
};

// Refreshes the provider's sign-in stored in `agent_dir` with Pi's own sign-in code, under the file's lock, when less
// than `valid` of it remains; "Unable to refresh the sign-in of {provider}: {reason}".
core::Outcome<void> refresh_stored_sign_in(const std::filesystem::path& agent_dir, std::string_view provider_id,
                                           std::chrono::milliseconds valid, const SignInSources& sources = {});

// Returns once the helper runs; the sign-in goes on in the background.
core::Outcome<records::PiOAuthFlowState> start_flow(const core::AppHandle& app, std::string_view provider_id,
                                                    const std::optional<std::string>& method_id,
                                                    PiOAuthBrowserLaunchMode mode, const SignInSources& sources = {});
std::optional<records::PiOAuthFlowState> get_flow_state(const core::AppHandle& app);
core::Outcome<records::PiOAuthFlowState> submit_flow_input(const core::AppHandle& app, std::string_view value);
// None when there is no flow; else the state after cancelling. The helper is told to cancel and killed.
core::Outcome<std::optional<records::PiOAuthFlowState>> cancel_flow(const core::AppHandle& app);
core::Outcome<void> dismiss_flow(const core::AppHandle& app);
// Takes a finished flow of that provider out of the slot; active flows and other providers' flows stay.
core::Outcome<void> clear_finished_flow_for_provider(const core::AppHandle& app, std::string_view provider_id);

// The name as given when it has two or more path components and exists; else the first directory of PATH holding
// an entry of that name.
std::optional<std::filesystem::path> resolve_command_in_path(const std::string& name);

// Tests: true once every flow's reader thread has ended (each helper reaped), false when the time ran out.
bool wait_for_flow_readers(const core::AppHandle& app, std::chrono::milliseconds timeout);

}  // namespace tessellar::harness
