/*
 * Answers with an empty list and so adds no workflow rows.
 */
#include "commands/desktop_table.hpp"

namespace tessellar::commands {

std::vector<DesktopCommand> workflow_commands() { return {}; }

}  // namespace tessellar::commands
