#include "live/lane_confinement.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/tessellar_paths.hpp"
#include "harness/pi_runtime_settings.hpp"
#include "json/tree_text.hpp"
#include "pi/file_lock.hpp"
#include "pi/pi_agent_files.hpp"
#include "platform/files.hpp"
#include "platform/process_tree.hpp"
#include "projects/git.hpp"

namespace tessellar::live {

namespace fs = std::filesystem;

namespace {

// The storage root, the user's homes, and where the user's tools keep keys and sign-ins (hidden inside what a lane
// reads of a home).
std::vector<fs::path> lane_hidden_paths(const fs::path& storage_root) {
  std::vector<fs::path> out{storage_root};
  for (auto& path : platform::user_homes()) out.push_back(std::move(path));
  for (auto& path : platform::user_private_places()) out.push_back(std::move(path));
  return out;
}

std::vector<platform::PathGrant> lane_rules(const fs::path& storage_root,
                                            const std::vector<platform::PathGrant>& grants) {
  return platform::confinement_rules(lane_hidden_paths(storage_root), grants);
}

// A rule set of the head's rules alone: read everywhere outside the storage root and the user's homes.
std::expected<platform::FileDescriptor, std::string> make_head(const fs::path& storage_root) {
  return platform::make_confinement_ruleset(lane_rules(storage_root, {{"/", platform::PathAccess::read}}));
}

// `path` as a folder of the application's own: whatever the lane left in its place (a link, a file) is removed first,
// so no write the application makes there is led elsewhere.
core::Outcome<void> own_folder(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (!ec && status.type() != fs::file_type::directory && status.type() != fs::file_type::not_found)
    fs::remove_all(path, ec);
  fs::create_directories(path, ec);
  if (ec) return core::failure("Unable to create the lane folder " + path.string() + ": " + ec.message());
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, ec);
  return {};
}

// A value as git's configuration files quote it.
std::string git_config_quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The lane home's git settings: the user's own, included read-only.
std::string lane_git_config(const std::string& user_home) {
  std::string out = "# Written at each start of this lane: the user's own git settings, which the lane only reads.\n";
  if (user_home.empty() || user_home.find('\n') != std::string::npos) return out;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const fs::path xdg_config =
      xdg && *xdg && fs::path(xdg).is_absolute() ? fs::path(xdg) : fs::path(user_home) / ".config";
  out += "[include]\n";
  for (const fs::path& file : {fs::path(user_home) / ".gitconfig", xdg_config / "git" / "config"}) {
    if (file.native().find('\n') == std::string::npos) out += "\tpath = " + git_config_quoted(file.string()) + "\n";
  }
  return out;
}

}  // namespace

core::Outcome<LaneHome> prepare_lane_home(const fs::path& storage_root, std::string_view session_id,
                                          const fs::path& managed_agent_dir, const std::string& user_home) {
  LaneHome lane;
  lane.dir = core::session_lane_dir(storage_root, session_id);
  lane.home = lane.dir / "home";
  lane.agent = lane.dir / "agent";
  lane.tmp = lane.dir / "tmp";
  std::error_code ec;
  fs::create_directories(lane.dir.parent_path(), ec);
  for (const fs::path& dir : {lane.dir, lane.home, lane.agent, lane.tmp}) TESSELLAR_TRY(own_folder(dir));
  // The credentials and provider addresses are written by pi::write_lane_credentials, never copied.
  // Nor does a decision to trust a project folder last: Pi keeps it here, where the lane writes, and a folder trusted
  // would have the lane's Pi run the settings any session of the project wrote there.
  for (const char* name : {"auth.json", "models.json", "trust.json"}) fs::remove(lane.agent / name, ec);
  for (const char* name : {"settings.json"}) {
    const fs::path source = managed_agent_dir / name, target = lane.agent / name;
    if (!fs::exists(source, ec)) {
      fs::remove(target, ec);
      continue;
    }
    auto bytes = platform::read_file(source);
    if (!bytes) return core::failure("Unable to read " + source.string() + ": " + bytes.error().cause);
    TESSELLAR_TRY(pi::write_restricted_file(target, *bytes));
  }
  // The published skills are the managed folder's, which the lane only reads.
  const fs::path skills = lane.agent / "skills", managed_skills = managed_agent_dir / "skills";
  if (fs::read_symlink(skills, ec) != managed_skills) {
    fs::remove_all(skills, ec);
    if (fs::is_directory(managed_skills, ec)) fs::create_directory_symlink(managed_skills, skills, ec);
  }
  if (auto written = platform::atomic_write_file(lane.home / ".gitconfig", lane_git_config(user_home),
                                                 fs::perms::owner_read | fs::perms::owner_write);
      !written)
    return core::failure("Unable to write " + (lane.home / ".gitconfig").string() + ": " + written.error().cause);
  return lane;
}

