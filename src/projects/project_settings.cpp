/*
 * Keeps the runtime settings of a project in one database row and serves them in two views, the
 * session prompt and the task automation. Reads take the stored row, else import the legacy
 * settings, else fall back to a default record. Updates load the whole record, change one part,
 * stamp the time and write everything back, because the upsert replaces all the settings columns.
 * Functions without a connection parameter open the storage root themselves, most of them just to
 * call their _with_connection partner. Slugs are sanitized before use, except in
 * resolve_project_slug, which looks them up as given.
 */
#include "projects/project_settings.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "core/database.hpp"
#include "core/ids.hpp"
#include "core/tessellar_paths.hpp"
#include "projects/projects.hpp"
#include "projects/worker_overlays.hpp"

namespace tessellar::projects {
namespace fs = std::filesystem;

namespace {

// Lines 1 to 7 one piece each, the six concept lines as one piece, then one piece per line.
constexpr std::array<std::string_view, 31> default_template_pieces{
    "You are an agent working inside Tessellar on task {TASK.NUMBER} \u2014 {TASK.NAME}.",
    "",
    "Canonical task ID: {TASK.ID}",
    "Task slug: {TASK.SLUG}",
    "",
    "Tessellar is the project tessellation system. It tracks tasks, workflows, worker ownership, runtime sessions, "
    "comments, attachments, and transitions between steps of work. You are operating as a worker inside that system, "
    "so your job is not just to do good work \u2014 it is to keep Tessellar's state accurate as you work.",
    "",
    "Tessellar concepts you need to understand:\n"
    "- Task: the tracked unit of work you are responsible for right now. Tasks can have descriptions, comments, "
    "attachments, todos, subtasks, dependencies, and workflow history.\n"
    "- Workflow: the overall process definition attached to a task. A workflow contains ordered lanes and transition "
    "rules.\n"
    "- Lane: the current step of the workflow. Each lane has an owner type (user, role, or agent) and defines what "
    "should happen on success or failure.\n"
    "- Session: the running conversation/runtime for a worker. This session is the place where you reason, inspect "
    "task context, and decide how to move the task forward.\n"
    "- Transition: the explicit tool call that moves the task out of the current lane. You must always end your work "
    "by choosing the correct transition tool.",
    "",
    "Workflow: {WORKFLOW.NAME}",
    "Current lane: {LANE.NAME}",
    "Lane owner: {LANE.OWNER}",
    "Task status: {TASK.STATUS}",
    "Task assignee: {TASK.ASSIGNEE}",
    "Runtime cwd: {RUNTIME.CWD}",
    "",
    "As you do work - periodically comment on tasks to give an update on what you\u2019re doing.",
    "",
    "{WORKER.CONTEXT}",
    "{SOURCE_CONTROL.CONTEXT}",
    "{TASK.DESCRIPTION}",
    "{TASK.BLOCKED_BY}",
    "{TASK.REPOSITORIES}",
    "{TASK.FILE_REFERENCES}",
    "{TASK.ATTACHMENTS}",
    "{TASK.TODOS}",
    "{TASK.COMMENTS}",
    "{LANE.INSTRUCTION}",
    "{TESSELLAR.WORKING_RULES}",
    "{TESSELLAR.TOOL_HELP}",
    "{TESSELLAR.COMPLETION_RULES}",
};

// Both views point at string literals, which lets the table be constexpr;
// available_session_prompt_tokens makes the owned copies.
struct TokenEntry {
  std::string_view token;
  std::string_view description;
};

// Holds the 23 tokens of the default template plus the two SOURCE_CONTROL.GIT ones, which only a
// custom template would use. A token added to the default text needs an entry here to be listed.
// Raise the array size with it: too small a size fails to compile, too large a one leaves blank
// entries at the end.
constexpr std::array<TokenEntry, 25> token_catalogue{{
    {"{TASK.ID}", "Canonical Tessellar task id."},
    {"{TASK.NUMBER}", "Human-readable task number such as <PROJECT_PREFIX>-42."},
    {"{TASK.SLUG}", "Slugified task title for prompt customization."},
    {"{TASK.NAME}", "Task title/name."},
    {"{TASK.STATUS}", "Current task status."},
    {"{TASK.ASSIGNEE}", "Current assignee label."},
    {"{TASK.DESCRIPTION}", "Task description block when present."},
    {"{TASK.COMMENTS}", "Recent task comments block."},
    {"{TASK.BLOCKED_BY}", "Blocking tasks block."},
    {"{TASK.REPOSITORIES}", "Task repositories block."},
    {"{TASK.FILE_REFERENCES}", "Tracked project file references block."},
    {"{TASK.ATTACHMENTS}", "Task attachments block."},
    {"{TASK.TODOS}", "Task todo items block."},
    {"{WORKFLOW.NAME}", "Workflow name."},
    {"{LANE.NAME}", "Current lane name."},
    {"{LANE.OWNER}", "Current lane owner type."},
    {"{LANE.INSTRUCTION}", "Lane entry instruction block."},
    {"{WORKER.CONTEXT}", "Worker-specific prompt context block including base and overlay prompts."},
    {"{SOURCE_CONTROL.CONTEXT}",
     "Rendered block summarizing the effective git identity for the current project and worker context."},
    {"{SOURCE_CONTROL.GIT.USER_NAME}",
     "Resolved git user.name value after project/global precedence and {role}/{agent} substitution."},
    {"{SOURCE_CONTROL.GIT.EMAIL}",
     "Resolved git user.email value after project/global precedence and {role}/{agent} substitution."},
    {"{RUNTIME.CWD}", "Resolved task workspace cwd for the current lane."},
    {"{TESSELLAR.WORKING_RULES}", "Standard Tessellar working rules block."},
    {"{TESSELLAR.TOOL_HELP}", "Standard Tessellar task tool help block."},
    {"{TESSELLAR.COMPLETION_RULES}", "Standard Tessellar completion rules block."},
}};

// The id of the project with exactly this slug, if any.
core::Outcome<std::optional<std::string>> find_project_id_by_slug(const core::sqlite::Connection& connection,
                                                                  std::string_view slug) {
  auto found = TESSELLAR_TRY(find_project_summary_by_slug(connection, slug));
  if (!found) return std::optional<std::string>{};
  return std::optional<std::string>{std::move(found->id)};
}

// The slug of the most recently updated project, if there is one.
core::Outcome<std::optional<std::string>> latest_project_slug(const core::sqlite::Connection& connection) {
  auto query_error = [](const auto& cause) { return core::with_context(cause, "Unable to resolve default project"); };
  // Name and id break ties, so the choice is repeatable: of two projects updated at the same time,
  // Alpha is taken before Beta.
  auto stmt = connection.prepare("SELECT slug FROM projects ORDER BY updated_at DESC, name ASC, id ASC LIMIT 1");
  if (!stmt) return query_error(stmt.error());
  auto row = stmt->step();
  if (!row) return query_error(row.error());
  // Two levels of result: an empty row outcome is a failed step, a false value inside it means the
  // table has no projects.
  if (!*row) return std::optional<std::string>{};
  return std::optional<std::string>{stmt->column_text(0)};
}

// The stored row of a project, if it has one.
core::Outcome<std::optional<ProjectRuntimeSettingsRecord>> query_runtime_settings_row(
    const core::sqlite::Connection& connection, const std::string& project_id) {
  auto query_error = [&](const auto& cause) {
    return core::with_context(cause, fmt::format("Unable to query runtime settings for project {}", project_id));
  };
  // The columns are read below by position, 0 to 4, so a change to this list must be matched in
  // the reads and in the order of the record's fields.
  auto stmt = connection.prepare(
      "SELECT task_session_context_template, auto_dispatch_on_blocker_completion, git_user_name_template, "
      "git_email_template, updated_at FROM project_runtime_settings WHERE project_id = ?1");
  if (!stmt) return query_error(stmt.error());
  if (auto bound = stmt->bind_all(project_id); !bound) return query_error(bound.error());
  auto row = stmt->step();
  if (!row) return query_error(row.error());
  // No row is a normal answer, not a failure; it is what sends the caller on to the legacy
  // settings.
  if (!*row) return std::optional<ProjectRuntimeSettingsRecord>{};
  auto template_text = stmt->get_optional_text(0);
  if (!template_text) return query_error(template_text.error());
  auto switch_value = stmt->get_int64(1);
  if (!switch_value) return query_error(switch_value.error());
  auto user_name = stmt->get_optional_text(2);
  if (!user_name) return query_error(user_name.error());
  auto email = stmt->get_optional_text(3);
  if (!email) return query_error(email.error());
  auto updated_at = stmt->get_optional_text(4);
  if (!updated_at) return query_error(updated_at.error());
  // The switch is stored as an integer, and any value other than 0 reads as on.
  return ProjectRuntimeSettingsRecord{std::move(*template_text), *switch_value != 0, std::move(*user_name),
                                      std::move(*email), std::move(*updated_at)};
}

// The time belongs to the whole row, so saving a new prompt template also moves the updated_at
// shown here, and saving the switch moves the one shown with the prompt.
records::ProjectTaskAutomationSettings automation_settings(std::string slug,
                                                           const ProjectRuntimeSettingsRecord& record) {
  return {std::move(slug), record.auto_dispatch_on_blocker_completion, record.updated_at};
}

}  // namespace

// The text is joined once, on the first call, and kept in a function-local static. Its
// initialization is thread-safe, and the returned reference stays valid while the program runs
// normally.
const std::string& default_session_prompt_template() {
  static const std::string text = [] {
    std::string joined;
    for (std::size_t i = 0; i < default_template_pieces.size(); ++i) {
      // The newline goes in front of each piece but the first, so 31 pieces get 30 of them and the
      // text has none at its end. An empty piece makes a blank line: "a", "", "b" becomes
      // "a\n\nb".
      if (i > 0) joined += '\n';
      joined += default_template_pieces[i];
    }
    return joined;
  }();
  return text;
}

// Keeps the order of the catalogue.
std::vector<records::SessionPromptToken> available_session_prompt_tokens() {
  std::vector<records::SessionPromptToken> tokens;
  tokens.reserve(token_catalogue.size());
  for (const auto& entry : token_catalogue)
    tokens.push_back({std::string(entry.token), std::string(entry.description)});
  return tokens;
}

// Callers in these settings functions often pass a slug that is already sanitized, so
// sanitize_slug must leave its own output unchanged. The error names the sanitized slug, which may
// differ from the text the caller gave.
core::Outcome<std::string> require_project_id_by_slug(const core::sqlite::Connection& connection,
                                                      std::string_view project_slug) {
  const std::string slug = core::sanitize_slug(project_slug);
  auto id = TESSELLAR_TRY(find_project_id_by_slug(connection, slug));
  if (!id) return core::failure(core::FailureCode::not_found, fmt::format("Project slug {} was not found", slug));
  // The explicit move is needed because *id is a part of a local and not the local itself, so it
  // would be copied otherwise.
  return std::move(*id);
}

// A read that may write: the first call for a project with legacy settings stores them as its row,
// and later calls are answered from that row. An unknown project fails before any of this.
core::Outcome<ProjectRuntimeSettingsRecord> get_or_import_project_runtime_settings(
    const core::sqlite::Connection& connection, const std::optional<fs::path>& storage_root,
    std::string_view project_slug) {
  const std::string slug = core::sanitize_slug(project_slug);
  auto project_id = TESSELLAR_TRY(require_project_id_by_slug(connection, slug));

  auto stored = TESSELLAR_TRY(query_runtime_settings_row(connection, project_id));
  // A stored row wins outright. Nothing is merged in from the legacy settings, even for a field
  // the row leaves empty.
  if (stored) return std::move(*stored);

  // Without a storage root there is no place to import from; the default record is returned and
  // nothing is stored.
  if (!storage_root) return ProjectRuntimeSettingsRecord{};
  auto legacy = TESSELLAR_TRY(load_legacy_project_settings(*storage_root, slug));
  const StoredGeneralSettings& general = legacy.general;
  // Legacy settings with no template, no time and the switch on hold nothing worth importing, so
  // no row is written and the next read looks at them again. The switch being off is enough by
  // itself: no template, no time and false goes on to be stored.
  if (!general.task_session_context_template && !general.updated_at && general.auto_dispatch_on_blocker_completion) {
    return ProjectRuntimeSettingsRecord{};
  }
  ProjectRuntimeSettingsRecord record;
  // Only three fields come from the legacy settings; the git name and email templates keep their
  // initial values.
  record.task_session_context_template = core::trim_white_space_or_none(general.task_session_context_template);
  record.auto_dispatch_on_blocker_completion = general.auto_dispatch_on_blocker_completion;
  record.updated_at = general.updated_at;
  // A failed save fails the read as well, so a caller does not get imported values that were not
  // stored.
  TESSELLAR_TRY(upsert_project_runtime_settings(connection, project_id, record));
  return record;
}

// Inserts the row or, if the project has one, overwrites all its settings columns. Pass a complete
// record: a field left empty replaces the stored value instead of keeping it. Callers therefore
// start from get_or_import_project_runtime_settings.
core::Outcome<void> upsert_project_runtime_settings(const core::sqlite::Connection& connection,
                                                    std::string_view project_id,
                                                    const ProjectRuntimeSettingsRecord& record) {
  auto save_error = [&](const auto& cause) {
    return core::with_context(cause, fmt::format("Unable to save runtime settings for project {}", project_id));
  };
  // The conflict clause needs a unique key on project_id. In it, excluded stands for the values
  // that the insert tried to write.
  auto stmt = connection.prepare(
      "INSERT INTO project_runtime_settings (project_id, task_session_context_template, "
      "auto_dispatch_on_blocker_completion, git_user_name_template, git_email_template, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(project_id) DO UPDATE SET "
      "task_session_context_template = excluded.task_session_context_template, "
      "auto_dispatch_on_blocker_completion = excluded.auto_dispatch_on_blocker_completion, "
      "git_user_name_template = excluded.git_user_name_template, "
      "git_email_template = excluded.git_email_template, updated_at = excluded.updated_at");
  if (!stmt) return save_error(stmt.error());
  // Values are passed in the order of ?1 to ?6; the switch goes in as 1 or 0, matching the read
  // above.
  auto done = stmt->run_with(project_id, record.task_session_context_template,
                             record.auto_dispatch_on_blocker_completion ? 1 : 0, record.git_user_name_template,
                             record.git_email_template, record.updated_at);
  if (!done) return save_error(done.error());
  return {};
}

core::Outcome<records::ProjectSessionPromptSettings> get_session_prompt_settings_with_connection(
    const core::sqlite::Connection& connection, const std::optional<fs::path>& storage_root,
    std::string_view project_slug) {
  std::string slug = core::sanitize_slug(project_slug);
  auto record = TESSELLAR_TRY(get_or_import_project_runtime_settings(connection, storage_root, slug));
  records::ProjectSessionPromptSettings settings;
  // Moved only now, since the load above still needed the slug.
  settings.project_slug = std::move(slug);
  settings.default_template = default_session_prompt_template();
  // Must follow the line that sets default_template, its fallback. Without a custom template both
  // fields hold the same text; with one, the default is still sent next to it.
  settings.template_text = record.task_session_context_template.value_or(settings.default_template);
  settings.available_tokens = available_session_prompt_tokens();
  settings.updated_at = std::move(record.updated_at);
  return settings;
}

core::Outcome<records::ProjectSessionPromptSettings> get_session_prompt_settings(std::string_view project_slug) {
  auto opened = TESSELLAR_TRY(core::open_storage_root_connection());
  return get_session_prompt_settings_with_connection(opened.connection, opened.root, project_slug);
}

// Passing no template goes back to the default text: the stored field is cleared, and the closing
// read fills in the default again.
core::Outcome<records::ProjectSessionPromptSettings> update_session_prompt_settings(
    std::string_view project_slug, const std::optional<std::string>& template_text) {
  auto opened = TESSELLAR_TRY(core::open_storage_root_connection());
  const std::string slug = core::sanitize_slug(project_slug);
  auto project_id = TESSELLAR_TRY(require_project_id_by_slug(opened.connection, slug));
  // Loaded before the change so that the automation switch and the git templates survive the full
  // overwrite below. This also imports legacy settings first, if there are any.
  auto record = TESSELLAR_TRY(get_or_import_project_runtime_settings(opened.connection, opened.root, slug));
  record.task_session_context_template = core::trim_white_space_or_none(template_text);
  record.updated_at = core::now_iso();
  TESSELLAR_TRY(upsert_project_runtime_settings(opened.connection, project_id, record));
  // Read back from the database, so the caller gets the stored state with the default and the
  // token list filled in.
  return get_session_prompt_settings_with_connection(opened.connection, opened.root, slug);
}

// Same load as for the prompt settings, so this read can trigger the import too.
core::Outcome<records::ProjectTaskAutomationSettings> get_task_automation_settings_with_connection(
    const core::sqlite::Connection& connection, const std::optional<fs::path>& storage_root,
    std::string_view project_slug) {
  std::string slug = core::sanitize_slug(project_slug);
  auto record = TESSELLAR_TRY(get_or_import_project_runtime_settings(connection, storage_root, slug));
  return automation_settings(std::move(slug), record);
}

core::Outcome<records::ProjectTaskAutomationSettings> get_task_automation_settings(std::string_view project_slug) {
  auto opened = TESSELLAR_TRY(core::open_storage_root_connection());
  return get_task_automation_settings_with_connection(opened.connection, opened.root, project_slug);
}

// Changes the switch and the time and carries the other fields over from the loaded record. The
// row is written even if the switch already had this value, so updated_at moves in any case.
core::Outcome<records::ProjectTaskAutomationSettings> update_task_automation_settings_with_connection(
    const core::sqlite::Connection& connection, const std::optional<fs::path>& storage_root,
    std::string_view project_slug, bool auto_dispatch_on_blocker_completion) {
  const std::string slug = core::sanitize_slug(project_slug);
  auto project_id = TESSELLAR_TRY(require_project_id_by_slug(connection, slug));
  auto record = TESSELLAR_TRY(get_or_import_project_runtime_settings(connection, storage_root, slug));
  record.auto_dispatch_on_blocker_completion = auto_dispatch_on_blocker_completion;
  record.updated_at = core::now_iso();
  TESSELLAR_TRY(upsert_project_runtime_settings(connection, project_id, record));
  return get_task_automation_settings_with_connection(connection, storage_root, slug);
}

// The opened root is passed along with the connection, as the load inside may need it for the
// import.
core::Outcome<records::ProjectTaskAutomationSettings> update_task_automation_settings(
    std::string_view project_slug, bool auto_dispatch_on_blocker_completion) {
  auto opened = TESSELLAR_TRY(core::open_storage_root_connection());
  return update_task_automation_settings_with_connection(opened.connection, opened.root, project_slug,
                                                         auto_dispatch_on_blocker_completion);
}

// Settles which project a settings call is about: a given slug must exist, while a missing or
// blank one selects the most recently updated project.
core::Outcome<std::string> resolve_project_slug(const std::optional<std::string>& project_slug) {
  auto opened = TESSELLAR_TRY(core::open_storage_root_connection());
  // Trimming serves only the test for blank. "  " falls through to the latest project, but " demo
  // " is not blank and is looked up with its spaces.
  if (project_slug && !trim_white_space(*project_slug).empty()) {
    // Looked up exactly as given: a slug with blanks around it names no project.
    auto id = TESSELLAR_TRY(find_project_id_by_slug(opened.connection, *project_slug));
    if (!id)
      return core::failure(core::FailureCode::not_found, fmt::format("Project slug {} was not found", *project_slug));
    return *project_slug;
  }
  auto slug = TESSELLAR_TRY(latest_project_slug(opened.connection));
  // Reached only when no slug was given and there are no projects at all.
  if (!slug) return core::failure("Create a project first before editing project settings.");
  return std::move(*slug);
}

}  // namespace tessellar::projects
