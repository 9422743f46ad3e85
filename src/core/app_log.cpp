#include "core/app_log.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/auth_bootstrap.hpp"
#include "core/ids.hpp"
#include "core/tessellar_paths.hpp"
#include "core/text.hpp"
#include "json/api.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"

namespace tessellar::core {

namespace {

// What a rewrite keeps of one kind of entry: its newest ones, up to so many and so many bytes.
struct Quota {
  std::size_t entries = 0;
  std::uintmax_t bytes = 0;
};

// Every use of one log file in the process: appends share its lock (each line is one O_APPEND write, so lines of
// two entries never mix and need no lock of their own); opening the file, a trim, a clear and a read hold it alone,
// so an append never lands in a file that a trim is about to replace and a clear is never undone by a trim that read
// the file before it.
struct LogFileSlot {
  // The lock, the open file and the size each on a cache line of their own: every append from every thread takes
  // the lock and adds to the size, and reads the file's path and descriptor.
  alignas(64) std::shared_mutex file_mutex;
  // The file kept open for appends, one path at a time (the process writes under one storage root); both change only
  // with the lock held alone. Opened on the first append, dropped by a trim or a clear, and opened again when a check
  // finds it removed or replaced behind the process.
  alignas(64) std::string path;
  platform::FileDescriptor fd;
  // Its size as the appends left it, so that a line needs no question to the file; the file's own size and link
  // count are read when this passes the limit, and at most once a second (`next_check`, coarse monotonic ms), so a
  // file removed behind the process loses at most that second's lines.
  alignas(64) std::atomic<std::uintmax_t> size{0};
  std::atomic<std::int64_t> next_check{0};
  // Counts the changes of the open file (held alone), so that a rewrite sees whether one came while it worked.
  std::uint64_t generation = 0;
  // Where the lines this process wrote itself begin in the open file (held alone): a rewrite reads those as they
  // stand, without reading each again as an entry.
  std::uintmax_t trusted_from = 0;
  // One rewrite at a time. It is held without the file lock: appends go on while a rewrite reads and writes.
  std::mutex trim_mutex;
  // Lines handed to the append writing now, which writes them after its own (`write_or_hand_over`).
  alignas(64) std::mutex pending_mutex;
  std::string pending;
  bool writing = false;
  // Set while a rewrite runs: the appends that find the file over its limit meanwhile leave it to the rewrite (which
  // takes their lines along) instead of each taking the lock alone to look at the file again.
  std::atomic<bool> trimming{false};
  // The size rule: over `max_bytes` after an append, the file is rewritten with, per kind of entry (`kind_of`, one
  // kind when none), its newest entries within that kind's quota, shared by actor when there are kinds.
  std::uintmax_t max_bytes = runtime_log_max_bytes;
  std::vector<Quota> quotas{{runtime_log_keep_entries, runtime_log_max_bytes}};
  std::size_t (*kind_of)(const records::LogEntry&) = nullptr;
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

// An audit message read back: "action={} actor={} permission={} object={} outcome={}", perhaps with the count of a
// collapsed run after it. Only the action and the outcome are ours alone (the object may be any caller's text), so
// the actor is read after the action's first word and the outcome after the last " outcome=".
struct AuditMessage {
  std::string_view base;  // without the count
  std::string_view actor;
  std::string_view outcome;
  std::size_t repeated = 1;
  std::string_view first;  // the first one's time, for a collapsed entry
};

constexpr std::string_view repeated_key = " repeated=";
constexpr std::string_view first_key = " first=";

AuditMessage read_audit_message(std::string_view message) {
  AuditMessage read{message, {}, {}, 1, {}};
  constexpr std::string_view actor_key = " actor=";
  if (const auto space = message.find(' '); space != std::string_view::npos && message.starts_with("action=") &&
                                            message.substr(space).starts_with(actor_key)) {
    const auto rest = message.substr(space + actor_key.size());
    read.actor = rest.substr(0, rest.find(' '));
  }
  constexpr std::string_view outcome_key = " outcome=";
  const auto at = message.rfind(outcome_key);
  if (at == std::string_view::npos) return read;
  const auto after = message.substr(at + outcome_key.size());
  read.outcome = after.substr(0, after.find(' '));
  auto count = after.substr(read.outcome.size());
  if (!count.starts_with(repeated_key)) return read;
  count.remove_prefix(repeated_key.size());
  const auto digits = count.find_first_not_of("0123456789");
  if (digits == 0 || digits == std::string_view::npos || digits > 18 || !count.substr(digits).starts_with(first_key))
    return read;
  read.repeated = std::stoull(std::string(count.substr(0, digits)));
  read.first = count.substr(digits + first_key.size());
  read.base = message.substr(0, at + outcome_key.size() + read.outcome.size());
  return read;
}

enum AuditKind : std::size_t { audit_record = 0, audit_refusal = 1, audit_unauthenticated = 2 };

std::size_t audit_kind(const records::LogEntry& entry) {
  const auto read = read_audit_message(entry.message);
  if (read.outcome != "denied") return audit_record;
  return read.actor == unauthenticated_actor ? audit_unauthenticated : audit_refusal;
}

LogFileSlot& audit_log_slot() {
  static auto* slot = [] {
    auto* made = new LogFileSlot();
    const auto max = configured_audit_log_max_bytes();
    made->max_bytes = max;
    made->quotas = {{audit_log_keep_entries, max / 8 * 3},
                    {audit_log_keep_refusals, max / 8 * 2},
                    {audit_log_keep_unauthenticated, max / 8}};
    made->kind_of = audit_kind;
    return made;
  }();
  return *slot;
}

// An actor's identical entries (one target, one message but for a count) as one, at the place of the newest and with
// its id and time, counting them all and naming the first one's time. `newest_first` indexes the actor's entries in
// `entries`, which are changed in place; it is left with the entries that remain.
void collapse_repeats(std::vector<records::LogEntry>& entries, std::vector<std::size_t>& newest_first) {
  struct Run {
    std::size_t newest = 0;
    std::size_t count = 0;
    std::string first;
  };
  std::unordered_map<std::string, Run> runs;
  std::vector<Run*> run_of(newest_first.size());
  for (std::size_t j = newest_first.size(); j > 0; --j) {
    const auto& entry = entries[newest_first[j - 1]];
    const auto read = read_audit_message(entry.message);
    std::string key = entry.target;
    key.push_back('\n');
    key.append(read.base);
    auto [it, fresh] = runs.try_emplace(std::move(key));
    Run& run = it->second;
    if (fresh) run.first = read.first.empty() ? entry.timestamp : std::string(read.first);
    run.count += read.repeated;
    run.newest = newest_first[j - 1];
    run_of[j - 1] = &run;
  }
  std::size_t still = 0;
  for (std::size_t j = 0; j < newest_first.size(); ++j) {
    const Run& run = *run_of[j];
    const std::size_t index = newest_first[j];
    if (run.newest != index) continue;
    newest_first[still++] = index;
    if (run.count == 1) continue;
    auto& message = entries[index].message;
    message =
        fmt::format("{}{}{}{}{}", read_audit_message(message).base, repeated_key, run.count, first_key, run.first);
  }
  newest_first.resize(still);
}

std::string errno_text(int error) {
  return std::error_code(error, std::system_category()).message();
}

using platform::FileDescriptor;

std::int64_t coarse_now_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

constexpr std::int64_t log_file_check_ms = 1000;

// The caller holds the file lock alone.
void forget_open_log(LogFileSlot& slot) {
  slot.fd.reset();
  slot.path.clear();
  ++slot.generation;
}

// Opens `path` for appends; the caller holds the file lock alone.
Outcome<void> open_log_locked(LogFileSlot& slot, const std::filesystem::path& path) {
  forget_open_log(slot);
  const auto directory = path.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) {
    return core::failure(
        fmt::format("Unable to create runtime log directory {}: {}", directory.string(), ec.message()));
  }
  FileDescriptor fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid())
    return core::failure(fmt::format("Unable to open runtime log {}: {}", path.string(), errno_text(errno)));
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) status.st_size = 0;
  // A line torn by a crash has no line feed; end it so the next entry stays readable. Only a file this process did
  // not write can hold one.
  if (status.st_size > 0) {
    char last = '\n';
    if (::pread(fd.get(), &last, 1, status.st_size - 1) == 1 && last != '\n') {
      if (int error = platform::write_all(fd.get(), "\n"))
        return core::failure(fmt::format("Unable to append runtime log {}: {}", path.string(), errno_text(error)));
      ++status.st_size;
    }
  }
  slot.fd = std::move(fd);
  slot.path = path.native();
  slot.size.store(static_cast<std::uintmax_t>(status.st_size), std::memory_order_relaxed);
  slot.trusted_from = static_cast<std::uintmax_t>(status.st_size);
  slot.next_check.store(coarse_now_ms() + log_file_check_ms, std::memory_order_relaxed);
  return {};
}

