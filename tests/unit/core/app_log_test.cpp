#include "core/app_log.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/tessellar_paths.hpp"
#include "json/api.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tessellar;
using records::LogEntry;

class RuntimeLog : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tessellar-app-log-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    path_ = core::runtime_log_file_path(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  static LogEntry entry(const std::string& message) { return {"log-" + message, "info", "test.case", message, "t"}; }
  static std::string line(const LogEntry& e) { return json::to_text(e) + "\n"; }

  void write_raw(const std::string& text) {
    fs::create_directories(path_.parent_path());
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
  }
  std::vector<LogEntry> read_all() {
    auto contents = core::parse_log_entries_from_path(path_);
    EXPECT_TRUE(contents.has_value()) << contents.error().text;
    if (!contents) return {};
    EXPECT_EQ(contents->skipped_lines, 0u);
    return contents->entries;
  }
  std::vector<std::string> messages(const std::vector<LogEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.message);
    return out;
  }
  ino_t inode() {
    struct stat status {};
    EXPECT_EQ(::stat(path_.c_str(), &status), 0);
    return status.st_ino;
  }

  fs::path root_;
  fs::path path_;
};

TEST(NormalizeLogLevel, FoldsKnownLevelsAndDefaultsByTarget) {
  struct Case {
    const char* level;
    const char* target;
    const char* expected;
  };
  const Case cases[] = {
      {"INFO", "a", "info"},
      {" Warning ", "a", "warn"},
      {"warn", "a", "warn"},
      {"TRACE", "a", "debug"},
      {"debug", "a", "debug"},
      {"Fatal", "a", "error"},
      {"error", "a", "error"},
      {"verbose", "a", "info"},
      {"", "a", "info"},
      {"", "sessions.rpc.event", "debug"},
      {"verbose", "sessions.rpc.event", "debug"},
      {"info", "sessions.rpc.event", "info"},
      {"", "Sessions.rpc.event", "info"},  // the target is compared exactly
      {"", " sessions.rpc.event", "info"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::normalize_log_level(c.level, c.target), c.expected) << "'" << c.level << "' " << c.target;
  }
}

TEST(CreateLog, BuildsTheEntryWithoutTouchingTheFile) {
  const auto e = core::create_log(" ERROR ", "dispatcher.tick.completed", "  spaced  ");
  EXPECT_EQ(e.id.rfind("log-", 0), 0u);
  EXPECT_EQ(e.level, "error");
  EXPECT_EQ(e.target, "dispatcher.tick.completed");
  EXPECT_EQ(e.message, "  spaced  ");
  EXPECT_FALSE(e.timestamp.empty());
}

TEST_F(RuntimeLog, TwoHundredAndFirstEntryDropsTheOldestFromMemoryOnly) {
  core::AppLog log(root_);
  for (int i = 1; i <= 201; ++i) log.log("info", "test.case", std::to_string(i));
  const auto in_memory = log.entries();
  ASSERT_EQ(in_memory.size(), 200u);
  EXPECT_EQ(in_memory.front().message, "201");
  EXPECT_EQ(in_memory.back().message, "2");
  const auto on_disk = read_all();
  ASSERT_EQ(on_disk.size(), 201u);
  EXPECT_EQ(on_disk.front().message, "1");
  EXPECT_EQ(on_disk.back(), in_memory.front());
}

// A read shares the list's storage: entries that come and go while it is held, or while it is being taken, must
// neither change what it holds nor show in it twice or with a gap.
TEST_F(RuntimeLog, AReadKeepsWhatTheListHeldWhileEntriesComeAndGo) {
  core::AppLog log(root_);
  for (int i = 1; i <= 150; ++i) log.log("info", "test.case", std::to_string(i));
  const core::LogEntries held = log.newest();
  const core::LogEntries newest_ten = log.newest(10);

  // Each read is a run of consecutive numbers, newest first, as long as the list was.
  auto check = [](const core::LogEntries& read) {
    std::vector<int> numbers;
    for (const auto& e : read) numbers.push_back(std::stoi(e.message));
    EXPECT_EQ(numbers.size(), read.size());
    EXPECT_EQ(numbers.size(), std::min<std::size_t>(core::app_log_memory_limit, numbers.empty() ? 0 : numbers[0]));
    for (std::size_t n = 1; n < numbers.size(); ++n) {
      if (numbers[n] != numbers[n - 1] - 1) {
        ADD_FAILURE() << "entry " << numbers[n] << " follows " << numbers[n - 1];
        return;
      }
    }
  };
  std::atomic<bool> writing{true};
  std::thread reader([&] {
    while (writing) check(log.newest());
  });
  for (int i = 151; i <= 700; ++i) log.log("info", "test.case", std::to_string(i));
  writing = false;
  reader.join();

  check(held);
  ASSERT_EQ(held.size(), 150u);
  EXPECT_EQ(held.begin()->message, "150");
  EXPECT_EQ(held.to_vector().back().message, "1");
  std::vector<std::string> ten;
  for (const auto& e : newest_ten) ten.push_back(e.message);
  EXPECT_EQ(ten, (std::vector<std::string>{"150", "149", "148", "147", "146", "145", "144", "143", "142", "141"}));
  check(log.newest());
  EXPECT_EQ(log.entries().front().message, "700");
  EXPECT_EQ(log.entries().back().message, "501");
  log.clear();
  EXPECT_TRUE(log.newest().empty());
  check(held);
}

