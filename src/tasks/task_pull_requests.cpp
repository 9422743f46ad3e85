#include "tasks/task_pull_requests.hpp"

#include <algorithm>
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
core::Outcome<std::string> git_bytes(const std::string& directory, const std::vector<std::string>& args) {
  auto ran = projects::run_git_reviewing(directory, args);
  if (!ran)
    return core::with_context(ran.error(), fmt::format("Unable to execute git {} in {}", debug_list(args), directory));
  if (!ran->succeeded())
    return core::failure(fmt::format("Git command {} failed in {}: {}", debug_list(args), directory,
                                     core::trim_white_space(platform::utf8_lossy(ran->stderr_text))));
  return std::move(ran->stdout_text);
}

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

  PatchSegments patch(true);
  TESSELLAR_TRY(git_into(
      dir, head ? diff_args({"--find-renames"}, {base}) : diff_args({"--cached", "--find-renames", "--root"}, {}),
      [&](std::string_view bytes) { patch.add(bytes); }));
  auto segments = TESSELLAR_TRY(patch.finish());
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
  if (!assignment) assignment = TESSELLAR_TRY(assignment_reads::get_last_worker_lane_assignment(db, task_id));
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
