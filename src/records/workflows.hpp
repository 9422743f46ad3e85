/*
 * Declares plain value structs that carry their own JSON description beside their data. Most have
 * a json_name and a json_fields() list that ties each key to a member; the two trigger types have
 * a tag key and a list of variant names instead, and pick one of several structs. Records nest: a
 * definition holds lanes, and a schedule holds a trigger, which may hold a time trigger. The lines
 * at the end declare the JSON code extern, and workflows.cpp has the matching instantiations. A
 * new member must also be added to json_fields(), or it is compared by == but has no JSON key.
 */
#pragma once
// Workflows with their lanes, the inputs that define and change them, what deleting one would
// touch, and task schedules with their triggers and occurrences. No key of the output records is
// ever left out. The fields inside a schedule's time trigger are the only snake_case keys.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/api.hpp"
#include "json/fields.hpp"
#include "records/tasks.hpp"

namespace tessellar::records {

// ---- workflows ----------------------------------------------------------------------------------

// A lane with every field resolved: exactly what one workflow_lanes row stores. The first-run catalogue's lanes and
// a workflow input's normalized lanes take this form too; the catalogue may leave the two flags out.
struct WorkflowLane {
  // The target fields further down hold lane ids, not keys.
  std::string id;
  std::string key;
  std::string name;
  // None and an empty text are two different values here, and == tells them apart.
  std::optional<std::string> description;
  // Kept apart from the lane's place in a vector: nothing in this struct makes the two agree.
  std::int64_t order = 0;
  std::string assigned_entity_type;               // "user", "agent" or "role"
  std::optional<std::string> assigned_entity_id;  // the agent's or role's slug; none for the user
  std::optional<std::string> entry_prompt_template;
  // Stays false when the key is missing, because both flags are listed with json::defaulted below.
  bool use_separate_worktree = false;
  bool require_user_approval_on_success = false;
  std::optional<std::string> needs_work_target_lane_id;
  std::string success_transition_type;  // "lane", "user_intervention" or "end"
  // The struct does not tie the target to the type above it: a record may hold a target beside
  // "end", or "lane" without one. Code that relies on the pair has to check it.
  std::optional<std::string> success_target_lane_id;
  // The failure side repeats the success pair: a type, then an optional target lane.
  std::string failure_transition_type;
  std::optional<std::string> failure_target_lane_id;

  // Compares every member in turn, so a new member takes part without a change here.
  friend bool operator==(const WorkflowLane&, const WorkflowLane&) = default;

  static constexpr std::string_view json_name = "WorkflowLane";
  // A member function's body is compiled as if the class were complete, so it can take pointers to
  // all the members, wherever they are declared.
  static constexpr auto json_fields() {
    // The key texts are the contract with whoever reads the JSON. A member can be renamed freely
    // as long as its key text stays.
    return json::FieldList{
        json::field("id", &WorkflowLane::id),
        json::field("key", &WorkflowLane::key),
        json::field("name", &WorkflowLane::name),
        json::field("description", &WorkflowLane::description),
        json::field("order", &WorkflowLane::order),
        json::field("assignedEntityType", &WorkflowLane::assigned_entity_type),
        json::field("assignedEntityId", &WorkflowLane::assigned_entity_id),
        json::field("entryPromptTemplate", &WorkflowLane::entry_prompt_template),
        json::defaulted("useSeparateWorktree", &WorkflowLane::use_separate_worktree),
        json::defaulted("requireUserApprovalOnSuccess", &WorkflowLane::require_user_approval_on_success),
        json::field("needsWorkTargetLaneId", &WorkflowLane::needs_work_target_lane_id),
        json::field("successTransitionType", &WorkflowLane::success_transition_type),
        json::field("successTargetLaneId", &WorkflowLane::success_target_lane_id),
        json::field("failureTransitionType", &WorkflowLane::failure_transition_type),
        json::field("failureTargetLaneId", &WorkflowLane::failure_target_lane_id),
    };
  }
};

// A workflow with its lanes in full. WorkflowSummary has the same fields but gives a number in
// place of the lanes, so a field added to one usually concerns the other.
struct WorkflowDefinition {
  std::string id;
  std::string slug;
  std::string name;
  std::optional<std::string> description;
  bool archived = false;
  // Equality goes by position: the same lanes in another sequence make two definitions unequal,
  // whatever their `order` values say.
  std::vector<WorkflowLane> lanes;
  std::string created_at;
  std::string updated_at;

