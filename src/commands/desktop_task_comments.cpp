// The task comment rows.
#include "commands/desktop_table.hpp"
#include "core/app_state.hpp"
#include "records/tasks.hpp"
#include "tasks/task_comment_commands.hpp"

namespace tessellar::commands {

namespace tasks_body = tasks::commands;

// The listing and search rows call their bodies with ids and texts alone. The rows that write, or
// mark comments read, also pass the app handle. A new row should take from the context just what
// its body asks for.
std::vector<DesktopCommand> task_comment_rows() {
  using records::BulkTaskCommentInput;
  using records::TaskCommentInput;
  using records::TaskCommentUpdateInput;
  using Text = std::string;
  using OptionalCount = std::optional<std::uint64_t>;
  return {
      command(
          "list_task_comments", [](CommandContext&, Text task_id) { return tasks_body::list_task_comments(task_id); },
          Arg<Text>{"taskId"}),
      command(
          "search_task_comments",
          [](CommandContext&, Text task_id, Text query, OptionalCount limit) {
            // An absent limit reaches the body as an empty optional, so any default is the body's
            // choice. The count is unsigned and 64 bits wide.
            return tasks_body::search_task_comments(task_id, query, limit);
          },
          Arg<Text>{"taskId"}, Arg<Text>{"query"}, Arg<OptionalCount>{"limit"}),
      command(
          "search_task_comment_file_mentions",
          [](CommandContext&, Text task_id, Text query, OptionalCount limit) {
            // Takes the same three arguments as the comment search above; only the body differs,
            // so the two rows are easily mixed up when edited.
            return tasks_body::search_task_comment_file_mentions(task_id, query, limit);
          },
          Arg<Text>{"taskId"}, Arg<Text>{"query"}, Arg<OptionalCount>{"limit"}),
      command(
          "comment_on_task",
          [](CommandContext& c, Text task_id, TaskCommentInput input) {
            // The task comes from taskId, apart from the input. The bulk row below has no such
            // argument, so its input must say itself which tasks are meant.
            return tasks_body::comment_on_task(c.app, task_id, input);
          },
          Arg<Text>{"taskId"}, Arg<TaskCommentInput>{"input"}),
      command(
          "bulk_comment_on_tasks",
          [](CommandContext& c, BulkTaskCommentInput input) { return tasks_body::bulk_comment_on_tasks(c.app, input); },
          Arg<BulkTaskCommentInput>{"input"}),
      command(
          "update_task_comment",
          [](CommandContext& c, Text comment_id, TaskCommentUpdateInput input) {
            // From here to the delete impact row the key is commentId. No task id is sent, so the
            // body has to work from the comment alone.
            return tasks_body::update_task_comment(c.app, comment_id, input);
          },
          Arg<Text>{"commentId"}, Arg<TaskCommentUpdateInput>{"input"}),
      command(
          "delete_task_comment",
          [](CommandContext& c, Text comment_id) { return tasks_body::delete_task_comment(c.app, comment_id); },
          Arg<Text>{"commentId"}),
      command(
          "get_task_comment_delete_impact",
          [](CommandContext& c, Text comment_id) {
            // Asks about a deletion without performing it, and is given the state where
            // delete_task_comment gets the app handle.
            return tasks_body::get_task_comment_delete_impact(c.state, comment_id);
          },
          Arg<Text>{"commentId"}),
      command(
          "mark_task_comments_read_for_user",
          [](CommandContext& c, Text task_id) { return tasks_body::mark_task_comments_read_for_user(c.app, task_id); },
          Arg<Text>{"taskId"}),
  };
}

}  // namespace tessellar::commands
