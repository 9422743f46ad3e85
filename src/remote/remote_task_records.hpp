/*
 * Gives the task routes typed bodies: every struct carries its JSON name and a compile-time list
 * tying wire keys to members. A route handler names one of these structs when it reads its body,
 * then passes the members on to the task or lane commands. The extern lines at the end name each
 * struct once more, and their defining counterparts stand in remote_task_routes.cpp. The structs
 * hold plain data with no checks of their own, so what an id or a lane may be is decided further
 * on.
 */
#pragma once
// The bodies the task routes read that no other door shares: a dependency, a re-lane, the operator's notes and the
// three lane completions. Unknown keys are ignored, as with every body of the remote API.
#include <optional>
#include <string>
#include <string_view>

#include "json/api.hpp"
#include "json/fields.hpp"

namespace tessellar::remote {

// Both ends come from the body because the create route has no task id in its path. The order
// matters: the handler passes the blocker first and the blocked task second.
struct TaskDependencyInput {
  std::string blocker_task_id;
  std::string blocked_task_id;

  static constexpr std::string_view json_name = "TaskDependencyInput";
  // The wire key is spelled here apart from the member's name, so renaming a member leaves what
  // clients send unchanged.
  static constexpr auto json_fields() {
    return json::FieldList{json::field("blockerTaskId", &TaskDependencyInput::blocker_task_id),
                           json::field("blockedTaskId", &TaskDependencyInput::blocked_task_id)};
  }
};

struct ReassignTaskInput {
  std::string lane_id;
  // Handed to the re-lane command as read, so absent notes stay distinct from an empty text.
  std::optional<std::string> notes;

  static constexpr std::string_view json_name = "ReassignTaskInput";
  static constexpr auto json_fields() {
    return json::FieldList{json::field("laneId", &ReassignTaskInput::lane_id),
                           json::field("notes", &ReassignTaskInput::notes)};
  }
};

// The optional body of pause, resume, stop-activity and needs-work: a body that does not read is no notes.
struct NotesInput {
  // Absent notes and a body that could not be read both reach the lane control as nullopt.
  std::optional<std::string> notes;

  static constexpr std::string_view json_name = "NotesInput";
  static constexpr auto json_fields() { return json::FieldList{json::field("notes", &NotesInput::notes)}; }
};

struct LaneCompletionInput {
  std::string summary;
  std::optional<std::string> notes;

  static constexpr std::string_view json_name = "LaneCompletionInput";
  static constexpr auto json_fields() {
    return json::FieldList{json::field("summary", &LaneCompletionInput::summary),
                           json::field("notes", &LaneCompletionInput::notes)};
  }
};

struct FailureLaneCompletionInput {
  std::string summary;
  // The failure route passes this on as a present value, so false is still an answer, unlike the
  // nullopt the success route gives.
  bool actually_failed = false;
  std::optional<std::string> notes;

  static constexpr std::string_view json_name = "FailureLaneCompletionInput";
  static constexpr auto json_fields() {
    return json::FieldList{json::field("summary", &FailureLaneCompletionInput::summary),
                           json::field("actuallyFailed", &FailureLaneCompletionInput::actually_failed),
                           json::field("notes", &FailureLaneCompletionInput::notes)};
  }
};

struct InterventionLaneCompletionInput {
  std::string summary;
  // Plays the part for a needs-user completion that actually_failed plays for a failure: passed on
  // as true or false, never as nullopt.
  bool actually_blocked = false;
  std::optional<std::string> notes;

  static constexpr std::string_view json_name = "InterventionLaneCompletionInput";
  static constexpr auto json_fields() {
    return json::FieldList{json::field("summary", &InterventionLaneCompletionInput::summary),
                           json::field("actuallyBlocked", &InterventionLaneCompletionInput::actually_blocked),
                           json::field("notes", &InterventionLaneCompletionInput::notes)};
  }
};

}  // namespace tessellar::remote

// These stand outside the namespace and use full names, as their counterparts in the routes source
// do. A new body struct takes a line in both places.
TESSELLAR_JSON_RECORD_EXTERN(tessellar::remote::TaskDependencyInput);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::remote::ReassignTaskInput);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::remote::NotesInput);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::remote::LaneCompletionInput);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::remote::FailureLaneCompletionInput);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::remote::InterventionLaneCompletionInput);
