#pragma once
// The payload of the bridge command `remind_me`: a worker asks for a message to come back to it
// after a delay. Which delay wins, and their ranges, are the reminders service's check.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/fields.hpp"

namespace tessellar::records {

// In the array form the two delays may be left off the end.
struct RemindMeInput {
  std::string message;
  std::optional<std::int64_t> delay_seconds;
  std::optional<std::int64_t> delay_minutes;

  friend bool operator==(const RemindMeInput&, const RemindMeInput&) = default;

  static constexpr std::string_view json_name = "RemindMeInput";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("message", &RemindMeInput::message),
        json::defaulted("delaySeconds", &RemindMeInput::delay_seconds),
        json::defaulted("delayMinutes", &RemindMeInput::delay_minutes),
    };
  }
};

}  // namespace tessellar::records
