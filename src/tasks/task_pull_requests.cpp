#include "tasks/task_pull_requests.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "core/ids.hpp"
#include "core/text.hpp"
#include "json/writer.hpp"
#include "platform/files.hpp"
#include "platform/utf8.hpp"
#include "projects/git.hpp"
#include "tasks/assignment_reads.hpp"
#include "tasks/task_lookup.hpp"
#include "tasks/task_repositories.hpp"

namespace tessellar::tasks {

namespace fs = std::filesystem;
using core::sqlite::Connection;

namespace {

std::string debug_list(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += '"' + args[i] + '"';
  }
  return out + "]";
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (end == text.size()) break;
    start = end + 1;
  }
  return lines;
}

// The fields of git's "-z" output, each ended by a NUL (the last one's NUL may be missing).
std::vector<std::string> nul_fields(std::string_view text) {
  std::vector<std::string> fields;
  for (std::size_t start = 0; start < text.size();) {
    auto end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    fields.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

std::vector<std::string> diff_args(std::initializer_list<std::string> head, const std::vector<std::string>& refs) {
  std::vector<std::string> args{"diff"};
  const auto& neutral = projects::neutral_diff_flags();
  args.insert(args.end(), neutral.begin(), neutral.end());
  args.insert(args.end(), head.begin(), head.end());
  if (!refs.empty()) args = projects::with_refs(std::move(args), refs);
  args.emplace_back("--");
  return args;
}

// A path of a patch header: git's quoted form unquoted, the tab that git adds after names with spaces removed.
std::string header_path(std::string_view text) {
  std::string s(text);
  if (!s.empty() && s.back() == '\t') s.pop_back();
  return projects::unquote_git_path(s);
}

std::string strip_leading_dot_slash(std::string s) {
  while (s.starts_with("./")) s.erase(0, 2);
  return s;
}

std::string strip_side_prefix(std::string s) {
  if (s.starts_with("a/") || s.starts_with("b/")) s.erase(0, 2);
  return std::string(core::trim_white_space(strip_leading_dot_slash(std::move(s))));
}

// "a/<old> b/<new>" of a "diff --git" line, each side plain or C-quoted. git quotes every name that holds a quote,
// so the first quote after a plain side begins a quoted one. Two plain sides are the same name (a rename is read from
// its "rename" lines), so they split in the middle, which keeps names with spaces whole.
std::optional<std::pair<std::string, std::string>> git_header_paths(std::string_view rest) {
  if (const auto quoted = projects::quoted_git_path_length(rest)) {
    if (rest.size() <= *quoted + 1 || rest[*quoted] != ' ') return std::nullopt;
    return std::pair{header_path(rest.substr(0, *quoted)), header_path(rest.substr(*quoted + 1))};
  }
  if (const auto quote = rest.find('"'); quote != std::string_view::npos) {
    if (quote == 0 || rest[quote - 1] != ' ') return std::nullopt;
    return std::pair{std::string(rest.substr(0, quote - 1)), header_path(rest.substr(quote))};
  }
  if (rest.size() % 2 == 1) {
    const std::size_t half = rest.size() / 2;
    const auto left = rest.substr(0, half), right = rest.substr(half + 1);
    if (rest[half] == ' ' && left.starts_with("a/") && right.starts_with("b/") && left.substr(2) == right.substr(2))
      return std::pair{std::string(left), std::string(right)};
  }
  if (auto b = rest.find(" b/"); b != std::string_view::npos)
    return std::pair{std::string(rest.substr(0, b)), std::string(rest.substr(b + 1))};
  return std::nullopt;
}

struct ReviewRoot {
  std::string path;
  std::string kind;
};

// Whether `path` is a git checkout; the refusal when git was not run there (its git folder was led elsewhere).
std::expected<bool, std::string> is_checkout(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return false;
  auto ran = projects::run_git_reviewing(path, {"rev-parse", "--show-toplevel"});
  if (!ran) return std::unexpected(ran.error().text);
  return ran->succeeded();
}

// What git printed, byte for byte: names in "-z" output and file contents in patches are not UTF-8 text.
core::Outcome<std::string> git_bytes(const std::string& directory, const std::vector<std::string>& args,
                                     std::string_view input = {}) {
  auto ran = projects::run_git_reviewing(directory, args, projects::git_local_timeout, input);
  if (!ran)
    return core::with_context(ran.error(), fmt::format("Unable to execute git {} in {}", debug_list(args), directory));
  if (!ran->succeeded())
    return core::failure(fmt::format("Git command {} failed in {}: {}", debug_list(args), directory,
                                     core::trim_white_space(platform::utf8_lossy(ran->stderr_text))));
  return std::move(ran->stdout_text);
}

std::string nul_ended(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& path : paths) out += path + '\0';
  return out;
}

// git's question for each path (given on its input) whose `diff` attribute is unset: `-diff`, which `binary` sets
// too, calls the file binary whatever it holds.
std::vector<std::string> diff_attribute_args() {
  return {"check-attr", "--stdin", "-z", "diff"};
}
std::set<std::string> diff_unset(std::string_view answer) {
  const auto fields = nul_fields(answer);
  std::set<std::string> out;
  for (std::size_t i = 0; i + 2 < fields.size(); i += 3)
    if (fields[i + 2] == "unset") out.insert(fields[i]);
  return out;
}

bool named(std::string_view path, std::string_view name) {
  const auto slash = path.rfind('/');
  return path.substr(slash == std::string_view::npos ? 0 : slash + 1) == name;
}

// The ignore and attribute files the repository held at the change's base, with the clone's own info/exclude and
// info/attributes, in a repository of their own: git asks them there about the checkout's paths, so that what the
// change adds to its rules (a .gitignore that names itself, a .gitattributes calling its edits binary) keeps nothing
// out of the review. Made when first needed, removed with the review.
class BaseRules {
 public:
  BaseRules(std::string checkout, std::string base) : checkout_(std::move(checkout)), base_(std::move(base)) {}
  BaseRules(const BaseRules&) = delete;
  BaseRules& operator=(const BaseRules&) = delete;
  ~BaseRules() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // Those of `paths` (a folder's ending in '/') that the base's rules ignore.
  core::Outcome<std::set<std::string>> ignored(const std::vector<std::string>& paths) {
    const auto fields = nul_fields(TESSELLAR_TRY(ask({"check-ignore", "--no-index", "--stdin", "-z"}, paths)));
    return std::set<std::string>(fields.begin(), fields.end());
  }
  // Those of `paths` that the base's attributes call binary.
  core::Outcome<std::set<std::string>> binary(const std::vector<std::string>& paths) {
    return diff_unset(TESSELLAR_TRY(ask(diff_attribute_args(), paths)));
  }

 private:
  core::Outcome<std::string> ask(const std::vector<std::string>& args, const std::vector<std::string>& paths) {
    if (dir_.empty()) TESSELLAR_TRY(make());
    auto ran = projects::run_git_reviewing(dir_, args, projects::git_local_timeout, nul_ended(paths));
    if (!ran) return core::with_context(ran.error(), "Unable to read the rules the repository had before the change");
    // check-ignore answers 1 when it ignores none.
    if (ran->exit_code != 0 && ran->exit_code != 1)
      return core::failure(fmt::format("Unable to read the rules the repository had before the change: {}",
                                       core::trim_white_space(platform::utf8_lossy(ran->stderr_text))));
    return std::move(ran->stdout_text);
  }

  // A file of the base's tree: only a plain name below the folder, since a tree an agent wrote by hand may name
  // anything.
  core::Outcome<void> write_tracked(const fs::path& relative, std::string_view bytes) {
    if (relative.is_absolute()) return {};
    for (const auto& part : relative)
      if (part.empty() || part == "." || part == ".." || part == ".git") return {};
    return write(dir_ / relative, bytes);
  }
  core::Outcome<void> write(const fs::path& target, std::string_view bytes) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (auto written = platform::atomic_write_file(target, bytes, fs::perms::owner_read | fs::perms::owner_write);
        !written)
      return core::failure(fmt::format("Unable to write {}: {}", target.string(), written.error().cause));
    return {};
  }

  core::Outcome<void> make() {
    std::error_code ec;
    std::string pattern = (fs::temp_directory_path(ec) / "tessellar-review-rules-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      return core::failure(fmt::format("Unable to make a folder for the rules the repository had before the change: {}",
                                       std::strerror(errno)));
    dir_ = pattern;
    fs::create_directories(dir_ / ".git" / "objects", ec);
    fs::create_directories(dir_ / ".git" / "refs", ec);
    TESSELLAR_TRY(write(dir_ / ".git" / "HEAD", "ref: refs/heads/main\n"));
    if (base_ != git_empty_tree_id) {
      const auto listing =
          TESSELLAR_TRY(git_bytes(checkout_, projects::with_refs({"ls-tree", "-r", "-z", "--full-tree"}, {base_})));
      std::vector<std::string> paths;
      std::string objects;
      for (const auto& entry : nul_fields(listing)) {
        // "<mode> blob <object>\t<path>"
        const auto tab = entry.find('\t');
        if (tab == std::string::npos || !entry.starts_with("100")) continue;
        std::string path = entry.substr(tab + 1);
        if (!named(path, ".gitignore") && !named(path, ".gitattributes")) continue;
        const auto space = entry.rfind(' ', tab);
        objects += entry.substr(space + 1, tab - space - 1) + '\n';
        paths.push_back(std::move(path));
      }
      // One git for them all: "<object> blob <size>\n<bytes>\n" each, in the order asked.
      const auto contents =
          paths.empty() ? std::string() : TESSELLAR_TRY(git_bytes(checkout_, {"cat-file", "--batch"}, objects));
      std::size_t at = 0;
      for (const auto& path : paths) {
        const auto line_end = contents.find('\n', at);
        if (line_end == std::string::npos) break;
        const std::string_view header(contents.data() + at, line_end - at);
        std::size_t size = 0;
        const auto space = header.rfind(' ');
        if (space == std::string_view::npos ||
            std::from_chars(header.data() + space + 1, header.data() + header.size(), size).ec != std::errc() ||
            line_end + 1 + size > contents.size()) {
          at = line_end + 1;  // "<object> missing"
          continue;
        }
        TESSELLAR_TRY(write_tracked(path, std::string_view(contents).substr(line_end + 1, size)));
        at = line_end + 1 + size + 1;
      }
    }
    const auto common = TESSELLAR_TRY(
        git_optional_trimmed_stdout(checkout_, {"rev-parse", "--path-format=absolute", "--git-common-dir"}));
    for (const char* name : {"exclude", "attributes"}) {
      if (!common) break;
      const fs::path own = fs::path(*common) / "info" / name;
      if (!fs::is_regular_file(own, ec)) continue;
      auto bytes = platform::read_file(own);
      if (bytes) TESSELLAR_TRY(write(dir_ / ".git" / "info" / name, *bytes));
    }
    return {};
  }

  std::string checkout_, base_;
  fs::path dir_;
};

