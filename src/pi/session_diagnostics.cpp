/*
 * Stores a session's diagnostic events in its own JSON Lines log and reads them back. An append
 * turns the session id into a path, serializes the event, takes a lock shared by the whole
 * directory, then loads the old text, compares, trims and replaces the file. Reading goes through
 * the same text loader and line parser but takes no lock. Failures come back as outcomes that name
 * the path or session concerned.
 */
#include "pi/session_diagnostics.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <deque>
#include <exception>
#include <set>
#include <system_error>

#include "core/ids.hpp"
#include "core/tessellar_paths.hpp"
#include "json/api.hpp"
#include "platform/files.hpp"

namespace tessellar::pi {
namespace fs = std::filesystem;
using records::SessionDiagnosticEvent;

namespace {

fs::path diagnostics_dir(const fs::path& root) {
  return root / "runtime" / "session-diagnostics";
}

// One lock for every log of the directory: appends are small and rare, and a lock file per session
// would double the files there. flock conflicts between separate opens, so it also orders threads.
class AppendLock {
 public:
  // Waits until the exclusive lock is free. The directory must exist already, since open creates
  // the lock file but not its parents.
  static core::Outcome<AppendLock> take(const fs::path& dir) {
    const fs::path path = dir / ".append.lock";
    // Close-on-exec matters for the lock as well: a program started with a copy of this descriptor
    // would keep the lock held after it is closed here.
    platform::FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd.valid()) return core::failure(failure(path, errno));
    // A signal can interrupt the wait; that is no failure, so the call is made again.
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return core::failure(failure(path, errno));
    }
    return AppendLock(std::move(fd));
  }

 private:
  explicit AppendLock(platform::FileDescriptor fd) : fd_(std::move(fd)) {}
  static std::string failure(const fs::path& path, int error) {
    return "Unable to lock session diagnostics " + path.string() + ": " + std::generic_category().message(error);
  }
  platform::FileDescriptor fd_;  // closing it releases the lock
};

// The log's text; no log yet reads as empty.
core::Outcome<std::string> read_log_text(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::string();
  auto text = platform::read_file(path);
  if (!text) return core::failure("Unable to open session diagnostics " + path.string() + ": " + text.error().text());
  return std::move(*text);
}

// The time differs on nearly every append, so comparing it would hide repeats. The run id does
// count: the same message from another run is a new event.
bool same_content(const SessionDiagnosticEvent& a, const SessionDiagnosticEvent& b) {
  return a.level == b.level && a.code == b.code && a.message == b.message && a.details == b.details &&
         a.context_resolution == b.context_resolution && a.run_id == b.run_id;
}

}  // namespace

std::optional<fs::path> session_diagnostic_log_path_for_root(const fs::path& root, std::string_view session_id) {
  // The view is given its length of 2 because a plain literal would end at the NUL. A slash would
  // lead into another directory, and a NUL would cut the path short at the system call.
  if (session_id.empty() || session_id == "." || session_id == ".." ||
      session_id.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return std::nullopt;
  }
  return diagnostics_dir(root) / (std::string(session_id) + ".jsonl");
}

core::Outcome<void> append_session_diagnostic(
    std::string_view session_id, std::string_view level, std::string_view code, std::string_view message,
    const std::optional<std::string>& run_id, json::JsonValue details,
    const std::optional<records::SessionContextResolution>& context_resolution) {
  SessionDiagnosticEvent event;
  event.timestamp = core::now_iso();
  event.level = std::string(level);
  event.code = std::string(code);
  event.session_id = std::string(session_id);
  event.run_id = run_id;
  event.message = std::string(message);
  event.details = std::move(details);
  event.context_resolution = context_resolution;
  auto root = TESSELLAR_TRY(core::default_tessellar_root());
  return append_session_diagnostic_event(root, event);
}

core::Outcome<void> append_session_diagnostic_event(const fs::path& root, const SessionDiagnosticEvent& event) {
  const auto path = session_diagnostic_log_path_for_root(root, event.session_id);
  if (!path) {
    return core::failure(core::FailureCode::invalid, "Unable to write session diagnostics for session \"" +
                                                         event.session_id +
                                                         "\": the session id is not a plain file name");
  }
  // Created before the lock is taken, because the lock file lives in this directory.
  const fs::path dir = path->parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return core::failure("Unable to create session diagnostics directory " + dir.string() + ": " + ec.message());

  std::string line;
  try {
    line = json::to_text(event);
  } catch (const std::exception& e) {
    return core::failure(std::string("Unable to serialize session diagnostic entry: ") + e.what());
  }

  // Held until the function returns, so it covers the read, the comparison and the write. Locked
  // any later, two appends could start from the same old text and one event would be lost.
  auto lock = TESSELLAR_TRY(AppendLock::take(dir));

  auto read = TESSELLAR_TRY(read_log_text(*path));
  const std::string& text = read;
  const auto stored = records::read_session_diagnostic_lines(text);
  // Only the newest event is compared: A, A is stored once, but A, B, A is stored as three events.
  if (!stored.items.empty() && same_content(stored.items.back(), event)) return {};

  // Every stored line is written back as it stands, unreadable ones included, so an append never loses
  // what is there; only the cap drops lines, the oldest first.
  std::set<std::size_t> unreadable;
  // These indexes must count lines the same way as the numbers from json_lines below, or the wrong
  // lines would be taken for events.
  for (const auto& skipped : stored.skipped) unreadable.insert(skipped.index);
  struct Line {
    std::string_view text;
    bool event;
  };
  std::deque<Line> lines;
  for (const auto& [number, span] : records::detail::json_lines(text)) {
    // The entries are views into `text`, and the last one into `line`, so both strings must stay
    // unchanged until `out` is built.
    lines.push_back({std::string_view(text).substr(span.begin, span.end - span.begin), !unreadable.contains(number)});
  }
  lines.push_back({line, true});
  std::size_t events = stored.items.size() + 1;
  // With 200 stored events and one new one the count is 201. If the oldest line is unreadable, the
  // first pass drops it and leaves the count; the second drops the oldest event and brings it to
  // 200.
  while (events > kMaxSessionDiagnosticEvents) {
    if (lines.front().event) --events;
    lines.pop_front();
  }

  std::string out;
  for (const auto& kept : lines) {
    out += kept.text;
    out += '\n';
  }
  auto written = platform::atomic_write_file(*path, out);
  if (!written)
    return core::failure("Unable to write session diagnostics " + path->string() + ": " + written.error().text());
  return {};
}

core::Outcome<records::TolerantList<SessionDiagnosticEvent>> read_session_diagnostic_events_from_path(
    const fs::path& path) {
  auto text = TESSELLAR_TRY(read_log_text(path));
  return records::read_session_diagnostic_lines(text);
}

}  // namespace tessellar::pi