// The file's own size in place of the kept one; the caller holds the file lock alone. When they differ something
// else wrote to the file: what it holds up to here is no longer known to be this process's own lines.
void take_file_size(LogFileSlot& slot, const struct stat& status) {
  const auto size = static_cast<std::uintmax_t>(status.st_size);
  if (size != slot.size.load(std::memory_order_relaxed)) slot.trusted_from = std::max(slot.trusted_from, size);
  slot.size.store(size, std::memory_order_relaxed);
}

// The entry's line, in place of what `line` held.
Outcome<void> encode_entry_into(std::string& line, const records::LogEntry& entry) {
  try {
    line.clear();
    // Sized for the line at once: the keys, quotes and commas take under 64 bytes, escapes seldom more.
    line.reserve(entry.id.size() + entry.level.size() + entry.target.size() + entry.message.size() +
                 entry.timestamp.size() + 96);
    json::write_text(line, entry);
    line.push_back('\n');
    return {};
  } catch (const std::exception& e) {
    return core::failure(fmt::format("Unable to serialize runtime log entry: {}", e.what()));
  }
}

Outcome<std::string> encode_entry(const records::LogEntry& entry) {
  std::string line;
  TESSELLAR_TRY(encode_entry_into(line, entry));
  return line;
}

// The file's bytes from `from` up to `to` (its end when none); the lines of `before` come ahead of `from`, counted
// only for a failure's line number.
Outcome<std::string> read_log_bytes(int fd, const std::filesystem::path& path, std::uintmax_t from,
                                    std::optional<std::uintmax_t> to, std::string_view before = {}) {
  constexpr std::size_t chunk = 64 * 1024;
  std::string text;
  if (to) text.reserve(static_cast<std::size_t>(*to - from));
  std::uintmax_t offset = from;
  while (!to || offset < *to) {
    const std::size_t want = to ? static_cast<std::size_t>(std::min<std::uintmax_t>(chunk, *to - offset)) : chunk;
    const std::size_t had = text.size();
    text.resize(had + want);
    const ssize_t n = ::pread(fd, text.data() + had, want, static_cast<off_t>(offset));
    text.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      const auto lines = static_cast<std::size_t>(std::ranges::count(before, '\n') + std::ranges::count(text, '\n'));
      return core::failure(
          fmt::format("Unable to read runtime log {} line {}: {}", path.string(), lines + 1, errno_text(error)));
    }
    offset += static_cast<std::uintmax_t>(n);
  }
  return text;
}