// The same, what git prints handed to `each` in pieces as it comes.
core::Outcome<void> git_into(const std::string& directory, const std::vector<std::string>& args,
                             std::function<void(std::string_view)> each) {
  auto ran = projects::run_git_reviewing(directory, args, std::move(each));
  if (!ran)
    return core::with_context(ran.error(), fmt::format("Unable to execute git {} in {}", debug_list(args), directory));
  if (!ran->succeeded())
    return core::failure(fmt::format("Git command {} failed in {}: {}", debug_list(args), directory,
                                     core::trim_white_space(platform::utf8_lossy(ran->stderr_text))));
  return {};
}

}  // namespace

core::Outcome<std::string> git_stdout(const std::string& directory, const std::vector<std::string>& args) {
  return platform::utf8_lossy(TESSELLAR_TRY(git_bytes(directory, args)));
}

core::Outcome<std::optional<std::string>> git_optional_trimmed_stdout(const std::string& directory,
                                                                      const std::vector<std::string>& args) {
  auto ran = projects::run_git_reviewing(directory, args);
  if (!ran)
    return core::with_context(ran.error(), fmt::format("Unable to execute git {} in {}", debug_list(args), directory));
  if (!ran->succeeded()) return std::optional<std::string>();
  const std::string text(core::trim_white_space(platform::utf8_lossy(ran->stdout_text)));
  if (text.empty()) return std::optional<std::string>();
  return std::optional<std::string>(text);
}