TEST_F(RuntimeLog, StartUpEntriesGoInFrontOfTheNewestEntriesOfTheFile) {
  std::string text;
  for (int i = 1; i <= 250; ++i) text += line(entry(std::to_string(i)));
  write_raw(text);
  core::AppLog log(root_);
  log.load_recent();
  ASSERT_EQ(log.entries().size(), 200u);
  EXPECT_EQ(log.entries().front().message, "250");
  log.add(core::create_log("info", "session.backend", "B"));
  log.add(core::create_log("info", "app.bootstrap", "A"));
  const auto entries = log.entries();
  ASSERT_EQ(entries.size(), 200u);
  EXPECT_EQ(entries[0].message, "A");
  EXPECT_EQ(entries[1].message, "B");
  EXPECT_EQ(entries[2].message, "250");
  EXPECT_EQ(entries[199].message, "53");
  EXPECT_EQ(read_all().size(), 252u);
}

TEST_F(RuntimeLog, LoadsTheNewestEntriesNewestFirst) {
  auto missing = core::load_recent_runtime_log_entries(root_, 200);
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());

  write_raw(line(entry("1")) + "\n   \n" + line(entry("2")) + "\r\n\t\n" + line(entry("3")) + "\n");
  const auto recent = core::load_recent_runtime_log_entries(root_, 2);
  ASSERT_TRUE(recent.has_value()) << recent.error().text;
  EXPECT_EQ(messages(*recent), (std::vector<std::string>{"3", "2"}));
  EXPECT_EQ(messages(read_all()), (std::vector<std::string>{"1", "2", "3"}));
}

