#include "projects/git.hpp"

#include <unicode/utf8.h>

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "core/tessellar_paths.hpp"
#include "core/text.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"

namespace tessellar::projects {

namespace fs = std::filesystem;

namespace {

// Where a lane can write: its workspace, git folders, home and temporary folder lie in the storage root, and `/dev`
// holds a shared memory folder.
bool lane_may_write(const fs::path& path, const fs::path& storage_root) {
  return platform::path_lies_within(path, storage_root) || platform::path_lies_within(path, "/dev");
}

bool real_directory(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

// A folder git would take for a git folder of its own (a bare repository): HEAD beside objects and refs.
bool looks_like_git_dir(const fs::path& dir) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(dir / "HEAD", ec)) && fs::is_directory(dir / "objects", ec) &&
         fs::is_directory(dir / "refs", ec);
}

// A managed repository's checkout: `<root>/projects/<project>/repositories/<repository>/repository`, with a git folder
// of its own.
bool is_managed_checkout(const fs::path& dir, const fs::path& storage_root) {
  const auto below = platform::path_below(dir, storage_root / "projects");
  if (!below) return false;
  std::vector<fs::path> parts(below->begin(), below->end());
  return parts.size() == 4 && parts[1] == "repositories" && parts[3] == "repository" && real_directory(dir / ".git");
}

std::string read_first_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

std::unexpected<core::Failure> refused(const fs::path& work_tree, std::string_view why) {
  return core::failure(core::FailureCode::invalid,
                       fmt::format("Refusing to run git in {}: {}", platform::utf8_lossy(work_tree.string()), why));
}

// The value of `name` in "KEY=VALUE" entries; none when missing or empty.
std::optional<std::string> entry_value(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& entry : env)
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
      return entry.substr(name.size() + 1);
  return std::nullopt;
}

// What in an inherited environment would move git to another repository or feed it configuration.
bool steers_git(std::string_view entry) {
  static constexpr std::string_view names[] = {"GIT_DIR",
                                               "GIT_WORK_TREE",
                                               "GIT_COMMON_DIR",
                                               "GIT_INDEX_FILE",
                                               "GIT_OBJECT_DIRECTORY",
                                               "GIT_ALTERNATE_OBJECT_DIRECTORIES",
                                               "GIT_NAMESPACE",
                                               "GIT_PREFIX",
                                               "GIT_CEILING_DIRECTORIES",
                                               "GIT_DISCOVERY_ACROSS_FILESYSTEM",
                                               "GIT_CONFIG",
                                               "GIT_CONFIG_PARAMETERS",
                                               "GIT_CONFIG_COUNT",
                                               "GIT_IMPLICIT_WORK_TREE",
                                               "GIT_GRAFT_FILE",
                                               "GIT_SHALLOW_FILE",
                                               "GIT_REPLACE_REF_BASE",
                                               "GIT_INTERNAL_SUPER_PREFIX",
                                               "GIT_QUARANTINE_PATH"};
  const auto name = entry.substr(0, entry.find('='));
  if (name.starts_with("GIT_CONFIG_KEY_") || name.starts_with("GIT_CONFIG_VALUE_")) return true;
  return std::ranges::find(names, name) != std::end(names);
}

// The directory a run works in: `cwd`, moved by the leading `-C` options of `args`.
std::optional<fs::path> run_directory(const std::vector<std::string>& args, const std::optional<fs::path>& cwd) {
  std::optional<fs::path> directory = cwd;
  for (std::size_t i = 0; i + 1 < args.size() && (args[i] == "-c" || args[i] == "-C"); i += 2) {
    if (args[i] == "-c") continue;
    const fs::path next(args[i + 1]);
    directory = directory && next.is_relative() ? *directory / next : next;
  }
  return directory;
}

