/*
 * Turns log files into listed sources and into filtered, paged entries, keeping no state of its
 * own between calls. A source id picks one of three routes: an app log (runtime or audit), the
 * aggregate over the most recently changed session files, or one session's file named by a
 * prefixed id. On each route a query maps raw records to one entry shape, drops those below the
 * minimum level or without the filter text, and leaves sorting and paging to slice_entries. The
 * open functions resolve the same ids to a path and pass it to the platform.
 */
#include "diagnostics/log_viewer.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <sstream>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app_log.hpp"
#include "core/ids.hpp"
#include "core/tessellar_paths.hpp"
#include "core/text.hpp"
#include "json/api.hpp"
#include "platform/open_url.hpp"
#include "records/session_diagnostics.hpp"

namespace tessellar::diagnostics {
namespace {

namespace fs = std::filesystem;
using records::LogViewerEntry;
using records::LogViewerSource;

fs::path diagnostics_dir(const fs::path& root) {
  return root / "runtime" / "session-diagnostics";
}

// One instant in two forms: the number orders files, the text is what a source shows.
struct FileTime {
  std::int64_t millis = 0;
  std::optional<std::string> text;
};

// The modification time; none when the metadata cannot be read.
std::optional<FileTime> modification_time(const fs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  // Both parts are added before any cast, so the fraction of a second survives: 5 s and
  // 250,000,000 ns give 5250 milliseconds. Whole seconds alone would tie files written within the
  // same second.
  const auto since_epoch =
      std::chrono::seconds(status.st_mtim.tv_sec) + std::chrono::nanoseconds(status.st_mtim.tv_nsec);
  // The system clock's tick may be coarser than a nanosecond, depending on the standard library,
  // so the conversion has to be an explicit cast.
  const std::chrono::system_clock::time_point at(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
  return FileTime{std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count(), core::format_iso(at)};
}

// A source of app log entries in a file of its own: the runtime log, which the viewer may clear, and the audit log,
// which it never clears.
LogViewerSource log_file_source(std::string_view id, const fs::path& path, std::string label, std::string description,
                                bool supports_clear) {
  LogViewerSource source;
  source.id = std::string(id);
  source.kind = "runtime";
  source.label = std::move(label);
  source.description = std::move(description);
  source.path = path.string();
  // A log file that does not exist yet only leaves the time unset; the source is still reported as
  // available.
  if (auto time = modification_time(path)) source.updated_at = time->text;
  source.supports_clear = supports_clear;
  source.supports_open_file = true;
  source.supports_open_directory = true;
  source.availability = "available";
  return source;
}

LogViewerSource runtime_source(const fs::path& root) {
  return log_file_source(runtime_source_id, core::runtime_log_file_path(root), "Runtime log",
                         "Recent Tessellar app/runtime log entries persisted under the local runtime root.", true);
}

LogViewerSource audit_source(const fs::path& root) {
  return log_file_source(audit_source_id, core::audit_log_file_path(root), "Audit log",
                         "Permission decisions and refusals of every door, kept apart from the runtime log.", false);
}

// Points at the folder, not at a file, so only opening the directory is offered.
// resolve_log_viewer_source_path keeps the same rule and refuses a file for this id.
LogViewerSource session_aggregate_source(const fs::path& root) {
  const auto dir = diagnostics_dir(root);
  LogViewerSource source;
  source.id = std::string(session_aggregate_source_id);
  source.kind = "session_diagnostic";
  source.label = "Session diagnostics";
  source.description = "Read-only diagnostic JSONL events aggregated across recently updated sessions.";
  source.path = dir.string();
  if (auto time = modification_time(dir)) source.updated_at = time->text;
  source.supports_open_directory = true;
  source.availability = "available";
  return source;
}

// `file` is none when no diagnostics file of that id exists.
LogViewerSource session_source(std::string_view session_id, const std::optional<SessionDiagnosticFile>& file) {
  LogViewerSource source;
  source.id = fmt::format("{}{}", session_source_prefix, session_id);
  source.kind = "session_diagnostic";
  source.label = fmt::format("Session diagnostics \u00b7 {}", session_id);
  source.description = "Read-only diagnostic events recorded for a single session.";
  if (file) {
    source.path = file->path.string();
    source.updated_at = file->updated_at;
  }
  // A file that was listed but whose metadata could not be read, for instance because it was
  // deleted in between, has no time and counts as unavailable, though its path is still filled in.
  const bool available = file && file->updated_at.has_value();
  source.supports_open_file = available;
  source.supports_open_directory = available;
  source.availability = available ? "available" : "unavailable";
  if (!available) source.unavailable_reason = "The diagnostic log file is no longer available on disk.";
  return source;
}

bool has_jsonl_extension(const fs::path& path) {
  return core::ascii_lower(path.extension().string()) == ".jsonl";
}

// The file of one session, looked up among the folder's files by id.
core::Outcome<std::optional<SessionDiagnosticFile>> find_session_file(const fs::path& root,
                                                                      std::string_view session_id) {
  // No limit here: a session too old for the source list can still be queried or opened by its id.
  auto files = TESSELLAR_TRY(session_diagnostic_files(root, std::nullopt));
  for (auto& file : files) {
    // On a case-sensitive file system "a.jsonl" and "a.JSONL" both carry the id "a". The list
    // comes newest first, so the more recently changed one wins.
    if (file.session_id == session_id) return std::move(file);
  }
  return std::nullopt;
}

bool is_white_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Sets the long text and the one-line preview together, or neither when the details are null or
// blank. Both are cut from the same trimmed text, so the preview does not depend on where the long
// text was truncated.
void fill_details(LogViewerEntry& entry, const json::JsonValue& details) {
  if (details.is_null()) return;
  std::string text;
  try {
    // The replace handler puts a replacement character in place of invalid UTF-8; with the
    // library's default handler such a string would make the dump throw.
    text = details.get().dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    text = details.get().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  const std::string trimmed(core::trim_ascii_white_space(text));
  if (trimmed.empty() || trimmed == "null") return;
  entry.details_text = truncate_chars(trimmed, details_text_limit);
  std::string flat = trimmed;
  // Swaps white space one for one and does not collapse runs: a line break followed by two
  // indenting spaces uses three of the preview's 240 characters. Only ASCII bytes are touched, so
  // a multi-byte character is never split.
  std::replace_if(flat.begin(), flat.end(), is_white_space, ' ');
  entry.details_preview = truncate_chars(flat, details_preview_limit);
}

LogViewerEntry map_session_event(std::string_view source_id, std::string_view session_id, std::size_t index,
                                 const records::SessionDiagnosticEvent& event) {
  LogViewerEntry entry;
  // The position keeps ids apart when two events of a session share a timestamp. As the source id
  // is part of it too, the same event has one id in the aggregate and another in its session's own
  // source.
  entry.id = fmt::format("{}:{}:{}:{}", source_id, session_id, index, event.timestamp);
  entry.source_id = std::string(source_id);
  entry.source_kind = "session_diagnostic";
  entry.timestamp = event.timestamp;
  entry.level = core::normalize_log_level(event.level, event.code);
  entry.category = event.code;
  entry.message = event.message;
  entry.session_id = event.session_id;
  entry.run_id = event.run_id;
  fill_details(entry, event.details);
  return entry;
}

// Serves both app logs but stamps the runtime id; query_log_viewer_entries overwrites it with the
// id of the source it is reading. Details are not filled in for these entries.
LogViewerEntry map_runtime_entry(const records::LogEntry& log) {
  LogViewerEntry entry;
  entry.id = log.id;
  entry.source_id = std::string(runtime_source_id);
  entry.source_kind = "runtime";
  entry.timestamp = log.timestamp;
  entry.level = core::normalize_log_level(log.level, log.target);
  entry.category = log.target;
  entry.message = log.message;
  return entry;
}

// Only the haystack is lower-cased here, so the filter must arrive in lower case already, as
// query_log_viewer_entries prepares it. Case folding is ASCII only.
bool contains_filter(std::string_view haystack, std::string_view filter) {
  return filter.empty() || core::ascii_lower(haystack).find(filter) != std::string::npos;
}

bool session_entry_matches(const LogViewerEntry& entry, int minimum_rank, std::string_view filter) {
  if (level_rank(entry.level) < minimum_rank) return false;
  if (filter.empty()) return true;
  // The fields are joined by spaces, so a filter can match across the end of one and the start of
  // the next. Details are searched through the preview: a word that occurs only after its 240th
  // character is not found.
  const std::string text = fmt::format("{} {} {} {} {}", entry.category, entry.message, entry.session_id.value_or(""),
                                       entry.run_id.value_or(""), entry.details_preview.value_or(""));
  return contains_filter(text, filter);
}

// One diagnostics file's events with their positions: `physical` numbers every line from 0, blank ones included;
// otherwise only events count. Lines that do not read as an event are passed over, as the writer keeps them.
core::Outcome<void> read_session_events(
    const fs::path& path, bool physical,
    const std::function<void(std::size_t, const records::SessionDiagnosticEvent&)>& each) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return core::failure(fmt::format("Unable to open session diagnostics {}: {}", path.string(),
                                     std::error_code(errno, std::system_category()).message()));
  }
  std::string line;
  std::size_t line_index = 0, event_index = 0;
  while (std::getline(in, line)) {
    // Counted before any line is skipped, so the number stays the line's true position. For an
    // event, a blank line and another event, physical positions are 0 and 2, event positions 0 and
    // 1.
    const auto here = line_index++;
    const auto trimmed = core::trim_ascii_white_space(line);
    if (trimmed.empty()) continue;
    auto event = json::read_text<records::SessionDiagnosticEvent>(trimmed);
    if (!event) continue;
    each(physical ? here : event_index, *event);
    ++event_index;
  }
  if (in.bad()) {
    return core::failure(
        fmt::format("Unable to read session diagnostics {} line {}: input error", path.string(), line_index + 1));
  }
  return {};
}

}  // namespace

// The gaps leave only the order meaningful. Anything that does not normalise to debug, warn or
// error ranks as info, so an unknown minimum level hides debug entries and nothing else.
int level_rank(std::string_view level) {
  const auto normal = core::normalize_log_level(level, "");
  if (normal == "debug") return 10;
  if (normal == "warn") return 30;
  if (normal == "error") return 40;
  return 20;
}

std::string truncate_chars(std::string_view text, std::size_t max) {
  std::string head = core::first_code_points(text, max);
  // Comparing byte sizes is enough, as the head is a prefix of the text and is shorter only when
  // something was cut. The ellipsis comes on top of `max`: 300 ASCII characters cut at 240 give
  // 241.
  if (head.size() < text.size()) head += "\u2026";
  return head;
}

core::Outcome<std::vector<SessionDiagnosticFile>> session_diagnostic_files(const fs::path& root,
                                                                           std::optional<std::size_t> limit) {
  const auto dir = diagnostics_dir(root);
  std::error_code ec;
  if (!fs::exists(dir, ec)) return std::vector<SessionDiagnosticFile>{};
  fs::directory_iterator it(dir, ec);
  if (ec) {
    return core::failure(
        fmt::format("Unable to read session diagnostics directory {}: {}", dir.string(), ec.message()));
  }
  // Carries the numeric time through the sort only; callers get the file without it.
  struct Found {
    SessionDiagnosticFile file;
    std::int64_t millis = 0;
  };
  std::vector<Found> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& path = it->path();
    if (!has_jsonl_extension(path) || !it->is_regular_file(ec)) continue;
    const std::string stem = path.stem().string();
    if (stem.empty()) continue;
    const auto time = modification_time(path);
    // A file whose time cannot be read stays in the list with 0 milliseconds, which places it
    // behind files changed after 1970.
    found.push_back({{stem, path, time ? time->text : std::nullopt}, time ? time->millis : 0});
  }
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.millis > b.millis; });
  // Cut only after sorting, since a directory is iterated in no particular order; cutting earlier
  // would keep arbitrary files instead of the newest.
  if (limit && found.size() > *limit) found.resize(*limit);
  std::vector<SessionDiagnosticFile> files;
  files.reserve(found.size());
  for (auto& f : found) files.push_back(std::move(f.file));
  return files;
}

