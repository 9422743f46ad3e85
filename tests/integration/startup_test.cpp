// The real binary on temp storage roots: its command line, what its first start writes, what a second start
// leaves alone, the order of its first log entries, and a clean stop on a signal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/sqlite.hpp"
#include "json/tree_text.hpp"
#include "process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tessellar::testing::ChildProcess;
using tessellar::testing::EnvChanges;

const std::string binary = TESSELLAR_BINARY;

class TempDir {
 public:
  TempDir() {
    std::random_device random;
    path_ = fs::temp_directory_path() / ("tessellar-it-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Starts the binary headless, waits for its address, stops it with the signal; the exit status.
int start_and_stop(const std::vector<std::string>& extra_args, const EnvChanges& env = {},
                   const std::optional<fs::path>& cwd = std::nullopt, int stop_signal = SIGTERM) {
  std::vector<std::string> args{binary};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  args.push_back("--headless");
  ChildProcess child(args, env, cwd);
  const auto line = child.wait_for_line("Tessellar listening at http://127.0.0.1:", 60s);
  EXPECT_TRUE(line) << "stdout:\n" << child.out() << "\nstderr:\n" << child.err();
  child.signal(stop_signal);
  const auto status = child.wait(30s);
  EXPECT_TRUE(status) << "did not stop";
  EXPECT_FALSE(child.group_has_members()) << "a process of the group outlived the binary";
  EXPECT_EQ(child.err(), "");
  return status.value_or(-1);
}

// Rows of a query as text, one string per row, columns joined by '|'.
std::vector<std::string> rows(const fs::path& db_path, const std::string& sql) {
  auto db = tessellar::core::sqlite::Connection::open(db_path.string(), tessellar::core::sqlite::open_read_only);
  EXPECT_TRUE(db) << (db ? "" : db.error().text);
  std::vector<std::string> out;
  if (!db) return out;
  auto statement = db->prepare(sql);
  EXPECT_TRUE(statement) << sql;
  while (statement && statement->step().value_or(false)) {
    std::string row;
    for (int c = 0; c < statement->column_count(); ++c) {
      if (c) row += '|';
      row += statement->is_null(c) ? "(null)" : statement->column_text(c);
    }
    out.push_back(row);
  }
  return out;
}

std::vector<nlohmann::json> runtime_log(const fs::path& root) {
  std::vector<nlohmann::json> lines;
  std::ifstream in(root / "runtime" / "logs" / "runtime-log.jsonl");
  for (std::string line; std::getline(in, line);) lines.push_back(tessellar::json::parse_tree(line));
  return lines;
}

// ---- the command line -----------------------------------------------------------------------------------------

TEST(CommandLine, BadStorageRootArgumentsExitWith101AndTheExactText) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--tessellar-home"}, "--tessellar-home requires a path value"},
      {{"--tessellar-home", "-x"}, "--tessellar-home requires a path value before the next flag"},
      {{"--tessellar-home", "--"}, "--tessellar-home requires a path value before the next flag"},
      {{"--tessellar-home", ""}, "--tessellar-home requires a non-empty path value"},
      {{"--tessellar-home="}, "--tessellar-home requires a non-empty path value"},
      {{"--tessellar-home=/tmp/first", "--tessellar-home"}, "--tessellar-home requires a path value"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    std::vector<std::string> args{binary};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ChildProcess child(args, {{"TESSELLAR_STORAGE_ROOT", (dir.path() / "env-root").string()}});
    EXPECT_EQ(child.wait(30s), 101) << c.message;
    EXPECT_EQ(child.err(), "unable to resolve Tessellar startup storage options: \"" + c.message + "\"\n");
    EXPECT_EQ(child.out(), "");
  }
  EXPECT_FALSE(fs::exists(dir.path() / "env-root"));
}

TEST(CommandLine, VersionPrintsAndExits) {
  ChildProcess child({binary, "--version"});
  EXPECT_EQ(child.wait(30s), 0);
  EXPECT_TRUE(child.out().starts_with("tessellar ")) << child.out();
}

TEST(CommandLine, TheStorageRootComesFromTheFlagThenTheEnvironmentThenHome) {
  TempDir dir;
  const auto d = dir.path();
  fs::create_directories(d / "cwd");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    EnvChanges env;
    fs::path expected_root;
  };
  const std::vector<Case> cases = {
      {"separate",
       {"--tessellar-home", (d / "flag").string()},
       {{"TESSELLAR_STORAGE_ROOT", (d / "env").string()}},
       d / "flag"},
      {"joined, leading hyphen",
       {"--tessellar-home=-dash"},
       {{"TESSELLAR_STORAGE_ROOT", (d / "env").string()}},
       d / "cwd" / "-dash"},
      {"twice", {"--tessellar-home", (d / "one").string(), "--tessellar-home=" + (d / "two").string()}, {}, d / "two"},
      {"after --",
       {"--", "--tessellar-home", (d / "ignored").string()},
       {{"TESSELLAR_STORAGE_ROOT", (d / "env").string()}},
       d / "env"},
      {"empty variable",
       {},
       {{"TESSELLAR_STORAGE_ROOT", ""}, {"HOME", (d / "home").string()}},
       d / "home" / ".tessellar"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(start_and_stop(c.args, c.env, d / "cwd"), 0) << c.name;
    EXPECT_TRUE(fs::exists(c.expected_root / "tessellar.db")) << c.name;
  }
  EXPECT_FALSE(fs::exists(d / "one" / "tessellar.db"));
  EXPECT_FALSE(fs::exists(d / "ignored"));
}

// ---- first and second start -----------------------------------------------------------------------------------

TEST(FirstStart, SeedsTheCatalogueAndTheSupervisorAndASecondStartChangesNothing) {
  TempDir dir;
  const auto root = dir.path() / "root";
  const auto db = root / "tessellar.db";
  ASSERT_EQ(start_and_stop({"--tessellar-home", root.string()}), 0);

  EXPECT_EQ(rows(db, "SELECT id, slug, task_prefix FROM projects"),
            std::vector<std::string>{"tessellar|tessellar|TSL"});
  EXPECT_EQ(rows(db, "SELECT COUNT(*) FROM roles"), std::vector<std::string>{"5"});
  EXPECT_EQ(rows(db, "SELECT workflow_id, COUNT(*) FROM workflow_lanes GROUP BY workflow_id ORDER BY workflow_id"),
            (std::vector<std::string>{"workflow-development|4", "workflow-planning|4", "workflow-product-strategy|4"}));
  EXPECT_EQ(rows(db, "SELECT id, permissions, system, immutable FROM policies"),
            std::vector<std::string>{"policy-supervisor|[\"*\"]|1|1"});
  EXPECT_EQ(rows(db, "SELECT id, slug, thinking_level, system, immutable, archived FROM agents"),
            std::vector<std::string>{"agent-supervisor|supervisor|medium|1|1|0"});
  EXPECT_EQ(rows(db, "SELECT agent_id, policy_id FROM agent_policy_assignments"),
            std::vector<std::string>{"agent-supervisor|policy-supervisor"});
  EXPECT_TRUE(fs::exists(root / "agents" / "supervisor" / "AGENTS.md"));
  EXPECT_TRUE(fs::is_directory(root / "projects" / "tessellar"));

  // What start-up itself writes, oldest first, with the setup stages in their order.
  std::vector<std::string> entries;
  for (const auto& entry : runtime_log(root)) {
    const std::string target = entry["target"];
    const std::string message = entry["message"];
    entries.push_back(target == "startup.timing.setup" ? message.substr(0, message.find(" duration_ms=")) : target);
    if (target == "startup.timing.setup") {
      EXPECT_TRUE(message.find(" duration_ms=") != std::string::npos && message.find('.') != std::string::npos)
          << message;
    }
  }
  EXPECT_EQ(entries, (std::vector<std::string>{
                         "session.backend", "app.bootstrap", "storage.sqlite", "auth.bootstrap", "install.seed",
                         "tool.bridge", "stage=register_app_handle", "stage=attach_tool_bridge", "tool.bridge",
                         "stage=sync_channel_runtimes", "stage=resume_active_session_work_on_startup",
                         "stage=ensure_remote_api_server", "stage=start_dispatcher_loop", "stage=setup_app"}));
  const auto first_log = runtime_log(root);
  EXPECT_EQ(first_log[2]["message"], "Initialized Tessellar SQLite database at " + db.string());
  EXPECT_EQ(first_log[3]["message"],
            "Ensured supervisor policy policy-supervisor and supervisor agent agent-supervisor");

  const std::string catalogue_sql =
      "SELECT 'p', id, name, created_at, updated_at FROM projects UNION ALL "
      "SELECT 'r', id, name, created_at, updated_at FROM roles UNION ALL "
      "SELECT 'w', id, name, created_at, updated_at FROM workflows UNION ALL "
      "SELECT 'l', id, name, created_at, updated_at FROM workflow_lanes UNION ALL "
      "SELECT 'b', key, version, applied_at, '' FROM installation_bootstrap_state UNION ALL "
      "SELECT 'a', id, name, created_at, '' FROM agents UNION ALL "
      "SELECT 'y', id, name, created_at, '' FROM policies ORDER BY 1, 2";
  const auto before = rows(db, catalogue_sql);
  ASSERT_EQ(before.size(), 1u + 5 + 3 + 12 + 1 + 1 + 1);

  ASSERT_EQ(start_and_stop({"--tessellar-home", root.string()}), 0);
  EXPECT_EQ(rows(db, catalogue_sql), before);
  EXPECT_EQ(rows(db, "SELECT COUNT(*) FROM agent_policy_assignments"), std::vector<std::string>{"1"});
  const auto second_log = runtime_log(root);
  ASSERT_GT(second_log.size(), first_log.size());
  EXPECT_EQ(second_log[first_log.size() + 4]["target"], "install.seed");
}

TEST(FirstStart, AProjectRowWithoutItsFolderGetsItAtTheNextStart) {
  TempDir dir;
  const auto root = dir.path() / "root";
  ASSERT_EQ(start_and_stop({"--tessellar-home", root.string()}), 0);
  {
    // What a kill between the project's insert and its folder leaves.
    auto db = tessellar::core::sqlite::Connection::open((root / "tessellar.db").string(),
                                                        tessellar::core::sqlite::open_read_write);
    ASSERT_TRUE(db);
    ASSERT_TRUE(
        db->execute("INSERT INTO projects (id, slug, name, description, task_prefix, default_repository_id, "
                    "created_at, updated_at) VALUES ('project-x', 'orphan', 'Orphan', '', 'ORP', NULL, "
                    "'2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')"));
  }
  ASSERT_FALSE(fs::exists(root / "projects" / "orphan"));
  ASSERT_EQ(start_and_stop({"--tessellar-home", root.string()}), 0);
  EXPECT_TRUE(fs::is_directory(root / "projects" / "orphan"));
}

// A start that is let run warms the packaged Pi's module cache in the user's temporary folder (fresh here) in the
// background, with one Pi that leaves no folder and no process behind.
TEST(FirstStart, WarmsPisModuleCacheInTheBackgroundForTheFirstLane) {
  TempDir dir;
  const auto root = dir.path() / "root";
  const auto tmp = dir.path() / "tmp";
  fs::create_directories(tmp);
  ChildProcess child({binary, "--tessellar-home", root.string(), "--headless"},
                     {{"TMPDIR", tmp.string()}, {"TESSELLAR_PI_WARM_UP_DELAY_MS", "1"}});
  ASSERT_TRUE(child.wait_for_line("Tessellar listening at http://127.0.0.1:", 60s)) << child.err();
  std::vector<std::string> messages;
  for (const auto until = std::chrono::steady_clock::now() + 120s;
       messages.empty() && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
    for (const auto& entry : runtime_log(root))
      if (entry["target"] == "pi.compile_cache") messages.push_back(entry["message"]);
  }
  EXPECT_EQ(messages, std::vector<std::string>{"Warmed Pi's module cache for the lanes' first start"});
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(30s), 0);
  EXPECT_FALSE(child.group_has_members());
  EXPECT_EQ(child.err(), "");

  const fs::path user_dir = tmp / ("tessellar-" + std::to_string(::geteuid()));
  std::size_t compiled = 0, marks = 0;
  for (const auto& entry : fs::recursive_directory_iterator(user_dir / "pi-compile-cache")) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("tessellar-warmed-")) ++marks;
    if (entry.is_regular_file() && !name.starts_with("tessellar-")) ++compiled;
  }
  EXPECT_EQ(marks, 1u);
  EXPECT_GT(compiled, 20u);
  for (const auto& entry : fs::directory_iterator(user_dir))
    EXPECT_FALSE(entry.path().filename().string().starts_with("pi-warm-up-")) << entry.path();
}

