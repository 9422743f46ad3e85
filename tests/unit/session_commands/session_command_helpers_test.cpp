// The small decisions of the session commands: the send mode and its streaming hint, the delivery's log line, the
// run id, the stop note, whether an interrupted prompt is written back, the retry of a locked insert and the
// reload refusal that means "restart instead".
#include <gtest/gtest.h>

#include <vector>

#include "records/sessions.hpp"
#include "session_commands/session_command_helpers.hpp"

namespace tessellar::session_commands {
namespace {

using std::chrono::milliseconds;

// The text is trimmed before it is matched, and absent or blank text means standard. Matching is
// case-sensitive, so "Queue" is refused although " queue " is accepted.
TEST(SessionCommandHelpers, SendModesAndTheirStreamingHints) {
  struct Row {
    std::optional<std::string> text;
    std::optional<SessionSendMode> mode;  // none: refused
    std::string_view idle_hint, busy_hint;
    // Read for refused rows only, where the error quotes the text without its outer spaces: "
    // steer " is reported as "steer". The default lets accepted rows leave it out.
    std::string trimmed = {};
  };
  const std::vector<Row> rows = {
      {std::nullopt, SessionSendMode::standard, "steer", "follow_up"},
      {"  ", SessionSendMode::standard, "steer", "follow_up"},
      {"default", SessionSendMode::standard, "steer", "follow_up"},
      {" queue ", SessionSendMode::queue, "follow_up", "follow_up"},
      {"interrupt", SessionSendMode::interrupt, "steer", "steer"},
      {"Queue", std::nullopt, "", "", "Queue"},
      {" steer ", std::nullopt, "", "", "steer"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text.value_or("<none>"));
    auto mode = parse_send_mode(row.text);
    // A refused row ends here, since there is no mode to ask a hint for.
    if (!row.mode) {
      ASSERT_FALSE(mode);
      EXPECT_EQ(mode.error().text, "Unsupported session send mode: " + row.trimmed);
      continue;
    }
    ASSERT_TRUE(mode) << mode.error().text;
    EXPECT_EQ(*mode, *row.mode);
    // The flag says whether the session is busy. Only standard changes with it, from steer to
    // follow_up; queue and interrupt give the same hint either way.
    EXPECT_EQ(streaming_hint(*mode, false), row.idle_hint);
    EXPECT_EQ(streaming_hint(*mode, true), row.busy_hint);
  }
}

TEST(SessionCommandHelpers, DeliveryLinesRunIdsAndStopNotes) {
  EXPECT_EQ(describe_session_delivery_mode("steer", "s1").target, "sessions.message.steer");
  EXPECT_EQ(describe_session_delivery_mode("steer", "s1").message,
            "Queued interrupt steer message for live pi RPC session s1");
  EXPECT_EQ(describe_session_delivery_mode("follow_up", "s1").message,
            "Queued follow-up message for live pi RPC session s1");
  EXPECT_EQ(describe_session_delivery_mode("prompt", "s1").target, "sessions.message.start");
  EXPECT_EQ(describe_session_delivery_mode("prompt", "s1").message, "Sent prompt to live pi RPC session s1");

  EXPECT_EQ(resolve_run_id(std::string(" run-7 ")), "run-7");
  // Absent and blank ids are treated alike: both get a generated one.
  for (const auto& none : {std::optional<std::string>(), std::optional<std::string>("  ")}) {
    const std::string made = resolve_run_id(none);
    ASSERT_TRUE(made.starts_with("remote-run-")) << made;
    // The prefix is 11 characters long, so the search starts just behind it and npos means that no
    // non-digit follows. A string shorter than that would give npos too, which is why the prefix
    // is asserted first.
    EXPECT_EQ(made.find_first_not_of("0123456789", 11), std::string::npos) << made;
  }

  EXPECT_EQ(stop_note(std::nullopt), "Session run stopped by operator.");
  EXPECT_EQ(stop_note(std::string(" \t ")), "Session run stopped by operator.");
  EXPECT_EQ(stop_note(std::string("  wrong branch ")), "Session run stopped by operator. wrong branch");
}

// The newest user entry is compared after trimming, and later entries of other kinds are passed
// over: " fix it " followed by an assistant reply still counts as written. In the older-turn row
// the newest user entry is "more", so the earlier "fix it" does not count and the prompt is
// missing.
TEST(SessionCommandHelpers, OnlyTheNewestUserEntryCountsForTheInterruptedPrompt) {
  const auto event = [](std::string kind, std::string message) {
    records::SessionEvent e;
    e.kind = std::move(kind);
    e.message = std::move(message);
    return e;
  };
  struct Row {
    std::string name;
    std::vector<records::SessionEvent> events;
    bool missing;
  };
  const std::vector<Row> rows = {
      {"empty transcript", {}, true},
      {"Pi already wrote it", {event("user", "old"), event("user", " fix it "), event("assistant", "on it")}, false},
      {"the same words in an older turn",
       {event("user", "fix it"), event("assistant", "done"), event("user", "more")},
       true},
      {"only system lines", {event("system", "fix it")}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(interrupted_prompt_missing("fix it", row.events), row.missing);
  }
}

// A sleep comes only between two attempts, so eight delays allow nine attempts, and the ninth
// locked failure is returned without another sleep.
TEST(SessionCommandHelpers, ALockedInsertIsRetriedEightTimesWithGrowingSleeps) {
  struct Row {
    std::string name;
    int locked_attempts;  // attempts that fail as locked before the outcome
    bool other_error;
    bool succeeds;
    std::size_t sleeps;
  };
  const std::vector<Row> rows = {
      {"at once", 0, false, true, 0},
      {"after two busy attempts", 2, false, true, 2},
      {"another error is not retried", 0, true, false, 0},
      {"busy throughout: nine attempts", 100, false, false, 8},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    int attempts = 0;
    std::vector<milliseconds> slept;
    // The sleep is passed in as a callback, so the test records the delays instead of waiting the
    // 13.35 seconds they add up to.
    auto outcome = retry_on_locked(
        [&]() -> core::Outcome<void> {
          ++attempts;
          // The code decides: a locked text with another code is not retried.
          if (row.other_error) return core::failure(core::FailureCode::failed, "insert: database is locked");
          // The counter has already been raised here: with locked_attempts at 2, attempts 1 and 2
          // fail and the third succeeds.
          if (attempts <= row.locked_attempts) return core::failure(core::FailureCode::locked, "insert: busy");
          return {};
        },
        [&](milliseconds delay) { slept.push_back(delay); });
    EXPECT_EQ(outcome.has_value(), row.succeeds);
    // This must stop the test on a mismatch, because the loop below uses the same index into the
    // delay table.
    ASSERT_EQ(slept.size(), row.sleeps);
    for (std::size_t i = 0; i < slept.size(); ++i) EXPECT_EQ(slept[i], locked_retry_delays()[i]);
  }
  // The loop above compares the sleeps with the table itself, so a changed delay shows up only
  // against these literal values.
  EXPECT_EQ(
      std::vector<milliseconds>(locked_retry_delays().begin(), locked_retry_delays().end()),
      (std::vector<milliseconds>{milliseconds(100), milliseconds(250), milliseconds(500), milliseconds(1000),
                                 milliseconds(1500), milliseconds(2000), milliseconds(3000), milliseconds(5000)}));
}

// Durations finer than a millisecond are accepted and shown in milliseconds with one decimal: 1240
// microseconds are 1.24 ms and give "1.2". Whole values and zero keep their ".0".
TEST(SessionCommandHelpers, Durations) {
  EXPECT_EQ(format_duration_ms(milliseconds(12)), "12.0");
  EXPECT_EQ(format_duration_ms(std::chrono::microseconds(1240)), "1.2");
  EXPECT_EQ(format_duration_ms(std::chrono::nanoseconds(0)), "0.0");
}

}  // namespace
}  // namespace tessellar::session_commands