records::LogViewerQueryResult slice_entries(LogViewerSource source, std::vector<LogViewerEntry> entries,
                                            PageRequest page) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const LogViewerEntry& a, const LogViewerEntry& b) { return a.timestamp > b.timestamp; });
  const std::uint64_t total = entries.size();
  // An offset past the end becomes the total and gives an empty page rather than an iterator out
  // of range. With the size capped as well, the sum below cannot overflow.
  const std::uint64_t offset = std::min(page.offset.value_or(0), total);
  // A limit of 0 becomes 1, so following next_offset always moves forward; 500 becomes 200.
  const std::uint64_t size = std::clamp<std::uint64_t>(page.limit.value_or(default_page_size), 1, max_page_size);
  const std::uint64_t end = std::min(total, offset + size);
  records::LogViewerQueryResult result;
  result.source = std::move(source);
  result.entries.assign(std::make_move_iterator(entries.begin() + static_cast<std::ptrdiff_t>(offset)),
                        std::make_move_iterator(entries.begin() + static_cast<std::ptrdiff_t>(end)));
  // Set only when entries remain. Of 250 entries, offset 100 with limit 100 gives a next offset of
  // 200; the page from there holds 50 and has none.
  if (offset + size < total) result.next_offset = offset + size;
  // Counts the entries that passed the filters, not those on this page.
  result.total_count = total;
  return result;
}

