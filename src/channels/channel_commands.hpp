#pragma once
// The channel administration commands the desktop and remote doors share. Create, update and delete bring the
// polling threads in line before they answer; the two Telegram setup commands log what Telegram refused. They block
// for database work and Bot API calls, so the doors run them off the request thread.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/failure.hpp"
#include "records/mail.hpp"

namespace tessellar::core {
class AppHandle;
}

namespace tessellar::channels::commands {

template <class T>
using Result = core::Outcome<T>;

Result<std::vector<records::ChannelSummary>> list_channels();
Result<records::ChannelDetail> get_channel(const std::string& channel_id);
Result<records::ChannelDetail> create_channel(const core::AppHandle& app, const records::ChannelUpsertInput& input);
Result<records::ChannelDetail> update_channel(const core::AppHandle& app, const std::string& channel_id,
                                              const records::ChannelUpsertInput& input);
Result<void> delete_channel(const core::AppHandle& app, const std::string& channel_id);
Result<std::vector<records::ChannelActivityEntry>> list_channel_activity(const std::string& channel_id,
                                                                         std::optional<std::uint64_t> limit);
Result<records::TelegramBotValidation> validate_telegram_bot(const core::AppHandle& app, const std::string& bot_token,
                                                             const std::optional<std::string>& api_base_url);
Result<std::vector<records::TelegramChatCandidate>> list_telegram_chat_candidates(
    const core::AppHandle& app, const std::string& bot_token, const std::optional<std::string>& api_base_url);

}  // namespace tessellar::channels::commands
