#pragma once
// The payload of the bridge command `remind_me`: a worker asks for a message to come back to it
// after a delay. Which delay wins, and their ranges, are the reminders service's check.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/api.hpp"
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

// A reminder waiting for its time; rows are written once and deleted when delivered or dropped.
struct WorkerReminder {
  std::string id;
  std::string project_id;
  std::string actor_type;  // "agent" or "role_instance"
  std::string actor_id;
  std::string session_id;  // may be empty: an agent with no session at the time
  std::optional<std::string> task_id;
  std::string message;
  std::string due_at;
  std::string created_at;
  std::string updated_at;

  friend bool operator==(const WorkerReminder&, const WorkerReminder&) = default;

  static constexpr std::string_view json_name = "WorkerReminder";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("id", &WorkerReminder::id),
        json::field("projectId", &WorkerReminder::project_id),
        json::field("actorType", &WorkerReminder::actor_type),
        json::field("actorId", &WorkerReminder::actor_id),
        json::field("sessionId", &WorkerReminder::session_id),
        json::field("taskId", &WorkerReminder::task_id),
        json::field("message", &WorkerReminder::message),
        json::field("dueAt", &WorkerReminder::due_at),
        json::field("createdAt", &WorkerReminder::created_at),
        json::field("updatedAt", &WorkerReminder::updated_at),
    };
  }
};

}  // namespace tessellar::records

TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::RemindMeInput);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::WorkerReminder);
