#include "commands/desktop_table.hpp"

namespace tessellar::commands {

std::vector<DesktopCommand> project_secret_commands() { return {}; }

}  // namespace tessellar::commands
