/*
 * Exercises record_event and list_events against a real SQLite file created fresh for each test,
 * plus a bare in-memory connection for the failure messages. Events go in through record_event, or
 * through raw SQL where a row is needed that it would not write, and come back through list_events
 * or a direct column read. Tests that depend on exact ids replace the clock with
 * set_domain_event_clock, which takes no connection and so outlives a single test unless it is
 * reset.
 */
#include "core/domain_events.hpp"
#include "json/tree_text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "core/database.hpp"
#include "fixtures/database_template.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tessellar::core;

class EventsDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    // Two random numbers go into the name so that test processes running at the same time do not
    // open or delete each other's directory.
    dir_ = fs::temp_directory_path() / ("tessellar-events-test-" + std::to_string(random()) + std::to_string(random()));
    auto db = tessellar::testing::open_fresh_database(dir_ / "tessellar.db");
    ASSERT_TRUE(db) << db.error().text;
    db_ = std::move(*db);
  }
  // The clock is reset here so that a test which froze it cannot affect the next one, even after a
  // failed ASSERT. The connection is closed before its directory is removed, because some
  // platforms refuse to delete an open file. The error_code overload keeps a failed removal from
  // throwing.
  void TearDown() override {
    set_domain_event_clock(nullptr);
    db_.close();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string stored(const std::string& column, const std::string& id) {
    auto stmt = db_.prepare("SELECT quote(" + column + ") FROM domain_events WHERE id = ?1");
    if (!stmt || !stmt->bind(1, id) || !stmt->step().value_or(false)) return "<none>";
    return stmt->column_text(0);
  }

  static DomainEventInput input(std::string topic, std::string entity_type, nlohmann::json payload = nullptr) {
    DomainEventInput in;
    in.topic = std::move(topic);
    in.entity_type = std::move(entity_type);
    in.payload = tessellar::json::JsonValue(std::move(payload));
    return in;
  }

  fs::path dir_;
  sqlite::Connection db_;
};

TEST_F(EventsDatabase, TopicAndEntityTypeAreRequiredInThatOrder) {
  struct Case {
    const char* topic;
    const char* entity_type;
    const char* error;
  };
  // The first case has both names blank and expects the topic error, which pins the order of the
  // checks. The last mixes a tab with a no-break space, so trimming only ASCII whitespace would
  // let it through.
  const Case cases[] = {
      {"   ", " ", "topic: Domain event topic is required."},
      {"", "task", "topic: Domain event topic is required."},
      {"task.created", "\t\u00a0", "entityType: Domain event entity type is required."},
  };
  for (const auto& c : cases) {
    auto event = record_event(db_, input(c.topic, c.entity_type));
    ASSERT_FALSE(event) << c.topic;
    EXPECT_EQ(event.error().text, c.error);
  }
  // A rejected event must leave no row behind.
  auto events = list_events(db_);
  ASSERT_TRUE(events) << events.error().text;
  EXPECT_TRUE(events->empty());
}

TEST_F(EventsDatabase, StoresTrimmedNamesGivenIdsAndCompactSortedPayload) {
  auto in =
      input("  task.created  ", " task ", tessellar::json::parse_tree(R"({"b": 1, "a": {"d": [1, 2], "c": null}})"));
  // An empty project id is a value of its own and must not turn into NULL, unlike entity_id, which
  // stays unset here.
  in.project_id = "";
  auto event = record_event(db_, in);
  ASSERT_TRUE(event) << event.error().text;
  EXPECT_EQ(event->topic, "task.created");
  EXPECT_EQ(event->entity_type, "task");
  EXPECT_EQ(event->project_id, std::optional<std::string>(""));
  EXPECT_EQ(event->entity_id, std::nullopt);
  EXPECT_TRUE(event->id.starts_with("domain-event-")) << event->id;
  EXPECT_TRUE(event->created_at.ends_with("+00:00")) << event->created_at;
  EXPECT_EQ(stored("payload_json", event->id), R"('{"a":{"c":null,"d":[1,2]},"b":1}')");
  EXPECT_EQ(stored("project_id", event->id), "''");
  EXPECT_EQ(stored("entity_id", event->id), "NULL");
  EXPECT_EQ(event->payload.get(), tessellar::json::parse_tree(R"({"a":{"c":null,"d":[1,2]},"b":1})"));

  auto null_payload = record_event(db_, input("task.deleted", "task"));
  ASSERT_TRUE(null_payload) << null_payload.error().text;
  // A null payload is stored as the four-character JSON text, not as SQL NULL.
  EXPECT_EQ(stored("payload_json", null_payload->id), "'null'");
  EXPECT_TRUE(null_payload->payload.is_null());
  EXPECT_GT(null_payload->sequence, event->sequence);

  // Bytes that are not UTF-8 are stored replaced rather than failing the event.
  auto odd = record_event(db_, input("task.updated", "task", nlohmann::json{{"title", std::string("bad\xff")}}));
  ASSERT_TRUE(odd) << odd.error().text;
  // The three bytes are the UTF-8 form of U+FFFD, the replacement character.
  EXPECT_EQ(odd->payload.get()["title"], "bad\xef\xbf\xbd");
}

