/*
 * Exercises the per-session diagnostic log, a file of one JSON event per line under the storage
 * root. Tests append through the public functions and then look at the result twice over: as raw
 * lines, to see what is on disk, and through the tolerant reader, which returns the events plus
 * the lines it had to skip. They cover which ids have a log, the dropping of repeats, the cap on
 * events, damaged lines, and writers that run at once or are killed midway.
 */
#include "pi/session_diagnostics.hpp"
#include "json/tree_text.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <vector>

#include "json/api.hpp"
#include "pi_test_support.hpp"

namespace tessellar::pi {
namespace {
namespace fs = std::filesystem;
using records::SessionDiagnosticEvent;

constexpr const char* kSession = "11111111-2222-4333-8444-555555555555";

// All fields but the message are fixed, so two events with the same message count as repeats.
// Tests that need separate lines must pass different messages.
SessionDiagnosticEvent event(std::string message) {
  SessionDiagnosticEvent e;
  e.timestamp = "2026-01-01T00:00:00+00:00";
  e.level = "warning";
  e.code = "request.stderr";
  e.session_id = kSession;
  e.message = std::move(message);
  return e;
}

// Gives the lines unparsed, damaged ones included; a missing file gives an empty vector.
std::vector<std::string> diagnostics_lines_of(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> messages(const records::TolerantList<SessionDiagnosticEvent>& log) {
  std::vector<std::string> out;
  for (const auto& e : log.items) out.push_back(e.message);
  return out;
}

class SessionDiagnosticsTest : public testing::PiStorageTest {
 protected:
  // Dereferencing without a check relies on kSession being a plain file name, which has a log
  // path.
  fs::path log() const { return *session_diagnostic_log_path_for_root(root_, kSession); }
  void append(const SessionDiagnosticEvent& e) {
    auto appended = append_session_diagnostic_event(root_, e);
    ASSERT_TRUE(appended) << appended.error().text;
  }
  // A fatal assertion cannot be used in a function that returns a value, so a failed read is
  // recorded and an empty list is returned.
  records::TolerantList<SessionDiagnosticEvent> read() {
    auto read = read_session_diagnostic_events_from_path(log());
    EXPECT_TRUE(read) << read.error().text;
    return read ? *read : records::TolerantList<SessionDiagnosticEvent>{};
  }
};

TEST_F(SessionDiagnosticsTest, OnlyAPlainFileNameHasALog) {
  // The last id is given with its length, since a plain literal would end at the NUL and pass as
  // the valid name "a".
  const std::pair<std::string_view, bool> cases[] = {
      {kSession, true},
      {"a.b", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {std::string_view("a\0b", 3), false},
  };
  for (const auto& [id, has_log] : cases) {
    SCOPED_TRACE(std::string(id));
    const auto path = session_diagnostic_log_path_for_root(root_, id);
    EXPECT_EQ(path.has_value(), has_log);
    if (has_log) {
      EXPECT_EQ(*path, root_ / "runtime" / "session-diagnostics" / (std::string(id) + ".jsonl"));
    }
    if (!has_log) {
      SessionDiagnosticEvent e = event("m");
      e.session_id = std::string(id);
      EXPECT_FALSE(append_session_diagnostic_event(root_, e));
    }
  }
  // Neither working out a path nor a refused append may create the directory.
  EXPECT_FALSE(fs::exists(root_ / "runtime" / "session-diagnostics"));
}

TEST_F(SessionDiagnosticsTest, AppendsStampRepeatsAndAreReadBackInOrder) {
  EXPECT_TRUE(read().items.empty());  // no log yet is no error

  records::SessionContextResolution derived{records::SessionContextResolutionStatus::derived, "percent_missing"};
  auto appended =
      append_session_diagnostic(kSession, "info", "stats.context_usage_percent_derived", "derived", std::nullopt,
                                json::JsonValue(nlohmann::json{{"totalMessages", 3}}), derived);
  ASSERT_TRUE(appended) << appended.error().text;
  auto lines = diagnostics_lines_of(log());
  ASSERT_EQ(lines.size(), 1u);
  const auto first = json::parse_tree(lines[0]);
  EXPECT_EQ(first["runId"], nullptr);
  EXPECT_EQ(first["details"], (nlohmann::json{{"totalMessages", 3}}));
  EXPECT_EQ(first["contextResolution"], (nlohmann::json{{"status", "derived"}, {"reason", "percent_missing"}}));
  // The time is stamped during the call, so only the century can be checked.
  EXPECT_TRUE(first["timestamp"].get<std::string>().starts_with("20"));

  // A repeat of the newest event is written once, whatever its time; A, B, A is three lines.
  auto a = event("A");
  append(a);
  a.timestamp = "2027-01-01T00:00:00+00:00";
  append(a);
  append(event("B"));
  append(a);
  lines = diagnostics_lines_of(log());
  // Five appends give four lines: derived, A, B, A. The second A differed from the newest event
  // only in its time, while the last one followed B.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1].find("contextResolution"), std::string::npos);  // left out when none
  EXPECT_EQ(messages(read()), (std::vector<std::string>{"derived", "A", "B", "A"}));
}

TEST_F(SessionDiagnosticsTest, TrimmingKeepsTheNewest200Events) {
  // Events 0 to 200 are one more than the cap, so 0 drops out.
  for (int i = 0; i < 201; ++i) append(event(std::to_string(i)));
  auto kept = messages(read());
  ASSERT_EQ(kept.size(), 200u);
  EXPECT_EQ(kept.front(), "1");
  EXPECT_EQ(kept.back(), "200");

  // An unreadable line among the kept events stays until the cap reaches it, and does not count as one.
  auto lines = diagnostics_lines_of(log());
  // The file now holds 1, 2, the damaged line, 3 and so on up to 200. Appending 201 drops 1 and
  // appending 202 drops 2, which brings the damaged line to the top. Appending 203 drops 3 and the
  // damaged line before it, leaving 4 as the oldest.
  lines.insert(lines.begin() + 2, "{\"timestamp\": garbage");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the next append reads it.
  std::ofstream(log(), std::ios::trunc) << [&] {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    return text;
  }();
  append(event("201"));
  append(event("202"));
  auto after = read();
  EXPECT_EQ(after.items.size(), 200u);
  EXPECT_EQ(after.items.front().message, "3");
  ASSERT_EQ(after.skipped.size(), 1u);
  EXPECT_EQ(after.skipped[0].index, 1u);  // now the first line: the events before it were trimmed
  append(event("203"));
  after = read();
  EXPECT_TRUE(after.skipped.empty());
  EXPECT_EQ(after.items.front().message, "4");
}

TEST_F(SessionDiagnosticsTest, AnUnreadableLineIsSkippedCountedAndKeptWhileAppendsGoOn) {
  // Nothing has been appended yet, so the log's directory does not exist.
  fs::create_directories(log().parent_path());
  const std::string cut = json::to_text(event("second")).substr(0, 30);
  std::ofstream(log()) << json::to_text(event("first")) << "\n\n"
                       << cut << "\n"
                       << json::to_text(event("third")) << "\n";

  auto before = read();
  EXPECT_EQ(messages(before), (std::vector<std::string>{"first", "third"}));
  ASSERT_EQ(before.skipped.size(), 1u);
  // Indexes count from 1 and include the blank second line, which is not itself reported as
  // skipped.
  EXPECT_EQ(before.skipped[0].index, 3u);

  append(event("fourth"));
  const auto lines = diagnostics_lines_of(log());
  // The append rewrote five lines as four: first, the cut line, third and fourth. Only the blank
  // line is gone.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], cut);  // written back as it was: nothing already there is lost
  auto after = read();
  EXPECT_EQ(messages(after), (std::vector<std::string>{"first", "third", "fourth"}));
  EXPECT_EQ(after.skipped.size(), 1u);
}

TEST_F(SessionDiagnosticsTest, ConcurrentAppendsFromThreadsAndProcessesAllSurvive) {
  constexpr int kWriters = 6, kEach = 25;  // 150 events, under the cap
  // Reports failure by its return value because it also runs in forked children, where a failed
  // assertion would not reach the parent's test result.
  auto write_all = [this](int writer) {
    for (int i = 0; i < kEach; ++i) {
      if (!append_session_diagnostic_event(root_, event(std::to_string(writer) + "-" + std::to_string(i))))
        return false;
    }
    return true;
  };
  std::vector<pid_t> children;
  // The children are forked before any thread starts. A fork copies only the calling thread, so a
  // lock held by another one would stay locked in the child.
  for (int writer = 0; writer < 2; ++writer) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // _exit ends the child without running the parent's exit handlers or the rest of the test.
    if (pid == 0) ::_exit(write_all(writer) ? 0 : 1);
    children.push_back(pid);
  }
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int writer = 2; writer < kWriters; ++writer) {
    // The writer number is captured by value because the loop changes it while threads run.
    threads.emplace_back([&, writer] { failures += write_all(writer) ? 0 : 1; });
  }
  for (auto& t : threads) t.join();
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(failures, 0);

  const auto log_read = read();
  EXPECT_TRUE(log_read.skipped.empty());
  const auto all = messages(log_read);
  const std::set<std::string> seen(all.begin(), all.end());
  // Messages run from "0-0" to "5-24", all different, so none is dropped as a repeat. A count of 6
  // * 25 = 150 with as many distinct messages rules out both lost and doubled events.
  ASSERT_EQ(log_read.items.size(), static_cast<std::size_t>(kWriters * kEach));
  EXPECT_EQ(seen.size(), log_read.items.size());
}

TEST_F(SessionDiagnosticsTest, AWriterKilledMidAppendLosesNothingWritten) {
  append(event("before"));
  // A temporary file left by an earlier writer that died before its rename is no part of the log.
  std::ofstream(log().parent_path() / ("." + log().filename().string() + ".tmp-99999-0")) << "{\"timestamp\":";

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Numbers wrap from 149 to 0, so neighbouring messages differ and none is dropped as a repeat.
    for (int i = 0;; ++i) (void)append_session_diagnostic_event(root_, event(std::to_string(i % 150)));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ::kill(pid, SIGKILL);
  int status = 0;
  // Reaping the child first makes sure that it no longer writes when the log is read.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);

  // Whatever the moment of the kill, the log is a whole earlier version: every line reads, in order.
  auto killed = read();
  EXPECT_TRUE(killed.skipped.empty());
  ASSERT_FALSE(killed.items.empty());
  // Below the cap nothing has been trimmed, so the first event must still be there. At the cap it
  // may have gone.
  if (killed.items.size() < kMaxSessionDiagnosticEvents) {
    EXPECT_EQ(killed.items.front().message, "before");
  }
  for (std::size_t i = 1; i < killed.items.size(); ++i) {
    // Two predecessors have no successor one higher: "before" is not a number, and 149 is followed
    // by 0. Elsewhere 57 must be followed by 58, so a gap means a lost event.
    if (killed.items[i - 1].message == "before" || killed.items[i - 1].message == "149") continue;
    EXPECT_EQ(std::stoi(killed.items[i].message), std::stoi(killed.items[i - 1].message) + 1);
  }
  const auto count = killed.items.size();
  append(event("after"));
  auto after = read();
  // A log of 40 events grows to 41, while one already at the cap keeps its size and loses its
  // oldest event.
  EXPECT_EQ(after.items.size(), std::min<std::size_t>(count + 1, kMaxSessionDiagnosticEvents));
  EXPECT_EQ(after.items.back().message, "after");
}

}  // namespace
}  // namespace tessellar::pi