std::string normalize_repo_relative_path(std::string_view text) {
  return std::string(core::trim_white_space(strip_leading_dot_slash(std::string(text))));
}

std::optional<std::string> normalize_patch_side_path(std::string_view text) {
  if (core::trim_white_space(text) == "/dev/null") return std::nullopt;
  return strip_side_prefix(std::string(text));
}

std::string file_key(const std::optional<std::string>& old_path, const std::optional<std::string>& new_path) {
  if (old_path && new_path) return *old_path == *new_path ? *new_path : *old_path + '\0' + *new_path;
  if (new_path) return *new_path;
  if (old_path) return *old_path;
  return {};
}

std::string classify_origin(const std::string& key, const std::set<std::string>& committed,
                            const std::set<std::string>& uncommitted) {
  const bool in_committed = committed.contains(key), in_uncommitted = uncommitted.contains(key);
  if (in_committed && in_uncommitted) return "mixed";
  if (in_uncommitted) return "uncommitted";
  return "committed";
}

// git's "-z" form: a status, then its path (a rename or copy: the old and the new path), each field ended by a NUL,
// every path as it is, whatever bytes it holds.
core::Outcome<std::vector<NameStatusEntry>> parse_name_status_entries(std::string_view text) {
  const auto fields = nul_fields(text);
  std::vector<NameStatusEntry> out;
  for (std::size_t i = 0; i < fields.size();) {
    const std::string& status = fields[i++];
    if (core::trim_white_space(status).empty()) continue;
    // The entry as git prints it without "-z", for the messages.
    auto entry_text = [&](std::size_t paths) {
      std::string line = status;
      for (std::size_t p = i; p < std::min(i + paths, fields.size()); ++p) line += '\t' + fields[p];
      return line;
    };
    auto path_at = [&](std::size_t at) {
      return normalize_repo_relative_path(at < fields.size() ? fields[at] : std::string());
    };
    NameStatusEntry e;
    switch (status[0]) {
      case 'A':
        e = {"added", std::nullopt, path_at(i)};
        ++i;
        break;
      case 'D':
        e = {"deleted", path_at(i), std::nullopt};
        ++i;
        break;
      case 'M':
      case 'T':
        e = {"modified", std::nullopt, path_at(i)};
        ++i;
        break;
      case 'R':
      case 'C':
        if (i + 2 > fields.size())
          return core::failure(fmt::format("Unable to parse rename/copy diff entry: {}", entry_text(2)));
        e = {"renamed", path_at(i), path_at(i + 1)};
        i += 2;
        break;
      default:
        return core::failure(fmt::format("Unsupported git diff status entry: {}", entry_text(1)));
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<NameStatusEntry> dedupe_name_status_entries(std::vector<NameStatusEntry> entries) {
  std::set<std::string> seen;
  std::vector<NameStatusEntry> out;
  for (auto& e : entries)
    if (seen.insert(file_key(e.old_path, e.new_path)).second) out.push_back(std::move(e));
  return out;
}

namespace {

// Each line of `text` as split_lines gives it (its line feed and a carriage return before it left out), uncopied.
template <class Each>
void for_each_line(std::string_view text, Each&& each) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    each(line);
    if (end == text.size()) break;
    start = end + 1;
  }
}

core::Outcome<ParsedPatchSegment> segment_fields(std::string_view text) {
  ParsedPatchSegment s;
  std::optional<std::string> rename_from, rename_to;
  bool in_hunks = false;
  bool renamed = false, created = false, removed = false;
  for_each_line(text, [&](std::string_view line) {
    if (!in_hunks && line.starts_with("@@")) in_hunks = true;
    if (in_hunks) {
      if (line.starts_with("+"))
        ++s.additions;
      else if (line.starts_with("-"))
        ++s.deletions;
      return;
    }
    if (line.starts_with("diff --git ")) {
      if (auto paths = git_header_paths(line.substr(11))) {
        s.old_path = strip_side_prefix(paths->first);
        s.new_path = strip_side_prefix(paths->second);
      }
    } else if (line.starts_with("new file mode ")) {
      created = true;
    } else if (line.starts_with("deleted file mode ")) {
      removed = true;
    } else if (line.starts_with("rename from ")) {
      renamed = true;
      rename_from = std::string(core::trim_white_space(strip_leading_dot_slash(header_path(line.substr(12)))));
    } else if (line.starts_with("rename to ")) {
      renamed = true;
      rename_to = std::string(core::trim_white_space(strip_leading_dot_slash(header_path(line.substr(10)))));
    } else if (line.starts_with("--- ")) {
      s.old_path = normalize_patch_side_path(header_path(line.substr(4)));
    } else if (line.starts_with("+++ ")) {
      s.new_path = normalize_patch_side_path(header_path(line.substr(4)));
    } else if (line.starts_with("Binary files ") || line == "GIT binary patch") {
      s.is_binary = true;
    }
  });
  if (rename_from) s.old_path = rename_from;
  if (rename_to) s.new_path = rename_to;
  // A binary or empty file that comes or goes has no "---"/"+++" lines: its mode line says which side is missing.
  if (created) s.old_path.reset();
  if (removed) s.new_path.reset();
  const auto& display = s.new_path ? s.new_path : s.old_path;
  if (!display || display->empty()) return core::failure("Unable to determine diff path for PR file segment.");
  s.display_path = *display;
  s.change_type = !s.old_path ? "added" : !s.new_path ? "deleted" : renamed ? "renamed" : "modified";
  return s;
}

// The segments of a patch as git writes it, each from its "diff --git" line to the line before the next (what comes
// before the first is one too), its lines joined by line feeds, carriage returns before them left out. Each is taken
// apart and its text copied out as soon as the next begins, so that a patch of tens of megabytes is never held whole
// beside its files' texts.
class PatchSegments {
 public:
  // `lossy`: each segment's text as UTF-8, what is not made U+FFFD, as a review row shows it.
  explicit PatchSegments(bool lossy) : lossy_(lossy) {}

  void add(std::string_view bytes) {
    pending_.append(bytes);
    static constexpr std::string_view next = "\ndiff --git ";
    std::size_t begin = 0;
    for (std::size_t at = pending_.find(next, scanned_); at != std::string::npos; at = pending_.find(next, begin)) {
      take(std::string_view(pending_).substr(begin, at - begin));
      begin = at + 1;
    }
    pending_.erase(0, begin);
    // A boundary may be split across two pieces: its start is looked for again.
    scanned_ = pending_.size() >= next.size() ? pending_.size() - next.size() + 1 : 0;
  }

  core::Outcome<std::vector<ParsedPatchSegment>> finish() {
    take(pending_);
    pending_.clear();
    if (failed_) return std::unexpected(std::move(*failed_));
    return std::move(segments_);
  }

 private:
  void take(std::string_view segment) {
    if (failed_ || core::trim_white_space(segment).empty()) return;
    std::string stripped;
    if (segment.find('\r') != std::string_view::npos) {
      bool first = true;
      for_each_line(segment, [&](std::string_view line) {
        if (!first) stripped += '\n';
        first = false;
        stripped += line;
      });
      segment = stripped;
    }
    auto fields = segment_fields(segment);
    if (!fields) {
      failed_ = std::move(fields.error());
      return;
    }
    if (lossy_)
      fields->patch = platform::utf8_lossy(segment);
    else
      fields->patch = stripped.empty() ? std::string(segment) : std::move(stripped);
    segments_.push_back(std::move(*fields));
  }

  bool lossy_;
  std::string pending_;
  std::size_t scanned_ = 0;
  std::vector<ParsedPatchSegment> segments_;
  std::optional<core::Failure> failed_;
};

}  // namespace

core::Outcome<ParsedPatchSegment> parse_patch_segment(std::string_view text) {
  auto s = TESSELLAR_TRY(segment_fields(text));
  s.patch = std::string(text);
  return s;
}

core::Outcome<std::vector<ParsedPatchSegment>> parse_patch_segments(std::string_view text) {
  return parse_patch_segments(text, std::max<std::size_t>(1, text.size()));
}

core::Outcome<std::vector<ParsedPatchSegment>> parse_patch_segments(std::string_view text, std::size_t piece) {
  PatchSegments segments(false);
  for (std::size_t at = 0; at < text.size(); at += piece) segments.add(text.substr(at, piece));
  return segments.finish();
}

records::TaskPullRequestRepository build_unavailable_repository(const ReviewRepositoryTarget& target,
                                                                std::string reason) {
  records::TaskPullRequestRepository r;
  r.repository_id = target.repository_id;
  r.repository_name = target.repository_name;
  r.repository_slug = target.repository_slug;
  r.status = "unavailable";
  r.unavailable_reason = std::move(reason);
  r.default_branch = target.default_branch;
  return r;
}

std::string git_quoted_path(std::string_view name) {
  const auto escaped = [](unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c >= 0x7f; };
  if (std::none_of(name.begin(), name.end(), [&](char c) { return escaped(static_cast<unsigned char>(c)); }))
    return std::string(name);
  static constexpr std::string_view letters = "abtnvfr";  // \a (7) to \r (13)
  std::string out = "\"";
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= '\a' && c <= '\r')
      out += std::string("\\") + letters[c - '\a'];
    else if (c == '"' || c == '\\')
      out += std::string("\\") + ch;
    else if (escaped(c))
      out += fmt::format("\\{:03o}", c);
    else
      out += ch;
  }
  return out + '"';
}

