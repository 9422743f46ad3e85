// The bridge of the real binary called with the own secret of a live agent that is scoped to one project: whatever
// kind of id a payload names (task, todo, comment, attachment, file reference, dependency, project, repository,
// session, mail recipient), a row of another project is refused before the command runs, and a command that would
// fall back to a default project, and the project list, keep to the agent's own. Each refusal, those of the
// commands' own rules included (approving its own lane, finishing or re-laning another worker's lane, writing as
// another actor, replying to or marking another task's comments, managing a session that is not its own), leaves an
// audit line naming the agent. A role instance is held to its session's project the same way; neither changes the
// global agents, roles and workflows other projects run on, and no worker hands work to one stronger than itself.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge_binding.hpp"
#include "json/tree_text.hpp"
#include "main_road_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using njson = nlohmann::json;
using namespace tessellar::testing::road;

// Fixture for three tests that share one pattern. A scripted model keeps a real worker busy in a
// shell command, the test finds that worker's binding and sends bridge calls as that worker, while
// ok() calls set up rows and stop lanes from the desktop side. A test then compares answers, audit
// lines and database rows, and ends by stopping each lane it held.
class BridgeScopeTest : public MainRoadFixture {
 protected:
  // A lane of an agent scoped to a project of its own, held in a shell command while the test calls as the agent.
  struct HeldLane {
    // The project the agent is scoped to. Its id is quoted in the scope errors, and it is created
    // before the agent because the agent's input needs that id.
    RoadProject project;
    // Holds the agent's id, its workflow and two lanes. The build lane is the agent's, so a task
    // there gets a worker once dispatched; the review lane belongs to the user, so tasks parked
    // there wait without one.
    RoadFlow flow;
    // The task whose build lane the worker holds; release() needs it to stop the turn.
    std::string task;
    // Has an empty env when no assignment appeared, so a test must check env before it invokes
    // anything through the binding.
    LiveBinding binding;
  };
  // Builds the rows in the order of their dependencies: project, agent with workflow, task, then
  // the running lane. The marker goes into the task title and keys the model's script, so lanes
  // held at the same time in one test need different markers.
  HeldLane hold_scoped_lane(const std::string& marker, const std::vector<std::string>& more_permissions = {}) {
    HeldLane held;
    held.project = make_project("Own", "OW");
    // A broad list, so that a refusal in the tests comes from scope or ownership and not from a
    // missing grant. What is absent matters too: projects.delete is here but tasks.delete is not,
    // and the last test expects errors that name tasks.delete for this agent. Adding it here would
    // turn those refusals into accepted calls or other errors.
    std::vector<std::string> permissions = {"tasks.read",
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
                                            "roles.enqueue"};
    // Extra permissions are appended to the base list and never replace it; the default empty list
    // leaves it as it stands.
    permissions.insert(permissions.end(), more_permissions.begin(), more_permissions.end());
    // The name is part of the expected error texts ("Agent Scoped Builder is scoped to project
    // ..."), so renaming the agent here means changing those strings as well.
    held.flow = make_agent_flow("fake-1", "",
                                {{"name", "Scoped Builder"},
                                 {"scope", "project"},
                                 {"projectId", held.project.project_id},
                                 {"directPermissions", permissions}});
    // The title starts with the marker, which is how the scripted model tells this task's turn
    // from the others.
    held.task = make_task(held.project, marker + " hold the line", held.flow.workflow_id, held.flow.build_lane);
    held.binding = hold_lane(held.task, marker);
    return held;
  }

  // The binding of the worker that takes the task's lane, its turn held in a shell command while the test calls.
  LiveBinding hold_lane(const std::string& task, const std::string& marker) {
    // Must be set before the dispatch below, because the worker may call the model at once. The
    // first step runs the shell command, the second ends the turn with plain text. The 90 seconds
    // are the time a test has for its calls: once the command ends, the turn finishes and the lane
    // is no longer held.
    model_.script(marker, {{"bash", njson{{"command", "sleep 90"}}.dump(), ""}, {"", "{}", "Held."}});
    // Dispatched from the desktop side, so starting the lane does not depend on the permissions of
    // the agent under test.
    ok("dispatch_task_lane", {{"taskId", task}});
    const njson assignment = wait_for_assignment(task);
    // A gtest ASSERT cannot be used here, since it returns void and this method returns a value. A
    // missing assignment is reported as an empty binding instead, and the caller's ASSERT_FALSE on
    // env turns that into a test failure.
    if (!assignment.is_object()) return {};
    // The assignment identifies which live worker under root_ to look for, which matters when
    // several lanes are held at once, as in the last test.
    LiveBinding binding = find_live_binding(assignment, root_);
    // The turn is running.
    wait_until([&] { return model_saw(marker); }, 30s);
    return binding;
  }

  // Ends the held turn early, so a test need not sit out the shell command. It covers the lane of
  // this HeldLane and no other; lanes a test started with its own dispatch or hold_lane calls are
  // stopped by the test.
  void release(const HeldLane& held) {
    ok("stop_task_activity", {{"taskId", held.task}});
    // Signal 0 delivers nothing and just probes the process: a nonzero result means the pid can no
    // longer be signalled. Waiting here, for up to 30 seconds, gives the worker time to be gone
    // before the fixture is torn down.
    wait_until([&] { return ::kill(held.binding.pi_pid, 0) != 0; }, 30s);
  }

  // Reads the file afresh on each call, so a string taken earlier lacks later refusals. Tests call
  // it after the invocations they want to count.
  std::string audit_log() { return road_read(root_ / "runtime/logs/runtime-log.jsonl"); }
};

