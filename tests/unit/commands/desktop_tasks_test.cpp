// The task record rows through the real desktop dispatch: what each stores, reports and announces, what each refuses,
// and that a change that is stored stays the answer when a step after it fails.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "core/dispatcher_state.hpp"
#include "core/session_handles.hpp"
#include "core/session_tracking.hpp"
#include "tasks/task_attachments.hpp"
#include "tasks/task_command_frame.hpp"
#include "tasks/task_commands.hpp"
#include "unit/commands/task_rows_fixture.hpp"

namespace tessellar::testing {
namespace {

using nlohmann::json;

// Sends the task commands through the desktop dispatch and compares the answer with the traces
// each one leaves: domain events, task changes for the window, log and audit lines. Bad arguments
// and service refusals must leave none of these, while a failure after the change is stored must
// show in the log and not in the answer. The fixture's hooks stand in for the lane runtime, so a
// test can make the cleanup fail, change a task or offer a dispatcher tick. Whether a dispatcher
// thread is registered decides if a ready task leads to a request or to an inline tick. The last
// tests call the shared helpers directly, without a command around them.
TEST_F(TaskRowsTest, RowsReadTheirArgumentsByKeyInOrderAndStopAtTheFirstBadOne) {
  struct Case {
    std::string command;
    json args;
    std::string error;
  };
  // The key appears twice in this text, once for the argument and once for the reason. Building it
  // here keeps the table to command and key.
  const auto missing = [](const std::string& command, const std::string& key) {
    return "invalid args `" + key + "` for command `" + command + "`: command " + command + " missing required key " +
           key;
  };
  // Where a case has several bad arguments, the expected error names the one that is read first.
  // For list_tasks, includeArchived is reported although tags is wrong too; for create_task,
  // projectId is reported although input is absent.
  const std::vector<Case> cases = {
      {"get_task", json::object(), missing("get_task", "taskId")},
      {"get_task_context", {{"task_id", "t"}}, missing("get_task_context", "taskId")},
      {"update_task", json::object(), missing("update_task", "taskId")},
      {"create_subtask", {{"input", task_input("x")}}, missing("create_subtask", "parentTaskId")},
      {"create_task",
       {{"projectId", 5}},
       "invalid args `projectId` for command `create_task`: invalid type: integer `5`, expected a string"},
      {"create_task",
       {{"input", {{"title", "x"}}}},
       "invalid args `input` for command `create_task`: missing field `type`"},
      {"list_tasks",
       {{"includeArchived", "no"}, {"tags", 1}},
       "invalid args `includeArchived` for command `list_tasks`: invalid type: string \"no\", expected a boolean"},
      {"list_tasks",
       {{"tags", "a"}},
       "invalid args `tags` for command `list_tasks`: invalid type: string \"a\", expected a sequence"},
      {"list_unfinished_task_todos",
       {{"taskId", "t"}, {"laneId", 1}},
       "invalid args `laneId` for command `list_unfinished_task_todos`: invalid type: integer `1`, expected a string"},
      {"add_task_todo",
       {{"taskId", "t"}, {"input", {{"laneId", "lane-build"}}}},
       "invalid args `input` for command `add_task_todo`: missing field `description`"},
      {"mark_task_todo_finished", {{"taskId", "t"}}, missing("mark_task_todo_finished", "todoId")},
      {"add_task_dependency", {{"blockerTaskId", "a"}}, missing("add_task_dependency", "blockedTaskId")},
      {"remove_task_dependency", json::object(), missing("remove_task_dependency", "dependencyId")},
      {"download_task_attachment",
       {{"attachmentId", "a"}, {"destinationPath", 3}},
       "invalid args `destinationPath` for command `download_task_attachment`: invalid type: integer `3`, expected a "
       "string"},
      {"add_task_attachment",
       {{"taskId", "t"}, {"input", {{"fileName", "a"}}}},
       "invalid args `input` for command `add_task_attachment`: missing field `mediaType`"},
      {"set_default_task_file_reference", json::object(), missing("set_default_task_file_reference", "referenceId")},
      {"add_task_file_reference", {{"taskId", "t"}}, missing("add_task_file_reference", "input")},
      {"get_task_file_content", {{"file", "/etc/passwd"}}, missing("get_task_file_content", "path")},
      {"search_task_comments",
       {{"taskId", "t"}, {"query", "q"}, {"limit", -1}},
       "invalid args `limit` for command `search_task_comments`: invalid value: integer `-1`, expected u64"},
      {"search_task_comment_file_mentions",
       {{"taskId", "t"}, {"limit", 2}},
       missing("search_task_comment_file_mentions", "query")},
      {"comment_on_task", {{"taskId", "t"}}, missing("comment_on_task", "input")},
      {"bulk_comment_on_tasks",
       {{"input", {{"taskIds", {"t"}}}}},
       "invalid args `input` for command `bulk_comment_on_tasks`: missing field `author`"},
      {"mark_task_comments_read_for_user", json::object(), missing("mark_task_comments_read_for_user", "taskId")},
      {"update_task_comment", {{"commentId", "c"}}, missing("update_task_comment", "input")},
  };
  // Taken before the loop, so the comparison afterwards covers all the refusals at once.
  const std::size_t logs_before = state_->log_entries().size();
  for (const auto& c : cases) EXPECT_EQ(refused(c.command, c.args), c.error) << c.command << " " << c.args.dump();
  // No body ran.
  EXPECT_EQ(state_->log_entries().size(), logs_before);
  EXPECT_TRUE(take_task_changes().empty());
}

TEST_F(TaskRowsTest, EachRowRefusesWithItsServiceTextAndLeavesNoTrace) {
  const std::string task = create_row("One");
  exec("UPDATE tasks SET workflow_id = NULL, current_lane_id = NULL");  // as tasks from before workflows were
  take_task_changes();
  struct Case {
    std::string command;
    json args;
    std::string error;
  };
  // Most of these ids do not exist. The others are well-formed requests that break a rule of the
  // service, such as a blank title, an unknown sort direction or a task that depends on itself.
  const std::vector<Case> cases = {
      {"get_task", {{"taskId", "nope"}}, "Task nope was not found"},
      {"update_task", {{"taskId", "nope"}, {"input", task_input("x")}}, "Task nope was not found"},
      {"delete_task", {{"taskId", "nope"}}, "Task nope was not found"},
      {"create_task", {{"projectId", "project-a"}, {"input", task_input("")}}, "title: Task title is required."},
      {"list_tasks",
       {{"projectId", "project-a"}, {"sortDirection", "DESC"}},
       "sortDirection: Unsupported task sort direction `DESC`. Expected `asc` or `desc`."},
      {"list_tasks",
       {{"projectId", "project-a"}, {"tagMatch", "some"}},
       "tagMatch: Unsupported task tag match mode `some`. Expected `all` or `any`."},
      {"list_task_todos", {{"taskId", "nope"}}, "Task nope was not found"},
      {"list_unfinished_task_todos", {{"taskId", "nope"}}, "Task nope was not found"},
      {"add_task_todo",
       {{"taskId", task}, {"input", {{"description", "d"}}}},
       "laneId: A workflow lane is required for task todos."},
      {"add_task_todo",
       {{"taskId", task}, {"input", {{"description", "d"}, {"laneId", "lane-build"}}}},
       "laneId: Task todos require the task to have a workflow."},
      {"mark_task_todo_finished", {{"todoId", "td"}}, "Task todo td was not found"},
      {"mark_task_todo_unfinished", {{"todoId", "td"}}, "Task todo td was not found"},
      {"delete_task_todo", {{"todoId", "td"}}, "Task todo td was not found"},
      {"list_task_attachments", {{"taskId", "nope"}}, "Task nope was not found"},
      {"remove_task_attachment", {{"attachmentId", "at"}}, "Task attachment at was not found"},
      {"get_task_attachment_content", {{"attachmentId", "at"}}, "Task attachment at was not found"},
      {"download_task_attachment",
       {{"attachmentId", "at"}, {"destinationPath", (root_ / "x").string()}},
       "Task attachment at was not found"},
      {"add_task_dependency", {{"blockerTaskId", task}, {"blockedTaskId", task}}, "A task cannot depend on itself."},
      {"add_task_dependency", {{"blockerTaskId", "nope"}, {"blockedTaskId", task}}, "Blocker task nope was not found"},
      {"remove_task_dependency", {{"dependencyId", "dep"}}, "Task dependency dep was not found"},
      {"remove_task_file_reference", {{"referenceId", "ref"}}, "Task file reference ref was not found"},
      {"set_default_task_file_reference", {{"referenceId", "ref"}}, "Task file reference ref was not found"},
      {"list_task_file_references", {{"taskId", "nope"}}, "Task nope was not found"},
      {"list_task_repositories", {{"taskId", "nope"}}, "Task nope was not found"},
      {"add_task_file_reference",
       {{"taskId", task}, {"input", {{"repositoryId", "r"}, {"relativePath", "/etc"}}}},
       "Repository r was not found"},
      {"list_task_comments", {{"taskId", "nope"}}, "Task nope was not found"},
      {"search_task_comments", {{"taskId", "nope"}, {"query", "  "}}, "Task nope was not found"},
      {"comment_on_task",
       {{"taskId", task}, {"input", {{"author", "Op"}, {"message", " "}, {"interruptAgent", false}}}},
       "message: Comment message is required."},
      {"mark_task_comments_read_for_user", {{"taskId", "nope"}}, "Task nope was not found"},
      {"delete_task_comment", {{"commentId", "c"}}, "Task comment c was not found"},
      {"get_task_comment_delete_impact", {{"commentId", "c"}}, "Comment c not found: Task comment c was not found"},
  };
  // Logs and stored events are counted separately, because a command could write one without the
  // other.
  const std::size_t logs_before = state_->log_entries().size();
  // A failed read counts as no events, so the same fallback is used for the count afterwards.
  const std::size_t events_before = core::list_events(db_).value_or(std::vector<records::DomainEvent>{}).size();
  for (const auto& c : cases) EXPECT_EQ(refused(c.command, c.args), c.error) << c.command << " " << c.args.dump();
  // The audit line is part of this log, so a refused command is not audited either.
  EXPECT_EQ(state_->log_entries().size(), logs_before);
  EXPECT_EQ(core::list_events(db_).value_or(std::vector<records::DomainEvent>{}).size(), events_before);
  EXPECT_TRUE(take_task_changes().empty());
}

TEST_F(TaskRowsTest, CreateAndSubtaskReportTheirChangeOverTheParentChain) {
  // With a thread registered, waking the dispatcher shows up as a requested tick in the log, which
  // is what this test looks for.
  ASSERT_TRUE(state_->dispatcher().register_dispatcher_thread(core::ThreadHandle::current()));
  const json parent = ok("create_task", {{"projectId", "project-a"}, {"input", task_input("Parent")}});
  const std::string parent_id = parent["id"];
  EXPECT_EQ(parent["number"], "TSL-1");
  EXPECT_EQ(logged("task.created"), std::vector<std::string>{"Created task " + parent_id});
  EXPECT_EQ(logged("auth.audit"), std::vector<std::string>{audit_line("create_task", parent_id)});
  const auto created = domain_events("task.created");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].entity_type, "task");
  EXPECT_EQ(created[0].entity_id, parent_id);
  EXPECT_EQ(created[0].project_id, "project-a");
  // The whole payload is compared, so for a task without a parent it also shows that there is no
  // parentTaskId key.
  EXPECT_EQ(created[0].payload.get(), (json{{"taskId", parent_id},
                                            {"taskNumber", "TSL-1"},
                                            {"status", "ready"},
                                            {"workflowId", "wf"},
                                            {"laneId", "lane-review"}}));
  // A ready task in the user's own lane has nothing for the dispatcher (one in a worker's lane wakes it, below).
  EXPECT_TRUE(logged("dispatcher.tick.requested").empty());