namespace {

// What git reads of an untracked file: its bytes (a link's target), up to the limit, and its lines and NUL bytes
// counted whatever its size.
struct UntrackedContent {
  std::string mode = "100644";
  std::string text;  // empty when larger than the limit
  bool whole = true;
  std::int64_t lines = 0;
  bool binary = false;
};

// Git's count: every line feed ends a line, and a last line without one is a line too.
void count_text(UntrackedContent& content, std::string_view chunk, std::uint64_t offset, bool last) {
  content.lines += std::count(chunk.begin(), chunk.end(), '\n');
  if (offset < git_binary_probe_bytes &&
      chunk.substr(0, git_binary_probe_bytes - offset).find('\0') != std::string_view::npos)
    content.binary = true;
  if (last && !chunk.empty() && chunk.back() != '\n') ++content.lines;
}

// `relative` below `root` as git names it (a back slash is a letter of the name), when it stays within the root
// once links are followed.
std::optional<fs::path> in_checkout(const std::string& root, const fs::path& relative) {
  if (relative.is_absolute() || relative.has_root_name()) return std::nullopt;
  for (const auto& part : relative)
    if (part == "..") return std::nullopt;
  const fs::path full = fs::path(root) / relative;
  if (!platform::resolved_path_lies_within(full, root)) return std::nullopt;
  return full;
}

core::Outcome<std::optional<UntrackedContent>> read_untracked(const std::string& root, const std::string& path) {
  using None = std::optional<UntrackedContent>;
  UntrackedContent content;
  const fs::path relative(path);
  const auto parent = relative.has_parent_path() ? in_checkout(root, relative.parent_path()) : fs::path(root);
  if (!parent) return None{};
  const fs::path link = *parent / relative.filename();
  std::error_code ec;
  // A link is shown as git keeps it: its target, wherever that leads.
  if (fs::is_symlink(link, ec)) {
    content.mode = "120000";
    content.text = fs::read_symlink(link, ec).string();
    if (ec) return core::failure(fmt::format("Unable to read untracked link {}: {}", path, ec.message()));
    count_text(content, content.text, 0, true);
    return None{std::move(content)};
  }
  const auto file = in_checkout(root, relative);
  if (!file || fs::is_directory(*file, ec)) return None{};
  if ((fs::status(*file, ec).permissions() & fs::perms::owner_exec) != fs::perms::none) content.mode = "100755";
  const auto size = fs::file_size(*file, ec);
  if (ec || size <= static_cast<std::uintmax_t>(max_untracked_patch_bytes)) {
    auto bytes = platform::read_file(*file);
    if (!bytes) return core::with_context(bytes.error(), fmt::format("Unable to read untracked file {}", path));
    content.text = std::move(*bytes);
    count_text(content, content.text, 0, true);
    return None{std::move(content)};
  }
  // Too large to show: read in pieces only to count.
  content.whole = false;
  std::ifstream in(*file, std::ios::binary);
  if (!in) return core::failure(fmt::format("Unable to read untracked file {}", path));
  std::string chunk(1 << 16, '\0');
  std::uint64_t offset = 0;
  char previous = '\n';
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    count_text(content, std::string_view(chunk.data(), got), offset, false);
    previous = chunk[got - 1];
    offset += got;
  }
  if (in.bad()) return core::failure(fmt::format("Unable to read untracked file {}", path));
  if (previous != '\n') ++content.lines;
  return None{std::move(content)};
}

}  // namespace

