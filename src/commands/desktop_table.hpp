#pragma once
// The desktop command table: every area lists its rows; the table is all of them, looked up by exact name.
//
// Where things go: an area's command bodies live in its subsystem folder as src/<folder>/<area>_commands.{hpp,cpp},
// namespace tessellar::<folder>::commands (the lowest folder that holds all they use: the note bodies need the access
// check, so they sit in access). Bodies take plain C++ arguments, return core::Outcome<T> and read no
// JSON arguments. This folder is the desktop door only: the table, dispatch, argument reading and one file of rows per
// area, desktop_<area>.cpp. The tool bridge and remote doors call the same bodies.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "commands/desktop_command.hpp"

namespace tessellar::commands {

// The rows of each area, one per desktop_<area>.cpp.
std::vector<DesktopCommand> app_rows();
std::vector<DesktopCommand> project_rows();
std::vector<DesktopCommand> settings_rows();
std::vector<DesktopCommand> note_rows();
std::vector<DesktopCommand> secret_rows();
std::vector<DesktopCommand> access_rows();
std::vector<DesktopCommand> pi_rows();
std::vector<DesktopCommand> pi_runtime_rows();
std::vector<DesktopCommand> harness_rows();
std::vector<DesktopCommand> task_rows();
std::vector<DesktopCommand> task_comment_rows();
std::vector<DesktopCommand> workflow_rows();
std::vector<DesktopCommand> schedule_rows();
std::vector<DesktopCommand> skill_rows();
std::vector<DesktopCommand> mail_rows();
std::vector<DesktopCommand> channel_rows();
std::vector<DesktopCommand> live_rows();
std::vector<DesktopCommand> terminal_rows();
std::vector<DesktopCommand> agents_runtime_rows();
std::vector<DesktopCommand> task_lane_rows();
std::vector<DesktopCommand> bridge_rows();
std::vector<DesktopCommand> session_rows();
std::vector<DesktopCommand> window_rows();
std::vector<DesktopCommand> remote_rows();
std::vector<DesktopCommand> task_browser_rows();

// Every row of every area, in area order. Built once.
std::span<const DesktopCommand> desktop_commands();
// The row with exactly this name (no trimming, no case folding).
const DesktopCommand* find_desktop_command(std::string_view name);

// Runs one call on the doors' executor (AppState::bodies). False for a name no command has (nothing ran, `answer` is
// not called). Otherwise `answer` is called exactly once with the reply, from the executor. A body that throws is
// answered with the exception's text.
bool dispatch_desktop_command(const core::AppHandle& app, std::string_view name, nlohmann::json args,
                              std::function<void(Reply)> answer);

// Runs one call as the window sends it, the body {"command": text, "args": any JSON}, read by the JSON engine on the
// executor: a body that does not read, or names no known command, is answered with the reason.
void dispatch_desktop_invoke(const core::AppHandle& app, std::string body, std::function<void(Reply)> answer);

// Runs one row as dispatch does (the table's lookup left out); the row must outlive its answer.
void dispatch_desktop_row(const DesktopCommand& row, const core::AppHandle& app, nlohmann::json args,
                          std::function<void(Reply)> answer);

// The same, waiting for the reply; none for an unknown name. For tests and for callers on a worker thread.
std::optional<Reply> dispatch_desktop_command_for_test(const core::AppHandle& app, std::string_view name,
                                                       const nlohmann::json& args);

}  // namespace tessellar::commands