  // The project is not given; the parent's id is enough to place the subtask.
  const json child = ok("create_subtask", {{"parentTaskId", parent_id}, {"input", task_input("Child")}});
  const std::string child_id = child["id"];
  EXPECT_EQ(child["parentTaskId"], parent_id);
  const auto changes = take_task_changes();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0], (std::pair<std::string, std::vector<std::string>>{"task.created", {parent_id}}));
  // The changed task comes first and its parent after it, so the window refreshes both. The
  // parent's own creation above named just itself.
  EXPECT_EQ(changes[1], (std::pair<std::string, std::vector<std::string>>{"task.created", {child_id, parent_id}}));
  EXPECT_EQ(domain_events("task.created").back().payload.get()["parentTaskId"], parent_id);
  // The blocked-task cleanup looked at the child and the parent it now blocks.
  ASSERT_EQ(steps_->cleanup_calls.size(), 2u);
  // The cleanup receives the same ids as the window, in the same order, plus the reason under
  // which it runs.
  EXPECT_EQ(steps_->cleanup_calls[1],
            (std::pair<std::vector<std::string>, std::string>{{child_id, parent_id}, "task.blocked.runtime_cleared"}));

  // Same status as the tasks above but in a worker's lane, which is the one difference that makes
  // the dispatcher worth waking.
  create_row("Built", "ready", "lane-build");
  // The check is numbered 1, so the two tasks created earlier did not use up a number.
  EXPECT_EQ(logged("dispatcher.tick.requested"),
            std::vector<std::string>{"Requested dispatcher check 1 after task.created"});
}

