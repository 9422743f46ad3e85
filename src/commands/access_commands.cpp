#include "commands/desktop_table.hpp"

namespace tessellar::commands {

std::vector<DesktopCommand> access_commands() { return {}; }

}  // namespace tessellar::commands
