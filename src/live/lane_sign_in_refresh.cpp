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

// The application's one look: the minute's and every lane start's are the same, so lanes that start together (a
// start at the minute) share a look rather than each paying for one.
struct Looks {
  platform::SharedRun run;
};

void look_soon(core::AppState& state) {
  state.part<Looks>().run.ask(state.scheduler(), [&state] { look(state); });
}

void arm(core::AppState& state) {
  auto& scheduler = state.scheduler();
  (void)scheduler.run_after(every, [&state, &scheduler] {
    if (scheduler.stopped()) return;
    look_soon(state);
    arm(state);
  });
}

}  // namespace

void start_lane_sign_in_refresh(core::AppState& state) {
  arm(state);
}

void refresh_lane_sign_ins_soon(core::AppState& state) {
  look_soon(state);
}

}  // namespace tessellar::live