// ---- storage permissions -------------------------------------------------------------------------------------

TEST(Storage, TheRootItsDatabaseAndItsLogAreTheOwnersOnlyAndAnOpenedRootIsTightenedOnce) {
  TempDir dir;
  const auto root = dir.path() / "root";
  const auto db = root / "tessellar.db";
  const auto log = root / "runtime" / "logs" / "runtime-log.jsonl";
  const auto start_under_open_umask = [&] {
    const mode_t saved = ::umask(022);
    const int status = start_and_stop({"--tessellar-home", root.string()});
    ::umask(saved);
    return status;
  };
  const auto mode = [](const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; };
  const auto private_file = fs::perms::owner_read | fs::perms::owner_write;
  const auto expect_private = [&](const char* when) {
    EXPECT_EQ(mode(root), fs::perms::owner_all) << when;
    for (const fs::path& file : {db, log, fs::path(db.string() + "-wal"), fs::path(db.string() + "-shm")}) {
      if (file == db || file == log || fs::exists(file)) {
        EXPECT_EQ(mode(file), private_file) << when << " " << file;
      }
    }
  };
  const auto tightening_entries = [&] {
    std::vector<std::string> messages;
    for (const auto& entry : runtime_log(root)) {
      if (entry["target"] == "storage.permissions") messages.push_back(entry["message"]);
    }
    return messages;
  };

  ASSERT_EQ(start_under_open_umask(), 0);
  expect_private("new root");
  EXPECT_TRUE(tightening_entries().empty());

  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  fs::permissions(db, private_file | fs::perms::group_read | fs::perms::others_read);
  ASSERT_EQ(start_under_open_umask(), 0);
  expect_private("opened root");
  const auto logged = tightening_entries();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "Restricted Tessellar storage to its owner: " + root.string() + " (was 755, now 700); " +
                           db.string() + " (was 644, now 600)");
}

// ---- stopping -------------------------------------------------------------------------------------------------

TEST(Shutdown, SigtermAndSigintEndTheProcessCleanly) {
  TempDir dir;
  for (int sig : {SIGTERM, SIGINT}) {
    EXPECT_EQ(start_and_stop({"--tessellar-home", (dir.path() / "root").string()}, {}, std::nullopt, sig), 0)
        << "signal " << sig;
  }
}

}  // namespace