RuntimeLogContents parse_log_text(std::string_view text, const std::filesystem::path& path) {
  RuntimeLogContents contents;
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

// Reads the file; the caller holds the file lock.
Outcome<RuntimeLogContents> parse_locked(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return RuntimeLogContents{};

  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid())
    return core::failure(fmt::format("Unable to open runtime log {}: {}", path.string(), errno_text(errno)));
  const auto text = TESSELLAR_TRY(read_log_bytes(fd.get(), path, 0, std::nullopt));
  return parse_log_text(text, path);
}

// Reads `size` bytes at `offset` into `into`; 0 or the error.
int read_exactly(int fd, char* into, std::size_t size, std::uintmax_t offset) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, into, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;  // cut shorter meanwhile: nothing but this process's own rewrite shortens it
    into += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uintmax_t>(n);
  }
  return 0;
}

// The newest lines of the file's first `upto` bytes that fit the slot's one quota, as one text in file order: the
// file is read from its end only as far back as they reach. A line at or after `trusted_from` is one this process
// wrote, known to be an entry; one before it is read, to leave out what no longer reads as one (a line torn or
// written by something else).
Outcome<std::string> newest_within_quota(const LogFileSlot& slot, int fd, std::uintmax_t upto,
                                         std::uintmax_t trusted_from, const std::filesystem::path& path) {
  // Room for the whole file, but only what is read is ever touched.
  const auto size = static_cast<std::size_t>(upto);
  std::unique_ptr<char[]> file(new char[std::max<std::size_t>(size, 1)]);
  std::size_t read_from = size;
  // Reads back from `read_from`: a chunk, then twice the last.
  std::size_t chunk = 256 * 1024;
  const auto read_back = [&]() -> Outcome<void> {
    const std::size_t from = read_from - std::min(chunk, read_from);
    if (int error = read_exactly(fd, file.get() + from, read_from - from, from)) {
      const auto lines = std::count(file.get() + read_from, file.get() + size, '\n');
      return core::failure(
          fmt::format("Unable to read runtime log {} line {}: {}", path.string(), lines + 1, errno_text(error)));
    }
    read_from = from;
    chunk *= 2;
    return {};
  };
  std::vector<std::string_view> lines;  // newest first
  std::uintmax_t bytes = 0;
  std::size_t skipped = 0;
  std::string first_skip;
  std::size_t end = size;  // where the next line back ends
  while (end > 0 && lines.size() < slot.quotas[0].entries) {
    // The line's start: after the line feed before it, read back as far as needed.
    std::size_t start = 0;
    for (;;) {
      const void* feed = end > read_from ? ::memrchr(file.get() + read_from, '\n', end - read_from) : nullptr;
      if (feed != nullptr) {
        start = static_cast<std::size_t>(static_cast<const char*>(feed) - file.get()) + 1;
        break;
      }
      if (read_from == 0) break;
      TESSELLAR_TRY(read_back());
    }
    const std::string_view line = trim_ascii_white_space(std::string_view(file.get() + start, end - start));
    end = start > 0 ? start - 1 : 0;
    if (line.empty()) continue;
    if (start < trusted_from) {
      if (auto entry = json::read_text<records::LogEntry>(line); !entry) {
        if (skipped++ == 0) {
          // Its line number counts the lines before it: those not read yet are read for it.
          const char* read = file.get() + read_from;
          auto before = static_cast<std::size_t>(std::count(read, line.data(), '\n'));
          std::string head(read_from, '\0');
          if (read_exactly(fd, head.data(), head.size(), 0) == 0)
            before += static_cast<std::size_t>(std::ranges::count(head, '\n'));
          first_skip = fmt::format("Unable to parse runtime log {} line {}: {}", path.string(), before + 1,
                                   entry.error().message);
        }
        continue;
      }
    }
    if (bytes + line.size() + 1 > slot.quotas[0].bytes) break;
    bytes += line.size() + 1;
    lines.push_back(line);
  }
  if (skipped > 0) spdlog::warn("{} (skipped {} unreadable line(s))", first_skip, skipped);
  std::string text;
  text.reserve(static_cast<std::size_t>(bytes));
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    text += *line;
    text.push_back('\n');
  }
  return text;
}

