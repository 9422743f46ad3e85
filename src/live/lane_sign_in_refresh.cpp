#include "live/lane_sign_in_refresh.hpp"

#include <chrono>

#include "core/app_state.hpp"
#include "harness/sign_in_flows.hpp"
#include "pi/provider_relay.hpp"
#include "platform/scheduler.hpp"

namespace tessellar::live {

namespace {

using namespace std::chrono_literals;

// Pi refreshes a sign-in with less than five minutes left: the application does it before, with a minute between looks.
constexpr auto ahead = std::chrono::milliseconds(10min);
constexpr auto every = 1min;

void look(core::AppState& state) {
  pi::refresh_lane_sign_ins(ahead, [&state](const std::filesystem::path& agent_dir, std::string_view provider) {
    auto refreshed = harness::refresh_stored_sign_in(agent_dir, provider, ahead);
    if (!refreshed) state.log("warn", "pi.oauth.refresh", refreshed.error().text);
    return refreshed;
  });
}

void arm(core::AppState& state) {
  auto& scheduler = state.scheduler();
  (void)scheduler.run_after(every, [&state, &scheduler] {
    if (scheduler.stopped()) return;
    (void)scheduler.run_on_thread([&state] {
      look(state);
      arm(state);
    });
  });
}

}  // namespace

void start_lane_sign_in_refresh(core::AppState& state) {
  arm(state);
}

void refresh_lane_sign_ins_soon(core::AppState& state) {
  (void)state.scheduler().run_on_thread([&state] { look(state); });
}

}  // namespace tessellar::live