TEST_F(TaskRowsTest, UpdateShowsTheOldAndTheNewParentChainAndBulkUpdateReportsOnce) {
  const std::string old_parent = create_row("Old parent");
  const std::string new_parent = create_row("New parent");
  const std::string task = ok("create_subtask", {{"parentTaskId", old_parent}, {"input", task_input("Moving")}})["id"];
  take_task_changes();

  // The update takes a complete input rather than a patch, so the title is sent again along with
  // the new parent.
  auto moved = task_input("Moving");
  moved["parentTaskId"] = new_parent;
  EXPECT_EQ(ok("update_task", {{"taskId", task}, {"input", moved}})["parentTaskId"], new_parent);
  // The task comes first, then its new parent, then the old one, which also needs a refresh
  // because it has lost a child. The old parent has to be remembered before the update overwrites
  // it.
  EXPECT_EQ(take_task_changes(), (std::vector<std::pair<std::string, std::vector<std::string>>>{
                                     {"task.updated", {task, new_parent, old_parent}}}));
  EXPECT_EQ(logged("task.updated"), std::vector<std::string>{"Updated task " + task});
  EXPECT_EQ(domain_events("task.updated").back().payload.get()["parentTaskId"], new_parent);

  // The bulk form does take a patch: the priority alone is sent, with no title or type.
  const json bulk =
      ok("bulk_update_tasks", {{"input", {{"taskIds", {old_parent, new_parent}}, {"input", {{"priority", "P0"}}}}}});
  EXPECT_EQ(bulk["updatedCount"], 2);
  EXPECT_EQ(bulk["tasks"][0]["priority"], "P0");
  // One event from the move and one for each of the two tasks in the bulk update make three.
  EXPECT_EQ(domain_events("task.updated").size(), 3u);
  const auto changes = take_task_changes();
  // The bulk update gathers its tasks into one change, so the window refreshes once however many
  // tasks were touched.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].first, "task.updated");
  EXPECT_EQ(logged("task.bulk_updated"), std::vector<std::string>{"Updated 2 tasks in bulk"});
  // One audit line holds the ids joined by commas, in the order they were sent.
  EXPECT_EQ(logged("auth.audit").back(), audit_line("bulk_update_tasks", old_parent + "," + new_parent));
}

