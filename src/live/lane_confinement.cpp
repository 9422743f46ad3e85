#include "live/lane_confinement.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "core/app_state.hpp"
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

// A spare head's thread runs below the application's others (but not so far below that a busy machine starves it).
constexpr int spare_niceness = 10;

// The head as the harness settings want it: none where they turn confinement off.
std::optional<ConfinementHead::Made> head_as_set(const fs::path& storage_root) {
  auto settings = harness::get_pi_runtime_settings_in(storage_root);
  if (settings && !settings->confine_agents) return std::nullopt;
  return make_head(storage_root);
}

}  // namespace

// Each folder's entries by name, with the inode and kind the folder lists them with.
struct ConfinementHead::Listed {
  using Entries = std::map<std::string, std::pair<ino_t, unsigned char>, std::less<>>;
  fs::path hidden;
  std::vector<std::pair<fs::path, Entries>> folders;
};

namespace {

using Listed = ConfinementHead::Listed;

std::optional<Listed::Entries> list_folder(const fs::path& dir) {
  DIR* stream = ::opendir(dir.c_str());
  if (!stream) return std::nullopt;
  Listed::Entries entries;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") entries.emplace(name, std::pair{entry->d_ino, entry->d_type});
  }
  ::closedir(stream);
  return entries;
}

// The folders the head's rules come from: each one on the way from "/" down to the storage root, the root left out.
std::optional<Listed> list_way_down(const fs::path& storage_root) {
  std::error_code ec;
  Listed listed{fs::canonical(storage_root, ec), {}};
  if (ec || listed.hidden == listed.hidden.parent_path()) return std::nullopt;
  for (fs::path dir = listed.hidden.parent_path();; dir = dir.parent_path()) {
    auto entries = list_folder(dir);
    if (!entries) return std::nullopt;
    listed.folders.emplace_back(dir, std::move(*entries));
    if (dir == dir.parent_path()) break;
  }
  return listed;
}

// The entries the folders gained since `before`; none when one of them lost or changed an entry (a rule of the head
// may then cover what now lies in the root), or when they are other folders.
std::optional<std::vector<fs::path>> gained_since(const Listed& before, const Listed& now) {
  if (before.hidden != now.hidden || before.folders.size() != now.folders.size()) return std::nullopt;
  std::vector<fs::path> gained;
  for (std::size_t i = 0; i < now.folders.size(); ++i) {
    const auto& [dir, was] = before.folders[i];
    const auto& is = now.folders[i].second;
    if (dir != now.folders[i].first) return std::nullopt;
    for (const auto& [name, entry] : was) {
      const auto it = is.find(name);
      if (it == is.end() || it->second != entry) return std::nullopt;
    }
    if (is.size() == was.size()) continue;
    for (const auto& [name, entry] : is)
      if (!was.contains(name)) gained.push_back(dir / name);
  }
  return gained;
}

bool lies_in_or_holds(const fs::path& path, const fs::path& hidden) {
  return path == hidden || lies_in(path, hidden) || lies_in(hidden, path);
}

// The head's rules for entries the folders gained, as the head would have made them: each read where it leads,
// unless it leads into the root or onto the way to it.
std::expected<void, std::string> add_gained(const platform::FileDescriptor& ruleset, const fs::path& hidden,
                                            const std::vector<fs::path>& gained) {
  std::vector<platform::PathGrant> rules;
  for (const auto& entry : gained) {
    std::error_code ec;
    const fs::path target = fs::canonical(entry, ec);
    if (!ec && !lies_in_or_holds(target, hidden)) rules.push_back({target, platform::PathAccess::read});
  }
  return rules.empty() ? std::expected<void, std::string>{} : platform::add_confinement_rules(ruleset, rules);
}

// The head made ahead for the next dispatch, and heads given up, let go of where no dispatch waits.
struct SpareHeads {
  std::mutex mutex;
  std::optional<ConfinementHead> spare;
  std::vector<ConfinementHead> dropped;
  void stop() {
    std::optional<ConfinementHead> left;
    std::vector<ConfinementHead> gone;
    std::lock_guard lock(mutex);
    left.swap(spare);
    gone.swap(dropped);
  }
};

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

bool ConfinementHead::made(const ConfinementHead& head) {
  return head.made_.valid() && head.made_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

ConfinementHead ConfinementHead::start(core::AppState& state, const fs::path& storage_root) {
  ConfinementHead head;
  if (platform::confinement_unavailable_reason()) return head;
  auto& spares = state.part<SpareHeads>();
  std::optional<ConfinementHead> spare;
  {
    std::lock_guard lock(spares.mutex);
    spare.swap(spares.spare);
  }
  // One still in the making (a machine too busy for its thread) is not waited for: the head is made as without one.
  if (spare && spare->storage_root_ == storage_root && made(*spare)) {
    const auto now = list_way_down(storage_root);
    if (now && spare->listed_ && gained_since(*spare->listed_, *now)) return std::move(*spare);
  }
  if (spare) {
    std::lock_guard lock(spares.mutex);
    spares.dropped.push_back(std::move(*spare));
  }
  head.storage_root_ = storage_root;
  head.made_ = std::async(std::launch::async, [storage_root] { return head_as_set(storage_root); });
  return head;
}

bool ConfinementHead::spare_made(core::AppState& state) {
  auto& spares = state.part<SpareHeads>();
  std::lock_guard lock(spares.mutex);
  return spares.spare && made(*spares.spare);
}

void ConfinementHead::make_spare(core::AppState& state, const fs::path& storage_root) {
  if (platform::confinement_unavailable_reason()) return;
  auto& spares = state.part<SpareHeads>();
  std::vector<ConfinementHead> ended;  // let go of after the lock, each made by now
  std::lock_guard lock(spares.mutex);
  for (auto it = spares.dropped.begin(); it != spares.dropped.end();) {
    if (!made(*it)) {
      ++it;
      continue;
    }
    ended.push_back(std::move(*it));
    it = spares.dropped.erase(it);
  }
  if (spares.spare) return;
  ConfinementHead spare;
  spare.storage_root_ = storage_root;
  auto listed = std::make_shared<Listed>();
  spare.listed_ = listed;
  // Listed before the head is made: an entry that comes or goes meanwhile is seen as a change when the head is taken.
  spare.made_ = std::async(std::launch::async, [storage_root, listed]() -> std::optional<Made> {
    // Not wanted before the next dispatch: this thread of its own gives way to the lane's Pi starting meanwhile.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), spare_niceness);
    auto way = list_way_down(storage_root);
    if (!way) return std::nullopt;
    *listed = std::move(*way);
    return head_as_set(storage_root);
  });
  spares.spare = std::move(spare);
}

std::optional<ConfinementHead::Made> ConfinementHead::take(const fs::path& storage_root) {
  if (!made_.valid() || storage_root != storage_root_) return std::nullopt;
  auto made = made_.get();
  if (!listed_ || !made || !*made) return made;
  // A head made ahead stands for the folders as they are now, just before the lane's Pi starts.
  const auto now = list_way_down(storage_root);
  const auto gained = now ? gained_since(*listed_, *now) : std::nullopt;
  if (!gained) return make_head(storage_root);
  if (auto added = add_gained(**made, listed_->hidden, *gained); !added)
    return std::unexpected(std::move(added.error()));
  return made;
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