core::Outcome<GitOutput> run_invocation(GitInvocation invocation, std::chrono::milliseconds timeout,
                                        std::string_view input = {},
                                        std::function<void(std::string_view)> on_stdout = {}) {
  platform::ProcessRequest request;
  request.stdin_data = std::string(input);
  request.on_stdout = std::move(on_stdout);
  request.env = std::move(invocation.env);
  request.argv = std::move(invocation.argv);
  request.cwd = std::move(invocation.cwd);
  request.timeout = timeout;
  auto ran = TESSELLAR_TRY(platform::run_process(request));
  GitOutput output;
  output.exit_code = ran.timed_out ? -1 : ran.exit_code;
  output.timed_out = ran.timed_out;
  output.stdout_text = std::move(ran.stdout_text);
  output.stderr_text = std::move(ran.stderr_text);
  return output;
}

core::Outcome<GitOutput> run_git_with(const std::vector<std::string>& args, const std::optional<fs::path>& cwd,
                                      std::chrono::milliseconds timeout, std::vector<std::string> env,
                                      RepositorySettings settings = RepositorySettings::refuse,
                                      std::string_view input = {},
                                      std::function<void(std::string_view)> on_stdout = {}) {
  std::optional<fs::path> storage_root;
  if (auto root = core::default_tessellar_root()) storage_root = std::move(*root);
  auto invocation = TESSELLAR_TRY(git_invocation(args, cwd, std::move(env), storage_root, settings));
  return run_invocation(std::move(invocation), timeout, input, std::move(on_stdout));
}

// A key of a repository's own configuration the application's git may meet there: none that names a program for git
// to start, a file for it to write or more configuration to read. A lane may have written that configuration; git's
// own keys and those a lane's ordinary work writes (its remotes, branches, submodules, user name) are all found here.
bool repository_key_allowed(std::string_view key, std::string_view value) {
  static constexpr std::array<std::string_view, 39> open = {
      "advice", "alias",  "am",        "apply",      "author",  "blame",       "branch", "checkout", "clone", "color",
      "column", "commit", "committer", "extensions", "feature", "fetch",       "format", "fsck",     "gc",    "grep",
      "help",   "i18n",   "index",     "init",       "log",     "maintenance", "pack",   "pretty",   "pull",  "push",
      "rebase", "repack", "rerere",    "reset",      "stash",   "status",      "tag",    "transfer", "user"};
  // The core keys that name a program or move the work tree.
  static constexpr std::array<std::string_view, 6> core_closed = {"editor",     "pager",    "askpass",
                                                                  "sshcommand", "gitproxy", "alternaterefscommand"};
  static constexpr std::array<std::string_view, 12> remote_keys = {"url",
                                                                   "pushurl",
                                                                   "fetch",
                                                                   "push",
                                                                   "mirror",
                                                                   "tagopt",
                                                                   "prune",
                                                                   "prunetags",
                                                                   "promisor",
                                                                   "partialclonefilter",
                                                                   "skipdefaultupdate",
                                                                   "skipfetchall"};
  static constexpr std::array<std::string_view, 6> submodule_keys = {"url",     "active", "branch",
                                                                     "shallow", "ignore", "fetchrecursesubmodules"};
  const auto first = key.find('.');
  const auto last = key.rfind('.');
  if (first == std::string_view::npos || first == 0 || last + 1 == key.size()) return false;
  const std::string_view section = key.substr(0, first);
  const std::string_view name = key.substr(last + 1);
  const bool subsection = first != last;
  const auto among = [](const auto& names, std::string_view wanted) {
    return std::ranges::find(names, wanted) != names.end();
  };
  if (among(open, section)) return true;
  if (section == "core") return !subsection && name != "worktree" && !among(core_closed, name);
  // A diff or merge driver names its program; the external diff is one.
  if (section == "diff" || section == "merge") return !subsection && name != "external";
  if (section == "remote") return subsection && among(remote_keys, name);
  // Large-file storage writes its format version and what each server takes; a custom transfer names its program.
  if (section == "lfs")
    return subsection ? name == "access" || name == "locksverify" : name != "standalonetransferagent";
  if (section == "submodule")
    return !subsection || among(submodule_keys, name) || (name == "update" && !value.starts_with('!'));
  return false;
}

// The identity of a configuration file's present content: a write, a rename over it or a change of its times moves
// its change time, which its writer cannot set.
struct ConfigStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t changed_ns = 0;

  friend bool operator==(const ConfigStamp&, const ConfigStamp&) = default;
};

