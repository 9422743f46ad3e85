#include "core/app_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/ids.hpp"
#include "core/tessellar_paths.hpp"
#include "core/text.hpp"
#include "json/api.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"

namespace tessellar::core {

namespace {

// Every use of one log file in the process: appends share its lock (each line is one O_APPEND write, so lines of
// two entries never mix and need no lock of their own); a trim, a clear and a read hold it alone, so an append
// never lands in a file that a trim is about to replace and a clear is never undone by a trim that read the file
// before it.
struct OpenLogFile {
  std::filesystem::path path;
  std::shared_ptr<const platform::FileDescriptor> fd;
};
struct LogFileSlot {
  std::shared_mutex file_mutex;
  // The file kept open for appends: one path at a time (the process writes under one storage root). Opened on the
  // first append, dropped by a trim or a clear, and opened again when the file was removed or replaced behind it.
  std::mutex open_mutex;
  OpenLogFile open;
  // The size rule: over `max_bytes` after an append, the file keeps its newest `keep_entries` entries (that fit the
  // byte limit) and, where `keep_refusals` is set, its newest refusals besides.
  std::uintmax_t max_bytes = runtime_log_max_bytes;
  std::size_t keep_entries = runtime_log_keep_entries;
  std::size_t keep_refusals = 0;
};

LogFileSlot& runtime_log_slot() {
  static auto* slot = new LogFileSlot();
  return *slot;
}

// The audit log's byte limit: TESSELLAR_AUDIT_LOG_MAX_BYTES may lower it (never below 4096 bytes), so that a test
// sees a trim without writing the whole limit first; it never raises it.
std::uintmax_t configured_audit_log_max_bytes() {
  const auto text = platform::env_text("TESSELLAR_AUDIT_LOG_MAX_BYTES");
  if (!text || text->empty() || text->find_first_not_of("0123456789") != std::string::npos || text->size() > 12)
    return audit_log_max_bytes;
  return std::clamp<std::uintmax_t>(std::stoull(*text), 4096, audit_log_max_bytes);
}

// Refusals are what any caller can cause at will, so they are kept apart from the records of what was done: a
// flood of them pushes out older refusals only.
LogFileSlot& audit_log_slot() {
  static auto* slot = [] {
    auto* made = new LogFileSlot();
    made->max_bytes = configured_audit_log_max_bytes();
    made->keep_entries = audit_log_keep_entries;
    made->keep_refusals = audit_log_keep_refusals;
    return made;
  }();
  return *slot;
}

bool is_refusal(const records::LogEntry& entry) {
  return std::string_view(entry.message).ends_with(" outcome=denied");
}

std::string errno_text(int error) {
  return std::error_code(error, std::system_category()).message();
}

using platform::FileDescriptor;

// The caller holds the file lock alone.
void forget_open_log(LogFileSlot& slot) {
  std::lock_guard lock(slot.open_mutex);
  slot.open = {};
}

// The descriptor appends go to; `stale` is one the caller found removed. The caller shares the file lock.
Outcome<std::shared_ptr<const FileDescriptor>> log_for_append(LogFileSlot& slot, const std::filesystem::path& path,
                                                              const FileDescriptor* stale = nullptr) {
  std::lock_guard lock(slot.open_mutex);
  auto& open = slot.open;
  if (open.fd && open.path == path && open.fd.get() != stale) return open.fd;
  const auto directory = path.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) {
    return core::failure(
        fmt::format("Unable to create runtime log directory {}: {}", directory.string(), ec.message()));
  }
  auto fd = std::make_shared<FileDescriptor>(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd->valid())
    return core::failure(fmt::format("Unable to open runtime log {}: {}", path.string(), errno_text(errno)));
  // A line torn by a crash has no line feed; end it so the next entry stays readable. Only a file this process did
  // not write can hold one.
  struct stat status {};
  if (::fstat(fd->get(), &status) == 0 && status.st_size > 0) {
    char last = '\n';
    if (::pread(fd->get(), &last, 1, status.st_size - 1) == 1 && last != '\n') {
      if (int error = platform::write_all(fd->get(), "\n"))
        return core::failure(fmt::format("Unable to append runtime log {}: {}", path.string(), errno_text(error)));
    }
  }
  open = {path, fd};
  return open.fd;
}

Outcome<std::string> encode_entry(const records::LogEntry& entry) {
  try {
    std::string line = json::to_text(entry);
    line.push_back('\n');
    return line;
  } catch (const std::exception& e) {
    return core::failure(fmt::format("Unable to serialize runtime log entry: {}", e.what()));
  }
}

// Reads the file; the caller holds the file lock.
Outcome<RuntimeLogContents> parse_locked(const std::filesystem::path& path) {
  RuntimeLogContents contents;
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return contents;

  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid())
    return core::failure(fmt::format("Unable to open runtime log {}: {}", path.string(), errno_text(errno)));

