// The channel rows: channels and their activity, and the two Telegram setup calls. The bodies live in the channels
// folder; they wait on the database, on the polling threads they bring in line, or on the Bot API.
#include "channels/channel_commands.hpp"
#include "commands/desktop_table.hpp"
#include "core/app_state.hpp"

namespace tessellar::commands {

namespace channel_body = channels::commands;
using records::ChannelUpsertInput;

std::vector<DesktopCommand> channel_rows() {
  return {
      command("list_channels", [](CommandContext&) { return channel_body::list_channels(); }),
      command(
          "get_channel", [](CommandContext&, std::string channel_id) { return channel_body::get_channel(channel_id); },
          Arg<std::string>{"channelId"}),
      command(
          "create_channel",
          [](CommandContext& c, ChannelUpsertInput input) { return channel_body::create_channel(c.app, input); },
          Arg<ChannelUpsertInput>{"input"}),
      command(
          "update_channel",
          [](CommandContext& c, std::string channel_id, ChannelUpsertInput input) {
            return channel_body::update_channel(c.app, channel_id, input);
          },
          Arg<std::string>{"channelId"}, Arg<ChannelUpsertInput>{"input"}),
      command(
          "delete_channel",
          [](CommandContext& c, std::string channel_id) { return channel_body::delete_channel(c.app, channel_id); },
          Arg<std::string>{"channelId"}),
      command(
          "list_channel_activity",
          [](CommandContext&, std::string channel_id, std::optional<std::uint64_t> limit) {
            return channel_body::list_channel_activity(channel_id, limit);
          },
          Arg<std::string>{"channelId"}, Arg<std::optional<std::uint64_t>>{"limit"}),
      command(
          "validate_telegram_bot",
          [](CommandContext& c, std::string bot_token, std::optional<std::string> api_base_url) {
            return channel_body::validate_telegram_bot(c.app, bot_token, api_base_url);
          },
          Arg<std::string>{"botToken"}, Arg<std::optional<std::string>>{"apiBaseUrl"}),
      command(
          "list_telegram_chat_candidates",
          [](CommandContext& c, std::string bot_token, std::optional<std::string> api_base_url) {
            return channel_body::list_telegram_chat_candidates(c.app, bot_token, api_base_url);
          },
          Arg<std::string>{"botToken"}, Arg<std::optional<std::string>>{"apiBaseUrl"}),
  };
}

}  // namespace tessellar::commands
