// The project and repository rows through the real desktop dispatch, on a temporary storage root.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "commands/desktop_table.hpp"
#include "core/app_state.hpp"
#include "core/domain_events.hpp"
#include "core/session_tracking.hpp"
#include "core/tessellar_paths.hpp"
#include "json/tree_text.hpp"
#include "unit/projects/git_test_env.hpp"

namespace tessellar::commands {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// A runtime that does nothing but count its teardowns, so a test can tell how many live sessions a
// command stopped.
class CountingRuntime : public core::SessionRuntime {
 public:
  // The counter belongs to the test and is held by reference, so it must outlive the runtimes
  // registered with it.
  explicit CountingRuntime(std::atomic<int>& teardowns) : teardowns_(teardowns) {}
  void set_subscribed(bool) override {}
  void teardown_process() override { ++teardowns_; }

 private:
  std::atomic<int>& teardowns_;
};

// Builds on the git storage fixture, which supplies root_ and db_. Commands go through ok() when
// they must succeed and call() when a refusal is expected; their side effects are then read back
// with newest_log() and events().
class ProjectCommandsTest : public testing::GitStorageTest {
 protected:
  void SetUp() override {
    // The base must run first, because the state is built on its root_. For the same reason state_
    // and app_ are optionals, filled here rather than in a constructor.
    GitStorageTest::SetUp();
    state_.emplace(nullptr, root_);
    app_.emplace(*state_, [](std::string_view, std::string_view, std::string_view) { return false; });
  }
  void TearDown() override {
    // Taken down in reverse: the handle was made from *state_, so it goes first, and the storage
    // is removed last.
    app_.reset();
    state_.reset();
    GitStorageTest::TearDown();
  }

  // A name missing from the table fails the test and is turned into an ordinary refusal, so
  // callers have one layer to check.
  Reply call(std::string_view name, const json& args) {
    auto reply = dispatch_desktop_command_for_test(*app_, name, args);
    EXPECT_TRUE(reply.has_value()) << "no command " << name;
    return reply ? *reply : Reply(std::unexpected(std::string("no such command")));
  }
  json ok(std::string_view name, const json& args) {
    auto reply = call(name, args);
    EXPECT_TRUE(reply) << name << ": " << reply.error();
    return reply ? tessellar::json::parse_tree(*reply) : json();
  }
  std::vector<records::DomainEvent> events() {
    auto listed = core::list_events(db_);
    EXPECT_TRUE(listed) << listed.error().text;
    return listed ? *listed : std::vector<records::DomainEvent>{};
  }
  // The log lists its newest entry first, so front() is the latest; at least one entry must exist.
  // The event list runs the other way, which is why the tests read it with back().
  records::LogEntry newest_log() { return state_->log_entries().front(); }
  // Writes a transcript holding only its header line. The id appears both there and as the file
  // name, ID.jsonl, in the project's session directory.
  void write_session(const std::string& slug, const std::string& id) {
    write_file(core::project_session_dir(root_, slug) / (id + ".jsonl"),
               json{{"type", "session"}, {"version", 3}, {"id", id}, {"cwd", "/tmp"}}.dump() + "\n");
  }

