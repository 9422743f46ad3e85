// The child's half of confinement (confinement.hpp), apart from the rest: the launcher links it alone.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/confinement.hpp"

namespace tessellar::platform {

namespace {

// The highest capability this kernel knows, read with plain system calls (this runs between fork and exec); the
// headers' own where /proc does not say.
int last_capability() {
  const int fd = ::open("/proc/sys/kernel/cap_last_cap", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return CAP_LAST_CAP;
  char text[16] = {};
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  int last = 0;
  ssize_t i = 0;
  for (; i < got && text[i] >= '0' && text[i] <= '9'; ++i) last = last * 10 + (text[i] - '0');
  return i > 0 && last < 64 ? last : CAP_LAST_CAP;
}

// Every capability gone from what exec hands on: the bounding set (which takes CAP_SETPCAP, so a user without it has
// nothing to drop there and the calls fail harmlessly), the ambient set and the inheritable one. What the program is
// then permitted after exec is the inheritable set, so even a lane of an application run as root holds nothing: not
// CAP_SYS_PTRACE, which would let it read another lane's environment past its not being dumpable, nor CAP_SYS_ADMIN,
// which would let it type into a terminal of the user's.
void drop_capabilities() {
  const int last = last_capability();
  for (int cap = 0; cap <= last; ++cap) (void)::prctl(PR_CAPBSET_DROP, cap, 0L, 0L, 0L);
  (void)::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0L, 0L, 0L);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) != 0) return;
  for (auto& part : data) part.inheritable = 0;
  (void)::syscall(SYS_capset, &header, data);
}

}  // namespace

bool enter_confinement(int ruleset_fd) {
  drop_capabilities();
  // Landlock asks for it of an unprivileged process, and a confined tool must not gain rights through a set-user-id
  // program or a file's capabilities either.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1L, 0L, 0L, 0L) != 0) return false;
  return ::syscall(SYS_landlock_restrict_self, ruleset_fd, 0U) == 0;
}

}  // namespace tessellar::platform