std::string shown_git_name(std::string_view name) {
  return json::valid_utf8(name.data(), name.data() + name.size()) ? std::string(name) : git_quoted_path(name);
}

std::string git_name_on_disk(std::string_view path) {
  for (std::size_t slash = path.find("/\""); slash != std::string_view::npos; slash = path.find("/\"", slash + 1)) {
    const std::string_view rest = path.substr(slash + 1);
    if (projects::quoted_git_path_length(rest) != rest.size()) continue;
    const std::string bytes = projects::unquote_git_path(rest);
    if (json::valid_utf8(bytes.data(), bytes.data() + bytes.size())) break;
    return std::string(path.substr(0, slash + 1)) + bytes;
  }
  if (projects::quoted_git_path_length(path) == path.size()) {
    const std::string bytes = projects::unquote_git_path(path);
    if (!json::valid_utf8(bytes.data(), bytes.data() + bytes.size())) return bytes;
  }
  return std::string(path);
}

records::TaskPullRequestFile unreadable_untracked_file(const std::string& path, const core::Failure& why) {
  records::TaskPullRequestFile f;
  f.change_type = "added";
  f.new_path = path;
  f.display_path = path;
  f.patch_omitted_reason = fmt::format("This file cannot be read: {}", platform::utf8_lossy(why.text));
  return f;
}

core::Outcome<records::TaskPullRequestFile> untracked_file(const std::string& root, const std::string& path) {
  records::TaskPullRequestFile f;
  f.change_type = "added";
  f.new_path = path;
  f.display_path = path;
  auto read = TESSELLAR_TRY(read_untracked(root, path));
  if (!read) return f;
  const UntrackedContent& content = *read;
  const std::string b_name = git_quoted_path("b/" + path);
  std::string patch =
      fmt::format("diff --git {} {}\nnew file mode {}", git_quoted_path("a/" + path), b_name, content.mode);
  f.is_binary = content.binary;
  if (content.binary) {
    f.patch = patch + fmt::format("\nBinary files /dev/null and {} differ", b_name);
    return f;
  }
  f.additions = content.lines;
  if (!content.whole) {
    f.patch_omitted_reason = fmt::format("Its {} lines are not shown: the file is larger than {} MiB.", content.lines,
                                         max_untracked_patch_bytes / (1024 * 1024));
    return f;
  }
  if (content.lines > 0) {
    // git marks a name with a space by a tab after it; one line is "+1", more are "+1,n".
    patch += fmt::format("\n--- /dev/null\n+++ {}{}\n@@ -0,0 +1{} @@", b_name,
                         path.find(' ') != std::string::npos ? "\t" : "",
                         content.lines == 1 ? std::string() : fmt::format(",{}", content.lines));
    const std::string text = platform::utf8_lossy(content.text);
    auto lines = split_lines(text);
    if (text.back() == '\n') lines.pop_back();
    for (const auto& line : lines) patch += "\n+" + line;
    if (text.back() != '\n') patch += "\n\\ No newline at end of file";
  }
  f.patch = std::move(patch);
  return f;
}