  // The two timestamps count as well, so a workflow that was only touched, with a new updated_at,
  // is no longer equal to its earlier copy.
  friend bool operator==(const WorkflowDefinition&, const WorkflowDefinition&) = default;

  static constexpr std::string_view json_name = "WorkflowDefinition";
  static constexpr auto json_fields() {
    // The "lanes" entry needs no list of the lane's keys here, since WorkflowLane describes
    // itself.
    return json::FieldList{
        json::field("id", &WorkflowDefinition::id),
        json::field("slug", &WorkflowDefinition::slug),
        json::field("name", &WorkflowDefinition::name),
        json::field("description", &WorkflowDefinition::description),
        json::field("archived", &WorkflowDefinition::archived),
        json::field("lanes", &WorkflowDefinition::lanes),
        json::field("createdAt", &WorkflowDefinition::created_at),
        json::field("updatedAt", &WorkflowDefinition::updated_at),
    };
  }
};

// The workflow without its lanes, for uses where their number is enough.
struct WorkflowSummary {
  std::string id;
  std::string slug;
  std::string name;
  std::optional<std::string> description;
  bool archived = false;
  // A plain number set by whoever fills the record. Nothing here works it out from the lanes or
  // keeps it in step with them.
  std::uint64_t lane_count = 0;
  std::string created_at;
  std::string updated_at;

  friend bool operator==(const WorkflowSummary&, const WorkflowSummary&) = default;

  static constexpr std::string_view json_name = "WorkflowSummary";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("id", &WorkflowSummary::id),
        json::field("slug", &WorkflowSummary::slug),
        json::field("name", &WorkflowSummary::name),
        json::field("description", &WorkflowSummary::description),
        json::field("archived", &WorkflowSummary::archived),
        json::field("laneCount", &WorkflowSummary::lane_count),
        json::field("createdAt", &WorkflowSummary::created_at),
        json::field("updatedAt", &WorkflowSummary::updated_at),
    };
  }
};

// How many rows of each kind refer to the workflow. make_workflow_delete_impact turns these
// numbers into the messages, so a count added here also needs a row in its table in workflows.cpp.
struct WorkflowDeleteImpactReferenceCounts {
  // The zeros mean that a counts object nobody filled in reads as "nothing refers to it", which
  // leads to can_delete being true. Fill in all the counts before asking for the impact.
  std::uint64_t tasks = 0;
  std::uint64_t task_schedules = 0;
  std::uint64_t task_lane_assignments = 0;
  std::uint64_t role_queue_entries = 0;
  std::uint64_t agent_queue_entries = 0;

  friend bool operator==(const WorkflowDeleteImpactReferenceCounts&,
                         const WorkflowDeleteImpactReferenceCounts&) = default;

  static constexpr std::string_view json_name = "WorkflowDeleteImpactReferenceCounts";
  static constexpr auto json_fields() {
    // These keys are nested under "referenceCounts" when the counts travel inside a
    // WorkflowDeleteImpact.
    return json::FieldList{
        json::field("tasks", &WorkflowDeleteImpactReferenceCounts::tasks),
        json::field("taskSchedules", &WorkflowDeleteImpactReferenceCounts::task_schedules),
        json::field("taskLaneAssignments", &WorkflowDeleteImpactReferenceCounts::task_lane_assignments),
        json::field("roleQueueEntries", &WorkflowDeleteImpactReferenceCounts::role_queue_entries),
        json::field("agentQueueEntries", &WorkflowDeleteImpactReferenceCounts::agent_queue_entries),
    };
  }
};

// The verdict, the numbers behind it and the sentences made from them. Build it with
// make_workflow_delete_impact, which keeps the three in agreement; setting one member by hand does
// not update the others.
struct WorkflowDeleteImpact {
  std::string workflow_id;
  std::string workflow_name;
  // True fits the other defaults, zero counts and no messages.
  bool can_delete = true;
  // The counts as they were passed in, zeros included, while blocker_messages speaks only of the
  // nonzero ones.
  WorkflowDeleteImpactReferenceCounts reference_counts;
  // Plain English sentences parts with the number in front. Code that needs the numbers should
  // take them from reference_counts and not parse these texts.
  std::vector<std::string> blocker_messages;