  std::optional<core::AppState> state_;
  std::optional<core::AppHandle> app_;
};

TEST_F(ProjectCommandsTest, CreateLogsAndRecordsTheProjectEvent) {
  // The input is normalised on the way in: "My App" gives the slug my-app and the prefix "app" is
  // stored as APP.
  const json project = ok("create_project", {{"input", {{"name", "My App"}, {"taskPrefix", "app"}}}});
  const std::string id = project["id"];
  EXPECT_EQ(project["slug"], "my-app");
  EXPECT_EQ(project["taskPrefix"], "APP");
  EXPECT_EQ(project["repositories"], json::array());

  const auto log = newest_log();
  EXPECT_EQ(log.level, "info");
  EXPECT_EQ(log.target, "project.created");
  EXPECT_EQ(log.message, "Created project " + id);
  const auto recorded = events();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].topic, "project.created");
  EXPECT_EQ(recorded[0].entity_type, "project");
  EXPECT_EQ(recorded[0].entity_id, id);
  EXPECT_EQ(recorded[0].project_id, id);
  // The payload is compared as a whole object, so an extra key would fail as well as a missing
  // one.
  EXPECT_EQ(recorded[0].payload.get(),
            (json{{"projectId", id}, {"slug", "my-app"}, {"name", "My App"}, {"taskPrefix", "APP"}}));

  // A refused change leaves the log and the events as they were.
  const std::size_t logs_before = state_->log_entries().size();
  // APP collides with the prefix that was entered as "app" above, so the uniqueness check has to
  // work on the stored form.
  auto clash = call("create_project", {{"input", {{"name", "Other"}, {"taskPrefix", "APP"}}}});
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error(), "Task prefix APP is already used by another project.");
  EXPECT_EQ(state_->log_entries().size(), logs_before);
  EXPECT_EQ(events().size(), 1u);

  // The missing key is inside input, so the message names the argument input first and then the
  // field.
  auto missing = call("create_project", {{"input", {{"name", "Other"}}}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "invalid args `input` for command `create_project`: missing field `taskPrefix`");
}

TEST_F(ProjectCommandsTest, RepositoryRowsAndTheirEvents) {
  const std::string alpha = ok("create_project", {{"input", {{"name", "Alpha"}, {"taskPrefix", "ALP"}}}})["id"];
  const std::string beta = ok("create_project", {{"input", {{"name", "Beta"}, {"taskPrefix", "BET"}}}})["id"];
  const json first = ok("create_repository", {{"projectId", alpha}, {"input", {{"name", "api"}, {"mode", "managed"}}}});
  const std::string repo_id = first["id"];
  EXPECT_EQ(newest_log().message, "Created repository " + repo_id);
  ok("create_repository", {{"projectId", beta}, {"input", {{"name", "web"}, {"mode", "managed"}}}});

  EXPECT_EQ(ok("list_repositories", json::object()).size(), 2u);
  // A null projectId means no filter, just like leaving it out: both list the repositories of both
  // projects, while alpha's id narrows the list to one.
  EXPECT_EQ(ok("list_repositories", {{"projectId", nullptr}}).size(), 2u);
  EXPECT_EQ(ok("list_repositories", {{"projectId", alpha}}).size(), 1u);
  EXPECT_EQ(ok("get_repository", {{"repositoryId", repo_id}})["name"], "api");
  // Nobody chose a default: the first repository created in a project became it.
  EXPECT_EQ(ok("get_project", {{"projectId", alpha}})["defaultRepositoryId"], repo_id);
  EXPECT_EQ(ok("list_projects", json::object()).size(), 2u);

  // The repository began as managed; attaching a remote turns its sourceKind into remote. The
  // change is logged and recorded as repository.updated, with the project id in the event.
  const json attached =
      ok("attach_repository_remote", {{"repositoryId", repo_id}, {"input", {{"remoteUrl", "https://h/a.git"}}}});
  EXPECT_EQ(attached["sourceKind"], "remote");
  EXPECT_EQ(newest_log().target, "repository.updated");
  EXPECT_EQ(newest_log().message, "Attached remote for repository " + repo_id);
  auto recorded = events();
  EXPECT_EQ(recorded.back().topic, "repository.updated");
  EXPECT_EQ(recorded.back().project_id, alpha);
  EXPECT_EQ(recorded.back().payload.get(), (json{{"repositoryId", repo_id}, {"projectId", alpha}, {"name", "api"}}));

  // Here null is a value, not an omission: it clears the default that creating the repository had
  // set.
  const json cleared = ok("set_project_default_repository", {{"projectId", alpha}, {"repositoryId", nullptr}});
  EXPECT_EQ(cleared["defaultRepositoryId"], nullptr);
  EXPECT_EQ(newest_log().target, "project.updated");
  EXPECT_EQ(newest_log().message, "Updated default repository for project " + alpha);
  EXPECT_EQ(events().back().topic, "project.updated");

  ok("delete_repository", {{"repositoryId", repo_id}});
  EXPECT_EQ(newest_log().message, "Deleted repository " + repo_id);
  auto gone = call("get_repository", {{"repositoryId", repo_id}});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "Repository " + repo_id + " was not found");
}

