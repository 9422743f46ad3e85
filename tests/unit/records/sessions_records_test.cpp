/*
 * Pins how session records are written and read as JSON, and the rules that tie a session's
 * status, list state and messageability together. The state tests begin with a minimal row, set
 * its status, store a list state and then, for a view, rewrite the status from it, in that order.
 * The other tests build records directly and compare their text, or read query payloads from
 * parsed trees and compare the exact refusal. Together they show which records drop an absent
 * value and which write it as null.
 */
#include "json/tree_text.hpp"
#include "records/sessions.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "json/api.hpp"
#include "unit/records/record_cases.hpp"

namespace {

using namespace tessellar;
using tessellar::testing::check_generic_cases;
using tessellar::testing::payload_refusal;

// Sets only the five text fields and leaves the rest at their defaults, so a test that changes one
// field sees the effect of that field alone.
records::SessionRecord bare_row() {
  records::SessionRecord record;
  record.id = "session-1";
  record.title = "Build";
  record.status = "idle";
  record.created_at = "2026-05-10T08:00:00+00:00";
  record.updated_at = "2026-05-10T08:15:30.123+00:00";
  return record;
}

// The values are matched to members by position, so reordering the members of this aggregate would
// silently change what the tests below build.
records::SessionControlCapabilities capabilities() {
  return {{"supported", std::nullopt},
          {"unsupported", "terminal_attached"},
          {"unsupported", "compaction_window_disabled"},
          "off",
          "agent"};
}

TEST(SessionRecords, GenericCases) {
  records::SessionRecord decorated = bare_row();
  decorated.events.push_back({"e1", "assistant", "Hi", "t0", "thinking", "run-1", std::nullopt, "default"});
  decorated.runtime_ui = records::SessionRuntimeUiState{{{"build", "green"}}, {{"w", {{"a", "b"}, "belowEditor"}}}};
  decorated.debug_info = records::SessionDebugInfo{"/r", std::nullopt, "/w", "/w", "/r/s.jsonl"};
  decorated.task_id = "task-1";
  decorated.task_number = "TES-1";
  decorated.worker_type = "agent";
  decorated.list_visibility = records::SessionListVisibilityState::hidden;
  decorated.messageability = records::SessionMessageability::closed;
  decorated.control_capabilities = capabilities();
  decorated.control_operation = records::SessionControlOperationState{"compact", "auto", "failed", "t0", "t1", "x"};
  check_generic_cases(decorated);

  records::SessionStats stats;
  stats.session_id = "session-1";
  stats.user_messages = 3;
  stats.tokens = {1, 2, 3, 4, 10};
  stats.cost = 0.125;
  // The token count is absent while the percentage is known: the parts of the usage are optional
  // one by one, not as a group.
  stats.context_usage = records::SessionContextUsage{std::nullopt, 200000, 12.5};
  stats.context_resolution =
      records::SessionContextResolution{records::SessionContextResolutionStatus::derived, "percent_missing"};
  check_generic_cases(stats);

  records::SessionModel model{"m1", "Model", "anthropic", "messages", true, 200000};
  check_generic_cases(records::SessionModelState{"session-1", model, "high", {model}});

  records::SessionRuntimeDetails details;
  details.session_id = "session-1";
  details.source = "expected_config";
  details.extension_load_mode = "explicit_only";
  details.bundled_processes = records::BundledProcessesDetails{true, "1.0.0", "/p", "/p/x.ts", "/p/skills", "/a"};
  details.loaded_extensions = {"/p/x.ts"};
  details.notes = {"Automatic extension discovery is off."};
  details.control_capabilities = capabilities();
  check_generic_cases(details);

  // The inner event has its keys out of alphabetical order, so it is not already in the sorted
  // form that such free-form values are written in.
  check_generic_cases(records::SessionStreamEnvelope{
      "session-1", "run-1", json::JsonValue(json::parse_tree(R"({"type":"agent_end","z":1,"a":2})")), "t0"});
  check_generic_cases(records::QueuedSessionMessage{"session-1", "run-1", "go", "t0", "follow_up"});

  records::SessionManagementQuery query;
  query.project_slug = "demo";
  query.session_ids = {"a", "b"};
  query.hidden = false;
  // This is the largest unsigned 64-bit value. It does not fit a signed 64-bit integer, so a limit
  // that passed through one on its way to or from JSON would not survive.
  query.limit = 18446744073709551615u;
  check_generic_cases(query);
}

TEST(SessionRecords, BareRowLeavesEveryOptionalPartOut) {
  // Absent optional values lose their keys, but false flags and the empty event list are still
  // written. A reader of the row can count on subscribed, events and terminalAttached being there.
  EXPECT_EQ(json::to_text(bare_row()),
            R"({"id":"session-1","title":"Build","status":"idle","createdAt":"2026-05-10T08:00:00+00:00",)"
            R"("updatedAt":"2026-05-10T08:15:30.123+00:00","subscribed":false,"events":[],)"
            R"("terminalAttached":false})");
  records::SessionEvent event{"e1", "user", "hello", "t0", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(json::to_text(event), R"({"id":"e1","kind":"user","message":"hello","timestamp":"t0"})");
}

TEST(SessionRecords, ListStateAndMessageabilityStayConsistent) {
  using V = records::SessionListVisibilityState;
  using M = records::SessionMessageability;
  struct Case {
    std::string_view status;
    std::optional<V> list_state;
    M hidden_messageability;
    M expected;
  };
  // An active list state gives messageable, a closed one gives closed, and a hidden one takes the
  // value passed in. Without a list state the status decides: closed gives closed, and the other
  // status shown, active, gives messageable. Outside the hidden rows the passed value is the
  // opposite of the expected result, so using it by mistake would fail the row.
  const Case cases[] = {
      {"idle", V::active, M::closed, M::messageable},      {"closed", V::closed, M::messageable, M::closed},
      {"idle", V::hidden, M::closed, M::closed},           {"paused", V::hidden, M::messageable, M::messageable},
      {"closed", std::nullopt, M::messageable, M::closed}, {"active", std::nullopt, M::closed, M::messageable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto record = bare_row();
    record.status = std::string(c.status);
    records::set_session_list_state(record, c.list_state, c.hidden_messageability);
    EXPECT_EQ(record.list_visibility, c.list_state);
    EXPECT_EQ(record.messageability, c.expected);
  }
  // With no list state, the visibility key stays out of the text while the messageability worked
  // out from the status is still written.
  auto closed = bare_row();
  closed.status = "closed";
  records::set_session_list_state(closed, std::nullopt, M::messageable);
  const auto text = json::to_text(closed);
  EXPECT_EQ(text.find("listVisibility"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("messageability":"closed")"), std::string::npos) << text;

  // The enums read back from exactly the strings they are written as.
  auto tree = json::to_value(closed).get();
  // Variant names are matched by exact case, so a capital letter is enough for a refusal.
  tree["listVisibility"] = "Hidden";
  EXPECT_EQ(payload_refusal<records::SessionRecord>(tree.dump()),
            "unknown variant `Hidden`, expected one of `active`, `hidden`, `closed`");
  // The visibility is put back to a good value first. Otherwise its error could be reported in
  // place of the one for messageability. The wording also differs by number of variants: three are
  // listed after "one of", two are joined by "or".
  tree["listVisibility"] = "hidden";
  tree["messageability"] = "open";
  EXPECT_EQ(payload_refusal<records::SessionRecord>(tree.dump()),
            "unknown variant `open`, expected `messageable` or `closed`");
}

// A list and a session's own record agree: the status follows the list state, each view by its rule.
TEST(SessionRecords, TheStatusIsRewrittenFromTheListStateForEachView) {
  using V = records::SessionListVisibilityState;
  using M = records::SessionMessageability;
  using View = records::SessionRecordView;
  struct Case {
    std::optional<V> list_state;
    M hidden_messageability;
    std::string_view status, in_list, in_detail;
  };
  // In a list, active shows as active, and both closed and hidden show as closed. Alone, an active
  // state leaves the status as it was, so a closed session stays closed there while the list calls
  // it active. A hidden session alone keeps its status if it is messageable and becomes closed if
  // it is not. Without a list state neither view changes the status.
  const Case cases[] = {
      {V::active, M::closed, "closed", "active", "closed"},
      {V::active, M::closed, "idle", "active", "idle"},
      {V::closed, M::messageable, "active", "closed", "closed"},
      {V::hidden, M::messageable, "idle", "closed", "idle"},
      {V::hidden, M::closed, "idle", "closed", "closed"},
      {std::nullopt, M::messageable, "idle", "idle", "idle"},
      {std::nullopt, M::messageable, "closed", "closed", "closed"},
  };
  for (const auto& c : cases) {
    for (const View view : {View::list, View::detail}) {
      SCOPED_TRACE(std::string(c.status) + (view == View::list ? " in a list" : " alone"));
      // The view rewrites the record in place, so each view needs a fresh row. Reusing one would
      // feed the status made for the list into the detail case.
      auto record = bare_row();
      record.status = std::string(c.status);
      records::set_session_list_state(record, c.list_state, c.hidden_messageability);
      records::apply_session_record_view(record, view);
      EXPECT_EQ(record.status, view == View::list ? c.in_list : c.in_detail);
    }
  }
  // Without a list state, messageability follows the status the record ends with (a transcript's, once loaded).
  auto reloaded = bare_row();
  reloaded.status = "active";
  // At this point the status is active, so the stored messageability is messageable. The status
  // then changes behind its back, and the test passes only if applying the view works the
  // messageability out again instead of keeping the stored value.
  records::set_session_list_state(reloaded, std::nullopt, M::messageable);
  reloaded.status = "closed";
  records::apply_session_record_view(reloaded, View::detail);
  EXPECT_EQ(reloaded.messageability, M::closed);
}

TEST(SessionRecords, RuntimeDetailsAndStatsWriteUnknownPartsAsNull) {
  records::SessionRuntimeDetails details;
  details.session_id = "session-1";
  const auto text = json::to_text(details);
  // Unlike the session row, these records keep the key of an unknown part and write null. The
  // search text includes both quotes around the key, so a longer key that merely ends in the same
  // word cannot satisfy it.
  for (std::string_view key : {"bundledSubagents", "bundledProcesses", "managedSkills", "controlCapabilities",
                               "controlOperation", "piRuntimeErrorMessage", "sessionPath"}) {
    EXPECT_NE(text.find("\"" + std::string(key) + "\":null"), std::string::npos) << key << " in " << text;
  }
  records::SessionStats stats;
  stats.session_id = "session-1";
  stats.cost = 1.5;
  EXPECT_EQ(json::to_text(stats),
            R"({"sessionId":"session-1","sessionFile":null,"userMessages":0,"assistantMessages":0,"toolCalls":0,)"
            R"("toolResults":0,"totalMessages":0,"tokens":{"input":0,"output":0,"cacheRead":0,"cacheWrite":0,)"
            R"("total":0},"cost":1.5,"contextUsage":null,"contextResolution":null})");
  EXPECT_EQ(json::to_text(records::SessionContextUsage{std::nullopt, 128000, std::nullopt}),
            R"({"tokens":null,"contextWindow":128000,"percent":null})");
}

TEST(SessionRecords, StreamEnvelopeAndRuntimeUi) {
  const records::SessionStreamEnvelope envelope{"session-1", std::nullopt,
                                                json::JsonValue(json::parse_tree(R"({"type":"x","b":1,"a":2})")), "t0"};
  // The absent run id is dropped rather than written as null. The envelope keeps its declared
  // order, while the keys of the event inside it are sorted.
  EXPECT_EQ(json::to_text(envelope), R"({"sessionId":"session-1","event":{"a":2,"b":1,"type":"x"},"receivedAt":"t0"})");

  records::SessionRuntimeUiState ui;
  EXPECT_EQ(json::to_text(ui), R"({"statuses":{},"widgets":{}})");
  // The later key is inserted first, so the expected text shows that statuses are written in key
  // order, not in order of insertion.
  ui.statuses["zeta"] = "last";
  ui.statuses["alpha"] = "first";
  // Indexing creates the widget, and only its lines are set, so the placement in the expected text
  // is the default one.
  ui.widgets["w"].lines = {"one"};
  EXPECT_EQ(json::to_text(ui), R"({"statuses":{"alpha":"first","zeta":"last"},"widgets":{"w":{"lines":["one"],)"
                               R"("placement":"aboveEditor"}}})");
}

TEST(SessionRecords, ManagementQueryPayloads) {
  using Q = records::SessionManagementQuery;
  // An empty object, an empty array and an object with only a null limit and unknown keys all give
  // a default query. The page and pageSize keys are ignored, not refused.
  for (std::string_view empty : {"{}", "[]", R"({"limit":null,"page":3,"pageSize":10})"}) {
    auto read = json::read_payload<Q>(json::parse_tree(empty));
    ASSERT_TRUE(read) << empty << ": " << read.error().message;
    EXPECT_EQ(*read, Q{}) << empty;
  }
  // Empty string, zero and false count as filters that were given, and must stay distinct from
  // absent ones such as dismissed, which remains unset.
  auto filters = json::read_payload<Q>(
      json::parse_tree(R"({"sessionIds":[],"taskNumber":"ABC-12","limit":0,"hidden":false,"query":""})"));
  ASSERT_TRUE(filters) << filters.error().message;
  EXPECT_TRUE(filters->session_ids.empty());
  EXPECT_EQ(filters->task_number, "ABC-12");
  EXPECT_EQ(filters->limit, 0u);
  EXPECT_EQ(filters->hidden, false);
  EXPECT_EQ(filters->query, "");
  EXPECT_FALSE(filters->dismissed);
  // An array may stop early, and the fields after its end keep their defaults. The ids are the
  // third element, so the first two places have to be filled, if only by null.
  auto leading = json::read_payload<Q>(json::parse_tree(R"(["p",null,["s1"]])"));
  ASSERT_TRUE(leading);
  EXPECT_EQ(leading->session_ids, std::vector<std::string>{"s1"});

  struct Case {
    std::string_view input;
    std::string_view error;
  };
  // A null is accepted for limit but not for sessionIds, which is a plain list and can only be
  // empty or left out. A limit of 10.0 is refused for its floating-point form although its value
  // is whole. In the overlong array the third element is [] because a null there would be refused
  // before the length was.
  const Case cases[] = {
      {R"({"sessionIds":null})", "invalid type: null, expected a sequence"},
      {R"({"sessionIds":["a",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"taskNumber":12})", "invalid type: integer `12`, expected a string"},
      {R"({"limit":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"limit":10.0})", "invalid type: floating point `10.0`, expected u64"},
      {R"({"hidden":"true"})", R"(invalid type: string "true", expected a boolean)"},
      {"null", "invalid type: null, expected struct SessionManagementQuery"},
      {"[null,null,[],null,null,null,null,null,null,null,null,null,null,null,null,null,null]",
       "invalid length 17, expected fewer elements in array"},
  };
  // These errors come from an already parsed tree and carry no line or column, so the whole
  // message can be compared.
  for (const auto& c : cases) EXPECT_EQ(payload_refusal<Q>(c.input), c.error) << c.input;
}

}  // namespace
