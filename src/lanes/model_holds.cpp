/*
 * Pauses a lane whose model failed and resumes it after a wait. hold_lane_for_failing_model posts
 * hold_now to the scheduler, which pauses the lane with a reason in words and sets a timer for
 * try_held_lane_again. That reason ties the timer to its hold: the timer acts on a lane whose
 * completion notes still equal it. The try counts sit in a process-wide map behind a mutex and are
 * gone after a restart, while the stored notes let take_up_model_holds find the held lanes again.
 */
#include "lanes/model_holds.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/app_state.hpp"
#include "core/database.hpp"
#include "core/domain_events.hpp"
#include "core/record_lookups.hpp"
#include "json/value.hpp"
#include "lanes/lane_commands.hpp"
#include "live/live_seams.hpp"
#include "mail/notifications.hpp"
#include "pi/provider_relay.hpp"
#include "platform/scheduler.hpp"
#include "platform/utf8.hpp"
#include "tasks/assignment_reads.hpp"
#include "tasks/task_views.hpp"

namespace tessellar::lanes {

namespace {

// Caps the doubling back-off; a wait the provider asked for has the longer cap below.
constexpr std::chrono::milliseconds longest_wait = std::chrono::minutes(5);
// How a hold's reason begins: a lane paused with such notes is the runtime's to try again.
constexpr std::string_view reason_mark = "The model failed: ";
// A provider asking for longer than this is tried after this anyway: the user sees the hold and may stop it.
constexpr std::chrono::milliseconds longest_asked_wait = std::chrono::hours(1);

// The tries of each session's held lane, by session: the assignment they count for and how many there were.
struct ModelHolds {
  std::mutex mutex;
  // The transparent comparator lets forget_model_holds search by string_view without building a
  // string.
  std::map<std::string, std::pair<std::string, int>, std::less<>> by_session;
};
ModelHolds& model_holds() {
  static ModelHolds holds;
  return holds;
}

// Counts one more try and returns its number. A new entry holds an empty assignment id, so it
// takes the same path as a session that has moved to another assignment: the count is set to 0,
// then raised. Tries for assignment A run 1, 2, 3, and the first for B in the same session is 1
// again.
int next_attempt(std::string_view session_id, std::string_view assignment_id) {
  auto& holds = model_holds();
  std::lock_guard lock(holds.mutex);
  auto& [assignment, attempts] = holds.by_session[std::string(session_id)];
  if (assignment != assignment_id) assignment = std::string(assignment_id), attempts = 0;
  return ++attempts;
}

// The failure as the reason quotes it: its first 400 bytes, on a character's boundary, without a closing stop.
std::string quoted_failure(std::string_view error) {
  std::string text(
      error.substr(0, platform::code_point_boundary_before(error, std::min<std::size_t>(400, error.size()))));
  // A text shorter than the error was cut. The ellipsis then ends it, so the loop below finds
  // nothing to strip; an uncut "Overloaded.\n" becomes "Overloaded", and the reason adds its own
  // stop.
  if (text.size() < error.size()) text += "…";
  while (!text.empty() && (text.back() == '.' || text.back() == ' ' || text.back() == '\n')) text.pop_back();
  return text;
}

// Rounds up to a tenth of a second, so that a wait of 1 ms reads "0.1 s" and not "0 s": 1234 ms
// gives 13 tenths, "1.3 s", and 2000 ms gives 20, "2 s".
std::string seconds_text(std::chrono::milliseconds wait) {
  const auto tenths = (wait.count() + 99) / 100;
  return tenths % 10 == 0 ? fmt::format("{} s", tenths / 10) : fmt::format("{}.{} s", tenths / 10, tenths % 10);
}

// The held lane is tried again once its wait is over, if it is still held for the same failure: a user who resumed,
// stopped or moved it meanwhile has decided for it.
void try_held_lane_again(const core::AppHandle& app, const std::string& assignment_id, const std::string& reason) {
  auto& state = app.state();
  auto db = core::open_connection();
  if (!db) return state.log("error", "task.runtime.model_hold", db.error().text);
  auto a = tasks::assignment_reads::get_assignment_by_id(*db, assignment_id);
  if (!a)
    return state.log("error", "task.runtime.model_hold",
                     fmt::format("Unable to read held lane assignment {} to try it again after its model failed: {}",
                                 assignment_id, a.error()));
  // The notes must match the whole reason, try number included: once try 2 has written its own
  // text, a timer left over from try 1 finds other notes and does nothing.
  if (!*a || (*a)->status != records::LaneAssignmentStatus::paused_by_user || (*a)->completion_notes != reason) return;
  const std::string task_id = (*a)->task_id;
  db->close();
  state.log("info", "task.runtime.model_hold",
            fmt::format("Trying task {}'s lane again after its model failed", task_id));
  auto resumed =
      commands::resume_task_lane(app, task_id, std::string("Tried again after the model failed"), std::nullopt);
  if (!resumed)
    state.log("error", "task.runtime.model_hold",
              fmt::format("Unable to try task {}'s lane again after its model failed: {}", task_id, resumed.error()));
}

void hold_now(const core::AppHandle& app, const std::string& session_id, const std::string& assignment_id,
              const std::string& error) {
  auto& state = app.state();
  auto db = core::open_connection();
  if (!db) return state.log("error", "task.runtime.model_hold", db.error().text);
  auto a = tasks::assignment_reads::get_assignment_by_id(*db, assignment_id);
  if (!a)
    return state.log("error", "task.runtime.model_hold",
                     fmt::format("Unable to read lane assignment {} to hold it after its model failed: {}",
                                 assignment_id, a.error()));
  // This runs after the caller's turn, so the assignment is read afresh: it may have ended, been
  // paused or gone to another session since the failure was reported.
  if (!*a || (*a)->status != records::LaneAssignmentStatus::active || (*a)->session_id != session_id) return;
  const std::string task_id = (*a)->task_id;
  // The try is counted even when the provider names the wait, so a later hold without such a wait
  // backs off from the higher number.
  const int attempt = next_attempt(session_id, assignment_id);
  const auto asked = pi::take_relay_retry_after(session_id);
  // An asked wait of 0 becomes 100 ms and one of two hours becomes one hour; the five-minute cap
  // does not apply to it.
  const auto wait = asked ? std::clamp(*asked, std::chrono::milliseconds(100), longest_asked_wait)
                          : model_hold_backoff(attempt, live::session_model_retry_base_delay());
  const std::string reason =
      fmt::format("{}{}. Tessellar holds this lane and tries again in {}{} (try {}); Resume tries now.", reason_mark,
                  quoted_failure(error), seconds_text(wait), asked ? ", as the provider asked" : "", attempt);
  db->close();
  auto paused = commands::pause_task_lane(app, task_id, reason, std::nullopt);
  if (!paused)
    return state.log("error", "task.runtime.model_hold",
                     fmt::format("Unable to hold task {}'s lane after its model failed: {}", task_id, paused.error()));
  state.log("warn", "task.runtime.model_hold", fmt::format("Held task {}: {}", task_id, reason));
  // The lane is already paused here. If this connection fails, the event and the notification are
  // skipped, but the timer below is still set, so the lane does not stay held for want of them.
  if (auto again = core::open_connection()) {
    core::record_change_event(*again, {core::project_of_task(*again, task_id).value_or(std::nullopt),
                                       "task.model_failure_held", "task", task_id,
                                       json::JsonValue(nlohmann::json{{"taskId", task_id},
                                                                      {"assignmentId", assignment_id},
                                                                      {"sessionId", session_id},
                                                                      {"attempt", attempt},
                                                                      {"retryInMs", wait.count()},
                                                                      {"reason", reason}})});
    if (auto task = tasks::get_task(*again, task_id))
      (void)mail::publish_task_attention_notification(app, *again, *task, "paused_by_user", reason);
  }
  // The timer outlives this call, so it holds its own copies of the handle, the id and the reason.
  state.scheduler().run_after(wait, [app, assignment_id, reason] { try_held_lane_again(app, assignment_id, reason); });
}

}  // namespace

std::chrono::milliseconds model_hold_backoff(int attempt, std::chrono::milliseconds base) {
  auto wait = base;
  // With a base of 2 s, try 1 waits 2 s, try 4 waits 16 s and try 9 reaches 512 s, cut to 300 s.
  // Doubling ends once the cap is reached, so a high try number cannot overflow the wait.
  for (int i = 1; i < attempt && wait < longest_wait; ++i) wait *= 2;
  return std::min(wait, longest_wait);
}

bool hold_lane_for_failing_model(const core::AppHandle& app, std::string_view session_id, std::string_view error) {
  auto db = core::open_connection();
  if (!db) return false;
  auto found = tasks::assignment_reads::get_active_assignment_for_session(*db, session_id);
  if (!found || !*found || (*found)->status != records::LaneAssignmentStatus::active) return false;
  // The strings are copied because the views may be gone when the scheduler runs this. True
  // therefore means that the hold was posted; a later failure to pause is logged by hold_now.
  app.state().scheduler().post([app, session = std::string(session_id), assignment = (*found)->id,
                                text = std::string(error)] { hold_now(app, session, assignment, text); });
  return true;
}

void take_up_model_holds(const core::AppHandle& app) {
  // A lane held before the restart and not found now is tried again by nothing: the reason is logged.
  const auto failed = [&](const auto& error) {
    app.state().log("error", "task.runtime.model_hold",
                    fmt::format("Unable to take up the lanes held after their model failed: {}", error));
  };
  auto db = core::open_connection();
  if (!db) return failed(db.error());
  auto stmt = db->prepare(
      "SELECT id, completion_notes FROM task_lane_assignments WHERE status = 'paused_by_user' AND "
      "substr(completion_notes, 1, ?1) = ?2");
  if (!stmt) return failed(stmt.error());
  // SQLite's substr counts characters in text while size() counts bytes; the two agree because the
  // mark is plain ASCII. A mark with other characters would need its character count here.
  if (auto bound = stmt->bind_all(static_cast<std::int64_t>(reason_mark.size()), reason_mark); !bound)
    return failed(bound.error());
  // The wait that was left before the restart is not stored, so the lanes found here share the
  // base delay.
  const auto wait = live::session_model_retry_base_delay();
  while (true) {
    auto row = stmt->step();
    // Lanes read before a failing step keep the timers already set for them.
    if (!row) return failed(row.error());
    if (!*row) return;
    std::string id = stmt->column_text(0), reason = stmt->column_text(1);
    app.state().scheduler().run_after(
        wait, [app, id = std::move(id), reason = std::move(reason)] { try_held_lane_again(app, id, reason); });
  }
}

void forget_model_holds(std::string_view session_id) {
  auto& holds = model_holds();
  std::lock_guard lock(holds.mutex);
  if (auto found = holds.by_session.find(session_id); found != holds.by_session.end()) holds.by_session.erase(found);
}

}  // namespace tessellar::lanes
