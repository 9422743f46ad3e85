/*
 * Feeds filled-in diagnostics records to the shared check_generic_cases, which takes just the
 * record and no expected text.
 */
#include "json/tree_text.hpp"
#include "unit/records/record_cases.hpp"

#include <nlohmann/json.hpp>

#include "records/diagnostics.hpp"

namespace records = tessellar::records;
using tessellar::testing::check_generic_cases;

namespace {

TEST(DiagnosticsRecords, GenericCases) {
  check_generic_cases(records::LogEntry{"log-1", "info", "app.bootstrap", "Tessellar backend initialized",
                                        "2026-12-15T06:00:00.123+00:00"});
  records::LogViewerQueryResult page;
  page.source.id = "runtime";
  page.source.label = "Runtime log";
  page.source.path = "/tmp/x";
  // The entry starts with default values and gets only a message, so the nested record goes in
  // mostly unfilled.
  page.entries.push_back({});
  page.entries[0].message = "m";
  page.next_offset = 3;
  page.total_count = 9;
  check_generic_cases(page);
  records::DomainEvent event;
  event.id = "domain-event-1";
  event.sequence = 4;
  event.topic = "project.created";
  event.entity_type = "project";
  // The payload nests an array of mixed kinds, a number and a string, inside an object.
  event.payload = tessellar::json::JsonValue(tessellar::json::parse_tree(R"({"a":[1,"b"]})"));
  check_generic_cases(event);
}

}  // namespace