// The operator's lines (the desktop, the user, a paired device acting as the user) and the supervisor's are kept
// before any other actor's share is counted.
bool is_operator_actor(std::string_view actor) {
  constexpr std::string_view agent_prefix = "agent:";
  return actor == "unknown" || actor.starts_with("user:") ||
         (actor.starts_with(agent_prefix) && actor.substr(agent_prefix.size()) == supervisor_agent_id);
}

// The count line that stands for an actor's older lines of one kind: who, how many, the first and the last time.
records::LogEntry count_line(const records::LogEntry& newest, std::string_view actor, std::string_view outcome,
                             std::size_t count, std::string_view first) {
  records::LogEntry entry = newest;
  entry.message = fmt::format("action=audit.collapsed actor={} permission=none object=none outcome={}{}{}{}{}", actor,
                              outcome, repeated_key, count, first_key, first);
  return entry;
}

// Each kind's quota is shared by its actors: the operator's and the supervisor's newest lines first, then every other
// actor's newest in turn, one line each round, so that no actor's noise takes another's share. An actor whose lines
// all fit keeps them as they are; one over its share (an equal share, or what the operator's lines leave it) has its
// identical lines made one, and then what of it still did not fit becomes one count line (in the quota too), at the
// place of the newest of them. Oldest first.
Outcome<std::vector<std::string>> shared_by_actor(const LogFileSlot& slot, std::vector<records::LogEntry> entries) {
  const std::size_t kinds = slot.quotas.size();
  struct Actor {
    std::vector<std::size_t> newest_first;  // indexes into `entries`
    std::size_t taken = 0;
    bool cut = false;
    bool collapsed = false;
  };
  struct Kind {
    std::vector<std::string> order;  // actors by their newest line, newest first
    std::unordered_map<std::string, Actor> actors;
  };
  std::vector<Kind> by_kind(kinds);
  std::vector<std::string> encoded(entries.size());
  for (std::size_t i = entries.size(); i > 0; --i) {
    const auto& entry = entries[i - 1];
    Kind& kind = by_kind[std::min(slot.kind_of(entry), kinds - 1)];
    std::string actor(read_audit_message(entry.message).actor);
    auto [it, fresh] = kind.actors.try_emplace(actor);
    if (fresh) kind.order.push_back(std::move(actor));
    it->second.newest_first.push_back(i - 1);
  }
  std::vector<std::optional<records::LogEntry>> counts_at(entries.size());
  for (std::size_t k = 0; k < kinds; ++k) {
    Kind& kind = by_kind[k];
    const Quota& quota = slot.quotas[k];
    std::vector<Actor*> operators;
    std::vector<Actor*> others;
    for (const auto& name : kind.order) (is_operator_actor(name) ? operators : others).push_back(&kind.actors[name]);
    // Shares the quota out, the operator's and the supervisor's lines first or every actor alike; whether any actor
    // was left over its share.
    const auto share = [&](bool operators_first) -> Outcome<bool> {
      std::size_t taken_entries = 0;
      std::uintmax_t taken_bytes = 0;
      // One more line of the actor, when it fits; an actor whose next line does not fit takes no more.
      const auto take = [&](Actor& actor) -> Outcome<bool> {
        if (actor.cut || actor.taken == actor.newest_first.size()) return false;
        const std::size_t index = actor.newest_first[actor.taken];
        if (encoded[index].empty()) encoded[index] = TESSELLAR_TRY(encode_entry(entries[index]));
        if (taken_entries >= quota.entries || taken_bytes + encoded[index].size() > quota.bytes) {
          actor.cut = true;
          return false;
        }
        taken_entries += 1;
        taken_bytes += encoded[index].size();
        ++actor.taken;
        return true;
      };
      std::vector<Actor*> turns;
      for (auto& [name, actor] : kind.actors) {
        actor.taken = 0;
        actor.cut = false;
      }
      for (Actor* actor : operators) {
        if (!operators_first) {
          turns.push_back(actor);
          continue;
        }
        while (TESSELLAR_TRY(take(*actor))) {
        }
      }
      turns.insert(turns.end(), others.begin(), others.end());
      while (!turns.empty()) {
        std::size_t still = 0;
        for (Actor* actor : turns)
          if (TESSELLAR_TRY(take(*actor))) turns[still++] = actor;
        turns.resize(still);
      }
      bool over = false;
      for (auto& [name, actor] : kind.actors) over = over || actor.taken < actor.newest_first.size();
      return over;
    };
    // The actors left over their share have their identical lines made one; whether any was.
    const auto collapse_the_over = [&] {
      bool collapsed = false;
      for (auto& [name, actor] : kind.actors) {
        if (actor.collapsed || actor.taken == actor.newest_first.size()) continue;
        collapse_repeats(entries, actor.newest_first);
        for (const std::size_t index : actor.newest_first) encoded[index].clear();
        actor.collapsed = true;
        collapsed = true;
      }
      return collapsed;
    };
    // Who is over an equal share is collapsed first, the operator too, so that its repeats take no other actor's
    // room; then the operator's lines are kept first, and whoever that leaves over its share is collapsed as well
    // (collapsing only leaves more room, but for a merged line's longer count).
    if (TESSELLAR_TRY(share(false))) collapse_the_over();
    while (TESSELLAR_TRY(share(true)) && collapse_the_over()) {
    }
    // The rest of each actor, counted; room for these lines is kept by the quota's margin below the file's limit.
    for (const auto& name : kind.order) {
      Actor& actor = kind.actors[name];
      if (actor.taken == actor.newest_first.size()) continue;
      std::size_t count = 0;
      std::string_view first;
      for (std::size_t j = actor.taken; j < actor.newest_first.size(); ++j) {
        const auto& entry = entries[actor.newest_first[j]];
        const auto read = read_audit_message(entry.message);
        count += read.repeated;
        first = read.first.empty() ? std::string_view(entry.timestamp) : read.first;
      }
      const std::size_t newest = actor.newest_first[actor.taken];
      const auto outcome = read_audit_message(entries[newest].message).outcome;
      counts_at[newest] = count_line(entries[newest], name, outcome, count, first);
      actor.newest_first.resize(actor.taken);
    }
  }
  std::vector<bool> kept(entries.size(), false);
  for (const auto& kind : by_kind)
    for (const auto& [name, actor] : kind.actors)
      for (const std::size_t index : actor.newest_first) kept[index] = true;
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (kept[i]) lines.push_back(std::move(encoded[i]));
    if (counts_at[i]) lines.push_back(TESSELLAR_TRY(encode_entry(*counts_at[i])));
  }
  return lines;
}