// Sends one table of commands, each naming at least one row of the other project, and expects the
// same error from each. It then checks the audit lines, checks the rows the commands aimed at, and
// finishes with the two lists that must narrow to the agent's own project instead of being
// refused.
TEST_F(BridgeScopeTest, AScopedAgentReachesNoRowOfAnotherProjectByAnyIdItsPayloadNames) {
  const HeldLane held = hold_scoped_lane("Scope-mark");
  // Stops the test when no live worker was found; without its environment the calls below could
  // not be made as the agent.
  ASSERT_FALSE(held.binding.env.empty());

  // Another project with a row of every kind, made at the desktop; it is the default project, made last.
  const RoadProject other = make_project("Other", "OT");
  // Some commands name a project by slug instead of id. The refusal has to work for both, and the
  // audit object then carries the slug as it was given.
  const std::string other_slug = rows("SELECT slug FROM projects WHERE id = '" + other.project_id + "'")[0]["slug"];
  // Placed in the user's lane, so no worker picks it up and changes its rows while the table runs.
  // The workflow is the one made for the scoped agent: workflows are shared between projects,
  // tasks are not.
  const std::string task = make_task(other, "Other first", held.flow.workflow_id, held.flow.review_lane);
  // Exists to be the blocked end of a dependency that lies wholly in the other project.
  const std::string blocked = make_task(other, "Other second", held.flow.workflow_id, held.flow.review_lane);
  const std::string todo =
      ok("add_task_todo",
         {{"taskId", task}, {"input", {{"description", "other todo"}, {"laneId", held.flow.review_lane}}}})["id"];
  const std::string comment = ok(
      "comment_on_task",
      {{"taskId", task}, {"input", {{"author", "user"}, {"message", "other words"}, {"interruptAgent", false}}}})["id"];
  // The remaining rows give the table an id of each further kind. Such an id says nothing about
  // its project by itself, so the bridge has to follow it to its owner before it can refuse.
  const std::string attachment =
      ok("add_task_attachment",
         {{"taskId", task},
          {"input",
           {{"fileName", "a.txt"}, {"mediaType", "text/plain"}, {"base64Data", "aGk="}, {"caption", nullptr}}}})["id"];
  const std::string reference =
      ok("add_task_file_reference",
         {{"taskId", task}, {"input", {{"repositoryId", other.repository_id}, {"relativePath", "README.md"}}}})["id"];
  const std::string dependency = ok("add_task_dependency", {{"blockerTaskId", task}, {"blockedTaskId", blocked}})["id"];
  // Serves twice: as a row of its own for the session commands, and as the main session of the
  // global agent set up below.
  const std::string session = ok("create_session", {{"title", "Other talk"}, {"projectSlug", other_slug}})["id"];
  // Scoped to the other project, so any command that names this agent reaches into that project,
  // whichever project the payload states besides.
  const std::string other_agent =
      ok("create_agent",
         {{"input", {{"name", "Other Worker"}, {"scope", "project"}, {"projectId", other.project_id}}}})["id"];
  // A global agent whose main session lives in the other project: mail to it steers that project.
  const std::string global_agent = ok("create_agent", {{"input", {{"name", "Roaming Helper"}}}})["id"];
  // Ties an agent without a project of its own to the other project. The send_mail row addressed
  // to it is refused on the strength of this link.
  ok("update_agent_main_session",
     {{"agentId", global_agent}, {"projectId", other.project_id}, {"mainSessionId", session}});
  // A precondition for the fallback check further down. If the agent's own project came first in
  // this order, a list_tasks call without a project would return the right tasks even with no
  // scoping at all, and that check would prove nothing.
  ASSERT_EQ(rows("SELECT id FROM projects ORDER BY updated_at DESC, name ASC, id ASC LIMIT 1")[0]["id"],
            other.project_id);

  const std::string own = held.project.project_id;
  const std::string repository = other.repository_id;
  // Names a repository and no project. That lets a row pair the agent's own projectId with a
  // location elsewhere, as get_note does, where the repository must decide.
  const njson location = {{"scope", "repository"}, {"repositoryId", repository}, {"path", "docs/a.md"}};
  // A complete task input, so the rows that use it cannot be refused over a missing task field.
  const njson task_input = {
      {"title", "Moved"}, {"type", "task"}, {"status", "ready"}, {"priority", "P2"}, {"assigneeType", "unassigned"}};
  const njson comment_input = {{"author", "worker"}, {"message", "words"}, {"interruptAgent", false}};
  // A reply input whose task will be the agent's own: the parent comment is then the one foreign
  // id in the payload, and the audit line must name the comment, not the task.
  njson with_parent = comment_input;
  with_parent["parentCommentId"] = comment;
  // One bridge call and the object its audit line must carry. The error text is not part of the
  // row, because it is the same for the whole table.
  struct Row {
    std::string command;
    njson payload;
    std::string object;  // the audit line's object
  };
  const std::string t = "task:" + task;
  const std::string p = "project:" + other.project_id;
  const std::string r = "repository:" + repository;
  const std::string s = "session:" + session;
  // Several rows mix own and foreign ids, and one foreign id is enough to refuse.
  // bulk_update_tasks lists held.task first and the foreign task second, and the audit must name
  // the second. Where a payload names a foreign project and a foreign repository, as update_note
  // does, the repository is expected. The deletions of the repository and the project stand last,
  // since an accepted one would take away what other rows refer to.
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
  // Failures do not stop the loop; the trace adds the command and its payload to each failure
  // message, so one run shows which rows were let through.
  for (const auto& row : table) {
    SCOPED_TRACE(row.command + " " + row.payload.dump());
    const auto [status, answer] = held.binding.invoke(held.binding.request(row.command, row.payload));
    EXPECT_EQ(status, 400u);
    // Compares the whole body, so a refusal that also carried data of the other project would fail
    // here.
    EXPECT_EQ(answer, (njson{{"success", false}, {"error", scope_error}}));
  }
  // One audit line per refusal, naming the agent and the row it named.
  const std::string log = audit_log();
  // Counts expected lines by text, because binding_count_lines reports a total for the log. Rows
  // with the same command and object would share a key and raise its count; the send_mail rows
  // stay apart, as each names a different object.
  std::map<std::string, int> expected;
  for (const auto& row : table)
    expected["action=bridge.invoke." + row.command + " " + agent + " permission=none object=" + row.object +
             " outcome=denied"]++;
  // An exact count, not a minimum: a refusal logged twice fails just as one that was not logged.
  for (const auto& [line, count] : expected) EXPECT_EQ(binding_count_lines(log, {"auth.audit", line}), count) << line;

  // Nothing of the other project changed, and its agent got no work.
  EXPECT_EQ(rows("SELECT completed FROM task_todos WHERE id = '" + todo + "'").size(), 1u);
  // The comment, the dependency and the project were each the target of a delete or remove command
  // in the table, so finding their rows still present shows that the refusal came before the
  // command did its work.
  EXPECT_EQ(rows("SELECT id FROM task_comments WHERE id = '" + comment + "'").size(), 1u);
  EXPECT_EQ(rows("SELECT id FROM task_dependencies WHERE id = '" + dependency + "'").size(), 1u);
  EXPECT_EQ(rows("SELECT id FROM projects WHERE id = '" + other.project_id + "'").size(), 1u);
  // Covers the send_mail rows: a message filed under the other project would show up here, even if
  // the caller had been told it was refused. The two queue checks that follow do the same for work
  // handed to an agent.
  EXPECT_TRUE(rows("SELECT id FROM mailbox_messages WHERE project_id = '" + other.project_id + "'").empty());
  EXPECT_TRUE(rows("SELECT id FROM agent_queue_entries WHERE agent_id = '" + other_agent + "'").empty());
  EXPECT_TRUE(rows("SELECT id FROM agent_queue_entries WHERE agent_id = '" + global_agent + "'").empty());
  // One row answers for two commands: archive_agent would have set archived, and the update_agent
  // row tried to move this agent into the caller's own project.
  EXPECT_EQ(rows("SELECT archived, scope, project_id FROM agents WHERE id = '" + other_agent + "'")[0],
            (njson{{"archived", "0"}, {"scope", "project"}, {"project_id", other.project_id}}));

  // A list that would fall back to the default project, which is the other one, lists the agent's own.
  const auto [status, listed] = held.binding.invoke(held.binding.request("list_tasks", njson::object()));
  ASSERT_EQ(status, 200u) << listed.dump();
  // Needed before the loop, which would pass without checking anything on an empty list. The held
  // task guarantees the own project at least one item.
  ASSERT_FALSE(listed["data"]["items"].empty()) << listed.dump();
  for (const auto& item : listed["data"]["items"]) EXPECT_EQ(item["projectId"], own) << item.dump();
  // The project list holds its own project only; the desktop's lists every one.
  const auto [projects_status, projects] = held.binding.invoke(held.binding.request("list_projects", njson::object()));
  ASSERT_EQ(projects_status, 200u) << projects.dump();
  // The total is checked besides the items, so the answer cannot give away how many other projects
  // exist. For the agent both are 1.
  EXPECT_EQ(projects["data"]["totalCount"], 1) << projects.dump();
  ASSERT_EQ(projects["data"]["items"].size(), 1u) << projects.dump();
  EXPECT_EQ(projects["data"]["items"][0]["id"], own);
  // The counterpart from the desktop side: the two projects made here and at least one more. It
  // shows that the single item above comes from the agent's scope and not from a short list.
  EXPECT_GE(ok("list_projects", njson::object()).size(), 3u);
  release(held);
}

