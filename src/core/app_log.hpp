#pragma once
// The app log: entries kept newest-first in memory (at most 200) and appended to the runtime log
// file (`runtime/logs/runtime-log.jsonl`, one compact LogEntry per line, oldest first).
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "records/diagnostics.hpp"

namespace tessellar::core {

inline constexpr std::size_t app_log_memory_limit = 200;
// After an append, a file larger than this is rewritten with its newest entries only: at most
// `runtime_log_keep_entries` of them, and no more than fit in this many bytes.
inline constexpr std::uintmax_t runtime_log_max_bytes = 2'000'000;
inline constexpr std::size_t runtime_log_keep_entries = 5000;

// The audit log (`runtime/logs/audit-log.jsonl`): every `auth.audit` entry again, in a file of its own that other
// traffic never trims and the log clear leaves alone. Over its byte limit (lowered by TESSELLAR_AUDIT_LOG_MAX_BYTES)
// it is rewritten: each kind keeps its newest entries on a quota of its own (entries, and a share of the bytes): the
// records of what was done, the refusals of a known actor, and the refusals of callers that named none
// ("unauthenticated"), so that what anyone can send cheaply pushes out only its own kind. Each kind's quota is shared
// by its actors; an actor within its share keeps its lines as they are, while one over it has its identical entries
// made one, at the place of the newest, whose message ends in " repeated={count} first={time of the first}", and
// its older lines beyond its share counted in one line. The shares add up to three quarters of the limit, so a
// rewrite leaves room for many appends.
inline constexpr std::uintmax_t audit_log_max_bytes = 16'000'000;
inline constexpr std::size_t audit_log_keep_entries = 20000;
inline constexpr std::size_t audit_log_keep_refusals = 20000;
inline constexpr std::size_t audit_log_keep_unauthenticated = 10000;
// The actor an audit line names for a caller that proved no identity.
inline constexpr std::string_view unauthenticated_actor = "unauthenticated";

// A fresh entry: id "log-<micros>", the normalised level, then the timestamp. Writes nothing.
records::LogEntry create_log(std::string_view level, std::string_view target, std::string_view message);

// "info", "warn", "debug" or "error"; unknown levels are "info" ("debug" for `sessions.rpc.event`).
std::string normalize_log_level(std::string_view level, std::string_view target);

// Appends one line, then applies the size rule. The file stays open between appends, which run side by side (one
// write each, the file's size kept in memory); a trim, a clear or a read waits for them and they for it. The file's
// link count is read when its size passes the limit and at most once a second, so a file removed or replaced
// behind the process is created again (or the new one appended to) within a second's lines.
Outcome<void> append_runtime_log_entry(const std::filesystem::path& root, const records::LogEntry& entry);
Outcome<void> append_runtime_log_entry(const records::LogEntry& entry);
Outcome<void> append_audit_log_entry(const std::filesystem::path& root, const records::LogEntry& entry);
// The last `limit` audit entries, newest first; a missing file gives none.
Outcome<std::vector<records::LogEntry>> load_recent_audit_log_entries(const std::filesystem::path& root,
                                                                      std::size_t limit);

// The last `limit` entries of the file, newest first; a missing file gives none.
Outcome<std::vector<records::LogEntry>> load_recent_runtime_log_entries(const std::filesystem::path& root,
                                                                        std::size_t limit);
Outcome<std::vector<records::LogEntry>> load_recent_runtime_log_entries(std::size_t limit);

// Deletes the file; a missing file is success.
Outcome<void> clear_runtime_logs(const std::filesystem::path& root);
Outcome<void> clear_runtime_logs();

struct RuntimeLogContents {
  std::vector<records::LogEntry> entries;  // file order, oldest first
  // Lines that are not a LogEntry (a write torn by a crash, stray text). They are passed over so
  // that one bad line cannot block loading, viewing and trimming; a trim drops them.
  std::size_t skipped_lines = 0;
};

// Reads a runtime log file; a file whose metadata cannot be read gives no entries. Blank lines are
// ignored, undecodable lines skipped and counted (and warned about on the standard-output log).
Outcome<RuntimeLogContents> parse_log_entries_from_path(const std::filesystem::path& path);

// A stretch of entries in the order they came. A slot is filled once, before the list counts it, and never changes
// after: a reader shares the stretch and reads the slots it was handed without the list's lock.
struct LogRun {
  static constexpr std::size_t capacity = 32;
  std::array<records::LogEntry, capacity> entries;
};

// What the list held when it was read, newest first. It shares the list's stretches instead of copying the entries,
// so that readers hold the list's lock only for a few pointer copies, and many can read at once.
class LogEntries {
  struct Part {
    std::shared_ptr<const LogRun> run;
    std::size_t begin = 0;
    std::size_t end = 0;  // read from end - 1 down to begin
  };

 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = records::LogEntry;
    using difference_type = std::ptrdiff_t;
    using pointer = const records::LogEntry*;
    using reference = const records::LogEntry&;