  friend bool operator==(const WorkflowDeleteImpact&, const WorkflowDeleteImpact&) = default;

  static constexpr std::string_view json_name = "WorkflowDeleteImpact";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("workflowId", &WorkflowDeleteImpact::workflow_id),
        json::field("workflowName", &WorkflowDeleteImpact::workflow_name),
        json::field("canDelete", &WorkflowDeleteImpact::can_delete),
        json::field("referenceCounts", &WorkflowDeleteImpact::reference_counts),
        json::field("blockerMessages", &WorkflowDeleteImpact::blocker_messages),
    };
  }
};

// One blocker message per nonzero count ("1 task", "2 task schedules", ...), in the order of the
// counts; deleting is allowed exactly when there is none.
WorkflowDeleteImpact make_workflow_delete_impact(std::string workflow_id, std::string workflow_name,
                                                 const WorkflowDeleteImpactReferenceCounts& counts);

// ---- workflow inputs ----------------------------------------------------------------------------

struct WorkflowLaneInput {
  // Optional here, whereas a stored WorkflowLane has to have an id: an input may describe a lane
  // that has none yet.
  std::optional<std::string> id;
  std::string key;
  std::string name;
  std::optional<std::string> description;
  // None means no order was given, which is not the same as order 0. WorkflowLane has a plain
  // number here, so the choice has to be settled before an input becomes a lane.
  std::optional<std::int64_t> order;
  // A plain text, so the record itself takes any word. That it is one of the kinds named at
  // WorkflowLane is for the code using the input to check.
  std::string assigned_entity_type;
  std::optional<std::string> assigned_entity_id;
  std::optional<std::string> entry_prompt_template;
  // As in WorkflowLane, a missing key leaves both flags false. An input therefore cannot say "not
  // given" for them; WorkflowLanePatchInput can.
  bool use_separate_worktree = false;
  bool require_user_approval_on_success = false;
  std::optional<std::string> needs_work_target_lane_id;
  // Type and target form a pair as in WorkflowLane, and are just as independent of each other
  // here.
  std::string success_transition_type;
  std::optional<std::string> success_target_lane_id;
  std::string failure_transition_type;
  std::optional<std::string> failure_target_lane_id;

  friend bool operator==(const WorkflowLaneInput&, const WorkflowLaneInput&) = default;

  static constexpr std::string_view json_name = "WorkflowLaneInput";
  static constexpr auto json_fields() {
    // The keys are the same as WorkflowLane's, so a lane that was read as JSON can be sent back as
    // an input without renaming anything.
    return json::FieldList{
        json::field("id", &WorkflowLaneInput::id),
        json::field("key", &WorkflowLaneInput::key),
        json::field("name", &WorkflowLaneInput::name),
        json::field("description", &WorkflowLaneInput::description),
        json::field("order", &WorkflowLaneInput::order),
        json::field("assignedEntityType", &WorkflowLaneInput::assigned_entity_type),
        json::field("assignedEntityId", &WorkflowLaneInput::assigned_entity_id),
        json::field("entryPromptTemplate", &WorkflowLaneInput::entry_prompt_template),
        json::defaulted("useSeparateWorktree", &WorkflowLaneInput::use_separate_worktree),
        json::defaulted("requireUserApprovalOnSuccess", &WorkflowLaneInput::require_user_approval_on_success),
        json::field("needsWorkTargetLaneId", &WorkflowLaneInput::needs_work_target_lane_id),
        json::field("successTransitionType", &WorkflowLaneInput::success_transition_type),
        json::field("successTargetLaneId", &WorkflowLaneInput::success_target_lane_id),
        json::field("failureTransitionType", &WorkflowLaneInput::failure_transition_type),
        json::field("failureTargetLaneId", &WorkflowLaneInput::failure_target_lane_id),
    };
  }
};

