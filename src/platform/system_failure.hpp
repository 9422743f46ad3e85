#pragma once
// A failure of a platform call: what was being done (naming the file or program it touched) and the system's cause,
// kept apart so that a caller that names the file in its own words takes the cause alone.
#include <string>

namespace tessellar::platform {

struct SystemFailure {
  std::string what;   // "Unable to read /path/of/file"
  std::string cause;  // "No such file or directory"

  // "<what>: <cause>", as the failure reads whole.
  std::string text() const { return cause.empty() ? what : what + ": " + cause; }
};

}  // namespace tessellar::platform
