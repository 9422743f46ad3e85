/*
 * Pins the JSON text of the log, event, log viewer and bridge records, character by character.
 * Records are built in memory and passed to json::to_text, which writes keys in declared order, or
 * to json::to_value, whose tree dumps its keys sorted. The LogEntry tests also go the other way
 * through json::read_text, both for a full line and for lines with a key taken out. The tests
 * share no state, since each builds its own records or gets fresh ones from the sample functions.
 */
#include "json/tree_text.hpp"
#include "records/diagnostics.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "json/api.hpp"

namespace {

using namespace tessellar;

// The message holds quotes and a newline on purpose, so that the tests using this entry also
// exercise string escaping.
records::LogEntry sample_entry() {
  return {"log-1778400930123456", "warn", "tool.bridge.request.finish", "said \"hi\"\n",
          "2026-05-10T08:15:30.123456+00:00"};
}

TEST(LogEntry, WritesOneCompactLineInDeclaredOrderAndReadsBack) {
  const auto entry = sample_entry();
  const std::string text = json::to_text(entry);
  // In this raw literal the \n is a backslash and a letter. A real newline in the output would
  // split the entry over two lines and fail the comparison.
  EXPECT_EQ(text, R"({"id":"log-1778400930123456","level":"warn","target":"tool.bridge.request.finish",)"
                  R"("message":"said \"hi\"\n","timestamp":"2026-05-10T08:15:30.123456+00:00"})");
  const auto back = json::read_text<records::LogEntry>(text);
  // The assertion must stop the test here, because dereferencing a result that holds an error is
  // undefined.
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, entry);
}

TEST(LogEntry, LineLackingAnyKeyIsRefused) {
  for (const char* key : {"id", "level", "target", "message", "timestamp"}) {
    SCOPED_TRACE(key);
    // Starts from a complete entry and erases one key per round, so the refusal can come only from
    // that key.
    auto tree = json::parse_tree(json::to_text(sample_entry()));
    tree.erase(key);
    const auto read = json::read_text<records::LogEntry>(tree.dump());
    ASSERT_FALSE(read.has_value());
    // rfind with start 0 tests for a prefix, which leaves room for more text after the field name.
    EXPECT_EQ(read.error().message.rfind(std::string("missing field `") + key + "`", 0), 0u) << read.error().message;
  }
  // A key that is present but null is no substitute for the text a required field needs.
  const auto null_level =
      json::read_text<records::LogEntry>(R"({"id":"log-1","level":null,"target":"t","message":"m","timestamp":"now"})");
  EXPECT_FALSE(null_level.has_value());
}

// project_id and entity_id stay unset, so the writing test can see them come out as null instead
// of being dropped.
records::DomainEvent diagnostics_sample_event() {
  records::DomainEvent event;
  event.id = "domain-event-1";
  event.sequence = 7;
  event.topic = "project.created";
  event.entity_type = "project";
  event.payload = json::JsonValue(json::parse_tree(R"({"name":"Demo","count":2,"tags":["a"]})"));
  event.created_at = "2026-05-10T08:15:30+00:00";
  return event;
}

TEST(DomainEvent, WritesAbsentIdsAsNullAndThePayloadAsADocument) {
  const auto event = diagnostics_sample_event();
  // The payload was parsed from name, count, tags but is written as count, name, tags: its tree
  // sorts its keys even where the record around it keeps declared order.
  EXPECT_EQ(json::to_text(event),
            R"({"id":"domain-event-1","sequence":7,"projectId":null,"topic":"project.created",)"
            R"("entityType":"project","entityId":null,"payload":{"count":2,"name":"Demo","tags":["a"]},)"
            R"("createdAt":"2026-05-10T08:15:30+00:00"})");
  // Here the record's own keys are sorted too, so createdAt comes first, while in the text above
  // id does.
  EXPECT_EQ(json::to_value(event).get().dump(),
            R"({"createdAt":"2026-05-10T08:15:30+00:00","entityId":null,"entityType":"project",)"
            R"("id":"domain-event-1","payload":{"count":2,"name":"Demo","tags":["a"]},"projectId":null,)"
            R"("sequence":7,"topic":"project.created"})");
}

