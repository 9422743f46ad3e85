// The bridge of the real binary called with the own secret of a live agent that is scoped to one project: whatever
// kind of id a payload names (task, todo, comment, attachment, file reference, dependency, project, repository,
// session, mail recipient), a row of another project is refused before the command runs, and a command that would
// fall back to a default project, and the project list, keep to the agent's own. Each refusal, those of the
// commands' own rules included (approving its own lane, finishing or re-laning another worker's lane, writing as
// another actor, replying to or marking another task's comments, managing a session that is not its own), leaves an
// audit line naming the agent.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge_binding.hpp"
#include "main_road_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using njson = nlohmann::json;
using namespace tessellar::testing::road;

class BridgeScopeTest : public MainRoadFixture {
 protected:
  // A lane of an agent scoped to a project of its own, held in a shell command while the test calls as the agent.
  struct HeldLane {
    RoadProject project;
    RoadFlow flow;
    std::string task;
    LiveBinding binding;
  };
  HeldLane hold_scoped_lane(const std::string& marker) {
    HeldLane held;
    held.project = make_project("Own", "OW");
    held.flow = make_agent_flow("fake-1", "",
                                {{"name", "Scoped Builder"},
                                 {"scope", "project"},
                                 {"projectId", held.project.project_id},
                                 {"directPermissions",
                                  {"tasks.read",
                                   "tasks.create",
                                   "tasks.update",
                                   "tasks.comment",
                                   "tasks.comment.delete",
                                   "tasks.transition",
                                   "tasks.control",
                                   "tasks.review",
                                   "tasks.attachments.write",
                                   "tasks.dependencies.write",
                                   "projects.read",
                                   "projects.update",
                                   "projects.delete",
                                   "repositories.write",
                                   "sessions.read",
                                   "sessions.stop",
                                   "sessions.delete",
                                   "notes.read",
                                   "notes.write",
                                   "projects.secrets.read",
                                   "projects.secrets.use",
                                   "projects.secrets.write",
                                   "agents.read",
                                   "agents.create",
                                   "agents.update",
                                   "roles.enqueue"}}});
    held.task = make_task(held.project, marker + " hold the line", held.flow.workflow_id, held.flow.build_lane);
    model_.script(marker, {{"bash", njson{{"command", "sleep 90"}}.dump(), ""}, {"", "{}", "Held."}});
    ok("dispatch_task_lane", {{"taskId", held.task}});
    const njson assignment = wait_for_assignment(held.task);
    if (!assignment.is_object()) return held;
    held.binding = find_live_binding(assignment, root_);
    // The shell command has started: the turn is running.
    wait_until([&] { return model_.requests().size() >= 1; }, 30s);
    return held;
  }

  void release(const HeldLane& held) {
    ok("stop_task_activity", {{"taskId", held.task}});
    wait_until([&] { return ::kill(held.binding.pi_pid, 0) != 0; }, 30s);
  }

  std::string audit_log() { return road_read(root_ / "runtime/logs/runtime-log.jsonl"); }
};