namespace {

// Whether `inner` is `outer` or lies below it, by whole components.
bool within(const fs::path& inner, const fs::path& outer) {
  const auto [stop, _] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return stop == outer.end();
}

bool in_a_user_home(const fs::path& path) {
  const fs::path normal = path.lexically_normal();
  return std::ranges::any_of(platform::user_homes(), [&](const fs::path& home) { return within(normal, home); });
}

// Where a toolchain's installer puts it, below the user's home (`base` "home"), the user's data folder ("data") or
// settings folder ("config"), and the variable by which the toolchain finds itself there when $HOME is another.
struct ToolchainPlace {
  const char* variable;
  std::string_view base;
  const char* below;
};
constexpr ToolchainPlace toolchain_places[] = {{"RUSTUP_HOME", "home", ".rustup"},
                                               {"NVM_DIR", "home", ".nvm"},
                                               {"PYENV_ROOT", "home", ".pyenv"},
                                               {"SDKMAN_DIR", "home", ".sdkman"},
                                               {"VOLTA_HOME", "home", ".volta"},
                                               {"ASDF_DATA_DIR", "home", ".asdf"},
                                               {"MISE_DATA_DIR", "data", "mise"},
                                               {"MISE_CONFIG_DIR", "config", "mise"},
                                               {"UV_PYTHON_INSTALL_DIR", "data", "uv/python"}};
// Settings a toolchain finds through $HOME itself: linked into the lane's home, where what the lane puts in their place
// is read by the lane alone.
constexpr const char* home_settings_links[] = {".tool-versions", ".asdfrc"};
// Of cargo's home, what the lane's own takes from the user's: the programs and the settings, never the sign-ins or the
// downloaded crates, which the user's own builds run.
constexpr const char* cargo_home_links[] = {"bin", "env", "config.toml", "config"};
// Caches a profile may have put in the user's home, where a lane may not write: the lane's own instead.
constexpr const char* cache_variables[] = {
    "GOMODCACHE",        "GOCACHE",         "npm_config_cache",      "NPM_CONFIG_CACHE",
    "PIP_CACHE_DIR",     "UV_CACHE_DIR",    "BUN_INSTALL_CACHE_DIR", "DENO_DIR",
    "YARN_CACHE_FOLDER", "CARGO_TARGET_DIR"};

std::optional<fs::path> absolute_value(const std::map<std::string, std::string>& env, const std::string& name) {
  const auto it = env.find(name);
  if (it == env.end() || it->second.empty() || !fs::path(it->second).is_absolute()) return std::nullopt;
  return fs::path(it->second).lexically_normal();
}

// `link` leads to `target`, or is gone when there is no target; whatever the lane left in its place goes first.
void link_lane_entry(const fs::path& link, const fs::path& target) {
  std::error_code ec;
  if (fs::read_symlink(link, ec) == target) return;
  fs::remove_all(link, ec);
  if (fs::exists(target, ec)) fs::create_symlink(target, link, ec);
}

// A file the user's git settings name (an include, the excludes, attributes and commit template files): git stops at
// an include it cannot read, so each is read where it lies; one named from "~/" is linked into the lane's home as
// well, where the lane's git looks for it.
struct GitNamedFile {
  fs::path path;
  std::optional<fs::path> below_home;
};

std::string lowercase(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

void collect_git_named_files(const fs::path& file, const fs::path& user_home, int depth,
                             std::vector<GitNamedFile>& out) {
  std::ifstream in(file);
  std::string section;
  for (std::string raw; std::getline(in, raw);) {
    const auto first = raw.find_first_not_of(" \t");
    if (first == std::string::npos || raw[first] == '#' || raw[first] == ';') continue;
    const std::string line = raw.substr(first);
    if (line.front() == '[') {
      section = lowercase(line.substr(1, line.find_first_of(" \"]", 1) - 1));
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = lowercase(line.substr(0, eq)), value = line.substr(eq + 1);
    key.erase(key.find_last_not_of(" \t") + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t\r") + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    const bool include = (section == "include" || section == "includeif") && key == "path";
    const bool named = include || (section == "core" && (key == "excludesfile" || key == "attributesfile")) ||
                       (section == "commit" && key == "template");
    if (!named || value.empty()) continue;
    GitNamedFile found;
    if (value.starts_with("~/")) {
      const fs::path below = fs::path(value.substr(2)).lexically_normal();
      if (below.empty() || below.is_absolute() || *below.begin() == "..") continue;
      found = {user_home / below, below};
    } else if (fs::path(value).is_absolute()) {
      found.path = value;
    } else if (include) {
      found.path = file.parent_path() / value;
    } else {
      continue;
    }
    out.push_back(found);
    if (include && depth < 5) collect_git_named_files(found.path, user_home, depth + 1, out);
  }
}

// The user's toolchains in a confined lane: found where the user's terminal finds them, with the lane's caches in its
// own home. Answers the places of the user's home they were found at.
std::vector<fs::path> arrange_lane_toolchains(std::map<std::string, std::string>& env, const LaneHome& lane) {
  std::vector<fs::path> found;
  const auto homes = platform::user_homes();
  const fs::path user_home = absolute_value(env, "HOME").value_or(homes.empty() ? fs::path() : homes.front());
  if (user_home.empty()) return found;
  const fs::path user_data = absolute_value(env, "XDG_DATA_HOME").value_or(user_home / ".local/share");
  const fs::path user_config = absolute_value(env, "XDG_CONFIG_HOME").value_or(user_home / ".config");
  std::error_code ec;
  for (const auto& place : toolchain_places) {
    if (auto given = absolute_value(env, place.variable)) {
      found.push_back(*given);
      continue;
    }
    const fs::path base = place.base == "home" ? user_home : place.base == "data" ? user_data : user_config;
    const fs::path default_place = base / place.below;
    if (!fs::is_directory(default_place, ec)) continue;
    env[place.variable] = default_place.string();
    found.push_back(default_place);
  }
  for (const char* name : home_settings_links) link_lane_entry(lane.home / name, user_home / name);
  std::vector<GitNamedFile> git_files;
  for (const fs::path& config : {user_home / ".gitconfig", user_config / "git/config"})
    collect_git_named_files(config, user_home, 0, git_files);
  for (const auto& file : git_files) {
    found.push_back(file.path);
    if (!file.below_home) continue;
    // Its folders made the application's own on the way, so that no link the lane left leads the link elsewhere.
    fs::path folder = lane.home;
    bool owned = true;
    for (const auto& part : file.below_home->parent_path()) owned = owned && own_folder(folder /= part).has_value();
    if (owned) link_lane_entry(lane.home / *file.below_home, file.path);
  }
  // Cargo keeps its downloads in its home: the lane's own, with the user's programs and settings linked in.
  const fs::path user_cargo = absolute_value(env, "CARGO_HOME").value_or(user_home / ".cargo");
  if (fs::is_directory(user_cargo, ec) && own_folder(lane.home / ".cargo")) {
    for (const char* name : cargo_home_links) {
      link_lane_entry(lane.home / ".cargo" / name, user_cargo / name);
      found.push_back(user_cargo / name);
    }
    env["CARGO_HOME"] = (lane.home / ".cargo").string();
  }
  if (auto gopath = absolute_value(env, "GOPATH"); gopath && in_a_user_home(*gopath) && !env.contains("GOMODCACHE"))
    env["GOMODCACHE"] = (lane.home / "go/pkg/mod").string();
  if (auto bun = absolute_value(env, "BUN_INSTALL");
      bun && in_a_user_home(*bun) && !env.contains("BUN_INSTALL_CACHE_DIR"))
    env["BUN_INSTALL_CACHE_DIR"] = (lane.home / ".bun/install/cache").string();
  for (const std::string name : cache_variables) {
    auto given = absolute_value(env, name);
    if (!given || !in_a_user_home(*given)) continue;
    env[name] = (lane.home / ".cache" / lowercase(name)).string();
  }
  // The programs the login profile put on PATH from the user's home (its bin folders, a version manager's shims).
  if (const auto it = env.find("PATH"); it != env.end()) {
    std::stringstream dirs(it->second);
    for (std::string dir; std::getline(dirs, dir, ':');)
      if (fs::path(dir).is_absolute() && in_a_user_home(dir)) found.push_back(fs::path(dir).lexically_normal());
  }
  return found;
}

}  // namespace

std::vector<fs::path> apply_lane_home_environment(std::map<std::string, std::string>& env, const LaneHome& lane,
                                                  bool confined) {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"})
    env.erase(name);
  // Unconfined, a lane has the user's login environment as it is, their home included.
  if (!confined) return {};
  auto found = arrange_lane_toolchains(env, lane);
  env["HOME"] = lane.home.string();
  env["XDG_CONFIG_HOME"] = (lane.home / ".config").string();
  env["XDG_CACHE_HOME"] = (lane.home / ".cache").string();
  env["XDG_DATA_HOME"] = (lane.home / ".local" / "share").string();
  env["XDG_STATE_HOME"] = (lane.home / ".local" / "state").string();
  return found;
}

std::vector<fs::path> lane_home_readable(const std::vector<fs::path>& found, const std::vector<std::string>& opened,
                                         const std::vector<fs::path>& repositories) {
  std::vector<fs::path> out = platform::user_home_readable();
  out.insert(out.end(), found.begin(), found.end());
  out.insert(out.end(), opened.begin(), opened.end());
  out.insert(out.end(), repositories.begin(), repositories.end());
  return out;
}

std::vector<platform::PathGrant> lane_grants_beside_workspace(const LaneFolders& folders) {
  using platform::PathAccess;
  std::vector<platform::PathGrant> grants{{folders.session_dir, PathAccess::write}};
  // Of /dev what every tool writes (terminals, its own pseudo-terminals, /dev/null and the like), never a disk or
  // another device, which an application run as root would own. /dev/stdout and its kin lead through /proc to the
  // descriptors the tool already holds. Not /dev/shm: one folder for every lane would be a channel between them.
  for (const char* device :
       {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom", "/dev/tty", "/dev/ptmx", "/dev/pts"})
    grants.push_back({device, PathAccess::write});
  // The compiled-module cache the packaged Pi shares across lanes stays read-only: the application's own start of Pi
  // fills it, and what one lane wrote there another would run.
  if (!folders.lane_dir.empty()) grants.push_back({folders.lane_dir, PathAccess::write});
  // A path that leads to a whole home or the whole storage root gives nothing (the hidden paths inside a home would
  // not bound it), nor one of the user's home that leads into the storage root.
  std::error_code ec;
  std::vector<fs::path> whole;
  for (const auto& home : platform::user_homes()) whole.push_back(fs::weakly_canonical(home, ec));
  const fs::path root = fs::weakly_canonical(folders.storage_root, ec);
  whole.push_back(root);
  const auto opens_whole = [&](const fs::path& path) {
    return std::ranges::find(whole, fs::weakly_canonical(path, ec)) != whole.end() || ec;
  };
  for (const auto& path : folders.readable)
    if (!opens_whole(path)) grants.push_back({path, PathAccess::read});
  for (const auto& path : folders.home_readable)
    if (!opens_whole(path) && !within(fs::weakly_canonical(path, ec), root)) grants.push_back({path, PathAccess::read});
  return grants;
}

std::vector<platform::PathGrant> workspace_git_grants(const fs::path& workspace, const fs::path& storage_root) {
  using platform::PathAccess;
  std::vector<platform::PathGrant> grants;
  // Taken as the application's own git takes the folder: only a repository it made, found by the pointers git wrote
  // (a lane may rewrite its worktree's .git and "commondir", which would lead these grants elsewhere). A repository
  // of the lane's own lies in its workspace, which it writes already.
  const auto add_tree = [&](const fs::path& tree) {
    auto found = projects::git_place_of(tree, storage_root);
    if (!found || !*found) return;
    const projects::GitPlace& place = **found;
    grants.push_back({place.work_tree, PathAccess::write});
    grants.push_back({place.git_dir, PathAccess::write});
    if (place.common_dir == place.git_dir) return;
    grants.push_back({place.common_dir, PathAccess::read});
    // Made here when missing: the lane may not add entries to the common folder itself.
    std::error_code ec;
    for (const char* name : {"objects", "refs", "logs"}) {
      fs::create_directories(place.common_dir / name, ec);
      grants.push_back({place.common_dir / name, PathAccess::write});
    }
  };
  add_tree(workspace);
  std::error_code ec;
  for (const fs::path& holder : {workspace / "repos", workspace}) {
    for (fs::directory_iterator it(holder, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code entry_ec;
      if (it->is_symlink(entry_ec) || !it->is_directory(entry_ec)) continue;
      if (fs::exists(fs::symlink_status(it->path() / ".git", entry_ec))) add_tree(it->path());
    }
    ec.clear();
  }
  return grants;
}

std::vector<platform::PathGrant> workspace_grants(const LaneFolders& folders) {
  std::vector<platform::PathGrant> grants{{folders.workspace, platform::PathAccess::write}};
  for (auto& grant : workspace_git_grants(folders.workspace, folders.storage_root)) grants.push_back(std::move(grant));
  return grants;
}

bool lanes_run_confined(const fs::path& storage_root) {
  if (platform::confinement_unavailable_reason()) return false;
  return harness::agents_confined_in(storage_root).value_or(true);
}

std::optional<std::string> confined_lane_note(const fs::path& storage_root) {
  if (!lanes_run_confined(storage_root)) return std::nullopt;
  const auto homes = platform::user_homes();
  const std::string home = homes.empty() ? std::string("~") : homes.front().string();
  std::string note =
      "Writable: this folder with its git work, $HOME (this lane's own, where the tools keep their downloads and "
      "caches) and $TMPDIR for temporary files (not /tmp or /dev/shm); everything else, the shared git settings and "
      "hooks included, is read-only. Of the user's home (" +
      home +
      ") this lane reads only the toolchains installed there (rustup and cargo, nvm, pyenv, sdkman, go, bun, deno, "
      "volta, asdf, mise, uv, pipx, ~/.local/bin and what the login PATH names there), which $RUSTUP_HOME, "
      "$CARGO_HOME and their like point at, and git's and ssh's settings without keys";
  const auto settings = harness::get_pi_runtime_settings_in(storage_root);
  if (settings && !settings->lane_readable_folders.empty()) {
    note += ", and the folders the user opened to lanes (";
    for (std::size_t i = 0; i < settings->lane_readable_folders.size(); ++i)
      note += (i ? ", " : "") + settings->lane_readable_folders[i];
    note += ")";
  }
  return note + "; the rest of it, the user's keys and sign-ins included, is out of reach.";
}

std::vector<std::string> refused_paths(std::string_view output) {
  static constexpr std::string_view signs[] = {"Permission denied", "permission denied", "EACCES",
                                               "Read-only file system", "Operation not permitted"};
  std::vector<std::string> out;
  while (!output.empty()) {
    const auto end = output.find('\n');
    const std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    std::size_t sign_at = std::string_view::npos;
    for (const auto sign : signs) sign_at = std::min(sign_at, line.find(sign));
    if (sign_at == std::string_view::npos) continue;
    // The absolute path the refusal names: the last one before its sign ("/bin/bash: line 1: /x: Permission denied"
    // names /x, not the shell), else the first after it. A path opens after a quote (‘ in a UTF-8 locale), a space or
    // the line's start, and ends at a quote, a blank or ": ".
    const auto opens = [&](std::size_t at) {
      if (at == 0) return true;
      const char before = line[at - 1];
      return before == '\'' || before == '"' || before == ' ' || before == '`' ||
             (at >= 3 && line.substr(at - 3, 3) == "\xe2\x80\x98");
    };
    const auto closes = [&](std::size_t at) {
      const char c = line[at];
      return c == '\'' || c == '"' || c == ' ' || c == '`' || c == '\xe2' ||
             (c == ':' && (at + 1 == line.size() || line[at + 1] == ' '));
    };
    std::string named;
    for (std::size_t at = line.find('/'); at != std::string_view::npos; at = line.find('/', at + 1)) {
      if (!opens(at)) continue;
      std::size_t stop = at;
      while (stop < line.size() && !closes(stop)) ++stop;
      std::string path(line.substr(at, stop - at));
      while (path.size() > 1 && (path.back() == ',' || path.back() == '.')) path.pop_back();
      if (path.size() < 2) continue;
      if (stop > sign_at) {
        if (named.empty()) named = std::move(path);
        break;
      }
      named = std::move(path);
      at = stop - 1;
    }
    if (!named.empty() && std::find(out.begin(), out.end(), named) == out.end()) out.push_back(std::move(named));
  }
  return out;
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
  auto added = platform::add_confinement_rules(**ruleset,
                                               lane_rules(folders.storage_root, lane_grants_beside_workspace(folders)));
  if (!added) return core::failure("Unable to confine pi RPC process: " + added.error());
  return LaneConfinement{std::move(**ruleset), "confined"};
}

core::Outcome<void> finish_lane_confinement(const LaneConfinement& begun, const LaneFolders& folders) {
  if (!begun.ruleset.valid()) return {};
  auto added =
      platform::add_confinement_rules(begun.ruleset, lane_rules(folders.storage_root, workspace_grants(folders)));
  if (!added) return core::failure("Unable to confine pi RPC process: " + added.error());
  return {};
}

LaneLaunch lane_launch(const std::vector<std::string>& argv, int handoff, LaneConfinement& confinement) {
  LaneLaunch out{.argv = {}, .passed = {handoff}};
  platform::LaunchDescriptors descriptors{.confine_fd = -1, .child_fds = {3}};
  if (confinement.ruleset.valid()) {
    out.passed.push_back(confinement.ruleset.get());
    descriptors.confine_fd = 4;
  }
  if (auto launched = platform::launched_as_subreaper(argv, descriptors)) {
    out.argv = std::move(*launched);
    return out;
  }
  // Only a program whose main() serves the launcher can confine its children (a test runner runs them as they are).
  out.argv = argv;
  if (confinement.ruleset.valid()) confinement = unconfined_lane("no launcher serves this program");
  out.passed.resize(1);
  return out;
}

}  // namespace tessellar::live
