#pragma once
// A worker (or the operator) ending a lane with "success", "failure" or "needs_user": admission (the lane is really
// worked, the caller owns it, nothing needing the worker's attention is open), then one of five roads: slice
// continuation, blocked task, held for the user, closing the lane, or the operator's completion of a user lane.
// Completions of one task are serialised; a completion answered as done is done.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "records/agents.hpp"
#include "records/lanes.hpp"
#include "records/tasks.hpp"

namespace tessellar::core {
class AppHandle;
}
namespace tessellar::core::sqlite {
class Connection;
}
namespace tessellar::records {
struct TaskLaneAssignment;
struct WorkflowLane;
}  // namespace tessellar::records
namespace tessellar::tasks {
struct CommentWriter;
}

namespace tessellar::lanes {

struct LaneCompletion {
  // The task as the completion left it, in full, read once after its write.
  records::TaskDetail task;
  bool lane_closed = true;
  // Side effects after the completion was written that failed (archiving the session); logged, never the
  // completion's failure.
  std::vector<std::string> warnings;
  // The current lane's open assignment as the completion found it (as stored).
  std::optional<records::TaskLaneAssignment> before;
};

struct LaneCompletionRequest {
  std::string task_id;
  std::string outcome;
  std::optional<std::string> summary;
  std::optional<bool> actually;
  std::optional<std::string> notes;
  std::optional<std::string> calling_session_id;
  // Required: the desktop door passes AuthorizationContext::desktop_user().
  std::optional<records::AuthorizationContext> actor;
  // The worker's run failed: nobody is left to read comments or finish todos, so they do not hold the lane open.
  bool run_failed = false;
};

// The task's lane state is read once, in the completion's write unit, and handed down.
core::Outcome<LaneCompletion> complete_lane(const core::sqlite::Connection& db,
                                            const std::filesystem::path& runtime_root,
                                            const std::filesystem::path& sessions_dir,
                                            const LaneCompletionRequest& request, const core::AppHandle& app);
// The same, in the directories of the task's project.
core::Outcome<LaneCompletion> complete_lane(const core::sqlite::Connection& db, const LaneCompletionRequest& request,
                                            const core::AppHandle& app);

core::Outcome<void> validate_completion_attention_guards(const core::sqlite::Connection& db, std::string_view task_id,
                                                         const records::TaskLaneAssignment& assignment,
                                                         std::string_view outcome,
                                                         const std::optional<records::AuthorizationContext>& actor);
// The reviewer's words on sending a task back for work (a summary, notes, either may be empty), kept as the
// reviewer's comment on the task: the worker that takes it up reads them in its next prompt and among the comments.
// Nothing is written when both are empty; the comment written otherwise.
core::Outcome<std::optional<records::TaskComment>> record_send_back_comment(const core::sqlite::Connection& db,
                                                                            std::string_view task_id,
                                                                            const records::WorkflowLane& lane,
                                                                            const std::optional<std::string>& summary,
                                                                            const std::optional<std::string>& notes,
                                                                            const tasks::CommentWriter& reviewer);
// The same words as a paragraph for the worker's prompt; empty when there are none.
std::string send_back_words(const std::optional<std::string>& summary, const std::optional<std::string>& notes);

// The refusal text for these counts; none when all are zero.
std::optional<std::string> attention_guard_failure(std::string_view task_id, std::string_view lane_id,
                                                   std::string_view outcome, std::size_t unread_comments,
                                                   std::size_t unread_mail, std::size_t unfinished_todos);

std::optional<std::string> task_attention_notification_reason_for_user_handoff(std::string_view assignee_type_before,
                                                                               const records::TaskDetail& task_after);
}  // namespace tessellar::lanes