std::optional<ConfigStamp> stamp_of(const fs::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return std::nullopt;
  return ConfigStamp{info.st_dev, info.st_ino, info.st_size,
                     static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec};
}

// What a configuration file holds that matters here: git's complaint when it cannot read it, the keys
// repository_key_allowed refuses, and the program settings the application's git always overrides.
struct ConfigurationFindings {
  std::optional<std::string> unreadable;
  std::vector<PlantedGitSetting> refused;
  std::vector<PlantedGitSetting> overridden;
};

// git itself reads the file, so it is taken exactly as git takes it; the answer is kept while the file is unchanged.
core::Outcome<ConfigurationFindings> configuration_findings(const fs::path& file) {
  static std::mutex mutex;
  static std::map<fs::path, std::pair<ConfigStamp, ConfigurationFindings>> known;
  const auto stamp = stamp_of(file);
  if (!stamp) return ConfigurationFindings{};
  {
    std::lock_guard lock(mutex);
    if (const auto it = known.find(file); it != known.end() && it->second.first == *stamp) return it->second.second;
  }
  GitInvocation listing;
  listing.argv = {"git", "config", "--file", file.string(), "--no-includes", "--list", "-z"};
  listing.cwd = fs::path("/");
  listing.env = platform::current_environment();
  std::erase_if(listing.env, [](const std::string& entry) {
    return steers_git(entry) || entry.starts_with("GIT_CONFIG_GLOBAL=") || entry.starts_with("GIT_CONFIG_NOSYSTEM=");
  });
  listing.env.insert(listing.env.end(), {"GIT_CONFIG_GLOBAL=/dev/null", "GIT_CONFIG_NOSYSTEM=1"});
  const auto listed = TESSELLAR_TRY(run_invocation(std::move(listing), git_local_timeout));
  ConfigurationFindings found;
  if (!listed.succeeded())
    found.unreadable =
        fmt::format("cannot be read: {}", listed.stderr_text.empty() ? std::string_view("git gave no reason")
                                                                     : core::trim_white_space(listed.stderr_text));
  for (std::string_view rest = listed.stdout_text; !found.unreadable && !rest.empty();) {
    const auto end = rest.find('\0');
    const std::string_view entry = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const auto split = entry.find('\n');
    const std::string_view key = entry.substr(0, split);
    const std::string_view value = split == std::string_view::npos ? std::string_view() : entry.substr(split + 1);
    if (key.empty()) continue;
    PlantedGitSetting setting{file.filename().string(), std::string(key), std::string(value)};
    if (!repository_key_allowed(key, value))
      found.refused.push_back(std::move(setting));
    else if (key == "core.fsmonitor" || key == "core.hookspath")
      found.overridden.push_back(std::move(setting));
  }
  std::lock_guard lock(mutex);
  known.insert_or_assign(file, std::pair{*stamp, found});
  return found;
}

// The configuration files git reads in `place` that a lane may have written: the common folder's, and a worktree's.
std::array<fs::path, 2> repository_configuration_files(const GitPlace& place) {
  return {place.common_dir / "config", place.git_dir / "config.worktree"};
}

std::unexpected<core::Failure> configuration_refused(const GitPlace& place, const fs::path& file,
                                                     std::string_view why) {
  return refused(place.work_tree, fmt::format("its configuration {} {}", platform::utf8_lossy(file.string()), why));
}

std::string refused_key_text(const PlantedGitSetting& setting) {
  return fmt::format(
      "sets {}, which Tessellar's git does not take from a repository an agent can write; remove it "
      "there to go on",
      setting.key);
}

// An include is the one setting the application cannot override: what it brings in is not known before git reads it.
bool is_include(const PlantedGitSetting& setting) {
  return setting.key.starts_with("include.") || setting.key.starts_with("includeif.");
}

