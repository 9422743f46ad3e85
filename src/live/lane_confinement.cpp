#include "live/lane_confinement.hpp"

#include <fstream>
#include <sstream>

namespace tessellar::live {

namespace fs = std::filesystem;

namespace {

bool lies_in(const fs::path& inner, const fs::path& outer) {
  const auto rel = inner.lexically_relative(outer);
  return !rel.empty() && *rel.begin() != "..";
}

std::string first_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

fs::path against(const fs::path& base, const std::string& text) {
  const fs::path path(text);
  return (path.is_absolute() ? path : base / path).lexically_normal();
}

}  // namespace

std::vector<fs::path> git_dirs_of(const fs::path& workspace, const fs::path& storage_root) {
  std::error_code ec;
  const fs::path start = fs::weakly_canonical(workspace, ec);
  const fs::path root = fs::weakly_canonical(storage_root, ec);
  const bool inside = lies_in(start, root);
  for (fs::path dir = start;; dir = dir.parent_path()) {
    const fs::path dot_git = dir / ".git";
    if (fs::is_directory(dot_git, ec)) return {dir, dot_git};
    if (fs::is_regular_file(dot_git, ec)) {
      // A worktree: "gitdir: <its folder>", whose "commondir" names the clone's git folder.
      const std::string line = first_line(dot_git);
      if (!line.starts_with("gitdir:")) return {dir};
      const fs::path own = against(dir, line.substr(line.find_first_not_of(' ', 7)));
      std::vector<fs::path> out{dir, own};
      if (const std::string common = first_line(own / "commondir"); !common.empty())
        out.push_back(against(own, common));
      return out;
    }
    if (dir == dir.parent_path() || (inside && dir == root)) return {};
  }
}

std::vector<platform::PathGrant> lane_grants_beside_workspace(const LaneFolders& folders) {
  using platform::PathAccess;
  std::vector<platform::PathGrant> grants{{"/", PathAccess::read},
                                          // Terminals, /dev/null and the like are written by every tool.
                                          {"/dev", PathAccess::write},
                                          {folders.session_dir, PathAccess::write}};
  for (const char* name : {"HOME", "TMPDIR", "PI_CODING_AGENT_DIR", "NPM_CONFIG_PREFIX", "NODE_COMPILE_CACHE"}) {
    const auto it = folders.env.find(name);
    if (it != folders.env.end() && !it->second.empty() && fs::path(it->second).is_absolute())
      grants.push_back({it->second, PathAccess::write});
  }
  for (const auto& path : folders.readable) grants.push_back({path, PathAccess::read});
  return grants;
}

std::vector<platform::PathGrant> workspace_grants(const LaneFolders& folders) {
  std::vector<platform::PathGrant> grants{{folders.workspace, platform::PathAccess::write}};
  for (const auto& dir : git_dirs_of(folders.workspace, folders.storage_root))
    grants.push_back({dir, platform::PathAccess::write});
  return grants;
}

LaneConfinement unconfined_lane(std::string_view why) {
  return {platform::FileDescriptor(), "unconfined (" + std::string(why) + ")"};
}

core::Outcome<LaneConfinement> begin_lane_confinement(bool wanted, const LaneFolders& folders) {
  if (!wanted) return unconfined_lane("confinement is turned off in the harness settings");
  if (auto reason = platform::confinement_unavailable_reason()) return unconfined_lane(*reason);
  auto ruleset = platform::make_confinement_ruleset(
      platform::confinement_rules(folders.storage_root, lane_grants_beside_workspace(folders)));
  if (!ruleset) return core::failure("Unable to confine pi RPC process: " + ruleset.error());
  return LaneConfinement{std::move(*ruleset), "confined"};
}

core::Outcome<void> finish_lane_confinement(const LaneConfinement& begun, const LaneFolders& folders) {
  if (!begun.ruleset.valid()) return {};
  auto added = platform::add_confinement_rules(
      begun.ruleset, platform::confinement_rules(folders.storage_root, workspace_grants(folders)));
  if (!added) return core::failure("Unable to confine pi RPC process: " + added.error());
  return {};
}

}  // namespace tessellar::live