// A workflow as a caller describes it. It has no id, slug, archived flag or timestamps, so these
// have to come from elsewhere.
struct WorkflowUpsertInput {
  std::string name;
  std::optional<std::string> description;
  // The whole list of lanes and not a change to it; single fields of one lane are changed with
  // WorkflowLanePatchInput. The type allows an empty list.
  std::vector<WorkflowLaneInput> lanes;

  friend bool operator==(const WorkflowUpsertInput&, const WorkflowUpsertInput&) = default;

  static constexpr std::string_view json_name = "WorkflowUpsertInput";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("name", &WorkflowUpsertInput::name),
        json::field("description", &WorkflowUpsertInput::description),
        json::field("lanes", &WorkflowUpsertInput::lanes),
    };
  }
};

// A change of some fields of one lane: a field that is none (absent or null) leaves the lane's
// value as it is. An optional text is taken away with a blank text, which the store keeps as none.
struct WorkflowLanePatchInput {
  // There is no lane id among the fields, so the lane to change has to be named outside this
  // record.
  std::optional<std::string> key;
  std::optional<std::string> name;
  std::optional<std::string> description;
  // None keeps the present order, while 0 is a real value and sets it.
  std::optional<std::int64_t> order;
  std::optional<std::string> assigned_entity_type;
  std::optional<std::string> assigned_entity_id;
  std::optional<std::string> entry_prompt_template;
  // Three states are needed here: with true stored, none keeps it true and false switches it off.
  // A plain bool would switch the flag off in every patch that does not mention it.
  std::optional<bool> use_separate_worktree;
  std::optional<bool> require_user_approval_on_success;
  std::optional<std::string> needs_work_target_lane_id;
  // Type and target are patched one by one. A patch with only successTransitionType "end" leaves
  // the lane's old success target in place; a blank successTargetLaneId beside it takes the target
  // away.
  std::optional<std::string> success_transition_type;
  std::optional<std::string> success_target_lane_id;
  std::optional<std::string> failure_transition_type;
  std::optional<std::string> failure_target_lane_id;

  friend bool operator==(const WorkflowLanePatchInput&, const WorkflowLanePatchInput&) = default;

  static constexpr std::string_view json_name = "WorkflowLanePatchInput";
  static constexpr auto json_fields() {
    // The two flags are listed with json::field here and not with json::defaulted as in the other
    // lane records, because their optional type already has a value for a missing key.
    return json::FieldList{
        json::field("key", &WorkflowLanePatchInput::key),
        json::field("name", &WorkflowLanePatchInput::name),
        json::field("description", &WorkflowLanePatchInput::description),
        json::field("order", &WorkflowLanePatchInput::order),
        json::field("assignedEntityType", &WorkflowLanePatchInput::assigned_entity_type),
        json::field("assignedEntityId", &WorkflowLanePatchInput::assigned_entity_id),
        json::field("entryPromptTemplate", &WorkflowLanePatchInput::entry_prompt_template),
        json::field("useSeparateWorktree", &WorkflowLanePatchInput::use_separate_worktree),
        json::field("requireUserApprovalOnSuccess", &WorkflowLanePatchInput::require_user_approval_on_success),
        json::field("needsWorkTargetLaneId", &WorkflowLanePatchInput::needs_work_target_lane_id),
        json::field("successTransitionType", &WorkflowLanePatchInput::success_transition_type),
        json::field("successTargetLaneId", &WorkflowLanePatchInput::success_target_lane_id),
        json::field("failureTransitionType", &WorkflowLanePatchInput::failure_transition_type),
        json::field("failureTargetLaneId", &WorkflowLanePatchInput::failure_target_lane_id),
    };
  }
};

struct WorkflowLaneReorderInput {
  // The sequence of the ids carries the new order; there are no numbers beside them. The type does
  // not rule out repeated, unknown or left-out ids, so the code that applies the list has to deal
  // with them.
  std::vector<std::string> lane_ids;

  friend bool operator==(const WorkflowLaneReorderInput&, const WorkflowLaneReorderInput&) = default;

  static constexpr std::string_view json_name = "WorkflowLaneReorderInput";
  static constexpr auto json_fields() {
    return json::FieldList{json::field("laneIds", &WorkflowLaneReorderInput::lane_ids)};
  }
};

// ---- schedule triggers --------------------------------------------------------------------------

