#pragma once
#include <string_view>

namespace tessellar::core {

// The source revision the build was configured from (`git rev-parse --short=8`), "00000000" when the tree was no
// git checkout. It lives in a file of its own, generated at configure time, so that a new revision recompiles only
// that file and no folder's unit.
std::string_view build_revision();

}  // namespace tessellar::core