TEST_F(RuntimeLog, UndecodableLinesAreSkippedAndCounted) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> expected;
  };
  const std::string torn = line(entry("3")).substr(0, 20);
  const Case cases[] = {
      {"torn last line", line(entry("1")) + line(entry("2")) + torn, {"1", "2"}},
      {"bad middle line", line(entry("1")) + line(entry("2")) + "not json\n" + line(entry("4")), {"1", "2", "4"}},
      {"line lacking a key",
       line(entry("1")) + R"({"id":"x","level":"info","target":"t","message":"m"})"
                          "\n",
       {"1"}},
      {"invalid UTF-8", line(entry("1")) + "{\"id\":\"\xff\xfe\"}\n" + line(entry("3")), {"1", "3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_raw(c.text);
    const auto contents = core::parse_log_entries_from_path(path_);
    ASSERT_TRUE(contents.has_value()) << contents.error().text;
    EXPECT_EQ(messages(contents->entries), c.expected);
    EXPECT_EQ(contents->skipped_lines, 1u);
    const auto recent = core::load_recent_runtime_log_entries(root_, 200);
    ASSERT_TRUE(recent.has_value()) << recent.error().text;
    EXPECT_EQ(recent->size(), c.expected.size());
  }
}

TEST_F(RuntimeLog, AppendAfterATornLineStartsAFreshLine) {
  write_raw(line(entry("1")) + line(entry("2")).substr(0, 25));
  ASSERT_TRUE(core::append_runtime_log_entry(root_, entry("3")).has_value());
  const auto contents = core::parse_log_entries_from_path(path_);
  ASSERT_TRUE(contents.has_value());
  EXPECT_EQ(messages(contents->entries), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(contents->skipped_lines, 1u);
}

// Fills the file with `count - 1` entries so that appending one more leaves exactly `final_size` bytes.
class RuntimeLogSize : public RuntimeLog {
 protected:
  LogEntry fill_to(std::size_t count, std::size_t message_size, std::uintmax_t final_size, bool bad_line = false) {
    std::vector<LogEntry> prefix;
    for (std::size_t i = 0; i + 1 < count; ++i) prefix.push_back(entry(std::to_string(i)));
    const LogEntry last = entry("last");
    const std::string junk = bad_line ? "{not an entry\n" : "";
    std::uintmax_t size = line(last).size() + junk.size();
    for (auto& e : prefix) {
      e.message.resize(message_size, 'x');
      size += line(e).size();
    }
    EXPECT_LE(size, final_size);
    prefix.front().message.append(final_size - size, 'y');
    std::string text;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      text += line(prefix[i]);
      if (i == prefix.size() / 2) text += junk;
    }
    write_raw(text);
    return last;
  }
};

TEST_F(RuntimeLogSize, ExactlyTheLimitIsLeftAlone) {
  const auto last = fill_to(6000, 200, 2'000'000);
  const auto before = inode();
  ASSERT_TRUE(core::append_runtime_log_entry(root_, last).has_value());
  EXPECT_EQ(fs::file_size(path_), 2'000'000u);
  EXPECT_EQ(inode(), before);
  EXPECT_EQ(read_all().size(), 6000u);
}

TEST_F(RuntimeLogSize, OneByteOverKeepsTheLast5000Entries) {
  const auto last = fill_to(6000, 200, 2'000'001);
  ASSERT_TRUE(core::append_runtime_log_entry(root_, last).has_value());
  const auto entries = read_all();
  ASSERT_EQ(entries.size(), 5000u);
  EXPECT_EQ(entries.front().message.substr(0, 4), "1000");
  EXPECT_EQ(entries.back(), last);
  EXPECT_LE(fs::file_size(path_), 2'000'000u);
}

// Fewer than 5000 entries over the limit: the oldest go until the rest fit, so the file stays bounded by bytes.
TEST_F(RuntimeLogSize, OneByteOverWithFewerThan5000EntriesDropsTheOldestUntilTheRestFit) {
  const auto last = fill_to(4000, 400, 2'000'001);
  const auto before_entries = read_all();
  const auto before_inode = inode();
  ASSERT_TRUE(core::append_runtime_log_entry(root_, last).has_value());
  EXPECT_NE(inode(), before_inode);  // replaced by rename, not truncated in place
  std::vector<LogEntry> expected(before_entries.begin() + 1, before_entries.end());
  expected.push_back(last);
  EXPECT_EQ(read_all(), expected);
  EXPECT_LE(fs::file_size(path_), 2'000'000u);
}

TEST_F(RuntimeLog, LargeEntriesKeepTheFileBoundedByBytes) {
  const std::string filler(50'000, 'z');
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(core::append_runtime_log_entry(root_, entry(std::to_string(i) + filler)).has_value());
    EXPECT_LE(fs::file_size(path_), core::runtime_log_max_bytes);
  }
  const auto entries = read_all();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().message, "99" + filler);
}

TEST_F(RuntimeLogSize, ABadLineDoesNotStopTheTrim) {
  const auto last = fill_to(6000, 200, 2'000'001, /*bad_line=*/true);
  ASSERT_TRUE(core::append_runtime_log_entry(root_, last).has_value());
  const auto entries = read_all();  // also checks that the bad line is gone
  ASSERT_EQ(entries.size(), 5000u);
  EXPECT_EQ(entries.back(), last);
}

// The trim keeps the lines the log wrote itself as they stand; a line something else appended while the file was
// open is read like any line of a file the log did not write, and dropped when it is no entry.
TEST_F(RuntimeLog, ALineAnotherWriterAppendedIsReadByTheTrim) {
  const std::string filler(1000, 'f');
  // Enough lines to pass the limit by a few: the trim keeps nearly all of them, the torn line's place among them.
  const auto lines = static_cast<int>(core::runtime_log_max_bytes / line(entry("1000" + filler)).size()) + 5;
  const auto append = [&](int from, int to) {
    for (int i = from; i < to; ++i)
      ASSERT_TRUE(core::append_runtime_log_entry(root_, entry(std::to_string(i) + filler)).has_value());
  };
  append(1000, 1000 + lines / 2);
  std::ofstream(path_, std::ios::binary | std::ios::app) << "{\"id\":\"torn\n";
  append(1000 + lines / 2, 1000 + lines);
  const auto entries = read_all();  // also checks that the torn line is gone
  ASSERT_FALSE(entries.empty());
  EXPECT_GT(std::stoi(entries.front().message), 1000);
  EXPECT_LT(std::stoi(entries.front().message), 1000 + lines / 2);
  EXPECT_EQ(entries.back().message, std::to_string(999 + lines) + filler);
}