// When a time trigger fires; tagged by `kind`, its fields in snake_case.
struct TaskScheduleTimeTrigger {
  // Fires a single time, at a fixed moment.
  struct Once {
    std::string at;  // RFC 3339 date and time
    // Given besides `at`, although an RFC 3339 time already carries its own offset from UTC. The
    // struct does not check that the two agree.
    std::string timezone;

    friend bool operator==(const Once&, const Once&) = default;

    static constexpr std::string_view json_name = "TaskScheduleTimeTrigger::Once";
    // All five time alternatives set this marker; TaskScheduleEventTrigger, an alternative of the
    // outer trigger, has none. A new kind of time trigger should follow the other four.
    static constexpr bool json_struct_variant = true;
    static constexpr auto json_fields() {
      return json::FieldList{json::field("at", &Once::at), json::field("timezone", &Once::timezone)};
    }
  };
  // The only time trigger without a timezone: a distance in minutes is the same in every zone.
  struct EveryMinutes {
    // The 0 is just a start value and no usable interval; nothing in the struct rejects it or a
    // negative number.
    std::int64_t every_minutes = 0;

    friend bool operator==(const EveryMinutes&, const EveryMinutes&) = default;

    static constexpr std::string_view json_name = "TaskScheduleTimeTrigger::EveryMinutes";
    static constexpr bool json_struct_variant = true;
    static constexpr auto json_fields() {
      // The kind is spelled in camelCase but the field in snake_case, so both forms meet in one
      // object: {"kind":"everyMinutes","every_minutes":15}.
      return json::FieldList{json::field("every_minutes", &EveryMinutes::every_minutes)};
    }
  };
  // Fires every day at one time of the clock.
  struct Daily {
    std::string time_of_day;  // "HH:MM"
    // Needed to fix the moment, since time_of_day has no offset: "09:30" is a different instant in
    // each zone.
    std::string timezone;

    friend bool operator==(const Daily&, const Daily&) = default;

    static constexpr std::string_view json_name = "TaskScheduleTimeTrigger::Daily";
    static constexpr bool json_struct_variant = true;
    static constexpr auto json_fields() {
      return json::FieldList{json::field("time_of_day", &Daily::time_of_day),
                             json::field("timezone", &Daily::timezone)};
    }
  };
  // Like Daily, but only on the listed days of the week.
  struct Weekly {
    std::string time_of_day;
    std::string timezone;
    // The type allows an empty list, repeated days and numbers above 6. Equality goes by position,
    // so [1,3] and [3,1] are different triggers though both mean Monday and Wednesday.
    std::vector<std::uint32_t> days_of_week;  // 0 Sunday to 6 Saturday

    friend bool operator==(const Weekly&, const Weekly&) = default;

    static constexpr std::string_view json_name = "TaskScheduleTimeTrigger::Weekly";
    static constexpr bool json_struct_variant = true;
    static constexpr auto json_fields() {
      return json::FieldList{json::field("time_of_day", &Weekly::time_of_day),
                             json::field("timezone", &Weekly::timezone),
                             json::field("days_of_week", &Weekly::days_of_week)};
    }
  };
  // Like Daily, but on one day of each month.
  struct Monthly {
    std::string time_of_day;
    std::string timezone;
    // Days of a month count from 1, so the 0 only shows that nothing was filled in. A day such as
    // 31 does not exist in every month, which the code that works out the next firing has to
    // settle.
    std::uint32_t day_of_month = 0;

    friend bool operator==(const Monthly&, const Monthly&) = default;

    static constexpr std::string_view json_name = "TaskScheduleTimeTrigger::Monthly";
    static constexpr bool json_struct_variant = true;
    static constexpr auto json_fields() {
      return json::FieldList{json::field("time_of_day", &Monthly::time_of_day),
                             json::field("timezone", &Monthly::timezone),
                             json::field("day_of_month", &Monthly::day_of_month)};
    }
  };

  // A default trigger holds the first alternative, Once with empty texts, so "not filled in" and
  // Once are not distinguishable by the alternative alone.
  std::variant<Once, EveryMinutes, Daily, Weekly, Monthly> value;