TEST_F(TaskRowsTest, DeleteAnswersTheTaskAsItWasAndNamesOnlyIt) {
  const std::string parent = create_row("Parent");
  const std::string child = ok("create_subtask", {{"parentTaskId", parent}, {"input", task_input("Child")}})["id"];
  take_task_changes();
  // The row is gone afterwards, so the answer has to come from what was read before the delete.
  const json deleted = ok("delete_task", {{"taskId", child}});
  EXPECT_EQ(deleted["id"], child);
  EXPECT_EQ(deleted["title"], "Child");
  // Unlike creating or moving a subtask, deleting one does not put its parent in the change.
  EXPECT_EQ(take_task_changes(),
            (std::vector<std::pair<std::string, std::vector<std::string>>>{{"task.deleted", {child}}}));
  EXPECT_EQ(domain_events("task.deleted").size(), 1u);
  EXPECT_EQ(refused("get_task", {{"taskId", child}}), "Task " + child + " was not found");
}

TEST_F(TaskRowsTest, ListTasksLeavesArchivedOutAndFindsNothingWithoutAProject) {
  const std::string kept = create_row("Kept");
  auto archived = task_input("Archived");
  archived["archived"] = true;
  ok("create_task", {{"projectId", "project-a"}, {"input", archived}});
  const json listed = ok("list_tasks", {{"projectId", "project-a"}});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], kept);
  // Both tasks appear once archived ones are asked for, so the archived task was stored and merely
  // held back above.
  EXPECT_EQ(ok("list_tasks", {{"projectId", "project-a"}, {"includeArchived", true}, {"sortBy", ""}}).size(), 2u);
  EXPECT_EQ(ok("get_task_context", {{"taskId", kept}})["title"], "Kept");

  exec("DELETE FROM tasks");
  exec("DELETE FROM projects");
  // With no project to fall back on, the list is empty rather than an error.
  EXPECT_EQ(ok("list_tasks", json::object()), json::array());
}

// The lane runtime failing after the task is stored: the answer is the stored task, the window still hears of it, and
// the failure is in the log; nothing invites a retry that would make a second task.
TEST_F(TaskRowsTest, AStoredChangeStaysTheAnswerWhenTheBlockedTaskCleanupFails) {
  // The hook takes the place of the step that releases lanes of blocked tasks. That step runs once
  // the task is in the database, so its failure comes too late to refuse the command.
  steps_->cleanup = [](const auto&, std::string_view) -> core::Outcome<std::vector<std::string>> {
    return core::failure("lane runtime unavailable");
  };
  const json created = ok("create_task", {{"projectId", "project-a"}, {"input", task_input("Stored")}});
  const std::string id = created["id"];
  // Exactly one task exists, and the answer carries its id, so the caller has no reason to send
  // the request again.
  EXPECT_EQ(ok("list_tasks", {{"projectId", "project-a"}}).size(), 1u);
  EXPECT_EQ(take_task_changes(),
            (std::vector<std::pair<std::string, std::vector<std::string>>>{{"task.created", {id}}}));
  // The line gives the command, the stored id, the step that failed and its reason, which is
  // enough to trace the leftover work.
  EXPECT_EQ(logged("task.follow_on_failed"),
            std::vector<std::string>{"create_task stored " + id +
                                     ", but releasing the lane runtime of blocked tasks failed afterwards: lane "
                                     "runtime unavailable"});
  EXPECT_EQ(domain_events("task.created").size(), 1u);

  // The hook still fails, so the update meets the same trouble after its own change is stored.
  const json updated = ok("update_task", {{"taskId", id}, {"input", task_input("Renamed")}});
  EXPECT_EQ(updated["title"], "Renamed");
  // One line from the creation and one from the update.
  EXPECT_EQ(logged("task.follow_on_failed").size(), 2u);
  EXPECT_EQ(logged("task.updated"), std::vector<std::string>{"Updated task " + id});
}

