/*
 * Tests the marker files that say which process has a session open in a terminal. A marker counts
 * only while its owner lives, which is judged by pid and process start time together, and reading
 * a stale one deletes its file. The tests use their own pid as a living owner and a finished
 * child's pid as a dead one. Claims, refusals and broken files are checked next, and finally the
 * agent commands, which see the markers through an installed probe.
 */
#include "sessions/terminal_attachments.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include "access/access_commands.hpp"
#include "core/app_state.hpp"
#include "core/session_tracking.hpp"
#include "json/api.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "sessions_test_support.hpp"

namespace tessellar::sessions {
namespace {

class TerminalAttachmentsTest : public testing::SessionsDbTest {
 protected:
  static std::uint32_t self() { return static_cast<std::uint32_t>(::getpid()); }
  // The pid of a child that has exited and been reaped.
  static std::uint32_t dead_pid() {
    const pid_t child = ::fork();
    // _exit leaves the child without running exit handlers or flushing output buffers it shares by
    // copy with the test process.
    if (child == 0) ::_exit(0);
    // Until the parent has waited, the finished child remains as a zombie and its pid still counts
    // as existing.
    int status = 0;
    ::waitpid(child, &status, 0);
    return static_cast<std::uint32_t>(child);
  }
  // Writes the record directly instead of claiming it, so that a test can choose any owner and
  // start time, even impossible ones.
  void put_marker(const std::string& id, std::uint32_t pid, std::optional<std::uint64_t> start) {
    records::SessionAttachmentRecord record{id, "desktop-agent-terminal", pid, std::nullopt, "t", "t", start};
    auto written = write_attachment_record(root_, record);
    ASSERT_TRUE(written) << written.error().text;
  }
};

TEST_F(TerminalAttachmentsTest, StaleMarkersAreRemovedOnRead) {
  struct Case {
    std::string name;
    std::uint32_t pid;
    std::optional<std::uint64_t> start;
    bool live;
  };
  const auto own_start = platform::process_start_time(static_cast<int>(self()));
  // The table below dereferences this value, so the test cannot go on without it.
  ASSERT_TRUE(own_start);
  // In the last case the pid is alive, but the start time is off by one. That alone must be enough
  // to treat the owner as a different process.
  const std::vector<Case> cases{
      {"owned by this process", self(), own_start, true},
      {"pid 0", 0, std::nullopt, false},
      {"owner has exited", dead_pid(), std::nullopt, false},
      {"pid reused by another process", self(), *own_start + 1, false},
  };
  // Every case uses s-1. The live marker left by the first case is replaced by the next write.
  for (const auto& c : cases) {
    put_marker("s-1", c.pid, c.start);
    auto attached = session_terminal_attached("s-1");
    ASSERT_TRUE(attached) << c.name << ": " << attached.error().text;
    EXPECT_EQ(*attached, c.live) << c.name;
    EXPECT_EQ(std::filesystem::exists(attachment_path(root_, "s-1")), c.live) << c.name;
  }
}

TEST_F(TerminalAttachmentsTest, ClaimRefusalSharedKeysAndBrokenFiles) {
  // Surrounding spaces are trimmed from the surface, and a label of spaces only is stored as no
  // label.
  ASSERT_TRUE(claim_session_terminal_attachment("a.b", "  desktop-agent-terminal ", std::string("   "), self()));
  auto stored = load_attachment_record(root_, "a.b");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->label, std::nullopt);
  EXPECT_EQ((*stored)->surface, "desktop-agent-terminal");
  // The refusal holds even for the process that already owns the marker: claiming is not a
  // renewal. The message names the surface that is stored, not "other".
  auto again = claim_session_terminal_attachment("a.b", "other", std::string("x"), self());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "Session a.b is already attached via desktop-agent-terminal.");

  // "a_b" shares the file key: the marker reads as none for it and that read removes it.
  auto other = load_attachment_record(root_, "a_b");
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
  EXPECT_FALSE(std::filesystem::exists(attachment_path(root_, "a.b")));

  ASSERT_TRUE(claim_session_terminal_attachment("s-2", "desktop-agent-terminal", std::string(" win-1 "), self()));
  auto refused = claim_session_terminal_attachment("s-2", "desktop-agent-terminal", std::nullopt, self());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Session s-2 is already attached via desktop-agent-terminal (win-1).");
  auto read = platform::read_file(attachment_path(root_, "s-2"));
  ASSERT_TRUE(read);
  const std::string text = *read;
  // Fixes the layout of the file: two spaces of indent, and sessionId directly before surface.
  EXPECT_NE(text.find("\n  \"sessionId\": \"s-2\",\n  \"surface\""), std::string::npos) << text;

  testing::write_file(attachment_path(root_, "s-3"), "{not json");
  // Unreadable JSON is reported as an error, neither treated as detached nor removed. Clearing,
  // below, succeeds on it nevertheless.
  auto broken = session_terminal_attached("s-3");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text.starts_with("Unable to parse session attachment marker " +
                                              attachment_path(root_, "s-3").string() + ": "));
  EXPECT_TRUE(clear_session_terminal_attachment("s-3"));
  EXPECT_TRUE(clear_session_terminal_attachment("s-3"));  // no marker is no error
}

TEST_F(TerminalAttachmentsTest, AgentCommandsSeeMarkersOfOtherProcesses) {
  core::AppState state(nullptr, root_ / "logs");
  // No probe is installed yet, and the command answers false rather than failing.
  auto before = access::commands::session_has_terminal_attachment(state, "s-4");
  ASSERT_TRUE(before);
  EXPECT_FALSE(*before);
  // From here on the command asks the marker files, so a marker written without any entry in this
  // state is found.
  state.services().terminal_attachment_probe = terminal_attachment_probe();
  put_marker("s-4", self(), platform::process_start_time(static_cast<int>(self())));
  auto after = access::commands::session_has_terminal_attachment(state, "s-4");
  ASSERT_TRUE(after) << after.error().text;
  EXPECT_TRUE(*after);
}

}  // namespace
}  // namespace tessellar::sessions
