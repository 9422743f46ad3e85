#pragma once
// Confining a process tree to the folders it needs, with the kernel's Landlock. Landlock only grants (what no rule
// names is refused), so a folder that must stay out of reach inside a readable tree is carved out here: a grant on
// one of its ancestors becomes grants on that ancestor's other entries, level by level down to the hidden folder.
// The rule set is built by the application and entered by the launcher between fork and exec, so that the program
// and everything it starts are bound by it.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.hpp"

namespace tessellar::platform {

// read: read files, list folders and run programs; write: all of that and every change.
enum class PathAccess { read, write };

struct PathGrant {
  std::filesystem::path path;
  PathAccess access = PathAccess::read;

  friend bool operator==(const PathGrant&, const PathGrant&) = default;
};

// The rules that give each grant its access below its path except below the hidden paths (folders or files) that lie
// below it, as the tree stands now; a hidden path a grant lies in does not bound it (its giver opens that much of it).
// Paths are resolved (symbolic links followed); a grant whose path is missing gives nothing; an entry that leads into
// a hidden path (a link into it included) is left out. One rule per path, the widest access it was given, in path
// order.
std::vector<PathGrant> confinement_rules(const std::vector<std::filesystem::path>& hidden,
                                         const std::vector<PathGrant>& grants);
std::vector<PathGrant> confinement_rules(const std::filesystem::path& hidden, const std::vector<PathGrant>& grants);

// The user's homes: $HOME, and the account's own, which ssh and gpg read whatever $HOME says (a home at the root
// counts as none).
std::vector<std::filesystem::path> user_homes();
// What of them a confined lane reads, the rest of them hidden: the toolchains their installers put there, git's and
// ssh's settings without keys, settings of tools that hold no secret.
std::vector<std::filesystem::path> user_home_readable();
// Where the user's tools keep keys and sign-ins, below each home and their moved settings and data folders: hidden
// inside whatever a lane is given to read there (a folder the user opens to lanes among them).
std::vector<std::filesystem::path> user_private_places();

// The Landlock ABI the kernel speaks (0: none).
int landlock_abi();
// The first ABI that has every right a confined lane needs: renames across folders (2) and truncation (3).
inline constexpr int landlock_abi_required = 3;
// Whether a confined lane is kept from connecting to unix sockets by their path outside its own folders (a later ABI
// than those above).
bool confinement_covers_socket_paths();
// Why this system cannot confine a lane; none when it can.
std::optional<std::string> confinement_unavailable_reason();

// A Landlock rule set of `rules` (a path that vanished since is skipped), for enter_confinement in the child.
std::expected<FileDescriptor, std::string> make_confinement_ruleset(const std::vector<PathGrant>& rules);
// More rules for a rule set made above, before a child enters it. A path given rules in both is given the rights of
// both, as one set made of all of them would give it.
std::expected<void, std::string> add_confinement_rules(const FileDescriptor& ruleset,
                                                       const std::vector<PathGrant>& rules);

// For a child between fork and exec: no capability after exec, no new privileges, then the rule set for this
// process and all it starts (where the kernel speaks ABI 6, scoped: no signal to and no abstract unix socket of a
// process outside it). False (errno set) when the kernel refused.
bool enter_confinement(int ruleset_fd);

}  // namespace tessellar::platform
