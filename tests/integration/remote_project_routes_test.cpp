// The project family of the remote API through the real binary: each route against the desktop row it mirrors,
// the status its failures answer, and the confinement of notes and repositories.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "access/tool_catalog.hpp"
#include "core/sqlite.hpp"
#include "fake_model_server.hpp"
#include "fixtures/fake_telegram_server.hpp"
#include "fixtures/http_client.hpp"
#include "fixtures/wait.hpp"
#include "json/tree_text.hpp"
#include "remote_app.hpp"

namespace remote_projects_it {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using remote_it::RemoteApp;
using tessellar::testing::FakeModelServer;
using tessellar::testing::FakeTelegramServer;
using tessellar::testing::http_request;
using tessellar::testing::HttpReply;
using tessellar::testing::wait_until;
using tessellar::testing::WebSocketClient;

// Parent folders are made first, so a caller can name a nested path in a folder that does not
// exist yet. The stream is a temporary that closes at the end of the statement, so the text is in
// the file before the next line of a test starts the application or reads it back. An existing
// file is replaced.
void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A file that is missing or cannot be opened reads as an empty string, because the iterators of a
// failed stream are at their end at once. A comparison with expected text then fails as a plain
// mismatch and nothing throws.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Zero means that git ran and succeeded. The folder is put in single quotes but `args` goes to the
// shell as it stands, so a caller must quote what needs it. Git's own output is dropped, which
// leaves the exit status as the only evidence of a failure.
int git(const fs::path& dir, const std::string& args) {
  return std::system(("git -C '" + dir.string() + "' " + args + " >/dev/null 2>&1").c_str());
}

// A repository with one commit, as a user's checkout would be.
fs::path make_repo(const fs::path& dir) {
  fs::create_directories(dir);
  write_file(dir / "README.md", "# Repo\n");
  // The branch is named outright, so the repository does not depend on the default branch set in
  // the git configuration of the machine that runs the test.
  EXPECT_EQ(git(dir, "init -q -b main"), 0);
  EXPECT_EQ(git(dir, "add README.md"), 0);
  // The name and mail address are given for this one command, since git refuses to commit without
  // an identity and a build machine may have none configured.
  EXPECT_EQ(git(dir, "-c user.name=T -c user.email=t@example.invalid commit -q -m start"), 0);
  return dir;
}

// Stand-ins for the Pi package's sign-in modules: a device-code login that asks for one code and then succeeds.
constexpr std::string_view fake_runtime_module = R"js(
export const ModelRuntime = { async create() { return { async login(provider, type, io) {
  io.notify({ type: "auth_url", url: "https://example.test/device", instructions: "Enter code: AB-12" });
  const value = await io.prompt({ type: "text", message: "Code?", placeholder: "code" });
  if (value !== "AB-12") throw new Error("wrong code");
  return {};
} }; } };
)js";