// Three fixed sources come first, then up to 12 session files, newest first. The fixed ones are
// listed even when nothing has been logged, but a diagnostics folder that exists and cannot be
// read fails the whole list.
core::Outcome<std::vector<LogViewerSource>> list_log_viewer_sources() {
  auto root = TESSELLAR_TRY(core::default_tessellar_root());
  auto files = TESSELLAR_TRY(session_diagnostic_files(root, recent_session_file_limit));
  std::vector<LogViewerSource> sources{runtime_source(root), audit_source(root), session_aggregate_source(root)};
  for (const auto& file : files) sources.push_back(session_source(file.session_id, file));
  return sources;
}

core::Outcome<records::LogViewerQueryResult> query_log_viewer_entries(std::string_view source_id,
                                                                      const std::optional<std::string>& minimum_level,
                                                                      const std::optional<std::string>& text_filter,
                                                                      PageRequest page) {
  auto root = TESSELLAR_TRY(core::default_tessellar_root());
  const int minimum_rank = level_rank(minimum_level.value_or("info"));
  // Trimmed and lower-cased once for all comparisons; a filter of white space alone becomes empty
  // and matches everything.
  const std::string filter = core::ascii_lower(core::trim_ascii_white_space(text_filter.value_or("")));

  std::vector<LogViewerEntry> kept;
  if (source_id == runtime_source_id || source_id == audit_source_id) {
    const bool audit = source_id == audit_source_id;
    auto source = audit ? audit_source(root) : runtime_source(root);
    // Loads without a cap because filtering, the total and the offset need the whole log. A cap
    // here would hide older matches and make the total too small.
    auto entries =
        TESSELLAR_TRY(audit ? core::load_recent_audit_log_entries(root, std::numeric_limits<std::size_t>::max())
                            : core::load_recent_runtime_log_entries(root, std::numeric_limits<std::size_t>::max()));
    for (const auto& log : entries) {
      // Ranked by the level shown, which a target can make "debug": an entry is never listed above the minimum
      // it is shown below.
      auto entry = map_runtime_entry(log);
      entry.source_id = source.id;
      if (level_rank(entry.level) < minimum_rank) continue;
      if (!contains_filter(fmt::format("{} {} {}", log.target, log.message, log.timestamp), filter)) continue;
      kept.push_back(std::move(entry));
    }
    return slice_entries(std::move(source), std::move(kept), page);
  }
  if (source_id == session_aggregate_source_id) {
    auto source = session_aggregate_source(root);
    auto files = TESSELLAR_TRY(session_diagnostic_files(root, recent_session_file_limit));
    for (const auto& file : files) {
      auto read = read_session_events(file.path, false, [&](std::size_t index, const auto& event) {
        auto entry = map_session_event(source_id, file.session_id, index, event);
        if (session_entry_matches(entry, minimum_rank, filter)) kept.push_back(std::move(entry));
      });
      // A file deleted while the aggregate is being built is skipped, and events already taken
      // from it stay. A file that is still there but cannot be read fails the query, so its events
      // are not silently left out.
      if (!read && modification_time(file.path)) return std::unexpected(std::move(read.error()));
    }
    return slice_entries(std::move(source), std::move(kept), page);
  }
  // The aggregate id cannot be caught by this test: it has an "s" where the prefix has its colon.
  if (source_id.starts_with(session_source_prefix)) {
    const auto session_id = source_id.substr(session_source_prefix.size());
    auto file = TESSELLAR_TRY(find_session_file(root, session_id));
    auto source = session_source(session_id, file);
    // A vanished session file gives an empty page whose source carries the reason, not a failure,
    // whereas resolving the path of the same id fails with not_found.
    if (file && source.availability == "available") {
      TESSELLAR_TRY(read_session_events(file->path, true, [&](std::size_t index, const auto& event) {
        auto entry = map_session_event(source_id, session_id, index, event);
        if (session_entry_matches(entry, minimum_rank, filter)) kept.push_back(std::move(entry));
      }));
    }
    return slice_entries(std::move(source), std::move(kept), page);
  }
  return core::failure(core::FailureCode::not_found, fmt::format("Unknown log viewer source {}", source_id));
}

