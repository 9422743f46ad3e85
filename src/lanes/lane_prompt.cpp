/*
 * Builds the text a worker receives when it starts a lane: a template is filled from the task's
 * context, the workflow, the worker and the git identity its commits carry. build_lane_prompt
 * gathers these into named tokens, replaces them in one pass, then adds notes that do not depend
 * on the template and tidies the white space. An Offer built from the worker's tool list runs
 * through the text builders, so instructions naming a tool the session lacks are left out. Lookups
 * that fail fall back to defaults, so the prompt is built even without settings. The one state
 * kept between calls is the user's git identity, guarded by a mutex.
 */
#include "lanes/lane_prompt.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "access/tool_catalog.hpp"
#include "core/sqlite.hpp"
#include "core/tessellar_paths.hpp"
#include "core/text.hpp"
#include "live/lane_confinement.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "projects/git.hpp"
#include "projects/project_settings.hpp"
#include "projects/projects.hpp"
#include "projects/source_control_settings.hpp"
#include "projects/worker_overlays.hpp"
#include "records/tasks.hpp"
#include "records/workflows.hpp"
#include "tasks/task_repositories.hpp"
#include "tasks/task_todos.hpp"

namespace tessellar::lanes {

namespace {

// The rules in order, numbered as they are shown: a rule that names a tool is shown only when that tool is offered,
// as is the rule that goes with a tool's rule.
constexpr std::string_view working_rules_heading = "How to work effectively in this session:";
// A rule is judged as a whole. Tools named in its text are found by searching the text, so
// with_tool is needed only where a rule depends on a tool it does not name.
struct WorkingRule {
  std::string_view text;
  // The default leaves a rule without this condition. The rule against listing ordinary source
  // files sets it, because without add_task_file_reference the advice would have no subject.
  std::string_view with_tool = {};
};
// The size must match the number of entries. Too large a size compiles and leaves empty rules at
// the end, which working_rules_block would still number and show, since an empty text names no
// tool.
constexpr std::array<WorkingRule, 17> working_rules{{
    {"Start by understanding the task in Tessellar terms, not just the latest message."},
    {"Immediately call get_task_context using the canonical task ID shown above so you are working from fresh live "
     "state before making decisions."},
    {"If anything is still unclear or may have changed again, call get_task_context again to refresh the live task "
     "state."},
    {"Do the reasoning/work needed for the lane."},
    {"Whenever you resume this lane, restart after an interruption, or suspect new feedback may have arrived, call "
     "get_unread_task_comments using the canonical task ID. After you read and incorporate those comments, call "
     "mark_task_comments_read so Tessellar knows you saw them."},
    {"Whenever you resume this lane, restart after an interruption, or Tessellar tells you to check mail, call "
     "get_unread_mail using the canonical task ID. After you read and incorporate unread mail, call mark_mail_read so "
     "Tessellar knows you handled it."},
    {"Whenever you take or finish a large action, leave a durable comment with comment_on_task describing what you did "
     "and why. If you are responding to a specific existing comment, reply in-thread by setting parentCommentId "
     "instead of starting a new top-level comment."},
    {"When you identify a smaller follow-up item for this lane that should stay visible but does not deserve its own "
     "subtask, add it with add_task_todo and an explicit laneId target. Use subtasks only for separately tracked "
     "work."},
    {"If the work needs to be split into a separately tracked child task, create_subtask and describe the smaller unit "
     "clearly."},
    {"If another task must finish first, add_task_dependency. If a dependency is no longer correct, "
     "remove_task_dependency."},
    {"Attach important artifacts with add_task_attachment when they would help review, handoff, or future execution. "
     "Prefer input.filePath for readable session-local files and input.base64Data for in-memory bytes."},
    {"If you create or materially change a large or central repository file that should stay visible on the task — "
     "such as a design doc, architecture note, ADR, diagram source, migration plan, runbook, or other non-source "
     "artifact — record it with add_task_file_reference."},
    {"Do not add normal source code or test file edits as task file references unless the human explicitly asked for "
     "that file to be tracked on the task.",
     "add_task_file_reference"},
    {"Use list_task_comments, search_task_comments, and list_task_attachments when you need discussion or attachment "
     "details beyond the intentionally bounded task context."},
    {"If you need to come back to something after a short wait, external delay, or timed checkpoint, call remind_me "
     "with a concrete message and a delay in seconds or minutes so Tessellar can re-prompt you later."},
    {"Before you transition the task or request help, add a comment explaining exactly what happened, what changed, "
     "and why you are choosing that transition or asking for help."},
    {"When the lane is finished, explicitly transition it with the correct completion tool. Tessellar will enforce any "
     "remaining unread-comment, unread-mail, or unfinished-todo guardrails at completion time."},
}};
// The tool lines name the arguments as the tools' schemas do. Each offered tool gets one line: its own below, or one
// made from its catalogue description.
constexpr std::array<std::string_view, 2> tool_help_intro_lines{
    "Available Tessellar task tools and exactly how to use them:",
    "- These names are real Tessellar tools/functions exposed in this session. You must invoke them as tool calls, not "
    "merely mention them in prose.",
};
// The tool decides whether the line applies; the text is printed as it stands, with its own
// leading hyphen. Other tools named in the text are checked too, so mentioning one here makes the
// line depend on it.
struct ToolHelpLine {
  std::string_view tool;
  std::string_view text;
};
// The order here is the order in the prompt. A tool without an entry still gets a line from its
// catalogue description when the session's tools are known, so an entry is worth adding when
// arguments or usage need explaining.
constexpr std::array<ToolHelpLine, 40> tool_help_lines{{
    {"get_task_context",
     "- get_task_context(taskId): Call this tool when you need the freshest bounded agent task state. It intentionally "
     "returns only recent comments, attachment manifests, and capped repeated collections; use the follow-up tools "
     "below when you need omitted details."},
    {"list_task_comments",
     "- list_task_comments(taskId): Call this tool when you need the full threaded task discussion, including replies "
     "and parent-child comment relationships."},
    {"list_task_attachments",
     "- list_task_attachments(taskId): Call this tool when you need the full task attachment manifest list without "
     "inline attachment content."},
    {"search_task_comments",
     "- search_task_comments(taskId, query, limit?): Call this tool to search older or targeted task comments without "
     "pulling the full thread history."},
    {"search_task_comment_file_mentions",
     "- search_task_comment_file_mentions(taskId, query, limit?): Call this tool to search repository file-path "
     "mentions referenced in task comments."},
    {"list_task_todos",
     "- list_task_todos(taskId): Call this tool to inspect every todo recorded on the task across lanes."},
    {"list_unfinished_task_todos",
     "- list_unfinished_task_todos(taskId, laneId?): Call this tool to inspect only unfinished todos. Provide laneId "
     "when you want just the current lane's checklist items."},
    {"list_task_repositories",
     "- list_task_repositories(taskId): Call this tool to list the task-associated repositories and their current "
     "workspace paths before you read or modify repository files."},
    {"list_task_file_references",
     "- list_task_file_references(taskId): Call this tool to inspect which repository files are already tracked on the "
     "task before adding more."},
    {"add_task_file_reference",
     "- add_task_file_reference(taskId, repositoryId, relativePath): Call this tool when you create or materially "
     "change a large or central repository file that should stay visible on the task. Provide the repository id plus a "
     "repository-relative path such as docs/design.md. Good candidates are design docs, diagrams, plans, ADRs, "
     "runbooks, and similar non-source artifacts. Do not use this for ordinary source code changes unless explicitly "
     "asked."},
    {"remove_task_file_reference",
     "- remove_task_file_reference(referenceId): Call this tool if a tracked repository file reference is no longer "
     "relevant or was added by mistake."},
    {"comment_on_task",
     "- comment_on_task(taskId, author, message, interruptAgent?, parentCommentId?): Call this tool to leave a durable "
     "note in Tessellar. Set parentCommentId when you are replying to a specific existing comment so the discussion "
     "stays threaded."},
    {"bulk_update_tasks",
     "- bulk_update_tasks(taskIds, input): Call this tool when the same safe patch-style task update should be applied "
     "to many tasks at once, such as archiving multiple tasks or changing a shared status/priority/assignee/tags field "
     "set."},
    {"bulk_comment_on_tasks",
     "- bulk_comment_on_tasks(taskIds, author, message, interruptAgent?): Call this tool when you need to add the same "
     "top-level durable comment to many tasks at once."},
    {"get_unread_task_comments",
     "- get_unread_task_comments(taskId): Call this tool whenever you resume work or when Tessellar tells you to check "
     "unread comments. It returns task comments you have not yet acknowledged for the active session."},
    {"mark_task_comments_read",
     "- mark_task_comments_read(taskId, commentIds?): After you read and incorporate unread task comments, call this "
     "tool to acknowledge them. If commentIds is omitted, it marks all current unread comments for the active session "
     "as read."},
    {"get_unread_mail",
     "- get_unread_mail(taskId?): Call this tool whenever you resume work or when Tessellar tells you to check mail. "
     "With a taskId it includes both the active assignment mailbox and any direct unread agent mail for the current "
     "worker; without taskId it returns direct unread mail for the current worker session."},
    {"mark_mail_read",
     "- mark_mail_read(taskId?, deliveryIds?): After you read and handle unread mail, call this tool to acknowledge "
     "it. If deliveryIds is omitted, it marks all currently visible unread mail for the worker session as read."},
    {"send_mail",
     "- send_mail(projectId?, taskId?, recipientType, recipientId?, body, priority?): Call this tool to send mailbox "
     "messages to the user, another agent, or the active assignment mailbox for a task. Use recipientType user, agent, "
     "or active_assignment. Set priority to interrupt when the recipient should be steered immediately."},
    {"remind_me",
     "- remind_me(message, delaySeconds? | delayMinutes?): Call this tool to schedule a message back to yourself after "
     "a short delay. Use it when you need Tessellar to nudge you after waiting, polling, or giving another process "
     "time to finish."},
    {"add_task_todo",
     "- add_task_todo(taskId?, input): Call this tool when you discover a smaller follow-up item that should remain "
     "visible on the task but does not deserve its own subtask. Always provide input.laneId explicitly; in a worker "
     "session you may omit taskId to use the current task, but worker-owned sessions may target only their current "
     "lane or directly connected workflow handoff lanes."},
    {"mark_task_todo_finished",
     "- mark_task_todo_finished(todoId): Call this tool as soon as a todo item is complete so Tessellar knows the lane "
     "is closer to done."},
    {"mark_task_todo_unfinished",
     "- mark_task_todo_unfinished(todoId): Call this tool if a previously completed todo becomes relevant again or "
     "needs rework."},
    {"delete_task_todo",
     "- delete_task_todo(todoId): Call this tool to remove a todo that was added by mistake or no longer applies; a "
     "todo whose work is done is marked finished instead."},
    {"list_tasks",
     "- list_tasks(projectId?, tags?, tagMatch?, includeArchived?, sortBy?, sortDirection?, page?, pageSize?, "
     "countOnly?): Call this tool to find other tasks of the project, for example the id of a task to depend on or to "
     "mention."},
    {"get_task",
     "- get_task(taskId): Call this tool when you need a task's full record without bounds: every comment, attachment, "
     "todo and lane run. For the task you are working, the bounded context is usually enough."},
    {"create_task",
     "- create_task(projectId?, input): Call this tool to create a separate task that is not a child of the current "
     "one. input needs title, type, status, priority, assigneeType and workflowId, and may set description, "
     "currentLaneId, tags and repositoryIds."},
    {"update_task",
     "- update_task(taskId, input): Call this tool to change one task's fields. input is the task's whole record, not "
     "a patch: give title, type, status, priority, assigneeType and workflowId as they should stand, together with the "
     "fields you change."},
    {"get_task_comment_delete_impact",
     "- get_task_comment_delete_impact(commentId): Call this tool before you delete a comment, to see what would be "
     "deleted with it."},
    {"delete_task_comment",
     "- delete_task_comment(commentId): Call this tool only to delete a comment that is wrong or should not stay on "
     "the task."},
    {"dispatch_task_lane",
     "- dispatch_task_lane(taskId): Call this tool to start the worker of another task's current lane, such as a task "
     "you created. The lane you are working is already yours: do not dispatch it."},
    {"reassign_task_to_lane",
     "- reassign_task_to_lane(taskId, laneId, notes?): Call this tool to move a task into a lane of its workflow, "
     "named by the lane's id. End the lane you are working with a completion tool instead, so the workflow decides "
     "where the task goes next."},
    {"create_subtask",
     "- create_subtask(parentTaskId, input): Call this tool when the current task should be broken into a separately "
     "tracked child task. Make the title/action clear and specific so the new task can stand on its own."},
    {"add_task_dependency",
     "- add_task_dependency(blockerTaskId, blockedTaskId): Call this tool when another task must be completed before "
     "the current one can proceed safely."},
    {"remove_task_dependency",
     "- remove_task_dependency(dependencyId): Call this tool only when an existing blocking relationship is no longer "
     "true."},
    {"add_task_attachment",
     "- add_task_attachment(taskId, input): Call this tool for artifacts that matter to execution or review, such as "
     "notes, logs, screenshots, examples, or generated outputs. Prefer input.filePath for readable session-local "
     "files; use input.base64Data when the bytes are already in memory. Relative filePath values resolve from the "
     "session cwd."},
    {"remove_task_attachment",
     "- remove_task_attachment(attachmentId): Call this tool only to clean up an attachment that is incorrect, "
     "outdated, or should not remain attached."},
    {"complete_lane_as_success",
     "- complete_lane_as_success(taskId, summary, notes?): Call this tool when you finished the lane's goal and the "
     "task should follow the workflow's success transition. The lane summary is required."},
    {"complete_lane_as_failure",
     "- complete_lane_as_failure(taskId, summary, actuallyFailed, notes?): Call this tool when you truly attempted the "
     "lane and the correct workflow outcome is failure, so Tessellar should follow the failure transition. Pass "
     "actuallyFailed=true when you are truly failed. Pass actuallyFailed=false only when you finished the current "
     "slice, are not actually failed, and want Tessellar to keep the lane in progress and coach the next step. The "
     "lane summary is required."},
    {"request_user_intervention",
     "- request_user_intervention(taskId, summary, actuallyBlocked, notes?): Call this tool when you are truly "
     "blocked, missing information or permissions, hit a failing transition/completion step, or need a human decision "
     "before proceeding. Pass actuallyBlocked=true when you are truly blocked. Pass actuallyBlocked=false only when "
     "you finished the current slice, are not actually blocked, and want Tessellar to keep the lane in progress and "
     "coach the next step. The lane summary is required."},
}};
// Each line is one element because offered_lines keeps or drops elements one by one. Adjacent
// literals without a comma between them join into a single element, so the commas decide what is
// dropped together: the line listing the three completion tools goes when one of them is known to
// be missing.
constexpr std::array<std::string_view, 8> completion_rules_lines{
    "Critical completion rules:",
    "- You must end this lane by invoking exactly one Tessellar completion tool: complete_lane_as_success, "
    "complete_lane_as_failure, or request_user_intervention.",
    "- You are not done and cannot stop until you have actually called one of those tools.",
    "- Every completion tool requires a concise lane summary. Prepare that summary before you transition.",
    "- Completion tools will stop and tell you what to clear next if unread comments, unread mail, or unfinished lane "
    "todos still block the transition.",
    "- If any completion or transition step fails, add a task comment describing the failure and then call "
    "request_user_intervention instead of silently stopping.",
    "- If you are unsure whether the lane is complete, refresh with get_task_context, leave a comment explaining the "
    "uncertainty, and then choose the correct transition deliberately.",
    "- Do not just summarize what you would do. Actually call the Tessellar tools to update the task state and leave "
    "comments that explain what happened and why.",
};

// The leading blank line separates the note from whatever ends the prompt, since it is appended
// after the template is filled. It names complete_lane_as_success and so is subject to the same
// offer check as the other texts.
constexpr std::string_view approval_note =
    "\n\nThis lane requires user approval after you report success. When you call complete_lane_as_success, "
    "Tessellar will pause the task for human review on this same lane until the user either approves it or sends it "
    "back for more work.";

// The underscore counts as part of a name, as it joins the words of tool names. Without it
// get_task would be found inside get_task_context.
bool tool_name_char(char c) {
  return core::is_ascii_alnum(c) || c == '_';
}

// The catalogue's tools a text names, each as a whole word.
std::vector<std::string_view> tools_named_in(std::string_view text) {
  // The search runs over the catalogue's names, so a word that looks like a tool but is not in the
  // catalogue does not restrict a text.
  std::vector<std::string_view> named;
  for (const auto& entry : access::tool_catalog()) {
    // The search goes on after a rejected hit, because a short name may first appear inside a
    // longer one. In "get_task_context, then get_task" the hit for get_task at 0 is followed by an
    // underscore and rejected, and the one at 23 counts.
    for (auto at = text.find(entry.name); at != std::string_view::npos; at = text.find(entry.name, at + 1)) {
      const auto end = at + entry.name.size();
      // The tests for the start and end of the text come first, so that the neighbouring character
      // is read only where there is one.
      if ((at == 0 || !tool_name_char(text[at - 1])) && (end == text.size() || !tool_name_char(text[end]))) {
        named.push_back(entry.name);
        // One whole-word hit settles the matter for this entry, so repeated mentions do not add it
        // again.
        break;
      }
    }
  }
  return named;
}

// What the worker's session offers. Unknown (the tools could not be read), every text is shown as written.
class Offer {
 public:
  // Keeps a reference and copies nothing. The optional passed in must outlive the Offer, so do not
  // build one from a temporary; build_lane_prompt passes a member of its worker argument, which
  // lasts for the whole call.
  explicit Offer(const std::optional<std::vector<OfferedTool>>& tools) : tools_(tools) {}