// A task the cleanup changed is read again, so the answer shows what the cleanup did.
TEST_F(TaskRowsTest, ATaskTheCleanupChangedIsAnsweredAsItNowIs) {
  // The hook returns the ids of the tasks it changed; that list is what tells the command to load
  // the task again.
  steps_->cleanup = [this](const std::vector<std::string>& ids,
                           std::string_view) -> core::Outcome<std::vector<std::string>> {
    // The new task is the first id handed over, so this writes behind the back of the copy the
    // command already holds.
    exec("UPDATE tasks SET title = 'Changed by the lane runtime' WHERE id = '" + ids.front() + "'");
    return std::vector<std::string>{ids.front()};
  };
  // An answer built from the row as first stored would still say Original.
  EXPECT_EQ(ok("create_task", {{"projectId", "project-a"}, {"input", task_input("Original")}})["title"],
            "Changed by the lane runtime");
}

TEST_F(TaskRowsTest, TodosKeepOpenOnesFirstAndReportEachChange) {
  const std::string task = create_row("Todos");
  take_task_changes();
  const json first =
      ok("add_task_todo", {{"taskId", task}, {"input", {{"description", "a"}, {"laneId", "lane-build"}}}});
  const json second =
      ok("add_task_todo", {{"taskId", task}, {"input", {{"description", "b"}, {"laneId", "lane-review"}}}});
  const std::string first_id = first["id"];
  EXPECT_EQ(first["completed"], false);
  EXPECT_EQ(logged("task.todo.added").front(),
            "Added task todo " + first_id + " to task " + task + " for lane lane-build");

  EXPECT_EQ(ok("mark_task_todo_finished", {{"todoId", first_id}})["completed"], true);
  const json listed = ok("list_task_todos", {{"taskId", task}});
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], second["id"]);
  EXPECT_EQ(listed[1]["id"], first_id);
  EXPECT_EQ(ok("list_unfinished_task_todos", {{"taskId", task}, {"laneId", nullptr}}).size(), 1u);
  EXPECT_EQ(ok("list_unfinished_task_todos", {{"taskId", task}, {"laneId", "lane-build"}}), json::array());
  EXPECT_EQ(ok("mark_task_todo_unfinished", {{"todoId", first_id}})["completed"], false);
  EXPECT_EQ(ok("list_unfinished_task_todos", {{"taskId", task}, {"laneId", "lane-build"}}).size(), 1u);
  EXPECT_EQ(ok("delete_task_todo", {{"todoId", first_id}})["description"], "a");

  EXPECT_EQ(logged("task.todo.finished"), std::vector<std::string>{"Marked task todo " + first_id + " finished"});
  EXPECT_EQ(logged("task.todo.unfinished"), std::vector<std::string>{"Marked task todo " + first_id + " unfinished"});
  EXPECT_EQ(logged("task.todo.deleted"), std::vector<std::string>{"Deleted task todo " + first_id});
  EXPECT_EQ(logged("auth.audit").back(), audit_line("delete_task_todo", first_id));
  std::vector<std::string> reasons;
  for (const auto& [reason, ids] : take_task_changes()) {
    EXPECT_EQ(ids, std::vector<std::string>{task});
    reasons.push_back(reason);
  }
  // Five changes for two additions, a finish, a reopening and a delete; the listings in between
  // add none.
  EXPECT_EQ(reasons, (std::vector<std::string>{"task.todo.added", "task.todo.added", "task.todo.finished",
                                               "task.todo.unfinished", "task.todo.deleted"}));
}

