#pragma once
// The desktop command table: every area lists its rows; the table is all of them, looked up by exact name.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "commands/desktop_command.hpp"

namespace tessellar::commands {

std::vector<DesktopCommand> app_commands();
std::vector<DesktopCommand> project_commands();
std::vector<DesktopCommand> project_settings_commands();
std::vector<DesktopCommand> project_note_commands();
std::vector<DesktopCommand> project_secret_commands();
std::vector<DesktopCommand> access_commands();
std::vector<DesktopCommand> pi_commands();
std::vector<DesktopCommand> desktop_pi_runtime();
std::vector<DesktopCommand> task_commands();
std::vector<DesktopCommand> task_comment_commands();
std::vector<DesktopCommand> workflow_commands();

// Every row of every area, in area order. Built once.
std::span<const DesktopCommand> desktop_commands();
// The row with exactly this name (no trimming, no case folding).
const DesktopCommand* find_desktop_command(std::string_view name);

// Runs one call. False for a name no command has (nothing ran, `answer` is not called). Otherwise `answer` is called
// exactly once with the reply: before returning for plain commands, from the command pool for asynchronous ones.
// A body that throws is answered with the exception's text.
bool dispatch_desktop_command(const core::AppHandle& app, std::string_view name, nlohmann::json args,
                              std::function<void(Reply)> answer);

// Runs one row as dispatch does (the table's lookup left out).
bool dispatch_desktop_row(const DesktopCommand& row, const core::AppHandle& app, nlohmann::json args,
                          std::function<void(Reply)> answer);

// The same, waiting for the reply; none for an unknown name. For tests and for callers on a worker thread.
std::optional<Reply> dispatch_desktop_command_for_test(const core::AppHandle& app, std::string_view name,
                                                       const nlohmann::json& args);

}  // namespace tessellar::commands
