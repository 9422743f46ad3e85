#include "live/lane_confinement.hpp"

#include <fstream>
#include <sstream>

#include "harness/pi_runtime_settings.hpp"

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

// A rule set of the head's rules alone: read everywhere outside the storage root.
std::expected<platform::FileDescriptor, std::string> make_head(const fs::path& storage_root) {
  return platform::make_confinement_ruleset(
      platform::confinement_rules(storage_root, {{"/", platform::PathAccess::read}}));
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
  std::vector<platform::PathGrant> grants{// Terminals, /dev/null and the like are written by every tool.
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

ConfinementHead ConfinementHead::start(const fs::path& storage_root) {
  ConfinementHead head;
  if (platform::confinement_unavailable_reason()) return head;
  head.storage_root_ = storage_root;
  head.made_ = std::async(std::launch::async, [storage_root]() -> std::optional<Made> {
    // Nothing is made for a lane that runs unconfined by the harness settings.
    auto confined = harness::agents_confined_in(storage_root);
    if (confined && !*confined) return std::nullopt;
    return make_head(storage_root);
  });
  return head;
}

std::optional<ConfinementHead::Made> ConfinementHead::take(const fs::path& storage_root) {
  if (!made_.valid() || storage_root != storage_root_) return std::nullopt;
  return made_.get();
}

core::Outcome<LaneConfinement> begin_lane_confinement(bool wanted, const LaneFolders& folders, ConfinementHead* head) {
  if (!wanted) return unconfined_lane("confinement is turned off in the harness settings");
  if (auto reason = platform::confinement_unavailable_reason()) return unconfined_lane(*reason);
  auto ruleset = head ? head->take(folders.storage_root) : std::nullopt;
  if (!ruleset) ruleset = make_head(folders.storage_root);
  if (!*ruleset) return core::failure("Unable to confine pi RPC process: " + ruleset->error());
  // The head's rules and these make the rule set one set of all of them would (a path in both has the rights of both).
  auto added = platform::add_confinement_rules(
      **ruleset, platform::confinement_rules(folders.storage_root, lane_grants_beside_workspace(folders)));
  if (!added) return core::failure("Unable to confine pi RPC process: " + added.error());
  return LaneConfinement{std::move(**ruleset), "confined"};
}

core::Outcome<void> finish_lane_confinement(const LaneConfinement& begun, const LaneFolders& folders) {
  if (!begun.ruleset.valid()) return {};
  auto added = platform::add_confinement_rules(
      begun.ruleset, platform::confinement_rules(folders.storage_root, workspace_grants(folders)));
  if (!added) return core::failure("Unable to confine pi RPC process: " + added.error());
  return {};
}

}  // namespace tessellar::live
