#pragma once
// When a schedule's trigger fires: the next fire instant of a time trigger after a given instant, and wall-clock
// times in named zones of the system's time zone database mapped to instants across daylight-saving changes. Pure
// computations; no database.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"

namespace tessellar::records {
struct TaskScheduleTrigger;
}

namespace tessellar::workflows {

using Instant = std::chrono::system_clock::time_point;

// A zone of the system's time zone database; immutable and shared between callers.
class TimeZone;

struct LocalDateTime {
  std::chrono::year_month_day date;
  int hour = 0, minute = 0, second = 0;
};

// An IANA zone name, matched exactly (letter case counts); fails with "failed to parse timezone".
core::Outcome<std::shared_ptr<const TimeZone>> locate_time_zone(std::string_view name);
// The zone's UTC offset in force at an instant.
std::chrono::seconds utc_offset_at(const TimeZone& zone, Instant at);

// A repeated wall-clock time gives its first pass; one inside a gap the first minute after it (at most 180 on).
core::Outcome<Instant> resolve_local_datetime(const TimeZone& zone, std::string_view zone_name,
                                              const LocalDateTime& local);

// None for an event trigger. A once trigger answers its own instant, also when that lies before `after`.
core::Outcome<std::optional<Instant>> next_time_fire_at(const records::TaskScheduleTrigger& trigger, Instant after);

// The trigger fields as a save checks them, with their field-path messages.
core::Outcome<std::shared_ptr<const TimeZone>> read_trigger_zone(std::string_view raw);
core::Outcome<std::pair<int, int>> read_trigger_time_of_day(std::string_view raw);
core::Outcome<Instant> read_trigger_at(std::string_view raw);

// RFC 3339 text, any offset, as an instant; none when it does not read.
std::optional<Instant> parse_instant(std::string_view text);

}  // namespace tessellar::workflows