TEST_F(TaskRowsTest, AnAttachmentMakesTheRoundTrip) {
  const std::string task = create_row("Files");
  take_task_changes();
  // The name tries to climb out of its directory, the media type is blank, and YQ== is base64 for
  // the single letter a.
  const json added = ok(
      "add_task_attachment",
      {{"taskId", task},
       {"input", {{"fileName", "../notes/a.txt"}, {"mediaType", ""}, {"base64Data", "YQ=="}, {"caption", nullptr}}}});
  const std::string id = added["id"];
  // Each slash becomes a dash, so the name can no longer act as a path. The two leading dots stay,
  // harmless without a separator after them.
  EXPECT_EQ(added["fileName"], "..-notes-a.txt");
  // A blank media type is replaced by the generic one for unknown bytes.
  EXPECT_EQ(added["mediaType"], "application/octet-stream");
  // The size is that of the decoded data: 1 byte, not the 4 characters sent.
  EXPECT_EQ(added["byteSize"], 1);
  const auto events = domain_events("task.attachment_added");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload.get(), (json{{"taskId", task}, {"attachmentId", id}, {"fileName", "..-notes-a.txt"}}));

  const json listed = ok("list_task_attachments", {{"taskId", task}});
  ASSERT_EQ(listed.size(), 1u);
  // Attachment rows with their previews: none for one byte of unknown type.
  EXPECT_EQ(listed[0]["id"], id);
  // Just the presence of the preview keys is checked here, so a client can rely on finding them
  // even when there is no preview.
  EXPECT_TRUE(listed[0].contains("previewText"));
  EXPECT_TRUE(listed[0].contains("imageDataUrl"));
  EXPECT_EQ(ok("get_task_attachment_content", {{"attachmentId", id}}),
            (json{{"fileName", "..-notes-a.txt"}, {"mediaType", "application/octet-stream"}, {"base64Data", "YQ=="}}));

  // Neither directory exists yet, so the download has to create them before it writes.
  const auto destination = root_ / "downloads" / "deep" / "a.txt";
  EXPECT_EQ(ok("download_task_attachment", {{"attachmentId", id}, {"destinationPath", destination.string()}}),
            destination.string());
  std::ifstream copied(destination);
  // Reads the written file back, as the reply holds nothing but the path.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copied), {}), "a");
  EXPECT_EQ(logged("task.attachment.downloaded"),
            std::vector<std::string>{"Downloaded attachment " + id + " to " + destination.string()});

  // Without a destination the desktop's dialog decides; without a dialog nothing is written.
  EXPECT_EQ(refused("download_task_attachment", {{"attachmentId", id}}),
            "No save-file dialog is available to choose where attachment " + id + " goes");
  // Stands in for a user who closes the save dialog. It also checks that the dialog is offered the
  // cleaned name, not the one that was uploaded.
  struct CancelledDialog final : tasks::commands::SaveFileChooser {
    tasks::commands::Result<std::optional<std::string>> choose_save_path(const std::string& proposed) override {
      EXPECT_EQ(proposed, "..-notes-a.txt");
      return std::nullopt;
    }
  };
  state_->services().save_file_chooser = std::make_shared<CancelledDialog>();
  // Cancelling is a normal outcome: the command succeeds with null, whereas having no dialog at
  // all is refused.
  EXPECT_EQ(ok("download_task_attachment", {{"attachmentId", id}}), json(nullptr));
  // Takes the dialog away again, so nothing later in the test can reach it.
  state_->services().save_file_chooser = nullptr;
  EXPECT_EQ(logged("task.attachment.download.cancelled"),
            std::vector<std::string>{"Download cancelled for attachment " + id});

  EXPECT_EQ(ok("remove_task_attachment", {{"attachmentId", id}})["id"], id);
  EXPECT_EQ(ok("list_task_attachments", {{"taskId", task}}), json::array());
  EXPECT_EQ(domain_events("task.attachment_removed").size(), 1u);
  // The downloads, finished and cancelled alike, leave the task unchanged and so are not
  // announced.
  EXPECT_EQ(take_task_changes(), (std::vector<std::pair<std::string, std::vector<std::string>>>{
                                     {"task.attachment.added", {task}}, {"task.attachment.removed", {task}}}));
}

TEST_F(TaskRowsTest, AttachmentUploadsAreRefusedBeforeAnythingIsWritten) {
  const std::string task = create_row("Files");
  // Base64 comes in groups of four characters, so YQ= with its length of 3 cannot be decoded.
  EXPECT_EQ(
      refused("add_task_attachment",
              {{"taskId", task},
               {"input", {{"fileName", "a"}, {"mediaType", "text/plain"}, {"base64Data", "YQ="}, {"caption", ""}}}}),
      "Unable to decode attachment payload: Invalid input length 3");
  // Unpadded groups that decode to just over the limit. For a limit of 10 bytes this gives (13 /
  // 3) * 4 = 16 characters, or 12 bytes; for 9 it gives 12 bytes as well. The result exceeds the
  // limit whatever its remainder by three.
  const std::string above(((tasks::max_task_attachment_bytes + 3) / 3) * 4, 'A');
  // Searching backwards from position 0 can match at the start alone, so this compares the
  // beginning of the message and leaves the rest open.
  EXPECT_EQ(
      refused("add_task_attachment",
              {{"taskId", task},
               {"input", {{"fileName", "a"}, {"mediaType", "text/plain"}, {"base64Data", above}, {"caption", ""}}}})
          .rfind("Unable to store task attachment: ", 0),
      0u);
  // The refusals left no attachment row behind, and no event either.
  EXPECT_EQ(ok("list_task_attachments", {{"taskId", task}}), json::array());
  EXPECT_TRUE(domain_events("task.attachment_added").empty());
}