namespace {

// A path whose kind changed (a script replaced by a link) comes as its deletion followed by its addition: one
// modified file with both parts, as git's name-status and stat count it.
void join_type_change(ParsedPatchSegment& first, const ParsedPatchSegment& later) {
  first.change_type = "modified";
  if (!first.old_path) first.old_path = later.old_path;
  if (!first.new_path) first.new_path = later.new_path;
  if (first.new_path) first.display_path = *first.new_path;
  first.patch += '\n' + later.patch;
  first.additions += later.additions;
  first.deletions += later.deletions;
  first.is_binary = first.is_binary || later.is_binary;
}

// The files of `hidden` (git's ignored entries, a folder's ending in '/') that only rules the change added hide.
core::Outcome<std::vector<std::string>> hidden_by_the_change(const std::string& dir, BaseRules& rules,
                                                             const std::vector<std::string>& hidden) {
  const auto kept_out = TESSELLAR_TRY(rules.ignored(hidden));
  std::vector<std::string> files, folders;
  for (const auto& path : hidden) {
    if (kept_out.contains(path)) continue;
    (path.ends_with('/') ? folders : files).push_back(path);
  }
  // A folder the change's rules hide whole: its files, less those the base's rules hide below it.
  if (!folders.empty()) {
    std::vector<std::string> args{"--literal-pathspecs", "ls-files", "--others", "-z", "--"};
    args.insert(args.end(), folders.begin(), folders.end());
    std::vector<std::string> below;
    for (auto& path : nul_fields(TESSELLAR_TRY(git_bytes(dir, args))))
      if (!path.empty()) below.push_back(std::move(path));
    if (!below.empty()) {
      const auto also_kept_out = TESSELLAR_TRY(rules.ignored(below));
      for (auto& path : below)
        if (!also_kept_out.contains(path)) files.push_back(std::move(path));
    }
  }
  std::vector<std::string> out;
  for (auto& path : files) out.push_back(normalize_repo_relative_path(path));
  return out;
}

// Where the checkout's attributes call an edited file binary and the base's would not, its patch is read again as
// text; a file that really holds binary bytes keeps git's "Binary files differ".
core::Outcome<void> read_as_text_where_the_change_says_binary(
    const std::string& dir, BaseRules& rules, std::vector<ParsedPatchSegment>& segments,
    const std::function<core::Outcome<std::string>(const std::vector<std::string>&)>& diff_as_text) {
  std::vector<std::string> paths;
  for (const auto& s : segments) {
    if (!s.is_binary) continue;
    for (const auto* side : {&s.old_path, &s.new_path})
      if (*side && std::ranges::find(paths, **side) == paths.end()) paths.push_back(**side);
  }
  if (paths.empty()) return {};
  const auto binary_now = diff_unset(TESSELLAR_TRY(git_bytes(dir, diff_attribute_args(), nul_ended(paths))));
  std::erase_if(paths, [&](const std::string& path) { return !binary_now.contains(path); });
  if (paths.empty()) return {};
  const auto binary_by_base = TESSELLAR_TRY(rules.binary(paths));
  const auto only_now = [&](const ParsedPatchSegment& s) {
    bool now = false;
    for (const auto* side : {&s.old_path, &s.new_path}) {
      if (!*side) continue;
      if (binary_by_base.contains(**side)) return false;
      now = now || binary_now.contains(**side);
    }
    return now;
  };
  std::erase_if(paths, [&](const std::string& path) { return binary_by_base.contains(path); });
  if (paths.empty()) return {};
  auto again = TESSELLAR_TRY(parse_patch_segments(TESSELLAR_TRY(diff_as_text(paths))));
  for (auto& s : segments) {
    if (!s.is_binary || !only_now(s)) continue;
    const auto text = std::ranges::find_if(again, [&](const ParsedPatchSegment& t) {
      return t.old_path == s.old_path && t.new_path == s.new_path && !t.is_binary;
    });
    if (text != again.end() && text->patch.find('\0') == std::string::npos) s = std::move(*text);
  }
  return {};
}

}  // namespace