  bool known() const { return tools_.has_value(); }
  // Requires known() to be true, as reading an empty optional is undefined. tool_help returns
  // before it gets here when the tools are unknown.
  const std::vector<OfferedTool>& tools() const { return *tools_; }

  bool offers(std::string_view name) const {
    // An absent list and an empty list mean opposite things: with no list every name counts as
    // offered, with an empty list none does.
    return !tools_ || std::any_of(tools_->begin(), tools_->end(), [&](const auto& tool) { return tool.name == name; });
  }

  // Whether every tool `text` names is offered.
  bool names_only_offered(std::string_view text) const {
    // Same answer as the scan below would give, without searching the text for each catalogue
    // name.
    if (!tools_) return true;
    const auto named = tools_named_in(text);
    // A text that names no tool passes, since all_of is true for an empty list. General advice
    // therefore stays even in a session that offers no tools.
    return std::all_of(named.begin(), named.end(), [&](std::string_view name) { return offers(name); });
  }

 private:
  const std::optional<std::vector<OfferedTool>>& tools_;
};

std::string working_rules_block(const Offer& offer) {
  std::string out(working_rules_heading);
  // Counts the rules shown, not their places in the array, so the list has no gaps: if the fifth
  // rule is dropped, the sixth is printed as 5.
  int number = 0;
  for (const auto& rule : working_rules) {
    // A rule naming several tools needs all of them. The one on unread comments names both the
    // reading and the marking tool, and goes entirely if either is missing.
    if (!offer.names_only_offered(rule.text) || (!rule.with_tool.empty() && !offer.offers(rule.with_tool))) continue;
    out += fmt::format("\n{}. {}", ++number, rule.text);
  }
  return out;
}

// The intro, then one line for each tool the session offers: the tools with a line of their own in that line's
// order, then the others in the catalogue's. A line of its own that names a tool not offered gives way to the
// catalogue's description. Unknown what is offered, the lines of their own.
std::string tool_help(const Offer& offer) {
  std::string out;
  // The line break is put before every line but the first, so the text ends without one and the
  // later lines can each start with their own.
  for (const auto line : tool_help_intro_lines) out += (out.empty() ? "" : "\n") + std::string(line);
  std::vector<std::string_view> described;
  for (const auto& line : tool_help_lines) {
    if (!offer.offers(line.tool) || !offer.names_only_offered(line.text)) continue;
    out += "\n" + std::string(line.text);
    // Recorded only once the line is really printed. A tool whose own line was held back stays out
    // of this list, and the loop below then describes it from the catalogue.
    described.push_back(line.tool);
  }
  // Must come before the loop, which reads the tool list. With the tools unknown there is nothing
  // to read and the prepared lines are the whole answer.
  if (!offer.known()) return out;
  for (const auto& tool : offer.tools()) {
    // Keeps a tool from appearing twice, once with its own line and once with its description.
    if (std::find(described.begin(), described.end(), tool.name) != described.end()) continue;
    // The full stop is added here, after the description as the offered tool carries it.
    out += fmt::format("\n- {}: {}.", tool.name, tool.description);
  }
  return out;
}

// The lines of a block, each kept only when the tools it names are offered.
template <std::size_t N>
std::string offered_lines(const std::array<std::string_view, N>& lines, const Offer& offer) {
  std::string out;
  for (const auto line : lines) {
    if (!offer.names_only_offered(line)) continue;
    // Tests the output rather than the position, so that dropping the first line does not leave a
    // line break at the start. If every line is dropped the result is empty.
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// The separator goes between items only. Empty items are kept, which clean_up relies on to
// preserve the blank lines inside a text; an empty list gives an empty string.
std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

// White space alone counts as nothing here, so a prompt or section holding only spaces or line
// breaks is left out instead of showing a bare heading.
bool blank(std::string_view text) {
  return core::trim_white_space(text).empty();
}

// A bounded list gets its collection's note: after the list, or alone when the list is empty.
std::string with_note(std::string list, bool bounded, const std::string& note, const Offer& offer) {
  // A note that points to a tool the session lacks is dropped while the list stays. An empty list
  // that gets no note remains empty, and optional_section then removes its whole section.
  if (!bounded || !offer.names_only_offered(note)) return list;
  if (list.empty()) return note;
  return list + "\n" + note;
}

std::string comment_anchor(const records::TaskComment& c) {
  if (!c.relative_path || !c.line_start) return {};
  if (!c.line_end || *c.line_end == *c.line_start) return fmt::format(" ({} line {})", *c.relative_path, *c.line_start);
  return fmt::format(" ({} lines {}-{})", *c.relative_path, *c.line_start, *c.line_end);
}

// Prints threads two levels deep, top-level comments in the order given and under each its direct
// replies. Parents are matched by id within the same list, which is scanned once for each
// top-level comment.
std::string comment_lines(const std::vector<records::TaskComment>& comments) {
  std::vector<std::string> lines;
  for (const auto& top : comments) {
    // Replies are skipped here because the inner loop prints them under their parent.
    if (top.parent_comment_id) continue;
    lines.push_back(fmt::format("- {}{}: {}", top.author, comment_anchor(top), top.message));
    if (top.selected_text) lines.push_back("  ↳ selected text: " + *top.selected_text);
    for (const auto& reply : comments) {
      if (!reply.parent_comment_id || *reply.parent_comment_id != top.id) continue;
      lines.push_back(fmt::format("  ↳ {}{}: {}", reply.author, comment_anchor(reply), reply.message));
      if (reply.selected_text) lines.push_back("    ↳ selected text: " + *reply.selected_text);
    }
  }
  return join(lines, "\n");
}

// Carries the identity in two forms: block is ready-made text that names a source or says not
// configured, while the two values feed tokens a template can place on its own.
struct SourceControlIdentity {
  std::string block;
  // Set only from a resolved template setting. A name found only in the user's git configuration
  // shows up in block and leaves this empty; email works the same way.
  std::string user_name;  // empty when not configured
  std::string email;
};

std::string_view source_label(projects::SourceControlTemplateSource source) {
  return source == projects::SourceControlTemplateSource::project ? "project override" : "global default";
}

// The name and e-mail of the user's own git configuration, as `git config --global` gives them.
struct UsersGitIdentity {
  // Each is absent when git printed no such key, so one can be known without the other.
  std::optional<std::string> name, email;
};

// The files `git config --global` reads (it follows no include there), each as its path and text ("-" when absent,
// "+" and the text otherwise).
std::vector<std::string> global_git_config_texts() {
  // Serves as a fingerprint for users_git_identity. Paths are part of it as well as contents, so
  // pointing an environment variable at another file changes the result even if both files read
  // the same.
  std::vector<std::filesystem::path> files;
  // When this variable is set it replaces both usual files, so neither of them is read.
  if (auto named = platform::env_text("GIT_CONFIG_GLOBAL")) {
    files.emplace_back(*named);
  } else {
    const std::filesystem::path home = platform::env_text("HOME").value_or("");
    const auto xdg = platform::env_text("XDG_CONFIG_HOME");
    // XDG_CONFIG_HOME takes the place of the .config folder in the home directory; the rest of the
    // path is the same in both cases.
    files.push_back((xdg ? std::filesystem::path(*xdg) : home / ".config") / "git" / "config");
    files.push_back(home / ".gitconfig");
  }
  std::vector<std::string> texts;
  for (const auto& file : files) {
    auto text = platform::read_file(file);
    texts.push_back(file.string());
    // The plus sign keeps an empty file, "+", apart from an absent one, "-", and also apart from a
    // file whose whole text is a hyphen.
    texts.push_back(text ? "+" + *text : "-");
  }
  return texts;
}

// Asked at each lane start: git runs again only once a file it reads from reads otherwise (the user set their name),
// its answer kept meanwhile; reading the small files costs far less than starting git.
UsersGitIdentity users_git_identity() {
  // Guards kept_texts and kept, which belong together: the identity is valid only for the texts
  // stored with it.
  static std::mutex mutex;
  // Starts without a value, which equals no list of texts, so the first call goes on to ask git.
  static std::optional<std::vector<std::string>> kept_texts;
  static UsersGitIdentity kept;
  // Taken before git runs. If a file is edited between this reading and git's answer, the older
  // texts are stored, the next call sees a difference and asks again. Reading them afterwards
  // could tie an outdated answer to the new texts.
  auto texts = global_git_config_texts();
  {
    // Held just for the comparison and the copy, and released before git starts, so that a slow
    // process does not block other lane starts. Two callers may then both run git, and the later
    // one to finish is kept.
    std::lock_guard lock(mutex);
    if (texts == kept_texts) return kept;
  }
  // One call fetches both keys. The dot is escaped and the pattern anchored at both ends, so that
  // longer keys which merely contain these are not returned.
  auto configured = projects::run_git({"config", "--global", "--get-regexp", "^user\\.(name|email)$"});
  // No answer was obtained, so nothing is stored and the next call tries again.
  if (!configured) return {};
  // Nothing configured is an answer too (git exits 1).
  UsersGitIdentity identity;
  // After a failing exit the identity stays empty but is stored below like any other answer, so
  // git is not started again until a file changes.
  if (configured->succeeded()) {
    std::istringstream lines(configured->stdout_text);
    for (std::string entry; std::getline(lines, entry);) {
      // Splits at the first space only, since the value may contain more: "user.name Sample User"
      // gives the key user.name and the value "Sample User". A line with no space has no value and
      // is skipped.
      const auto space = entry.find(' ');
      if (space == std::string::npos) continue;
      const std::string key = entry.substr(0, space), value = entry.substr(space + 1);
      // The last one counts, as in git.
      if (key == "user.name") identity.name = value;
      if (key == "user.email") identity.email = value;
    }
  }
  std::lock_guard lock(mutex);
  // Stored under the same lock as the identity, so no other caller can see new texts beside an old
  // answer.
  kept_texts = std::move(texts);
  kept = identity;
  return identity;
}

// Reports no failure. Where settings cannot be loaded or a template does not resolve, the line for
// that value falls back to the user's git configuration and, failing that, to not configured.
SourceControlIdentity source_control_identity(const core::sqlite::Connection& db,
                                              const std::optional<std::filesystem::path>& root,
                                              const std::string& project_slug, const WorkerPromptContext& worker) {
  SourceControlIdentity identity;
  std::string name_line = "- git user.name: not configured";
  std::string email_line = "- git user.email: not configured";
  auto global = projects::load_source_control_settings_record(db);
  // The project's settings are looked up only if the global ones loaded. Otherwise an empty
  // failure takes their place, so that one test below covers both.
  auto project = global ? projects::get_or_import_project_runtime_settings(db, root, core::sanitize_slug(project_slug))
                        : core::failure(std::string());
  if (global && project) {
    // Just one of the two fields is set, according to the kind of worker, so a template can draw
    // on the slug of the role or of the agent that runs the lane.
    projects::SourceControlTemplateContext fill;
    if (worker.kind == "role") fill.role = worker.slug;
    if (worker.kind == "agent") fill.agent = worker.slug;
    // Handles one setting and writes its value and its line together. Either early return leaves
    // both untouched: the value empty and the line saying not configured, which is what the git
    // fallback below looks for.
    auto resolve = [&](const std::optional<std::string>& own, const std::optional<std::string>& shared,
                       std::string_view label, std::string& value, std::string& line) {
      const auto chosen = projects::effective_source_control_template(own, shared);
      if (!chosen.template_text) return;
      const auto resolved = projects::resolve_source_control_template(*chosen.template_text, fill);
      if (!resolved) return;
      value = *resolved;
      line = fmt::format("- git {}: {} ({})", label, *resolved, source_label(chosen.source));
    };
    resolve(project->git_user_name_template, global->git_user_name_template, "user.name", identity.user_name,
            name_line);
    resolve(project->git_email_template, global->git_email_template, "user.email", identity.email, email_line);
  }
  // Without a template of Tessellar's own, the lane's git commits as the user's git configuration says: the block
  // names that identity rather than calling it not configured.
  if (identity.user_name.empty() || identity.email.empty()) {
    // Reached only when a value is still missing, so a project with both templates never starts
    // git here. The two are filled separately: with a name template but no e-mail template, the
    // name keeps its template and the e-mail comes from the git configuration.
    const UsersGitIdentity configured = users_git_identity();
    if (configured.name && identity.user_name.empty())
      name_line = fmt::format("- git user.name: {} (the user's git config)", *configured.name);
    if (configured.email && identity.email.empty())
      email_line = fmt::format("- git user.email: {} (the user's git config)", *configured.email);
  }
  identity.block = fmt::format("Source control identity:\n{}\n{}", name_line, email_line);
  return identity;
}

// The lanes the worker may add todos to, by id, each with its name and why it may.
std::string todo_lanes(const records::WorkflowDefinition& workflow, const records::WorkflowLane& lane) {
  // Produces entries such as "lane-2 (Review, after success)". The id comes first because it is
  // what the tool takes as input.laneId; the notes help the worker choose between them.
  std::vector<std::string> items;
  for (const auto& id : tasks::permitted_task_todo_lane_ids(lane)) {
    std::vector<std::string> notes;
    // The name comes from the workflow's lanes. For an id the workflow does not list, the name is
    // left out and the other notes still apply.
    const auto named = std::find_if(workflow.lanes.begin(), workflow.lanes.end(),
                                    [&](const records::WorkflowLane& l) { return l.id == id; });
    if (named != workflow.lanes.end()) notes.push_back(named->name);
    if (id == lane.id) notes.push_back("this lane");
    // A target id counts only when the transition leads to a lane. Both tests can hold for one
    // lane, which then carries both notes, as in "lane-2 (Review, after success, after failure)".
    if (lane.success_transition_type == "lane" && lane.success_target_lane_id == id) notes.push_back("after success");
    if (lane.failure_transition_type == "lane" && lane.failure_target_lane_id == id) notes.push_back("after failure");
    items.push_back(fmt::format("{} ({})", id, join(notes, ", ")));
  }
  return join(items, ", ");
}

std::string worker_block(const WorkerPromptContext& worker, const records::AgentTaskContext& context,
                         const records::WorkflowDefinition& workflow, const records::WorkflowLane& lane,
                         const Offer& offer) {
  std::vector<std::string> paragraphs{
      fmt::format("Assigned worker: {} {} ({})", worker.kind_label, worker.display_name, worker.slug)};
  // The ids the tools take, which no tool offered to a worker need reveal.
  paragraphs.back() += fmt::format("\nIds for Tessellar tools: task {}, project {}, current lane {}, {} {}.",
                                   context.id, context.project_id, lane.id, worker.kind_label, worker.id);
  const std::string mail = " Mail another agent with send_mail, recipientType agent and that agent's id or slug.";
  if (offer.names_only_offered(mail)) paragraphs.back() += mail;
  const std::string todos = "\nLanes add_task_todo takes as input.laneId here: " + todo_lanes(workflow, lane) + ".";
  if (offer.names_only_offered(todos)) paragraphs.back() += todos;
  // The worker's base prompt comes before the project's overlay. Their shared heading is added
  // only when at least one has text.
  std::vector<std::string> parts;
  if (worker.base_prompt && !blank(*worker.base_prompt))
    parts.push_back(fmt::format("Base {} prompt:\n{}", worker.kind_label, core::trim_white_space(*worker.base_prompt)));
  if (worker.overlay_prompt && !blank(*worker.overlay_prompt))
    parts.push_back(fmt::format("Project-specific {} overlay prompt:\n{}", worker.kind_label,
                                core::trim_white_space(*worker.overlay_prompt)));
  if (!parts.empty())
    paragraphs.push_back("Worker-specific prompt context — follow this together with the lane instructions below:\n" +
                         join(parts, "\n\n"));
  return join(paragraphs, "\n\n");
}

// Every token occurrence in `text` replaced by its value, scanning `text` once; values are copied as they are.
std::string replace_tokens_once(std::string_view text,
                                const std::vector<std::pair<std::string_view, std::string>>& values) {
  // Copies the text into a new string instead of editing it in place, so inserted values are not
  // searched again. A task description that mentions {TASK.ID} literally reaches the worker
  // unchanged.
  std::string out;
  out.reserve(text.size() * 2);
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '{') {
      // The first entry that matches wins. The order of the table does not matter as long as each
      // token ends with its only closing brace, since then none can be the start of another.
      const auto match = std::find_if(values.begin(), values.end(),
                                      [&](const auto& entry) { return text.substr(i).starts_with(entry.first); });
      if (match != values.end()) {
        out += match->second;
        i += match->first.size();
        continue;
      }
    }
    // Also reached for an opening brace that starts no known token, so an unknown name in braces
    // or a piece of JSON in the template stays as written.
    out += text[i++];
  }
  return out;
}

// Works in two steps whose order matters: lines are stripped first, so that a line holding only
// spaces counts as empty when runs of line breaks are shortened. Blank lines at the start are not
// removed as those at the end are.
std::string clean_up(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Carriage returns are stripped as well, so text with Windows line endings comes out with
    // plain line breaks.
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r' || line.back() == '\v' ||
                             line.back() == '\f'))
      line.remove_suffix(1);
    lines.emplace_back(line);
    // The last piece has no line break after it, so the loop ends here after storing it, not in
    // the loop condition. An empty text still yields one empty line.
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  while (!lines.empty() && lines.back().empty() && lines.size() > 1) lines.pop_back();
  std::string joined = join(lines, "\n");
  std::string out;
  out.reserve(joined.size());
  for (std::size_t i = 0; i < joined.size();) {
    // Three line breaks in a row become two, leaving one blank line between paragraphs. Near the
    // end compare looks at fewer than three characters, which cannot equal the pattern, so nothing
    // is read past the text.
    if (joined.compare(i, 3, "\n\n\n") == 0) {
      out += "\n\n";
      i += 3;
    } else {
      out += joined[i++];
    }
  }
  return out;
}

}  // namespace

