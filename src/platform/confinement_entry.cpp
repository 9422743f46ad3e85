// The child's half of confinement (confinement.hpp), apart from the rest: the launcher links it alone.
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/confinement.hpp"

namespace tessellar::platform {

bool enter_confinement(int ruleset_fd) {
  // Landlock bars reading another lane's memory, not its environment; a process that is not dumpable bars both, but
  // not from a process that holds CAP_SYS_PTRACE, as one run by root does. Dropped from the bounding set, the program
  // and all it starts lose it at exec (a user without it has nothing to drop, and the call fails harmlessly).
  (void)::prctl(PR_CAPBSET_DROP, CAP_SYS_PTRACE, 0L, 0L, 0L);
  // Landlock asks for it of an unprivileged process, and a confined tool must not gain rights through a set-user-id
  // program either.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1L, 0L, 0L, 0L) != 0) return false;
  return ::syscall(SYS_landlock_restrict_self, ruleset_fd, 0U) == 0;
}

}  // namespace tessellar::platform