TEST_F(RuntimeLog, ClearWithoutAFileSucceedsAndTheNextEntryRecreatesIt) {
  ASSERT_TRUE(core::clear_runtime_logs(root_).has_value());
  core::AppLog log(root_ / "fresh");
  log.clear();
  log.log("info", "test.case", "one");
  EXPECT_TRUE(fs::exists(core::runtime_log_file_path(root_ / "fresh")));
  log.clear();
  EXPECT_TRUE(log.entries().empty());
  EXPECT_FALSE(fs::exists(core::runtime_log_file_path(root_ / "fresh")));
  log.log("info", "test.case", "two");
  ASSERT_EQ(log.entries().size(), 1u);
  const auto recent = core::load_recent_runtime_log_entries(root_ / "fresh", 200);
  ASSERT_TRUE(recent.has_value());
  EXPECT_EQ(messages(*recent), std::vector<std::string>{"two"});
}

// The file is kept open between lines and asked for its link count only when its kept size passes the limit or a
// second has gone by: one removed, or replaced by another under its name, gets the lines again from that check on,
// the line that found it included.
TEST_F(RuntimeLog, AFileRemovedOrReplacedBehindTheLogGetsTheLinesFromTheNextCheck) {
  core::AppLog log(root_);
  log.log("info", "test.case", "before");
  fs::remove(path_);
  // Over the limit: written again to a new file, which the size rule then empties (the entry alone is too large).
  log.log("info", "test.case", std::string(core::runtime_log_max_bytes, 'b'));
  log.log("info", "test.case", "after removal");
  EXPECT_EQ(messages(read_all()), std::vector<std::string>{"after removal"});

  const fs::path other = root_ / "other.jsonl";
  std::ofstream(other, std::ios::binary) << line(entry("outside"));
  fs::rename(other, path_);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  log.log("info", "test.case", "after replacement");
  EXPECT_EQ(messages(read_all()), (std::vector<std::string>{"outside", "after replacement"}));
}

TEST_F(RuntimeLog, FileErrorsNameThePath) {
  // A regular file where the storage root should be: the directory cannot be made.
  const fs::path blocked = root_ / "blocked";
  std::ofstream(blocked) << "x";
  const auto append = core::append_runtime_log_entry(blocked, entry("1"));
  ASSERT_FALSE(append.has_value());
  EXPECT_EQ(append.error().text.rfind(
                "Unable to create runtime log directory " + (blocked / "runtime/logs").string() + ": ", 0),
            0u)
      << append.error().text;

  // A directory where the file should be.
  fs::create_directories(path_);
  const auto open = core::append_runtime_log_entry(root_, entry("1"));
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error().text.rfind("Unable to open runtime log " + path_.string() + ": ", 0), 0u) << open.error().text;
  const auto clear = core::clear_runtime_logs(root_);
  ASSERT_FALSE(clear.has_value());
  EXPECT_EQ(clear.error().text.rfind("Unable to clear runtime log " + path_.string() + ": ", 0), 0u)
      << clear.error().text;

  // Logging through the app log still keeps the entry in memory.
  core::AppLog log(root_);
  log.log("warn", "test.case", "kept");
  ASSERT_EQ(log.entries().size(), 1u);
}

