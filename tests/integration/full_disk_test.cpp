// A full disk stops writes, never reads: the real binary runs with its storage root (and its temporary folder) on a
// small file system of its own, which the test fills up. A paired device and the desktop still list a project's tasks
// (more than a sort keeps in memory), a write fails with its text, and once space is free again writes work, without a
// restart. The file system is a tmpfs in a mount namespace of the binary's own; where the system lets no one make one,
// the test is skipped.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/sqlite.hpp"
#include "json/tree_text.hpp"
#include "platform/process.hpp"
#include "remote_app.hpp"

namespace full_disk_it {

namespace fs = std::filesystem;
using json = nlohmann::json;
using remote_it::RemoteApp;

// Starts the binary (the arguments that follow: the binary, "--tessellar-home", its storage root, ...) in a mount
// namespace of its own with a 64 MiB tmpfs on the storage root, which holds the temporary folder too, as on a machine
// with one disk.
std::vector<std::string> on_small_file_system() {
  std::vector<std::string> argv{"/usr/bin/unshare", "--mount"};
  if (::geteuid() != 0) argv.insert(argv.begin() + 1, "--map-root-user");
  argv.insert(argv.end(), {"/bin/sh", "-c",
                           "mount -t tmpfs -o size=64m tessellar-full \"$3\" && mkdir \"$3/tmp\" && "
                           "export TMPDIR=\"$3/tmp\" && exec \"$@\"",
                           "sh"});
  return argv;
}

bool small_file_systems_can_be_made() {
  const fs::path probe = remote_it::remote_fresh_dir("tessellar-full-probe-");
  std::vector<std::string> argv = on_small_file_system();
  argv.insert(argv.end(), {"/bin/true", "--tessellar-home", probe.string()});
  tessellar::platform::ProcessRequest request;
  request.argv = argv;
  const auto ran = tessellar::platform::run_process(request);
  std::error_code ignored;
  fs::remove_all(probe, ignored);
  return ran && ran->exit_code == 0;
}

// Runs `work` in a child process that entered the namespaces of `pid`, where paths are what that process sees (SQLite
// resolves a /proc/<pid>/root path to this side's root); true when it returned true.
bool in_namespaces_of(int pid, const std::function<bool()>& work) {
  const pid_t child = ::fork();
  if (child == 0) {
    const std::string base = "/proc/" + std::to_string(pid) + "/ns/";
    for (const std::string kind : {"user", "mnt"}) {
      if (kind == "user" && ::geteuid() == 0) continue;
      const int fd = ::open((base + kind).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, 0) != 0) ::_exit(2);
      ::close(fd);
    }
    ::_exit(work() ? 0 : 1);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Writes to a file until the file system has no byte left; the file's size.
std::uintmax_t fill(const fs::path& file) {
  std::FILE* out = std::fopen(file.c_str(), "wb");
  if (!out) return 0;
  std::setvbuf(out, nullptr, _IONBF, 0);
  for (const std::size_t chunk : {std::size_t{1} << 20, std::size_t{4096}, std::size_t{1}}) {
    const std::string block(chunk, 'f');
    while (std::fwrite(block.data(), 1, block.size(), out) == block.size()) {
    }
    std::clearerr(out);
  }
  std::fclose(out);
  std::error_code ec;
  return fs::file_size(file, ec);
}

TEST(FullDiskTest, ReadsGoOnWritesFailWithTheirTextAndWorkAgainOnceThereIsSpace) {
  if (!small_file_systems_can_be_made()) GTEST_SKIP() << "no mount namespace with a tmpfs can be made here";
  RemoteApp app({}, {}, on_small_file_system());
  ASSERT_TRUE(app.ready()) << app.door.failure << app.status.dump();
  // The binary's view of its storage root, on the small file system.
  const fs::path seen = fs::path("/proc/" + std::to_string(app.door.pid()) + "/root") / app.root().relative_path();
  ASSERT_TRUE(fs::exists(seen / "tessellar.db")) << seen;

  const std::string token = app.pair("Full phone")["token"];
  const std::map<std::string, std::string> bearer{{"Authorization", "Bearer " + token}};
  const json projects = app.door.ok("list_projects", json::object());
  const std::string project = projects[0]["id"];
  const json workflow =
      app.door.ok("get_workflow", {{"workflowId", app.door.ok("list_workflows", json::object())[0]["id"]}});
  const auto task_input = [&](const std::string& title) {
    return json{{"title", title},
                {"type", "task"},
                {"status", "draft"},
                {"priority", "P2"},
                {"assigneeType", "user"},
                {"workflowId", workflow["id"]},
                {"description", std::string(100000, 'd')}};
  };
  // About 4 MB of rows: more than a sort keeps in memory before it spills to the temporary folder.
  constexpr int tasks = 40;
  for (int i = 0; i < tasks; ++i)
    app.door.ok("create_task", {{"projectId", project}, {"input", task_input("Kept " + std::to_string(i))}});

  // A pairing code that has expired since: the status read would remove it.
  app.door.ok("create_remote_pairing_code", {{"input", nullptr}});
  // Every page the log had is written back to the database, and the log emptied: a write has to grow it.
  ASSERT_TRUE(in_namespaces_of(app.door.pid(), [&] {
    auto db = tessellar::core::sqlite::Connection::open((app.root() / "tessellar.db").string(), SQLITE_OPEN_READWRITE);
    if (!db) return false;
    (void)db->set_busy_timeout(10000);
    return db->execute("UPDATE remote_pairing_codes SET expires_at = '2000-01-01T00:00:00Z'").has_value() &&
           db->execute("PRAGMA wal_checkpoint(TRUNCATE)").has_value() &&
           fs::file_size(app.root() / "tessellar.db-wal") == 0;
  }));
  const fs::path filler = seen / "filler";
  ASSERT_GT(fill(filler), 0u);

  // Reads: the device (whose last-seen time cannot be written) and the desktop.
  const auto listed = app.get("/api/v1/projects/" + project + "/tasks", bearer);
  EXPECT_EQ(listed.status, 200u) << listed.body.substr(0, 300);
  EXPECT_EQ(tessellar::json::parse_tree_or_discarded(listed.body).size(), static_cast<std::size_t>(tasks));
  const json desktop = app.door.invoke("list_tasks", {{"projectId", project}});
  EXPECT_EQ(desktop["ok"], true) << desktop.dump().substr(0, 300);
  EXPECT_EQ(desktop["result"].size(), static_cast<std::size_t>(tasks));
  EXPECT_EQ(app.get("/api/v1/tasks/" + desktop["result"][0].value("id", ""), bearer).status, 200u);
  const json status = app.door.invoke("get_remote_access_status", json::object());
  EXPECT_EQ(status["ok"], true) << status.dump().substr(0, 300);
  EXPECT_TRUE(status["result"]["pairingCodes"].empty()) << status.dump().substr(0, 300);

  // A write fails, saying why.
  const json refused = app.door.invoke("create_task", {{"projectId", project}, {"input", task_input("Lost")}});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_NE(refused.value("error", "").find("database or disk is full"), std::string::npos) << refused.dump();
  const auto remote_refused = app.post("/api/v1/tasks?projectId=" + project, task_input("Lost too").dump(), bearer);
  // The server's condition, not the request's.
  EXPECT_EQ(remote_refused.status, 507u);
  EXPECT_NE(remote_refused.body.find("database or disk is full"), std::string::npos) << remote_refused.body;

  // Space again: writes work, the device is seen again.
  fs::remove(filler);
  app.door.ok("create_task", {{"projectId", project}, {"input", task_input("Written")}});
  EXPECT_EQ(app.door.ok("list_tasks", {{"projectId", project}}).size(), static_cast<std::size_t>(tasks + 1));
  const auto again = app.get("/api/v1/projects/" + project + "/tasks", bearer);
  EXPECT_EQ(again.status, 200u);
}

}  // namespace full_disk_it