  // Two triggers are equal only when they hold the same alternative with equal fields: Daily and
  // Weekly differ even at the same time and zone.
  friend bool operator==(const TaskScheduleTimeTrigger&, const TaskScheduleTimeTrigger&) = default;

  static constexpr std::string_view json_name = "TaskScheduleTimeTrigger";
  static constexpr std::string_view json_tag = "kind";
  // The names stand in the order of the variant's alternatives: "once" for Once, "everyMinutes"
  // for EveryMinutes and so on. Keep both lists in step when adding or moving one, or a name would
  // stand for the wrong struct.
  static constexpr std::array<std::string_view, 5> json_variants{"once", "everyMinutes", "daily", "weekly", "monthly"};
};

// Fires when a domain event with the given topic occurs, so there is no due time and no timezone.
struct TaskScheduleEventTrigger {
  std::string event_key;  // the domain event topic, such as "task.created"

  friend bool operator==(const TaskScheduleEventTrigger&, const TaskScheduleEventTrigger&) = default;

  static constexpr std::string_view json_name = "TaskScheduleEventTrigger";
  static constexpr auto json_fields() {
    // In camelCase, unlike the time alternatives' fields:
    // {"type":"event","eventKey":"task.created"}.
    return json::FieldList{json::field("eventKey", &TaskScheduleEventTrigger::event_key)};
  }
};

// When a schedule fires; tagged by `type`. A time trigger shares the object, so `type` and `kind`
// stand side by side: {"type":"time","kind":"daily","time_of_day":"09:30","timezone":"UTC"}.
struct TaskScheduleTrigger {
  // By default the time trigger, and inside it Once with empty texts. Reading the kind of a time
  // trigger therefore takes two steps: first this variant, then the one within.
  std::variant<TaskScheduleTimeTrigger, TaskScheduleEventTrigger> value;

  friend bool operator==(const TaskScheduleTrigger&, const TaskScheduleTrigger&) = default;

  static constexpr std::string_view json_name = "TaskScheduleTrigger";
  // Has to differ from the time trigger's "kind", because both tags end up in the same JSON
  // object.
  static constexpr std::string_view json_tag = "type";
  // Again in the order of the alternatives: "time" is the first and "event" the second.
  static constexpr std::array<std::string_view, 2> json_variants{"time", "event"};
};

// ---- task schedules -----------------------------------------------------------------------------

struct TaskScheduleOccurrence {
  // One firing of a schedule and what came of it. The outcome is told by `status`, with task_id
  // and error as its details.
  std::string id;
  std::string schedule_id;
  // Names the cause of the firing, so the same due time or the same event gives the same key again
  // for a schedule.
  std::string occurrence_key;  // "time:" and the due time, or "event:" and the domain event's id
  // The due time for a firing by the clock; event_id is its counterpart for a firing by an event.
  // The key above is formed from one or the other.
  std::optional<std::string> scheduled_at;
  std::optional<std::string> event_id;
  std::string status;  // "materialized", "skipped" or "failed"
  // Optional because not every firing yields a task: the status may also be "skipped" or "failed".
  std::optional<std::string> task_id;
  // A text about this one firing. The last_error of the schedule records is a separate field that
  // this struct does not update.
  std::optional<std::string> error;
  std::string created_at;
  std::string updated_at;

  friend bool operator==(const TaskScheduleOccurrence&, const TaskScheduleOccurrence&) = default;

  static constexpr std::string_view json_name = "TaskScheduleOccurrence";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("id", &TaskScheduleOccurrence::id),
        json::field("scheduleId", &TaskScheduleOccurrence::schedule_id),
        json::field("occurrenceKey", &TaskScheduleOccurrence::occurrence_key),
        json::field("scheduledAt", &TaskScheduleOccurrence::scheduled_at),
        json::field("eventId", &TaskScheduleOccurrence::event_id),
        json::field("status", &TaskScheduleOccurrence::status),
        json::field("taskId", &TaskScheduleOccurrence::task_id),
        json::field("error", &TaskScheduleOccurrence::error),
        json::field("createdAt", &TaskScheduleOccurrence::created_at),
        json::field("updatedAt", &TaskScheduleOccurrence::updated_at),
    };
  }
};

