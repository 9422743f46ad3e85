// Changing tasks: creation and updates go the desktop's way (the command bodies, with their events, audit lines naming
// the bound actor, and dispatcher checks) once the application handle is attached, and to the task service on a fresh
// connection before; todos, dependencies, file references and attachments go to their services directly.
#include <filesystem>

#include "bridge/bridge_arms.hpp"
#include "bridge/bridge_payloads.hpp"
#include "bridge/tool_bridge.hpp"
#include "core/app_state.hpp"
#include "live/session_runtime.hpp"
#include "platform/files.hpp"
#include "records/tasks.hpp"
#include "tasks/task_attachments.hpp"
#include "tasks/task_commands.hpp"
#include "tasks/task_dependencies.hpp"
#include "tasks/task_file_references.hpp"
#include "tasks/task_repositories.hpp"
#include "tasks/task_todos.hpp"
#include "tasks/task_views.hpp"
#include "tasks/tasks.hpp"

namespace tessellar::bridge {

namespace {

using Call = const BridgeCall&;
using Ids1 = const std::array<std::string, 1>&;
// Wraps a single payload key in the array form that keyed_command takes. The view is stored as it
// is, so the characters behind key must outlive the command; the callers here pass string
// literals.
constexpr std::array<std::string_view, 1> one(std::string_view key) {
  return {key};
}

// The permission is checked before any part of the payload is parsed, so a caller without
// tasks.create gets the permission failure even when its input is malformed too. The project is
// read apart from the task record and may be absent, in which case the command body receives an
// empty optional.
BridgeResult create_task(Call call) {
  TESSELLAR_TRY(check_permission(call, "tasks.create"));
  auto input =
      TESSELLAR_TRY(input_record<records::TaskUpsertInput>(call, "task", InputFallback::payload_without_project_id));
  const auto project = optional_string(call.payload, "projectId", true);
  return answer(tasks::commands::create_task(call.app, project, input, call.acting()), "task");
}

// The parent id is demanded before the permission, so a call lacking both is answered with the
// missing parentTaskId. Unlike create_task, the body also receives the calling session's id.
BridgeResult create_subtask(Call call) {
  auto parent = TESSELLAR_TRY(require_string(call.payload, "parentTaskId"));
  TESSELLAR_TRY(check_permission(call, "tasks.create"));
  auto input = TESSELLAR_TRY(input_record<records::TaskUpsertInput>(call, "task"));
  return answer(tasks::commands::create_subtask(call.app, parent, input, call.acting(), call.session_id), "task");
}

BridgeResult update_task(Call call) {
  auto task_id = TESSELLAR_TRY(require_string(call.payload, "taskId"));
  TESSELLAR_TRY(check_permission(call, "tasks.update"));
  auto input = TESSELLAR_TRY(input_record<records::TaskUpsertInput>(call, "task"));
  return answer(tasks::commands::update_task(call.app, task_id, input, call.acting()), "task");
}

// The payload itself is the record here, with no wrapper key and no fallback form, so it is parsed
// directly and the parse failure is worded in this function instead of by input_record.
BridgeResult bulk_update_tasks(Call call) {
  TESSELLAR_TRY(check_permission(call, "tasks.update"));
  auto input = json::read_payload<records::BulkTaskUpdateInput>(call.payload);
  if (!input)
    return core::failure(core::FailureCode::invalid,
                         fmt::format("Unable to parse bulk task update input: {}", input.error().message));
  constexpr std::string_view words = "bulk task update result";
  return answer(tasks::commands::bulk_update_tasks(call.app, *input, call.acting()), words);
}

BridgeResult add_task_todo(Call call) {
  TESSELLAR_TRY(check_permission(call, "tasks.update"));
  auto input = TESSELLAR_TRY(input_record<records::TaskTodoInput>(call, "task todo", InputFallback::whole_payload));
  auto task_id = optional_string(call.payload, "taskId", true);
  if (!task_id) {
    auto context = TESSELLAR_TRY(resolve_active_worker_task_context(call.db, call.actor, call.session_id));
    task_id = std::move(context.task_id);
  }
  // Both paths have set task_id by now, which the dereference relies on. The acting identity goes
  // along as well, since this service takes it in addition to the tasks.update check made above.
  return answer(tasks::add_task_todo_with_authorization(call.db, *task_id, input, call.acting()), "task todo");
}

// The task-part commands that read one id and a record, then write on a fresh connection.
template <class Input, class Store>
BridgeCommand record_on_task(std::string_view name, std::string_view permission, std::string_view record_words,
                             std::string_view words, InputFallback fallback, Store store) {
  // The lambda copies its captures because the command is kept and run after this function has
  // returned. The copied string views still point at the caller's text, so name, permission and
  // both wordings must have static lifetime, as the literals in the table below do. Input cannot
  // be deduced from the arguments and has to be named at the call.
  return {name, [=](Call call) -> BridgeResult {
            auto task_id = TESSELLAR_TRY(require_string(call.payload, "taskId"));
            TESSELLAR_TRY(check_permission(call, permission));
            auto input = TESSELLAR_TRY(input_record<Input>(call, record_words, fallback));
            // The connection is requested last, after the id, the permission and the record have
            // all passed, so a refused call opens none. The store callable sees the locals by
            // reference, which holds because it runs before this statement ends.
            return answer(on_fresh_connection([&](auto& db) { return store(db, task_id, input); }), words);
          }};
}

// A file of the calling session named by `path` (relative to the session's working directory, or absolute inside
// it), as the bytes of an attachment.
core::Outcome<tasks::TaskAttachmentUpload> session_file_upload(Call call, const BridgeAttachmentInput& input,
                                                               const std::string& path) {
  // A relative path has no meaning without a working directory, so a call with no session id, or
  // whose session has no live runtime, is refused instead of being resolved against this process's
  // own directory.
  auto runtime = call.session_id ? live::maybe_runtime(call.app.state(), *call.session_id) : nullptr;
  if (!runtime)
    return core::failure(core::FailureCode::invalid,
                         "An attachment by filePath needs the calling session's working directory");
  const std::filesystem::path cwd = runtime->cwd();
  std::filesystem::path relative(path);
  // Turns an absolute path into one relative to the session directory by text alone. With cwd
  // /work/repo, the path /work/repo/a/../b.txt becomes b.txt, while /work/other/x becomes
  // ../other/x and is left for confined_path to judge.
  if (relative.is_absolute()) relative = relative.lexically_normal().lexically_relative(cwd.lexically_normal());
  // An empty relative path, from an empty input or from paths with no common form, skips
  // confined_path and ends in the same failure as a path outside the directory.
  auto confined = relative.empty() ? std::nullopt : tasks::confined_path(cwd.string(), relative.string());
  if (!confined) {
    return core::failure(
        core::FailureCode::invalid,
        fmt::format("Attachment file {} is not inside the session's working directory {}", path, cwd.string()));
  }
  std::error_code ec;
  // The error_code overload returns false instead of throwing, so a missing file, a directory and
  // a failed lookup share one answer.
  if (!std::filesystem::is_regular_file(*confined, ec)) {
    return core::failure(core::FailureCode::invalid, fmt::format("Attachment file {} is not a readable file", path));
  }
  const auto size = std::filesystem::file_size(*confined, ec);
  // Checked before reading so that an oversized file is not loaded into memory first. On error
  // file_size returns the largest possible value, and the ec test keeps that from being reported
  // as a size; read_file then meets the file itself and reports its own failure. A file of exactly
  // the limit is accepted.
  if (!ec && size > static_cast<std::uintmax_t>(tasks::max_task_attachment_bytes)) {
    return core::failure(core::FailureCode::too_large,
                         fmt::format("Unable to store task attachment: {} bytes are above the limit of {} bytes", size,
                                     tasks::max_task_attachment_bytes));
  }
  auto bytes = TESSELLAR_TRY(platform::read_file(*confined));
  // An explicit file name wins; otherwise the last component of the path is used, so docs/plan.pdf
  // is stored as plan.pdf.
  const std::string name =
      input.file_name.empty() ? std::filesystem::path(*confined).filename().string() : input.file_name;
  return tasks::TaskAttachmentUpload{name, input.media_type, std::move(bytes), input.caption};
}

BridgeResult add_task_attachment(Call call) {
  auto task_id = TESSELLAR_TRY(require_string(call.payload, "taskId"));
  TESSELLAR_TRY(check_permission(call, "tasks.attachments.write"));
  const auto& tree = call.payload.get();
  // Chooses between the two input forms by the mere presence of filePath inside the input object:
  // {"input": {"filePath": "a.png"}} goes by path, while a filePath at the top level of the
  // payload does not. Each form is then parsed with its own record type.
  const bool by_path =
      tree.is_object() && tree.contains("input") && tree["input"].is_object() && tree["input"].contains("filePath");
  if (!by_path) {
    auto bytes = TESSELLAR_TRY(input_record<records::TaskAttachmentInput>(call, "task attachment"));
    return answer(on_fresh_connection([&](auto& db) { return tasks::add_task_attachment(db, task_id, bytes); }),
                  "task attachment");
  }
  auto input = TESSELLAR_TRY(input_record<BridgeAttachmentInput>(call, "task attachment"));
  auto upload = TESSELLAR_TRY(session_file_upload(call, input, input.file_path));
  // The file has been read completely before the connection is requested, so slow disk access does
  // not hold a database connection.
  return answer(on_fresh_connection([&](auto& db) { return tasks::add_task_attachment_bytes(db, task_id, upload); }),
                "task attachment");
}

// One id, then the service on a fresh connection.
template <class Change>
BridgeCommand fresh_by_id(std::string_view name, std::string_view key, std::string_view permission,
                          std::string_view words, Change change) {
  // The inner callable captures change by value since it outlives this call. The generic db
  // parameter lets the same helper take any service that accepts a connection and one id.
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
                      // The ids arrive in the order of the keys listed above, so ids[0] is the
                      // blocker and ids[1] the blocked task. Swapping the keys would silently
                      // reverse the dependency.
                      return on_fresh_connection([&](Db db) { return tasks::add_task_dependency(db, ids[0], ids[1]); });
                    }),
      fresh_by_id("remove_task_dependency", "dependencyId", "tasks.dependencies.write", "removed task dependency",
                  [](Db db, const std::string& id) { return tasks::remove_task_dependency(db, id); }),
      // The lane prompt documents the flat form (taskId, repositoryId, relativePath).
      record_on_task<records::TaskFileReferenceInput>(
          "add_task_file_reference", "tasks.update", "task file reference", "task file reference",
          InputFallback::whole_payload,
          [](Db db, const std::string& task_id, const records::TaskFileReferenceInput& input) {
            return tasks::add_task_file_reference(db, task_id, input);
          }),
      fresh_by_id("remove_task_file_reference", "referenceId", "tasks.update", "removed task file reference",
                  [](Db db, const std::string& id) { return tasks::remove_task_file_reference(db, id); }),
      {"add_task_attachment", add_task_attachment},
      fresh_by_id("remove_task_attachment", "attachmentId", "tasks.attachments.write", "removed task attachment",
                  [](Db db, const std::string& id) { return tasks::remove_task_attachment(db, id); }),
  };
}

}  // namespace tessellar::bridge
