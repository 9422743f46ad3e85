// Changing tasks: creation and updates go the desktop's way (the command bodies, with their events, audit lines and
// dispatcher checks) once the application handle is attached, and to the task service on a fresh connection before;
// todos, dependencies, file references and attachments go to their services directly.
#include "bridge/bridge_arms.hpp"
#include "bridge/tool_bridge.hpp"
#include "core/app_state.hpp"
#include "records/tasks.hpp"
#include "tasks/task_attachments.hpp"
#include "tasks/task_commands.hpp"
#include "tasks/task_dependencies.hpp"
#include "tasks/task_file_references.hpp"
#include "tasks/task_todos.hpp"
#include "tasks/task_views.hpp"
#include "tasks/tasks.hpp"

namespace tessellar::bridge {

namespace {

using Call = const BridgeCall&;
using Ids1 = const std::array<std::string, 1>&;
constexpr std::array<std::string_view, 1> one(std::string_view key) { return {key}; }

BridgeResult create_task(Call call) {
  if (auto allowed = check_permission(call, "tasks.create"); !allowed) return std::unexpected(allowed.error());
  auto input = input_record<records::TaskUpsertInput>(call, "task", InputFallback::payload_without_project_id);
  if (!input) return std::unexpected(input.error());
  const auto project = optional_string(call.payload, "projectId", true);
  if (const auto* app = call.bridge.clone_app_handle()) return answer(tasks::commands::create_task(*app, project, *input), "task");
  return answer(on_fresh_connection([&](auto& db) { return tasks::create_task(db, project, *input); }), "task");
}

BridgeResult create_subtask(Call call) {
  auto parent = require_string(call.payload, "parentTaskId");
  if (!parent) return std::unexpected(parent.error());
  if (auto allowed = check_permission(call, "tasks.create"); !allowed) return std::unexpected(allowed.error());
  auto input = input_record<records::TaskUpsertInput>(call, "task");
  if (!input) return std::unexpected(input.error());
  if (const auto* app = call.bridge.clone_app_handle()) {
    return answer(tasks::commands::create_subtask(*app, *parent, *input), "task");
  }
  return answer(on_fresh_connection([&](auto& db) { return tasks::create_subtask(db, *parent, *input); }), "task");
}

BridgeResult update_task(Call call) {
  auto task_id = require_string(call.payload, "taskId");
  if (!task_id) return std::unexpected(task_id.error());
  if (auto allowed = check_permission(call, "tasks.update"); !allowed) return std::unexpected(allowed.error());
  auto input = input_record<records::TaskUpsertInput>(call, "task");
  if (!input) return std::unexpected(input.error());
  if (const auto* app = call.bridge.clone_app_handle()) {
    return answer(tasks::commands::update_task(*app, *task_id, *input), "task");
  }
  auto db = core::open_connection();
  if (!db) return std::unexpected(db.error());
  auto before = tasks::get_task(*db, *task_id);
  if (!before) return std::unexpected(before.error());
  auto after = tasks::update_task(*db, *task_id, *input);
  if (!after) return std::unexpected(after.error());
  std::vector<records::TaskDetail> updated{std::move(*after)};
  auto follow_up = tasks::commands::apply_task_update_side_effects(nullptr, *db, updated, {std::move(*before)});
  return answer_with_follow_ons(updated.front(), follow_up.failures, "task");
}

BridgeResult bulk_update_tasks(Call call) {
  if (auto allowed = check_permission(call, "tasks.update"); !allowed) return std::unexpected(allowed.error());
  auto input = json::read_payload<records::BulkTaskUpdateInput>(call.payload);
  if (!input) return std::unexpected(fmt::format("Unable to parse bulk task update input: {}", input.error().message));
  constexpr std::string_view words = "bulk task update result";
  if (const auto* app = call.bridge.clone_app_handle()) {
    return answer(tasks::commands::bulk_update_tasks(*app, *input), words);
  }
  auto db = core::open_connection();
  if (!db) return std::unexpected(db.error());
  auto result = tasks::bulk_update_tasks(*db, *input);
  if (!result) return std::unexpected(result.error());
  auto follow_up = tasks::commands::apply_task_update_side_effects(nullptr, *db, result->tasks, {});
  return answer_with_follow_ons(*result, follow_up.failures, words);
}

BridgeResult add_task_todo(Call call) {
  if (auto allowed = check_permission(call, "tasks.update"); !allowed) return std::unexpected(allowed.error());
  auto input = input_record<records::TaskTodoInput>(call, "task todo", InputFallback::whole_payload);
  if (!input) return std::unexpected(input.error());
  auto task_id = optional_string(call.payload, "taskId", true);
  if (!task_id) {
    auto context = resolve_active_worker_task_context(call.db, call.actor, call.session_id);
    if (!context) return std::unexpected(context.error());
    task_id = std::move(context->task_id);
  }
  return answer(tasks::add_task_todo_with_authorization(call.db, *task_id, *input, call.acting()), "task todo");
}

// The task-part commands that read one id and a record, then write on a fresh connection.
template <class Input, class Store>
BridgeCommand record_on_task(std::string_view name, std::string_view permission, std::string_view record_words,
                             std::string_view words, Store store) {
  return {name, [=](Call call) -> BridgeResult {
            auto task_id = require_string(call.payload, "taskId");
            if (!task_id) return std::unexpected(task_id.error());
            if (auto allowed = check_permission(call, permission); !allowed) return std::unexpected(allowed.error());
            auto input = input_record<Input>(call, record_words);
            if (!input) return std::unexpected(input.error());
            return answer(on_fresh_connection([&](auto& db) { return store(db, *task_id, *input); }), words);
          }};
}

// One id, then the service on a fresh connection.
template <class Change>
BridgeCommand fresh_by_id(std::string_view name, std::string_view key, std::string_view permission,
                          std::string_view words, Change change) {
  return keyed_command(name, one(key), permission, words, [change](Call, Ids1 ids) {
    return on_fresh_connection([&](auto& db) { return change(db, ids[0]); });
  });
}

}  // namespace

std::vector<BridgeCommand> task_editing_commands() {
  using Db = const core::sqlite::Connection&;
  return {
      {"create_task", create_task},
      {"create_subtask", create_subtask},
      {"update_task", update_task},
      {"bulk_update_tasks", bulk_update_tasks},
      {"add_task_todo", add_task_todo},
      keyed_command("mark_task_todo_finished", one("todoId"), "tasks.update", "task todo",
                    [](Call call, Ids1 ids) { return tasks::update_task_todo_completion(call.db, ids[0], true); }),
      keyed_command("mark_task_todo_unfinished", one("todoId"), "tasks.update", "task todo",
                    [](Call call, Ids1 ids) { return tasks::update_task_todo_completion(call.db, ids[0], false); }),
      keyed_command("delete_task_todo", one("todoId"), "tasks.update", "task todo",
                    [](Call call, Ids1 ids) { return tasks::delete_task_todo(call.db, ids[0]); }),
      keyed_command("add_task_dependency", std::array<std::string_view, 2>{"blockerTaskId", "blockedTaskId"},
                    "tasks.dependencies.write", "task dependency",
                    [](Call, const std::array<std::string, 2>& ids) {
                      return on_fresh_connection([&](Db db) { return tasks::add_task_dependency(db, ids[0], ids[1]); });
                    }),
      fresh_by_id("remove_task_dependency", "dependencyId", "tasks.dependencies.write", "removed task dependency",
                  [](Db db, const std::string& id) { return tasks::remove_task_dependency(db, id); }),
      record_on_task<records::TaskFileReferenceInput>(
          "add_task_file_reference", "tasks.update", "task file reference", "task file reference",
          [](Db db, const std::string& task_id, const records::TaskFileReferenceInput& input) {
            return tasks::add_task_file_reference(db, task_id, input);
          }),
      fresh_by_id("remove_task_file_reference", "referenceId", "tasks.update", "removed task file reference",
                  [](Db db, const std::string& id) { return tasks::remove_task_file_reference(db, id); }),
      record_on_task<records::TaskAttachmentInput>(
          "add_task_attachment", "tasks.attachments.write", "task attachment", "task attachment",
          [](Db db, const std::string& task_id, const records::TaskAttachmentInput& input) {
            return tasks::add_task_attachment(db, task_id, input);
          }),
      fresh_by_id("remove_task_attachment", "attachmentId", "tasks.attachments.write", "removed task attachment",
                  [](Db db, const std::string& id) { return tasks::remove_task_attachment(db, id); }),
  };
}

}  // namespace tessellar::bridge
