#pragma once
// The supervisor relay: a channel's oldest queued message becomes a run of the target agent's main session, the
// run's final text goes back to the chat, and a failed run tells the chat. Task-attention notifications reach the
// chats whose scope covers their project. The reply and the failure notice are sent from the scheduler, never from
// the thread that ends the run.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "channels/channel_store.hpp"
#include "pi/session_contexts.hpp"

namespace tessellar::core {
class AppHandle;
class AppState;
}  // namespace tessellar::core
namespace tessellar::records {
struct NotificationIntent;
}

namespace tessellar::channels {

struct ResolvedProjectContext {
  std::string project_id;
  std::string project_name;
  pi::SessionContext context;
  std::string main_session_id;
};

// The target agent's main session in the channel's current project, made when it has none.
Result<ResolvedProjectContext> ensure_channel_target_session(core::AppState& state, const StoredChannelRecord& channel);
std::string wrap_channel_prompt(const StoredChannelRecord& channel, std::string_view project_name,
                                std::string_view body);

// One queued message at most, on the channel's polling thread.
Result<void> dispatch_next_channel_message(const core::AppHandle& app, std::string_view channel_id);

struct ChannelRunOrigin {
  std::string channel_id;
  std::string channel_activity_id;
  std::optional<std::string> project_id;
};
Result<void> record_session_run_origin(const Connection& db, std::string_view run_id, std::string_view session_id,
                                       std::string_view channel_id, std::string_view activity_id,
                                       const std::optional<std::string>& project_id);
Result<std::optional<ChannelRunOrigin>> load_channel_run_origin(const Connection& db, std::string_view run_id);

// Nothing for a run without a channel origin. A reply too long for one message goes as several, at the chat's pace;
// one that Telegram holds back waits in the channel's outbox, however long Telegram asks, and completes its message
// once sent; a reply Telegram refuses otherwise marks its message failed and keeps its text in a failed outbound row.
Result<void> deliver_channel_response_for_run(core::AppState& state, std::string_view session_id,
                                              std::string_view run_id, std::string_view final_text);
Result<void> fail_channel_response_for_run(core::AppState& state, std::string_view run_id, std::string_view error);

// At start: a message whose run ended with the process that ran it is queued again for the supervisor, and one whose
// reply or failure notice was settled before the process ended takes its outcome. How many were queued again.
Result<std::size_t> take_up_interrupted_channel_messages(core::AppState& state);

// The number of chats the intent reached; only task-attention intents with a project go to Telegram.
Result<std::size_t> deliver_telegram_notification_intent(core::AppState& state,
                                                         const records::NotificationIntent& intent);

// Adds the channels' run owner to the state's run owners and puts their notification sink into the services.
void wire_channels(core::AppState& state);

}  // namespace tessellar::channels