// The `-c` options under which no program a refused setting names can start: filters and core programs emptied (git
// runs no empty filter), and no transport at all. A diff driver would still run an empty command: the diffs read
// for a review pass --no-ext-diff and --no-textconv, and the review runs nothing else that reads one.
std::vector<std::string> neutralising_options(const std::vector<PlantedGitSetting>& settings) {
  std::set<std::string> options;
  for (const auto& setting : settings) {
    const auto first = setting.key.find('.'), last = setting.key.rfind('.');
    const std::string section = setting.key.substr(0, first);
    const std::string driver = first == last ? std::string() : setting.key.substr(first + 1, last - first - 1);
    const std::string name = setting.key.substr(last + 1);
    if (section == "filter" && !driver.empty()) {
      for (const char* part : {"clean=", "smudge=", "process="}) options.insert("filter." + driver + "." + part);
      options.insert("filter." + driver + ".required=false");
    } else if (section == "core" && name != "worktree") {
      options.insert(setting.key + "=");
    }
  }
  std::vector<std::string> out;
  for (const auto& option : options) out.insert(out.end(), {"-c", option});
  out.insert(out.end(), {"-c", "protocol.allow=never"});
  return out;
}

// Refused where the configuration git would read in `place` cannot be read or sets a key configuration_findings
// refuses; when `settings` is neutralise, only a file git cannot read and an include are refused, and the options that
// disable every other refused key come back.
core::Outcome<std::vector<std::string>> check_repository_configuration(const GitPlace& place,
                                                                       RepositorySettings settings) {
  std::vector<PlantedGitSetting> refused_here;
  for (const fs::path& file : repository_configuration_files(place)) {
    const auto found = TESSELLAR_TRY(configuration_findings(file));
    if (found.unreadable) return configuration_refused(place, file, *found.unreadable);
    for (const auto& setting : found.refused) {
      if (settings == RepositorySettings::refuse || is_include(setting))
        return configuration_refused(place, file, refused_key_text(setting));
      refused_here.push_back(setting);
    }
  }
  if (refused_here.empty()) return std::vector<std::string>{};
  return neutralising_options(refused_here);
}

}  // namespace

core::Outcome<std::optional<GitPlace>> git_place_of(const fs::path& directory, const fs::path& storage_root_given) {
  std::error_code ec;
  const fs::path start = fs::weakly_canonical(fs::absolute(directory, ec), ec);
  const fs::path storage_root = fs::weakly_canonical(storage_root_given, ec);
  const bool inside = platform::path_lies_within(start, storage_root);
  for (fs::path dir = start;; dir = dir.parent_path()) {
    const fs::path dot_git = dir / ".git";
    const auto type = fs::symlink_status(dot_git, ec).type();
    const bool writable = lane_may_write(dir, storage_root);
    if (type == fs::file_type::directory) {
      if (writable && !is_managed_checkout(dir, storage_root))
        return refused(dir, "it is not a repository Tessellar manages");
      return GitPlace{dot_git, dot_git, dir};
    }
    if (type == fs::file_type::regular) {
      // Outside a lane's reach, git's own way to the repository is the user's.
      if (!writable) return std::optional<GitPlace>{};
      // A worktree the application made: "gitdir: <checkout>/.git/worktrees/<name>". The lane working in it may
      // rewrite that line and the worktree folder's own "commondir", so the checkout is found from the line alone
      // and taken only when it is a managed one, its git folder named to git as the common one.
      const std::string line = read_first_line(dot_git);
      if (!line.starts_with("gitdir:")) return refused(dir, "its .git file does not name a git folder");
      const std::string named(core::trim_white_space(std::string_view(line).substr(7)));
      const fs::path own = fs::path(named).is_absolute() ? fs::path(named) : dir / named;
      const fs::path gitdir = fs::weakly_canonical(own.lexically_normal(), ec);
      const fs::path common = gitdir.parent_path().parent_path();
      if (gitdir.parent_path().filename() != "worktrees" || common.filename() != ".git" ||
          !is_managed_checkout(common.parent_path(), storage_root) || !fs::is_directory(gitdir, ec))
        return refused(dir, fmt::format("its .git names {}, which is not a worktree of a repository Tessellar manages",
                                        platform::utf8_lossy(named)));
      // git names the worktree back in its folder's "gitdir": a .git led to another worktree's folder (of another
      // task, or another project) is not taken for that worktree.
      const std::string back = read_first_line(gitdir / "gitdir");
      if (back.empty() || fs::weakly_canonical(fs::path(back).is_absolute() ? fs::path(back) : gitdir / back, ec) !=
                              fs::weakly_canonical(dot_git, ec))
        return refused(
            dir, fmt::format("its .git names {}, the git folder of another worktree", platform::utf8_lossy(named)));
      return GitPlace{gitdir, common, dir};
    }
    if (type != fs::file_type::not_found && type != fs::file_type::none)
      return refused(dir, "its .git is neither a folder nor a file");
    if (writable && looks_like_git_dir(dir)) return refused(dir, "it is a git folder Tessellar did not make");
    if (dir == dir.parent_path() || (inside && dir == storage_root)) return std::optional<GitPlace>{};
  }
}