// An empty result stands for no section at all, heading included. Tokens for missing data are thus
// replaced by nothing.
std::string optional_section(std::string_view title, const std::optional<std::string>& text) {
  if (!text || blank(*text)) return {};
  return fmt::format("{}:\n{}", title, core::trim_white_space(*text));
}

// Gives the prepared lines without any offer check. The views point into a constant array that
// lasts for the whole program, so callers may keep them.
std::vector<std::pair<std::string_view, std::string_view>> lane_prompt_tool_lines() {
  std::vector<std::pair<std::string_view, std::string_view>> lines;
  for (const auto& line : tool_help_lines) lines.emplace_back(line.tool, line.text);
  return lines;
}

// Runs of other characters become one hyphen, with none at either end: "Fix: the API (v2)!" gives
// "fix-the-api-v2". Letters outside ASCII count as separators too, so "Café" gives "caf".
std::string lane_prompt_title_slug(std::string_view title) {
  const std::string lowered = core::ascii_lower(core::trim_white_space(title));
  std::string out;
  // A hyphen is owed, not written, until the next letter or digit arrives. That merges several
  // separators into one and drops those at the end; the test for an empty output drops those at
  // the start.
  bool pending_hyphen = false;
  for (const char c : lowered) {
    if (core::is_ascii_alnum(c)) {
      if (pending_hyphen && !out.empty()) out += '-';
      pending_hyphen = false;
      out += c;
    } else {
      pending_hyphen = true;
    }
  }
  // A title without a single ASCII letter or digit would leave nothing, so a fixed word keeps the
  // token from being empty.
  return out.empty() ? std::string("task") : out;
}

