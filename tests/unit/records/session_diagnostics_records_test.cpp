/*
 * Pins the JSON form of a session diagnostic event in both directions: how it is written as one
 * line, what reading accepts or refuses, and how a log of such lines is read back. A sample event
 * with its optional parts filled in feeds the writing, generic and log tests, which compare it as
 * it is or change single fields of a copy. The reading tests start from raw text instead, and
 * compare errors by their beginning, leaving the exact column open.
 */
#include "json/tree_text.hpp"
#include "records/session_diagnostics.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "json/api.hpp"
#include "unit/records/record_cases.hpp"

namespace {

using namespace tessellar;
using records::SessionContextResolution;
using records::SessionContextResolutionStatus;
using records::SessionDiagnosticEvent;

// A backward search that starts at position 0 can match only there, so this tests the prefix
// without scanning the rest of the text. An empty prefix matches any text.
bool session_diagnostics_starts_with(const std::string& text, std::string_view prefix) {
  return text.rfind(prefix, 0) == 0;
}

SessionDiagnosticEvent session_diagnostics_sample_event() {
  SessionDiagnosticEvent event;
  event.timestamp = "2026-05-10T08:15:30.123+00:00";
  event.level = "warning";
  event.code = "stats.context_usage_missing";
  event.session_id = "session-1";
  event.run_id = "run-1";
  event.message = "Context usage was not reported.";
  // The keys are given as b, a, while the expected line has a before b: the content of details
  // comes out sorted, unlike the record's own keys, which keep their declared order.
  event.details = json::JsonValue(json::parse_tree(R"({"b":1,"a":[true,null]})"));
  event.context_resolution = SessionContextResolution{SessionContextResolutionStatus::unavailable, "not_started"};
  return event;
}

TEST(SessionDiagnosticRecords, GenericCases) {
  tessellar::testing::check_generic_cases(SessionContextResolution{SessionContextResolutionStatus::derived, "x"});
  tessellar::testing::check_generic_cases(session_diagnostics_sample_event());
}

TEST(SessionDiagnosticRecords, WritesOneLineInDeclaredOrder) {
  EXPECT_EQ(json::to_text(session_diagnostics_sample_event()),
            R"({"timestamp":"2026-05-10T08:15:30.123+00:00","level":"warning","code":"stats.context_usage_missing",)"
            R"("sessionId":"session-1","runId":"run-1","message":"Context usage was not reported.",)"
            R"("details":{"a":[true,null],"b":1},)"
            R"("contextResolution":{"status":"unavailable","reason":"not_started"}})");
  SessionDiagnosticEvent bare = session_diagnostics_sample_event();
  // The three emptied parts do not come out alike: runId and details are written as null, but
  // contextResolution disappears together with its key.
  bare.run_id.reset();
  bare.details = {};
  bare.context_resolution.reset();
  EXPECT_EQ(json::to_text(bare),
            R"({"timestamp":"2026-05-10T08:15:30.123+00:00","level":"warning","code":"stats.context_usage_missing",)"
            R"("sessionId":"session-1","runId":null,"message":"Context usage was not reported.","details":null})");
}

TEST(SessionDiagnosticRecords, ReadingLines) {
  // The object is left unclosed so that a tail can close it at once or add more fields first. It
  // already holds level, which the repeated-key case below relies on.
  const std::string head = R"({"timestamp":"t","level":"info","code":"c","sessionId":"s","message":"m")";
  auto bare = json::read_text<SessionDiagnosticEvent>(head + "}");
  ASSERT_TRUE(bare) << bare.error().message;
  EXPECT_FALSE(bare->run_id);
  EXPECT_TRUE(bare->details.is_null());
  EXPECT_FALSE(bare->context_resolution);

  struct Case {
    std::string tail;
    std::optional<SessionContextResolution> resolution;
    std::string_view error;  // empty: reads
  };
  // A status may be a plain string or a one-key object whose value is null, and the resolution
  // itself may be an array in field order. Variant names are case-sensitive. A repeated key is
  // refused as a duplicate before its value is looked at, so a second level of null is not
  // reported as a wrong type.
  const Case cases[] = {
      {R"(,"contextResolution":null})", std::nullopt, ""},
      {R"(,"contextResolution":{"status":"derived"}})",
       SessionContextResolution{SessionContextResolutionStatus::derived, std::nullopt}, ""},
      {R"(,"contextResolution":{"status":{"unavailable":null},"reason":"r"}})",
       SessionContextResolution{SessionContextResolutionStatus::unavailable, "r"}, ""},
      {R"(,"contextResolution":["reported",null]})",
       SessionContextResolution{SessionContextResolutionStatus::reported, std::nullopt}, ""},
      {R"(,"contextResolution":{"reason":"x"}})", std::nullopt, "missing field `status`"},
      {R"(,"contextResolution":{"status":"Derived"}})", std::nullopt,
       "unknown variant `Derived`, expected one of `reported`, `derived`, `unavailable`"},
      {R"(,"contextResolution":{"status":{"derived":1}}})", std::nullopt, "invalid type: integer `1`, expected unit"},
      {R"(,"contextResolution":5})", std::nullopt,
       "invalid type: integer `5`, expected struct SessionContextResolution"},
      {R"(,"details":null,"details":5})", std::nullopt, "duplicate field `details`"},
      {R"(,"level":null})", std::nullopt, "duplicate field `level`"},
      {R"(} {})", std::nullopt, "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    auto read = json::read_text<SessionDiagnosticEvent>(head + c.tail);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(read->context_resolution, c.resolution);
    } else {
      ASSERT_FALSE(read);
      EXPECT_TRUE(session_diagnostics_starts_with(read.error().message, std::string(c.error) + " at line 1 column "))
          << read.error().message;
    }
  }
  // Both timestamp and sessionId are absent here, and the error names timestamp, the one declared
  // first.
  auto missing = json::read_text<SessionDiagnosticEvent>(R"({"level":"info","code":"c","message":"m"})");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(session_diagnostics_starts_with(missing.error().message, "missing field `timestamp`"))
      << missing.error().message;
}

TEST(SessionDiagnosticRecords, ArrayForm) {
  struct Case {
    std::string_view text;
    std::string_view error;  // empty: reads
  };
  // The reported length is the position where reading gave up, not the number of elements. Six
  // elements fail as length 7: the absent details at index 6 is let through, but contextResolution
  // at index 7 is not. Five elements fail at index 5, the message. The array form therefore needs
  // its last element spelled out, if only as null, although the object form may omit it.
  const Case cases[] = {
      {R"(["t","info","c","s",null,"m"])", "invalid length 7, expected struct SessionDiagnosticEvent with 8 elements"},
      {R"(["t","info","c","s",null,"m",{"k":1}])",
       "invalid length 7, expected struct SessionDiagnosticEvent with 8 elements"},
      {R"(["t","info","c","s",null])", "invalid length 5, expected struct SessionDiagnosticEvent with 8 elements"},
      {R"(["t","info","c","s",null,"m",{"k":1},null])", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = json::read_text<SessionDiagnosticEvent>(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(read->details.get().dump(), R"({"k":1})");
      EXPECT_FALSE(read->context_resolution);
    } else {
      ASSERT_FALSE(read);
      EXPECT_TRUE(session_diagnostics_starts_with(read.error().message, c.error)) << read.error().message;
    }
  }
}

TEST(SessionDiagnosticRecords, DiagnosticsLogSkipsUnreadableLinesInsteadOfBlockingAppends) {
  const std::string first = json::to_text(session_diagnostics_sample_event());
  SessionDiagnosticEvent second_event = session_diagnostics_sample_event();
  second_event.code = "request.stderr";
  const std::string second = json::to_text(second_event);
  const std::string log = first + "\n\n  " + first.substr(0, 40) + "\r\n" + second + "\n";
  const auto read = records::read_session_diagnostic_lines(log);
  ASSERT_EQ(read.items.size(), 2u);
  EXPECT_EQ(read.items[0], session_diagnostics_sample_event());
  EXPECT_EQ(read.items[1], second_event);
  ASSERT_EQ(read.skipped.size(), 1u);
  // The index counts from 1 and includes blank lines, though a blank line is reported neither as
  // an item nor as skipped. The column in the message below is the two blanks plus the 40
  // characters kept, 42, so the carriage return is not counted.
  EXPECT_EQ(read.skipped[0].index, 3u);
  // The position is that in the file: line 3, after the two blanks that were trimmed away.
  EXPECT_EQ(read.skipped[0].message, "EOF while parsing a string at line 3 column 42");
  EXPECT_TRUE(records::read_session_diagnostic_lines("\n \n").items.empty());
}

}  // namespace