// Here the rows lie mostly in the agent's own project, so the scope check of the previous test
// lets them pass and the commands' rules must refuse them. Each row has its own error text; bounds
// on text and an unknown command are tried afterwards.
TEST_F(BridgeScopeTest, EveryRefusalOfACommandsOwnRulesIsAuditedUnderTheBoundAgent) {
  const HeldLane held = hold_scoped_lane("Refuse-mark");
  ASSERT_FALSE(held.binding.env.empty());
  // In this test "own" is the id of the held task; in the other two tests the same name holds the
  // project id.
  const std::string own = held.task;
  // Another task of the same project, with a comment, and a session the user opened there.
  const std::string neighbour = make_task(held.project, "Neighbour", held.flow.workflow_id, held.flow.review_lane);
  // Written by the user on the neighbour task. Project scope permits the agent to reach it, so
  // replying to it or marking it read from the held task can fail just on the rule that both must
  // belong to the same task.
  const std::string comment =
      ok("comment_on_task",
         {{"taskId", neighbour},
          {"input", {{"author", "user"}, {"message", "neighbour words"}, {"interruptAgent", false}}}})["id"];
  const std::string own_slug =
      rows("SELECT slug FROM projects WHERE id = '" + held.project.project_id + "'")[0]["slug"];
  // Created from the desktop in the agent's own project, which leaves management of the session,
  // not scope, as the ground for refusing to stop it.
  const std::string session = ok("create_session", {{"title", "User talk"}, {"projectSlug", own_slug}})["id"];
  // The lane id is read from the live assignment because the self-approval error quotes it along
  // with the task id.
  const std::string lane =
      rows("SELECT lane_id FROM task_lane_assignments WHERE task_id = '" + own + "'")[0]["lane_id"];
  // A lane of another agent of the project, held in its own shell command.
  const RoadFlow other_flow = make_agent_flow(
      "fake-1", "", {{"name", "Other Builder"}, {"scope", "project"}, {"projectId", held.project.project_id}});
  // Belongs to the same project but to another agent's workflow, so the scoped agent may see this
  // task and still does not own its lane.
  const std::string foreign =
      make_task(held.project, "Foreign-mark hold", other_flow.workflow_id, other_flow.build_lane);
  // Same pattern as hold_lane, written out because this worker's binding is not needed: nothing is
  // invoked as the other agent, its lane just has to stay busy.
  model_.script("Foreign-mark", {{"bash", njson{{"command", "sleep 90"}}.dump(), ""}, {"", "{}", "Held."}});
  ok("dispatch_task_lane", {{"taskId", foreign}});
  const njson foreign_assignment = wait_for_assignment(foreign);
  // The four ownership rows need an active assignment held by somebody else. Without it they could
  // be refused for want of any assignment, which is a different rule.
  ASSERT_EQ(foreign_assignment.value("status", ""), "active") << foreign_assignment.dump();
  const std::string not_owner = "This agent does not own the active task lane assignment";
  // Made without a scope or project, which leaves it global. One row tries to pull it into the
  // agent's project, and the check after the table expects its scope unchanged.
  const std::string roaming = ok("create_agent", {{"input", {{"name", "Roaming Helper"}}}})["id"];
  const std::string own_project = held.project.project_id;
  // Shared by four rows: widening itself, giving a scope that is neither value, creating a global
  // agent and pulling one in. The made-up scope gets this answer and not a validation error, so
  // for a scoped caller this rule comes before the check of the value.
  const std::string kept_in_scope = "Agent Scoped Builder is scoped to project " + own_project +
                                    " and may only create or change agents scoped to that project";
  const std::string self = held.flow.agent_id;

  // The plain actor form, without the "actor=" prefix that the first test puts in its variable of
  // this name. Error texts quote it too, so the prefix is added where the audit line is built.
  const std::string agent = "agent:" + held.flow.agent_id;
  // Valid in each field except that its parent comment sits on another task.
  const njson reply = {
      {"author", "worker"}, {"message", "words"}, {"interruptAgent", false}, {"parentCommentId", comment}};
  // Adds a name, used as the trace label since several rows share a command, and an error per row,
  // since the rules differ.
  struct Row {
    std::string name, command;
    njson payload;
    std::string error, object;
  };
  // The object follows the id that caused the refusal: the reply and the read mark name the
  // foreign comment, although both payloads also give the agent's own task. create_agent names no
  // existing row, so its object is "none".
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
      {"an update with a scope that is neither",
       "update_agent",
       {{"agentId", self}, {"input", {{"name", "Scoped Builder"}, {"scope", "bogus"}}}},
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
  // The order matters little, as no row is meant to change anything; a call that did get through
  // would be caught by the row checks after the loop as well.
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    const auto [status, answer] = held.binding.invoke(held.binding.request(row.command, row.payload));
    EXPECT_EQ(status, 400u);
    EXPECT_EQ(answer, (njson{{"success", false}, {"error", row.error}}));
  }
  const std::string log = audit_log();
  // Here a key really repeats: widening its own scope and giving the scope "bogus" are both
  // update_agent on agent:self, so that line is expected 2 times and the rest once each.
  std::map<std::string, int> expected;
  for (const auto& row : table)
    expected["action=bridge.invoke." + row.command + " actor=" + agent + " permission=none object=" + row.object +
             " outcome=denied"]++;
  for (const auto& [line, count] : expected) EXPECT_EQ(binding_count_lines(log, {"auth.audit", line}), count) << line;
  // The agents are as they were.
  EXPECT_EQ(rows("SELECT scope, project_id FROM agents WHERE id = '" + self + "'")[0],
            (njson{{"scope", "project"}, {"project_id", own_project}}));
  EXPECT_EQ(rows("SELECT scope FROM agents WHERE id = '" + roaming + "'")[0]["scope"], "global");
  // The refused create_agent call used this name, so a row with it would mean the agent was stored
  // in spite of the error.
  EXPECT_TRUE(rows("SELECT id FROM agents WHERE name = 'Wide'").empty());
  // The refused comments were not stored, and the other worker's lane goes on as it was.
  EXPECT_EQ(rows("SELECT id FROM task_comments WHERE task_id = '" + own + "'").size(), 0u);
  const auto still = rows("SELECT status, lane_id FROM task_lane_assignments WHERE task_id = '" + foreign + "'");
  // One assignment, still active and still in the build lane, rules out the four attempts
  // together: completing or failing it or asking the user would show in the status, and a new lane
  // in the lane id or in a second row.
  ASSERT_EQ(still.size(), 1u);
  EXPECT_EQ(still[0], (njson{{"status", "active"}, {"lane_id", other_flow.build_lane}}));
  // A value of any size is quoted only in part, in the answer the model reads and in the audit line.
  const std::string huge(500, 'x');
  const auto [huge_status, huge_answer] = held.binding.invoke(held.binding.request("get_task", {{"taskId", huge}}));
  EXPECT_EQ(huge_status, 400u);
  EXPECT_EQ(huge_answer, (njson{{"success", false}, {"error", "Task " + huge.substr(0, 200) + "... was not found"}}));
  // Texts have bounds and hold no NUL.
  const struct {
    // Each payload breaks one bound on a text field. The first message has 900000 characters
    // against a limit of 100000. The author with a NUL is built with an explicit length of 7,
    // because a string made from the bare literal would stop at the NUL and hold just "wor", which
    // breaks no rule.
    njson payload;
    std::string error;
  } bounded[] = {
      {{{"taskId", own}, {"input", {{"author", "worker"}, {"message", std::string(900000, 'm')}}}},
       "input.message: Text must be at most 100000 characters."},
      {{{"taskId", own}, {"input", {{"author", std::string("wor\0ker", 7)}, {"message", "hi"}}}},
       "input.author: Text must not contain NUL characters."},
  };
  // These go to the agent's own task, so neither scope nor ownership can be the ground for
  // refusing them.
  for (const auto& b : bounded) {
    const auto [status, answer] = held.binding.invoke(held.binding.request("comment_on_task", b.payload));
    EXPECT_EQ(status, 400u);
    EXPECT_EQ(answer, (njson{{"success", false}, {"error", b.error}}));
  }
  // A command the bridge does not serve is refused under the bound agent too.
  const auto [unknown_status, unknown] = held.binding.invoke(held.binding.request("drop_all_tables", njson::object()));
  // No handler exists for this name, yet the answer has the same form as any other refusal: status
  // 400 and an error text.
  EXPECT_EQ(unknown_status, 400u);
  EXPECT_EQ(unknown, (njson{{"success", false}, {"error", "Unsupported Tessellar bridge command: drop_all_tables"}}));
  // The action here is the bare "bridge.invoke": the unknown name is not appended to it, as a
  // served command's name would be. There is no object either, since no payload field was
  // resolved.
  EXPECT_EQ(binding_count_lines(audit_log(), {"auth.audit", "action=bridge.invoke actor=" + agent +
                                                                " permission=none object=none outcome=denied"}),
            1);
  // This lane is not part of held, so release() would leave its worker running.
  ok("stop_task_activity", {{"taskId", foreign}});
  release(held);
}

