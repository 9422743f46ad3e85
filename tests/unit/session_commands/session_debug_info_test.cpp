// Where a session lives, as its first owner describes it: a lane assignment (the one bound most recently), an
// agent's runtime state, a role instance, or only the transcript; the session record that shows it; and the
// directory a message to a lane's session runs its Pi in.
#include <gtest/gtest.h>

#include "../agents_runtime/agents_runtime_fixture.hpp"
#include "live/session_runtime.hpp"
#include "records/sessions.hpp"
#include "session_commands/session_commands.hpp"
#include "session_commands/session_debug_info.hpp"

namespace tessellar::session_commands {
namespace {

namespace fs = std::filesystem;
using Opt = std::optional<std::string>;

class SessionDebugInfoTest : public testing::AgentsRuntimeTest {
 protected:
  // A session row of project alpha; its transcript only when a header cwd is given or `with_file` is set.
  void add_debug_session(const std::string& id, bool with_file, const Opt& header_cwd = std::nullopt) {
    const fs::path path = sessions_dir("alpha") / (id + ".jsonl");
    if (with_file) write_transcript(path, id, "hello there", header_cwd);
    add_session_row(id, ", project_id", ", 'p1'");
    exec("UPDATE sessions SET session_path = " + testing::sql_text(path.string()) +
         " WHERE id = " + testing::sql_text(id));
  }
  std::string transcript(const std::string& id) const { return (sessions_dir("alpha") / (id + ".jsonl")).string(); }
};

TEST_F(SessionDebugInfoTest, TheFirstOwnerFoundDescribesTheSession) {
  const std::string project_root = (root_ / "projects/alpha").string();
  exec(
      "INSERT INTO repositories (id, project_id, slug, name, local_path, created_at, updated_at) VALUES ('r1', "
      "'p1', 'r1', 'r1', '/repos/r1', 't0', 't0')");
  add_workflow("w1", "l1");
  add_task("t1", "p1", "in_progress", std::string("w1"), std::string("l1"));
  exec("UPDATE tasks SET repository_id = 'r1' WHERE id = 't1'");
  add_agent("a1");
  add_role("r1");

  // Lane: the most recently updated bound assignment wins over the active one; the header's cwd over the lane's.
  add_debug_session("s-lane", true, std::string("/work/header"));
  add_assignment("as-active", "t1", "w1", "l1", "agent", std::string("a1"), "active", std::string("s-lane"),
                 std::nullopt, std::string("/work/active"));
  add_assignment("as-newer", "t1", "w1", "l1", "agent", std::string("a1"), "completed", std::string("s-lane"),
                 std::nullopt, std::string("/work/newer"));
  exec("UPDATE task_lane_assignments SET updated_at = 't9' WHERE id = 'as-newer'");
  // Lane without a usable header cwd: the lane's directory.
  add_debug_session("s-lane-bare", true);
  add_assignment("as-bare", "t1", "w1", "l1", "agent", std::string("a1"), "active", std::string("s-lane-bare"),
                 std::nullopt, std::string("/work/bare"));
  // An agent's main session without a working directory still names its project.
  add_debug_session("s-main", true);
  add_agent_runtime("p1", "a1", std::string("s-main"));
  add_debug_session("s-role", false);
  add_role_instance("ri1", "r1", "running", std::string("s-role"), std::string("/work/role"));
  add_debug_session("s-role-bare", false);
  add_role_instance("ri2", "r1", "running", std::string("s-role-bare"));
  add_debug_session("s-alone", true);
  add_debug_session("s-nothing", false);

  using Info = records::SessionDebugInfo;
  struct Case {
    std::string session;
    std::optional<Info> expected;
  };
  const std::vector<Case> cases = {
      {"s-lane", Info{project_root, "/repos/r1", "/work/newer", "/work/header", transcript("s-lane")}},
      {"s-lane-bare", Info{project_root, "/repos/r1", "/work/bare", "/work/bare", transcript("s-lane-bare")}},
      {"s-main", Info{project_root, std::nullopt, std::nullopt, std::nullopt, transcript("s-main")}},
      {"s-role", Info{std::nullopt, std::nullopt, "/work/role", "/work/role", std::nullopt}},
      {"s-role-bare", std::nullopt},
      {"s-alone", Info{std::nullopt, std::nullopt, std::nullopt, std::nullopt, transcript("s-alone")}},
      {"s-nothing", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session);
    auto info = load_session_debug_info(app_->state(), db_, c.session);
    ASSERT_TRUE(info) << info.error().text;
    EXPECT_EQ(*info, c.expected);
  }

  // The session record shows the same, and the owner's directory is where its Pi would run.
  auto record = get_session_record(*app_, "s-lane-bare");
  ASSERT_TRUE(record) << record.error().text;
  ASSERT_TRUE(record->debug_info);
  EXPECT_EQ(record->debug_info->worktree_path, "/work/bare");
}

TEST_F(SessionDebugInfoTest, AMessageToALaneSessionRunsItsPiInTheLanesWorktree) {
  // An agent's main session created in the project's folder now works a lane in a worktree of its own.
  const fs::path project = runtime_root("alpha");
  const fs::path worktree = base_ / "worktrees/t1";
  fs::create_directories(project);
  fs::create_directories(worktree);
  add_debug_session("s-main-lane", true, project.string());
  add_agent("a1");
  add_workflow("w1", "l1");
  add_task("t1", "p1", "in_progress", std::string("w1"), std::string("l1"));
  add_assignment("as1", "t1", "w1", "l1", "agent", std::string("a1"), "active", std::string("s-main-lane"),
                 std::nullopt, worktree.string());
  auto sent = send_session_message(*app_, "s-main-lane", "  look here  ", std::nullopt, std::nullopt);
  ASSERT_TRUE(sent) << sent.error().text;
  EXPECT_EQ(sent->message, "look here");
  auto runtime = live::maybe_runtime(*state_, "s-main-lane");
  ASSERT_NE(runtime, nullptr);
  EXPECT_EQ(runtime->cwd(), worktree);
}

}  // namespace
}  // namespace tessellar::session_commands