core::Outcome<records::TaskPullRequestRepository> build_repository_pull_request_detail(
    const ReviewRepositoryTarget& target) {
  std::optional<ReviewRoot> root;
  const auto worktree =
      target.task_worktree_path ? is_checkout(*target.task_worktree_path) : std::expected<bool, std::string>(false);
  // A worktree whose git folder was led elsewhere is not reviewed in the clone's place: the user is told why, and so
  // for a clone the application's git refuses.
  if (!worktree) return build_unavailable_repository(target, worktree.error());
  if (*worktree) {
    root = ReviewRoot{*target.task_worktree_path, "task_worktree"};
  } else if (target.managed_repository_path) {
    const auto managed = is_checkout(*target.managed_repository_path);
    if (!managed) return build_unavailable_repository(target, managed.error());
    if (*managed) root = ReviewRoot{*target.managed_repository_path, "managed_repository"};
  }
  if (!root)
    return build_unavailable_repository(
        target, "Neither the task worktree nor the managed repository path is available as a git checkout.");
  const std::string& dir = root->path;

  auto head = TESSELLAR_TRY(git_optional_trimmed_stdout(dir, {"rev-parse", "HEAD"}));
  const std::string branch = target.default_branch && !core::trim_white_space(*target.default_branch).empty()
                                 ? *target.default_branch
                                 : std::string("main");

  std::string base;
  bool worktree_only = false;
  std::vector<NameStatusEntry> committed, uncommitted;
  if (!head) {
    base = git_empty_tree_id;
    auto staged =
        TESSELLAR_TRY(git_bytes(dir, diff_args({"--cached", "--name-status", "-z", "--find-renames", "--root"}, {})));
    auto unstaged = TESSELLAR_TRY(git_bytes(dir, diff_args({"--name-status", "-z", "--find-renames"}, {})));
    auto a = TESSELLAR_TRY(parse_name_status_entries(staged));
    auto b = TESSELLAR_TRY(parse_name_status_entries(unstaged));
    uncommitted = std::move(a);
    uncommitted.insert(uncommitted.end(), b.begin(), b.end());
    uncommitted = dedupe_name_status_entries(std::move(uncommitted));
  } else {
    std::optional<std::string> found;
    for (const auto& ref : {"refs/heads/" + branch, "refs/remotes/origin/" + branch, branch}) {
      auto verified = projects::run_git_reviewing(
          dir, projects::with_refs({"rev-parse", "--verify", "--quiet"}, {ref + "^{commit}"}));
      if (!verified)
        return core::with_context(
            verified.error(), fmt::format("Unable to execute git {} in {}",
                                          debug_list({"rev-parse", "--verify", "--quiet", ref + "^{commit}"}), dir));
      if (!verified->succeeded()) continue;
      auto merge_base =
          TESSELLAR_TRY(git_optional_trimmed_stdout(dir, projects::with_refs({"merge-base"}, {*head, ref})));
      if (merge_base) {
        found = merge_base;
        break;
      }
    }
    base = found ? *found : *head;
    worktree_only = !found;
    if (base != *head) {
      auto text =
          TESSELLAR_TRY(git_bytes(dir, diff_args({"--name-status", "-z", "--find-renames"}, {base + ".." + *head})));
      committed = TESSELLAR_TRY(parse_name_status_entries(text));
    }
    auto text = TESSELLAR_TRY(git_bytes(dir, diff_args({"--name-status", "-z", "--find-renames"}, {"HEAD"})));
    uncommitted = TESSELLAR_TRY(parse_name_status_entries(text));
  }

  // Untracked files stand apart from the tracked changes, as git shows them: a file deleted in a commit and created
  // again untracked is a deletion and an addition, not one added file.
  auto listing = TESSELLAR_TRY(git_bytes(dir, {"ls-files", "--others", "--exclude-standard", "-z"}));
  std::set<std::string> untracked;
  for (const auto& part : nul_fields(listing)) {
    if (core::trim_white_space(part).empty()) continue;
    untracked.insert(normalize_repo_relative_path(part));
  }
  // What the ignore rules hide: an ignored folder as one entry, which git does not enter.
  const auto hidden = nul_fields(
      TESSELLAR_TRY(git_bytes(dir, {"ls-files", "--others", "--ignored", "--exclude-standard", "--directory", "-z"})));
  const auto change_touches = [&](std::string_view name) {
    const auto in = [&](const auto& paths) {
      return std::ranges::any_of(paths, [&](const std::string& path) { return named(path, name); });
    };
    for (const auto* entries : {&committed, &uncommitted})
      for (const auto& e : *entries)
        if ((e.old_path && named(*e.old_path, name)) || (e.new_path && named(*e.new_path, name))) return true;
    return in(untracked) || in(hidden);
  };
  BaseRules base_rules(dir, base);
  if (!hidden.empty() && change_touches(".gitignore"))
    for (auto& path : TESSELLAR_TRY(hidden_by_the_change(dir, base_rules, hidden))) untracked.insert(std::move(path));

  const auto patch_args = [&](std::vector<std::string> flags, const std::vector<std::string>& paths) {
    auto args = head ? diff_args({"--find-renames"}, {base}) : diff_args({"--cached", "--find-renames", "--root"}, {});
    args.insert(args.begin() + 1, flags.begin(), flags.end());
    if (!paths.empty()) args.insert(args.begin(), "--literal-pathspecs");
    args.insert(args.end(), paths.begin(), paths.end());
    return args;
  };
  PatchSegments patch(true);
  TESSELLAR_TRY(git_into(dir, patch_args({}, {}), [&](std::string_view bytes) { patch.add(bytes); }));
  auto segments = TESSELLAR_TRY(patch.finish());
  if (change_touches(".gitattributes"))
    TESSELLAR_TRY(read_as_text_where_the_change_says_binary(
        dir, base_rules, segments, [&](const std::vector<std::string>& paths) -> core::Outcome<std::string> {
          return git_bytes(dir, patch_args({"--text"}, paths));
        }));
  std::map<std::string, ParsedPatchSegment> segment_index;
  for (auto& s : segments) {
    const auto key = file_key(s.old_path, s.new_path);
    if (auto [at, fresh] = segment_index.try_emplace(key, std::move(s)); !fresh) join_type_change(at->second, s);
  }

  // The patch runs from the base to the working tree, so its files are the ones to show. A change whose own key names
  // none of them (a file renamed in a commit and edited since, or edited and then renamed) belongs to the patch's
  // files it shares a path with; a change the patch no longer shows keeps its own key.
  std::multimap<std::string, std::string> segment_keys_by_path;
  for (const auto& [key, s] : segment_index) {
    if (s.old_path) segment_keys_by_path.emplace(*s.old_path, key);
    if (s.new_path && s.new_path != s.old_path) segment_keys_by_path.emplace(*s.new_path, key);
  }
  const auto keys_of = [&](const NameStatusEntry& e) {
    const auto own = file_key(e.old_path, e.new_path);
    std::set<std::string> keys;
    if (!segment_index.contains(own))
      for (const auto& path : {e.old_path, e.new_path}) {
        if (!path) continue;
        for (auto [at, end] = segment_keys_by_path.equal_range(*path); at != end; ++at) keys.insert(at->second);
      }
    if (keys.empty()) keys.insert(own);
    return keys;
  };
  std::set<std::string> committed_keys, uncommitted_keys;
  std::map<std::string, NameStatusEntry> entry_index;
  for (const auto& e : committed)
    for (const auto& key : keys_of(e)) {
      committed_keys.insert(key);
      entry_index.emplace(key, e);
    }
  for (const auto& e : uncommitted)
    for (const auto& key : keys_of(e)) {
      uncommitted_keys.insert(key);
      entry_index.emplace(key, e);
    }
  std::set<std::string> keys = uncommitted_keys;
  for (const auto& [k, _] : entry_index) keys.insert(k);
  for (const auto& [k, _] : segment_index) keys.insert(k);

  records::TaskPullRequestRepository r;
  r.repository_id = target.repository_id;
  r.repository_name = target.repository_name;
  r.repository_slug = target.repository_slug;
  r.review_root_path = root->path;
  r.review_root_kind = root->kind;
  r.default_branch = branch;
  r.base_commit_hash = base;
  r.head_commit_hash = head;
  r.worktree_only = worktree_only;
  r.has_uncommitted_changes = !uncommitted_keys.empty() || !untracked.empty();
  for (const auto& key : keys) {
    records::TaskPullRequestFile f;
    {
      const auto s = segment_index.find(key);
      const auto e = entry_index.find(key);
      ParsedPatchSegment* seg = s == segment_index.end() ? nullptr : &s->second;
      const NameStatusEntry* entry = e == entry_index.end() ? nullptr : &e->second;
      f.change_type = seg ? seg->change_type : entry ? entry->change_type : "modified";
      f.old_path = seg && seg->old_path ? seg->old_path : entry ? entry->old_path : std::nullopt;
      f.new_path = seg && seg->new_path ? seg->new_path : entry ? entry->new_path : std::nullopt;
      if (seg)
        f.display_path = seg->display_path;
      else if (entry)
        f.display_path = entry->new_path ? *entry->new_path : entry->old_path.value_or("");
      if (f.display_path.empty()) continue;
      if (seg) {
        f.additions = seg->additions;
        f.deletions = seg->deletions;
        f.is_binary = seg->is_binary;
        f.patch = std::move(seg->patch);
      }
    }
    f.repository_id = target.repository_id;
    f.repository_name = target.repository_name;
    f.repository_slug = target.repository_slug;
    f.origin = classify_origin(key, committed_keys, uncommitted_keys);
    r.files.push_back(std::move(f));
  }
  // After the tracked files, so that a deletion comes before the addition of the same path.
  for (const auto& path : untracked) {
    auto read = untracked_file(dir, path);
    // One file that cannot be read is its own row, saying why, and the rest of the view stands.
    auto f = read ? std::move(*read) : unreadable_untracked_file(path, read.error());
    f.repository_id = target.repository_id;
    f.repository_name = target.repository_name;
    f.repository_slug = target.repository_slug;
    f.origin = "uncommitted";
    r.files.push_back(std::move(f));
  }
  std::stable_sort(r.files.begin(), r.files.end(),
                   [](const auto& a, const auto& b) { return a.display_path < b.display_path; });
  for (auto& f : r.files) {
    f.display_path = shown_git_name(f.display_path);
    if (f.old_path) f.old_path = shown_git_name(*f.old_path);
    if (f.new_path) f.new_path = shown_git_name(*f.new_path);
  }
  // What an agent set in the git settings it could write is part of what it changed; the review ran with it off.
  for (auto& planted : TESSELLAR_TRY(projects::planted_git_settings(dir)))
    r.planted_git_settings.push_back(
        {platform::utf8_lossy(planted.file), platform::utf8_lossy(planted.key), platform::utf8_lossy(planted.value)});
  for (const auto& f : r.files) {
    if (f.origin == "committed")
      ++r.committed_file_count;
    else if (f.origin == "uncommitted")
      ++r.uncommitted_file_count;
    else
      ++r.mixed_file_count;
  }
  r.status = r.files.empty() ? "clean" : "changed";
  return r;
}