TEST_F(TaskRowsTest, DependenciesRefreshTheBlockedChainAndTellWhenItsLaneWasStopped) {
  const std::string blocker = create_row("Blocker");
  const std::string parent = create_row("Parent");
  // The blocked task sits in a worker's lane, so that freeing it later gives the dispatcher
  // something to do.
  const std::string blocked =
      ok("create_subtask", {{"parentTaskId", parent}, {"input", task_input("Blocked", "ready", "lane-build")}})["id"];
  take_task_changes();
  // Creating the three tasks ran the cleanup too, so its calls are cleared before counting.
  steps_->cleanup_calls.clear();

  // The lane runtime paused the blocked task's lane: the window hears of that too.
  steps_->cleanup = [&](const std::vector<std::string>&, std::string_view) -> core::Outcome<std::vector<std::string>> {
    return std::vector<std::string>{blocked};
  };
  const json dependency = ok("add_task_dependency", {{"blockerTaskId", blocker}, {"blockedTaskId", blocked}});
  const std::string id = dependency["id"];
  // The dependency carries the blocked task as it stands after the link was made, with its status
  // already turned from ready to blocked.
  EXPECT_EQ(dependency["blocked"]["status"], "blocked");
  // The order used throughout: the blocked task, then its parent, then the blocker.
  const std::vector<std::string> chain{blocked, parent, blocker};
  // The first change reports the new link. The second follows because the cleanup returned a task
  // whose lane it stopped.
  EXPECT_EQ(take_task_changes(), (std::vector<std::pair<std::string, std::vector<std::string>>>{
                                     {"task.dependency.added", chain}, {"task.dependency.blocked", chain}}));
  ASSERT_EQ(steps_->cleanup_calls.size(), 1u);
  // The cleanup runs once over the whole chain, under the reason that the second change then
  // carries.
  EXPECT_EQ(steps_->cleanup_calls[0],
            (std::pair<std::vector<std::string>, std::string>{chain, "task.dependency.blocked"}));
  EXPECT_EQ(logged("task.dependency.added"),
            std::vector<std::string>{"Added dependency " + blocker + " -> " + blocked});

  // Back to a cleanup that reports no changed tasks, so the removal is followed by a single
  // change.
  steps_->cleanup = nullptr;
  // Registered this late so that the removal is the first step able to request a check, which
  // explains the number 1 below.
  ASSERT_TRUE(state_->dispatcher().register_dispatcher_thread(core::ThreadHandle::current()));
  const json removed = ok("remove_task_dependency", {{"dependencyId", id}});
  EXPECT_EQ(removed["id"], id);
  // The removal still names all three tasks, so their ids have to be known before the link is
  // deleted.
  EXPECT_EQ(take_task_changes(),
            (std::vector<std::pair<std::string, std::vector<std::string>>>{{"task.dependency.removed", chain}}));
  // Its one blocker link is gone, so the status returns to what it was before.
  EXPECT_EQ(ok("get_task", {{"taskId", blocked}})["status"], "ready");
  // A task that is ready again in a worker's lane may be picked up, so removing the link wakes the
  // dispatcher.
  EXPECT_EQ(logged("dispatcher.tick.requested").back(), "Requested dispatcher check 1 after task.dependency.removed");
  EXPECT_EQ(logged("auth.audit").back(), audit_line("remove_task_dependency", id));
  // Adding one records no domain event of its own.
  EXPECT_TRUE(domain_events("task.dependency_added").empty());
}

TEST_F(TaskRowsTest, DispatcherChecksWalkTheIdsUntilTheFirstReadyTask) {
  // Both tasks are created before a dispatcher thread is registered, which keeps their own
  // creation out of the requests counted below.
  const std::string ready = create_row("Ready", "ready", "lane-build");
  const std::string done = create_row("Done", "completed");
  ASSERT_TRUE(state_->dispatcher().register_dispatcher_thread(core::ThreadHandle::current()));
  const std::size_t before = logged("dispatcher.tick.requested").size();
  tasks::commands::request_dispatcher_check_after_task_change(*app_, db_, "test", {done, done});
  EXPECT_EQ(logged("dispatcher.tick.requested").size(), before);  // nothing ready: nothing woken
  // The ready task comes first and settles the question, so the walk stops and the unknown id
  // after it causes no failure.
  tasks::commands::request_dispatcher_check_after_task_change(*app_, db_, "test", {ready, "missing"});
  EXPECT_EQ(logged("dispatcher.tick.requested").size(), before + 1);
  // With the order reversed the unknown id is met first. The failed load ends the walk, so the
  // ready task behind it is not reached and the count stays the same.
  tasks::commands::request_dispatcher_check_after_task_change(*app_, db_, "test", {"missing", ready});
  EXPECT_EQ(logged("dispatcher.tick.requested").size(), before + 1);
  // The message lists all the ids that were passed in, not just the one that could not be loaded.
  EXPECT_EQ(logged("dispatcher.tick.request_failed"),
            std::vector<std::string>{"Failed to trigger dispatcher after test for tasks [missing, " + ready +
                                     "]: Unable to load task summary missing: Query returned no rows"});
}