std::string global_git_config(const std::vector<std::string>& env) {
  if (auto pinned = entry_value(env, "GIT_CONFIG_GLOBAL")) return *pinned;
  const auto home = entry_value(env, "HOME");
  if (!home) return "/dev/null";
  const fs::path dotfile = fs::path(*home) / ".gitconfig";
  const auto xdg_home = entry_value(env, "XDG_CONFIG_HOME");
  const fs::path xdg =
      (xdg_home && fs::path(*xdg_home).is_absolute() ? fs::path(*xdg_home) : fs::path(*home) / ".config") / "git" /
      "config";
  std::error_code ec;
  // Git reads both when both are there; the one in the home folder is the one `git config --global` writes.
  if (!fs::exists(dotfile, ec) && fs::exists(xdg, ec)) return xdg.string();
  return dotfile.string();
}

core::Outcome<GitInvocation> git_invocation(const std::vector<std::string>& args, const std::optional<fs::path>& cwd,
                                            std::vector<std::string> env, const std::optional<fs::path>& storage_root,
                                            RepositorySettings settings) {
  GitInvocation out;
  const std::string global = global_git_config(env);
  std::erase_if(env,
                [](const std::string& entry) { return steers_git(entry) || entry.starts_with("GIT_CONFIG_GLOBAL="); });
  env.push_back("GIT_CONFIG_GLOBAL=" + global);
  // No hook and no file system monitor runs, whatever any configuration says (a lane may have written the folders
  // they would be read from); git's children are told the same. Nor is a submodule's own git started by a status or
  // a diff: a submodule's folders are a lane's to write.
  out.argv = {"git",
              "-c",
              "core.hooksPath=/dev/null",
              "-c",
              "core.fsmonitor=false",
              "-c",
              "submodule.recurse=false",
              "-c",
              "diff.ignoreSubmodules=dirty"};
  const auto directory = run_directory(args, cwd);
  if (directory && storage_root) {
    auto place = TESSELLAR_TRY(git_place_of(*directory, *storage_root));
    if (place) {
      if (lane_may_write(place->common_dir, *storage_root)) {
        const auto options = TESSELLAR_TRY(check_repository_configuration(*place, settings));
        out.argv.insert(out.argv.end(), options.begin(), options.end());
      }
      out.argv.push_back("--git-dir=" + place->git_dir.string());
      out.argv.push_back("--work-tree=" + place->work_tree.string());
      env.push_back("GIT_COMMON_DIR=" + place->common_dir.string());
    } else if (platform::path_lies_within(fs::absolute(*directory), *storage_root)) {
      // No repository up to the storage root: none above it is taken either.
      env.push_back("GIT_CEILING_DIRECTORIES=" + storage_root->parent_path().string());
    }
  }
  out.argv.insert(out.argv.end(), args.begin(), args.end());
  out.cwd = cwd;
  out.env = std::move(env);
  return out;
}

core::Outcome<GitOutput> run_git(const std::vector<std::string>& args, const std::optional<std::filesystem::path>& cwd,
                                 std::chrono::milliseconds timeout) {
  return run_git_with(args, cwd, timeout, platform::current_environment());
}