// A schedule with its trigger and running state, without the task template and the history that
// TaskScheduleDetail adds.
struct TaskScheduleSummary {
  std::string id;
  std::string project_id;
  std::string title;
  std::optional<std::string> description;
  // This and the title, priority and repositories describe the task to be made. The kind of firing
  // is found in trigger, whose JSON tag is also called "type" but sits one level deeper.
  std::string type;
  std::string priority;
  std::optional<std::string> workflow_id;
  std::vector<std::string> repository_ids;
  // A plain flag with a definite value, while the input's `enabled` may be none.
  bool enabled = true;
  // Separate from the trigger's kind: the struct lets a daily trigger be one-shot too.
  bool one_shot = false;
  std::string overlap_policy;  // "skip" or "create_another"
  TaskScheduleTrigger trigger;
  // None when no next time is known. An event trigger, for one, has no time that could be told in
  // advance.
  std::optional<std::string> next_fire_at;
  std::optional<std::string> last_fired_at;
  // An id only; TaskScheduleDetail gives recent tasks as whole summaries.
  std::optional<std::string> last_materialized_task_id;
  std::optional<std::string> last_error;
  std::int64_t materialized_task_count = 0;
  // Meant as the part of materialized_task_count that is still open, so it should not be the
  // larger one. Both are plain numbers that this record does not check against each other.
  std::int64_t open_materialized_task_count = 0;
  std::string created_at;
  std::string updated_at;

  friend bool operator==(const TaskScheduleSummary&, const TaskScheduleSummary&) = default;

  static constexpr std::string_view json_name = "TaskScheduleSummary";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("id", &TaskScheduleSummary::id),
        json::field("projectId", &TaskScheduleSummary::project_id),
        json::field("title", &TaskScheduleSummary::title),
        json::field("description", &TaskScheduleSummary::description),
        json::field("type", &TaskScheduleSummary::type),
        json::field("priority", &TaskScheduleSummary::priority),
        json::field("workflowId", &TaskScheduleSummary::workflow_id),
        json::field("repositoryIds", &TaskScheduleSummary::repository_ids),
        json::field("enabled", &TaskScheduleSummary::enabled),
        json::field("oneShot", &TaskScheduleSummary::one_shot),
        json::field("overlapPolicy", &TaskScheduleSummary::overlap_policy),
        json::field("trigger", &TaskScheduleSummary::trigger),
        json::field("nextFireAt", &TaskScheduleSummary::next_fire_at),
        json::field("lastFiredAt", &TaskScheduleSummary::last_fired_at),
        json::field("lastMaterializedTaskId", &TaskScheduleSummary::last_materialized_task_id),
        json::field("lastError", &TaskScheduleSummary::last_error),
        json::field("materializedTaskCount", &TaskScheduleSummary::materialized_task_count),
        json::field("openMaterializedTaskCount", &TaskScheduleSummary::open_materialized_task_count),
        json::field("createdAt", &TaskScheduleSummary::created_at),
        json::field("updatedAt", &TaskScheduleSummary::updated_at),
    };
  }
};

// Has every member of TaskScheduleSummary and adds the task template, recent tasks and recent
// occurrences. The shared members are written out again, not inherited, so a change to one struct
// has to be made in the other by hand.
struct TaskScheduleDetail {
  std::string id;
  std::string project_id;
  std::string title;
  std::optional<std::string> description;
  std::string type;
  std::string priority;
  std::optional<std::string> workflow_id;
  std::vector<std::string> repository_ids;
  bool enabled = true;
  bool one_shot = false;
  std::string overlap_policy;
  // The same type as in the summary and the input, so a trigger can be copied between them as it
  // stands.
  TaskScheduleTrigger trigger;
  std::optional<std::string> next_fire_at;
  std::optional<std::string> last_fired_at;
  std::optional<std::string> last_materialized_task_id;
  std::optional<std::string> last_error;
  std::int64_t materialized_task_count = 0;
  std::int64_t open_materialized_task_count = 0;
  // The same type as the `task` of TaskScheduleUpsertInput, so an editor can be filled from a
  // detail and sent back in that form.
  TaskUpsertInput task_blueprint;
  // Separate from recent_occurrences: an occurrence that was skipped or failed may have no task to
  // show here.
  std::vector<TaskSummary> recent_materialized_tasks;
  std::vector<TaskScheduleOccurrence> recent_occurrences;  // newest first
  std::string created_at;
  std::string updated_at;

