// Agent work against the real Pi and the fake model: what one dispatch of an idle or a busy agent delivers, the end
// of its runs, failures that free the agent, the briefing of a direct session and the life of a main session.
#include <gtest/gtest.h>

#include "access/agent_queue.hpp"
#include "agents_runtime/agent_dispatch.hpp"
#include "agents_runtime_fixture.hpp"
#include "live/session_runtime.hpp"
#include "pi/session_contexts.hpp"
#include "records/agents.hpp"
#include "records/sessions.hpp"

namespace tessellar::agents_runtime {
namespace {

using testing::wait_until;

using testing::AgentsRuntimeTest;

class AgentDispatchTest : public AgentsRuntimeTest {
 protected:
  pi::SessionContext context_of(const std::string& project) {
    auto context = pi::session_context_for_project_id(project);
    EXPECT_TRUE(context) << context.error().text;
    return context.value_or(pi::SessionContext{});
  }
  core::Outcome<bool> dispatch(const std::string& agent, const std::string& project = "p1") {
    const auto context = context_of(project);
    return dispatch_agent_queue(*app_, context.project_runtime_root, context.sessions_dir, project, agent);
  }
  // A main session on disk and in the database, as an earlier ensure_main_session left it.
  void give_main_session(const std::string& agent) {
    const auto context = context_of("p1");
    const std::string session = "main-" + agent;
    write_transcript(context.sessions_dir / (session + ".jsonl"), session);
    add_session_row(
        session, ", project_id, agent_id, worker_type, worker_id, session_kind",
        ", 'p1', " + testing::sql_text(agent) + ", 'agent', " + testing::sql_text(agent) + ", 'agent_main'");
    exec("UPDATE sessions SET session_path = " +
         testing::sql_text((context.sessions_dir / (session + ".jsonl")).string()) + " WHERE id = '" + session + "'");
    add_agent_runtime("tessellar", agent, session);
  }
  std::string status_of(const std::string& entry) {
    return value("SELECT status FROM agent_queue_entries WHERE id = '" + entry + "'");
  }
  // The agent's state as it is stored for a global agent.
  std::string state_field(const std::string& column, const std::string& agent = "a1") {
    return value("SELECT " + column + " FROM agent_runtime_states WHERE agent_id = '" + agent + "'");
  }
};

TEST_F(AgentDispatchTest, IdleAndBusyAgentsDeliverWhatTheirStateAllows) {
  struct Row {
    std::string name;
    bool busy;                                                 // a prompt entry is in flight
    std::vector<std::pair<std::string, std::string>> entries;  // id, mode, oldest first
    bool expected_result;
    std::map<std::string, std::string> expected_status;
  };
  const std::vector<Row> rows = {
      {"idle: the oldest entry moves, alone",
       false,
       {{"f", "follow_up"}, {"p", "prompt"}},
       true,
       {{"f", "completed"}, {"p", "queued"}}},
      {"idle: a prompt becomes the current run", false, {{"p", "prompt"}}, true, {{"p", "dispatched"}}},
      {"busy: follow-ups and steering join, prompts wait",
       true,
       {{"p", "prompt"}, {"f", "follow_up"}, {"s", "steer"}},
       true,
       {{"p", "queued"}, {"f", "completed"}, {"s", "completed"}}},
      {"busy with only prompts waiting is no work", true, {{"p", "prompt"}}, false, {{"p", "queued"}}},
  };
  // Each row has an agent, a main session and entries of its own: a row's runs go on after it, and what their end
  // does to their agent's queue (the next prompt dispatched, or failed) must not reach another row's entries.
  int number = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string agent = "a" + std::to_string(++number);
    const auto entry = [&agent](const std::string& id) { return agent + "-" + id; };
    add_agent(agent);
    int at = 0;
    for (const auto& [id, mode] : row.entries)
      add_agent_entry(entry(id), agent, mode, "2026-01-0" + std::to_string(++at));
    // Slow answers keep a delivered prompt in flight while the statuses are read.
    exec("UPDATE agent_queue_entries SET message = 'slow' WHERE agent_id = " + testing::sql_text(agent));
    if (row.busy) {
      // The current run's entry, already dispatched to a main session that ensure_main_session made.
      const auto context = context_of("p1");
      auto made = ensure_main_session(*state_, context.project_runtime_root, context.sessions_dir, "p1", agent);
      ASSERT_TRUE(made) << made.error().text;
      add_agent_entry(entry("current"), agent, "prompt", "2026-01-00", "p1", "manual", std::nullopt, std::nullopt,
                      "dispatched");
      exec("UPDATE agent_runtime_states SET status = 'running', current_queue_entry_id = " +
           testing::sql_text(entry("current")) + " WHERE agent_id = " + testing::sql_text(agent));
    }
    auto result = dispatch(agent);
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(*result, row.expected_result);
    for (const auto& [id, status] : row.expected_status) EXPECT_EQ(status_of(entry(id)), status) << id;
  }
}

TEST_F(AgentDispatchTest, APromptRunsToItsEndAndFreesTheAgent) {
  add_agent("a1");
  add_agent_entry("p", "a1", "prompt", "2026-01-01");
  exec("UPDATE agent_queue_entries SET message = 'slow'");
  auto result = dispatch("a1");
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_TRUE(*result);
  EXPECT_EQ(state_field("current_queue_entry_id"), "p");
  EXPECT_EQ(state_field("status"), "running");
  const std::string run = value("SELECT run_id FROM agent_queue_entries WHERE id = 'p'");
  EXPECT_TRUE(run.starts_with("agent-dispatch-")) << run;
  // The run was seen in flight: the rest of its answer needs no gaps.
  server_.hurry();
  ASSERT_TRUE(wait_until([&] { return status_of("p") == "completed"; }, std::chrono::seconds(60)));
  EXPECT_EQ(state_field("status"), "idle");
  EXPECT_EQ(state_field("current_queue_entry_id"), "(null)");
  const std::string session = state_field("main_session_id");
  const auto transcript = transcript_of(context_of("p1").sessions_dir, session);
  EXPECT_NE(transcript.find("slow9"), std::string::npos);
}

TEST_F(AgentDispatchTest, AStaleLaneEntryIsCanceledAndTheNextOneServed) {
  add_agent("a1");
  add_agent_entry("lane", "a1", "follow_up", "2026-01-01", "p1", "workflow_lane", std::string("gone-task"),
                  std::string("l1"));
  add_agent_entry("next", "a1", "follow_up", "2026-01-02");
  auto result = dispatch("a1");
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_TRUE(*result);
  EXPECT_EQ(status_of("lane"), "canceled");
  EXPECT_EQ(status_of("next"), "completed");
}

TEST_F(AgentDispatchTest, OnlyTheRunOfTheCurrentEntryEndsIt) {
  add_agent("a1");
  add_session_row("main", ", project_id, agent_id, worker_type, worker_id", ", 'p1', 'a1', 'agent', 'a1'");
  add_agent_entry("e", "a1", "prompt", "2026-01-01", "p1", "manual", std::nullopt, std::nullopt, "dispatched");
  exec("UPDATE agent_queue_entries SET run_id = 'run-1', session_id = 'main'");
  add_agent_runtime("tessellar", "a1", std::string("main"), "running");
  exec("UPDATE agent_runtime_states SET current_queue_entry_id = 'e'");

  ASSERT_TRUE(complete_agent_run("main", std::string("run-other")));
  EXPECT_EQ(status_of("e"), "dispatched");
  EXPECT_EQ(state_field("status"), "running");
  ASSERT_TRUE(fail_agent_run("main", std::string("run-other"), "boom"));
  EXPECT_EQ(status_of("e"), "dispatched");
  // A session nobody owns changes nothing and reports nothing.
  add_session_row("stray");
  EXPECT_TRUE(complete_agent_run("stray", std::nullopt));

  ASSERT_TRUE(fail_agent_run("main", std::string("run-1"), "model broke"));
  EXPECT_EQ(status_of("e"), "failed");
  EXPECT_EQ(state_field("status"), "needs_attention");
  EXPECT_EQ(state_field("last_error"), "model broke");
  EXPECT_EQ(state_field("current_queue_entry_id"), "(null)");
}

TEST_F(AgentDispatchTest, AFailedStartLeavesTheAgentNeedingTheUserAndAnUnworkablePairDoesNotStopTheStep) {
  // a1 has a main session already, but Pi cannot start.
  add_agent("a1");
  give_main_session("a1");
  add_agent_entry("p", "a1", "prompt", "2026-01-01");
  // a2 belongs to project p2 and may not work in p1 any more: its entry can never run.
  add_agent("a2");
  exec("UPDATE agents SET scope = 'project', project_id = 'p2' WHERE id = 'a2'");
  add_agent_entry("rescoped", "a2", "prompt", "2026-01-01");
  // a3's mail entry needs no Pi: the mail was read meanwhile.
  add_agent("a3");
  give_main_session("a3");
  add_agent_entry("mail", "a3", "prompt", "2026-01-01", "p1", "mail");
  hide_pi();

  EXPECT_TRUE(run_agent_queue_step(*app_));  // the mail entry was settled
  EXPECT_EQ(status_of("p"), "failed");
  EXPECT_EQ(state_field("status"), "needs_attention");
  EXPECT_EQ(state_field("current_queue_entry_id"), "(null)");
  EXPECT_NE(state_field("last_error"), "(null)");
  EXPECT_FALSE(state_->sessions().is_session_running("main-a1").value());
  EXPECT_EQ(status_of("rescoped"), "failed");
  EXPECT_EQ(status_of("mail"), "completed");
  EXPECT_GE(count_logs("agent.queue.dispatch"), 2);
  // Nothing open is left: the next tick does no work.
  EXPECT_FALSE(run_agent_queue_step(*app_));
}

// An agent that needs the user after a failed run is not woken by other workers' mail, but the user's own mail is
// how the user answers it: that goes out, and a run that then ends well frees the agent.
TEST_F(AgentDispatchTest, OnlyTheUsersMailWakesAnAgentThatNeedsAttention) {
  struct Row {
    std::string sender_type;
    bool delivered;
  };
  int number = 0;
  for (const Row& row : {Row{"agent", false}, Row{"role_instance", false}, Row{"user", true}}) {
    SCOPED_TRACE(row.sender_type);
    const std::string agent = "na" + std::to_string(++number);
    add_agent(agent);
    give_main_session(agent);
    exec("UPDATE agent_runtime_states SET status = 'needs_attention', last_error = 'model broke' WHERE agent_id = " +
         testing::sql_text(agent));
    const std::string message = "mail-" + agent;
    exec(
        "INSERT INTO mailbox_messages (id, project_id, task_id, sender_type, sender_id, sender_label, body, priority, "
        "created_at, updated_at) VALUES (" +
        testing::sql_text(message) + ", 'p1', NULL, " + testing::sql_text(row.sender_type) +
        ", 'someone', 'Someone', 'Are you there?', 'normal', '2026-01-01', '2026-01-01')");
    exec(
        "INSERT INTO mailbox_message_deliveries (id, message_id, recipient_type, recipient_id, recipient_label, "
        "assignment_id, read_at, read_session_id, archived_at, last_notified_at, created_at, updated_at) VALUES (" +
        testing::sql_text("delivery-" + agent) + ", " + testing::sql_text(message) + ", 'agent', " +
        testing::sql_text(agent) + ", 'A', NULL, NULL, NULL, NULL, NULL, '2026-01-01', '2026-01-01')");
    const std::string entry = "wake-" + agent;
    add_agent_entry(entry, agent, "prompt", "2026-01-01", "p1", "mail");
    auto result = dispatch(agent);
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(*result, row.delivered);
    if (!row.delivered) {
      EXPECT_EQ(status_of(entry), "queued");
      EXPECT_EQ(state_field("status", agent), "needs_attention");
      continue;
    }
    ASSERT_TRUE(wait_until([&] { return status_of(entry) == "completed"; }, std::chrono::seconds(60)));
    EXPECT_EQ(state_field("status", agent), "idle");
    EXPECT_EQ(state_field("last_error", agent), "(null)");
  }
}

TEST_F(AgentDispatchTest, TheDirectSessionBriefingIsExact) {
  exec(
      "INSERT INTO roles (id, slug, name, system_prompt, created_at, updated_at) VALUES ('r1', 'reviewer', "
      "'Reviewer', '  Check the diff.  ', 't0', 't0')");
  exec(
      "INSERT INTO roles (id, slug, name, system_prompt, created_at, updated_at) VALUES ('r2', 'plain', 'Plain', "
      "NULL, 't0', 't0')");
  exec("UPDATE projects SET name = 'Alpha' WHERE id = 'p1'");
  records::AgentDefinition full;
  full.name = "Ada";
  full.slug = "ada";
  full.description = "\n Writes code. \n";
  full.role_id = "r1";
  full.system_prompt = " Be brief. ";
  full.direct_permissions = {"tasks.comment", "tasks.read"};
  records::AgentDefinition bare;
  bare.name = "Bob";
  bare.slug = "bob";
  bare.description = "   ";
  bare.system_prompt = "\t";
  records::AgentDefinition plain_role = bare;
  plain_role.role_id = "r2";
  const std::string identity =
      "You are Bob (bob) inside Tessellar.\n\nThis is your direct agent chat session. There "
      "is no active task assignment unless the user explicitly provides one or asks you to "
      "fetch one.";
  struct Row {
    const records::AgentDefinition* agent;
    std::optional<std::string> project;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {&bare, std::nullopt, identity},
      {&plain_role, std::nullopt, identity + "\n\nAssigned role: Plain (plain)"},
      {&full, std::string("p1"),
       "You are Ada (ada) inside Tessellar.\n\nThis is your direct agent chat session. There is no active task "
       "assignment unless the user explicitly provides one or asks you to fetch one.\n\nAgent description:\nWrites "
       "code.\n\nCurrent Tessellar project context: Alpha (alpha, id=p1). Use this as the default projectId for "
       "project-scoped Tessellar tool calls unless the user explicitly asks for a different project.\n\nAssigned "
       "role: Reviewer (reviewer)\n\nRole prompt:\nCheck the diff.\n\nAgent prompt:\nBe brief.\n\nDirect Tessellar "
       "permissions: tasks.comment, tasks.read"},
  };
  for (const auto& row : rows) {
    auto built = build_direct_agent_session_context(db_, *row.agent, row.project);
    ASSERT_TRUE(built) << built.error().text;
    EXPECT_EQ(*built, row.expected);
  }
  // A missing project writes nothing.
  const auto path = write_transcript(base_ / "s" / "seeded.jsonl", "seeded");
  const std::string before = read_text(path);
  auto seeded = seed_direct_agent_session_context(db_, base_ / "s", "seeded", full, std::string("nope"));
  ASSERT_FALSE(seeded);
  EXPECT_EQ(seeded.error().text, "Project nope was not found");
  EXPECT_EQ(read_text(path), before);
}

TEST_F(AgentDispatchTest, AMainSessionIsCreatedOnceThenReusedAndReboundForAnotherProject) {
  add_agent("a1");  // global
  exec("UPDATE agents SET name = 'Ada', thinking_level = 'high' WHERE id = 'a1'");
  const auto alpha = context_of("p1");
  auto created = ensure_main_session(*state_, alpha.project_runtime_root, alpha.sessions_dir, "p1", "a1");
  ASSERT_TRUE(created) << created.error().text;
  ASSERT_TRUE(created->main_session_id);
  const std::string session = *created->main_session_id;
  EXPECT_EQ(created->project_id, "tessellar");
  EXPECT_EQ(created->runtime_cwd, alpha.project_runtime_root.string());
  EXPECT_EQ(value("SELECT session_kind FROM sessions WHERE id = '" + session + "'"), "agent_main");
  EXPECT_EQ(value("SELECT title FROM sessions WHERE id = '" + session + "'"), "Ada main session");
  const std::string first = transcript_of(alpha.sessions_dir, session);
  EXPECT_NE(first.find("You are Ada (a1) inside Tessellar."), std::string::npos);
  EXPECT_EQ(first.find("[DEBUG"), std::string::npos);

  // Asked again: the same session, not seeded again.
  auto reused = ensure_main_session(*state_, alpha.project_runtime_root, alpha.sessions_dir, "p1", "a1");
  ASSERT_TRUE(reused) << reused.error().text;
  EXPECT_EQ(reused->main_session_id, session);
  EXPECT_EQ(transcript_of(alpha.sessions_dir, session), first);

  // From project p2: the same session, found where it lives, bound to p2 and working in p2's folder.
  const auto beta = context_of("p2");
  auto rebound = ensure_main_session(*state_, beta.project_runtime_root, beta.sessions_dir, "p2", "a1");
  ASSERT_TRUE(rebound) << rebound.error().text;
  EXPECT_EQ(rebound->main_session_id, session);
  EXPECT_EQ(rebound->runtime_cwd, beta.project_runtime_root.string());
  EXPECT_EQ(value("SELECT project_id FROM sessions WHERE id = '" + session + "'"), "p2");
  EXPECT_EQ(value("SELECT count(*) FROM sessions WHERE session_kind = 'agent_main'"), "1");

  // A state whose session is gone everywhere takes the agent's newest main session elsewhere.
  add_agent("a2");
  exec("UPDATE agents SET scope = 'project', project_id = 'p1' WHERE id = 'a2'");
  add_agent_runtime("p2", "a2", std::string(session));
  add_agent_runtime("p1", "a2", std::string("vanished"));
  exec("UPDATE agent_runtime_states SET updated_at = 't9' WHERE agent_id = 'a2' AND project_id = 'p2'");
  auto taken = ensure_main_session(*state_, alpha.project_runtime_root, alpha.sessions_dir, "p1", "a2");
  ASSERT_TRUE(taken) << taken.error().text;
  EXPECT_EQ(taken->main_session_id, session);
}

}  // namespace
}  // namespace tessellar::agents_runtime