TEST_F(BridgeScopeTest, AScopedAgentReachesNoRowOfAnotherProjectByAnyIdItsPayloadNames) {
  const HeldLane held = hold_scoped_lane("Scope-mark");
  ASSERT_FALSE(held.binding.env.empty());

  // Another project with a row of every kind, made at the desktop; it is the default project, made last.
  const RoadProject other = make_project("Other", "OT");
  const std::string other_slug = rows("SELECT slug FROM projects WHERE id = '" + other.project_id + "'")[0]["slug"];
  const std::string task = make_task(other, "Other first", held.flow.workflow_id, held.flow.review_lane);
  const std::string blocked = make_task(other, "Other second", held.flow.workflow_id, held.flow.review_lane);
  const std::string todo =
      ok("add_task_todo",
         {{"taskId", task}, {"input", {{"description", "other todo"}, {"laneId", held.flow.review_lane}}}})["id"];
  const std::string comment = ok(
      "comment_on_task",
      {{"taskId", task}, {"input", {{"author", "user"}, {"message", "other words"}, {"interruptAgent", false}}}})["id"];
  const std::string attachment =
      ok("add_task_attachment",
         {{"taskId", task},
          {"input",
           {{"fileName", "a.txt"}, {"mediaType", "text/plain"}, {"base64Data", "aGk="}, {"caption", nullptr}}}})["id"];
  const std::string reference =
      ok("add_task_file_reference",
         {{"taskId", task}, {"input", {{"repositoryId", other.repository_id}, {"relativePath", "README.md"}}}})["id"];
  const std::string dependency = ok("add_task_dependency", {{"blockerTaskId", task}, {"blockedTaskId", blocked}})["id"];
  const std::string session = ok("create_session", {{"title", "Other talk"}, {"projectSlug", other_slug}})["id"];
  const std::string other_agent =
      ok("create_agent",
         {{"input", {{"name", "Other Worker"}, {"scope", "project"}, {"projectId", other.project_id}}}})["id"];
  // A global agent whose main session lives in the other project: mail to it steers that project.
  const std::string global_agent = ok("create_agent", {{"input", {{"name", "Roaming Helper"}}}})["id"];
  ok("update_agent_main_session",
     {{"agentId", global_agent}, {"projectId", other.project_id}, {"mainSessionId", session}});
  ASSERT_EQ(rows("SELECT id FROM projects ORDER BY updated_at DESC, name ASC, id ASC LIMIT 1")[0]["id"],
            other.project_id);

  const std::string own = held.project.project_id;
  const std::string repository = other.repository_id;
  const njson location = {{"scope", "repository"}, {"repositoryId", repository}, {"path", "docs/a.md"}};
  const njson task_input = {
      {"title", "Moved"}, {"type", "task"}, {"status", "ready"}, {"priority", "P2"}, {"assigneeType", "unassigned"}};
  const njson comment_input = {{"author", "worker"}, {"message", "words"}, {"interruptAgent", false}};
  njson with_parent = comment_input;
  with_parent["parentCommentId"] = comment;
  struct Row {
    std::string command;
    njson payload;
    std::string object;  // the audit line's object
  };
  const std::string t = "task:" + task;
  const std::string p = "project:" + other.project_id;
  const std::string r = "repository:" + repository;
  const std::string s = "session:" + session;
  const std::vector<Row> table = {
      // Tasks and their parts.
      {"get_task", {{"taskId", task}}, t},
      {"get_task_context", {{"taskId", task}}, t},
      {"list_task_repositories", {{"taskId", task}}, t},
      {"list_task_file_references", {{"taskId", task}}, t},
      {"list_task_attachments", {{"taskId", task}}, t},
      {"list_task_todos", {{"taskId", task}}, t},
      {"list_unfinished_task_todos", {{"taskId", task}}, t},
      {"create_subtask", {{"parentTaskId", task}, {"input", task_input}}, t},
      {"update_task", {{"taskId", task}, {"input", task_input}}, t},
      {"bulk_update_tasks", {{"taskIds", {held.task, task}}, {"input", task_input}}, t},
      {"add_task_todo", {{"taskId", task}, {"description", "mine now"}}, t},
      {"mark_task_todo_finished", {{"todoId", todo}}, "todo:" + todo},
      {"mark_task_todo_unfinished", {{"todoId", todo}}, "todo:" + todo},
      {"delete_task_todo", {{"todoId", todo}}, "todo:" + todo},
      {"add_task_dependency", {{"blockerTaskId", task}, {"blockedTaskId", held.task}}, t},
      {"remove_task_dependency", {{"dependencyId", dependency}}, "dependency:" + dependency},
      {"add_task_file_reference",
       {{"taskId", task}, {"input", {{"repositoryId", held.project.repository_id}, {"relativePath", "x"}}}},
       t},
      {"remove_task_file_reference", {{"referenceId", reference}}, "file_reference:" + reference},
      {"add_task_attachment", {{"taskId", task}, {"input", {{"fileName", "b.txt"}, {"base64Data", "aGk="}}}}, t},
      {"remove_task_attachment", {{"attachmentId", attachment}}, "attachment:" + attachment},
      // A name the lane prompt documents.
      {"complete_lane_as_success", {{"task_id", task}, {"summary", "done"}}, t},
      {"dispatch_task_lane", {{"taskId", task}}, t},
      {"stop_task_activity", {{"taskId", task}}, t},
      {"complete_lane_as_failure", {{"taskId", task}, {"summary", "no"}, {"actuallyFailed", true}}, t},
      {"request_user_intervention", {{"taskId", task}, {"summary", "help"}, {"actuallyBlocked", true}}, t},
      {"reassign_task_to_lane", {{"taskId", task}, {"laneId", held.flow.build_lane}}, t},
      {"pause_task_lane", {{"taskId", task}}, t},
      {"resume_task_lane", {{"taskId", task}}, t},
      {"mark_task_needs_work", {{"taskId", task}}, t},
      {"approve_task_review", {{"taskId", task}}, t},
      // Comments and mail.
      {"comment_on_task", {{"taskId", task}, {"input", comment_input}}, t},
      {"comment_on_task", {{"taskId", held.task}, {"input", with_parent}}, "comment:" + comment},
      {"bulk_comment_on_tasks", {{"taskIds", {task}}, {"author", "worker"}, {"message", "words"}}, t},
      {"list_task_comments", {{"taskId", task}}, t},
      {"search_task_comments", {{"taskId", task}, {"query", "words"}}, t},
      {"search_task_comment_file_mentions", {{"taskId", task}, {"query", "README"}}, t},
      {"get_unread_task_comments", {{"taskId", task}}, t},
      {"mark_task_comments_read", {{"taskId", task}, {"commentIds", {comment}}}, "comment:" + comment},
      {"get_task_comment_delete_impact", {{"commentId", comment}}, "comment:" + comment},
      {"delete_task_comment", {{"commentId", comment}}, "comment:" + comment},
      {"send_mail", {{"projectId", other.project_id}, {"recipientType", "user"}, {"body", "hello"}}, p},
      {"send_mail", {{"taskId", task}, {"recipientType", "active_assignment"}, {"body", "hello"}}, t},
      {"send_mail",
       {{"recipientType", "agent"}, {"recipientId", other_agent}, {"body", "steer"}},
       "agent:" + other_agent},
      {"send_mail",
       {{"recipientType", "agent"}, {"recipientId", global_agent}, {"body", "steer"}},
       "agent:" + global_agent},
      {"get_unread_mail", {{"taskId", task}}, t},
      {"mark_mail_read", {{"taskId", task}}, t},
      // Projects, repositories, notes, secrets.
      {"get_project", {{"projectId", other.project_id}}, p},
      {"update_project", {{"projectId", other.project_id}, {"input", {{"name", "Mine"}}}}, p},
      {"list_repositories", {{"projectId", other.project_id}}, p},
      {"get_repository", {{"repositoryId", repository}}, r},
      {"create_repository", {{"projectId", other.project_id}, {"input", {{"name", "x"}}}}, p},
      {"update_repository", {{"repositoryId", repository}, {"input", {{"name", "x"}}}}, r},
      {"attach_repository_remote", {{"repositoryId", repository}, {"input", {{"remoteUrl", "x"}}}}, r},
      {"set_project_default_repository", {{"projectId", own}, {"repositoryId", repository}}, r},
      {"get_worker_overlay",
       {{"projectSlug", other_slug}, {"workerType", "agent"}, {"workerSlug", "x"}},
       "project:" + other_slug},
      {"update_worker_overlay",
       {{"projectSlug", other_slug}, {"workerType", "agent"}, {"workerSlug", "x"}, {"prompt", "x"}},
       "project:" + other_slug},
      {"list_tasks", {{"projectId", other.project_id}}, p},
      {"create_task", {{"projectId", other.project_id}, {"input", task_input}}, p},
      {"list_notes", {{"projectId", other.project_id}}, p},
      {"get_note", {{"projectId", own}, {"location", location}}, r},
      {"copy_note", {{"source", location}, {"destination", location}}, r},
      {"move_note", {{"source", location}, {"destination", location}}, r},
      {"update_note", {{"projectId", other.project_id}, {"location", location}, {"markdown", "x"}}, r},
      {"delete_note", {{"location", location}}, r},
      {"search_project_secrets", {{"projectId", other.project_id}}, p},
      {"update_project_secret", {{"projectId", other.project_id}, {"secretKey", "TOKEN"}, {"value", "y"}}, p},
      {"delete_project_secret", {{"taskId", task}, {"secretKey", "TOKEN"}}, t},
      {"list_project_secrets", {{"projectId", other.project_id}}, p},
      {"get_project_secret", {{"taskId", task}, {"secretKey", "TOKEN"}}, t},
      {"add_project_secret",
       {{"projectSlug", other_slug}, {"secretKey", "TOKEN"}, {"value", "x"}},
       "project:" + other_slug},
      // Sessions, agents, role work.
      {"list_sessions", {{"projectId", other.project_id}}, p},
      {"get_session_diagnostics", {{"sessionId", session}}, s},
      {"stop_session_runtime", {{"sessionId", session}}, s},
      {"hide_sessions", {{"sessionIds", {session}}, {"dryRun", false}, {"confirm", true}}, s},
      {"restore_sessions", {{"sessionIds", {session}}, {"dryRun", false}, {"confirm", true}}, s},
      {"reconcile_sessions", {{"projectId", other.project_id}}, p},
      {"delete_sessions", {{"sessionIds", {session}}, {"dryRun", false}, {"confirm", true}}, s},
      {"list_agents", {{"projectId", other.project_id}}, p},
      {"create_agent", {{"input", {{"name", "Mine"}, {"scope", "project"}, {"projectId", other.project_id}}}}, p},
      {"update_agent",
       {{"agentId", other_agent}, {"input", {{"name", "Mine"}, {"scope", "project"}, {"projectId", own}}}},
       "agent:" + other_agent},
      {"update_agent",
       {{"agent_id", held.flow.agent_id}, {"input", {{"name", "Mine"}, {"projectId", other.project_id}}}},
       p},
      {"get_agent", {{"agentId", other_agent}}, "agent:" + other_agent},
      {"get_agent_memory_info", {{"agent_id", other_agent}}, "agent:" + other_agent},
      {"get_agent_permissions", {{"agentId", other_agent}}, "agent:" + other_agent},
      {"archive_agent", {{"agentId", other_agent}}, "agent:" + other_agent},
      {"enqueue_role_work",
       {{"input",
         {{"roleId", "role-qa"}, {"sourceType", "task"}, {"sourceTaskId", task}, {"title", "x"}, {"summary", "x"}}}},
       t},
      {"delete_repository", {{"repositoryId", repository}}, r},
      {"delete_project", {{"projectId", other.project_id}}, p},
  };
  const std::string scope_error =
      "Agent Scoped Builder is scoped to project " + own + " and cannot operate in project " + other.project_id;
  const std::string agent = "actor=agent:" + held.flow.agent_id;
  for (const auto& row : table) {
    SCOPED_TRACE(row.command + " " + row.payload.dump());
    const auto [status, answer] = held.binding.invoke(held.binding.request(row.command, row.payload));
    EXPECT_EQ(status, 400u);
    EXPECT_EQ(answer, (njson{{"success", false}, {"error", scope_error}}));
  }
  // One audit line per refusal, naming the agent and the row it named.
  const std::string log = audit_log();
  std::map<std::string, int> expected;
  for (const auto& row : table)
    expected["action=bridge.invoke." + row.command + " " + agent + " permission=none object=" + row.object +
             " outcome=denied"]++;
  for (const auto& [line, count] : expected) EXPECT_EQ(binding_count_lines(log, {"auth.audit", line}), count) << line;

  // Nothing of the other project changed, and its agent got no work.
  EXPECT_EQ(rows("SELECT completed FROM task_todos WHERE id = '" + todo + "'").size(), 1u);
  EXPECT_EQ(rows("SELECT id FROM task_comments WHERE id = '" + comment + "'").size(), 1u);
  EXPECT_EQ(rows("SELECT id FROM task_dependencies WHERE id = '" + dependency + "'").size(), 1u);
  EXPECT_EQ(rows("SELECT id FROM projects WHERE id = '" + other.project_id + "'").size(), 1u);
  EXPECT_TRUE(rows("SELECT id FROM mailbox_messages WHERE project_id = '" + other.project_id + "'").empty());
  EXPECT_TRUE(rows("SELECT id FROM agent_queue_entries WHERE agent_id = '" + other_agent + "'").empty());
  EXPECT_TRUE(rows("SELECT id FROM agent_queue_entries WHERE agent_id = '" + global_agent + "'").empty());
  EXPECT_EQ(rows("SELECT archived, scope, project_id FROM agents WHERE id = '" + other_agent + "'")[0],
            (njson{{"archived", "0"}, {"scope", "project"}, {"project_id", other.project_id}}));

  // A list that would fall back to the default project, which is the other one, lists the agent's own.
  const auto [status, listed] = held.binding.invoke(held.binding.request("list_tasks", njson::object()));
  ASSERT_EQ(status, 200u) << listed.dump();
  ASSERT_FALSE(listed["data"]["items"].empty()) << listed.dump();
  for (const auto& item : listed["data"]["items"]) EXPECT_EQ(item["projectId"], own) << item.dump();
  // The project list holds its own project only; the desktop's lists every one.
  const auto [projects_status, projects] = held.binding.invoke(held.binding.request("list_projects", njson::object()));
  ASSERT_EQ(projects_status, 200u) << projects.dump();
  EXPECT_EQ(projects["data"]["totalCount"], 1) << projects.dump();
  ASSERT_EQ(projects["data"]["items"].size(), 1u) << projects.dump();
  EXPECT_EQ(projects["data"]["items"][0]["id"], own);
  EXPECT_GE(ok("list_projects", njson::object()).size(), 3u);
  release(held);
}