// The size rule, for the file open in the slot at `path`. Reading the file, choosing what stays and writing and
// syncing the new file are done without the file lock, so that appends go on meanwhile; it is held alone only to
// take the file's size first and, at the end, to add the lines appended since then and rename the new file into
// place, which the appends use from then on. The caller holds the slot's trim lock.
Outcome<void> trim_log(LogFileSlot& slot, const std::filesystem::path& path) {
  FileDescriptor source;
  std::uintmax_t upto = 0;
  std::uint64_t generation = 0;
  std::uintmax_t trusted_from = 0;
  {
    std::unique_lock alone(slot.file_mutex);
    // A clear came first, or a check that found the file gone (the path's file is then opened by the next append).
    if (!slot.fd.valid() || slot.path != path.native()) return {};
    struct stat status {};
    if (::fstat(slot.fd.get(), &status) != 0)
      return core::failure(fmt::format("Unable to inspect runtime log {}: {}", path.string(), errno_text(errno)));
    if (status.st_nlink == 0) return {};
    take_file_size(slot, status);
    if (static_cast<std::uintmax_t>(status.st_size) <= slot.max_bytes) return {};
    source.reset(::fcntl(slot.fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!source.valid())
      return core::failure(fmt::format("Unable to inspect runtime log {}: {}", path.string(), errno_text(errno)));
    upto = static_cast<std::uintmax_t>(status.st_size);
    generation = slot.generation;
    trusted_from = slot.trusted_from;
  }

  const auto parent = path.parent_path();
  if (parent.empty()) {
    return core::failure(fmt::format("Unable to resolve runtime log parent directory for {}", path.string()));
  }
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec)
    return core::failure(fmt::format("Unable to create runtime log directory {}: {}", parent.string(), ec.message()));

  std::string text;
  if (slot.kind_of) {
    const auto before = TESSELLAR_TRY(read_log_bytes(source.get(), path, 0, upto));
    auto lines = TESSELLAR_TRY(shared_by_actor(slot, std::move(parse_log_text(before, path).entries)));
    std::uintmax_t kept_bytes = 0;
    for (const auto& line : lines) kept_bytes += line.size();
    // The count lines are kept by the margin the quotas leave below the limit; should they outgrow it, the oldest
    // lines go, so the file always ends within its limit.
    std::size_t dropped = 0;
    while (dropped < lines.size() && kept_bytes > slot.max_bytes) kept_bytes -= lines[dropped++].size();
    text.reserve(static_cast<std::size_t>(kept_bytes));
    for (auto line = lines.begin() + static_cast<std::ptrdiff_t>(dropped); line != lines.end(); ++line) text += *line;
  } else {
    text = TESSELLAR_TRY(newest_within_quota(slot, source.get(), upto, trusted_from, path));
  }
  const auto write_failed = [&](const platform::SystemFailure& failure) {
    return core::with_context(failure, fmt::format("Unable to write runtime log {}", path.string()));
  };
  // Replaced whole (temp file, fsync, rename): a crash mid-rewrite leaves the old file, never a cut one.
  auto staged = platform::StagedFile::write(path, text);
  if (!staged) return write_failed(staged.error());

  {
    std::unique_lock alone(slot.file_mutex);
    // A clear or a reopening came meanwhile: the file it left stands.
    if (slot.generation != generation) return {};
    struct stat status {};
    if (::fstat(slot.fd.get(), &status) != 0 || status.st_nlink == 0) return {};
    // The lines appended since the size was taken, whole: every append of the process waits now, so the kept lines
    // are counted only for a failure's line number (which counts from where they begin).
    const auto since = TESSELLAR_TRY(read_log_bytes(source.get(), path, upto, std::nullopt, text));
    if (auto appended = staged->append(since); !appended) return write_failed(appended.error());
    if (auto replaced = staged->replace(); !replaced) return write_failed(replaced.error());
    // The kept lines were read as entries; those since are this process's own unless something else wrote as well.
    slot.trusted_from =
        static_cast<std::uintmax_t>(status.st_size) == slot.size.load(std::memory_order_relaxed) ? 0 : text.size();
    slot.fd = staged->release_descriptor();
    ++slot.generation;
    slot.size.store(text.size() + since.size(), std::memory_order_relaxed);
    slot.next_check.store(coarse_now_ms() + log_file_check_ms, std::memory_order_relaxed);
  }
  if (auto synced = staged->sync_directory(); !synced) return write_failed(synced.error());
  return {};
}

