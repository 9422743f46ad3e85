/*
 * Builds the bounded view of a task that an agent receives. Both get_agent_task_context overloads
 * load the base detail, from an id or from a lane state, and hand it to agent_task_context_around,
 * which copies the base fields, fetches the related collections up to fixed limits and sets the
 * totals beside those limits. The first query that fails ends the build, so no partial context is
 * returned. mark_prompt_comments_read selects comments by the same limit and marks those that the
 * prompt carried whole.
 */
#include "tasks/agent_task_context.hpp"

#include "tasks/comments.hpp"

#include <fmt/format.h>

#include "tasks/assignment_reads.hpp"
#include "tasks/comment_receipts.hpp"
#include "tasks/task_attachments.hpp"
#include "tasks/task_file_references.hpp"
#include "tasks/task_lane_history.hpp"
#include "tasks/task_todos.hpp"
#include "tasks/task_views.hpp"

namespace tessellar::tasks {

namespace {

using core::sqlite::Connection;
using Bounds = records::AgentTaskContextBounds;

// column goes into the SQL text, since a column name cannot be bound as a parameter, so it must
// stay a constant from this file. "blocked_task_id" finds the rows where this task is the one
// waiting, "blocker_task_id" those where others wait for it.
core::Outcome<std::vector<records::TaskDependency>> limited_dependencies(const Connection& db, std::string_view task_id,
                                                                         std::string_view column,
                                                                         std::string_view kind) {
  // Newest first, with the id to settle equal times, so the limit cuts at the same place on each
  // call.
  auto stmt = db.prepare(
      fmt::format("SELECT {} FROM task_dependencies WHERE {} = ?1 ORDER BY created_at DESC, id DESC LIMIT ?2",
                  task_dependency_columns, column));
  if (!stmt)
    return core::with_context(stmt.error(), fmt::format("Unable to prepare limited {} dependency query", kind));
  if (auto b = stmt->bind_all(task_id, Bounds::blocked_by_limit); !b)
    return core::with_context(b.error(), fmt::format("Unable to query limited {} dependencies for {}", kind, task_id));
  auto rows = collect_dependency_rows(*stmt);
  if (!rows)
    return core::with_context(rows.error(),
                              fmt::format("Unable to collect limited {} dependencies for {}", kind, task_id));
  for (auto& dep : *rows) {
    TESSELLAR_TRY(load_dependency_tasks(db, dep));
  }
  return rows;
}

}  // namespace

namespace {

core::Outcome<records::AgentTaskContext> agent_task_context_around(const Connection& db,
                                                                   const records::TaskDetail& base) {
  const std::string_view task_id = base.id;
  records::AgentTaskContext ctx;
  // Copies just the TaskSummary part, counts included. Detail fields outside it are copied one by
  // one below, so a new one needs a line of its own to reach the agent.
  static_cast<records::TaskSummary&>(ctx) = static_cast<const records::TaskSummary&>(base);
  ctx.repository_id = base.repository_id;
  ctx.repository_ids = base.repository_ids;
  ctx.parent = base.parent;
  ctx.lineage = base.lineage;
  ctx.task_repositories = base.task_repositories;
  ctx.active_lane_assignment = base.active_lane_assignment;
  // Without an active assignment both stay empty: file references are then loaded without a
  // workspace and comments without a reading assignment.
  std::optional<std::string> workspace;
  std::optional<std::string> assignment_id;
  if (base.active_lane_assignment) {
    workspace = assignment_reads::resolve_assignment_workspace_cwd(*base.active_lane_assignment);
    assignment_id = base.active_lane_assignment->id;
  }
  {
    // Archived children sort last and are the first to fall to the limit. With a limit of 2, live
    // children numbered 3 and 5 and an archived 9 give 5 and 3.
    auto stmt = db.prepare("SELECT " + task_summary_columns() +
                           " FROM tasks t WHERE t.parent_task_id = ?1 ORDER BY t.archived ASC, t.sequence_number "
                           "DESC, t.created_at DESC LIMIT ?2");
    if (!stmt) return core::with_context(stmt.error(), "Unable to prepare limited child task query");
    if (auto b = stmt->bind_all(task_id, Bounds::children_limit); !b)
      return core::with_context(b.error(), fmt::format("Unable to query limited child tasks for {}", task_id));
    auto children = collect_summary_rows(*stmt);
    if (!children)
      return core::with_context(children.error(), fmt::format("Unable to collect limited child tasks for {}", task_id));
    ctx.children = std::move(*children);
  }
  auto blocked_by = TESSELLAR_TRY(limited_dependencies(db, task_id, "blocked_task_id", "blocked-by"));
  ctx.blocked_by = std::move(blocked_by);
  auto blocking = TESSELLAR_TRY(limited_dependencies(db, task_id, "blocker_task_id", "blocking"));
  ctx.blocking = std::move(blocking);
  auto attachments = TESSELLAR_TRY(load_task_attachment_manifests(db, task_id, Bounds::attachments_limit));
  ctx.attachments = std::move(attachments);
  ctx.file_references =
      TESSELLAR_TRY(load_task_file_references_limited(db, task_id, Bounds::file_references_limit, workspace));
  auto comments =
      TESSELLAR_TRY(load_task_comments_read_by_assignment(db, task_id, assignment_id, Bounds::comments_limit));
  // The limit bounds how many comments there are, this step how long each may be.
  for (auto& comment : comments) ctx.comments.push_back(truncate_comment_for_agent_context(std::move(comment)));
  auto todos = TESSELLAR_TRY(load_task_todos_limited(db, task_id));
  ctx.todos = std::move(todos);
  ctx.lane_runs = TESSELLAR_TRY(load_task_lane_runs_limited(db, task_id));
  // Needs the active assignment and the lane runs already set on ctx, so it has to come after
  // both.
  ctx.lane_summaries =
      TESSELLAR_TRY(load_task_lane_summaries(db, ctx.workflow_id, ctx.active_lane_assignment, ctx.lane_runs));
  auto reference_total = TESSELLAR_TRY(count_task_file_references(db, task_id));
  auto todo_total = TESSELLAR_TRY(count_task_todos(db, task_id));

  ctx.bounds.comments = records::make_bounded_collection_info(ctx.comment_count, Bounds::comments_limit);
  ctx.bounds.attachments = records::make_bounded_collection_info(ctx.attachment_count, Bounds::attachments_limit);
  ctx.bounds.file_references = records::make_bounded_collection_info(reference_total, Bounds::file_references_limit);
  ctx.bounds.children = records::make_bounded_collection_info(ctx.child_count, Bounds::children_limit);
  ctx.bounds.blocked_by = records::make_bounded_collection_info(ctx.blocked_by_count, Bounds::blocked_by_limit);
  ctx.bounds.blocking = records::make_bounded_collection_info(ctx.blocking_count, Bounds::blocking_limit);
  ctx.bounds.todos = records::make_bounded_collection_info(todo_total, Bounds::todos_limit);
  ctx.bounds.lane_runs = records::make_bounded_collection_info(ctx.lane_run_count, Bounds::lane_runs_limit);
  ctx.context_bounded = true;
  ctx.additional_data_hints = {
      "Task context is intentionally bounded for agent use.",
      "Use list_task_comments or search_task_comments to inspect older or targeted discussion.",
      "Use list_task_attachments for the full attachment manifest; attachment content is not inlined here.",
      "Use search_task_comment_file_mentions and list_task_file_references for targeted file-path lookup.",
  };
  return ctx;
}

}  // namespace

core::Outcome<records::AgentTaskContext> get_agent_task_context(const Connection& db, std::string_view task_id) {
  auto base = TESSELLAR_TRY(load_task_detail_base(db, task_id));
  return agent_task_context_around(db, base);
}

core::Outcome<records::AgentTaskContext> get_agent_task_context(const Connection& db, const TaskLaneState& task) {
  auto base = TESSELLAR_TRY(load_task_detail_base(db, task));
  return agent_task_context_around(db, base);
}

core::Outcome<void> mark_prompt_comments_read(const Connection& db, const records::TaskLaneAssignment& assignment) {
  // Without a session there is no reader to record, so this succeeds and marks nothing.
  if (!assignment.session_id) return {};
  // Uses the limit of the context build, so comments too old to have been in the prompt are not
  // considered.
  auto comments = TESSELLAR_TRY(
      load_task_comments_read_by_assignment(db, assignment.task_id, std::nullopt, Bounds::comments_limit));
  std::vector<std::string> carried;
  // A comment counts as carried if it existed when the assignment was created and truncation
  // leaves its length unchanged. One that is shortened, say from 9000 bytes to 4000, stays unread,
  // because the agent saw only a part of it.
  for (const auto& comment : comments)
    if (comment.created_at <= assignment.created_at &&
        truncate_comment_for_agent_context(comment).message.size() == comment.message.size())
      carried.push_back(comment.id);
  if (carried.empty()) return {};
  TESSELLAR_TRY(mark_task_comments_read(db, assignment.task_id, assignment, carried));
  return {};
}

}  // namespace tessellar::tasks
