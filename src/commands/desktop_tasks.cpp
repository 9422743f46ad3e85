// The task record rows: tasks and subtasks, todos, attachments, dependencies, file references, a task's repositories,
// its pull-request view and the file viewer. The bodies live in the tasks folder; these rows only read the arguments
// and call them.
#include "commands/desktop_table.hpp"
#include "core/app_state.hpp"
#include "tasks/task_commands.hpp"

namespace tessellar::commands {

namespace tasks_body = tasks::commands;

// Each row pairs a lambda with its Args in the same order. Several neighbouring arguments are
// plain texts, so a swapped pair would still compile and send the wrong id to the body. The bodies
// that change task records mostly get the app handle, while most reads get only ids.
std::vector<DesktopCommand> task_rows() {
  using records::BulkTaskUpdateInput;
  using records::TaskAttachmentInput;
  using records::TaskFileReferenceInput;
  using records::TaskTodoInput;
  using records::TaskUpsertInput;
  using Text = std::string;
  using OptionalText = std::optional<std::string>;
  using OptionalTexts = std::optional<std::vector<std::string>>;
  // The rows that only read one task by its id.
  auto by_task_id = [](std::string_view name, auto read) {
    // `read` is captured by value, as the row outlives this helper. It is called with the id
    // alone, so a body that needs the app, the state or a second argument cannot use this helper
    // and has to be written out, as list_unfinished_task_todos is.
    return command(
        name, [read](CommandContext&, Text task_id) { return read(task_id); }, Arg<Text>{"taskId"});
  };
  // get_task and get_task_context below share one body and give the same reply. Changing the reply
  // for one name changes it for the other, unless the rows are first given separate bodies.
  return {
      command(
          "list_tasks",
          [](CommandContext& c, OptionalText project_id, std::optional<bool> include_archived, OptionalTexts tags,
             OptionalText tag_match, OptionalText sort_by, OptionalText sort_direction) {
            // All six filters are optional and passed on as they came. Nothing is defaulted here:
            // a missing includeArchived stays distinct from false, and a missing tags list from an
            // empty one. sortBy and sortDirection are free texts at this point, so telling known
            // values from unknown ones falls to the body.
            return tasks_body::list_tasks(c.app, project_id, include_archived, tags, tag_match, sort_by,
                                          sort_direction);
          },
          Arg<OptionalText>{"projectId"}, Arg<std::optional<bool>>{"includeArchived"}, Arg<OptionalTexts>{"tags"},
          Arg<OptionalText>{"tagMatch"}, Arg<OptionalText>{"sortBy"}, Arg<OptionalText>{"sortDirection"}),
      by_task_id("get_task", tasks_body::get_task_context),
      by_task_id("get_task_context", tasks_body::get_task_context),
      command(
          "create_task",
          [](CommandContext& c, OptionalText project_id, TaskUpsertInput input) {
            // The project is optional and stands outside the input, so a call may come without
            // one, and the body then sees an empty optional.
            return tasks_body::create_task(c.app, project_id, input);
          },
          Arg<OptionalText>{"projectId"}, Arg<TaskUpsertInput>{"input"}),
      command(
          "create_subtask",
          [](CommandContext& c, Text parent_task_id, TaskUpsertInput input) {
            // Takes the same input record as create_task, but a parent task in place of the
            // project. No project id is passed, so the body has only the parent and the input to
            // go by.
            return tasks_body::create_subtask(c.app, parent_task_id, input);
          },
          Arg<Text>{"parentTaskId"}, Arg<TaskUpsertInput>{"input"}),
      command(
          "update_task",
          [](CommandContext& c, Text task_id, TaskUpsertInput input) {
            // The input is the same record type that create_task reads, so a field added to it
            // becomes visible to creating, subtasks and updating alike.
            return tasks_body::update_task(c.app, task_id, input);
          },
          Arg<Text>{"taskId"}, Arg<TaskUpsertInput>{"input"}),
      command(
          "bulk_update_tasks",
          [](CommandContext& c, BulkTaskUpdateInput input) { return tasks_body::bulk_update_tasks(c.app, input); },
          Arg<BulkTaskUpdateInput>{"input"}),
      command(
          "delete_task", [](CommandContext& c, Text task_id) { return tasks_body::delete_task(c.app, task_id); },
          Arg<Text>{"taskId"}),

      // Todos.
      by_task_id("list_task_todos", tasks_body::list_task_todos),
      command(
          "list_unfinished_task_todos",
          [](CommandContext&, Text task_id, OptionalText lane_id) {
            // The lane narrows nothing here; it is handed over as an optional, and without laneId
            // the body gets an empty one.
            return tasks_body::list_unfinished_task_todos(task_id, lane_id);
          },
          Arg<Text>{"taskId"}, Arg<OptionalText>{"laneId"}),
      command(
          "add_task_todo",
          [](CommandContext& c, Text task_id, TaskTodoInput input) {
            return tasks_body::add_task_todo(c.app, task_id, input);
          },
          Arg<Text>{"taskId"}, Arg<TaskTodoInput>{"input"}),
      command(
          "mark_task_todo_finished",
          [](CommandContext& c, Text todo_id) { return tasks_body::mark_task_todo_finished(c.app, todo_id); },
          Arg<Text>{"todoId"}),
      command(
          "mark_task_todo_unfinished",
          [](CommandContext& c, Text todo_id) { return tasks_body::mark_task_todo_unfinished(c.app, todo_id); },
          Arg<Text>{"todoId"}),
      command(
          "delete_task_todo",
          [](CommandContext& c, Text todo_id) { return tasks_body::delete_task_todo(c.app, todo_id); },
          Arg<Text>{"todoId"}),

      // Attachments.
      by_task_id("list_task_attachments", tasks_body::list_task_attachments),
      command(
          "add_task_attachment",
          [](CommandContext& c, Text task_id, TaskAttachmentInput input) {
            return tasks_body::add_task_attachment(c.app, task_id, input);
          },
          Arg<Text>{"taskId"}, Arg<TaskAttachmentInput>{"input"}),
      command(
          "remove_task_attachment",
          [](CommandContext& c, Text attachment_id) {
            return tasks_body::remove_task_attachment(c.app, attachment_id);
          },
          Arg<Text>{"attachmentId"}),
      command(
          "get_task_attachment_content",
          [](CommandContext&, Text attachment_id) { return tasks_body::get_task_attachment_content(attachment_id); },
          Arg<Text>{"attachmentId"}),
      // The one door that may name a destination on this machine.
      command(
          "download_task_attachment",
          [](CommandContext& c, Text attachment_id, OptionalText destination_path) {
            // Gets the state rather than the app handle. Without destinationPath the body receives
            // an empty optional and has to settle the place itself.
            return tasks_body::download_task_attachment(c.state, attachment_id, destination_path);
          },
          Arg<Text>{"attachmentId"}, Arg<OptionalText>{"destinationPath"}),

      // Dependencies, file references, repositories, the pull-request view and the file viewer.
      command(
          "add_task_dependency",
          [](CommandContext& c, Text blocker_task_id, Text blocked_task_id) {
            // The blocker comes first and the blocked task second. With blockerTaskId "a" and
            // blockedTaskId "b", the body is called with "a" then "b", meaning that a blocks b.
            // Both are plain texts, so the compiler would not notice a swap.
            return tasks_body::add_task_dependency(c.app, blocker_task_id, blocked_task_id);
          },
          Arg<Text>{"blockerTaskId"}, Arg<Text>{"blockedTaskId"}),
      command(
          "remove_task_dependency",
          [](CommandContext& c, Text dependency_id) {
            // Removal takes the id of the dependency itself, not the pair of task ids that made
            // it.
            return tasks_body::remove_task_dependency(c.app, dependency_id);
          },
          Arg<Text>{"dependencyId"}),
      by_task_id("list_task_file_references", tasks_body::list_task_file_references),
      command(
          "add_task_file_reference",
          [](CommandContext& c, Text task_id, TaskFileReferenceInput input) {
            // The new reference belongs to the task named by taskId, while removing it or making
            // it the default goes by referenceId only.
            return tasks_body::add_task_file_reference(c.app, task_id, input);
          },
          Arg<Text>{"taskId"}, Arg<TaskFileReferenceInput>{"input"}),
      command(
          "remove_task_file_reference",
          [](CommandContext& c, Text reference_id) {
            // Passes the app handle, unlike set_default_task_file_reference below, whose body is
            // called with the reference id alone.
            return tasks_body::remove_task_file_reference(c.app, reference_id);
          },
          Arg<Text>{"referenceId"}),
      command(
          "set_default_task_file_reference",
          [](CommandContext&, Text reference_id) { return tasks_body::set_default_task_file_reference(reference_id); },
          Arg<Text>{"referenceId"}),
      by_task_id("list_task_repositories", tasks_body::list_task_repositories),
      by_task_id("get_task_pull_request", tasks_body::get_task_pull_request),
      command(
          "get_task_file_content", [](CommandContext&, Text path) { return tasks_body::get_task_file_content(path); },
          Arg<Text>{"path"}),
  };
}

}  // namespace tessellar::commands