  std::string text;
  std::size_t lines_before_error = 0;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      for (char c : text) lines_before_error += c == '\n' ? 1 : 0;
      return core::failure(fmt::format("Unable to read runtime log {} line {}: {}", path.string(),
                                       lines_before_error + 1, errno_text(error)));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }

  std::string first_skip;
  std::size_t line_number = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    ++line_number;
    const auto end = rest.find('\n');
    const std::string_view line = trim_ascii_white_space(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.empty()) continue;
    auto entry = json::read_text<records::LogEntry>(line);
    if (!entry) {
      if (contents.skipped_lines++ == 0) {
        first_skip = fmt::format("Unable to parse runtime log {} line {}: {}", path.string(), line_number,
                                 entry.error().message);
      }
      continue;
    }
    contents.entries.push_back(std::move(*entry));
  }
  if (contents.skipped_lines > 0) {
    spdlog::warn("{} (skipped {} unreadable line(s))", first_skip, contents.skipped_lines);
  }
  return contents;
}

// The size rule; the caller holds the file lock.
Outcome<void> trim_locked(const LogFileSlot& slot, const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return core::failure(fmt::format("Unable to inspect runtime log {}: {}", path.string(), ec.message()));
  }
  if (size <= slot.max_bytes) return {};

  auto contents = TESSELLAR_TRY(parse_locked(path));
  auto& entries = contents.entries;

  const auto parent = path.parent_path();
  if (parent.empty()) {
    return core::failure(fmt::format("Unable to resolve runtime log parent directory for {}", path.string()));
  }
  std::filesystem::create_directories(parent, ec);
  if (ec)
    return core::failure(fmt::format("Unable to create runtime log directory {}: {}", parent.string(), ec.message()));

  // The newest entries that fit the byte limit too, so a run of large entries cannot keep the file above it. Where
  // refusals have a quota of their own, each kind counts against its own count and half of the bytes.
  const bool split = slot.keep_refusals > 0;
  const std::uintmax_t budget = split ? slot.max_bytes / 2 : slot.max_bytes;
  std::vector<std::string> lines;
  std::uintmax_t kept_bytes = 0;
  std::array<std::uintmax_t, 2> bytes{};
  std::array<std::size_t, 2> counts{};
  std::array<bool, 2> full{false, !split};
  const std::array<std::size_t, 2> quota{slot.keep_entries, slot.keep_refusals};
  for (std::size_t i = entries.size(); i > 0 && !(full[0] && full[1]); --i) {
    const std::size_t kind = split && is_refusal(entries[i - 1]) ? 1 : 0;
    if (full[kind]) continue;
    auto line = TESSELLAR_TRY(encode_entry(entries[i - 1]));
    if (counts[kind] >= quota[kind] || bytes[kind] + line.size() > budget) {
      full[kind] = true;
      continue;
    }
    bytes[kind] += line.size();
    kept_bytes += line.size();
    ++counts[kind];
    lines.push_back(std::move(line));
  }
  std::string text;
  text.reserve(static_cast<std::size_t>(kept_bytes));
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) text += *line;
  // Replaced whole (temp file, fsync, rename): a crash mid-rewrite leaves the old file, never a cut one.
  if (auto written = platform::atomic_write_file(path, text); !written) {
    return core::failure(fmt::format("Unable to write runtime log {}: {}", path.string(), written.error()));
  }
  return {};
}

Outcome<void> append_log_entry(LogFileSlot& slot, const std::filesystem::path& path, const records::LogEntry& entry) {
  auto encoded = encode_entry(entry);
  struct stat status {};
  {
    std::shared_lock shared(slot.file_mutex);
    auto fd = TESSELLAR_TRY(log_for_append(slot, path));
    const std::string line = TESSELLAR_TRY(std::move(encoded));
    for (int attempt = 0;; ++attempt) {
      if (int error = platform::write_all(fd->get(), line)) {
        return core::failure(fmt::format("Unable to append runtime log {}: {}", path.string(), errno_text(error)));
      }
      if (::fstat(fd->get(), &status) != 0) return {};
      // Removed behind the process's back: the line went with the old file, so it is written again to a new one.
      if (status.st_nlink > 0 || attempt > 0) break;
      fd = TESSELLAR_TRY(log_for_append(slot, path, fd.get()));
    }
  }
  if (static_cast<std::uintmax_t>(status.st_size) <= slot.max_bytes) return {};
  std::unique_lock alone(slot.file_mutex);
  forget_open_log(slot);
  return trim_locked(slot, path);
}

Outcome<std::vector<records::LogEntry>> load_recent_entries(LogFileSlot& slot, const std::filesystem::path& path,
                                                            std::size_t limit) {
  Outcome<RuntimeLogContents> contents;
  {
    std::unique_lock lock(slot.file_mutex);
    contents = parse_locked(path);
  }
  auto read = TESSELLAR_TRY(std::move(contents));
  auto& entries = read.entries;
  const std::size_t first = entries.size() > limit ? entries.size() - limit : 0;
  std::vector<records::LogEntry> recent;
  recent.reserve(entries.size() - first);
  for (std::size_t i = entries.size(); i > first; --i) recent.push_back(std::move(entries[i - 1]));
  return recent;
}

}  // namespace

