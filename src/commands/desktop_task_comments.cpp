#include "commands/desktop_table.hpp"

namespace tessellar::commands {

std::vector<DesktopCommand> task_comment_rows() {
  return {};
}

}  // namespace tessellar::commands