namespace tessellar::agents_runtime {
namespace {

class EnsureAgentSessionTest : public testing::AgentsRuntimeTest {};

TEST_F(EnsureAgentSessionTest, OpensTheMainSessionForTheWindowOrLeavesATerminalsSessionAlone) {
  add_agent("a1");
  auto record = commands::ensure_agent_session(*app_, "a1", std::string("p1"));
  ASSERT_TRUE(record) << record.error().text;
  EXPECT_EQ(value("SELECT main_session_id FROM agent_runtime_states WHERE agent_id = 'a1'"), record->id);
  auto runtime = live::maybe_runtime(*state_, record->id);
  ASSERT_NE(runtime, nullptr);
  EXPECT_TRUE(runtime->subscribed());
  EXPECT_EQ(count_logs("agent.session.loaded"), 1);

  // Held by a terminal window: the record comes back and nothing is started.
  (void)state_->sessions().shutdown_all_session_runtimes();
  ASSERT_TRUE(state_->sessions().set_terminal_window(record->id, "agent-terminal-" + record->id));
  auto attached = commands::ensure_agent_session(*app_, "a1", std::string("p1"));
  ASSERT_TRUE(attached) << attached.error().text;
  EXPECT_EQ(attached->id, record->id);
  EXPECT_EQ(live::maybe_runtime(*state_, record->id), nullptr);
}

}  // namespace
}  // namespace tessellar::agents_runtime
