#pragma once
// How every child of this process starts: no blocked signals, and the ones this process handles or ignores back at
// their defaults, so a child never inherits our SIGPIPE or SIGTERM handling. Callers add their own flags.
#include <spawn.h>

namespace tessellar::platform::detail {

// Initialises `attr` with that signal state; the flags it needs are returned for the caller's setflags.
short init_child_spawn_attributes(posix_spawnattr_t& attr);

}  // namespace tessellar::platform::detail