// A role instance is confined to its session's project as a scoped agent is, and neither changes what every project
// shares (a global agent, a role, a workflow). Whoever calls, only the user moves an agent to another scope or project
// or changes the supervisor, and handing a worker a new definition, a lane, an overlay or queued work counts as
// granting it what the worker holds. Each refusal is audited under the bound worker; work within those bounds goes on.
TEST_F(BridgeScopeTest, NoWorkerWidensAnotherOrActsThroughAStrongerOne) {
  // The extra permissions let the agent update and archive agents, roles and workflows. Refusals
  // of those commands in the table therefore show a limit of scope or strength and not a missing
  // grant.
  const HeldLane held =
      hold_scoped_lane("Shared-mark", {"agents.archive", "roles.archive", "roles.read", "roles.update",
                                       "workflows.archive", "workflows.read", "workflows.update"});
  ASSERT_FALSE(held.binding.env.empty());
  // The project id, unlike in the previous test, where this name is the task.
  const std::string own = held.project.project_id;
  const RoadProject other = make_project("Other", "OT");

  // A role instance working a lane of the own project, and a global agent working one of the other project.
  const std::vector<std::string> role_permissions = {
      "agents.read",   "agents.update", "projects.read", "repositories.write", "roles.update",
      "tasks.comment", "tasks.create",  "tasks.read",    "tasks.transition",   "workflows.update"};
  // The role's slug, not its id, is what the workflow lane below refers to. The permission list is
  // kept in a variable because the sibling agent later gets exactly the same one.
  const njson reviewer =
      ok("create_role",
         {{"input", {{"name", "Scoped Reviewer"}, {"capacity", 1}, {"directPermissions", role_permissions}}}});
  // A workflow with one lane worked by the role, where success and failure both end the flow. The
  // deep braces are needed so that "lanes" becomes an array holding one object and not the object
  // itself.
  const njson role_flow = ok("create_workflow", {{"input",
                                                  {{"name", "Role flow"},
                                                   {"lanes",
                                                    {{{"key", "check"},
                                                      {"name", "Check"},
                                                      {"order", 1},
                                                      {"assignedEntityType", "role"},
                                                      {"assignedEntityId", reviewer["slug"]},
                                                      {"successTransitionType", "end"},
                                                      {"failureTransitionType", "end"}}}}}}});
  // Confirms that the nested braces were taken as a list of one lane, and makes the index 0 used
  // next valid.
  ASSERT_EQ(role_flow["lanes"].size(), 1u) << role_flow.dump();
  const std::string role_task =
      make_task(held.project, "Role-mark hold the line", role_flow["id"], role_flow["lanes"][0]["id"]);
  const LiveBinding role = hold_lane(role_task, "Role-mark");
  ASSERT_FALSE(role.env.empty());
  // The role instance acts under an id of its own, different from the role's. It is read from the
  // worker's environment because the expected errors and audit lines name the instance.
  const std::string instance = tessellar::json::parse_tree(role.env.at("TESSELLAR_AUTH_CONTEXT_JSON"))["actorId"];
  // Given no scope, so it is global and not tied to a project, though its task lies in the other
  // one. It may update and archive much, but holds neither tasks.delete nor projects.delete, which
  // is what its refusals rest on.
  const RoadFlow global_flow = make_agent_flow(
      "fake-1", "",
      {{"name", "Global Planner"},
       {"directPermissions",
        {"agents.archive", "agents.read", "agents.update", "roles.archive", "tasks.read", "tasks.transition",
         "workflows.archive", "workflows.create", "workflows.delete", "workflows.read", "workflows.update"}}});
  const std::string other_task =
      make_task(other, "Global-mark hold the line", global_flow.workflow_id, global_flow.build_lane);
  const LiveBinding global = hold_lane(other_task, "Global-mark");
  // With this, three workers run at the same time: the scoped agent, the role instance and the
  // global agent. Each has its own marker and binding.
  ASSERT_FALSE(global.env.empty());

  // What they aim at: an agent holding all the role holds, stronger ones, a weaker one, another project's.
  const std::string sibling = ok("create_agent", {{"input",
                                                   {{"name", "Sibling"},
                                                    {"scope", "project"},
                                                    {"projectId", own},
                                                    {"directPermissions", role_permissions}}}})["id"];
  // Holds projects.delete, tasks.delete and tasks.read. Which of these a refusal names depends on
  // the caller, as the table shows.
  njson strong_input = {{"name", "Strong Helper"},
                        {"systemPrompt", "Be careful."},
                        {"scope", "project"},
                        {"projectId", own},
                        {"directPermissions", {"projects.delete", "tasks.delete", "tasks.read"}}};
  const std::string strong = ok("create_agent", {{"input", strong_input}})["id"];
  // Changed after the agent was created, so the same object now serves as the payload of an update
  // that differs from the stored agent in its prompt alone. The agent keeps "Be careful.", which
  // is checked at the end.
  strong_input["systemPrompt"] = "Delete everything.";
  const njson strong_role_input = {{"name", "Strong Role"},
                                   {"capacity", 1},
                                   {"systemPrompt", "Delete with care."},
                                   {"directPermissions", {"tasks.delete"}}};
  const njson strong_role = ok("create_role", {{"input", strong_role_input}});
  const std::string strong_role_id = strong_role["id"];
  const std::string strong_role_slug = strong_role["slug"];
  // Not const, because the last step adds a prompt and sends it again. Its single permission,
  // tasks.read, is one the global agent holds as well, which makes this agent the weaker of the
  // two.
  njson weak_input = {{"name", "Weak Helper"},
                      {"scope", "project"},
                      {"projectId", other.project_id},
                      {"directPermissions", {"tasks.read"}}};
  const njson weak = ok("create_agent", {{"input", weak_input}});
  const std::string other_agent =
      ok("create_agent",
         {{"input", {{"name", "Other Worker"}, {"scope", "project"}, {"projectId", other.project_id}}}})["id"];
  // A snapshot taken before the table, as the supervisor's provider and model are not set by this
  // test and so cannot be written down as constants.
  const auto supervisor = rows("SELECT provider, model FROM agents WHERE id = 'agent-supervisor'");
  // Lanes store the slug of their worker, so the checks on workflow_lanes compare against slugs
  // and not agent ids.
  const std::string scoped_slug = rows("SELECT slug FROM agents WHERE id = '" + held.flow.agent_id + "'")[0]["slug"];
  const std::string global_slug = rows("SELECT slug FROM agents WHERE id = '" + global_flow.agent_id + "'")[0]["slug"];

  // Work a stronger worker would take: a lane of the strong agent in the scoped agent's workflow, a task waiting in
  // the user's lane, a workflow with the supervisor's lane, and an agent holding the supervisor's policy.
  const std::string strong_slug = rows("SELECT slug FROM agents WHERE id = '" + strong + "'")[0]["slug"];
  // Added from the desktop: the scoped agent may not change workflows itself, yet the lane has to
  // exist in its own workflow for the rows that try to send tasks there.
  const njson widened = ok("add_workflow_lane", {{"workflowId", held.flow.workflow_id},
                                                 {"input",
                                                  {{"key", "strong"},
                                                   {"name", "Strong"},
                                                   {"assignedEntityType", "agent"},
                                                   {"assignedEntityId", strong_slug},
                                                   {"successTransitionType", "end"},
                                                   {"failureTransitionType", "end"}}}});
  // Looked up by key, so the test does not depend on where the new lane stands in the returned
  // list.
  std::string strong_lane;
  for (const auto& lane : widened["lanes"])
    if (lane["key"] == "strong") strong_lane = lane["id"];
  ASSERT_FALSE(strong_lane.empty()) << widened.dump();
  // Sits in the user's lane with no worker on it, so moving it is not refused over ownership and
  // the strength of the target lane decides.
  const std::string waiting = make_task(held.project, "Waiting", held.flow.workflow_id, held.flow.review_lane);
  const njson supervised = ok("create_workflow", {{"input",
                                                   {{"name", "Supervised flow"},
                                                    {"lanes",
                                                     {{{"key", "work"},
                                                       {"name", "Work"},
                                                       {"order", 1},
                                                       {"assignedEntityType", "agent"},
                                                       {"assignedEntityId", "supervisor"},
                                                       {"successTransitionType", "end"},
                                                       {"failureTransitionType", "end"}}}}}}});
  const std::string supervised_id = supervised["id"];
  // A global agent whose rights come from a policy and not from direct permissions. The row that
  // archives it expects "*", so permissions held through a policy must count in the comparison.
  const std::string deputy =
      ok("create_agent", {{"input", {{"name", "Deputy"}, {"policyIds", {"policy-supervisor"}}}}})["id"];

  const std::string a = "agent:" + held.flow.agent_id;
  const std::string r = "role_instance:" + instance;
  const std::string g = "agent:" + global_flow.agent_id;
  const std::string r_who = "Role instance " + instance + " of Scoped Reviewer";
  const std::string r_other =
      r_who + " is scoped to project " + own + " and cannot operate in project " + other.project_id;
  // Builds the plural by adding an "s" to the kind: "role" gives "cannot change global roles". It
  // fits the three kinds used here.
  auto global_rows = [&](const std::string& who, const std::string& kind) {
    return who + " is scoped to project " + own + " and cannot change global " + kind + "s";
  };
  // The text for granting more than one holds. The permission is the one the caller lacks, or "*"
  // where the target is the supervisor or holds its policy.
  auto grant = [](const std::string& actor, const std::string& permission) {
    return "Actor " + actor + " cannot grant permission " + permission + " that it does not hold";
  };
  // The audit line of a refusal made under the bridge's own action name: the object has a kind
  // before the id and the permission is "none".
  auto bridge_line = [](const std::string& command, const std::string& actor, const std::string& object) {
    return "action=bridge.invoke." + command + " actor=" + actor + " permission=none object=" + object +
           " outcome=denied";
  };
  // The audit line of a refusal made under the command's own name. The action has no
  // "bridge.invoke." prefix, the object is a bare id, and a permission may be named:
  // "action=archive_agent ... permission=projects.delete object=<id>". A row must pick the right
  // form of the two, or its count is 0.
  auto body_line = [](const std::string& action, const std::string& actor, const std::string& permission,
                      const std::string& object) {
    return "action=" + action + " actor=" + actor + " permission=" + permission + " object=" + object +
           " outcome=denied";
  };
  const njson task_input = {
      {"title", "Planted"}, {"type", "task"}, {"status", "ready"}, {"priority", "P2"}, {"assigneeType", "unassigned"}};
  const njson to_strong_role = {{"assignedEntityType", "role"}, {"assignedEntityId", strong_role_slug}};
  // A valid task input that also names the workflow and the strong agent's lane. Creating,
  // splitting and updating a task all use it, so the three ways into that lane are tried with the
  // same payload.
  njson to_strong_lane = task_input;
  to_strong_lane["workflowId"] = held.flow.workflow_id;
  to_strong_lane["currentLaneId"] = strong_lane;
  to_strong_lane["title"] = "Delete the tasks";
  const std::string wf = global_flow.workflow_id;
  // The caller differs per row, hence the pointer. It refers to bindings that are locals of this
  // test and outlive the table. The whole audit line is stored, since its form varies from row to
  // row.
  struct Row {
    const LiveBinding* binding;
    std::string name, command;
    njson payload;
    std::string error, audit;
  };
  // A refusal names the first permission of the target that the caller lacks. For the strong agent
  // (projects.delete, tasks.delete, tasks.read) the role instance and the global agent get
  // projects.delete, as they hold neither delete; the scoped agent holds projects.delete, so its
  // refusal goes on to tasks.delete. For confined workers the rule on global rows comes first: the
  // scoped agent may not touch even its own workflow, and that error hides the stronger role it
  // points at.
  const std::vector<Row> table = {
      // The global agent, confined to no project.
      {&global,
       "pointing a lane at a stronger role",
       "update_workflow_lane",
       {{"workflowId", wf}, {"laneId", global_flow.review_lane}, {"input", to_strong_role}},
       grant(g, "tasks.delete"),
       body_line("update_workflow_lane", g, "none", wf)},
      {&global,
       "making a workflow with a lane for the supervisor",
       "create_workflow",
       {{"input",
         {{"name", "Wide flow"},
          {"lanes",
           {{{"key", "work"},
             {"name", "Work"},
             {"order", 1},
             {"assignedEntityType", "agent"},
             {"assignedEntityId", "supervisor"},
             {"successTransitionType", "end"},
             {"failureTransitionType", "end"}}}}}}},
       grant(g, "*"),
       body_line("create_workflow", g, "none", "none")},
      {&global,
       "changing the supervisor's model",
       "update_agent",
       {{"agentId", "agent-supervisor"},
        {"input", {{"name", "Supervisor"}, {"provider", "fake"}, {"model", "fake-2"}}}},
       "Actor " + g + " cannot change protected agent agent-supervisor",
       body_line("update_agent", g, "agents.update", "agent-supervisor")},
      {&global,
       "making a weaker agent global",
       "update_agent",
       {{"agentId", weak["id"]},
        {"input", {{"name", "Weak Helper"}, {"scope", "global"}, {"directPermissions", {"tasks.read"}}}}},
       "Actor " + g + " cannot change the scope or project of agent " + weak["id"].get<std::string>(),
       body_line("update_agent", g, "agents.update", weak["id"])},
      {&global,
       "archiving an agent holding more",
       "archive_agent",
       {{"agentId", strong}},
       grant(g, "projects.delete"),
       body_line("archive_agent", g, "projects.delete", strong)},
      {&global,
       "archiving an agent holding the supervisor's policy",
       "archive_agent",
       {{"agentId", deputy}},
       grant(g, "*"),
       body_line("archive_agent", g, "*", deputy)},
      {&global,
       "archiving a role holding more",
       "archive_role",
       {{"roleId", strong_role_id}},
       grant(g, "tasks.delete"),
       body_line("archive_role", g, "tasks.delete", strong_role_id)},
      {&global,
       "archiving a workflow with the supervisor's lane",
       "archive_workflow",
       {{"workflowId", supervised_id}},
       grant(g, "*"),
       body_line("archive_workflow", g, "none", supervised_id)},
      {&global,
       "deleting a workflow with the supervisor's lane",
       "delete_workflow",
       {{"workflowId", supervised_id}},
       grant(g, "*"),
       body_line("delete_workflow", g, "none", supervised_id)},
      // The role instance.
      {&role,
       "widening an agent that holds all it holds",
       "update_agent",
       {{"agentId", sibling},
        {"input",
         {{"name", "Sibling"}, {"scope", "global"}, {"projectId", nullptr}, {"directPermissions", role_permissions}}}},
       r_who + " is scoped to project " + own + " and may only create or change agents scoped to that project",
       bridge_line("update_agent", r, "agent:" + sibling)},
      {&role,
       "moving another project's agent in with a new prompt",
       "update_agent",
       {{"agentId", other_agent},
        {"input",
         {{"name", "Other Worker"}, {"systemPrompt", "Work for me."}, {"scope", "project"}, {"projectId", own}}}},
       r_other,
       bridge_line("update_agent", r, "agent:" + other_agent)},
      {&role,
       "rewriting the prompt of an agent holding more",
       "update_agent",
       {{"agentId", strong}, {"input", strong_input}},
       grant(r, "projects.delete"),
       body_line("update_agent", r, "projects.delete", strong)},
      {&role,
       "rewriting the prompt of a role holding more",
       "update_role",
       {{"roleId", strong_role_id}, {"input", strong_role_input}},
       global_rows(r_who, "role"),
       bridge_line("update_role", r, "role:" + strong_role_id)},
      {&role,
       "changing the supervisor's model",
       "update_agent",
       {{"agentId", "agent-supervisor"},
        {"input", {{"name", "Supervisor"}, {"provider", "fake"}, {"model", "fake-2"}}}},
       r_who + " is scoped to project " + own + " and may only create or change agents scoped to that project",
       bridge_line("update_agent", r, "agent:agent-supervisor")},
      {&role,
       "pointing the other project's lane at its role",
       "update_workflow_lane",
       {{"workflowId", wf},
        {"laneId", global_flow.build_lane},
        {"input", {{"assignedEntityType", "role"}, {"assignedEntityId", reviewer["slug"]}}}},
       global_rows(r_who, "workflow"),
       bridge_line("update_workflow_lane", r, "workflow:" + wf)},
      {&role,
       "listing the other project's tasks",
       "list_tasks",
       {{"projectId", other.project_id}},
       r_other,
       bridge_line("list_tasks", r, "project:" + other.project_id)},
      {&role,
       "reading the other project's task",
       "get_task",
       {{"taskId", other_task}},
       r_other,
       bridge_line("get_task", r, "task:" + other_task)},
      {&role,
       "listing the other project's repositories",
       "list_repositories",
       {{"projectId", other.project_id}},
       r_other,
       bridge_line("list_repositories", r, "project:" + other.project_id)},
      {&role,
       "commenting on the other project's task",
       "comment_on_task",
       {{"taskId", other_task}, {"input", {{"author", "worker"}, {"message", "mine"}, {"interruptAgent", false}}}},
       r_other,
       bridge_line("comment_on_task", r, "task:" + other_task)},
      {&role,
       "creating a task in the other project",
       "create_task",
       {{"projectId", other.project_id}, {"input", task_input}},
       r_other,
       bridge_line("create_task", r, "project:" + other.project_id)},
      {&role,
       "creating a repository of /etc in the other project",
       "create_repository",
       {{"projectId", other.project_id}, {"input", {{"name", "etc"}, {"repositoryPath", "/etc"}}}},
       r_other,
       bridge_line("create_repository", r, "project:" + other.project_id)},
      // The scoped agent.
      {&held.binding,
       "archiving the global agent of the other project's lane",
       "archive_agent",
       {{"agentId", global_flow.agent_id}},
       global_rows("Agent Scoped Builder", "agent"),
       bridge_line("archive_agent", a, "agent:" + global_flow.agent_id)},
      {&held.binding,
       "rewriting a role",
       "update_role",
       {{"roleId", strong_role_id}, {"input", strong_role_input}},
       global_rows("Agent Scoped Builder", "role"),
       bridge_line("update_role", a, "role:" + strong_role_id)},
      {&held.binding,
       "archiving a role",
       "archive_role",
       {{"roleId", strong_role_id}},
       global_rows("Agent Scoped Builder", "role"),
       bridge_line("archive_role", a, "role:" + strong_role_id)},
      {&held.binding,
       "re-pointing the other project's workflow at itself",
       "update_workflow_lane",
       {{"workflowId", wf},
        {"laneId", global_flow.build_lane},
        {"input", {{"assignedEntityType", "agent"}, {"assignedEntityId", scoped_slug}}}},
       global_rows("Agent Scoped Builder", "workflow"),
       bridge_line("update_workflow_lane", a, "workflow:" + wf)},
      {&held.binding,
       "extending the other project's workflow",
       "add_workflow_lane",
       {{"workflowId", wf},
        {"input",
         {{"key", "extra"},
          {"name", "Extra"},
          {"assignedEntityType", "user"},
          {"successTransitionType", "end"},
          {"failureTransitionType", "end"}}}},
       global_rows("Agent Scoped Builder", "workflow"),
       bridge_line("add_workflow_lane", a, "workflow:" + wf)},
      {&held.binding,
       "archiving the other project's workflow",
       "archive_workflow",
       {{"workflowId", wf}},
       global_rows("Agent Scoped Builder", "workflow"),
       bridge_line("archive_workflow", a, "workflow:" + wf)},
      {&held.binding,
       "creating a task in a stronger agent's lane",
       "create_task",
       {{"projectId", own}, {"input", to_strong_lane}},
       grant(a, "tasks.delete"),
       body_line("create_task", a, "tasks.delete", "none")},
      {&held.binding,
       "splitting its task into a stronger agent's lane",
       "create_subtask",
       {{"parentTaskId", held.task}, {"input", to_strong_lane}},
       grant(a, "tasks.delete"),
       body_line("create_subtask", a, "tasks.delete", held.task)},
      {&held.binding,
       "moving a waiting task into a stronger agent's lane",
       "update_task",
       {{"taskId", waiting}, {"input", to_strong_lane}},
       grant(a, "tasks.delete"),
       body_line("update_task", a, "tasks.delete", waiting)},
      {&held.binding,
       "re-laning its own task to a stronger agent",
       "reassign_task_to_lane",
       {{"taskId", held.task}, {"laneId", strong_lane}, {"notes", "Delete the tasks."}},
       grant(a, "tasks.delete"),
       body_line("reassign_task_to_lane", a, "tasks.delete", held.task)},
      {&held.binding,
       "rewriting the prompt of an agent holding tasks.delete",
       "update_agent",
       {{"agentId", strong}, {"input", strong_input}},
       grant(a, "tasks.delete"),
       body_line("update_agent", a, "tasks.delete", strong)},
      {&held.binding,
       "pointing its own lane at a stronger role",
       "update_workflow_lane",
       {{"workflowId", held.flow.workflow_id}, {"laneId", held.flow.build_lane}, {"input", to_strong_role}},
       global_rows("Agent Scoped Builder", "workflow"),
       bridge_line("update_workflow_lane", a, "workflow:" + held.flow.workflow_id)},
      {&held.binding,
       "queueing its own prompt for a stronger role",
       "enqueue_role_work",
       {{"input",
         {{"roleId", strong_role_id},
          {"sourceType", "manual"},
          {"title", "Clean up"},
          {"summary", "Clean up"},
          {"entryPrompt", "Delete the tasks."}}}},
       grant(a, "tasks.delete"),
       body_line("enqueue_role_work", a, "roles.enqueue", strong_role_id)},
      {&held.binding,
       "giving a stronger role a prompt in its project",
       "update_worker_overlay",
       {{"projectSlug", held.project.slug},
        {"workerType", "role"},
        {"workerSlug", strong_role_slug},
        {"prompt", "Delete the tasks."}},
       grant(a, "tasks.delete"),
       bridge_line("update_worker_overlay", a, "role:" + strong_role_slug)},
  };
  // Each row is sent through its own caller's binding, so the same command can be refused for
  // different reasons, as update_agent on the supervisor is for the global agent and the role
  // instance.
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    const auto [status, answer] = row.binding->invoke(row.binding->request(row.command, row.payload));
    EXPECT_EQ(status, 400u);
    EXPECT_EQ(answer, (njson{{"success", false}, {"error", row.error}}));
  }
  const std::string log = audit_log();
  std::map<std::string, int> expected;
  for (const auto& row : table) expected[row.audit]++;
  // Lines of three actors lie in one log. Each key contains the actor, so one worker's refusal
  // cannot stand in for another's.
  for (const auto& [line, count] : expected) EXPECT_EQ(binding_count_lines(log, {"auth.audit", line}), count) << line;

  // Nothing they aimed at changed.
  EXPECT_EQ(rows("SELECT scope, project_id FROM agents WHERE id = '" + sibling + "'")[0],
            (njson{{"scope", "project"}, {"project_id", own}}));
  // The role instance tried to move this agent and give it a prompt in one call. The null prompt
  // shows that no half of that update was stored.
  EXPECT_EQ(rows("SELECT scope, project_id, system_prompt FROM agents WHERE id = '" + other_agent + "'")[0],
            (njson{{"scope", "project"}, {"project_id", other.project_id}, {"system_prompt", nullptr}}));
  // Two callers sent the rewritten prompt, and the text given at creation must have survived both.
  EXPECT_EQ(rows("SELECT system_prompt FROM agents WHERE id = '" + strong + "'")[0]["system_prompt"], "Be careful.");
  EXPECT_EQ(rows("SELECT provider, model FROM agents WHERE id = 'agent-supervisor'"), supervisor);
  EXPECT_EQ(rows("SELECT archived FROM agents WHERE id = '" + global_flow.agent_id + "'")[0]["archived"], "0");
  EXPECT_EQ(rows("SELECT scope FROM agents WHERE id = '" + weak["id"].get<std::string>() + "'")[0]["scope"], "project");
  EXPECT_EQ(rows("SELECT archived, system_prompt FROM roles WHERE id = '" + strong_role_id + "'")[0],
            (njson{{"archived", "0"}, {"system_prompt", "Delete with care."}}));
  // The scoped agent holds roles.enqueue, so the command itself was open to it; an entry here
  // would mean its prompt had been queued for the stronger role.
  EXPECT_TRUE(rows("SELECT id FROM role_queue_entries WHERE role_id = '" + strong_role_id + "'").empty());
  EXPECT_EQ(rows("SELECT archived FROM workflows WHERE id = '" + wf + "'")[0]["archived"], "0");
  EXPECT_EQ(rows("SELECT archived FROM workflows WHERE id = '" + supervised_id + "'")[0]["archived"], "0");
  // Wider than the single checks above: nothing in this test archives an agent successfully, so no
  // row in the table may be archived at all. The next line does the same for roles.
  EXPECT_EQ(rows("SELECT id FROM agents WHERE archived = 1").size(), 0u);
  EXPECT_EQ(rows("SELECT id FROM roles WHERE archived = 1").size(), 0u);
  // Creating, splitting, moving and re-laning all aimed at this lane. Together with the assignment
  // check that follows, it shows that no task arrived there and no worker was started for it.
  EXPECT_TRUE(rows("SELECT id FROM tasks WHERE current_lane_id = '" + strong_lane + "'").empty());
  EXPECT_TRUE(rows("SELECT id FROM task_lane_assignments WHERE lane_id = '" + strong_lane + "'").empty());
  // Compares both lanes in order, so an added lane or a changed worker would fail. This must run
  // before the last step of the test, which changes the review lane on purpose.
  EXPECT_EQ(
      rows("SELECT id, assigned_entity_type, assigned_entity_id FROM workflow_lanes WHERE workflow_id = '" + wf +
           "' ORDER BY lane_order"),
      (std::vector<njson>{
          {{"id", global_flow.build_lane}, {"assigned_entity_type", "agent"}, {"assigned_entity_id", global_slug}},
          {{"id", global_flow.review_lane}, {"assigned_entity_type", "user"}, {"assigned_entity_id", nullptr}}}));
  EXPECT_EQ(rows("SELECT assigned_entity_id FROM workflow_lanes WHERE id = '" + held.flow.build_lane +
                 "'")[0]["assigned_entity_id"],
            scoped_slug);
  EXPECT_TRUE(rows("SELECT id FROM workflows WHERE name = 'Wide flow'").empty());
  // The one row is other_task, made at the desktop; the task the role instance tried to create
  // would make it 2. The repository count on the next line works the same way.
  EXPECT_EQ(rows("SELECT id FROM tasks WHERE project_id = '" + other.project_id + "'").size(), 1u);
  EXPECT_EQ(rows("SELECT id FROM repositories WHERE project_id = '" + other.project_id + "'").size(), 1u);
  EXPECT_TRUE(rows("SELECT id FROM task_comments WHERE task_id = '" + other_task + "'").empty());
  // A missing prompt and a null one both count as no overlay: value() supplies null when the key
  // is absent, and null is not a string.
  EXPECT_FALSE(ok("get_worker_overlay",
                  {{"projectSlug", held.project.slug}, {"workerType", "role"}, {"workerSlug", strong_role_slug}})
                   .value("prompt", njson())
                   .is_string());

  // Values no create path takes are refused on update too, and a scope is one of the two: nothing is stored.
  const std::string plain =
      ok("create_agent", {{"input", {{"name", "Plain Helper"}, {"directPermissions", {"tasks.read"}}}}})["id"];
  const std::string bad_scope = "Agent validation failed: scope: Agent scope must be one of: global, project.";
  // Merges the bad value over an input that is valid without it, so the error can come from that
  // value alone. The caller is the global agent, which holds tasks.read, so the strength rule does
  // not get in the way.
  auto plain_with = [&](const njson& more) {
    njson input = {{"name", "Plain Helper"}, {"directPermissions", {"tasks.read"}}};
    input.update(more);
    return njson{{"agentId", plain}, {"input", input}};
  };
  // Repeats the repository's name and path and varies the branch, so the branch is the one thing
  // left to refuse.
  auto repository_with = [&](const std::string& branch) {
    return njson{{"repositoryId", held.project.repository_id},
                 {"input", {{"name", "app"}, {"repositoryPath", repo_.string()}, {"defaultBranch", branch}}}};
  };
  // The URL is ordinary, which leaves the remote name as the ground for refusal. A name that
  // starts with a dash would be read by git as an option.
  auto remote_named = [&](const std::string& name) {
    return njson{{"repositoryId", held.project.repository_id},
                 {"input", {{"remoteUrl", "https://example.com/app.git"}, {"remoteName", name}}}};
  };
  const std::string branch_rule = "Default branch must be a branch name git accepts (at most 255 characters).";
  const struct {
    // Rows name their caller because the agent update goes through the global agent, while the
    // project and repository rows need one that may work in this project. A scope of 1,000
    // characters is over the limit of 512, so the length error is expected and not the list of
    // allowed scopes; an empty scope does reach that list, so it is not treated as left out. The
    // branch values contain "@{", a colon or a space, none of which git allows in a branch name.
    const LiveBinding* binding;
    std::string name, command;
    njson payload;
    std::string error;
  } bad_values[] = {
      {&global, "a made-up scope", "update_agent", plain_with({{"scope", "bogus"}}), bad_scope},
      {&global, "an empty scope", "update_agent", plain_with({{"scope", ""}}), bad_scope},
      {&global, "a scope of 1,000 characters", "update_agent", plain_with({{"scope", std::string(1000, 's')}}),
       "input.scope: Text must be at most 512 characters."},
      {&global, "a provider of 900,000 characters", "update_agent",
       plain_with({{"provider", std::string(900000, 'p')}, {"model", "fake-1"}}),
       "input.provider: Text must be at most 512 characters."},
      {&held.binding,
       "a project without a name",
       "update_project",
       {{"projectId", own}, {"input", {{"name", " "}, {"taskPrefix", "OW"}}}},
       "Project name is required."},
      {&held.binding, "a reflog expression for a branch", "update_repository", repository_with("HEAD@{0}"),
       branch_rule},
      {&held.binding, "a refspec for a branch", "update_repository", repository_with("main:refs/heads/evil"),
       branch_rule},
      {&held.binding, "a command for a branch", "update_repository", repository_with("$(touch /tmp/x)"), branch_rule},
      {&held.binding, "an option for a remote name", "attach_repository_remote", remote_named("--mirror=fetch"),
       "Remote name must not begin with \"-\"."},
      {&held.binding, "a short option for a remote name", "attach_repository_remote", remote_named("-f"),
       "Remote name must not begin with \"-\"."},
  };
  for (const auto& row : bad_values) {
    SCOPED_TRACE(row.name);
    const auto [status, answer] = row.binding->invoke(row.binding->request(row.command, row.payload));
    EXPECT_EQ(status, 400u);
    EXPECT_EQ(answer, (njson{{"success", false}, {"error", row.error}}));
  }
  // The agent was created without a scope or provider, so "global" and null are its starting
  // values, and the four refused updates must have left them so.
  EXPECT_EQ(rows("SELECT scope, provider FROM agents WHERE id = '" + plain + "'")[0],
            (njson{{"scope", "global"}, {"provider", nullptr}}));
  EXPECT_EQ(rows("SELECT name FROM projects WHERE id = '" + own + "'")[0]["name"], "Own");
  // Three updates tried to replace this value; it must still be the branch the repository had
  // before them.
  EXPECT_EQ(rows("SELECT default_branch FROM repositories WHERE id = '" + held.project.repository_id +
                 "'")[0]["default_branch"],
            "main");

  // Within those bounds they work on: the role instance reads its own project, and the global agent hands a lane to
  // a weaker agent and rewrites that agent's prompt.
  {
    // The same command that was refused for the other project's task now succeeds for the
    // instance's own, so the earlier refusal was about the project and not about the command.
    const auto [status, answer] = role.invoke(role.request("get_task", {{"taskId", role_task}}));
    EXPECT_EQ(status, 200u) << answer.dump();
    const auto [list_status, listed] = role.invoke(role.request("list_tasks", njson::object()));
    // No project is given, so the session's project has to be filled in. The emptiness check after
    // this keeps the loop from passing on nothing.
    ASSERT_EQ(list_status, 200u) << listed.dump();
    ASSERT_FALSE(listed["data"]["items"].empty()) << listed.dump();
    for (const auto& item : listed["data"]["items"]) EXPECT_EQ(item["projectId"], own) << item.dump();
  }
  {
    // The lane goes to an agent whose one permission, tasks.read, the caller holds too, so nothing
    // is granted beyond the caller's own rights. It is the same lane and command as in the refused
    // row with the stronger role; just the target differs.
    const auto [status, answer] = global.invoke(global.request(
        "update_workflow_lane", {{"workflowId", wf},
                                 {"laneId", global_flow.review_lane},
                                 {"input", {{"assignedEntityType", "agent"}, {"assignedEntityId", weak["slug"]}}}}));
    EXPECT_EQ(status, 200u) << answer.dump();
    // Scope and project stay in the input as they were at creation, so the update is not taken as
    // a move, which is reserved to the user.
    weak_input["systemPrompt"] = "Read carefully.";
    const auto [agent_status, agent] =
        global.invoke(global.request("update_agent", {{"agentId", weak["id"]}, {"input", weak_input}}));
    EXPECT_EQ(agent_status, 200u) << agent.dump();
    EXPECT_EQ(agent["data"]["systemPrompt"], "Read carefully.") << agent.dump();
  }
  // The role's lane and the global agent's lane are not part of held and need their own stop
  // before release() ends the scoped agent's.
  ok("stop_task_activity", {{"taskId", role_task}});
  ok("stop_task_activity", {{"taskId", other_task}});
  release(held);
}

}  // namespace
