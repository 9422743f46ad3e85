#include "platform/confinement.hpp"

#include <fcntl.h>
#include <linux/landlock.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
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

// Whether `inner` is `outer` or lies below it, for paths in normal form (absolute, no "." or ".." and no repeated
// separator), on their text: the test run for every entry of a folder.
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

std::vector<PathGrant> confinement_rules(const std::vector<fs::path>& hidden_given,
                                         const std::vector<PathGrant>& grants) {
  std::vector<std::string> hidden;
  for (const auto& path : hidden_given) hidden.push_back(resolved(path).value_or(path.lexically_normal()).native());
  // Every path here is resolved, so in normal form.
  std::map<std::string, PathAccess, NormalPathOrder> rules;
  const auto add = [&](const fs::path& path, PathAccess access) {
    auto [it, fresh] = rules.emplace(path.native(), access);
    if (!fresh && access == PathAccess::write) it->second = access;
  };
  for (const auto& grant : grants) {
    const auto path = resolved(grant.path);
    if (!path) continue;
    // A grant carves out the hidden paths below it; those it lies in are its giver's to open (a lane's own folder in
    // the storage root, a tool's folder in the user's home).
    std::vector<std::string_view> below;
    for (const auto& h : hidden)
      if (h != path->native() && within_normal(h, path->native())) below.push_back(h);
    if (below.empty()) {
      add(*path, grant.access);
      continue;
    }
    const auto inside_hidden = [&](std::string_view p) {
      return std::ranges::any_of(below, [&](std::string_view h) { return within_normal(p, h); });
    };
    const auto above_hidden = [&](std::string_view p) {
      return std::ranges::any_of(below, [&](std::string_view h) { return h != p && within_normal(h, p); });
    };
    // An ancestor of a hidden path gives its other entries, and those of its entries that hold hidden ones the same.
    const auto expand = [&](const auto& self, const fs::path& dir) -> void {
      // An entry that is no link lies where its folder does: only links are resolved one by one (a folder such as
      // the temporary one can hold thousands of entries).
      const auto resolved_dir = resolved(dir);
      std::error_code ec;
      for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        const bool plain = resolved_dir && !it->is_symlink(type_ec) && !type_ec;
        const auto target = plain ? std::optional(*resolved_dir / it->path().filename()) : resolved(it->path());
        if (!target || inside_hidden(target->native())) continue;
        if (above_hidden(target->native())) {
          // A link to an ancestor is left out: following it would list the same folders again.
          if (plain) self(self, *target);
          continue;
        }
        add(*target, grant.access);
      }
    };
    expand(expand, *path);
  }
  std::vector<PathGrant> out;
  out.reserve(rules.size());
  for (const auto& [path, access] : rules) out.push_back({path, access});
  return out;
}

std::vector<PathGrant> confinement_rules(const fs::path& hidden, const std::vector<PathGrant>& grants) {
  return confinement_rules(std::vector<fs::path>{hidden}, grants);
}

namespace {

// Where tools keep keys and sign-ins, below a home.
constexpr const char* private_home_entries[] = {".ssh",
                                                ".gnupg",
                                                ".aws",
                                                ".azure",
                                                ".kube",
                                                ".docker/config.json",
                                                ".netrc",
                                                ".git-credentials",
                                                ".password-store",
                                                ".npmrc",
                                                ".pypirc",
                                                ".mozilla",
                                                "snap/firefox",
                                                "snap/chromium",
                                                ".var/app/org.mozilla.firefox",
                                                ".var/app/com.google.Chrome",
                                                ".var/app/org.chromium.Chromium",
                                                ".var/app/com.brave.Browser"};
// The same below the folder of the user's settings (~/.config unless moved) and of their data.
constexpr const char* private_config_entries[] = {
    "gcloud",         "gh",      "google-chrome", "google-chrome-beta", "chromium", "BraveSoftware",
    "microsoft-edge", "vivaldi", "opera"};
constexpr const char* private_data_entries[] = {"keyrings"};
// What of a home a lane reads: the folders the toolchains' installers put there (their programs, and the settings
// they find themselves by), git's and ssh's settings without keys, and settings of tools that hold no secret. Neither
// the tools' sign-ins (~/.cargo/credentials.toml, ~/.npmrc, ~/.config/pip) nor their download caches, which the
// user's own builds run, are among them: a lane keeps its caches in its own home.
constexpr const char* home_readable_entries[] = {
    // rustup and cargo
    ".rustup", ".cargo/bin", ".cargo/env", ".cargo/config.toml", ".cargo/config",
    // node: nvm, volta, bun, deno
    ".nvm", ".volta", ".bun/bin", ".bun/install/global", ".deno/bin",
    // python: pyenv, pipx, uv, pip's own installs
    ".pyenv", ".local/pipx", ".local/share/pipx", ".local/share/uv/python", ".local/share/uv/tools", ".local/lib",
    // sdkman, go's folder (its programs and the toolchains it fetched), asdf and mise, and ~/.local/bin
    ".sdkman", "go/bin", "go/pkg/mod", "sdk", ".asdf", ".asdfrc", ".tool-versions", ".local/share/mise", ".config/mise",
    ".local/bin",
    // git and ssh, without keys
    ".gitconfig", ".config/git/config", ".config/git/ignore", ".config/git/attributes", ".gitignore_global",
    ".ssh/config", ".ssh/config.d", ".ssh/known_hosts",
    // settings that hold no secret
    ".editorconfig", ".inputrc"};

std::optional<fs::path> absolute_env_path(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value || !fs::path(value).is_absolute()) return std::nullopt;
  return fs::path(value);
}

}  // namespace

std::vector<fs::path> user_homes() {
  std::vector<fs::path> out;
  const auto add = [&](const fs::path& home) {
    const fs::path normal = home.lexically_normal();
    // A home at the root would hide the whole system.
    if (normal == normal.root_path() || std::ranges::find(out, normal) != out.end()) return;
    out.push_back(normal);
  };
  if (const auto home = absolute_env_path("HOME")) add(*home);
  passwd entry{}, *found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      fs::path(found->pw_dir).is_absolute())
    add(found->pw_dir);
  return out;
}

std::vector<fs::path> user_private_places() {
  std::vector<fs::path> out;
  for (const auto& home : user_homes()) {
    for (const char* entry : private_home_entries) out.push_back(home / entry);
    for (const char* entry : private_config_entries) out.push_back(home / ".config" / entry);
    for (const char* entry : private_data_entries) out.push_back(home / ".local/share" / entry);
  }
  if (const auto config = absolute_env_path("XDG_CONFIG_HOME"))
    for (const char* entry : private_config_entries) out.push_back(*config / entry);
  if (const auto data = absolute_env_path("XDG_DATA_HOME"))
    for (const char* entry : private_data_entries) out.push_back(*data / entry);
  return out;
}

std::vector<fs::path> user_home_readable() {
  std::vector<fs::path> out;
  for (const auto& home : user_homes())
    for (const char* entry : home_readable_entries) out.push_back(home / entry);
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
