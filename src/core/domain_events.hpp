#pragma once
// The append-only history of domain events. Nothing here opens a connection or a transaction: an event recorded in
// a caller's transaction commits or rolls back with it.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "core/sqlite.hpp"
#include "json/value.hpp"
#include "records/diagnostics.hpp"

namespace tessellar::core {

struct DomainEventInput {
  std::optional<std::string> project_id;  // stored as given
  std::string topic;                      // required; stored trimmed
  std::string entity_type;                // required; stored trimmed
  std::optional<std::string> entity_id;   // stored as given
  json::JsonValue payload;                // stored as compact JSON, object keys in ascending order
};

// Validates, stores and reads back one event; `sequence` is the one SQLite assigned.
Outcome<records::DomainEvent> record_event(const sqlite::Connection& connection, const DomainEventInput& input);

// Records the event of a change that is already stored. A failure is dropped: the change stands either way.
void record_change_event(const sqlite::Connection& connection, const DomainEventInput& input);

// The columns an event is read from: sequence, id, project_id, topic, entity_type, entity_id, payload_json,
// created_at.
extern const std::string_view domain_event_columns;

// Maps the current row of a statement selecting domain_event_columns. Stored JSON that does not parse reads as null.
Outcome<records::DomainEvent> read_event(const sqlite::Statement& row);

// Every event, oldest first by sequence.
Outcome<std::vector<records::DomainEvent>> list_events(const sqlite::Connection& connection);

// The microsecond clock behind event ids. Tests stop it to record many events within one microsecond; nullptr
// restores the system clock.
using DomainEventClock = std::int64_t (*)();
void set_domain_event_clock(DomainEventClock clock);

}  // namespace tessellar::core