TEST_F(ProjectCommandsTest, DeleteTearsDownTheProjectsLiveSessionsFirst) {
  const json project = ok("create_project", {{"input", {{"name", "Alpha"}, {"taskPrefix", "ALP"}}}});
  const std::string id = project["id"];
  // Two transcripts mark these sessions as the project's own. The text file beside them is not
  // one, and must not stop the deletion.
  write_session("alpha", "11111111-1111-4111-8111-111111111111");
  write_session("alpha", "22222222-2222-4222-8222-222222222222");
  write_file(core::project_session_dir(root_, "alpha") / "notes.txt", "not a transcript");
  std::atomic<int> teardowns{0};
  // One runtime belongs to a transcript of alpha, the other to a session with no file there. Only
  // the first may be torn down.
  ASSERT_TRUE(state_->sessions().session_runtimes.with([&](auto& runtimes) {
    runtimes["11111111-1111-4111-8111-111111111111"] = std::make_shared<CountingRuntime>(teardowns);
    runtimes["other-project-session"] = std::make_shared<CountingRuntime>(teardowns);
  }));
  // The second session has a subscription but no runtime, and the first a terminal window, so
  // cleanup must cover each kind of tracking and not just sessions with a running process.
  ASSERT_TRUE(state_->sessions().set_session_subscription("22222222-2222-4222-8222-222222222222", true));
  ASSERT_TRUE(state_->sessions().set_terminal_window("11111111-1111-4111-8111-111111111111", "agent-terminal-1"));

  const json deleted = ok("delete_project", {{"projectId", id}});
  EXPECT_EQ(deleted["id"], id);
  // Exactly one: alpha's runtime was stopped once and the other project's not at all.
  EXPECT_EQ(teardowns.load(), 1);
  auto live = state_->sessions().active_runtime_session_ids();
  ASSERT_TRUE(live);
  EXPECT_EQ(*live, (std::set<std::string>{"other-project-session"}));
  auto subscribed = state_->sessions().subscribed_session_ids();
  ASSERT_TRUE(subscribed);
  EXPECT_TRUE(subscribed->empty());
  auto label = state_->get_terminal_window_label("11111111-1111-4111-8111-111111111111");
  ASSERT_TRUE(label);
  // The outer result says the lookup worked; the inner optional is empty because the window entry
  // is gone.
  EXPECT_EQ(*label, std::nullopt);
  EXPECT_EQ(newest_log().message, "Deleted project " + id);
  EXPECT_FALSE(fs::exists(core::project_root(root_, "alpha")));
}

TEST_F(ProjectCommandsTest, DeleteStopsWhenSessionsCannotBeListed) {
  const std::string id = ok("create_project", {{"input", {{"name", "Alpha"}, {"taskPrefix", "ALP"}}}})["id"];
  const fs::path sessions = core::project_session_dir(root_, "alpha");
  // A plain file at this path makes listing the directory fail, which is different from a
  // directory that is absent or empty.
  write_file(sessions, "a file where the sessions directory belongs");
  auto refused = call("delete_project", {{"projectId", id}});
  ASSERT_FALSE(refused);
  // Only the start is compared, since the text after the colon comes from the system and may
  // differ between platforms.
  EXPECT_TRUE(refused.error().starts_with("Unable to read session directory " + sessions.string() + ": "))
      << refused.error();
  // The deletion must give up before removing anything, because without the list it cannot know
  // which live sessions to stop.
  EXPECT_TRUE(call("get_project", {{"projectId", id}})) << "the project stays";
}

}  // namespace
}  // namespace tessellar::commands