// The file's own link count and size, read when the kept size passed the limit or a check is due; the caller holds
// the file lock alone and has just written `line`. Whether the file is over its limit.
Outcome<bool> check_log_locked(LogFileSlot& slot, const std::filesystem::path& path, std::string_view line) {
  // Another append checked it first (and perhaps opened another path).
  if (!slot.fd.valid() || slot.path != path.native()) return false;
  struct stat status {};
  if (::fstat(slot.fd.get(), &status) != 0) return false;
  slot.next_check.store(coarse_now_ms() + log_file_check_ms, std::memory_order_relaxed);
  if (status.st_nlink == 0) {
    // Removed or replaced behind the process's back: the line went with the old file, so it is written again to
    // the one now at the path.
    TESSELLAR_TRY(open_log_locked(slot, path));
    if (int error = platform::write_all(slot.fd.get(), line))
      return core::failure(fmt::format("Unable to append runtime log {}: {}", path.string(), errno_text(error)));
    slot.size.fetch_add(line.size(), std::memory_order_relaxed);
    return slot.size.load(std::memory_order_relaxed) > slot.max_bytes;
  }
  take_file_size(slot, status);
  return static_cast<std::uintmax_t>(status.st_size) > slot.max_bytes;
}

// Writes the line, or leaves it to the append writing now, which writes it after its own; the caller holds the
// file lock shared. Eight threads' lines each their own write spend most of their time in the kernel, queued on the
// file's lock, and far longer on a busy machine, where its holder loses its core; a batch of whole lines in one
// O_APPEND write keeps them whole and in each thread's order. The writer holds the file lock until no line is left,
// so no rewrite, clear or read comes between a line handed over and its write.
int write_or_hand_over(LogFileSlot& slot, std::string_view line) {
  {
    std::lock_guard lock(slot.pending_mutex);
    if (slot.writing) {
      slot.pending.append(line);
      return 0;
    }
    slot.writing = true;
  }
  int error = platform::write_all(slot.fd.get(), line);
  thread_local std::string batch;
  for (;;) {
    batch.clear();
    {
      std::lock_guard lock(slot.pending_mutex);
      if (slot.pending.empty()) {
        slot.writing = false;
        break;
      }
      batch.swap(slot.pending);
    }
    if (int failed = platform::write_all(slot.fd.get(), batch); failed && !error) error = failed;
  }
  if (batch.capacity() > 64 * 1024) std::string().swap(batch);
  return error;
}