TEST_F(RuntimeLog, ConcurrentAppendsNeverMixLinesOrLoseEntriesAcrossTrims) {
  // Large entries so that the file passes the size limit and is rewritten while others append. How the threads
  // interleave depends on the machine (on two cores one thread may finish before another starts), so the test
  // states only what holds for every interleaving: each line whole and written once, and a trim drops only
  // entries older than every one it keeps. "Older" is read from a clock ticked before each call starts and after
  // it returns: an entry whose call returned before another's began must not outlive it.
  constexpr int threads = 8;
  constexpr int per_thread = 100;
  const std::string filler(3000, 'z');
  core::AppLog log(root_);
  std::atomic<long> clock{0};
  struct Span {
    long began = 0, returned = 0;
  };
  std::vector<std::vector<Span>> spans(threads, std::vector<Span>(per_thread));
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        spans[t][i].began = clock.fetch_add(1);
        log.log("info", "test.case", std::to_string(t) + ":" + std::to_string(i) + filler);
        spans[t][i].returned = clock.fetch_add(1);
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_GT(threads * per_thread * filler.size(), core::runtime_log_max_bytes);
  log.log("info", "test.case", "last");

  const auto entries = read_all();
  EXPECT_LE(fs::file_size(path_), core::runtime_log_max_bytes);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().message, "last");
  std::set<std::string> seen;
  std::vector<std::vector<int>> per(threads);
  std::vector<std::vector<bool>> kept(threads, std::vector<bool>(per_thread, false));
  for (std::size_t n = 0; n + 1 < entries.size(); ++n) {
    const auto& message = entries[n].message;
    EXPECT_TRUE(seen.insert(message).second) << message.substr(0, 12);
    const auto colon = message.find(':');
    ASSERT_NE(colon, std::string::npos) << message.substr(0, 12);
    ASSERT_GT(message.size(), filler.size() + colon);
    ASSERT_EQ(message.substr(message.size() - filler.size()), filler);
    const int t = std::stoi(message.substr(0, colon));
    const int i = std::stoi(message.substr(colon + 1, message.size() - filler.size() - colon - 1));
    ASSERT_TRUE(t >= 0 && t < threads && i >= 0 && i < per_thread) << message.substr(0, 12);
    per[t].push_back(i);
    kept[t][i] = true;
  }
  // Each thread's survivors are in its own order with no gap, and end with its last entry if any survive.
  for (int t = 0; t < threads; ++t) {
    for (std::size_t i = 1; i < per[t].size(); ++i) EXPECT_EQ(per[t][i], per[t][i - 1] + 1) << t;
    if (!per[t].empty()) {
      EXPECT_EQ(per[t].back(), per_thread - 1) << t;
    }
  }
  // The newest part survives: nothing that began after a kept entry had returned was dropped.
  long oldest_kept_return = std::numeric_limits<long>::max();
  for (int t = 0; t < threads; ++t)
    for (int i = 0; i < per_thread; ++i)
      if (kept[t][i]) oldest_kept_return = std::min(oldest_kept_return, spans[t][i].returned);
  for (int t = 0; t < threads; ++t)
    for (int i = 0; i < per_thread; ++i)
      if (spans[t][i].began > oldest_kept_return) {
        EXPECT_TRUE(kept[t][i]) << t << ":" << i;
      }
  // A trim keeps what fits its byte limit, so far more than a few entries survive whatever the interleaving.
  EXPECT_GT(entries.size(), core::runtime_log_max_bytes / (filler.size() + 400) / 2);
  EXPECT_EQ(log.entries().size(), core::app_log_memory_limit);
  EXPECT_EQ(log.entries().front().message, "last");
}

// Processes share the file with the threads of this one: every line whole and written once, each writer's in its
// own order.
TEST_F(RuntimeLog, AppendsFromSeveralProcessesAndThreadsNeverMixOrGoMissing) {
  constexpr int writers = 4;  // processes, and as many threads here
  constexpr int per_writer = 300;
  const std::string filler(150, 'p');
  const auto message = [&](int writer, int i) { return std::to_string(writer) + ":" + std::to_string(i) + filler; };
  // The children start on a byte each and report how they ended on another pipe: the process may reap children
  // of its own accord (a reaper of earlier tests), so their exit status is not relied on.
  int start[2];
  int done[2];
  ASSERT_EQ(::pipe(start), 0);
  ASSERT_EQ(::pipe(done), 0);
  std::vector<pid_t> children;
  for (int w = 0; w < writers; ++w) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      char go = 0;
      char ended = 'y';
      if (::read(start[0], &go, 1) != 1) ::_exit(2);
      for (int i = 0; i < per_writer && ended == 'y'; ++i)
        if (!core::append_runtime_log_entry(root_, entry(message(w, i)))) ended = 'n';
      ::_exit(::write(done[1], &ended, 1) == 1 ? 0 : 1);
    }
    children.push_back(child);
  }
  core::AppLog log(root_);
  std::vector<std::thread> threads;
  for (int w = writers; w < 2 * writers; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < per_writer; ++i) log.log("info", "test.case", message(w, i));
    });
  ASSERT_EQ(::write(start[1], std::string(writers, 'g').data(), writers), writers);
  for (auto& t : threads) t.join();
  // Only the children hold the reporting end now: one that died unreported ends the read.
  ::close(done[1]);
  std::string ended(writers, ' ');
  for (std::size_t got = 0; got < ended.size();) {
    const ssize_t n = ::read(done[0], ended.data() + got, ended.size() - got);
    ASSERT_GT(n, 0);
    got += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(ended, std::string(writers, 'y'));
  for (const pid_t child : children) (void)::waitpid(child, nullptr, 0);
  for (const int fd : {start[0], start[1], done[0]}) ::close(fd);

  std::vector<int> next(2 * writers, 0);
  const auto entries = read_all();
  for (const auto& e : entries) {
    const int w = std::stoi(e.message.substr(0, e.message.find(':')));
    ASSERT_TRUE(w >= 0 && w < 2 * writers) << e.message.substr(0, 12);
    EXPECT_EQ(e.message, message(w, next[w]++));
  }
  EXPECT_EQ(entries.size(), std::size_t{2 * writers * per_writer});
}

