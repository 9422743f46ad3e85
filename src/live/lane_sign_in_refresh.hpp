#pragma once
// A lane holds a copy of each sign-in the relay does not serve, without its refresh token (see
// pi::write_lane_credentials): the application refreshes those sign-ins in the managed folder before the lanes' Pis
// would, and hands each live lane the new access token.
namespace tessellar::core {
class AppState;
}

namespace tessellar::live {

// A look at the live lanes' sign-ins on a thread of the scheduler now and then each minute, until the scheduler stops.
void start_lane_sign_in_refresh(core::AppState& state);
// One look now, on a thread of the scheduler: a lane just started on a sign-in that may be about to end. A look that
// has not started yet is that look; one under way is followed by one more.
void refresh_lane_sign_ins_soon(core::AppState& state);

}  // namespace tessellar::live