    Iterator() = default;
    reference operator*() const { return (*parts_)[part_].run->entries[slot_ - 1]; }
    pointer operator->() const { return &**this; }
    Iterator& operator++() {
      if (--slot_ == (*parts_)[part_].begin) {
        ++part_;
        slot_ = part_ < parts_->size() ? (*parts_)[part_].end : 0;
      }
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.part_ == b.part_ && a.slot_ == b.slot_; }

   private:
    friend class LogEntries;
    Iterator(const std::vector<Part>* parts, std::size_t part, std::size_t slot)
        : parts_(parts), part_(part), slot_(slot) {}
    const std::vector<Part>* parts_ = nullptr;
    std::size_t part_ = 0;
    std::size_t slot_ = 0;  // one past the entry it stands on
  };

  Iterator begin() const { return {&parts_, 0, parts_.empty() ? 0 : parts_.front().end}; }
  Iterator end() const { return {&parts_, parts_.size(), 0}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::vector<records::LogEntry> to_vector() const { return {begin(), end()}; }

 private:
  friend class AppLog;
  std::vector<Part> parts_;  // newest first, none empty
  std::size_t size_ = 0;
};

// The application's app log. Every method is safe from any thread; none ever fails.
class AppLog {
 public:
  // The file lives under the storage root resolved at each write.
  AppLog();
  // The file lives under `root`.
  explicit AppLog(std::filesystem::path root);

  AppLog(const AppLog&) = delete;
  AppLog& operator=(const AppLog&) = delete;

  // Builds the entry, puts it at the front of the list and appends it to the file.
  void log(std::string_view level, std::string_view target, std::string_view message) noexcept;
  // `log`, and the entry kept in the audit log as well.
  void audit(std::string_view target, std::string_view message) noexcept;
  // Places an entry already built with create_log (the start-up entries) the same way.
  void add(records::LogEntry entry) noexcept;
  // Replaces the list with the newest entries of the file; a file that cannot be read leaves it empty.
  void load_recent() noexcept;
  // Empties the list and deletes the file (the next entry creates it again).
  void clear() noexcept;
  // The newest `limit` entries of the list, newest first, as they stand now.
  LogEntries newest(std::size_t limit = app_log_memory_limit) const;
  // A copy of the list, newest first.
  std::vector<records::LogEntry> entries() const;

 private:
  // The entry into the file and at the front of the list, copied or moved there.
  void place(records::LogEntry& entry, bool copy) noexcept;

  std::optional<std::filesystem::path> root_;
  std::optional<std::filesystem::path> file_;  // the runtime log under `root_`, built once
  mutable std::mutex mutex_;
  // Oldest first; entries go into the last one. The first one's slots before `first_` have left the list; a run
  // goes once all of its slots have.
  std::deque<std::shared_ptr<LogRun>> runs_;
  // A run that left the list with no reader holding it, to be filled again.
  std::shared_ptr<LogRun> recycled_;
  std::size_t first_ = 0;
  std::size_t filled_ = 0;  // slots of the last run
  std::size_t size_ = 0;
};

}  // namespace tessellar::core
