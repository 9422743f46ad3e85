// The task lane-control rows: dispatch, pause, resume, stop, needs work, send back, re-lane, whip, the three lane
// completions, approval and the runtime reset, and one dispatcher tick. The bodies live beside the lane runtime;
// these rows read the arguments and act as the desktop user.
#include "commands/desktop_table.hpp"
#include "core/app_state.hpp"
#include "lanes/dispatcher.hpp"
#include "lanes/lane_commands.hpp"

namespace tessellar::commands {

namespace lanes_body = lanes::commands;

// Three local helpers build the rows of a common shape, and the others are written out in full.
// The helpers end with this function, but each row keeps its own copies of what it captured.
std::vector<DesktopCommand> task_lane_rows() {
  using Text = std::string;
  using OptionalText = std::optional<std::string>;
  // Built once and copied into the rows that act for someone. Only reset_task_runtime and
  // run_dispatcher_tick pass no actor.
  const lanes_body::Actor user = records::AuthorizationContext::desktop_user();
  // For bodies that take app, task id, optional notes and actor, in that order. `run` is a
  // function captured by value, so with_notes("pause_task_lane", ...) yields a row that calls that
  // very body.
  auto with_notes = [user](std::string_view name, auto run) {
    return command(
        name,
        [user, run](CommandContext& c, Text task_id, OptionalText notes) { return run(c.app, task_id, notes, user); },
        Arg<Text>{"taskId"}, Arg<OptionalText>{"notes"});
  };
  auto by_task = [user](std::string_view name, auto run) {
    return command(
        name, [user, run](CommandContext& c, Text task_id) { return run(c.app, task_id, user); }, Arg<Text>{"taskId"});
  };
  // The outcome is fixed by the row and cannot be sent by the window. Only the name of the flag
  // varies: actuallyFailed for "failure", actuallyBlocked for "needs_user". Both fill the same
  // parameter.
  auto completion = [user](std::string_view name, std::string outcome, std::string_view flag) {
    return command(
        name,
        [user, outcome](CommandContext& c, Text task_id, Text summary, std::optional<bool> actually,
                        OptionalText notes) {
          // The braces fill the completion record by position: outcome, summary, flag, notes and a
          // last field left empty. Reordering that record's fields would change what these values
          // mean.
          return lanes_body::complete_lane_command(c.app, task_id, {outcome, summary, actually, notes, std::nullopt},
                                                   user);
        },
        Arg<Text>{"taskId"}, Arg<Text>{"summary"}, Arg<std::optional<bool>>{flag}, Arg<OptionalText>{"notes"});
  };
  // approve_task_review and approve_lane_completion are two names for one body, so a change to it
  // affects both commands.
  return {
      by_task("dispatch_task_lane", lanes_body::dispatch_task_lane),
      with_notes("pause_task_lane", lanes_body::pause_task_lane),
      with_notes("resume_task_lane", lanes_body::resume_task_lane),
      with_notes("stop_task_activity", lanes_body::stop_task_activity),
      with_notes("mark_task_needs_work", lanes_body::mark_task_needs_work),
      by_task("send_lane_back_for_work", lanes_body::send_lane_back_for_work),
      command(
          "reassign_task_to_lane",
          [user](CommandContext& c, Text task_id, Text lane_id, OptionalText notes) {
            // Written out because the lane id stands between the task id and the notes, which
            // with_notes has no place for.
            return lanes_body::reassign_task_to_lane(c.app, task_id, lane_id, notes, user);
          },
          Arg<Text>{"taskId"}, Arg<Text>{"laneId"}, Arg<OptionalText>{"notes"}),
      by_task("manual_task_whip", lanes_body::manual_task_whip),
      command(
          "complete_lane_as_success",
          [user](CommandContext& c, Text task_id, Text summary, OptionalText notes) {
            // Success has no flag to confirm, so the third field is left empty and the window is
            // offered no argument for it.
            return lanes_body::complete_lane_command(c.app, task_id,
                                                     {"success", summary, std::nullopt, notes, std::nullopt}, user);
          },
          Arg<Text>{"taskId"}, Arg<Text>{"summary"}, Arg<OptionalText>{"notes"}),
      completion("complete_lane_as_failure", "failure", "actuallyFailed"),
      completion("request_user_intervention", "needs_user", "actuallyBlocked"),
      by_task("approve_task_review", lanes_body::approve_task_review),
      by_task("approve_lane_completion", lanes_body::approve_task_review),
      command(
          "reset_task_runtime",
          [](CommandContext& c, Text task_id) { return lanes_body::reset_task_runtime(c.app, task_id); },
          Arg<Text>{"taskId"}),
      command("run_dispatcher_tick",
              [](CommandContext& c) -> core::Outcome<void> {
                // The tick's count is not passed to the window. The lambda states its return type
                // because `return {}` alone gives the compiler nothing to deduce from.
                TESSELLAR_TRY(lanes::run_dispatcher_tick_and_count(c.app));
                return {};
              }),
  };
}

}  // namespace tessellar::commands