core::Outcome<std::optional<std::string>> load_worker_overlay_prompt(const core::sqlite::Connection& db,
                                                                     std::string_view project_id, std::string_view kind,
                                                                     std::string_view worker_slug) {
  // Overlays are looked up by the project's slug, while the caller has its id, hence this first
  // step. A failure of either lookup is returned to the caller; a found overlay without a prompt
  // gives an empty optional, which is not a failure.
  auto project = TESSELLAR_TRY(projects::get_project(db, project_id));
  auto overlay = TESSELLAR_TRY(projects::get_worker_overlay(project.slug, kind, worker_slug));
  return overlay.prompt;
}

// Returns plain text and no failure, so each lookup here needs a fallback of its own. Keep that
// when adding one. worker.offered_tools must be set for any text to be filtered; left unset, every
// instruction is shown.
std::string build_lane_prompt(const core::sqlite::Connection& db, const records::AgentTaskContext& context,
                              const records::WorkflowDefinition& workflow, const records::WorkflowLane& lane,
                              const std::optional<std::string>& workspace,
                              const std::optional<std::string>& runtime_cwd, const WorkerPromptContext& worker) {
  auto project = projects::get_project(db, context.project_id);
  // The fallback slug lets the settings lookups below go ahead when the project cannot be read.
  const std::string project_slug = project ? project->slug : std::string("tessellar");
  // Stays empty when the root directory cannot be determined. The settings lookups are still made
  // with it, but the note on confinement is then left out, as it needs a root.
  std::optional<std::filesystem::path> root;
  if (auto resolved = core::default_tessellar_root()) root = *resolved;

  auto settings = projects::get_session_prompt_settings_with_connection(db, root, project_slug);
  const std::string template_text = settings ? settings->template_text : projects::default_session_prompt_template();
  const auto identity = source_control_identity(db, root, project_slug, worker);

  const Offer offer(worker.offered_tools);
  const bool bounded = context.context_bounded;
  // Stays empty for an unbounded context, and its section disappears with it.
  std::string availability;
  if (bounded) {
    std::vector<std::string> lines{
        "Task context is intentionally bounded for agent use.",
        "Recent comments, attachment manifests, file references, and other repeated collections may be truncated."};
    // Hints are filtered one by one, so a hint about a tool the session lacks does not take the
    // others with it.
    for (const auto& hint : context.additional_data_hints)
      if (offer.names_only_offered(hint)) lines.push_back("- " + hint);
    availability = join(lines, "\n");
  }

  // Shared by the sections below. Each must join its items into its own string before the list is
  // cleared for the next, or its lines would leak into the following section.
  std::vector<std::string> items;
  for (const auto& d : context.blocked_by) items.push_back(fmt::format("- {} — {}", d.blocker.number, d.blocker.title));
  const std::string blockers = join(items, "\n");
  items.clear();
  for (const auto& r : context.task_repositories) {
    // With a workspace the worker is pointed at its own worktree of the repository. Without one it
    // gets the managed source path, or a dash where none is recorded.
    if (workspace)
      items.push_back(fmt::format("- {} ({}) available in this session at {}", r.repository_name, r.repository_slug,
                                  tasks::task_repository_worktree_path(*workspace, r.repository_slug)));
    else
      items.push_back(fmt::format("- {} ({}) managed source at {}", r.repository_name, r.repository_slug,
                                  r.managed_repository_path.value_or("—")));
  }
  const std::string repositories = join(items, "\n");
  items.clear();
  for (const auto& f : context.file_references) {
    std::string line =
        fmt::format("- {}/{} ({})", f.repository_slug, f.relative_path, f.exists ? "available" : "missing");
    if (f.absolute_path) line += " at " + *f.absolute_path;
    items.push_back(std::move(line));
  }
  const auto& bounds = context.bounds;
  // When the list was cut, the note gives the numbers, for example "showing 20 of 57"; otherwise
  // it still names the tool for a fresh listing. For an unbounded context with_note discards
  // either wording.
  const std::string file_references = with_note(
      join(items, "\n"), bounded,
      bounds.file_references.truncated
          ? fmt::format("- Context note: showing {} of {} file references. Use list_task_file_references for the full "
                        "list.",
                        bounds.file_references.included_count, bounds.file_references.total_count)
          : "- Context note: file references are included as a bounded agent-context section; use "
            "list_task_file_references for a fresh full listing.",
      offer);
  items.clear();
  for (const auto& a : context.attachments)
    items.push_back(fmt::format("- {} ({}, {} bytes) at {}", a.file_name, a.media_type, a.byte_size, a.stored_path));
  const std::string attachments = with_note(
      join(items, "\n"), bounded,
      bounds.attachments.truncated
          ? fmt::format("- Context note: showing {} of {} attachment manifests. Use list_task_attachments for the full "
                        "manifest list. Attachment content is not inlined here.",
                        bounds.attachments.included_count, bounds.attachments.total_count)
          : "- Context note: attachments are surfaced here as manifest metadata only; use list_task_attachments for a "
            "fresh full manifest list and normal file tools against stored paths when needed.",
      offer);
  // Both wordings name two tools, so the note appears only if the session offers both; the
  // comments are shown either way.
  const std::string comments = with_note(
      comment_lines(context.comments), bounded,
      bounds.comments.truncated
          ? fmt::format("- Context note: showing {} of {} recent comments. Use list_task_comments or "
                        "search_task_comments for older discussion.",
                        bounds.comments.included_count, bounds.comments.total_count)
          : "- Context note: comment text may still be truncated for agent context; use list_task_comments or "
            "search_task_comments when exact older wording matters.",
      offer);
  items.clear();
  for (const auto& t : context.todos)
    items.push_back(fmt::format("- [{}] {} ({})", t.completed ? "x" : " ", t.description, t.lane_id));
  const std::string todos = items.empty() ? std::string("No task todos recorded yet.") : join(items, "\n");

  // The notice about bounded context travels in the description token, having none of its own. A
  // template without {TASK.DESCRIPTION} shows neither.
  std::vector<std::string> description_parts;
  for (auto part : {optional_section("Task description", context.description),
                    optional_section("Task context availability", availability)})
    if (!blank(part)) description_parts.push_back(std::move(part));

  std::string worker_context = worker_block(worker, context, workflow, lane, offer);
  // A template that places any source control token itself decides where the identity goes. One
  // without such a token, perhaps customised, still shows it, because the block is then added to
  // the worker's context. Testing for the common prefix covers all three tokens and avoids
  // printing the block twice.
  if (template_text.find("{SOURCE_CONTROL.") == std::string::npos) {
    std::vector<std::string> kept;
    for (const std::string& part : {worker_context, identity.block})
      if (!blank(part)) kept.push_back(part);
    worker_context = join(kept, "\n\n");
  }

  // Every value is worked out whether or not the template uses its token. A new token needs an
  // entry here; if its name begins with SOURCE_CONTROL, it also switches off the addition above.
  const std::vector<std::pair<std::string_view, std::string>> values{
      {"{TASK.ID}", context.id},
      {"{TASK.NUMBER}", context.number},
      {"{TASK.SLUG}", lane_prompt_title_slug(context.title)},
      {"{TASK.NAME}", context.title},
      {"{TASK.STATUS}", std::string(records::task_status_name(context.status))},
      {"{TASK.ASSIGNEE}", context.assignee_id.value_or(context.assignee_type)},
      {"{TASK.DESCRIPTION}", join(description_parts, "\n\n")},
      {"{TASK.COMMENTS}", optional_section("Recent task comments", comments)},
      {"{TASK.BLOCKED_BY}", optional_section("Blocking tasks", blockers)},
      {"{TASK.REPOSITORIES}", optional_section("Task repositories associated to this task", repositories)},
      {"{TASK.FILE_REFERENCES}",
       optional_section("Referenced project files (live repository files, not imported snapshots)", file_references)},
      {"{TASK.ATTACHMENTS}", optional_section("Task attachments (manifest metadata only)", attachments)},
      {"{TASK.TODOS}", optional_section("Task todos", todos)},
      {"{WORKFLOW.NAME}", workflow.name},
      {"{LANE.NAME}", lane.name},
      {"{LANE.OWNER}", lane.assigned_entity_type},
      {"{LANE.INSTRUCTION}", optional_section("Lane-specific instruction", lane.entry_prompt_template)},
      {"{WORKER.CONTEXT}", worker_context},
      {"{SOURCE_CONTROL.CONTEXT}", identity.block},
      {"{SOURCE_CONTROL.GIT.USER_NAME}", identity.user_name},
      {"{SOURCE_CONTROL.GIT.EMAIL}", identity.email},
      {"{RUNTIME.CWD}", runtime_cwd.value_or("")},
      {"{TESSELLAR.WORKING_RULES}", working_rules_block(offer)},
      {"{TESSELLAR.TOOL_HELP}", tool_help(offer)},
      {"{TESSELLAR.COMPLETION_RULES}", offered_lines(completion_rules_lines, offer)},
  };
  // Everything added from here on is outside the replacement, so braces in the notes below are
  // left alone.
  std::string prompt = replace_tokens_once(template_text, values);
  // A confined worker is told where it may write beside the folder it runs in.
  if (const auto note = runtime_cwd && !runtime_cwd->empty() && root ? live::confined_lane_note(*root) : std::nullopt) {
    // Looks for the line in the finished prompt, after the path was filled in. The line break is
    // part of the search, so the line must end right after the path; the note then goes directly
    // beneath it. A template worded differently gets the note as a paragraph at the end.
    const std::string cwd_line = "Runtime cwd: " + *runtime_cwd + "\n";
    if (const auto at = prompt.find(cwd_line); at != std::string::npos)
      prompt.insert(at + cwd_line.size(), *note + "\n");
    else
      prompt += "\n\n" + *note;
  }
  // Applies to lanes owned by a role or an agent, whose worker would otherwise take a reported
  // success as the end of the lane. It is added to the text directly, so a custom template cannot
  // leave it out.
  if (lane.require_user_approval_on_success &&
      (lane.assigned_entity_type == "role" || lane.assigned_entity_type == "agent") &&
      offer.names_only_offered(approval_note))
    prompt += approval_note;
  // Comes last so that it also covers the added notes and the gaps left where tokens were replaced
  // by nothing.
  return clean_up(prompt);
}

}  // namespace tessellar::lanes