core::Outcome<fs::path> resolve_log_viewer_source_path(std::string_view source_id, bool open_directory) {
  auto root = TESSELLAR_TRY(core::default_tessellar_root());
  if (source_id == runtime_source_id || source_id == audit_source_id) {
    const auto path =
        source_id == audit_source_id ? core::audit_log_file_path(root) : core::runtime_log_file_path(root);
    // App log paths are computed and not checked for existence, so this can return a file that has
    // not been written yet.
    return open_directory ? path.parent_path() : path;
  }
  if (source_id == session_aggregate_source_id) {
    if (open_directory) return diagnostics_dir(root);
    return core::failure(core::FailureCode::invalid,
                         "The aggregate session diagnostics source does not map to a single file.");
  }
  if (source_id.starts_with(session_source_prefix)) {
    const auto session_id = source_id.substr(session_source_prefix.size());
    auto file = TESSELLAR_TRY(find_session_file(root, session_id));
    if (!file)
      return core::failure(core::FailureCode::not_found, "The diagnostic log file is no longer available on disk.");
    return open_directory ? file->path.parent_path() : file->path;
  }
  return core::failure(core::FailureCode::not_found, fmt::format("Unknown log viewer source {}", source_id));
}

core::Outcome<std::string> open_log_viewer_source_path(std::string_view source_id, bool open_directory) {
  auto path = TESSELLAR_TRY(resolve_log_viewer_source_path(source_id, open_directory));
  // The path is returned only once the opener has accepted it; a failure to resolve or to open
  // comes back in its place.
  TESSELLAR_TRY(open_local_path(path));
  return path.string();
}

core::Outcome<void> open_local_path(const fs::path& path) {
  TESSELLAR_TRY(platform::open_url(path.string()));
  return {};
}

}  // namespace tessellar::diagnostics
