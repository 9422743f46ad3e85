/*
 * Turns a change into one row of domain_events and reads rows back in sequence order. record_event
 * checks the input, takes a microsecond for the id, serializes the payload, inserts, and loads the
 * row again to learn its sequence. An insert refused by a unique constraint is tried again under a
 * later id. Reads go through read_event, driven by the same column table that builds the select
 * list. The clock and the last issued microsecond are process-wide atomics, shared by all
 * connections.
 */
#include "core/domain_events.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/ids.hpp"
#include "core/text.hpp"
#include "json/tree_text.hpp"
#include "records/row_columns.hpp"

namespace tessellar::core {

namespace {

using Event = records::DomainEvent;

json::JsonValue parse_payload(std::string text) {
  nlohmann::json payload = json::parse_tree_or_discarded(text);
  // A discarded value is the parser's mark of failure and would dump as text that is not JSON, so
  // it becomes null before it is wrapped.
  if (payload.is_discarded()) payload = nullptr;
  return json::JsonValue(std::move(payload));
}

// Both the select list and the row mapping come from this table, so a column added here reaches
// the query and the reader together.
constexpr json::FieldList domain_event_row{
    records::column("sequence", &Event::sequence),
    records::column("id", &Event::id),
    records::column("project_id", &Event::project_id),
    records::column("topic", &Event::topic),
    records::column("entity_type", &Event::entity_type),
    records::column("entity_id", &Event::entity_id),
    records::column<std::string>("payload_json", &Event::payload, parse_payload),
    records::column("created_at", &Event::created_at),
};

// Attempts before a run of ids taken by other writers is reported as the insert's error.
constexpr int max_id_attempts = 1000;

// Null stands for the system clock.
std::atomic<DomainEventClock> event_clock{nullptr};
std::atomic<std::int64_t> last_issued{0};

std::int64_t system_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Ids are "domain-event-" and a microsecond. Two events in one microsecond used to get the same id and the second
// was lost; now each id of this process is later than the one before, and one already stored (another process, a
// clock set back) moves the id on to the next microsecond.
std::int64_t next_micros() {
  const DomainEventClock clock = event_clock.load();
  const std::int64_t now = clock != nullptr ? clock() : system_micros();
  std::int64_t last = last_issued.load();
  while (true) {
    // With last at 500, a clock reading 500 gives 501; if the clock then falls back to 480, the
    // next is 502.
    const std::int64_t next = std::max(now, last + 1);
    // A failed exchange reloads `last` with the value another thread stored, so the next round
    // computes from that and two threads cannot return the same number.
    if (last_issued.compare_exchange_weak(last, next)) return next;
  }
}

std::string event_id(std::int64_t micros) {
  return "domain-event-" + std::to_string(micros);
}

// A missing row is an empty optional rather than a failure, which lets record_event word that case
// itself.
Outcome<std::optional<records::DomainEvent>> load_event(const sqlite::Connection& connection, const std::string& id) {
  auto stmt = TESSELLAR_TRY(
      connection.prepare(fmt::format("SELECT {} FROM domain_events WHERE id = ?1", domain_event_columns)));
  TESSELLAR_TRY(stmt.bind(1, id));
  auto row = TESSELLAR_TRY(stmt.step());
  if (!row) return std::optional<records::DomainEvent>();
  auto event = TESSELLAR_TRY(read_event(stmt));
  return std::optional<records::DomainEvent>(std::move(event));
}

}  // namespace

const std::string_view domain_event_columns = records::select_list<domain_event_row>;

// last_issued is not reset: after 900 was issued, a clock stopped at 100 gives 901, not 100.
void set_domain_event_clock(DomainEventClock clock) {
  event_clock.store(clock);
}

Outcome<records::DomainEvent> record_event(const sqlite::Connection& connection, const DomainEventInput& input) {
  const std::string topic(trim_white_space(input.topic));
  if (topic.empty()) return failure(FailureCode::invalid, "topic: Domain event topic is required.");
  const std::string entity_type(trim_white_space(input.entity_type));
  if (entity_type.empty()) return failure(FailureCode::invalid, "entityType: Domain event entity type is required.");

  // Taken after validation, so refused input uses up no microsecond.
  std::int64_t micros = next_micros();
  // Read once and from the system clock, so neither retries nor a replaced event clock change it.
  const std::string created_at = now_iso();

  std::string payload;
  try {
    // Invalid UTF-8 is replaced rather than thrown on, so a bad byte in a string does not lose the
    // event.
    payload = input.payload.get().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& error) {
    return core::failure(fmt::format("Unable to serialize domain event payload: {}", error.what()));
  }

  auto insert = connection.prepare(
      "INSERT INTO domain_events (id, project_id, topic, entity_type, entity_id, payload_json, created_at) VALUES (?1, "
      "?2, ?3, ?4, ?5, ?6, ?7)");
  if (!insert) return core::with_context(insert.error(), fmt::format("Unable to record domain event {}", topic));
  std::string id = event_id(micros);
  for (int attempt = 1;; ++attempt) {
    auto done = insert->run_with(id, input.project_id, topic, entity_type, input.entity_id, payload, created_at);
    if (done) break;
    // Read straight after the failed run, before another call on this connection can replace the
    // code.
    const bool id_taken = connection.last_extended_error_code() == SQLITE_CONSTRAINT_UNIQUE;
    // Other errors, such as a locked database, return on the first attempt with their code kept.
    if (!id_taken || attempt == max_id_attempts) {
      return core::with_context(done.error(), fmt::format("Unable to record domain event {}", topic));
    }
    // The one prepared statement serves each attempt, so it is reset before it runs again.
    insert->reset();
    // Skip past the stored id, then take the next microsecond.
    std::int64_t last = last_issued.load();
    while (last < micros && !last_issued.compare_exchange_weak(last, micros)) {
    }
    // If 700 was taken and the clock still reads 700, this gives 701.
    micros = next_micros();
    id = event_id(micros);
  }

  // The row is already inserted here: a failure below does not undo it, which is left to the
  // caller's transaction.
  auto stored = load_event(connection, id);
  if (!stored) return core::with_context(stored.error(), fmt::format("Unable to load domain event {}", id));
  if (!*stored) return core::failure(fmt::format("Domain event {} was not found after creation", id));
  return std::move(**stored);
}

// Outcome may not be left unread, hence the cast to void; the failure's text is lost with it.
void record_change_event(const sqlite::Connection& connection, const DomainEventInput& input) {
  (void)record_event(connection, input);
}

// The caller must have stepped the statement onto a row.
Outcome<records::DomainEvent> read_event(const sqlite::Statement& row) {
  records::DomainEvent event;
  TESSELLAR_TRY(records::read_checked_columns(row, domain_event_row, event));
  return event;
}

Outcome<std::vector<records::DomainEvent>> list_events(const sqlite::Connection& connection) {
  auto stmt =
      connection.prepare(fmt::format("SELECT {} FROM domain_events ORDER BY sequence ASC", domain_event_columns));
  if (!stmt) return core::with_context(stmt.error(), "Unable to prepare domain events query");
  std::vector<records::DomainEvent> events;
  bool first = true;
  while (true) {
    auto row = stmt->step();
    if (!row) {
      // Only a failure of the first step is worded as a query failure; later ones are read
      // failures. The format is chosen at run time, so it needs fmt::runtime.
      return core::failure(row.error().code, fmt::format(fmt::runtime(first ? "Unable to query domain events: {}"
                                                                            : "Unable to read domain events: {}"),
                                                         row.error()));
    }
    first = false;
    if (!*row) break;
    auto event = read_event(*stmt);
    // One unreadable row fails the whole list, and the events gathered so far are dropped.
    if (!event) return core::with_context(event.error(), "Unable to read domain events");
    events.push_back(std::move(*event));
  }
  return events;
}

}  // namespace tessellar::core