TEST_F(TaskRowsTest, WithoutADispatcherThreadAReadyTaskGetsOneTickInlineWhenTheLaneRuntimeOffersOne) {
  // There is no dispatcher thread, and the hooks do not yet offer a tick, so this ready task has
  // nothing to run it and the log stays silent.
  create_row("No tick to run", "ready", "lane-build");
  EXPECT_TRUE(logged("dispatcher.tick.inline").empty());
  steps_->offers_ticks = true;
  const std::string ready = create_row("Ready", "ready", "lane-build");
  // One tick for the new task; the earlier ready task did not lead to one of its own.
  EXPECT_EQ(steps_->ticks, 1);
  EXPECT_EQ(logged("dispatcher.tick.inline"),
            std::vector<std::string>{"Running dispatcher tick inline after task.created because no dispatcher loop is "
                                     "registered for tasks [" +
                                     ready + "]"});
  // The runtime still offers ticks here, so it is the draft status that holds this one back.
  create_row("Draft", "draft");  // not ready: no tick
  EXPECT_EQ(steps_->ticks, 1);
}

// The tool bridge before an application handle is attached: the update's domain events are written, nothing else.
TEST_F(TaskRowsTest, UpdateSideEffectsWithoutAHandleWriteOnlyTheDomainEvents) {
  const std::string parent = create_row("Parent");
  const std::string child = ok("create_subtask", {{"parentTaskId", parent}, {"input", task_input("Child")}})["id"];
  take_task_changes();
  steps_->cleanup_calls.clear();
  // Ticks are on offer, so a count of zero at the end means that the helper did not ask for one.
  steps_->offers_ticks = true;
  // The rows are read fresh, because the helper works on the tasks as they stand after an update.
  std::vector<records::TaskDetail> updated{reload(child), reload(parent)};
  // Takes the database and the updated tasks but no application handle, so it has no way to reach
  // the window or the lane runtime. What remains to be done is returned to the caller.
  const auto follow_up = tasks::commands::record_task_update_events(db_, updated, {});
  // The parent is both an updated task and the child's parent, yet it is listed once.
  EXPECT_EQ(follow_up.refresh_ids, (std::vector<std::string>{child, parent}));
  EXPECT_TRUE(follow_up.failures.empty());
  // One event for each task passed in; creating them wrote task.created events, which are not
  // counted here.
  EXPECT_EQ(domain_events("task.updated").size(), 2u);
  EXPECT_TRUE(take_task_changes().empty());
  EXPECT_TRUE(steps_->cleanup_calls.empty());
  EXPECT_EQ(steps_->ticks, 0);
}

// A session runtime that does nothing but count aborts. The counter belongs to the test and is
// held by reference, so it can still be read after the runtime has been dropped, and it must
// outlive the runtime.
class TaskRowsAbortCountingRuntime : public core::SessionRuntime {
 public:
  explicit TaskRowsAbortCountingRuntime(int& aborts) : aborts_(aborts) {}
  void set_subscribed(bool) override {}
  void teardown_process() override {}
  void abort_active_run() override { ++aborts_; }

 private:
  int& aborts_;
};

TEST_F(TaskRowsTest, StoppingALanesLiveSessionAbortsItsRunAndClearsTheRunRecord) {
  int aborts = 0;
  auto& sessions = state_->sessions();
  // The runtime map is reached through a callback rather than directly, and the result tells
  // whether the callback could run.
  ASSERT_TRUE(sessions.session_runtimes.with(
      [&](auto& runtimes) { runtimes["session-1"] = std::make_shared<TaskRowsAbortCountingRuntime>(aborts); }));
  // Records a run under the same session id, so that stopping the session has both a runtime to
  // abort and a record to clear.
  ASSERT_TRUE(sessions.active_session_runs.with([](auto& runs) {
    runs["session-1"] = records::SessionRunInFlight{"run-1", {}};
  }));
  // True means that a runtime was found and stopped.
  EXPECT_EQ(tasks::commands::stop_live_session_runtime_for_task_control(*state_, "session-1"), true);
  EXPECT_EQ(aborts, 1);
  // The fallback text separates a failed lookup from a session without a run: a failure would give
  // "gone?" and not match the empty optional.
  EXPECT_EQ(sessions.active_session_run_id("session-1").value_or("gone?"), std::nullopt);
  // Nothing left to stop: no runtime was there, and nothing is aborted twice.
  EXPECT_EQ(tasks::commands::stop_live_session_runtime_for_task_control(*state_, "session-1"), false);
  EXPECT_EQ(aborts, 1);
}

}  // namespace
}  // namespace tessellar::testing