TEST_F(BridgeScopeTest, EveryRefusalOfACommandsOwnRulesIsAuditedUnderTheBoundAgent) {
  const HeldLane held = hold_scoped_lane("Refuse-mark");
  ASSERT_FALSE(held.binding.env.empty());
  const std::string own = held.task;
  // Another task of the same project, with a comment, and a session the user opened there.
  const std::string neighbour = make_task(held.project, "Neighbour", held.flow.workflow_id, held.flow.review_lane);
  const std::string comment =
      ok("comment_on_task",
         {{"taskId", neighbour},
          {"input", {{"author", "user"}, {"message", "neighbour words"}, {"interruptAgent", false}}}})["id"];
  const std::string own_slug =
      rows("SELECT slug FROM projects WHERE id = '" + held.project.project_id + "'")[0]["slug"];
  const std::string session = ok("create_session", {{"title", "User talk"}, {"projectSlug", own_slug}})["id"];
  const std::string lane =
      rows("SELECT lane_id FROM task_lane_assignments WHERE task_id = '" + own + "'")[0]["lane_id"];
  // A lane of another agent of the project, held in its own shell command.
  const RoadFlow other_flow = make_agent_flow(
      "fake-1", "", {{"name", "Other Builder"}, {"scope", "project"}, {"projectId", held.project.project_id}});
  const std::string foreign =
      make_task(held.project, "Foreign-mark hold", other_flow.workflow_id, other_flow.build_lane);
  model_.script("Foreign-mark", {{"bash", njson{{"command", "sleep 90"}}.dump(), ""}, {"", "{}", "Held."}});
  ok("dispatch_task_lane", {{"taskId", foreign}});
  const njson foreign_assignment = wait_for_assignment(foreign);
  ASSERT_EQ(foreign_assignment.value("status", ""), "active") << foreign_assignment.dump();
  const std::string not_owner = "This agent does not own the active task lane assignment";
  const std::string roaming = ok("create_agent", {{"input", {{"name", "Roaming Helper"}}}})["id"];
  const std::string own_project = held.project.project_id;
  const std::string kept_in_scope = "Agent Scoped Builder is scoped to project " + own_project +
                                    " and may only create or change agents scoped to that project";
  const std::string self = held.flow.agent_id;

  const std::string agent = "agent:" + held.flow.agent_id;
  const njson reply = {
      {"author", "worker"}, {"message", "words"}, {"interruptAgent", false}, {"parentCommentId", comment}};
  struct Row {
    std::string name, command;
    njson payload;
    std::string error, object;
  };
  const std::vector<Row> table = {
      {"approving its own lane",
       "approve_task_review",
       {{"taskId", own}},
       "Task " + own + " lane " + lane + " cannot be approved by its own worker",
       "task:" + own},
      {"commenting as another actor",
       "comment_on_task",
       {{"taskId", own},
        {"input",
         {{"author", "boss"},
          {"message", "ship it"},
          {"interruptAgent", false},
          {"originType", "agent"},
          {"originId", "agent-supervisor"}}}},
       "A comment can only be written as its caller (" + agent + ")",
       "task:" + own},
      {"replying to another task's comment",
       "comment_on_task",
       {{"taskId", own}, {"input", reply}},
       "parentCommentId: Reply target must belong to the same task.",
       "comment:" + comment},
      {"marking another task's comment",
       "mark_task_comments_read",
       {{"taskId", own}, {"commentIds", {comment}}},
       "One or more comment ids were not found on this task.",
       "comment:" + comment},
      {"completing another worker's lane",
       "complete_lane_as_success",
       {{"taskId", foreign}, {"summary", "took it over"}},
       not_owner,
       "task:" + foreign},
      {"failing another worker's lane",
       "complete_lane_as_failure",
       {{"taskId", foreign}, {"summary", "broke it"}, {"actuallyFailed", true}},
       not_owner,
       "task:" + foreign},
      {"asking the user about another worker's lane",
       "request_user_intervention",
       {{"taskId", foreign}, {"summary", "stuck"}, {"actuallyBlocked", true}},
       not_owner,
       "task:" + foreign},
      {"re-laning another worker's lane",
       "reassign_task_to_lane",
       {{"taskId", foreign}, {"laneId", other_flow.review_lane}},
       not_owner,
       "task:" + foreign},
      {"widening its own scope",
       "update_agent",
       {{"agentId", self}, {"input", {{"name", "Scoped Builder"}, {"scope", "global"}}}},
       kept_in_scope,
       "agent:" + self},
      {"an update that leaves the scope out, which would make it global",
       "update_agent",
       {{"agentId", self}, {"input", {{"name", "Scoped Builder"}}}},
       kept_in_scope,
       "agent:" + self},
      {"creating a global agent",
       "create_agent",
       {{"input", {{"name", "Wide"}, {"scope", "global"}}}},
       kept_in_scope,
       "none"},
      {"pulling a global agent into its project",
       "update_agent",
       {{"agentId", roaming}, {"input", {{"name", "Caught"}, {"scope", "project"}, {"projectId", own_project}}}},
       kept_in_scope,
       "agent:" + roaming},
      {"stopping a session it does not manage",
       "stop_session_runtime",
       {{"sessionId", session}},
       "Actor " + agent + " may not manage session " + session,
       "session:" + session},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    const auto [status, answer] = held.binding.invoke(held.binding.request(row.command, row.payload));
    EXPECT_EQ(status, 400u);
    EXPECT_EQ(answer, (njson{{"success", false}, {"error", row.error}}));
  }
  const std::string log = audit_log();
  std::map<std::string, int> expected;
  for (const auto& row : table)
    expected["action=bridge.invoke." + row.command + " actor=" + agent + " permission=none object=" + row.object +
             " outcome=denied"]++;
  for (const auto& [line, count] : expected) EXPECT_EQ(binding_count_lines(log, {"auth.audit", line}), count) << line;
  // The agents are as they were.
  EXPECT_EQ(rows("SELECT scope, project_id FROM agents WHERE id = '" + self + "'")[0],
            (njson{{"scope", "project"}, {"project_id", own_project}}));
  EXPECT_EQ(rows("SELECT scope FROM agents WHERE id = '" + roaming + "'")[0]["scope"], "global");
  EXPECT_TRUE(rows("SELECT id FROM agents WHERE name = 'Wide'").empty());
  // The refused comments were not stored, and the other worker's lane goes on as it was.
  EXPECT_EQ(rows("SELECT id FROM task_comments WHERE task_id = '" + own + "'").size(), 0u);
  const auto still = rows("SELECT status, lane_id FROM task_lane_assignments WHERE task_id = '" + foreign + "'");
  ASSERT_EQ(still.size(), 1u);
  EXPECT_EQ(still[0], (njson{{"status", "active"}, {"lane_id", other_flow.build_lane}}));
  // A value of any size is quoted only in part, in the answer the model reads and in the audit line.
  const std::string huge(500, 'x');
  const auto [huge_status, huge_answer] = held.binding.invoke(held.binding.request("get_task", {{"taskId", huge}}));
  EXPECT_EQ(huge_status, 400u);
  EXPECT_EQ(huge_answer, (njson{{"success", false}, {"error", "Task " + huge.substr(0, 200) + "... was not found"}}));
  // Texts have bounds and hold no NUL.
  const struct {
    njson payload;
    std::string error;
  } bounded[] = {
      {{{"taskId", own}, {"input", {{"author", "worker"}, {"message", std::string(900000, 'm')}}}},
       "input.message: Text must be at most 100000 characters."},
      {{{"taskId", own}, {"input", {{"author", std::string("wor\0ker", 7)}, {"message", "hi"}}}},
       "input.author: Text must not contain NUL characters."},
  };
  for (const auto& b : bounded) {
    const auto [status, answer] = held.binding.invoke(held.binding.request("comment_on_task", b.payload));
    EXPECT_EQ(status, 400u);
    EXPECT_EQ(answer, (njson{{"success", false}, {"error", b.error}}));
  }
  // A command the bridge does not serve is refused under the bound agent too.
  const auto [unknown_status, unknown] = held.binding.invoke(held.binding.request("drop_all_tables", njson::object()));
  EXPECT_EQ(unknown_status, 400u);
  EXPECT_EQ(unknown, (njson{{"success", false}, {"error", "Unsupported Tessellar bridge command: drop_all_tables"}}));
  EXPECT_EQ(binding_count_lines(audit_log(), {"auth.audit", "action=bridge.invoke actor=" + agent +
                                                                " permission=none object=none outcome=denied"}),
            1);
  ok("stop_task_activity", {{"taskId", foreign}});
  release(held);
}

}  // namespace
