/*
 * Answers with an empty list, so it contributes no command rows.
 */
#include "commands/desktop_table.hpp"

namespace tessellar::commands {

std::vector<DesktopCommand> project_note_commands() { return {}; }

}  // namespace tessellar::commands