std::string normalize_log_level(std::string_view level, std::string_view target) {
  const std::string lowered = ascii_lower(trim_ascii_white_space(level));
  if (lowered == "info") return "info";
  if (lowered == "warn" || lowered == "warning") return "warn";
  if (lowered == "debug" || lowered == "trace") return "debug";
  if (lowered == "error" || lowered == "fatal") return "error";
  return target == "sessions.rpc.event" ? "debug" : "info";
}

records::LogEntry create_log(std::string_view level, std::string_view target, std::string_view message) {
  records::LogEntry entry;
  entry.id = generate_id("log");
  entry.level = normalize_log_level(level, target);
  entry.target = std::string(target);
  entry.message = std::string(message);
  entry.timestamp = now_iso();
  return entry;
}

Outcome<void> append_runtime_log_entry(const std::filesystem::path& root, const records::LogEntry& entry) {
  return append_log_entry(runtime_log_slot(), runtime_log_file_path(root), entry);
}

Outcome<void> append_audit_log_entry(const std::filesystem::path& root, const records::LogEntry& entry) {
  return append_log_entry(audit_log_slot(), audit_log_file_path(root), entry);
}

Outcome<std::vector<records::LogEntry>> load_recent_audit_log_entries(const std::filesystem::path& root,
                                                                      std::size_t limit) {
  return load_recent_entries(audit_log_slot(), audit_log_file_path(root), limit);
}

Outcome<void> append_runtime_log_entry(const records::LogEntry& entry) {
  auto root = TESSELLAR_TRY(default_tessellar_root());
  return append_runtime_log_entry(root, entry);
}

Outcome<RuntimeLogContents> parse_log_entries_from_path(const std::filesystem::path& path) {
  std::unique_lock lock(runtime_log_slot().file_mutex);
  return parse_locked(path);
}

Outcome<std::vector<records::LogEntry>> load_recent_runtime_log_entries(const std::filesystem::path& root,
                                                                        std::size_t limit) {
  return load_recent_entries(runtime_log_slot(), runtime_log_file_path(root), limit);
}

Outcome<std::vector<records::LogEntry>> load_recent_runtime_log_entries(std::size_t limit) {
  auto root = TESSELLAR_TRY(default_tessellar_root());
  return load_recent_runtime_log_entries(root, limit);
}

Outcome<void> clear_runtime_logs(const std::filesystem::path& root) {
  const auto path = runtime_log_file_path(root);
  auto& slot = runtime_log_slot();
  std::unique_lock lock(slot.file_mutex);
  forget_open_log(slot);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return core::failure(fmt::format("Unable to clear runtime log {}: {}", path.string(), errno_text(errno)));
  }
  return {};
}

Outcome<void> clear_runtime_logs() {
  auto root = TESSELLAR_TRY(default_tessellar_root());
  return clear_runtime_logs(root);
}

AppLog::AppLog() = default;

AppLog::AppLog(std::filesystem::path root) : root_(std::move(root)) {}

void AppLog::log(std::string_view level, std::string_view target, std::string_view message) noexcept {
  try {
    add(create_log(level, target, message));
  } catch (...) {
    // Logging never fails its caller; an entry that cannot even be built is lost.
  }
}

void AppLog::audit(std::string_view target, std::string_view message) noexcept {
  try {
    auto entry = create_log("info", target, message);
    add(entry);
    if (root_) {
      (void)append_audit_log_entry(*root_, entry);
    } else if (auto root = default_tessellar_root()) {
      (void)append_audit_log_entry(*root, entry);
    }
  } catch (...) {
  }
}

void AppLog::add(records::LogEntry entry) noexcept {
  try {
    {
      std::lock_guard lock(mutex_);
      entries_.push_front(entry);
      while (entries_.size() > app_log_memory_limit) entries_.pop_back();
    }
    // The file is written after the list's lock is released; its failure leaves the entry in memory only.
    (void)(root_ ? append_runtime_log_entry(*root_, entry) : append_runtime_log_entry(entry));
  } catch (...) {
  }
}

void AppLog::load_recent() noexcept {
  try {
    auto loaded = root_ ? load_recent_runtime_log_entries(*root_, app_log_memory_limit)
                        : load_recent_runtime_log_entries(app_log_memory_limit);
    std::deque<records::LogEntry> fresh;
    if (loaded) fresh.assign(std::make_move_iterator(loaded->begin()), std::make_move_iterator(loaded->end()));
    std::lock_guard lock(mutex_);
    entries_.swap(fresh);
  } catch (...) {
  }
}

void AppLog::clear() noexcept {
  try {
    {
      std::lock_guard lock(mutex_);
      entries_.clear();
    }
    (void)(root_ ? clear_runtime_logs(*root_) : clear_runtime_logs());
  } catch (...) {
  }
}

std::vector<records::LogEntry> AppLog::entries() const {
  std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

}  // namespace tessellar::core