TEST_F(EventsDatabase, ListsInSequenceOrderAndReadsBadPayloadAsNull) {
  // The first row carries the later created_at, and both ids sort after "domain-event-", so
  // ordering by time or by id would fail the checks below. Only insertion order passes.
  ASSERT_TRUE(db_.execute(
      "INSERT INTO domain_events (id, project_id, topic, entity_type, entity_id, payload_json, created_at) VALUES "
      "('old-1', 'p1', 'project.created', 'project', 'p1', '{not json', '2030-01-01T00:00:00+00:00'),"
      "('old-2', NULL, 'project.updated', 'project', NULL, '[1]', '2020-01-01T00:00:00+00:00')"));
  auto recorded = record_event(db_, input("session.restored", "session", nlohmann::json::array()));
  ASSERT_TRUE(recorded) << recorded.error().text;

  auto events = list_events(db_);
  ASSERT_TRUE(events) << events.error().text;
  ASSERT_EQ(events->size(), 3u);
  EXPECT_EQ((*events)[0].id, "old-1");
  EXPECT_TRUE((*events)[0].payload.is_null());
  EXPECT_EQ((*events)[0].entity_id, std::optional<std::string>("p1"));
  EXPECT_EQ((*events)[1].id, "old-2");
  EXPECT_EQ((*events)[1].project_id, std::nullopt);
  EXPECT_EQ((*events)[1].payload.get(), tessellar::json::parse_tree("[1]"));
  EXPECT_EQ((*events)[2], *recorded);
  EXPECT_LT((*events)[0].sequence, (*events)[1].sequence);
  EXPECT_LT((*events)[1].sequence, (*events)[2].sequence);
}

// Far ahead of anything the system clock has issued, so the ids below are known in advance.
std::int64_t frozen_clock() {
  return 4'000'000'000'000'000;
}

TEST_F(EventsDatabase, ManyEventsWithinOneMicrosecondAreAllKept) {
  set_domain_event_clock(&frozen_clock);
  auto transaction = sqlite::Transaction::begin(db_);
  ASSERT_TRUE(transaction) << transaction.error().text;
  std::set<std::string> ids;
  std::int64_t last_sequence = 0;
  for (int i = 0; i < 200; ++i) {
    auto event = record_event(db_, input("task.comment_added", "task", nlohmann::json{{"n", i}}));
    ASSERT_TRUE(event) << event.error().text;
    EXPECT_GT(event->sequence, last_sequence);
    last_sequence = event->sequence;
    ids.insert(event->id);
  }
  ASSERT_TRUE(transaction->commit());
  // The set drops duplicates, so 200 entries mean that no id was issued twice although the clock
  // never moved.
  EXPECT_EQ(ids.size(), 200u);
  auto events = list_events(db_);
  ASSERT_TRUE(events) << events.error().text;
  ASSERT_EQ(events->size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ((*events)[i].payload.get()["n"], i);
}

TEST_F(EventsDatabase, IdsTakenByAnotherWriterAreSkipped) {
  // Another process recorded events at the microseconds this one is about to use.
  static constexpr std::int64_t later = 4'100'000'000'000'000;
  // The lambda can read later without a capture because it is static constexpr, and only a
  // captureless lambda converts to a plain function pointer.
  set_domain_event_clock([] { return later; });
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(
        db_.execute("INSERT INTO domain_events (id, topic, entity_type, payload_json, created_at) VALUES "
                    "('domain-event-" +
                    std::to_string(later + i) + "', 'x', 'x', 'null', 't')"));
  }
  // Offsets 0 to 19 are taken, so the first free id ends in 4100000000000020.
  auto event = record_event(db_, input("project.created", "project"));
  ASSERT_TRUE(event) << event.error().text;
  EXPECT_EQ(event->id, "domain-event-" + std::to_string(later + 20));
}

TEST_F(EventsDatabase, EventsFollowTheCallersTransaction) {
  {
    auto transaction = sqlite::Transaction::begin(db_);
    ASSERT_TRUE(transaction) << transaction.error().text;
    // record_event must not commit by itself: the transaction is destroyed uncommitted at the
    // closing brace, and the event has to vanish with it.
    ASSERT_TRUE(record_event(db_, input("task.created", "task")));
  }  // rolled back
  auto events = list_events(db_);
  ASSERT_TRUE(events) << events.error().text;
  EXPECT_TRUE(events->empty());
}

TEST_F(EventsDatabase, DatabaseFailuresNameTheTopic) {
  // This connection never gets the schema, so both calls fail on the absent table.
  auto bare = sqlite::Connection::open(":memory:", sqlite::open_read_write | sqlite::open_create);
  ASSERT_TRUE(bare);
  auto event = record_event(*bare, input(" task.created ", "task"));
  ASSERT_FALSE(event);
  // The topic appears trimmed in the message, although it was passed with spaces around it.
  EXPECT_EQ(event.error().text, "Unable to record domain event task.created: no such table: domain_events");
  auto events = list_events(*bare);
  ASSERT_FALSE(events);
  EXPECT_EQ(events.error().text, "Unable to prepare domain events query: no such table: domain_events");
}

}  // namespace
