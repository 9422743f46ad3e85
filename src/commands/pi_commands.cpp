#include "commands/desktop_table.hpp"

namespace tessellar::commands {

std::vector<DesktopCommand> pi_commands() { return {}; }

}  // namespace tessellar::commands