// The application's log resolves the storage root at each write: a root changed between two writes gets the next.
TEST_F(RuntimeLog, TheApplicationsLogFollowsTheStorageRoot) {
  const char* before = std::getenv("TESSELLAR_STORAGE_ROOT");
  const std::optional<std::string> kept = before ? std::optional<std::string>(before) : std::nullopt;
  core::AppLog log;
  for (const auto* name : {"a", "b", "a"}) {
    ::setenv("TESSELLAR_STORAGE_ROOT", (root_ / name).c_str(), 1);
    log.log("info", "test.case", name);
  }
  if (kept) {
    ::setenv("TESSELLAR_STORAGE_ROOT", kept->c_str(), 1);
  } else {
    ::unsetenv("TESSELLAR_STORAGE_ROOT");
  }
  const auto in = [&](const char* name) {
    auto contents = core::parse_log_entries_from_path(core::runtime_log_file_path(root_ / name));
    return contents ? messages(contents->entries) : std::vector<std::string>{contents.error().text};
  };
  EXPECT_EQ(in("a"), (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(in("b"), std::vector<std::string>{"b"});
}

// What any caller can send at will pushes out only its own kind: refusals of known actors never push out a grant,
// and refusals of callers that proved no identity push out neither.
TEST_F(RuntimeLog, AFloodOfOneKindOfAuditEntryPushesOutOnlyThatKind) {
  const LogEntry grant{"log-grant", "info", "auth.audit",
                       "action=update_agent actor=agent:a permission=agents.update object=a outcome=success", "t0"};
  // Its object names the unauthenticated actor: the actor is read where the line puts it.
  const LogEntry refused{"log-refused", "info", "auth.audit",
                         "action=update_agent actor=agent:a permission=tasks.delete object=x actor=unauthenticated "
                         "outcome=denied",
                         "t0"};
  ASSERT_TRUE(core::append_audit_log_entry(root_, grant));
  ASSERT_TRUE(core::append_audit_log_entry(root_, refused));
  const std::string padding(100000, 'p');
  struct Flood {
    std::string name, actor;
  };
  for (const Flood& flood : {Flood{"noise", "unauthenticated"}, Flood{"refusal", "agent:a"}}) {
    SCOPED_TRACE(flood.name);
    for (int i = 0; i < 200; ++i) {
      const LogEntry refusal{"log-" + flood.name + "-" + std::to_string(i), "info", "auth.audit",
                             "action=bridge.invoke actor=" + flood.actor +
                                 " permission=none object=" + std::to_string(i) + padding + " outcome=denied",
                             "t1"};
      ASSERT_TRUE(core::append_audit_log_entry(root_, refusal));
    }
    EXPECT_LE(fs::file_size(core::audit_log_file_path(root_)), core::audit_log_max_bytes);
    auto kept = core::load_recent_audit_log_entries(root_, 1000000);
    ASSERT_TRUE(kept);
    // The newest of the flood are there, the oldest went; the grant and the earlier refusal stayed.
    ASSERT_FALSE(kept->empty());
    EXPECT_EQ(kept->front().id, "log-" + flood.name + "-199");
    std::set<std::string> ids;
    for (const auto& entry : *kept) ids.insert(entry.id);
    EXPECT_FALSE(ids.contains("log-" + flood.name + "-0"));
    EXPECT_TRUE(ids.contains("log-grant"));
    if (flood.name == "noise") {
      EXPECT_TRUE(ids.contains("log-refused"));
    }
  }
  // The runtime log never saw any of it.
  EXPECT_FALSE(fs::exists(path_));
}

// Each actor has its share of each kind: one agent's flood of varied lines, records or refusals, pushes out none of
// another agent's, the user's or the supervisor's; its own older lines become a count line naming it.
TEST_F(RuntimeLog, OneActorsFloodKeepsToItsOwnShareOfItsKind) {
  const std::string padding(100000, 'p');
  for (const std::string outcome : {"success", "denied"}) {
    SCOPED_TRACE(outcome);
    const std::vector<std::string> others = {"user:desktop-user", "unknown", "agent:agent-supervisor", "agent:quiet"};
    for (const auto& actor : others) {
      const LogEntry line{
          "log-" + outcome + actor, "info", "auth.audit",
          "action=create_task actor=" + actor + " permission=none object=" + actor + " outcome=" + outcome, "t0"};
      ASSERT_TRUE(core::append_audit_log_entry(root_, line));
    }
    for (int i = 0; i < 200; ++i) {
      const LogEntry noise{"log-noise-" + outcome + std::to_string(i), "info", "auth.audit",
                           "action=create_task actor=agent:noisy permission=none object=" + std::to_string(i) +
                               padding + " outcome=" + outcome,
                           "t" + std::to_string(i + 1)};
      ASSERT_TRUE(core::append_audit_log_entry(root_, noise));
    }
    EXPECT_LE(fs::file_size(core::audit_log_file_path(root_)), core::audit_log_max_bytes);
    auto kept = core::load_recent_audit_log_entries(root_, 1000000);
    ASSERT_TRUE(kept);
    std::set<std::string> ids;
    std::size_t counted = 0;
    for (const auto& entry : *kept) {
      ids.insert(entry.id);
      if (entry.id.starts_with("log-noise-" + outcome) && !entry.message.starts_with("action=audit.collapsed"))
        ++counted;
      const std::string collapsed =
          "action=audit.collapsed actor=agent:noisy permission=none object=none outcome=" + outcome + " repeated=";
      if (entry.message.starts_with(collapsed)) {
        counted += std::stoul(entry.message.substr(collapsed.size()));
        EXPECT_TRUE(entry.message.ends_with(" first=t1")) << entry.message;
      }
    }
    for (const auto& actor : others) EXPECT_TRUE(ids.contains("log-" + outcome + actor)) << actor;
    EXPECT_TRUE(ids.contains("log-noise-" + outcome + "199"));
    EXPECT_FALSE(ids.contains("log-noise-" + outcome + "0"));
    // Every noisy line is still counted: kept or in the count line.
    EXPECT_EQ(counted, 200u);
  }
}

// Identical entries become one that counts them: a run of no-op updates keeps its first time, and more of them later
// add to the count, while the grant before them stays.
TEST_F(RuntimeLog, IdenticalAuditEntriesCollapseIntoOneThatCountsThem) {
  const LogEntry grant{"log-grant", "info", "auth.audit",
                       "action=create_role actor=agent:a permission=roles.create object=r outcome=success", "t0"};
  ASSERT_TRUE(core::append_audit_log_entry(root_, grant));
  const std::string same =
      "action=update_agent actor=agent:a permission=agents.update object=" + std::string(100000, 'b') +
      " outcome=success";
  int written = 0;
  const auto repeat = [&](int times) {
    for (int i = 0; i < times; ++i, ++written) {
      const LogEntry entry{"log-same-" + std::to_string(written), "info", "auth.audit", same,
                           "t" + std::to_string(written + 1)};
      ASSERT_TRUE(core::append_audit_log_entry(root_, entry));
    }
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    repeat(200);
    auto kept = core::load_recent_audit_log_entries(root_, 1000000);
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->back().id, "log-grant");
    // The count over the file: the collapsed entry's, and the lines written since the last rewrite.
    std::size_t counted = 0;
    for (const auto& entry : *kept) {
      if (entry.message == same) ++counted;
      if (entry.message.starts_with(same + " repeated=")) {
        EXPECT_EQ(entry.message.substr(entry.message.rfind(" first=")), " first=t1");
        counted += std::stoul(entry.message.substr(same.size() + 10));
      }
    }
    EXPECT_EQ(counted, static_cast<std::size_t>(written));
    EXPECT_LT(kept->size(), 200u);
  }
}

// An actor within its share keeps its lines as they were written, identical ones too, while an actor over its share
// is the one collapsed: its lines are made one and counted. The actors write side by side, one line each in turn.
TEST_F(RuntimeLog, TheActorOverItsShareIsCollapsedAndTheOneWithinItKeepsItsLinesWhole) {
  struct Writer {
    std::string actor;
    std::string outcome;
    int lines = 0;
    bool varied = false;  // each line on an object of its own
    bool large = false;   // lines large enough to fill the limit
    bool collapsed = false;
  };
  struct Case {
    std::string name;
    std::vector<Writer> writers;
  };
  const std::vector<Case> cases = {
      {"a flood beside a quiet actor",
       {{"agent:flood", "denied", 200, true, true, true}, {"agent:quiet", "denied", 50, false, false, false}}},
      {"two floods beside a quiet actor",
       {{"agent:flood-a", "denied", 200, true, true, true},
        {"agent:flood-b", "denied", 200, true, true, true},
        {"agent:quiet", "denied", 50, false, false, false}}},
      {"the user's repeated saves beside a flood",
       {{"user:desktop-user", "success", 40, false, true, true}, {"agent:flood", "success", 200, true, true, true}}},
      {"a quiet actor alone in its kind",
       {{"agent:busy", "success", 200, true, true, true}, {"agent:quiet", "denied", 50, false, false, false}}},
  };
  const std::string padding(100000, 'p');
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const auto& test = cases[c];
    SCOPED_TRACE(test.name);
    // A root of its own: the log keeps its file open, and would append to one removed behind it for a second.
    const fs::path root = root_ / std::to_string(c);
    const auto message = [&](const Writer& writer, int i) {
      return "action=update_task actor=" + writer.actor +
             " permission=tasks.update object=" + (writer.varied ? std::to_string(i) : "task-1") +
             (writer.large ? padding : "") + " outcome=" + writer.outcome;
    };
    int most = 0;
    for (const auto& writer : test.writers) most = std::max(most, writer.lines);
    for (int i = 0; i < most; ++i) {
      for (const auto& writer : test.writers) {
        if (i >= writer.lines) continue;
        const LogEntry line{"log-" + writer.actor + "-" + std::to_string(i), "info", "auth.audit", message(writer, i),
                            "t" + std::to_string(i)};
        ASSERT_TRUE(core::append_audit_log_entry(root, line));
      }
    }
    EXPECT_LE(fs::file_size(core::audit_log_file_path(root)), core::audit_log_max_bytes);
    auto kept = core::load_recent_audit_log_entries(root, 1000000);
    ASSERT_TRUE(kept);
    std::vector<std::size_t> whole_floods;
    for (const auto& writer : test.writers) {
      SCOPED_TRACE(writer.actor);
      std::size_t whole = 0;
      std::size_t counted = 0;
      bool newest = false;
      for (const auto& entry : *kept) {
        if (entry.message.find(" actor=" + writer.actor + " ") == std::string::npos) continue;
        const auto repeated = entry.message.find(" repeated=");
        if (repeated == std::string::npos) {
          EXPECT_EQ(entry.id, "log-" + writer.actor + "-" + entry.timestamp.substr(1)) << "a line changed";
          EXPECT_EQ(entry.message, message(writer, std::stoi(entry.timestamp.substr(1))));
          ++whole;
          ++counted;
        } else {
          counted += std::stoul(entry.message.substr(repeated + 10));
          EXPECT_TRUE(entry.message.ends_with(" first=t0")) << entry.message;
        }
        newest = newest || entry.id == "log-" + writer.actor + "-" + std::to_string(writer.lines - 1);
      }
      EXPECT_EQ(counted, static_cast<std::size_t>(writer.lines));
      EXPECT_TRUE(newest);
      if (writer.collapsed) {
        EXPECT_LT(whole, static_cast<std::size_t>(writer.lines));
        if (writer.varied) whole_floods.push_back(whole);
      } else {
        EXPECT_EQ(whole, static_cast<std::size_t>(writer.lines));
      }
    }
    // Floods of varied lines side by side share alike.
    if (whole_floods.size() == 2) {
      EXPECT_LE(std::max(whole_floods[0], whole_floods[1]) - std::min(whole_floods[0], whole_floods[1]), 2u);
    }
  }
}

}  // namespace