// One application, one paired device and one event listener serve the whole suite, so state is
// carried from test to test: projects, mail, settings and logged lines stay. A test therefore
// picks project names and prefixes of its own, counts events from a starting point it reads
// itself, and undoes changes that would disturb another test.
class RemoteProjectRoutesTest : public ::testing::Test {
 protected:
  // Order matters here: the folder comes first, then the two fake servers, then the environment
  // and the files that refer to them, then the application, and last the pairing and the event
  // socket, which need it running.
  static void SetUpTestSuite() {
    base_ = remote_it::remote_fresh_dir("tessellar-remote-projects-");
    fs::create_directories(base_ / "home");
    model_ = new FakeModelServer();
    telegram_ = new FakeTelegramServer();
    const fs::path package = base_ / "pi-package";
    // The module type makes Node read the package's .js files as ES modules. Without it the
    // `export` lines in the two files written next could be rejected as syntax errors.
    write_file(package / "package.json", R"({"type":"module"})");
    write_file(package / "dist/core/model-runtime.js", fake_runtime_module);
    write_file(package / "dist/core/auth-storage.js", "export const AuthStorage = { create() { return {}; } };\n");
    // The home folder lies under the suite's own base, so the harness test can count on finding no
    // ~/.pi/agent there. The file secret store keeps the secrets test away from a keyring of the
    // machine, and the NO_PROXY entry covers the loopback addresses on which the tests talk to
    // their servers.
    const tessellar::testing::EnvChanges env{{"HOME", (base_ / "home").string()},
                                             {"TESSELLAR_BUNDLED_PI_RUNTIME_ROOT", TESSELLAR_PI_RUNTIME_DIR},
                                             {"TESSELLAR_PI_EXECUTABLE", std::nullopt},
                                             {"TESSELLAR_PI_PACKAGE_DIR", package.string()},
                                             {"TESSELLAR_NODE_EXECUTABLE", "node"},
                                             {"TESSELLAR_TELEGRAM_TEST_API", "1"},
                                             {"TESSELLAR_SECRET_STORE", "file"},
                                             {"TESSELLAR_ENABLE_TEST_AUTHORIZATION", "1"},
                                             {"HTTP_PROXY", std::nullopt},
                                             {"HTTPS_PROXY", std::nullopt},
                                             {"NO_PROXY", "127.0.0.1,localhost"}};
    const std::string models = model_->models_json();
    // The callback seeds the application's root with its Pi configuration: the models of the fake
    // server, among which the harness test later looks for `fake-1`, and an empty credentials
    // object, so that the `openai` entry that test looks for can only come from its own request.
    app_ = new RemoteApp(env, [&](const fs::path& root) {
      write_file(root / "runtime/pi/agent/models.json", models);
      write_file(root / "runtime/pi/agent/auth.json", "{}");
    });
    // Returning here leaves the token empty and the socket and thread pointers null. SetUp then
    // fails each test with the application's own startup message, and TearDownTestSuite copes with
    // the null pointers.
    if (!app_->ready()) return;
    // A pairing answer without a token gives an empty string here, which SetUp turns into a
    // failure before a test body runs.
    const json paired = app_->pair("Project phone");
    token_ = paired.value("token", "");
    device_id_ = paired["device"].value("id", "");
    // This socket uses the desktop door's secret and not the device's token, since it plays the
    // desktop window that is told of changes. It is opened before the first test, so an event
    // caused by the first request is already collected.
    events_ =
        new WebSocketClient(app_->door.port(), "/events?window=main", {{"X-Tessellar-Secret", app_->door.secret()}});
    stop_ = false;
    // The thread reads the socket for the life of the suite and keeps the frames in `frames_`,
    // where window_events looks them up. Tests can thus ask for an event after the request that
    // caused it, without racing the socket.
    listener_ = new std::thread([] {
      while (!stop_) {
        try {
          // The short wait bounds how long the loop can go without looking at `stop_`: a read with
          // nothing to return throws, the handler swallows it, and the loop condition is checked
          // again. The lock is taken only after the read, so a test is not kept from the frames
          // while the thread waits.
          const std::string frame = events_->read(300ms);
          std::lock_guard lock(frames_mutex_);
          frames_.push_back(tessellar::json::parse_tree_or_discarded(frame));
        } catch (const std::exception&) {
          if (!events_->is_open()) return;  // closed by the application: every read would throw at once
        }
      }
    });
  }
  // The thread is joined before the socket it reads is deleted, and the application goes before
  // the two fake servers it may still be calling. The folder is removed last, once nothing uses
  // it. Deleting a null pointer does nothing, so this also works after a startup that stopped
  // half-way.
  static void TearDownTestSuite() {
    stop_ = true;
    if (listener_) listener_->join();
    delete listener_;
    delete events_;
    delete app_;
    delete telegram_;
    delete model_;
    listener_ = nullptr;
    events_ = nullptr;
    app_ = nullptr;
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against an
  // application that did not start or with a token that was never given.
  void SetUp() override {
    ASSERT_TRUE(app_->ready()) << app_->door.failure << app_->status.dump();
    ASSERT_FALSE(token_.empty());
  }

  // Sends one request as the paired device and returns the raw reply, for tests that expect a
  // status without a JSON body or that add headers. An absent `body` sends no content type and no
  // bytes, whereas a JSON null passed as `body` would be sent as the text `null`.
  static HttpReply call(const std::string& method, const std::string& target, const std::optional<json>& body = {},
                        std::map<std::string, std::string> more = {}) {
    // `emplace` does not replace an existing key, so a caller that passes its own Authorization
    // header keeps it.
    more.emplace("Authorization", "Bearer " + token_);
    std::map<std::string, std::string> headers = app_->headers(std::move(more));
    if (body) headers.emplace("Content-Type", "application/json");
    return http_request(app_->port, method, target, headers, body ? body->dump() : std::string());
  }
  // The answer's JSON, checking its status.
  static json expect(unsigned status, const std::string& method, const std::string& target,
                     const std::optional<json>& body = {}) {
    const auto reply = call(method, target, body);
    // This check is not fatal: the test goes on after a wrong status and still gets the parsed
    // answer. Callers that index into the answer therefore assert first that the field they need
    // is there.
    EXPECT_EQ(reply.status, status) << method << " " << target << ": " << reply.body;
    return tessellar::json::parse_tree_or_discarded(reply.body);
  }
  static void expect_error(unsigned status, const std::string& text, const std::string& method,
                           const std::string& target, const std::optional<json>& body = {}) {
    // The whole body is compared, not just the text, so an extra field beside `error` fails the
    // check as well.
    const json answer = expect(status, method, target, body);
    EXPECT_EQ(answer, json({{"error", text}})) << method << " " << target;
  }

  // The window events seen so far, by name, with their details parsed.
  static std::vector<json> window_events(const std::string& name) {
    // The matching details are copied out under the lock, because the listener may be appending to
    // the same vector. Callers then work on their own copy without holding the lock.
    std::lock_guard lock(frames_mutex_);
    std::vector<json> out;
    for (const auto& frame : frames_) {
      // Frames that did not parse as JSON were stored too, and are passed over here because they
      // are not objects.
      if (!frame.is_object() || frame.value("event", "") != name) continue;
      json detail = frame.contains("detail") ? frame["detail"] : json();
      // A detail can arrive as a JSON value or as a string that holds JSON text. Both end up as
      // parsed values, so tests can index them alike.
      if (detail.is_string()) detail = tessellar::json::parse_tree_or_discarded(detail.get<std::string>());
      out.push_back(detail);
    }
    return out;
  }
  // Meant to be read before the action under test. With 3 events of a name already seen,
  // `next_event(name, 3)` waits until there are more than 3 and returns the one at index 3, which
  // is the first new one.
  static std::size_t events_count(const std::string& name) { return window_events(name).size(); }
  // Waits for the event after the first `seen` of its name; its detail.
  static json next_event(const std::string& name, std::size_t seen) {
    std::vector<json> found;
    // Each poll fetches the list anew, and the last one fetched is what the return below uses. An
    // event that arrived before the call satisfies the first poll.
    EXPECT_TRUE(wait_until(
        [&] {
          found = window_events(name);
          return found.size() > seen;
        },
        30s))
        << name;
    // After a timeout the answer is a JSON null. Taking `["reason"]` of it gives null again, so
    // the caller's comparison fails with a readable message and does not index past the end of the
    // list.
    return found.size() > seen ? found[seen] : json();
  }
  // The rows come back as one JSON text, fit for a search by substring. A quote or a line break
  // inside a message is escaped in it, so the texts searched for should hold neither.
  static std::string logs_text() { return app_->door.ok("get_logs", json::object()).dump(); }

  // Prefixes are compared in upper case against the projects that exist, so each call in the suite
  // needs one that no living project holds. The project also becomes the newest, which the
  // settings test relies on.
  static json project(const std::string& name, const std::string& prefix) {
    return expect(200, "POST", "/api/v1/projects", json{{"name", name}, {"taskPrefix", prefix}});
  }

  // Everything below belongs to the suite and not to a single test, hence static. Plain pointers
  // are used because the lifetimes are set by the two suite hooks and their order of destruction
  // matters.
  static inline fs::path base_;
  static inline RemoteApp* app_ = nullptr;
  static inline FakeModelServer* model_ = nullptr;
  static inline FakeTelegramServer* telegram_ = nullptr;
  static inline std::string token_;
  static inline std::string device_id_;
  static inline WebSocketClient* events_ = nullptr;
  static inline std::thread* listener_ = nullptr;
  // Atomic because the main thread sets it while the listener thread reads it without holding a
  // lock.
  static inline std::atomic<bool> stop_{false};
  // Guards `frames_`, which the listener thread appends to and window_events walks.
  static inline std::mutex frames_mutex_;
  static inline std::vector<json> frames_;
};

// Takes one project and one repository from creation to deletion. Each read is made twice, through
// the remote route and through the desktop door, and must give equal JSON. The refusals come while
// both rows still exist, since several of them depend on a taken prefix or a valid id, and the
// deletions come last.
TEST_F(RemoteProjectRoutesTest, ProjectsAndRepositoriesAnswerAsTheDesktopRows) {
  const json created = project("Remote Alpha", "ra");
  ASSERT_TRUE(created.contains("id")) << created.dump();
  const std::string id = created["id"];
  // The prefix was sent as `ra` and is stored in upper case, which the duplicate case further down
  // depends on.
  EXPECT_EQ(created["taskPrefix"], "RA");
  EXPECT_EQ(created["repositories"], json::array());
  EXPECT_EQ(expect(200, "GET", "/api/v1/projects/" + id), app_->door.ok("get_project", {{"projectId", id}}));
  EXPECT_EQ(expect(200, "GET", "/api/v1/projects"), app_->door.ok("list_projects", json::object()));
  EXPECT_EQ(expect(200, "GET", "/api/v1/projects/" + id + "/repositories"), json::array());

  // The source lies beside the application's data, as a folder the user owns. The application is
  // given only its path.
  const fs::path source = make_repo(base_ / "alpha-source");
  const json repo = expect(200, "POST", "/api/v1/projects/" + id + "/repositories",
                           json{{"name", "Alpha"}, {"repositoryPath", source.string()}});
  ASSERT_TRUE(repo.contains("id")) << repo.dump();
  const std::string repo_id = repo["id"];
  // The managed checkout is a clone of the source.
  ASSERT_TRUE(repo["repositoryPath"].is_string());
  // The file is read from the path in the answer, not from the source folder, so it shows that the
  // commit's content was really checked out there.
  EXPECT_EQ(read_file(fs::path(repo["repositoryPath"].get<std::string>()) / "README.md"), "# Repo\n");
  EXPECT_EQ(expect(200, "GET", "/api/v1/repositories/" + repo_id),
            app_->door.ok("get_repository", {{"repositoryId", repo_id}}));
  EXPECT_EQ(expect(200, "GET", "/api/v1/repositories?projectId=" + id),
            app_->door.ok("list_repositories", {{"projectId", id}}));
  EXPECT_EQ(expect(200, "GET", "/api/v1/repositories"), app_->door.ok("list_repositories", json::object()));

  // An object without `repositoryId` clears the default; it is not refused as incomplete.
  const json cleared = expect(200, "POST", "/api/v1/projects/" + id + "/default-repository", json::object());
  EXPECT_TRUE(cleared["defaultRepositoryId"].is_null());
  const json attached = expect(200, "POST", "/api/v1/repositories/" + repo_id + "/attach-remote",
                               json{{"remoteUrl", "https://example.invalid/alpha.git"}});
  EXPECT_EQ(attached, app_->door.ok("get_repository", {{"repositoryId", repo_id}}));
  // The command exits with zero only if a remote named `origin` is configured. It reads the
  // configuration and contacts nobody, so the host in the URL need not exist.
  EXPECT_EQ(git(fs::path(repo["repositoryPath"].get<std::string>()), "remote get-url origin"), 0);

  // Failures, each with the text the body gives and the status the frame derives from it.
  const fs::path planted = base_ / "planted-by-ext";
  // One refusal per row. A null `body` stands for a request without any body, which the loop below
  // turns into an empty optional.
  struct Case {
    std::string method, target;
    json body;
    unsigned status;
    std::string text;
  };
  // Texts are matched to the letter. The empty id gives `Project  was not found` with two spaces,
  // because nothing stands between them. The prefix `ra` is raised to `RA` before it is compared,
  // so it collides with the project made above. The `ext::` address asks git to run a command that
  // would create the `planted` file, which makes a clone attempt visible afterwards.
  const std::vector<Case> cases{
      {"GET", "/api/v1/projects/nope", nullptr, 404, "Project nope was not found"},
      {"GET", "/api/v1/repositories?projectId=nope", nullptr, 404, "Project nope was not found"},
      {"GET", "/api/v1/repositories?projectId=", nullptr, 404, "Project  was not found"},
      {"POST", "/api/v1/projects", {{"name", " "}, {"taskPrefix", "QQ"}}, 400, "Project name is required."},
      {"POST",
       "/api/v1/projects",
       {{"name", "X"}, {"taskPrefix", "Q"}},
       400,
       "Task prefix must start with a letter and contain only A-Z or 0-9."},
      {"POST",
       "/api/v1/projects",
       {{"name", "X"}, {"taskPrefix", "ra"}},
       400,
       "Task prefix RA is already used by another project."},
      {"PATCH", "/api/v1/repositories/" + repo_id, {{"name", "  "}}, 400, "Repository name is required."},
      {"POST",
       "/api/v1/repositories/" + repo_id + "/attach-remote",
       {{"remoteUrl", "--upload-pack=touch /tmp/x"}},
       400,
       "Remote URL must not begin with \"-\"."},
      {"POST",
       "/api/v1/repositories/" + repo_id + "/attach-remote",
       {{"remoteUrl", "  "}},
       400,
       "Remote URL is required."},
      {"POST",
       "/api/v1/projects/" + id + "/repositories",
       {{"name", "Ext"}, {"repositoryPath", "ext::sh -c touch% " + planted.string()}},
       400,
       "Repository path ext::sh -c touch% " + planted.string() +
           " uses an unsupported scheme; use an https, ssh, git or file URL, or a local path."},
      {"POST",
       "/api/v1/projects/" + id + "/repositories",
       {{"name", "Dash"}, {"repositoryPath", "-uploadpack"}},
       400,
       "Repository path must not begin with \"-\"."},
      {"POST",
       "/api/v1/projects/" + id + "/default-repository",
       {{"repositoryId", "repo-nope"}},
       404,
       "Repository repo-nope was not found"},
  };
  for (const auto& c : cases) {
    // Without the conversion a null body would be sent as the JSON text `null` with a content
    // type, which is a different request from a plain GET.
    expect_error(c.status, c.text, c.method, c.target,
                 c.body.is_null() ? std::optional<json>() : std::optional<json>(c.body));
  }
  // The refusal alone would not show that the command never ran; the absent file does.
  EXPECT_FALSE(fs::exists(planted));
  // The refused rename left the repository as it was.
  EXPECT_EQ(expect(200, "GET", "/api/v1/repositories/" + repo_id)["name"], "Alpha");

  // A body that is not the input record is refused to a paired device; without a token nothing of it is read.
  const auto missing = http_request(app_->port, "PATCH", "/api/v1/projects/" + id,
                                    app_->headers({{"Content-Type", "application/json"}}), R"({"name":"Only"})");
  EXPECT_EQ(missing.status, 401u) << missing.body;
  EXPECT_EQ(call("PATCH", "/api/v1/projects/" + id, json{{"name", "Only"}}).status, 422u);

  // The project's tasks: the list query's faults answer 400, an unknown project lists nothing.
  const json flows = app_->door.ok("list_workflows", json::object());
  // Must hold before the next line, which takes the first workflow by index. The list is only used
  // for its id, and the full workflow is then fetched for a lane to put the task in.
  ASSERT_FALSE(flows.empty());
  const json flow = app_->door.ok("get_workflow", {{"workflowId", flows[0]["id"]}});
  app_->door.ok("create_task", {{"projectId", id},
                                {"input",
                                 {{"title", "Remote listed"},
                                  {"type", "task"},
                                  {"status", "draft"},
                                  {"priority", "P1"},
                                  {"assigneeType", "user"},
                                  {"workflowId", flow["id"]},
                                  {"currentLaneId", flow["lanes"][0]["id"]}}}});
  // The query names another project than the path. Getting the one task back shows that the path
  // decides; had the query been followed, the list would be empty.
  const json tasks = expect(200, "GET", "/api/v1/projects/" + id + "/tasks?projectId=nope");
  ASSERT_EQ(tasks.size(), 1u) << tasks.dump();
  EXPECT_EQ(tasks, app_->door.ok("list_tasks", {{"projectId", id}}));
  // The path's project is not checked: one that names none lists no tasks.
  EXPECT_EQ(expect(200, "GET", "/api/v1/projects/nope/tasks"), json::array());
  // An unknown sort field is refused and not ignored, unlike the stray `projectId` above.
  EXPECT_EQ(call("GET", "/api/v1/projects/" + id + "/tasks?sortBy=colour").status, 400u);

  EXPECT_EQ(expect(200, "DELETE", "/api/v1/repositories/" + repo_id)["id"], repo_id);
  // The lookup after the deletion shows that the row is gone, so the id in the DELETE answer was
  // not merely an echo of the path.
  expect_error(404, "Repository " + repo_id + " was not found", "GET", "/api/v1/repositories/" + repo_id);
  EXPECT_EQ(expect(200, "DELETE", "/api/v1/projects/" + id)["id"], id);
  expect_error(404, "Project " + id + " was not found", "DELETE", "/api/v1/projects/" + id);
  // The log line must carry the device's name, its id and the way it was authenticated, so that a
  // remote request can be traced to one paired device.
  EXPECT_NE(logs_text().find("Authenticated remote device Project phone (" + device_id_ + ") via BearerToken"),
            std::string::npos);
}

TEST_F(RemoteProjectRoutesTest, AProjectThatCannotBeMadeLeavesNothingAndStopsNoOtherProjectsSessions) {
  // The project that must keep working while others fail: its slug is used for both sessions at
  // the end.
  const json steady = project("Steady Ground", "SG");
  const std::string steady_slug = steady.value("slug", "");
  // Names are taken in the order the desktop lists them, so comparing two snapshots notices an
  // added, a lost and a reordered project.
  auto names = [] {
    std::vector<std::string> out;
    for (const auto& each : app_->door.ok("list_projects", json::object())) out.push_back(each.value("name", ""));
    return out;
  };
  const auto before = names();
  // A name no folder can carry is refused before anything is made.
  expect_error(400, "Project name must be at most 120 characters.", "POST", "/api/v1/projects",
               json{{"name", std::string(300, 'n')}, {"taskPrefix", "LN"}});
  // A folder that cannot be made, a file standing where it would go: the row goes with it, the file stays.
  const fs::path blocker = app_->root() / "projects/blocked-ground";
  // `Blocked Ground` becomes the slug `blocked-ground`, and the project's folder takes that name
  // under `projects`. A plain file of the same name makes the creation of the folder fail after
  // the name and prefix have passed their checks.
  write_file(blocker, "not a folder");
  const auto blocked = call("POST", "/api/v1/projects", json{{"name", "Blocked Ground"}, {"taskPrefix", "BG"}});
  EXPECT_EQ(blocked.status, 400u) << blocked.body;
  EXPECT_EQ(names(), before);
  EXPECT_EQ(read_file(blocker), "not a folder");
  // The failed create's prefix is free again.
  fs::remove(blocker);
  // The same name and prefix are used again on purpose. A row left by the failed attempt would
  // make this call fail with a prefix already in use.
  EXPECT_EQ(project("Blocked Ground", "BG").value("slug", ""), "blocked-ground");

  // A row whose folder can never be made (left by an older build) keeps to itself: the other projects' sessions
  // are made as before.
  {
    // A second connection to the database the running application has open, so the next step sets
    // a wait for its locks. The enclosing block closes the connection before the sessions are
    // requested.
    auto db =
        tessellar::core::sqlite::Connection::open((app_->root() / "tessellar.db").string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db) << db.error().text;
    (void)db->set_busy_timeout(5000);
    // The slug is 300 characters long, more than the 255 bytes that common file systems allow for
    // one name, so no folder can be made for it. The row is inserted directly because the API
    // refuses such a name.
    ASSERT_TRUE(
        db->execute("INSERT INTO projects (id, slug, name, description, task_prefix, default_repository_id, "
                    "created_at, updated_at) VALUES ('project-broken', '" +
                    std::string(300, 'b') +
                    "', 'Broken', NULL, 'BRK', NULL, '2026-01-01T00:00:00+00:00', "
                    "'2026-01-01T00:00:00+00:00')"));
  }
  // Made while the broken row is in the table. The remote route and the desktop call below are
  // both tried, since either could trip over a folder that cannot be made.
  const json session = expect(200, "POST", "/api/v1/sessions", json{{"projectSlug", steady_slug}, {"title", "Fine"}});
  EXPECT_FALSE(session.value("id", "").empty()) << session.dump();
  const json desktop = app_->door.ok("create_session", {{"title", "Fine too"}, {"projectSlug", steady_slug}});
  EXPECT_FALSE(desktop.value("id", "").empty()) << desktop.dump();
  auto db = tessellar::core::sqlite::Connection::open((app_->root() / "tessellar.db").string(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(db) << db.error().text;
  (void)db->set_busy_timeout(5000);
  // The row would otherwise stay in the shared database and appear in the project lists of later
  // tests.
  EXPECT_TRUE(db->execute("DELETE FROM projects WHERE id = 'project-broken'"));
}

TEST_F(RemoteProjectRoutesTest, ErrorsQuoteLittleAndTellNothingOfTheDesktopsInside) {
  // A value sent whole comes back quoted in part.
  const std::string huge(500, 'q');
  const auto echoed = call("GET", "/api/v1/tasks/" + huge);
  EXPECT_EQ(echoed.status, 404u);
  // Of the 500 characters sent, the first 200 come back, followed by three dots. The bound keeps a
  // long id from being returned in full inside an error.
  EXPECT_EQ(tessellar::json::parse_tree_or_discarded(echoed.body),
            json({{"error", "Task " + huge.substr(0, 200) + "... was not found"}}));
  // Texts have bounds and hold no NUL.
  expect_error(400, "name: Text must not contain NUL characters.", "POST", "/api/v1/projects",
               json{{"name", std::string("a\0b", 3)}, {"taskPrefix", "NU"}});
  // The refusals name the field and its limit but do not repeat the 900000 characters. The task id
  // in the path belongs to no task made here, and still the answer is 400 and not 404: the text's
  // length is judged before the task is looked up.
  expect_error(400, "repositoryId: Text must be at most 512 characters.", "POST",
               "/api/v1/tasks/task-x/file-references",
               json{{"repositoryId", std::string(900000, 'r')}, {"relativePath", "README.md"}});
  expect_error(400, "newName: Text must be at most 500 characters.", "POST", "/api/v1/workflows/workflow-x/duplicate",
               json{{"newName", std::string(900000, 'w')}});
  expect_error(400, "pushToken: Text must be at most 4096 characters.", "POST", "/api/v1/devices/push-token",
               json{{"pushToken", std::string(900000, 't')}});
  // No parser's library tag: where the text went wrong, in words the editor shows.
  const auto unreadable = call("POST", "/api/v1/harness/models-json", json{{"content", "{not json"}});
  EXPECT_EQ(unreadable.status, 400u);
  EXPECT_EQ(unreadable.body.find("json.exception"), std::string::npos) << unreadable.body;
  // Column 3 follows from the input `{not json`: the brace is column 1, the `n` at column 2 could
  // begin `null`, and the `o` at column 3 is where that reading breaks.
  EXPECT_NE(unreadable.body.find("models.json is not valid JSON: line 1, column 3: "), std::string::npos)
      << unreadable.body;
  // An id that names nothing is not found, not a fault of the server.
  const auto unknown = call("GET", "/api/v1/sessions/%E2%9C%93");
  // The path holds the percent-encoded UTF-8 bytes of a check mark. It decodes to a valid text
  // that is no session's id, so it must end as an ordinary missing session.
  EXPECT_EQ(unknown.status, 404u) << unknown.body;
  // No path of the desktop's storage root.
  for (const auto* reply : {&echoed, &unreadable, &unknown})
    EXPECT_EQ(reply->body.find(app_->root().string()), std::string::npos) << reply->body.substr(0, 300);
}

TEST_F(RemoteProjectRoutesTest, NotesStayInsideDocsByTheirRealPath) {
  const std::string id = project("Remote Notes", "RN")["id"];
  // Derived from the project's name, which gives the slug `remote-notes`. Results are checked on
  // the disk under this path and not only in the answers.
  const fs::path docs = app_->root() / "projects/remote-notes/docs";
  const fs::path outside = base_ / "outside-notes";
  write_file(outside / "secret.md", "outside\n");
  const std::string notes = "/api/v1/projects/" + id + "/notes";
  // Builds the location object the note routes take. Rows that need another scope write theirs out
  // in full.
  auto at = [](const std::string& path) { return json{{"scope", "project"}, {"path", path}}; };

  const json written =
      expect(200, "POST", notes + "/write", json{{"location", at("a\\ b /./plan.MD")}, {"markdown", "# Plan\n"}});
  EXPECT_EQ(written["location"], json({{"scope", "project"}, {"repositoryId", nullptr}, {"path", "a/b/plan.MD"}}));
  EXPECT_EQ(read_file(docs / "a/b/plan.MD"), "# Plan\n");
  EXPECT_EQ(expect(200, "POST", notes + "/read", json{{"location", at("a/b/plan.MD")}}),
            app_->door.ok("get_project_note", {{"projectId", id}, {"location", at("a/b/plan.MD")}}));
  // A note that does not exist is an answer and not an error: status 200 with `exists` false.
  EXPECT_EQ(expect(200, "POST", notes + "/read", json{{"location", at("none.md")}})["exists"], false);
  EXPECT_EQ(expect(200, "GET", notes), app_->door.ok("list_project_notes", {{"projectId", id}}));

  // A link inside docs/ to a directory outside it: neither read, written nor removed through.
  fs::create_symlink(outside, docs / "out");
  // A directory that holds a link to outside: a copy does not bring the outside file along.
  fs::create_directories(docs / "held");
  write_file(docs / "held/own.md", "own\n");
  fs::create_symlink(outside, docs / "held/link");
  // The same text is expected for a path that leaves through a link and for one that leaves
  // through `..`, so the table below uses it again.
  const std::string inside = "path: Paths must stay inside docs/.";
  // `out/secret.md` looks harmless as text, since nothing in it points upwards. Only resolving the
  // link shows that it ends outside. Each operation is tried separately, so a check missing from
  // just one of them would show.
  expect_error(400, inside, "POST", notes + "/read", json{{"location", at("out/secret.md")}});
  expect_error(400, inside, "POST", notes + "/write", json{{"location", at("out/new.md")}, {"markdown", "x"}});
  expect_error(400, inside, "POST", notes + "/delete", json{{"location", at("out/secret.md")}});
  // Here the link itself is the directory to delete. Following it would remove the files outside.
  expect_error(400, inside, "POST", notes + "/directories/delete", json{{"location", at("out")}});
  expect_error(400, inside, "POST", notes + "/copy",
               json{{"source", at("out/secret.md")}, {"destination", at("stolen.md")}});
  // A link inside the directory does not make the copy fail: the call succeeds and the ordinary
  // file arrives.
  expect(200, "POST", notes + "/directories/copy", json{{"source", at("held")}, {"destination", at("copied")}});
  EXPECT_EQ(read_file(docs / "copied/own.md"), "own\n");
  // `exists` follows links, so this one check covers two outcomes: the outside file copied in, and
  // the link itself copied so that it still leads to that file.
  EXPECT_FALSE(fs::exists(docs / "copied/link/secret.md"));
  // The outside folder is checked too, since a refused request could still have changed something
  // before its answer.
  EXPECT_EQ(read_file(outside / "secret.md"), "outside\n");
  EXPECT_FALSE(fs::exists(outside / "new.md"));

  struct Case {
    std::string route;
    json body;
    unsigned status;
    std::string text;
  };
  // Scope names are matched with their case, so `Project` is not `project`. The last row copies
  // `a` to `a/b/c`, a place within itself, where a recursive copy would meet its own output.
  const std::vector<Case> cases{
      {"/read", {{"location", at("../x.md")}}, 400, inside},
      {"/read", {{"location", at("/x.md")}}, 400, "path: Paths must stay relative to docs/."},
      {"/read", {{"location", at("x.txt")}}, 400, "path: Note paths must end with .md."},
      {"/read",
       {{"location", {{"scope", "Project"}, {"path", "x.md"}}}},
       400,
       "scope: Unsupported note scope Project."},
      {"/read",
       {{"location", {{"scope", "repository"}, {"path", "x.md"}}}},
       400,
       "repositoryId: Repository notes require repositoryId."},
      {"/directories/delete", {{"location", at("")}}, 400, "path: Path is required."},
      {"/directories/copy",
       {{"source", at("a")}, {"destination", at("a/b/c")}},
       400,
       "path: Destination cannot be the same directory or a descendant of the source directory."},
  };
  for (const auto& c : cases) expect_error(c.status, c.text, "POST", notes + c.route, c.body);
  expect_error(404, "Project nope was not found", "GET", "/api/v1/projects/nope/notes");

  // The move answers the destination; the log names the device as the acting user.
  const json moved =
      expect(200, "POST", notes + "/move", json{{"source", at("a/b/plan.MD")}, {"destination", at("p.md")}});
  EXPECT_EQ(moved["markdown"], "# Plan\n");
  EXPECT_FALSE(fs::exists(docs / "a/b/plan.MD"));
  // Deleting a note that is not there succeeds and answers its location, so a device may repeat
  // the request.
  EXPECT_EQ(expect(200, "POST", notes + "/delete", json{{"location", at("gone.md")}}),
            json({{"scope", "project"}, {"repositoryId", nullptr}, {"path", "gone.md"}}));
  EXPECT_NE(logs_text().find("Moved note p.md in project " + id), std::string::npos);
}

// Works through three families in turn. Skills and workflows go from creation through refusals to
// deletion, and the steps build on each other: the skill is archived before it is bound, and the
// review lane points at the first lane of the same workflow.
TEST_F(RemoteProjectRoutesTest, PoliciesSkillsAndWorkflowsRunTheDesktopBodies) {
  EXPECT_EQ(expect(200, "GET", "/api/v1/policies"), app_->door.ok("list_policies", json::object()));
  const json tools = expect(200, "GET", "/api/v1/policies/tessellar-tools");
  EXPECT_EQ(tools, app_->door.ok("list_tessellar_tools", json::object()));
  // The device acts as the user, who may use every tool: the whole catalogue in its order, each tool once, with what
  // an agent is told of it and the permission it needs.
  json catalogue = json::array();
  // Collects names only to find repeats: `insert` reports false in `second` when the name was
  // already there.
  std::set<std::string> names;
  // The expected list is built from the catalogue linked into the test and not from the
  // application's answer. Both are arrays, so the comparison after the loop also fixes the order.
  for (const auto& row : tessellar::access::tool_catalog()) {
    EXPECT_TRUE(names.insert(std::string(row.name)).second) << row.name;
    EXPECT_FALSE(row.description.empty()) << row.name;
    EXPECT_FALSE(row.required_permission.empty()) << row.name;
    catalogue.push_back({{"name", std::string(row.name)},
                         {"description", std::string(row.description)},
                         {"requiredPermission", std::string(row.required_permission)}});
  }
  EXPECT_EQ(tools, catalogue);
  expect_error(404, "Policy nope was not found", "GET", "/api/v1/policies/nope");

  // Skills act as the user by the device's id.
  const json skill =
      expect(200, "POST", "/api/v1/skills", json{{"name", "Remote Review"}, {"markdownBody", "# Do it\n"}});
  ASSERT_TRUE(skill.contains("id")) << skill.dump();
  const std::string skill_id = skill["id"];
  EXPECT_NE(logs_text().find("user:" + device_id_), std::string::npos);
  // The same name gives the same slug, so the second skill is refused, and the text tells which
  // skill holds the slug.
  expect_error(400,
               "Local skill slug " + skill["slug"].get<std::string>() + " is already used by skill " + skill_id + ".",
               "POST", "/api/v1/skills", json{{"name", "Remote Review"}, {"markdownBody", "# Again\n"}});
  EXPECT_EQ(expect(200, "GET", "/api/v1/skills/" + skill_id), app_->door.ok("get_skill", {{"skillId", skill_id}}));
  EXPECT_EQ(expect(200, "POST", "/api/v1/skills/" + skill_id + "/archive")["archived"], true);
  // Archiving an archived skill gives the same answer again, so a repeated request does no harm.
  EXPECT_EQ(expect(200, "POST", "/api/v1/skills/" + skill_id + "/archive")["archived"], true);
  // Looks for this one skill by its id, because the list may hold others and its length proves
  // nothing.
  const auto listed = [&](const std::string& query) {
    const json all = expect(200, "GET", "/api/v1/skills" + query);
    return std::any_of(all.begin(), all.end(), [&](const json& s) { return s["id"] == skill_id; });
  };
  EXPECT_FALSE(listed(""));
  EXPECT_TRUE(listed("?includeArchived=true"));
  // A `1` is not read as true. The request is refused, not answered as if the archive had been
  // left out.
  EXPECT_EQ(call("GET", "/api/v1/skills?includeArchived=1").status, 400u);
  EXPECT_EQ(expect(200, "POST", "/api/v1/skills/" + skill_id + "/bindings", json::array())["bindings"], json::array());
  // The test switch names another actor, which the body checks and audits; it never stands in for the token.
  const json agents = app_->door.ok("list_agents", json::object());
  ASSERT_FALSE(agents.empty());
  const std::string agent_id = agents[0]["id"];
  // The blanks around the actor type and around the id are part of the check: they must be trimmed
  // for the log to show `agent:` directly followed by the id.
  const auto as_agent = call("POST", "/api/v1/skills/" + skill_id + "/bindings", json::array(),
                             {{"x-tessellar-test-authorization", " agent : " + agent_id + " "}});
  EXPECT_EQ(as_agent.status, 200u) << as_agent.body;
  EXPECT_NE(logs_text().find("agent:" + agent_id), std::string::npos);
  // Three different faults: a well-formed header with an unknown type, one without a colon, and
  // one whose id is only a blank. Each has its own text, so the tests can tell which check refused
  // it.
  for (const auto& [header, status, text] : std::vector<std::tuple<std::string, unsigned, std::string>>{
           {"robot:r1", 400u, "Unsupported authorization actor type: robot"},
           {"agent", 400u, "Test authorization header must use actor_type:actor_id format"},
           {"agent: ", 400u, "Test authorization header must include both actor type and actor id"},
       }) {
    const auto refused = call("POST", "/api/v1/skills/" + skill_id + "/bindings", json::array(),
                              {{"x-tessellar-test-authorization", header}});
    EXPECT_EQ(refused.status, status) << header << ": " << refused.body;
    EXPECT_EQ(tessellar::json::parse_tree_or_discarded(refused.body), json({{"error", text}})) << header;
  }
  // Sent without the helper, which would add the token. The actor header is well formed here, so
  // the 401 can only come from the missing token.
  const auto untokened = http_request(app_->port, "GET", "/api/v1/skills",
                                      app_->headers({{"x-tessellar-test-authorization", "user:someone"}}));
  EXPECT_EQ(untokened.status, 401u);
  EXPECT_EQ(expect(200, "DELETE", "/api/v1/skills/" + skill_id)["id"], skill_id);
  expect_error(404, "Skill " + skill_id + " was not found", "DELETE", "/api/v1/skills/" + skill_id);
  // The text ends with a full stop here but not in the DELETE answer above. The two routes word it
  // differently, and the exact comparison holds both as they are.
  expect_error(404, "Skill " + skill_id + " was not found.", "POST", "/api/v1/skills/" + skill_id + "/bindings",
               json::array());
  EXPECT_EQ(expect(200, "GET", "/api/v1/skills/catalog-diagnostics"),
            app_->door.ok("get_skills_catalog_diagnostics", json::object()));

  // Workflows.
  const json invalid = {{"name", " "}, {"lanes", json::array()}};
  // Validation that finds errors is still a successful request: status 200, with the findings in
  // the body. Both faults are reported together; the first does not hide the second.
  const json checked = expect(200, "POST", "/api/v1/workflows/validate", invalid);
  EXPECT_EQ(checked["valid"], false);
  ASSERT_EQ(checked["errors"].size(), 2u) << checked.dump();
  EXPECT_EQ(checked["errors"][0]["path"], "name");
  EXPECT_EQ(checked["errors"][1]["message"], "A workflow must contain at least one lane.");
  // Creating with the same input is refused, and the text joins the same findings as `path:
  // message` pairs separated by semicolons.
  expect_error(400,
               "Workflow validation failed: name: Workflow name is required.; lanes: A workflow must contain at "
               "least one lane.",
               "POST", "/api/v1/workflows", invalid);
  // The smallest lane that stands alone: it belongs to the user and both of its transitions end
  // the flow, so it needs no target lane and no agent id.
  const auto user_lane = [](const std::string& key) {
    return json{{"key", key},
                {"name", key},
                {"assignedEntityType", "user"},
                {"successTransitionType", "end"},
                {"failureTransitionType", "end"}};
  };
  const json lane = user_lane("build");
  const json workflow = expect(200, "POST", "/api/v1/workflows", json{{"name", "Remote Flow"}, {"lanes", {lane}}});
  ASSERT_TRUE(workflow.contains("id")) << workflow.dump();
  const std::string wf = workflow["id"];
  const std::string lane_id = workflow["lanes"][0]["id"];
  EXPECT_EQ(expect(200, "GET", "/api/v1/workflows/" + wf), app_->door.ok("get_workflow", {{"workflowId", wf}}));
  // A blank new name counts as none, and the copy is named after the original with `Copy` added.
  const json copy = expect(200, "POST", "/api/v1/workflows/" + wf + "/duplicate", json{{"newName", "  "}});
  EXPECT_EQ(copy["name"], "Remote Flow Copy");
  const json two = expect(200, "POST", "/api/v1/workflows/" + wf + "/lanes", user_lane("ship"));
  ASSERT_EQ(two["lanes"].size(), 2u) << two.dump();
  // The two refusals differ by one word. One id for two lanes fails on the count. The same id
  // twice has the right count but leaves out the `ship` lane, so comparing lengths alone would let
  // it through.
  expect_error(400, "Lane reorder must include every existing workflow lane exactly once.", "POST",
               "/api/v1/workflows/" + wf + "/lanes/reorder", json{{"laneIds", {lane_id}}});
  expect_error(400, "Lane reorder must reference every existing workflow lane exactly once.", "POST",
               "/api/v1/workflows/" + wf + "/lanes/reorder", json{{"laneIds", {lane_id, lane_id}}});
  // A lane patch keeps what it gives as null; a blank text clears an optional field.
  const auto lane_of = [](const json& flow, const std::string& key) {
    for (const auto& l : flow["lanes"])
      if (l["key"] == key) return l;
    return json();
  };
  // Fills the optional fields that the next patch sends as null. Only with values stored
  // beforehand can the test tell keeping them from clearing them.
  const json with_review = expect(200, "POST", "/api/v1/workflows/" + wf + "/lanes",
                                  json{{"key", "review"},
                                       {"name", "Review"},
                                       {"assignedEntityType", "agent"},
                                       {"assignedEntityId", "supervisor"},
                                       {"requireUserApprovalOnSuccess", true},
                                       {"needsWorkTargetLaneId", lane_id},
                                       {"successTransitionType", "end"},
                                       {"failureTransitionType", "lane"},
                                       {"failureTargetLaneId", lane_id}});
  const std::string review_path =
      "/api/v1/workflows/" + wf + "/lanes/" + lane_of(with_review, "review").value("id", "");
  // Only the name carries a new value. The checks below expect the stored agent and both target
  // lanes to survive the nulls beside it.
  const json kept = lane_of(expect(200, "PATCH", review_path,
                                   json{{"name", "Review it"},
                                        {"assignedEntityId", nullptr},
                                        {"needsWorkTargetLaneId", nullptr},
                                        {"successTargetLaneId", nullptr},
                                        {"failureTargetLaneId", nullptr}}),
                            "review");
  EXPECT_EQ(kept["name"], "Review it");
  EXPECT_EQ(kept["assignedEntityId"], "supervisor");
  EXPECT_EQ(kept["needsWorkTargetLaneId"], lane_id);
  EXPECT_EQ(kept["failureTargetLaneId"], lane_id);
  // A single blank does what null does not: it empties the field. The approval switch, which this
  // patch leaves out, must stay on.
  const json cleared = lane_of(expect(200, "PATCH", review_path, json{{"needsWorkTargetLaneId", " "}}), "review");
  EXPECT_EQ(cleared["needsWorkTargetLaneId"], nullptr) << cleared.dump();
  EXPECT_EQ(cleared["requireUserApprovalOnSuccess"], true);
  expect_error(404, "Workflow lane nope was not found in workflow " + wf, "DELETE",
               "/api/v1/workflows/" + wf + "/lanes/nope");
  const json skills_of = expect(200, "GET", "/api/v1/workflows/" + wf + "/skills");
  EXPECT_EQ(skills_of["workflowLaneSkills"], json::array());
  expect_error(404, "Workflow nope was not found.", "GET", "/api/v1/workflows/nope/skills");
  const json impact = expect(200, "GET", "/api/v1/workflows/" + wf + "/delete-impact");
  EXPECT_EQ(impact["canDelete"], true);
  // The deletion answers the same object that `delete-impact` gave just before, so the preview and
  // the act must agree while nothing changes in between.
  EXPECT_EQ(expect(200, "DELETE", "/api/v1/workflows/" + wf), impact);
  expect_error(404, "Workflow " + wf + " was not found", "DELETE", "/api/v1/workflows/" + wf);
  // The copy is still there after its original was deleted, which shows that the two share no row.
  EXPECT_EQ(expect(200, "POST", "/api/v1/workflows/" + copy["id"].get<std::string>() + "/archive")["archived"], true);
}

// Goes from checking a token, through addresses that are refused, to a channel that becomes ready
// and is deleted. The fake bot server stands behind the permitted address, so the accepted calls
// get real HTTP answers.
TEST_F(RemoteProjectRoutesTest, ChannelsCheckTheBotApiAddressAndTheBotToken) {
  const std::string base = telegram_->base_url();
  const json bot = expect(200, "POST", "/api/v1/channels/telegram/validate-bot",
                          json{{"botToken", telegram_->token()}, {"apiBaseUrl", base}});
  EXPECT_EQ(bot["username"], "fake_bot");
  // A refused bot token is the client's fault, not a dead device token.
  const auto refused =
      call("POST", "/api/v1/channels/telegram/validate-bot", json{{"botToken", "999:wrong"}, {"apiBaseUrl", base}});
  // The bot service's own `Unauthorized` is passed on in the text while the status is 400. The
  // token must also stay out of the log, which the check after it looks at.
  EXPECT_EQ(refused.status, 400u) << refused.body;
  EXPECT_NE(refused.body.find("Unauthorized"), std::string::npos) << refused.body;
  EXPECT_EQ(logs_text().find("999:wrong"), std::string::npos);
  expect_error(400, "Telegram bot token is required.", "POST", "/api/v1/channels/telegram/validate-bot",
               json{{"botToken", "  "}, {"apiBaseUrl", base}});
  // The token never goes to a host the channel rules do not allow.
  for (const std::string host : {"https://evil.example", "http://example.com:8080", "ftp://127.0.0.1"}) {
    // Three kinds of refused address: an unknown host, plain HTTP to a remote host, and a loopback
    // address with the wrong scheme. Both routes are tried because each takes an address of its
    // own, and the second would also store it.
    const auto far = call("POST", "/api/v1/channels/telegram/chat-candidates",
                          json{{"botToken", telegram_->token()}, {"apiBaseUrl", host}});
    EXPECT_EQ(far.status, 400u) << host << ": " << far.body;
    const auto stored =
        call("POST", "/api/v1/channels", json{{"telegram", {{"botToken", telegram_->token()}, {"apiBaseUrl", host}}}});
    EXPECT_EQ(stored.status, 400u) << host << ": " << stored.body;
  }

  // An empty object is enough to create a channel. It starts disabled and in need of setup, so the
  // details can follow in a patch.
  const json bare = expect(200, "POST", "/api/v1/channels", json::object());
  EXPECT_EQ(bare["status"], "needs_setup");
  EXPECT_EQ(bare["enabled"], false);
  const std::string id = bare["id"];
  // One patch brings the token, the address and the chat, after which the channel is ready. The
  // answer says through `secretConfigured` that a token is stored, but must not contain the token
  // itself.
  const json ready = expect(
      200, "PATCH", "/api/v1/channels/" + id,
      json{{"name", "Ops"}, {"telegram", {{"botToken", telegram_->token()}, {"apiBaseUrl", base}, {"chatId", "42"}}}});
  EXPECT_EQ(ready["status"], "ready");
  EXPECT_EQ(ready["secretConfigured"], true);
  EXPECT_EQ(ready.dump().find(telegram_->token()), std::string::npos);
  EXPECT_EQ(expect(200, "GET", "/api/v1/channels/" + id), app_->door.ok("get_channel", {{"channelId", id}}));
  EXPECT_EQ(expect(200, "GET", "/api/v1/channels"), app_->door.ok("list_channels", json::object()));
  expect_error(400, "Unsupported channel kind: slack", "PATCH", "/api/v1/channels/" + id, json{{"kind", "slack"}});
  // An unknown channel has an empty activity list and not a 404, and a limit of zero is accepted.
  EXPECT_EQ(expect(200, "GET", "/api/v1/channels/nope/activity?limit=0"), json::array());
  // The raw call is used because a 204 has no body to parse. Deleting again gives the same status,
  // while reading the channel afterwards is a 404.
  const auto gone = call("DELETE", "/api/v1/channels/" + id);
  EXPECT_EQ(gone.status, 204u);
  EXPECT_TRUE(gone.body.empty());
  EXPECT_EQ(call("DELETE", "/api/v1/channels/" + id).status, 204u);
  expect_error(404, "Channel " + id + " was not found", "GET", "/api/v1/channels/" + id);
}

TEST_F(RemoteProjectRoutesTest, InboxChangesAreAnnouncedAndAnEmptyListTakesTheWholeInbox) {
  const std::string inbox_event = "tessellar:inbox-change";
  // The starting count for the whole test. Each `seen++` below uses up exactly one announced
  // change, so an extra or a missing announcement shifts the sequence and the next `reason` no
  // longer fits.
  std::size_t seen = events_count(inbox_event);
  const json first = expect(200, "POST", "/api/v1/inbox/send", json{{"recipientType", "user"}, {"body", "one"}});
  ASSERT_TRUE(first.contains("deliveryId")) << first.dump();
  EXPECT_EQ(next_event(inbox_event, seen++)["reason"], "mailbox.sent");
  const json second = expect(200, "POST", "/api/v1/inbox/send", json{{"recipientType", "user"}, {"body", "two"}});
  EXPECT_EQ(next_event(inbox_event, seen++)["reason"], "mailbox.sent");
  EXPECT_EQ(expect(200, "GET", "/api/v1/inbox"), app_->door.ok("list_inbox_messages", json::object()));

  // A delivery of its own: an unknown one changes nothing and is not announced, so the next event is the next change.
  EXPECT_EQ(expect(200, "POST", "/api/v1/inbox/nope/read"), json::array());
  const json one = expect(200, "POST", "/api/v1/inbox/" + first["deliveryId"].get<std::string>() + "/read");
  ASSERT_EQ(one.size(), 1u);
  // The reader recorded is the desktop user and not the device, since a paired device acts on the
  // user's own inbox.
  EXPECT_EQ(one[0]["readSessionId"], "desktop-user");
  const json read_event = next_event(inbox_event, seen++);
  EXPECT_EQ(read_event["reason"], "mailbox.read");
  EXPECT_NE(read_event.dump().find(first["deliveryId"].get<std::string>()), std::string::npos) << read_event.dump();
  // An empty list, like none, takes the whole inbox (earlier tests' mail included): every unread delivery to the
  // user, every unarchived one.
  const auto ids_of = [](const json& list) {
    // Answers are compared as sets of delivery ids, which leaves their order open. A row without
    // an id would show up as an empty string.
    std::set<std::string> ids;
    for (const auto& m : list) ids.insert(m.value("deliveryId", ""));
    return ids;
  };
  const auto rest = ids_of(expect(200, "POST", "/api/v1/inbox/read", json{{"deliveryIds", json::array()}}));
  // The second message is among those just read; the first is not, because it was already read on
  // its own. Other ids may be present from earlier tests, so the set is not compared as a whole.
  EXPECT_TRUE(rest.contains(second["deliveryId"].get<std::string>()) &&
              !rest.contains(first["deliveryId"].get<std::string>()))
      << json(rest).dump();
  EXPECT_EQ(next_event(inbox_event, seen++)["reason"], "mailbox.read");
  const json third = expect(200, "POST", "/api/v1/inbox/send", json{{"recipientType", "user"}, {"body", "three"}});
  EXPECT_EQ(next_event(inbox_event, seen++)["reason"], "mailbox.sent");
  // Now an exact set is possible: everything older was read a moment ago, so the third message is
  // the only unread one. The body is an empty object this time, which must act like the empty
  // list.
  EXPECT_EQ(ids_of(expect(200, "POST", "/api/v1/inbox/read", json::object())),
            std::set<std::string>{third["deliveryId"].get<std::string>()});
  EXPECT_EQ(next_event(inbox_event, seen++)["reason"], "mailbox.read");
  // All three messages are read by now and are archived all the same: being read does not exempt a
  // delivery.
  const auto archived = ids_of(expect(200, "POST", "/api/v1/inbox/archive", json{{"deliveryIds", json::array()}}));
  for (const json& sent : {first, second, third})
    EXPECT_TRUE(archived.contains(sent["deliveryId"].get<std::string>())) << json(archived).dump();
  EXPECT_EQ(next_event(inbox_event, seen++)["reason"], "mailbox.archived");
  EXPECT_EQ(expect(200, "GET", "/api/v1/inbox"), json::array());

  expect_error(400, "priority: Unsupported priority loud.", "POST", "/api/v1/inbox/send",
               json{{"recipientType", "user"}, {"body", "x"}, {"priority", "loud"}});
  // The unknown task is named in the body and gives 400, whereas the unknown project in the query
  // below gives 404.
  expect_error(400, "Task task-nope was not found", "POST", "/api/v1/inbox/send",
               json{{"recipientType", "active_assignment"}, {"body", "x"}, {"taskId", "task-nope"}});
  expect_error(404, "Project nope was not found", "GET", "/api/v1/inbox?projectId=nope");
  EXPECT_EQ(call("GET", "/api/v1/inbox?includeArchived=yes").status, 400u);
}

TEST_F(RemoteProjectRoutesTest, SettingsAndSecretsNameTheirProjectBySlug) {
  const json global = expect(200, "GET", "/api/v1/settings/source-control");
  EXPECT_EQ(global, app_->door.ok("get_source_control_settings", json::object()));
  // The template uses `{team}` twice, yet it is listed once. `{Role}` counts as unknown because
  // variable names are matched with their case, and it comes first although it stands second in
  // the template. The email template in the same patch is valid but is refused along with it.
  expect_error(400,
               "Unknown template variables in global git user.name template: {Role}, {team}. Supported variables: "
               "{role}, {agent}.",
               "PATCH", "/api/v1/settings/source-control",
               json{{"gitUserNameTemplate", "{team} {Role} {team}"}, {"gitEmailTemplate", "{agent}@x"}});
  // The user name template is still null, so the refused patch stored nothing of it. The blanks
  // around the email template are trimmed.
  const json saved = expect(200, "PATCH", "/api/v1/settings/source-control", json{{"gitEmailTemplate", " {agent}@x "}});
  EXPECT_TRUE(saved["gitUserNameTemplate"].is_null());
  EXPECT_EQ(saved["gitEmailTemplate"], "{agent}@x");

  // The newest project is the default one.
  const std::string slug = project("Remote Settings", "RS")["slug"];
  // No project is named in the query, so this depends on the project made just above. Creating
  // another one in between would change the answer.
  EXPECT_EQ(expect(200, "GET", "/api/v1/project-settings/task-automation")["projectSlug"], slug);
  // A template of blanks is not stored as text; it brings the default template back.
  const json prompt =
      expect(200, "PATCH", "/api/v1/project-settings/session-prompt", json{{"projectSlug", slug}, {"template", "   "}});
  EXPECT_EQ(prompt["template"], prompt["defaultTemplate"]);
  EXPECT_EQ(expect(200, "GET", "/api/v1/project-settings/session-prompt?projectSlug=" + slug),
            app_->door.ok("get_session_prompt_settings", {{"projectSlug", slug}}));
  // Each part is normalised: ` Agent` becomes `agent`, `Big Worker` becomes `big-worker`, and the
  // prompt loses its outer blanks.
  const json overlay = expect(200, "PATCH", "/api/v1/project-settings/worker-overlay",
                              json{{"workerType", " Agent"}, {"workerSlug", "Big Worker"}, {"prompt", " Be brief. "}});
  EXPECT_EQ(overlay["workerType"], "agent");
  EXPECT_EQ(overlay["workerSlug"], "big-worker");
  // The read uses `Big Worker` as typed and not the stored slug. It finds the overlay only if the
  // query is normalised in the same way as the patch was.
  EXPECT_EQ(
      expect(200, "GET", "/api/v1/project-settings/worker-overlay?workerType=agent&workerSlug=Big%20Worker")["prompt"],
      "Be brief.");
  expect_error(404, "Project slug " + slug + "X was not found", "GET",
               "/api/v1/project-settings/source-control?projectSlug=" + slug + "X");
  expect_error(400, "Worker type must be one of: agent, role.", "GET",
               "/api/v1/project-settings/worker-overlay?workerType=team&workerSlug=a");
  EXPECT_EQ(call("GET", "/api/v1/project-settings/worker-overlay?workerType=agent").status, 400u);
  // A string where a boolean belongs makes the body the wrong shape, which is 422. The missing
  // query value just above is 400.
  EXPECT_EQ(
      call("PATCH", "/api/v1/project-settings/task-automation", json{{"autoDispatchOnBlockerCompletion", "no"}}).status,
      422u);

  // Secrets: the value goes to the store and nowhere else.
  const std::string value = "s3cr3t-value-for-remote";
  const std::string secrets = "/api/v1/project-settings/secrets";
  // The key is trimmed and raised to upper case, so `  api_token ` is stored as `API_TOKEN`. The
  // answer gives the key and its state but must not contain the value.
  const json created =
      expect(200, "POST", secrets, json{{"secretKey", "  api_token "}, {"value", value + "\n"}, {"projectSlug", slug}});
  ASSERT_EQ(created["secrets"].size(), 1u) << created.dump();
  EXPECT_EQ(created["secrets"][0]["secretKey"], "API_TOKEN");
  EXPECT_EQ(created["secrets"][0]["valueState"], "ready");
  EXPECT_EQ(created.dump().find(value), std::string::npos);
  // Neither this body nor the two after it names a project, so they go to the newest one, which is
  // the project that holds the key. That is what makes this a conflict.
  expect_error(409, "Project secret API_TOKEN already exists.", "POST", secrets,
               json{{"secretKey", "API_TOKEN"}, {"value", "x"}});
  // The key is judged in upper case, so writing `pi_key` in small letters does not get round the
  // reserved prefix.
  expect_error(400, "Secret key PI_KEY uses a reserved name or prefix.", "POST", secrets,
               json{{"secretKey", "pi_key"}, {"value", "x"}});
  // A value made of nothing but a line break counts as empty.
  expect_error(400, "Secret value is required when creating a project secret.", "POST", secrets,
               json{{"secretKey", "OTHER"}, {"value", "\n"}});
  // The key in the path is written in small letters and still finds the secret. No value is sent,
  // so only the description changes, and the rotation time must stay the same.
  const json patched =
      expect(200, "PATCH", secrets + "/api_token", json{{"description", "kept value"}, {"projectSlug", slug}});
  EXPECT_EQ(patched["secrets"][0]["description"], "kept value");
  EXPECT_EQ(patched["secrets"][0]["lastRotatedAt"], created["secrets"][0]["lastRotatedAt"]);
  // The extra `secretKey` in the query filters nothing: the answer equals the full list from the
  // desktop.
  EXPECT_EQ(expect(200, "GET", secrets + "?projectSlug=" + slug + "&secretKey=NONE"),
            app_->door.ok("get_project_secrets", {{"projectSlug", slug}}));
  EXPECT_EQ(expect(200, "DELETE", secrets + "/api_token?projectSlug=" + slug)["secrets"], json::array());
  expect_error(404, "Project secret API_TOKEN was not found.", "DELETE", secrets + "/api_token?projectSlug=" + slug);
  // Taken once after all the secret requests, so the search for the value covers creating,
  // patching, listing and deleting.
  const std::string logs = logs_text();
  EXPECT_EQ(logs.find(value), std::string::npos);
  EXPECT_NE(logs.find("device=Project phone project_slug=" + slug + " availability="), std::string::npos);
}

TEST_F(RemoteProjectRoutesTest, HarnessRoutesChangeTheSetupAndTellTheDesktopWindow) {
  const std::string setup_event = "tessellar:pi-setup-change";
  // The real Pi lists the fake model.
  const json models = expect(200, "GET", "/api/v1/models");
  ASSERT_TRUE(models.is_array()) << models.dump();
  EXPECT_TRUE(std::any_of(models.begin(), models.end(), [](const json& m) { return m.value("id", "") == "fake-1"; }))
      << models.dump();

  const fs::path agent = app_->root() / "runtime/pi/agent";
  const std::string before = read_file(agent / "models.json");
  expect_error(400, "models.json must contain a top-level JSON object.", "POST", "/api/v1/harness/models-json",
               json{{"content", "[]"}});
  // The refused text must not have reached the file, which is compared with the copy read before
  // the request.
  EXPECT_EQ(read_file(agent / "models.json"), before);
  EXPECT_EQ(expect(200, "GET", "/api/v1/harness/models-json"), app_->door.ok("get_pi_models_json", json::object()));

  // Read before the first change, for the same reason as in the inbox test: each `seen++` stands
  // for one change that the desktop window was told of.
  std::size_t seen = events_count(setup_event);
  const std::string key = "sk-remote-key-never-shown";
  const json keyed =
      expect(200, "POST", "/api/v1/harness/provider-api-key", json{{"providerId", " openai "}, {"apiKey", key}});
  EXPECT_EQ(keyed.dump().find(key), std::string::npos);
  EXPECT_NE(read_file(agent / "auth.json").find("\"openai\""), std::string::npos);
  // The provider was sent as ` openai ` with blanks. The credentials file has the trimmed name,
  // while the event, like the log line, repeats the text as it was sent.
  EXPECT_EQ(next_event(setup_event, seen++), json({{"reason", "pi.setup.api_key.saved"}, {"providerId", " openai "}}));
  EXPECT_NE(logs_text().find("Saved Tessellar-managed API key for provider  openai  from the remote API"),
            std::string::npos);
  EXPECT_EQ(logs_text().find(key), std::string::npos);
  expect(200, "DELETE", "/api/v1/harness/providers/openai/credential");
  EXPECT_EQ(read_file(agent / "auth.json").find("\"openai\""), std::string::npos);
  EXPECT_EQ(next_event(setup_event, seen++)["reason"], "pi.setup.credential.removed");
  EXPECT_NE(logs_text().find("Removed Tessellar-managed Pi credential for provider openai from the remote API"),
            std::string::npos);

  // A switch the patch leaves out keeps its stored value.
  const json off = expect(
      200, "PATCH", "/api/v1/harness/runtime-settings",
      json{{"enableBundledSubagents", false}, {"enableBundledProcesses", false}, {"extraExtensions", json::array()}});
  EXPECT_EQ(off["enableBundledSubagents"], false);
  // Compared as a whole object, so a settings change must announce its reason and nothing else.
  EXPECT_EQ(next_event(setup_event, seen++), json({{"reason", "pi.runtime.settings.saved"}}));
  // Leaves out the subagents switch, which the patch before turned off. It must still be off
  // afterwards, while the processes switch follows this patch.
  const json kept = expect(200, "PATCH", "/api/v1/harness/runtime-settings",
                           json{{"enableBundledProcesses", true}, {"extraExtensions", json::array()}});
  EXPECT_EQ(kept["enableBundledSubagents"], false);
  EXPECT_EQ(kept["enableBundledProcesses"], true);
  EXPECT_EQ(expect(200, "GET", "/api/v1/harness/runtime-settings"), kept);
  // An empty object is refused as the wrong shape: leaving out a single switch is allowed, but
  // leaving out everything is not.
  EXPECT_EQ(call("PATCH", "/api/v1/harness/runtime-settings", json::object()).status, 422u);
  // Puts both switches back on, since the application and its settings are shared with the tests
  // that follow.
  expect(200, "PATCH", "/api/v1/harness/runtime-settings",
         json{{"enableBundledSubagents", true}, {"enableBundledProcesses", true}, {"extraExtensions", json::array()}});

  // No ~/.pi/agent in this home.
  expect_error(400, "No legacy Pi configuration was found in ~/.pi/agent.", "POST", "/api/v1/harness/legacy/import",
               json::object());
  // The two import routes have different texts for the same missing folder, so both are checked.
  expect_error(400, "No legacy Pi agent directory was found at ~/.pi/agent", "POST",
               "/api/v1/harness/legacy-configuration/import", json{{"importAuth", true}, {"importModels", false}});
}

// Runs the sign-in twice against the module written in SetUpTestSuite, once with the code it wants
// and once with a wrong one. Progress happens in the background, so each stage is awaited by
// polling the flow before the next input is sent.
TEST_F(RemoteProjectRoutesTest, ADeviceSignsInToAProviderAndOpensThePageItself) {
  // With no flow at all, asking, cancelling and dismissing succeed and answer null. Only sending
  // input is an error, as nothing is waiting for it.
  EXPECT_TRUE(expect(200, "GET", "/api/v1/harness/oauth-flow").is_null());
  EXPECT_TRUE(expect(200, "POST", "/api/v1/harness/oauth/cancel").is_null());
  EXPECT_TRUE(expect(200, "POST", "/api/v1/harness/oauth/dismiss").is_null());
  expect_error(400, "No active Pi OAuth flow is waiting for input.", "POST", "/api/v1/harness/oauth/input",
               json{{"value", "x"}});

  const json started =
      expect(200, "POST", "/api/v1/harness/oauth/start", json{{"providerId", "github-copilot"}, {"methodId", nullptr}});
  EXPECT_EQ(started["status"], "running") << started.dump();
  json flow;
  ASSERT_TRUE(wait_until(
      [&] {
        flow = expect(200, "GET", "/api/v1/harness/oauth-flow");
        // Waits for the flow to leave `running`, not for one particular state. A flow that fails
        // early ends the wait at once, and the assertion below prints it in full without using up
        // the minute.
        return flow.is_object() && flow["status"] != "running";
      },
      60s))
      << flow.dump();
  ASSERT_EQ(flow["status"], "awaiting_input") << flow.dump();
  // The application must not open a browser on the desktop for a flow that a device started. The
  // device gets the address from `authStep`, where the module's notification put it.
  EXPECT_EQ(flow["browserOpened"], false);
  EXPECT_EQ(flow["authStep"]["url"], "https://example.test/device") << flow.dump();
  expect_error(400, "Active Pi OAuth flows must be cancelled before they can be dismissed.", "POST",
               "/api/v1/harness/oauth/dismiss");
  // The code is the one the module compares with. Any other value makes it throw, which the second
  // flow uses.
  expect(200, "POST", "/api/v1/harness/oauth/input", json{{"value", "AB-12"}});
  // A flow that succeeded is released at once.
  ASSERT_TRUE(wait_until([&] { return expect(200, "GET", "/api/v1/harness/oauth-flow").is_null(); }, 60s));

  // A flow that failed stays until it is dismissed.
  expect(200, "POST", "/api/v1/harness/oauth/start", json{{"providerId", "github-copilot"}});
  // Input may only be sent once the flow asks for it, so this wait is needed before the wrong code
  // can be given.
  ASSERT_TRUE(wait_until(
      [&] { return expect(200, "GET", "/api/v1/harness/oauth-flow").value("status", "") == "awaiting_input"; }, 60s));
  expect(200, "POST", "/api/v1/harness/oauth/input", json{{"value", "wrong"}});
  ASSERT_TRUE(wait_until(
      [&] { return expect(200, "GET", "/api/v1/harness/oauth-flow").value("status", "") == "failed"; }, 60s));
  // Cancelling does not clear a failed flow or change its state; only the dismissal below brings
  // the answer back to null.
  EXPECT_EQ(expect(200, "POST", "/api/v1/harness/oauth/cancel")["status"], "failed");
  EXPECT_TRUE(expect(200, "POST", "/api/v1/harness/oauth/dismiss").is_null());
  EXPECT_TRUE(expect(200, "GET", "/api/v1/harness/oauth-flow").is_null());
  expect_error(400, "Unknown Pi provider nope.", "POST", "/api/v1/harness/oauth/start", json{{"providerId", "nope"}});
}

}  // namespace remote_projects_it
