#pragma once
// The opening message a lane's worker receives: the project's template (or the built-in one) with its tokens
// filled from the task's bounded context, the lane, the worker and the effective git identity.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/failure.hpp"

namespace tessellar::core::sqlite {
class Connection;
}
namespace tessellar::records {
struct AgentTaskContext;
struct WorkflowDefinition;
struct WorkflowLane;
}  // namespace tessellar::records

namespace tessellar::lanes {

// A tool the worker's session offers, as its catalogue row describes it.
struct OfferedTool {
  std::string name;
  std::string description;
};

struct WorkerPromptContext {
  std::string display_name;
  std::string slug;
  std::optional<std::string> base_prompt;
  std::optional<std::string> overlay_prompt;
  std::string kind;  // "agent" or "role"
  std::string kind_label;
  std::string id;  // the agent's or role's own id

  // The tools the worker's session offers: the prompt documents each of them, and names no other. None (they could
  // not be read): the tool help's own lines and every rule.
  std::optional<std::vector<OfferedTool>> offered_tools;
};

// Never fails: a read that fails falls back to its default. Tokens are replaced in one pass over the template, so
// text that a value brings in (a description, a comment, a lane instruction) is never expanded.
// `workspace` is the task's workspace root, where its repositories are checked out; `runtime_cwd` the folder the
// worker's Pi runs in, which is a repository's worktree under that root when the lane has a worktree of its own.
std::string build_lane_prompt(const core::sqlite::Connection& db, const records::AgentTaskContext& context,
                              const records::WorkflowDefinition& workflow, const records::WorkflowLane& lane,
                              const std::optional<std::string>& workspace,
                              const std::optional<std::string>& runtime_cwd, const WorkerPromptContext& worker);

// "{title}:\n{trimmed text}", or empty text when the text is absent or blank.
std::string optional_section(std::string_view title, const std::optional<std::string>& text);

// The project's overlay prompt for the worker.
core::Outcome<std::optional<std::string>> load_worker_overlay_prompt(const core::sqlite::Connection& db,
                                                                     std::string_view project_id, std::string_view kind,
                                                                     std::string_view worker_slug);

// The tool help's own lines, each with its tool ("- name(arguments): ..."), for checking them against the tools'
// parameters.
std::vector<std::pair<std::string_view, std::string_view>> lane_prompt_tool_lines();

// The trimmed title, lower-cased, every run of non-alphanumeric ASCII a single "-"; "task" when nothing is left.
std::string lane_prompt_title_slug(std::string_view title);

}  // namespace tessellar::lanes