core::Outcome<std::optional<std::string>> task_review_workspace(const Connection& db, std::string_view task_id) {
  auto assignment = TESSELLAR_TRY(assignment_reads::get_active_lane_assignment(db, task_id));
  if (assignment)
    if (auto cwd = assignment_reads::resolve_assignment_workspace_cwd(*assignment)) return cwd;
  // A lane queued again (sent back behind another task) has no place yet: the task's worktree is where its last
  // worker left it, and where the lane goes on.
  assignment = TESSELLAR_TRY(assignment_reads::get_last_worker_lane_assignment(db, task_id));
  if (!assignment) return std::optional<std::string>();
  return assignment_reads::resolve_assignment_workspace_cwd(*assignment);
}

core::Outcome<records::TaskPullRequestDetail> get_task_pull_request(const Connection& db, std::string_view task_id) {
  auto project = TESSELLAR_TRY(resolve_task_project_id(db, task_id));
  const auto workspace = TESSELLAR_TRY(task_review_workspace(db, task_id));

  std::vector<ReviewRepositoryTarget> targets;
  {
    auto stmt = db.prepare(
        "SELECT repo.id, repo.name, repo.slug, repo.local_path, repo.default_branch FROM task_repositories tr JOIN "
        "repositories repo ON repo.id = tr.repository_id WHERE tr.task_id = ?1 ORDER BY tr.created_at ASC, repo.name "
        "ASC, repo.id ASC");
    if (!stmt) return core::with_context(stmt.error(), "Unable to prepare task PR repository query");
    if (auto b = stmt->bind(1, task_id); !b)
      return core::with_context(b.error(), fmt::format("Unable to query task PR repositories for {}", task_id));
    bool first = true;
    while (true) {
      auto more = stmt->step();
      if (!more)
        return core::failure(more.error().code,
                             fmt::format(fmt::runtime(first ? "Unable to query task PR repositories for {}: {}"
                                                            : "Unable to collect task PR repositories for {}: {}"),
                                         task_id, more.error()));
      first = false;
      if (!*more) break;
      ReviewRepositoryTarget t{stmt->column_text(0),          stmt->column_text(1), stmt->column_text(2),
                               stmt->column_optional_text(3), std::nullopt,         stmt->column_optional_text(4)};
      if (workspace) t.task_worktree_path = task_repository_worktree_path(*workspace, t.repository_slug);
      targets.push_back(std::move(t));
    }
  }
  records::TaskPullRequestDetail detail;
  detail.task_id = std::string(task_id);
  for (const auto& target : targets) {
    auto built = build_repository_pull_request_detail(target);
    detail.repositories.push_back(
        built ? std::move(*built)
              : build_unavailable_repository(
                    target, fmt::format("Unable to inspect PR changes for this repo: {}", built.error())));
  }
  detail.generated_at = core::now_iso();
  return detail;
}

}  // namespace tessellar::tasks
