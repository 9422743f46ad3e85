#pragma once
// Which folders a lane's Pi, and every program it starts, may reach: read everywhere outside the storage root; read
// and write in the lane's workspace and the git folders it uses, the user's home, Pi's own folders and temporary
// folder; of the rest of the storage root only what Pi reads to start. platform/confinement.hpp carves it out.
#include <expected>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "platform/confinement.hpp"
#include "platform/files.hpp"

namespace tessellar::live {

struct LaneFolders {
  std::filesystem::path storage_root;
  std::filesystem::path workspace;
  std::filesystem::path session_dir;
  // Pi's environment: its home, temporary folder, agent folder, npm prefix and compile cache are the lane's.
  std::map<std::string, std::string> env;
  // What Pi reads to start (its extensions, skills and tool parameters), wherever they lie.
  std::vector<std::filesystem::path> readable;
};

// The workspace's git folders, when it is (in) a work tree: the folder of its own, and the common one a worktree's
// commits go to. The search stops at the storage root when the workspace lies in it.
std::vector<std::filesystem::path> git_dirs_of(const std::filesystem::path& workspace,
                                               const std::filesystem::path& storage_root);

// What a lane is given apart from its workspace and the head below (read everywhere outside the storage root), and the
// workspace's own grants (it and its git folders), which can only be resolved once the workspace exists.
std::vector<platform::PathGrant> lane_grants_beside_workspace(const LaneFolders& folders);
std::vector<platform::PathGrant> workspace_grants(const LaneFolders& folders);

// The head of a lane's rule set, which the storage root alone decides: read everywhere outside it. It is most of the
// rule set's cost (the folders on the way to the root are listed and each of their other entries given a rule, which
// are thousands where the root lies in a full folder such as the temporary one), so a dispatch starts it beside its
// other work, on a thread of its own that the head joins.
class ConfinementHead {
 public:
  using Made = std::expected<platform::FileDescriptor, std::string>;
  ConfinementHead() = default;
  // Nothing is started where the system cannot confine; nothing is made where the harness settings turn confinement
  // off.
  static ConfinementHead start(const std::filesystem::path& storage_root);
  // The rule set made, once made; none when nothing was made for `storage_root`.
  std::optional<Made> take(const std::filesystem::path& storage_root);

 private:
  std::filesystem::path storage_root_;
  std::future<std::optional<Made>> made_;
};

struct LaneConfinement {
  platform::FileDescriptor ruleset;  // none: the lane runs unconfined
  std::string description;           // "confined", or "unconfined (why)"
};
LaneConfinement unconfined_lane(std::string_view why);
// The lane's rule set when `wanted` and the system can confine (unconfined, saying why, when it cannot), in two steps:
// begun while the workspace may still be in the making (from `head` when one was started, else its head made here),
// finished with the workspace's grants once it exists.
core::Outcome<LaneConfinement> begin_lane_confinement(bool wanted, const LaneFolders& folders,
                                                      ConfinementHead* head = nullptr);
core::Outcome<void> finish_lane_confinement(const LaneConfinement& begun, const LaneFolders& folders);

}  // namespace tessellar::live
