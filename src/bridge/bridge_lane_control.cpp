// Moving a task through its workflow on a worker's word: dispatch, the three completions, a move to another lane,
// and pause, resume, stop, approval and "needs work". Each reads its payload, checks its permission and runs the
// lane command body the desktop runs, on the bridge call's connection and as the bound actor: a worker finishing or
// re-laning a lane it does not work is refused (and audited) first; the body records that actor, refuses a worker
// approving its own lane, lists what failed after its change was committed under `followOnWarnings`, and lets the
// calling worker's session end only once its turn is over.
#include "bridge/bridge_arms.hpp"
#include "bridge/tool_bridge.hpp"
#include "lanes/lane_commands.hpp"
#include "records/lanes.hpp"

namespace tessellar::bridge {

namespace {

namespace body = lanes::commands;

struct LaneArgs {
  std::string task_id;
  std::string summary;
  std::optional<bool> flag;
  std::string lane_id;
  std::optional<std::string> notes;
};

using LaneBody = body::Result<body::TaskLaneCommandResult> (*)(const core::AppHandle&, const BridgeCall&,
                                                               const LaneArgs&);

struct LaneCommand {
  std::string_view name;
  std::string_view permission;
  std::string_view words;
  LaneBody run;
  bool summary = false;
  std::optional<std::string_view> flag = std::nullopt;
  bool lane = false;
  bool notes = true;
  // The lane's assignment the caller must work: none to check, the queued or active one, or the current lane's.
  enum class Owned { no, active, current } owned = Owned::no;
  // The dispatch answers the lane assignment that now holds the task's lane.
  bool answers_assignment = false;
};

// The payload is read in the order of its fields (so a missing one fails before any permission check), then the
// permission, then the handle the bodies need for the live sessions.
BridgeCommand lane_command(LaneCommand spec) {
  return {spec.name, [spec](const BridgeCall& call) -> BridgeResult {
            LaneArgs args;
            args.task_id = TESSELLAR_TRY(require_string(call.payload, "taskId"));
            if (spec.summary) {
              args.summary = TESSELLAR_TRY(require_string(call.payload, "summary"));
            }
            if (spec.flag) {
              args.flag = TESSELLAR_TRY(require_bool(call.payload, *spec.flag));
            }
            if (spec.lane) {
              args.lane_id = TESSELLAR_TRY(require_string(call.payload, "laneId"));
            }
            if (spec.notes) args.notes = optional_string(call.payload, "notes");
            TESSELLAR_TRY(check_permission(call, spec.permission));
            if (spec.owned != LaneCommand::Owned::no) {
              auto own =
                  TESSELLAR_TRY(own_lane_assignment(call, args.task_id, spec.owned == LaneCommand::Owned::current));
            }
            auto done = TESSELLAR_TRY(spec.run(call.app, call, args));
            if (spec.answers_assignment && done.active_lane_assignment) {
              return answer_with_follow_ons(*done.active_lane_assignment, done.follow_on_warnings, spec.words);
            }
            const records::TaskDetail& task = done;
            return answer_with_follow_ons(task, done.follow_on_warnings, spec.words);
          }};
}

body::Result<body::TaskLaneCommandResult> completion(const core::AppHandle& app, const BridgeCall& call,
                                                     const LaneArgs& args, std::string outcome) {
  return body::complete_lane_command_on(app, call.db, args.task_id,
                                        {std::move(outcome), args.summary, args.flag, args.notes, call.session_id},
                                        call.acting());
}

}  // namespace

std::vector<BridgeCommand> lane_control_commands() {
  using Call = const BridgeCall&;
  using App = const core::AppHandle&;
  using Args = const LaneArgs&;
  return {
      lane_command(
          {.name = "dispatch_task_lane",
           .permission = "tasks.transition",
           .words = "task dispatch assignment",
           .run = [](App app, Call call,
                     Args args) { return body::dispatch_task_lane_on(app, call.db, args.task_id, call.acting()); },
           .notes = false,
           .answers_assignment = true}),
      lane_command({.name = "complete_lane_as_success",
                    .permission = "tasks.transition",
                    .words = "completed task lane",
                    .run = [](App app, Call call, Args args) { return completion(app, call, args, "success"); },
                    .summary = true,
                    .owned = LaneCommand::Owned::active}),
      lane_command({.name = "complete_lane_as_failure",
                    .permission = "tasks.transition",
                    .words = "failed task lane",
                    .run = [](App app, Call call, Args args) { return completion(app, call, args, "failure"); },
                    .summary = true,
                    .flag = "actuallyFailed",
                    .owned = LaneCommand::Owned::active}),
      lane_command({.name = "request_user_intervention",
                    .permission = "tasks.transition",
                    .words = "user-intervention task lane",
                    .run = [](App app, Call call, Args args) { return completion(app, call, args, "needs_user"); },
                    .summary = true,
                    .flag = "actuallyBlocked",
                    .owned = LaneCommand::Owned::active}),
      lane_command({.name = "reassign_task_to_lane",
                    .permission = "tasks.transition",
                    .words = "re-laned task",
                    .run =
                        [](App app, Call call, Args args) {
                          return body::reassign_task_to_lane_on(app, call.db, args.task_id, args.lane_id, args.notes,
                                                                call.acting());
                        },
                    .lane = true,
                    .owned = LaneCommand::Owned::current}),
      lane_command({.name = "pause_task_lane",
                    .permission = "tasks.control",
                    .words = "paused task lane",
                    .run =
                        [](App app, Call call, Args args) {
                          return body::pause_task_lane_on(app, call.db, args.task_id, args.notes, call.acting());
                        }}),
      lane_command({.name = "resume_task_lane",
                    .permission = "tasks.control",
                    .words = "resumed task lane",
                    .run =
                        [](App app, Call call, Args args) {
                          return body::resume_task_lane_on(app, call.db, args.task_id, args.notes, call.acting());
                        }}),
      lane_command({.name = "stop_task_activity",
                    .permission = "tasks.control",
                    .words = "stopped task activity",
                    .run =
                        [](App app, Call call, Args args) {
                          return body::stop_task_activity_on(app, call.db, args.task_id, args.notes, call.acting());
                        }}),
      lane_command({.name = "approve_task_review",
                    .permission = "tasks.review",
                    .words = "approved task review",
                    .run = [](App app, Call call, Args args) -> body::Result<body::TaskLaneCommandResult> {
                      if (auto own = body::refuse_own_lane_approval(call.db, args.task_id, call.acting()); !own) {
                        return refuse_bridge_call(call, "task:" + args.task_id, std::move(own.error()));
                      }
                      return body::approve_task_review_on(app, call.db, args.task_id, call.acting());
                    },
                    .notes = false}),
      lane_command({.name = "mark_task_needs_work",
                    .permission = "tasks.review",
                    .words = "review rework task",
                    .run =
                        [](App app, Call call, Args args) {
                          return body::mark_task_needs_work_on(app, call.db, args.task_id, args.notes, call.acting());
                        }}),
  };
}

}  // namespace tessellar::bridge
