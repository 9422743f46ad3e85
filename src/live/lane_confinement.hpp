#pragma once
// Which folders a lane's Pi, and every program it starts, may reach: read everywhere outside the storage root and the
// user's home; of the home only what tools need (the toolchains, git's and ssh's settings without keys) and the
// folders the user opened to lanes; read and write in the lane's workspace and the git folders it uses, and in the
// lane's own folders (its home, temporary folder and Pi agent folder); of the rest of the storage root only what Pi
// reads to start. Nothing a lane may write is read as configuration or run by the application, the user's shell or
// another lane: what it reads of the user's home is read-only, and so are a worktree's shared git settings and hooks.
// platform/confinement.hpp carves it out.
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

// A lane's own folders below the storage root (core::session_lane_dir), kept from one of its Pi's starts to the next:
// a home for the tools' caches and the shells' and git's own files, the temporary folder, and Pi's agent folder.
struct LaneHome {
  std::filesystem::path dir;
  std::filesystem::path home;
  std::filesystem::path tmp;  // beside the agent folder, where Pi's environment puts the temporary folder
  std::filesystem::path agent;
};

// Makes the lane's folders (an entry the lane turned into a link or a file is made a folder again) and gives its
// agent folder what Pi reads from the managed one: a fresh copy of settings.json (what a lane wrote into it lasts only
// to its next start and reaches no other lane) and the managed skills, linked; its auth.json and models.json are
// removed, for pi::write_lane_credentials to write, and so is Pi's record of the project folders it trusts. The home's
// git settings include the user's own, so a lane's commits keep the user's name and e-mail.
core::Outcome<LaneHome> prepare_lane_home(const std::filesystem::path& storage_root, std::string_view session_id,
                                          const std::filesystem::path& managed_agent_dir, const std::string& user_home);
// The lane's environment over the user's login environment `env`, none of the addresses of the user's desktop
// (display, session bus) in it, which would let a lane's tools drive other programs. Confined, the lane's own home
// with the XDG folders in it, and the user's toolchains found where the user's terminal finds them: a variable that
// names a toolchain's place in the user's home is set to it where the profile left it to $HOME, settings the tools
// find through $HOME (~/.tool-versions) and cargo's programs and settings are linked into the lane's home, and the
// toolchains' downloads and caches go to the lane's home. Unconfined, the user's home as the login environment has it.
// Answers the places of the user's home the toolchains were found at (none unconfined).
std::vector<std::filesystem::path> apply_lane_home_environment(std::map<std::string, std::string>& env,
                                                               const LaneHome& home, bool confined = true);
// What a confined lane reads of the user's home: what tools need (platform::user_home_readable), the places its
// environment found the toolchains at, the folders the harness settings open to lanes, and its project's
// repositories.
std::vector<std::filesystem::path> lane_home_readable(const std::vector<std::filesystem::path>& found,
                                                      const std::vector<std::string>& opened,
                                                      const std::vector<std::filesystem::path>& repositories = {});

struct LaneFolders {
  std::filesystem::path storage_root;
  std::filesystem::path workspace;
  std::filesystem::path session_dir;
  std::filesystem::path lane_dir;  // the LaneHome's folder; none: only the workspace and session folder are written
  // What Pi reads to start (its extensions, skills and tool parameters), wherever they lie.
  std::vector<std::filesystem::path> readable;
  // What the lane reads of the user's home (lane_home_readable): a path that leads to a whole home or into the
  // storage root gives nothing.
  std::vector<std::filesystem::path> home_readable;
};

// What a lane may write of the git folders its workspace uses: the work tree's own folder whole; of a worktree's
// common folder (another checkout's, which the application's own git also reads) only the objects, refs and logs its
// commits and branches write, never its settings or hooks. Repositories inside the workspace (a task's workspace
// holds them under repos/) are found as well. Only repositories the application made count, found as its own git finds
// them (projects::git_place_of), never by a pointer the lane could have rewritten.
std::vector<platform::PathGrant> workspace_git_grants(const std::filesystem::path& workspace,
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

// Whether lanes started now run confined: the harness settings ask for it and the system can.
bool lanes_run_confined(const std::filesystem::path& storage_root);
// What a confined lane's prompt says of where it may write and what it reads of the user's home, in one line: with
// the folders the harness settings open to lanes; none where lanes started now run unconfined.
std::optional<std::string> confined_lane_note(const std::filesystem::path& storage_root);

// The absolute paths a tool's output says were refused it ("Permission denied", "EACCES", "Read-only file system",
// "Operation not permitted"), in order, each once: what a confined lane met at its walls, for the log.
std::vector<std::string> refused_paths(std::string_view output);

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

// A program of a lane's as it is started: through the launcher, confined by the lane's rule set when it has one, with
// `handoff` as its descriptor 3. Where no launcher serves this program (a test runner) it starts as it is, and the
// confinement says it runs unconfined.
struct LaneLaunch {
  std::vector<std::string> argv;
  std::vector<int> passed;  // the descriptors the child gets as 3, 4, ...
};
LaneLaunch lane_launch(const std::vector<std::string>& argv, int handoff, LaneConfinement& confinement);

}  // namespace tessellar::live