  friend bool operator==(const TaskScheduleDetail&, const TaskScheduleDetail&) = default;

  static constexpr std::string_view json_name = "TaskScheduleDetail";
  static constexpr auto json_fields() {
    // Flat like the summary's keys: the shared fields are not nested in an object of their own, so
    // a reader of summaries finds the same keys in a detail.
    return json::FieldList{
        json::field("id", &TaskScheduleDetail::id),
        json::field("projectId", &TaskScheduleDetail::project_id),
        json::field("title", &TaskScheduleDetail::title),
        json::field("description", &TaskScheduleDetail::description),
        json::field("type", &TaskScheduleDetail::type),
        json::field("priority", &TaskScheduleDetail::priority),
        json::field("workflowId", &TaskScheduleDetail::workflow_id),
        json::field("repositoryIds", &TaskScheduleDetail::repository_ids),
        json::field("enabled", &TaskScheduleDetail::enabled),
        json::field("oneShot", &TaskScheduleDetail::one_shot),
        json::field("overlapPolicy", &TaskScheduleDetail::overlap_policy),
        json::field("trigger", &TaskScheduleDetail::trigger),
        json::field("nextFireAt", &TaskScheduleDetail::next_fire_at),
        json::field("lastFiredAt", &TaskScheduleDetail::last_fired_at),
        json::field("lastMaterializedTaskId", &TaskScheduleDetail::last_materialized_task_id),
        json::field("lastError", &TaskScheduleDetail::last_error),
        json::field("materializedTaskCount", &TaskScheduleDetail::materialized_task_count),
        json::field("openMaterializedTaskCount", &TaskScheduleDetail::open_materialized_task_count),
        json::field("taskBlueprint", &TaskScheduleDetail::task_blueprint),
        json::field("recentMaterializedTasks", &TaskScheduleDetail::recent_materialized_tasks),
        json::field("recentOccurrences", &TaskScheduleDetail::recent_occurrences),
        json::field("createdAt", &TaskScheduleDetail::created_at),
        json::field("updatedAt", &TaskScheduleDetail::updated_at),
    };
  }
};

// Create or replace a schedule. `enabled` none stands for an enabled schedule (the service's rule).
struct TaskScheduleUpsertInput {
  // The template of the tasks to make. Title, priority and the like are not repeated beside it as
  // they are in the summary and the detail.
  TaskUpsertInput task;
  std::optional<bool> enabled;
  // Listed with json::field and not json::defaulted, unlike the lane flags. It also has no none
  // state, unlike `enabled` above.
  bool one_shot = false;
  std::string overlap_policy;
  // A whole trigger and not a change to one: an upsert carries the kind and all its fields each
  // time.
  TaskScheduleTrigger trigger;

  friend bool operator==(const TaskScheduleUpsertInput&, const TaskScheduleUpsertInput&) = default;

  static constexpr std::string_view json_name = "TaskScheduleUpsertInput";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("task", &TaskScheduleUpsertInput::task),
        json::field("enabled", &TaskScheduleUpsertInput::enabled),
        json::field("oneShot", &TaskScheduleUpsertInput::one_shot),
        json::field("overlapPolicy", &TaskScheduleUpsertInput::overlap_policy),
        json::field("trigger", &TaskScheduleUpsertInput::trigger),
    };
  }
};

}  // namespace tessellar::records

// Keeps files that include this header from instantiating the JSON code themselves. Each line
// needs its partner in workflows.cpp, or the program does not link. TaskScheduleTimeTrigger has no
// line of its own; it appears inside TaskScheduleTrigger.
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::WorkflowLane);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::WorkflowDefinition);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::WorkflowSummary);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::WorkflowDeleteImpactReferenceCounts);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::WorkflowDeleteImpact);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::WorkflowLaneInput);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::WorkflowUpsertInput);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::WorkflowLanePatchInput);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::WorkflowLaneReorderInput);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TaskScheduleEventTrigger);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TaskScheduleTrigger);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TaskScheduleOccurrence);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TaskScheduleSummary);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TaskScheduleDetail);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::TaskScheduleUpsertInput);
