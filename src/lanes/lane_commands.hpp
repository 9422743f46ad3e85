#pragma once
// The task lane-control commands the doors share: dispatch, pause, resume, stop, needs work and send back, re-lane,
// the manual whip, the three lane completions, review approval and the runtime reset. Each answers the task as it
// stands afterwards. Once a command's change is committed it answers success: a later step that fails (a follow-up
// dispatch, retiring a session) is logged under "task.follow_on_failed" and listed in the answer's
// `followOnWarnings`, so a caller never retries a change that is already made. A dispatch whose worker does not
// start is answered as a failure: starting the worker is what a dispatch is for.
//
// Review and lane control on behalf of an agent carry that agent as the actor (events and audit lines); a lane's own
// worker may not approve its own lane. A worker acting on its own lane calls from inside its running turn, so what
// ends that lane's session (a stop, a retirement) waits until the turn is over.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "json/fields.hpp"
#include "records/agents.hpp"
#include "records/tasks.hpp"

namespace tessellar::core {
class AppHandle;
}
namespace tessellar::core::sqlite {
class Connection;
}

namespace tessellar::lanes::commands {

template <class T>
using Result = core::Outcome<T>;
using Actor = std::optional<records::AuthorizationContext>;

// The task detail with what went wrong after the change was committed.
struct TaskLaneCommandResult : records::TaskDetail {
  std::vector<std::string> follow_on_warnings;

  static constexpr std::string_view json_name = "TaskDetail";
  static constexpr auto json_fields() {
    return json::concat(records::TaskDetail::json_fields(),
                        json::FieldList{json::field("followOnWarnings", &TaskLaneCommandResult::follow_on_warnings)});
  }
};

// The door a review command came through. A Telegram command announces its changes under the reasons of the chat's
// commands; every other door under the desktop's. The stored change, its event and its log lines are the same.
enum class ReviewDoor { app, telegram };

// The three sentences resume and "needs work" deliver, one blank line apart.
std::string lane_continuation_message();
// The manual whip: the whip text and the canonical task id.
std::string manual_whip_message(std::string_view task_id);

// A command with an `_on` form runs the same on the caller's connection (a bridge call's) and opens none of its own;
// the plain form opens one for it.
Result<TaskLaneCommandResult> dispatch_task_lane(const core::AppHandle& app, std::string_view task_id,
                                                 const Actor& actor);
Result<TaskLaneCommandResult> dispatch_task_lane_on(const core::AppHandle& app, const core::sqlite::Connection& db,
                                                    std::string_view task_id, const Actor& actor);
Result<TaskLaneCommandResult> pause_task_lane(const core::AppHandle& app, std::string_view task_id,
                                              const std::optional<std::string>& notes, const Actor& actor);
Result<TaskLaneCommandResult> pause_task_lane_on(const core::AppHandle& app, const core::sqlite::Connection& db,
                                                 std::string_view task_id, const std::optional<std::string>& notes,
                                                 const Actor& actor);
Result<TaskLaneCommandResult> resume_task_lane(const core::AppHandle& app, std::string_view task_id,
                                               const std::optional<std::string>& notes, const Actor& actor);
Result<TaskLaneCommandResult> resume_task_lane_on(const core::AppHandle& app, const core::sqlite::Connection& db,
                                                  std::string_view task_id, const std::optional<std::string>& notes,
                                                  const Actor& actor);
Result<TaskLaneCommandResult> stop_task_activity(const core::AppHandle& app, std::string_view task_id,
                                                 const std::optional<std::string>& notes, const Actor& actor);
Result<TaskLaneCommandResult> stop_task_activity_on(const core::AppHandle& app, const core::sqlite::Connection& db,
                                                    std::string_view task_id, const std::optional<std::string>& notes,
                                                    const Actor& actor);
Result<TaskLaneCommandResult> mark_task_needs_work(const core::AppHandle& app, std::string_view task_id,
                                                   const std::optional<std::string>& notes, const Actor& actor);
Result<TaskLaneCommandResult> mark_task_needs_work_on(const core::AppHandle& app, const core::sqlite::Connection& db,
                                                      std::string_view task_id, const std::optional<std::string>& notes,
                                                      const Actor& actor);
Result<TaskLaneCommandResult> send_lane_back_for_work(const core::AppHandle& app, std::string_view task_id,
                                                      const Actor& actor);
Result<TaskLaneCommandResult> send_lane_back_for_work_through(const core::AppHandle& app, std::string_view task_id,
                                                              const Actor& actor, ReviewDoor door);
Result<TaskLaneCommandResult> reassign_task_to_lane(const core::AppHandle& app, std::string_view task_id,
                                                    std::string_view lane_id, const std::optional<std::string>& notes,
                                                    const Actor& actor);
Result<TaskLaneCommandResult> reassign_task_to_lane_on(const core::AppHandle& app, const core::sqlite::Connection& db,
                                                       std::string_view task_id, std::string_view lane_id,
                                                       const std::optional<std::string>& notes, const Actor& actor);
Result<TaskLaneCommandResult> manual_task_whip(const core::AppHandle& app, std::string_view task_id,
                                               const Actor& actor);

struct LaneCompletionArgs {
  std::string outcome;  // "success", "failure" or "needs_user"
  std::string summary;
  std::optional<bool> actually;  // actuallyFailed / actuallyBlocked
  std::optional<std::string> notes;
  std::optional<std::string> calling_session_id;
  bool run_failed = false;  // the worker's run failed: its attention guards do not apply
};
Result<TaskLaneCommandResult> complete_lane_command(const core::AppHandle& app, std::string_view task_id,
                                                    const LaneCompletionArgs& args, const Actor& actor);
Result<TaskLaneCommandResult> complete_lane_command_on(const core::AppHandle& app, const core::sqlite::Connection& db,
                                                       std::string_view task_id, const LaneCompletionArgs& args,
                                                       const Actor& actor);
// A worker whose run failed on a request error cannot finish the lane its session works: the lane closes as a
// failure with the error as its notes, the worker is released and the task follows the lane's failure transition.
// Nothing happens for a session without an active assignment. Best effort: a failure is logged.
void fail_lane_of_failed_run(const core::AppHandle& app, std::string_view session_id, std::string_view error);
Result<TaskLaneCommandResult> approve_task_review(const core::AppHandle& app, std::string_view task_id,
                                                  const Actor& actor);
Result<TaskLaneCommandResult> approve_task_review_on(const core::AppHandle& app, const core::sqlite::Connection& db,
                                                     std::string_view task_id, const Actor& actor);
Result<TaskLaneCommandResult> approve_task_review_through(const core::AppHandle& app, std::string_view task_id,
                                                          const Actor& actor, ReviewDoor door);
// The refusal of an approval by the worker of the task's current lane; none for anyone else.
Result<void> refuse_own_lane_approval(const core::sqlite::Connection& db, std::string_view task_id, const Actor& actor);
// The desktop reset also dispatches a task the stop made ready again and asks the dispatcher to look; a paired
// device's reset leaves the task ready for the dispatcher's next tick or the operator (`follow_up` false).
Result<TaskLaneCommandResult> reset_task_runtime(const core::AppHandle& app, std::string_view task_id,
                                                 bool follow_up = true);

}  // namespace tessellar::lanes::commands