core::Outcome<GitOutput> run_git_clone(const std::string& source, const std::string& destination,
                                       std::chrono::milliseconds timeout) {
  std::vector<std::string> env;
  for (auto& entry : platform::current_environment()) {
    if (!entry.starts_with("GIT_ALLOW_PROTOCOL=")) env.push_back(std::move(entry));
  }
  env.emplace_back("GIT_ALLOW_PROTOCOL=file:git:https:ssh");
  return run_git_with({"clone", "--", source, destination}, std::nullopt, timeout, std::move(env));
}

const std::vector<std::string>& neutral_diff_flags() {
  static const std::vector<std::string> flags{"--no-color",      "--no-ext-diff",   "--no-textconv",    "--no-relative",
                                              "--src-prefix=a/", "--dst-prefix=b/", "--submodule=short"};
  return flags;
}

namespace {

std::vector<std::string> output_neutral_args(const std::filesystem::path& directory,
                                             const std::vector<std::string>& args) {
  std::vector<std::string> full{"-c", "core.quotePath=true",       "-c", "color.ui=false",  "-c", "diff.noprefix=false",
                                "-c", "diff.mnemonicPrefix=false", "-C", directory.string()};
  full.insert(full.end(), args.begin(), args.end());
  return full;
}

}  // namespace

core::Outcome<GitOutput> run_git_in(const std::filesystem::path& directory, const std::vector<std::string>& args,
                                    std::chrono::milliseconds timeout) {
  return run_git(output_neutral_args(directory, args), std::nullopt, timeout);
}

core::Outcome<GitOutput> run_git_reviewing(const std::filesystem::path& directory, const std::vector<std::string>& args,
                                           std::chrono::milliseconds timeout, std::string_view input) {
  return run_git_with(output_neutral_args(directory, args), std::nullopt, timeout, platform::current_environment(),
                      RepositorySettings::neutralise, input);
}

core::Outcome<GitOutput> run_git_reviewing(const std::filesystem::path& directory, const std::vector<std::string>& args,
                                           std::function<void(std::string_view)> on_stdout,
                                           std::chrono::milliseconds timeout) {
  return run_git_with(output_neutral_args(directory, args), std::nullopt, timeout, platform::current_environment(),
                      RepositorySettings::neutralise, {}, std::move(on_stdout));
}

core::Outcome<std::vector<PlantedGitSetting>> planted_git_settings(const std::filesystem::path& directory) {
  auto root = core::default_tessellar_root();
  if (!root) return std::vector<PlantedGitSetting>{};
  const auto place = TESSELLAR_TRY(git_place_of(directory, *root));
  std::vector<PlantedGitSetting> planted;
  if (!place || !lane_may_write(place->common_dir, *root)) return planted;
  for (const fs::path& file : repository_configuration_files(*place)) {
    const auto found = TESSELLAR_TRY(configuration_findings(file));
    planted.insert(planted.end(), found.refused.begin(), found.refused.end());
    planted.insert(planted.end(), found.overridden.begin(), found.overridden.end());
  }
  return planted;
}

std::vector<std::string> with_refs(std::vector<std::string> args, const std::vector<std::string>& refs) {
  args.emplace_back("--end-of-options");
  args.insert(args.end(), refs.begin(), refs.end());
  return args;
}

std::string unquote_git_path(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::string(text);
  std::string out;
  const std::string_view body = text.substr(1, text.size() - 2);
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\' || i + 1 == body.size()) {
      out.push_back(body[i]);
      continue;
    }
    const char c = body[++i];
    if (c >= '0' && c <= '7') {
      int value = 0;
      std::size_t digits = 0;
      while (digits < 3 && i < body.size() && body[i] >= '0' && body[i] <= '7') {
        value = value * 8 + (body[i] - '0');
        ++i;
        ++digits;
      }
      --i;
      out.push_back(static_cast<char>(value));
      continue;
    }
    switch (c) {
      case 'a':
        out.push_back('\a');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'v':
        out.push_back('\v');
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::optional<std::size_t> quoted_git_path_length(std::string_view text) {
  if (text.empty() || text.front() != '"') return std::nullopt;
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '\\')
      ++i;
    else if (text[i] == '"')
      return i + 1;
  }
  return std::nullopt;
}

}  // namespace tessellar::projects
