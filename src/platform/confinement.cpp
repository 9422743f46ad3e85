#include "platform/confinement.hpp"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

namespace tessellar::platform {

namespace fs = std::filesystem;

namespace {

// The rights by the ABI that brought them; the system's headers may be older than its kernel.
constexpr std::uint64_t fs_execute = 1ULL << 0;
constexpr std::uint64_t fs_write_file = 1ULL << 1;
constexpr std::uint64_t fs_read_file = 1ULL << 2;
constexpr std::uint64_t fs_read_dir = 1ULL << 3;
constexpr std::uint64_t fs_abi1 = (1ULL << 13) - 1;  // execute .. make symlink
constexpr std::uint64_t fs_refer = 1ULL << 13;       // ABI 2
constexpr std::uint64_t fs_truncate = 1ULL << 14;    // ABI 3
constexpr std::uint64_t fs_ioctl_dev = 1ULL << 15;   // ABI 5
// Connecting to a unix socket by its path (an X server's, a session bus's, an agent's): a later ABI, probed.
constexpr std::uint64_t fs_resolve_unix = 1ULL << 16;
// What a rule on a file (not a folder) may hold.
constexpr std::uint64_t fs_file_rights = fs_execute | fs_write_file | fs_read_file | fs_truncate | fs_ioctl_dev;
// ABI 6: no signal to, and no connection to an abstract unix socket of, a process outside the lane's own domain.
constexpr std::uint64_t scope_abstract_unix_socket = 1ULL << 0;
constexpr std::uint64_t scope_signal = 1ULL << 1;

// The kernel takes a shorter struct from an older header and zeroed fields it does not know.
struct RulesetAttr {
  std::uint64_t handled_access_fs = 0;
  std::uint64_t handled_access_net = 0;
  std::uint64_t scoped = 0;
};

// The devices a lane's tools drive with ioctls: terminals, its own pseudo-terminals among them (made through ptmx,
// opened below pts). Inherited descriptors keep theirs: Landlock decides at open.
constexpr const char* terminal_devices[] = {"/dev/tty", "/dev/ptmx", "/dev/pts"};

// Whether the kernel handles connections to unix sockets by path: it refuses a rule set that names a right it lacks.
bool kernel_handles_resolve_unix() {
  static const bool handled = [] {
    RulesetAttr attr;
    attr.handled_access_fs = fs_abi1 | fs_resolve_unix;
    const long fd = ::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr.handled_access_fs, 0U);
    if (fd < 0) return false;
    ::close(static_cast<int>(fd));
    return true;
  }();
  return handled;
}

std::uint64_t handled_rights(int abi) {
  std::uint64_t rights = fs_abi1;
  if (abi >= 2) rights |= fs_refer;
  if (abi >= 3) rights |= fs_truncate;
  if (abi >= 5) rights |= fs_ioctl_dev;
  // A lane reaches the sockets of its own folders only, none of the programs of the user's desktop.
  if (abi >= 6 && kernel_handles_resolve_unix()) rights |= fs_resolve_unix;
  return rights;
}

// No grant opens device ioctls: a lane's /dev is for reading and writing, its terminals get theirs apart.
std::uint64_t rights_of(PathAccess access, std::uint64_t handled) {
  if (access == PathAccess::write) return handled & ~fs_ioctl_dev;
  return (fs_execute | fs_read_file | fs_read_dir) & handled;
}

std::uint64_t scopes_of(int abi) {
  return abi >= 6 ? scope_abstract_unix_socket | scope_signal : 0;
}

// A rule of `rights` for the file at `path`, as much of them as a file holds when it is no folder; a path missing is
// skipped.
std::expected<void, std::string> add_rule(int ruleset, const fs::path& path_name, std::uint64_t rights) {
  FileDescriptor path(::open(path_name.c_str(), O_PATH | O_CLOEXEC));
  if (!path.valid()) return {};
  struct stat st {};
  if (::fstat(path.get(), &st) != 0) return {};
  if (!S_ISDIR(st.st_mode)) rights &= fs_file_rights;
  if (rights == 0) return {};
  landlock_path_beneath_attr beneath{};
  beneath.allowed_access = rights;
  beneath.parent_fd = path.get();
  if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0U) != 0)
    return std::unexpected("Unable to open " + path_name.string() + " to a confined lane: " + std::strerror(errno));
  return {};
}

// Whether `inner` is `outer` or lies below it, judged by whole components.
bool within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) break;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// The same for paths in normal form (absolute, no "." or ".." and no repeated separator), on their text: the test run
// for every entry of a folder.
bool within_normal(std::string_view inner, std::string_view outer) {
  if (outer.size() > 1 && outer.back() == '/') outer.remove_suffix(1);
  if (!inner.starts_with(outer)) return false;
  return inner.size() == outer.size() || outer.back() == '/' || inner[outer.size()] == '/';
}