TEST(LogViewerQueryResult, WritesEveryKeyInDeclaredOrder) {
  records::LogViewerQueryResult result;
  // The members are filled by position. Three neighbouring flags share a type, so the values true,
  // true, false let the expected text show if the last one moved.
  result.source = {"runtime", "runtime", "Runtime log", "App log",   "/r/runtime-log.jsonl", std::nullopt, true,
                   true,      false,     "available",   std::nullopt};
  result.entries.push_back({"log-1", "runtime", "runtime", "t0", "info", "app.bootstrap", "hello", std::nullopt,
                            "run-1", std::nullopt, "details"});
  // The largest 64-bit value must come out with all its digits. A detour through a double or a
  // signed integer would change 18446744073709551615.
  result.next_offset = std::numeric_limits<std::uint64_t>::max();
  result.total_count = 1;
  EXPECT_EQ(json::to_text(result),
            R"({"source":{"id":"runtime","kind":"runtime","label":"Runtime log","description":"App log",)"
            R"("path":"/r/runtime-log.jsonl","updatedAt":null,"supportsClear":true,"supportsOpenFile":true,)"
            R"("supportsOpenDirectory":false,"availability":"available","unavailableReason":null},)"
            R"("entries":[{"id":"log-1","sourceId":"runtime","sourceKind":"runtime","timestamp":"t0",)"
            R"("level":"info","category":"app.bootstrap","message":"hello","sessionId":null,"runId":"run-1",)"
            R"("detailsPreview":null,"detailsText":"details"}],"nextOffset":18446744073709551615,"totalCount":1})");
}

TEST(BridgeDiagnostics, WritesEveryKeyInDeclaredOrder) {
  records::BridgeDiagnostics quiet;
  // 4294967295 is the top of the unsigned 32-bit range; held as a signed 32-bit number it would be
  // written as -1.
  quiet.instance = {"bridge-1", "http://127.0.0.1:4100", 4294967295u, "t0", "t1", "/r/bridge.json", 0, 0};
  EXPECT_EQ(json::to_text(quiet),
            R"({"instance":{"instanceId":"bridge-1","url":"http://127.0.0.1:4100","ownerPid":4294967295,)"
            R"("startedAt":"t0","heartbeatAt":"t1","metadataPath":"/r/bridge.json","activeClientCount":0,)"
            R"("inFlightRequestCount":0},"clients":[],"recentRequests":[],"recentCleanupEvents":[]})");

  // The copy keeps the instance compared above, so only the three lists differ. Empty lists were
  // written there as [], not null.
  records::BridgeDiagnostics busy = quiet;
  busy.clients.push_back(
      {"client-1", "session-1", "agent", std::nullopt, 3, 1, "t2", "list_tasks", std::nullopt, true, "bridge-1"});
  // The duration of -1 must survive as it is, neither clamped to 0 nor wrapped to a large unsigned
  // number.
  busy.recent_requests.push_back(
      {"req-1", "client-1", std::nullopt, "list_tasks", "t2", "t3", -1, false, "Permission denied"});
  busy.recent_cleanup_events.push_back(
      {"bridge-cleanup-1", std::nullopt, std::nullopt, "remove_metadata", "owner_process_missing", true, "t4"});
  const auto text = json::to_text(busy);
  // Searching for a fragment is enough, as the instance part was already compared in full. Each
  // fragment includes the brackets, so the list must hold exactly this one element.
  EXPECT_NE(text.find(R"("clients":[{"clientId":"client-1","sessionId":"session-1","actorType":"agent",)"
                      R"("actorId":null,"requestCount":3,"inFlightRequestCount":1,"lastSeenAt":"t2",)"
                      R"("lastCommand":"list_tasks","lastError":null,"active":true,"bridgeInstanceId":"bridge-1"}])"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("recentRequests":[{"requestId":"req-1","clientId":"client-1","sessionId":null,)"
                      R"("command":"list_tasks","startedAt":"t2","finishedAt":"t3","durationMs":-1,"success":false,)"
                      R"("error":"Permission denied"}])"),
            std::string::npos)
      << text;
  EXPECT_NE(
      text.find(R"("recentCleanupEvents":[{"id":"bridge-cleanup-1","instanceId":null,"pid":null,)"
                R"("action":"remove_metadata","reason":"owner_process_missing","success":true,"timestamp":"t4"}])"),
      std::string::npos)
      << text;
}

}  // namespace
