/*
 * Answers with an empty list and so adds no task rows.
 */
#include "commands/desktop_table.hpp"

namespace tessellar::commands {

std::vector<DesktopCommand> task_commands() { return {}; }

}  // namespace tessellar::commands
