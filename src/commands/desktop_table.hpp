#pragma once
// The desktop command table: every area lists its rows; the table is all of them.
#include <string>
#include <vector>

#include "commands/desktop_command.hpp"

namespace tessellar::commands {

std::vector<DesktopCommand> app_commands();
std::vector<DesktopCommand> project_commands();
std::vector<DesktopCommand> project_settings_commands();
std::vector<DesktopCommand> project_note_commands();
std::vector<DesktopCommand> project_secret_commands();
std::vector<DesktopCommand> access_commands();
std::vector<DesktopCommand> pi_commands();

}  // namespace tessellar::commands