// Path order (component by component) for paths in normal form, on their text: a separator sorts before any other
// character, as the end of a component sorts before its longer names.
struct NormalPathOrder {
  bool operator()(std::string_view a, std::string_view b) const {
    const auto rank = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c); };
    return std::ranges::lexicographical_compare(a, b, {}, rank, rank);
  }
};

std::optional<fs::path> resolved(const fs::path& path) {
  std::error_code ec;
  auto out = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

}  // namespace

std::vector<PathGrant> confinement_rules(const fs::path& hidden_given, const std::vector<PathGrant>& grants) {
  const fs::path hidden = resolved(hidden_given).value_or(hidden_given.lexically_normal());
  // Every path here is resolved, so in normal form.
  std::map<std::string, PathAccess, NormalPathOrder> rules;
  const auto add = [&](const fs::path& path, PathAccess access) {
    auto [it, fresh] = rules.emplace(path.native(), access);
    if (!fresh && access == PathAccess::write) it->second = access;
  };
  for (const auto& grant : grants) {
    const auto path = resolved(grant.path);
    if (!path) continue;
    if (within(*path, hidden) || !within(hidden, *path)) {
      add(*path, grant.access);
      continue;
    }
    // An ancestor of the hidden folder: each folder on the way down gives its other entries.
    fs::path dir = *path;
    auto step = hidden.begin();
    for (auto part = dir.begin(); part != dir.end(); ++part) ++step;
    while (dir != hidden && step != hidden.end()) {
      const fs::path next = dir / *step;
      // An entry that is no link lies where its folder does: only links are resolved one by one (a folder such as
      // the temporary one can hold thousands of entries).
      const auto resolved_dir = resolved(dir);
      std::error_code ec;
      for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().native() == next.native()) continue;
        std::error_code type_ec;
        const bool plain = resolved_dir && !it->is_symlink(type_ec) && !type_ec;
        const auto target = plain ? std::optional(*resolved_dir / it->path().filename()) : resolved(it->path());
        if (!target || within_normal(target->native(), hidden.native()) ||
            within_normal(hidden.native(), target->native()))
          continue;
        add(*target, grant.access);
      }
      dir = next;
      ++step;
    }
  }
  std::vector<PathGrant> out;
  out.reserve(rules.size());
  for (const auto& [path, access] : rules) out.push_back({path, access});
  return out;
}

bool confinement_covers_socket_paths() {
  return (handled_rights(landlock_abi()) & fs_resolve_unix) != 0;
}

int landlock_abi() {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi < 0 ? 0 : static_cast<int>(abi);
}

std::optional<std::string> confinement_unavailable_reason() {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 0) {
    if (errno == EOPNOTSUPP) return std::string("Landlock is turned off in this kernel");
    return std::string("this kernel has no Landlock");
  }
  if (abi < landlock_abi_required)
    return "this kernel's Landlock (ABI " + std::to_string(abi) + ") lacks rights agents need (ABI " +
           std::to_string(landlock_abi_required) + ")";
  return std::nullopt;
}

std::expected<FileDescriptor, std::string> make_confinement_ruleset(const std::vector<PathGrant>& rules) {
  const int abi = landlock_abi();
  if (abi < landlock_abi_required) return std::unexpected(confinement_unavailable_reason().value_or("no Landlock"));
  RulesetAttr attr;
  attr.handled_access_fs = handled_rights(abi);
  attr.scoped = scopes_of(abi);
  FileDescriptor ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0U)));
  if (!ruleset.valid())
    return std::unexpected(std::string("Unable to make a Landlock rule set: ") + std::strerror(errno));
  if (attr.handled_access_fs & fs_ioctl_dev) {
    for (const char* terminal : terminal_devices)
      if (auto added = add_rule(ruleset.get(), terminal, fs_ioctl_dev); !added)
        return std::unexpected(std::move(added.error()));
  }
  if (auto added = add_confinement_rules(ruleset, rules); !added) return std::unexpected(std::move(added.error()));
  return ruleset;
}

std::expected<void, std::string> add_confinement_rules(const FileDescriptor& ruleset,
                                                       const std::vector<PathGrant>& rules) {
  const std::uint64_t handled = handled_rights(landlock_abi());
  for (const auto& rule : rules)
    if (auto added = add_rule(ruleset.get(), rule.path, rights_of(rule.access, handled)); !added) return added;
  return {};
}

}  // namespace tessellar::platform
