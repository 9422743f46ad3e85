#pragma once
// Which folders a lane's Pi, and every program it starts, may reach: read everywhere outside the storage root; read
// and write in the lane's workspace and the git folders it uses, the user's home, Pi's own folders and temporary
// folder; of the rest of the storage root only what Pi reads to start. platform/confinement.hpp carves it out.
#include <filesystem>
#include <map>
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

// What a lane is given apart from its workspace, and the workspace's own grants (it and its git folders), which can
// only be resolved once the workspace exists.
std::vector<platform::PathGrant> lane_grants_beside_workspace(const LaneFolders& folders);
std::vector<platform::PathGrant> workspace_grants(const LaneFolders& folders);

struct LaneConfinement {
  platform::FileDescriptor ruleset;  // none: the lane runs unconfined
  std::string description;           // "confined", or "unconfined (why)"
};
LaneConfinement unconfined_lane(std::string_view why);
// The lane's rule set when `wanted` and the system can confine (unconfined, saying why, when it cannot), in two steps:
// begun while the workspace may still be in the making, finished with the workspace's grants once it exists.
core::Outcome<LaneConfinement> begin_lane_confinement(bool wanted, const LaneFolders& folders);
core::Outcome<void> finish_lane_confinement(const LaneConfinement& begun, const LaneFolders& folders);

}  // namespace tessellar::live
