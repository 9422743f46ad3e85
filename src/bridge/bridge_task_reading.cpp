// Reading tasks: one task in full, the bounded context made for agents, a project's list and the task's
// repositories, file references, attachment manifests and todos. All need tasks.read.
#include "access/command_authorization.hpp"
#include "bridge/bridge_arms.hpp"
#include "bridge/tool_bridge.hpp"
#include "projects/projects.hpp"
#include "tasks/agent_task_context.hpp"
#include "tasks/task_attachments.hpp"
#include "tasks/task_list.hpp"
#include "tasks/task_lookup.hpp"
#include "tasks/task_todos.hpp"
#include "tasks/task_views.hpp"

namespace tessellar::bridge {

namespace {

// Shared by the handlers and id_read_command entries below, so that the permission is spelled in
// one place.
constexpr std::string_view read_permission = "tasks.read";

// A paged list of one task's items from `load`.
template <class Load>
BridgeCommand task_list_command(std::string_view name, std::string_view words, Load load) {
  // The task id is demanded first, then the permission, and load runs after both. load returns the
  // complete list and paged_result cuts the page from it, so a loader needs no knowledge of
  // paging, but a small page costs as much reading as a large one. words must refer to static text
  // because the command keeps the view.
  return {name, [words, load](const BridgeCall& call) -> BridgeResult {
            auto task_id = TESSELLAR_TRY(require_string(call.payload, "taskId"));
            const auto paging = normalize_tool_pagination(call.payload);
            TESSELLAR_TRY(access::require_permission(call.db, call.acting(), read_permission));
            auto items = TESSELLAR_TRY(load(call, task_id));
            return paged_result(items, paging, words);
          }};
}

// Keeps three cases apart: absent or null tags give an empty optional, an array gives its strings
// in order, and anything else is a failure. An empty array gives an optional holding an empty
// list, which the query can tell from no tags at all.
core::Outcome<std::optional<std::vector<std::string>>> read_tags(const json::JsonValue& payload) {
  const auto& tree = payload.get();
  if (!tree.is_object() || !tree.contains("tags") || tree["tags"].is_null()) return std::nullopt;
  const auto& tags = tree["tags"];
  if (!tags.is_array())
    return core::failure(core::FailureCode::invalid, "Unable to parse list_tasks tags: expected a sequence");
  std::vector<std::string> out;
  for (const auto& tag : tags) {
    // One wrong element refuses the whole list: ["ui", 3] fails instead of filtering by "ui"
    // alone, which would return tasks the caller did not ask for.
    if (!tag.is_string()) {
      return core::failure(core::FailureCode::invalid,
                           "Unable to parse list_tasks tags: expected a string in the sequence");
    }
    out.push_back(tag.get<std::string>());
  }
  return out;
}

BridgeResult list_tasks(const BridgeCall& call) {
  const auto paging = normalize_tool_pagination(call.payload);
  TESSELLAR_TRY(access::require_permission(call.db, call.acting(), read_permission));
  auto project = TESSELLAR_TRY(
      projects::resolve_requested_or_default_project_id(call.db, optional_string(call.payload, "projectId", true)));
  // With no requested project and no default there is nothing to list, so the answer is an
  // ordinary empty page and not a failure. Tags and sort options are not looked at in that case.
  if (!project) return paged_result(std::vector<records::TaskSummary>{}, paging, "tasks");
  auto tags = TESSELLAR_TRY(read_tags(call.payload));
  const bool include_archived = optional_bool(call.payload, "includeArchived").value_or(false);
  // The raw options are turned into one query before the list is read, so an option that from_raw
  // rejects ends the call without reading tasks.
  auto query = TESSELLAR_TRY(tasks::TaskListQuery::from_raw(
      include_archived, tags, optional_string(call.payload, "tagMatch"), optional_string(call.payload, "sortBy"),
      optional_string(call.payload, "sortDirection")));
  auto listed = TESSELLAR_TRY(tasks::list_tasks_with_query(call.db, *project, query, &call.app.state()));
  return paged_result(listed, paging, "tasks");
}

}  // namespace

std::vector<BridgeCommand> task_reading_commands() {
  using Call = const BridgeCall&;
  return {
      reading_only(id_read_command("get_task", "taskId", read_permission, "task context",
                                   [](Call call, const std::string& id) { return tasks::get_task(call.db, id); })),
      reading_only(
          id_read_command("get_task_context", "taskId", read_permission, "bounded task context",
                          [](Call call, const std::string& id) { return tasks::get_agent_task_context(call.db, id); })),
      {"list_tasks", list_tasks},
      task_list_command(
          "list_task_repositories", "task repositories",
          [](Call call, const std::string& task_id) -> core::Outcome<std::vector<records::TaskRepository>> {
            // Loads the full task and keeps one member of it. The task is a local value, so its
            // vector can be moved out; a failure of get_task is passed on in place of a list.
            auto task = TESSELLAR_TRY(tasks::get_task(call.db, task_id));
            return std::move(task.task_repositories);
          }),
      task_list_command(
          "list_task_file_references", "task file references",
          [](Call call, const std::string& task_id) -> core::Outcome<std::vector<records::TaskFileReference>> {
            auto task = TESSELLAR_TRY(tasks::get_task(call.db, task_id));
            return std::move(task.file_references);
          }),
      task_list_command(
          "list_task_attachments", "task attachments",
          [](Call call, const std::string& task_id) -> core::Outcome<std::vector<records::TaskAttachmentManifest>> {
            // The task is checked first, so that a failure there is reported as such and is not
            // mistaken for a task without attachments.
            TESSELLAR_TRY(tasks::require_task(call.db, task_id));
            return tasks::load_task_attachment_manifests(call.db, task_id);
          }),
      task_list_command("list_task_todos", "task todos",
                        [](Call call, const std::string& task_id) { return tasks::list_task_todos(call.db, task_id); }),
      task_list_command("list_unfinished_task_todos", "unfinished task todos",
                        [](Call call, const std::string& task_id) {
                          // laneId is an optional narrowing read from the payload by the loader
                          // itself, which is why loaders receive the whole call and not just the
                          // task id.
                          return tasks::list_unfinished_task_todos(call.db, task_id,
                                                                   optional_string(call.payload, "laneId"));
                        }),
  };
}

}  // namespace tessellar::bridge
