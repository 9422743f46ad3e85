// The lane prompt against golden files: the default template on a bare task (the single pass over blank lines), a
// bounded context with comment threads, tokens in task text left as written, the git identity and the approval note.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "access/tool_catalog.hpp"
#include "core/tessellar_paths.hpp"
#include "core/text_pattern.hpp"
#include "fixtures/fixtures_dir.hpp"
#include "fixtures/scoped_env.hpp"
#include "lanes/lane_prompt.hpp"
#include "lanes_fixture.hpp"
#include "live/lane_confinement.hpp"
#include "records/workflows.hpp"
#include "tasks/agent_task_context.hpp"
#include "workflows/workflow_store.hpp"

namespace tessellar::lanes {
namespace {

// Set TESSELLAR_UPDATE_GOLDEN=1 to rewrite the files from the current output. The task's id is random, so it is
// written as {id} in the files.
// The line on where a confined lane may write depends on the kernel, so the files are written without it and its place
// is checked apart: after the runtime folder's line, exactly when lanes run confined.
void expect_golden(const std::string& name, std::string actual, const std::string& task_id) {
  for (auto at = actual.find(task_id); at != std::string::npos; at = actual.find(task_id, at))
    actual.replace(at, task_id.size(), "{id}");
  const auto root = core::default_tessellar_root();
  const std::string note = (root ? live::confined_lane_note(*root).value_or("-") : "-") + "\n";
  const auto at = actual.find(note);
  if (at != std::string::npos) {
    EXPECT_TRUE(root && live::lanes_run_confined(*root)) << name;
    EXPECT_EQ(actual.rfind("Runtime cwd: ", at), actual.rfind('\n', at - 2) + 1) << name;
    actual.erase(at, note.size());
  } else if (actual.find("Runtime cwd: /") != std::string::npos) {
    EXPECT_FALSE(root && live::lanes_run_confined(*root)) << name;
  }
  const auto path = testing::fixtures_dir() / "lane_prompts" / name;
  if (std::getenv("TESSELLAR_UPDATE_GOLDEN")) std::ofstream(path, std::ios::binary) << actual;
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path;
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(actual, expected.str()) << "golden " << name;
}

class LanePromptTest : public testing::LanesDatabaseTest {
 protected:
  std::string prompt_for(const std::string& task_id, const std::string& lane_id, bool bounded,
                         const std::optional<std::string>& cwd,
                         const std::optional<std::vector<OfferedTool>>& offered = std::nullopt) {
    auto workflow = workflows::get_workflow(db_, "wf");
    EXPECT_TRUE(workflow) << (workflow ? "" : workflow.error().text);
    auto context = tasks::get_agent_task_context(db_, task_id);
    EXPECT_TRUE(context) << (context ? "" : context.error().text);
    context->context_bounded = bounded;
    const records::WorkflowLane* lane = nullptr;
    for (const auto& l : workflow->lanes)
      if (l.id == lane_id) lane = &l;
    const WorkerPromptContext worker{"Builder", "builder", "Build carefully.", std::nullopt,
                                     "agent",   "agent",   "agent-builder",    offered};
    return build_lane_prompt(db_, *context, *workflow, *lane, cwd, cwd, worker);
  }
};

TEST_F(LanePromptTest, DefaultTemplateOnABareTaskAndItsBlankLines) {
  const auto task = make_task("  Fix: Ünïcode / API  ");
  const std::string prompt = prompt_for(task.id, "lane-build", false, std::nullopt);
  expect_golden("default_bare_task.txt", prompt, task.id);
  EXPECT_TRUE(prompt.starts_with("You are an agent working inside Tessellar on task TSL-1 — "));
  EXPECT_NE(prompt.find("Task slug: fix-n-code-api\n"), std::string::npos);
  // Five empty sections leave six line breaks; one pass of the clean-up makes them four.
  EXPECT_NE(prompt.find("- git user.email: not configured\n\n\n\nTask todos:\nNo task todos recorded yet."),
            std::string::npos);
  EXPECT_FALSE(prompt.ends_with("\n"));
}

TEST_F(LanePromptTest, BoundedContextThreadsIdentityAndApprovalNote) {
  const auto task = make_task("Threads", "lane-build", "Use {LANE.NAME} and {TASK.ID} as written.  \r\nSecond line.");
  exec(
      "UPDATE workflow_lanes SET entry_prompt_template = 'Work in {RUNTIME.CWD}; number {TASK.NUMBER}.', "
      "require_user_approval_on_success = 1 WHERE id = 'lane-build'");
  exec(
      "INSERT INTO source_control_settings (id, git_user_name_template, git_email_template) VALUES (1, 'global-name', "
      "'global@example.com')");
  exec(
      "INSERT INTO project_runtime_settings (project_id, git_user_name_template, git_email_template) VALUES "
      "('project-a', '{role}-bot', '{role}')");
  const std::string comment_columns =
      "INSERT INTO task_comments (id, task_id, parent_comment_id, author, message, relative_path, line_start, "
      "line_end, selected_text, created_at, updated_at) VALUES ";
  exec(comment_columns + "('c1', '" + task.id +
       "', NULL, 'alice', 'Top {TASK.NAME}', 'docs/a.md', 3, 5, 'foo', '2026-01-01T00:00:01+00:00', 'x')");
  exec(comment_columns + "('c2', '" + task.id +
       "', 'c1', 'bob', 'Reply', 'docs/b.md', 7, NULL, 'bar', '2026-01-01T00:00:02+00:00', 'x')");
  exec(comment_columns + "('c3', '" + task.id +
       "', 'c2', 'carol', 'Reply to reply', NULL, NULL, NULL, NULL, '2026-01-01T00:00:03+00:00', 'x')");
  exec(comment_columns + "('c4', '" + task.id +
       "', NULL, 'dave', 'File without line', 'docs/c.md', NULL, NULL, NULL, '2026-01-01T00:00:04+00:00', 'x')");
  const std::string prompt = prompt_for(task.id, "lane-build", true, "/work/tasks/TSL-1");
  expect_golden("bounded_threads_approval.txt", prompt, task.id);
  // Tokens inside the task's own text stay as written.
  EXPECT_NE(prompt.find("Use {LANE.NAME} and {TASK.ID} as written.\nSecond line."), std::string::npos);
  EXPECT_NE(prompt.find("Work in {RUNTIME.CWD}; number {TASK.NUMBER}."), std::string::npos);
  EXPECT_NE(prompt.find("- alice (docs/a.md lines 3-5): Top {TASK.NAME}\n  ↳ selected text: foo\n  ↳ bob (docs/b.md "
                        "line 7): Reply\n    ↳ selected text: bar\n- dave: File without line"),
            std::string::npos);
  EXPECT_EQ(prompt.find("carol"), std::string::npos);
  EXPECT_NE(prompt.find("- git user.name: -bot (project override)\n- git user.email: not configured"),
            std::string::npos);
  EXPECT_TRUE(prompt.ends_with("until the user either approves it or sends it back for more work."));
}

// Without a template of Tessellar's own, the block names the identity the lane's git commits with: the user's git
// configuration's. A template still comes first. git is asked once while its files stay as they are, and again at
// the next start once the user changed them.
TEST_F(LanePromptTest, TheSourceControlBlockNamesTheUsersGitIdentityWhereTessellarHasNone) {
  const auto task = make_task("Identity");
  const fs::path home = root_ / "home", bin = root_ / "bin", runs = root_ / "git-runs";
  fs::create_directories(home);
  fs::create_directories(bin);
  std::ofstream(home / ".gitconfig") << "[user]\n\tname = Road User\n\temail = road@example.invalid\n";
  const std::string path = std::getenv("PATH");
  std::string real_git;
  for (std::istringstream dirs(path); std::getline(dirs, real_git, ':');)
    if (fs::exists(fs::path(real_git) / "git")) break;
  ASSERT_TRUE(fs::exists(fs::path(real_git) / "git")) << path;
  std::ofstream(bin / "git") << "#!/bin/sh\necho ran >> '" << runs.string() << "'\nexec '" << real_git
                             << "/git' \"$@\"\n";
  fs::permissions(bin / "git", fs::perms::owner_all);
  const auto git_runs = [&] {
    std::ifstream in(runs);
    return static_cast<int>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
  };
  testing::ScopedEnv env;
  env.set("HOME", home.string());
  env.set("PATH", bin.string() + ":" + path);
  env.unset("GIT_CONFIG_GLOBAL");
  env.unset("XDG_CONFIG_HOME");
  const std::string users =
      "Source control identity:\n- git user.name: Road User (the user's git config)\n- git "
      "user.email: road@example.invalid (the user's git config)";
  EXPECT_NE(prompt_for(task.id, "lane-build", true, std::nullopt).find(users), std::string::npos);
  EXPECT_NE(prompt_for(task.id, "lane-build", true, std::nullopt).find(users), std::string::npos);
  EXPECT_EQ(git_runs(), 1);
  exec("INSERT INTO project_runtime_settings (project_id, git_user_name_template) VALUES ('project-a', '{agent}-bot')");
  EXPECT_NE(prompt_for(task.id, "lane-build", true, std::nullopt)
                .find("- git user.name: builder-bot (project override)\n- git user.email: road@example.invalid (the "
                      "user's git config)"),
            std::string::npos);
  EXPECT_EQ(git_runs(), 1);
  // The same size, within the same second: the text itself tells the change.
  std::ofstream(home / ".gitconfig") << "[user]\n\tname = Road User\n\temail = road@example.invalix\n";
  EXPECT_NE(prompt_for(task.id, "lane-build", true, std::nullopt).find("road@example.invalix (the user's git config)"),
            std::string::npos);
  EXPECT_EQ(git_runs(), 2);
}

TEST_F(LanePromptTest, ProjectTemplateWithoutSourceControlTokensGetsTheBlockInTheWorkerContext) {
  const auto task = make_task("Custom");
  exec(
      "INSERT INTO project_runtime_settings (project_id, task_session_context_template) VALUES ('project-a', "
      "'{WORKER.CONTEXT}\n\n\n\n\n\n{LANE.NAME} for {TASK.ASSIGNEE}')");
  const std::string worker_lines =
      "Assigned worker: agent Builder (builder)\nIds for Tessellar tools: task " + task.id +
      ", project project-a, current lane lane-build, agent agent-builder. Mail another "
      "agent with send_mail, recipientType agent and that agent's id or slug.\nLanes "
      "add_task_todo takes as input.laneId here: lane-build (Build, this lane), lane-review "
      "(Review, after success).";
  EXPECT_EQ(prompt_for(task.id, "lane-build", true, std::nullopt),
            worker_lines +
                "\n\nWorker-specific prompt context — follow this together with "
                "the lane instructions below:\nBase agent prompt:\nBuild carefully.\n\nSource control identity:\n- git "
                "user.name: not configured\n- git user.email: not configured\n\n\n\nBuild for builder");
  exec(
      "UPDATE project_runtime_settings SET task_session_context_template = '{WORKER.CONTEXT}|"
      "{SOURCE_CONTROL.GIT.EMAIL}|'");
  EXPECT_EQ(prompt_for(task.id, "lane-build", true, std::nullopt),
            worker_lines +
                "\n\nWorker-specific prompt context — follow this together with "
                "the lane instructions below:\nBase agent prompt:\nBuild carefully.||");
}

// The offered tools by name, each described as its catalogue row is.
std::vector<OfferedTool> offering(const std::vector<std::string>& names) {
  std::vector<OfferedTool> tools;
  for (const auto& name : names) {
    const auto catalogue = access::tool_catalog();
    const auto row = std::find_if(catalogue.begin(), catalogue.end(), [&](const auto& r) { return r.name == name; });
    tools.push_back({name, row == catalogue.end() ? "?" : std::string(row->description)});
  }
  return tools;
}

// Every tool the prompt names, each once.
std::set<std::string> tools_named(const std::string& text) {
  std::set<std::string> named;
  for (const auto& row : access::tool_catalog()) {
    const tessellar::core::TextPattern word("(^|[^A-Za-z0-9_])" + std::string(row.name) + "($|[^A-Za-z0-9_])");
    if (word.found_in(text)) named.insert(std::string(row.name));
  }
  return named;
}

TEST_F(LanePromptTest, ThePromptDocumentsExactlyTheOfferedToolsAndNamesNoOther) {
  const auto task = make_task("Tools");
  const std::vector<std::string> names{"get_task_context", "complete_lane_as_success", "add_task_todo", "get_task",
                                       "list_agents",      "comment_on_task"};
  const std::string prompt = prompt_for(task.id, "lane-build", true, std::nullopt, offering(names));
  const std::string help = prompt.substr(prompt.find("Available Tessellar task tools"));
  // One line per offered tool, its own where it has one, its catalogue description where not, and no other line.
  EXPECT_NE(help.find("\n- get_task_context(taskId): "), std::string::npos);
  EXPECT_NE(help.find("\n- complete_lane_as_success(taskId, summary, notes?): "), std::string::npos);
  EXPECT_NE(help.find("\n- get_task(taskId): "), std::string::npos);
  EXPECT_NE(help.find("\n- list_agents: List Tessellar agents.\n"), std::string::npos);
  std::set<std::string> lines;
  for (std::size_t at = help.find("\n- "); at != std::string::npos; at = help.find("\n- ", at + 1)) {
    const auto name = help.substr(at + 3, help.find_first_of("(:", at + 3) - at - 3);
    if (name.find(' ') == std::string::npos) {
      EXPECT_TRUE(lines.insert(name).second) << name;
    }
  }
  EXPECT_EQ(lines, std::set<std::string>(names.begin(), names.end()));
  // Nothing else in the prompt names a tool it is not offered: the rules for subtasks, dependencies, attachments and
  // mail, the context notes' listing tools and the completion rules' other tools are left out, the rest renumbered.
  EXPECT_EQ(tools_named(prompt), std::set<std::string>(names.begin(), names.end()));
  EXPECT_NE(
      prompt.find("\n5. Whenever you take or finish a large action, leave a durable comment with comment_on_task"),
      std::string::npos);
  EXPECT_NE(prompt.find("\n6. When you identify a smaller follow-up item"), std::string::npos);
  EXPECT_NE(prompt.find("\n7. Before you transition the task"), std::string::npos);
  EXPECT_EQ(prompt.find("task file references unless"), std::string::npos);
  EXPECT_EQ(prompt.find("task_id"), std::string::npos);
  // The lanes a todo may name, with their ids: the lane itself and the one it hands over to.
  EXPECT_NE(prompt.find("Lanes add_task_todo takes as input.laneId here: lane-build (Build, this lane), lane-review "
                        "(Review, after success)."),
            std::string::npos);
}

TEST(LanePromptSlugTest, TitleSlugs) {
  EXPECT_EQ(lane_prompt_title_slug("  Fix: Ünïcode / API  "), "fix-n-code-api");
  EXPECT_EQ(lane_prompt_title_slug("?!."), "task");
  EXPECT_EQ(lane_prompt_title_slug("A--b"), "a-b");
}

}  // namespace
}  // namespace tessellar::lanes
