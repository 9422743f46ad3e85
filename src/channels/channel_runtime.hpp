#pragma once
// The polling threads: one owned, joined thread per running channel. A pass reloads the channel, long-polls
// getUpdates, stores plain messages as queued activity, answers commands and button presses, saves the cursor after
// every update, and hands the oldest queued message to the supervisor relay. An update's row, which names the update,
// is written before it acts: one that Telegram gives again after a crash is passed over. An update that fails is logged
// in the activity, answered in the chat where it can be, and passed over, so that it never jams the channel and nothing
// of a batch runs twice. A 429 waits the time Telegram asks for; a 409 (another poller on the same bot) is logged once
// and backs off. The threads stop at shutdown and when their channel is no longer runnable.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "channels/channel_store.hpp"
#include "core/failure.hpp"

namespace tessellar::core {
class AppHandle;
class AppState;
}  // namespace tessellar::core

namespace tessellar::channels {

// Starts a thread for every runnable channel without one and stops (and joins) the threads of the others.
Result<void> sync_channel_runtimes(const core::AppHandle& app);
// Stops every thread; how many there were.
Result<std::size_t> shutdown_all_channel_runtimes(core::AppState& state);

// The wait between passes: TESSELLAR_CHANNEL_POLL_WAIT_MS when it is a number above zero, else 2.5 seconds.
std::chrono::milliseconds channel_poll_wait();

// What one pass asks of the wait before the next one.
struct PassOutcome {
  std::optional<std::chrono::milliseconds> wait;  // longer than the usual wait (429 retry_after, 409 back-off)
  bool conflict = false;                          // Telegram said another poller holds the bot
};
// One polling pass of a channel; the error is what the pass records as the channel's runtime error. Once `stopping`
// says so (or the application is quitting) the pass hands nothing more to the supervisor: what is queued stays queued.
core::Outcome<PassOutcome> run_channel_pass(const core::AppHandle& app, std::string_view channel_id,
                                            const std::function<bool()>& stopping = {});

// Whether the sender of an update in the configured chat may prompt the supervisor or act: anyone in a private
// chat, in a group only the member kept as the channel's owner.
bool sender_may_act(const StoredTelegramConfig& config, const nlohmann::json& chat, const nlohmann::json& from);

}  // namespace tessellar::channels