Outcome<void> append_log_entry(LogFileSlot& slot, const std::filesystem::path& path, const records::LogEntry& entry) {
  // Each thread's line is built in a buffer it keeps: an append allocates nothing for it.
  thread_local std::string line;
  // A long entry's buffer is not kept for the thread's life.
  struct Release {
    ~Release() {
      if (line.capacity() > 16 * 1024) std::string().swap(line);
    }
  } release;
  TESSELLAR_TRY(encode_entry_into(line, entry));
  std::uintmax_t size = 0;
  bool check_due = false;
  for (;;) {
    {
      std::shared_lock shared(slot.file_mutex);
      if (slot.fd.valid() && slot.path == path.native()) {
        if (int error = write_or_hand_over(slot, line)) {
          return core::failure(fmt::format("Unable to append runtime log {}: {}", path.string(), errno_text(error)));
        }
        size = slot.size.fetch_add(line.size(), std::memory_order_relaxed) + line.size();
        // The second's check goes to one append; the others that come meanwhile do not queue for the lock.
        const auto now = coarse_now_ms();
        auto next = slot.next_check.load(std::memory_order_relaxed);
        check_due = now >= next &&
                    slot.next_check.compare_exchange_strong(next, now + log_file_check_ms, std::memory_order_relaxed);
        break;
      }
    }
    std::unique_lock alone(slot.file_mutex);
    if (!slot.fd.valid() || slot.path != path.native()) TESSELLAR_TRY(open_log_locked(slot, path));
  }
  if (!check_due && (size <= slot.max_bytes || slot.trimming.load(std::memory_order_acquire))) return {};
  bool over = false;
  {
    std::unique_lock alone(slot.file_mutex);
    over = TESSELLAR_TRY(check_log_locked(slot, path, line));
  }
  if (!over) return {};
  // A rewrite under way takes this line along (it was written before the rewrite's end).
  std::unique_lock trimming(slot.trim_mutex, std::try_to_lock);
  if (!trimming.owns_lock()) return {};
  struct Trimming {
    std::atomic<bool>& flag;
    ~Trimming() { flag.store(false, std::memory_order_release); }
  } marked{slot.trimming};
  slot.trimming.store(true, std::memory_order_release);
  auto trimmed = trim_log(slot, path);
  // The rewrite read the whole file (megabytes, on whichever thread wrote the line): handed back now, or the
  // allocator keeps it for the process's life.
  ::malloc_trim(0);
  return trimmed;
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
  // Nearly every caller passes a level already in its own form: no lowered copy for those.
  if (level == "info" || level == "warn" || level == "debug" || level == "error") return std::string(level);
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
  // The root follows the environment at every write, but its path is built again only when what names it changed
  // (one for each thread): a relative root also moves with the working directory, so it is resolved each time.
  // The variables are compared where they stand: a line copies neither.
  thread_local std::optional<std::string> last_root_text;
  thread_local std::optional<std::string> last_home;
  thread_local std::filesystem::path last_file;
  const auto set = [](const char* name) -> std::optional<std::string_view> {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string_view(value);
  };
  const auto root_text = set("TESSELLAR_STORAGE_ROOT");
  const auto home = root_text ? std::nullopt : set("HOME");
  const bool pinned = root_text ? root_text->starts_with('/') : home && home->starts_with('/');
  if (!pinned || last_file.empty() || root_text != last_root_text || home != last_home) {
    auto root = TESSELLAR_TRY(default_tessellar_root());
    last_file = runtime_log_file_path(root);
    last_root_text = root_text ? std::optional<std::string>(*root_text) : std::nullopt;
    last_home = home ? std::optional<std::string>(*home) : std::nullopt;
  }
  return append_log_entry(runtime_log_slot(), last_file, entry);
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

AppLog::AppLog(std::filesystem::path root) : root_(std::move(root)), file_(runtime_log_file_path(*root_)) {}

void AppLog::log(std::string_view level, std::string_view target, std::string_view message) noexcept {
  try {
    // Built in the thread's own entry and copied into the list's slot, both of which keep their texts' room from
    // one line to the next: a line allocates nothing once the list has come round.
    thread_local records::LogEntry entry;
    struct Release {
      ~Release() {
        if (entry.message.capacity() > 16 * 1024) entry = {};
      }
    } release;
    generate_id_into(entry.id, "log");
    entry.level = normalize_log_level(level, target);
    entry.target.assign(target);
    entry.message.assign(message);
    now_iso_into(entry.timestamp);
    place(entry, true);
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
  place(entry, false);
}

void AppLog::place(records::LogEntry& entry, bool copy) noexcept {
  try {
    // The file first; its failure leaves the entry in memory only. The list's lock covers the list alone: a new run
    // is made before it and one that leaves the list is freed after it.
    (void)(file_ ? append_log_entry(runtime_log_slot(), *file_, entry) : append_runtime_log_entry(entry));
    std::shared_ptr<LogRun> spare;
    std::shared_ptr<LogRun> gone;
    std::unique_lock lock(mutex_);
    while (runs_.empty() || filled_ == LogRun::capacity) {
      if (!spare) spare = std::move(recycled_);
      if (spare) {
        runs_.push_back(std::move(spare));
        filled_ = 0;
        break;
      }
      lock.unlock();
      spare = std::make_shared<LogRun>();
      lock.lock();
    }
    // No reader was handed this slot: it is written while they read the others.
    auto& slot = runs_.back()->entries[filled_++];
    if (copy) {
      slot = entry;
    } else {
      slot = std::move(entry);
    }
    if (++size_ > app_log_memory_limit) {
      --size_;
      if (++first_ == LogRun::capacity) {
        gone = std::move(runs_.front());
        runs_.pop_front();
        first_ = 0;
        // A run no reader holds is kept for the next: its slots' texts are written over in their own room. Readers
        // take their share of a run under the lock and let go of it after their last read of it.
        if (!recycled_ && gone.use_count() == 1) {
          std::atomic_thread_fence(std::memory_order_acquire);
          recycled_ = std::move(gone);
        }
      }
    }
  } catch (...) {
  }
}

void AppLog::load_recent() noexcept {
  try {
    auto loaded = root_ ? load_recent_runtime_log_entries(*root_, app_log_memory_limit)
                        : load_recent_runtime_log_entries(app_log_memory_limit);
    std::deque<std::shared_ptr<LogRun>> fresh;
    std::size_t filled = 0;
    std::size_t size = 0;
    if (loaded) {
      // The file gives them newest first; the runs hold them in the order they came.
      for (auto it = loaded->rbegin(); it != loaded->rend() && size < app_log_memory_limit; ++it, ++size) {
        if (fresh.empty() || filled == LogRun::capacity) {
          fresh.push_back(std::make_shared<LogRun>());
          filled = 0;
        }
        fresh.back()->entries[filled++] = std::move(*it);
      }
    }
    std::lock_guard lock(mutex_);
    runs_.swap(fresh);
    first_ = 0;
    filled_ = filled;
    size_ = size;
  } catch (...) {
  }
}

void AppLog::clear() noexcept {
  try {
    std::deque<std::shared_ptr<LogRun>> gone;
    {
      std::lock_guard lock(mutex_);
      runs_.swap(gone);
      first_ = filled_ = size_ = 0;
    }
    gone.clear();
    (void)(root_ ? clear_runtime_logs(*root_) : clear_runtime_logs());
  } catch (...) {
  }
}

LogEntries AppLog::newest(std::size_t limit) const {
  LogEntries out;
  out.parts_.reserve(app_log_memory_limit / LogRun::capacity + 2);
  std::lock_guard lock(mutex_);
  std::size_t left = std::min(limit, size_);
  out.size_ = left;
  for (auto run = runs_.rbegin(); run != runs_.rend() && left > 0; ++run) {
    const std::size_t end = run == runs_.rbegin() ? filled_ : LogRun::capacity;
    const std::size_t begin = std::next(run) == runs_.rend() ? first_ : 0;
    const std::size_t taken = std::min(left, end - begin);
    out.parts_.push_back({*run, end - taken, end});
    left -= taken;
  }
  return out;
}

std::vector<records::LogEntry> AppLog::entries() const {
  return newest().to_vector();
}

}  // namespace tessellar::core
