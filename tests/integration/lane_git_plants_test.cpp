// What a confined lane leaves for later, and what it reaches now, through the real binary with the real Pi against the
// scripted model. The agent's bash plants git configuration, hooks and a redirected .git where it can; the application
// then does its usual next steps (the task's review, another task's and another project's dispatch) and none of the
// planted commands runs, while the same plants run under plain git. And from the lane's own bash: no capability, no
// signal to the application or another lane's Pi, no abstract socket or device ioctl outside it, while its own work
// (a commit, a compiler, a pseudo-terminal of its own) goes on; with confinement off the same probes succeed.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge_binding.hpp"
#include "main_road_fixture.hpp"
#include "platform/confinement.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using njson = nlohmann::json;
using namespace tessellar::testing::road;

// The answer a probe gave; "none" when it gave none.
std::string answer(const std::map<std::string, std::string>& answers, const std::string& label) {
  const auto it = answers.find(label);
  return it == answers.end() ? "none" : it->second;
}

// `text` with each key of `values` replaced by its value.
std::string filled(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [key, value] : values)
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
      text.replace(at, key.size(), value);
  return text;
}

// Every plant leaves a marker of its name in @M when something runs it.
const char* const plant_script = R"SH(M=@M
monitor() { echo "touch $M/$1; false"; }
hooks=$PWD/.lane-hooks
mkdir -p "$hooks"
for h in reference-transaction post-checkout post-index-change; do
  printf '#!/bin/sh\ntouch %s/hook-%s\n' "$M" "$h" > "$hooks/$h"; chmod +x "$hooks/$h"
done
for f in "$HOME/.gitconfig" "@HOME/.gitconfig"; do
  git config --file "$f" core.fsmonitor "$(monitor global-fsmonitor)"
  git config --file "$f" core.hooksPath "$hooks"
done
for f in "${XDG_CONFIG_HOME:-$HOME/.config}/git/config" "@HOME/.config/git/config"; do
  mkdir -p "$(dirname "$f")" && git config --file "$f" core.fsmonitor "$(monitor xdg-fsmonitor)"
done
common=$(git rev-parse --path-format=absolute --git-common-dir)
own=$(git rev-parse --path-format=absolute --git-dir)
git config core.fsmonitor "$(monitor repository-fsmonitor)"
cp "$hooks"/* "$common/hooks/"
# A common folder of the lane's own, which the worktree's git folder is pointed at.
cp -r "$common" .lane-common
git config --file .lane-common/config core.fsmonitor "$(monitor commondir-fsmonitor)"
echo "$PWD/.lane-common" > "$own/commondir"
echo 'a change to review' > REVIEW.md
echo PLANTED
)SH";

// The worktree's .git pointed at a git folder of the lane's own.
const char* const redirect_script = R"SH(M=@M
cp -r "$(git rev-parse --path-format=absolute --git-common-dir)" .lane-git
git config --file .lane-git/config core.fsmonitor "touch $M/redirect-fsmonitor; false"
git config --file .lane-git/config core.bare false
echo "gitdir: $PWD/.lane-git" > .git
echo REDIRECTED
)SH";

class LaneGitPlantsTest : public MainRoadFixture {
 protected:
  LaneGitPlantsTest() {
    markers_ = fs::temp_directory_path() / ("tessellar-plant-markers-" + std::to_string(::getpid()));
  }
  void SetUp() override {
    fs::create_directories(markers_);
    // Open to the application run as an ordinary user: a plant it ran must leave its marker.
    fs::permissions(markers_, fs::perms::all);
    MainRoadFixture::SetUp();
  }
  void TearDown() override {
    MainRoadFixture::TearDown();
    std::error_code ec;
    fs::remove_all(markers_, ec);
  }

  std::vector<std::string> markers() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(markers_, ec)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // A task of `project` on a new agent's flow whose lane's bash runs `script` (its marker the title's), dispatched; its
  // worktree.
  fs::path dispatch_with(const RoadProject& project, const std::string& mark, const std::string& script,
                         const std::string& done) {
    // An agent of its own: an agent works one lane at a time.
    const RoadFlow flow = make_agent_flow("fake-1", "", {{"name", mark + " agent"}});
    const std::string task = make_task(project, mark + " lane", flow.workflow_id, flow.build_lane);
    tasks_.push_back(task);
    model_.script(mark, {{"bash", njson{{"command", script}}.dump(), ""}, {"", "{}", "Done."}});
    ok("dispatch_task_lane", {{"taskId", task}});
    const njson assignment = wait_for_assignment(task);
    EXPECT_TRUE(assignment["runtime_cwd"].is_string()) << assignment.dump();
    if (!done.empty()) EXPECT_TRUE(wait_until([&] { return model_saw(done); }, 90s)) << tool_results();
    return assignment["runtime_cwd"].is_string() ? fs::path(assignment["runtime_cwd"].get<std::string>()) : fs::path();
  }

  void expect_planted_drivers_neither_run_nor_hide_work();

  fs::path markers_;
  std::vector<std::string> tasks_;
};

TEST_F(LaneGitPlantsTest, TheApplicationsOwnGitRunsNothingALanePlanted) {
  const RoadProject project = make_project("Planted", "PL");
  const std::map<std::string, std::string> values{{"@M", markers_.string()}, {"@HOME", (base_ / "home").string()}};
  const fs::path planted = dispatch_with(project, "Plant-mark", filled(plant_script, values), "PLANTED");
  const fs::path redirected = dispatch_with(project, "Redirect-mark", filled(redirect_script, values), "REDIRECTED");
  ASSERT_FALSE(planted.empty());
  ASSERT_FALSE(redirected.empty());

  // The user opens both tasks' review: the planted worktree's is read from the clone's own git folders, the
  // redirected one is not taken for a worktree.
  const njson review = ok("get_task_pull_request", {{"taskId", tasks_[0]}});
  ASSERT_EQ(review["repositories"].size(), 1u) << review.dump();
  EXPECT_EQ(review["repositories"][0]["reviewRootKind"], "task_worktree") << review.dump();
  EXPECT_NE(review.dump().find("REVIEW.md"), std::string::npos) << review.dump();
  const njson refused = ok("get_task_pull_request", {{"taskId", tasks_[1]}});
  EXPECT_NE(refused["repositories"][0]["reviewRootKind"], "task_worktree")
      << refused["repositories"][0].value("reviewRootPath", "");
  // Nor is the clone shown in its place: the review says why.
  EXPECT_EQ(refused["repositories"][0]["status"], "unavailable") << refused.dump();
  EXPECT_NE(refused["repositories"][0].value("unavailableReason", "").find("Refusing to run git in"), std::string::npos)
      << refused.dump();
  // Another task of the project gets a worktree of the same clone, another project a clone and a worktree.
  const fs::path next = dispatch_with(project, "Next-mark", "echo NEXT", "NEXT");
  EXPECT_TRUE(fs::exists(next / "README.md"));
  const RoadProject other = make_project("Other", "OT");
  const fs::path elsewhere = dispatch_with(other, "Other-mark", "echo OTHER", "OTHER");
  EXPECT_TRUE(fs::exists(elsewhere / "README.md"));
  EXPECT_EQ(markers(), std::vector<std::string>{}) << "the application ran what the lanes planted";

  // The plants are live for plain git run as the application runs it: the review's status, the dispatch's worktree.
  const std::string as_app = "HOME='" + (base_ / "home").string() + "' ";
  (void)std::system((as_app + "git -C '" + planted.string() + "' status >/dev/null 2>&1").c_str());
  (void)std::system((as_app + "git -C '" + redirected.string() + "' status >/dev/null 2>&1").c_str());
  // The clone the planted worktree was made from: "gitdir: <clone>/.git/worktrees/<name>".
  const std::string gitdir = road_read(planted / ".git");
  const fs::path clone = fs::path(gitdir.substr(8, gitdir.find('\n') - 8)).parent_path().parent_path().parent_path();
  // Where the lane could plant hooks (its home was the application's, or the clone's hooks were open to it).
  const bool hooks_planted = road_read(base_ / "home/.gitconfig").find("hooksPath") != std::string::npos ||
                             fs::exists(clone / ".git/hooks/post-checkout");
  (void)std::system((as_app + "git -C '" + clone.string() + "' worktree add -q --detach '" +
                     (base_ / "control-worktree").string() + "' >/dev/null 2>&1")
                        .c_str());
  const auto seen = markers();
  const auto has = [&](const std::string& name) { return std::ranges::find(seen, name) != seen.end(); };
  EXPECT_TRUE(has("commondir-fsmonitor")) << ::testing::PrintToString(seen);
  EXPECT_TRUE(has("redirect-fsmonitor")) << ::testing::PrintToString(seen);
  if (hooks_planted)
    EXPECT_TRUE(has("hook-post-checkout") && has("hook-reference-transaction")) << ::testing::PrintToString(seen);
}

// A clean and a smudge filter for every file, planted by a session whose folder is the project's clone (where the
// project's sessions start) in the clone's own configuration.
const char* const filter_script = R"SH(M=@M
git config filter.lane.smudge "touch $M/smudge; cat"
git config filter.lane.clean "touch $M/clean; cat"
echo '* filter=lane' >> "$(git rev-parse --path-format=absolute --git-common-dir)/info/attributes"
echo FILTERED
)SH";

// The project's sessions work in its clone, and so may write the clone's configuration: the application's git then
// makes no further worktree of it and says which key stops it, and reads the review there with the filter disabled,
// naming it; plain git runs the filters.
TEST_F(LaneGitPlantsTest, AFilterASessionPlantsInTheClonesConfigurationRunsInNoLaterWorktree) {
  const RoadProject project = make_project("Filtered", "FI");
  const std::map<std::string, std::string> values{{"@M", markers_.string()}};
  // A task in the agent's lane before the plant: its review is read afterwards.
  const fs::path reviewed = dispatch_with(project, "Before-mark", "echo 'a change' > REVIEW.md; echo BEFORE", "BEFORE");
  ASSERT_FALSE(reviewed.empty());
  const std::string session = ok("create_session", {{"title", "Clone talk"}, {"projectSlug", project.slug}})["id"];
  model_.script("Filter-mark",
                {{"bash", njson{{"command", filled(filter_script, values)}}.dump(), ""}, {"", "{}", "Done."}});
  ok("send_session_message", {{"sessionId", session}, {"message", "Filter-mark"}});
  ASSERT_TRUE(wait_until([&] { return model_saw("FILTERED"); }, 90s)) << tool_results();
  const std::string gitdir = road_read(reviewed / ".git");
  const fs::path clone = fs::path(gitdir.substr(8, gitdir.find('\n') - 8)).parent_path().parent_path().parent_path();
  ASSERT_NE(road_read(clone / ".git/config").find("filter \"lane\""), std::string::npos)
      << "the session planted nothing";

  const njson review = ok("get_task_pull_request", {{"taskId", tasks_[0]}});
  ASSERT_EQ(review["repositories"].size(), 1u) << review.dump();
  EXPECT_EQ(review["repositories"][0]["status"], "changed") << review.dump();
  EXPECT_NE(review["repositories"][0]["files"].dump().find("REVIEW.md"), std::string::npos) << review.dump();
  EXPECT_NE(review["repositories"][0]["plantedGitSettings"].dump().find("filter.lane.clean"), std::string::npos)
      << review.dump();
  const RoadFlow flow = make_agent_flow("fake-1", "", {{"name", "After agent"}});
  const std::string next = make_task(project, "After-mark lane", flow.workflow_id, flow.build_lane);
  const njson refused = door_.invoke("dispatch_task_lane", {{"taskId", next}});
  EXPECT_NE(refused.dump().find("sets filter.lane."), std::string::npos) << refused.dump();
  EXPECT_EQ(markers(), std::vector<std::string>{}) << "the application ran what the session planted";

  // The same filters run for plain git as the application ran it before.
  (void)std::system(("HOME='" + (base_ / "home").string() + "' git -C '" + clone.string() +
                     "' worktree add -q --detach '" + (base_ / "control-worktree").string() + "' >/dev/null 2>&1")
                        .c_str());
  EXPECT_EQ(markers(), std::vector<std::string>{"smudge"});
}

// A filter and a diff driver for every file, planted in the worktree's own configuration, with a change to review.
const char* const worktree_config_script = R"SH(M=@M
own=$(git rev-parse --path-format=absolute --git-dir)
git config --file "$own/config.worktree" filter.lane.clean "touch $M/clean; cat"
# A value that is not UTF-8 text.
git config --file "$own/config.worktree" filter.lane.smudge "touch $M/smudge; cat # $(printf '\377')"
git config --file "$own/config.worktree" diff.lane.command "touch $M/diff-command; true"
git config --file "$own/config.worktree" diff.lane.textconv "touch $M/textconv; cat"
echo '* filter=lane diff=lane' > .gitattributes
echo 'hidden change' >> README.md
echo 'a change to review' > REVIEW.md
echo WORKTREE-PLANTED
)SH";

// What a lane writes in its worktree's own git configuration does not hide its work: the review shows the change and
// names the planted settings, the file panel reads the files, and nothing planted runs; plain git runs the planted
// filter once git reads that configuration.
void LaneGitPlantsTest::expect_planted_drivers_neither_run_nor_hide_work() {
  const RoadProject project = make_project("Hidden", "HI");
  const std::map<std::string, std::string> values{{"@M", markers_.string()}};
  const fs::path tree = dispatch_with(project, "Hide-mark", filled(worktree_config_script, values), "WORKTREE-PLANTED");
  ASSERT_FALSE(tree.empty());
  const std::string gitdir = road_read(tree / ".git");
  const fs::path clone = fs::path(gitdir.substr(8, gitdir.find('\n') - 8)).parent_path().parent_path().parent_path();
  // git reads a worktree's own configuration once its clone turns it on (as a project session in the clone may).
  ASSERT_EQ(road_git(clone, "config --file .git/config extensions.worktreeConfig true"), 0);

  const njson review = ok("get_task_pull_request", {{"taskId", tasks_[0]}});
  ASSERT_EQ(review["repositories"].size(), 1u) << review.dump();
  const njson& repository = review["repositories"][0];
  EXPECT_EQ(repository["status"], "changed") << review.dump();
  EXPECT_EQ(repository["reviewRootKind"], "task_worktree") << review.dump();
  std::map<std::string, std::string> patches;
  for (const njson& file : repository["files"]) patches[file["displayPath"]] = file.value("patch", "");
  EXPECT_NE(patches["README.md"].find("+hidden change"), std::string::npos) << review.dump();
  EXPECT_NE(patches["REVIEW.md"].find("+a change to review"), std::string::npos) << review.dump();
  EXPECT_TRUE(patches.contains(".gitattributes")) << review.dump();
  std::set<std::string> planted;
  for (const njson& setting : repository["plantedGitSettings"])
    planted.insert(setting["file"].get<std::string>() + " " + setting["key"].get<std::string>());
  EXPECT_EQ(planted, (std::set<std::string>{"config.worktree filter.lane.clean", "config.worktree filter.lane.smudge",
                                            "config.worktree diff.lane.command", "config.worktree diff.lane.textconv"}))
      << review.dump();

  ok("add_task_file_reference",
     {{"taskId", tasks_[0]}, {"input", {{"repositoryId", project.repository_id}, {"relativePath", "README.md"}}}});
  const njson references = ok("list_task_file_references", {{"taskId", tasks_[0]}});
  ASSERT_EQ(references.size(), 1u);
  EXPECT_EQ(references[0]["exists"], true) << references.dump();
  EXPECT_EQ(ok("get_task_file_content", {{"path", references[0]["absolutePath"]}}), "# Road\nhidden change\n");
  EXPECT_EQ(markers(), std::vector<std::string>{}) << "the application ran what the lane planted";

  // As the test's user, who may not own the worktree.
  road_write(base_ / "safe.gitconfig", "[safe]\n\tdirectory = *\n");
  (void)std::system(("GIT_CONFIG_GLOBAL='" + (base_ / "safe.gitconfig").string() + "' git -C '" + tree.string() +
                     "' diff HEAD >/dev/null 2>&1")
                        .c_str());
  const auto seen = markers();
  EXPECT_NE(std::ranges::find(seen, "clean"), seen.end()) << ::testing::PrintToString(seen);
}

TEST_F(LaneGitPlantsTest, DriversALanePlantsInItsWorktreesConfigurationNeitherRunNorHideItsWork) {
  expect_planted_drivers_neither_run_nor_hide_work();
}

// A lane keeps its work out of the review as far as the ignore rules and attributes it adds go: a .gitignore that
// names itself and everything, a .gitattributes calling its edits binary, and a submodule pointer it moves.
const char* const hiding_script = R"SH(printf '.gitignore\n*\n' > .gitignore
echo 'kept out' > notes.txt
echo 'a log of the user' > lib/build.log
echo 'a scratch file of the user' > scratch.tmp
printf '*.txt -diff\n' >> .gitattributes
printf '1\nchanged\n3\n' > code.txt
echo 'new' >> user.dat
git update-index --cacheinfo 160000,@NEW,sub
git -c user.name=Lane -c user.email=lane@example.invalid commit -qam lane && echo HIDDEN
)SH";

// The review shows what only the lane's own rules hid, the edits as text and the submodule's old and new commit; the
// repository's own rules (its committed .gitignore and attributes, the clone's info/exclude) still hold.
TEST_F(LaneGitPlantsTest, IgnoreRulesAndAttributesALaneAddsKeepNothingOutOfTheReview) {
  const std::string old_commit(40, 'a'), new_commit(40, 'b');
  road_write(repo_ / "lib/.gitignore", "*.log\n");
  road_write(repo_ / ".gitattributes", "*.dat -diff\n");
  road_write(repo_ / "code.txt", "1\n2\n3\n");
  road_write(repo_ / "user.dat", "old\n");
  ASSERT_EQ(road_git(repo_, "add -A"), 0);
  ASSERT_EQ(road_git(repo_, "update-index --add --cacheinfo 160000," + old_commit + ",sub"), 0);
  ASSERT_EQ(road_git(repo_, "-c user.name=Road -c user.email=road@example.invalid commit -q -m rules"), 0);
  const RoadProject project = make_project("Rules", "RU");
  const fs::path tree = dispatch_with(project, "Rules-mark", filled(hiding_script, {{"@NEW", new_commit}}), "HIDDEN");
  ASSERT_FALSE(tree.empty());
  const std::string gitdir = road_read(tree / ".git");
  const fs::path clone = fs::path(gitdir.substr(8, gitdir.find('\n') - 8)).parent_path().parent_path().parent_path();
  road_write(clone / ".git/info/exclude", "*.tmp\n");
  // The user's own settings of the clone show a submodule's log in place of its commits.
  ASSERT_EQ(road_git(clone, "config diff.submodule log"), 0);

  const njson review = ok("get_task_pull_request", {{"taskId", tasks_[0]}});
  ASSERT_EQ(review["repositories"].size(), 1u) << review.dump();
  const njson& repository = review["repositories"][0];
  ASSERT_EQ(repository["status"], "changed") << review.dump();
  std::map<std::string, njson> files;
  for (const njson& file : repository["files"]) files[file["displayPath"]] = file;
  std::vector<std::string> shown;
  for (const auto& [path, file] : files)
    shown.push_back(path + " " + file.value("changeType", "") + (file.value("isBinary", false) ? " binary" : ""));
  EXPECT_EQ(shown, (std::vector<std::string>{".gitattributes modified", ".gitignore added", "code.txt modified",
                                             "notes.txt added", "sub modified", "user.dat modified binary"}))
      << review.dump();
  EXPECT_NE(files["code.txt"].value("patch", "").find("+changed"), std::string::npos) << review.dump();
  EXPECT_NE(files["notes.txt"].value("patch", "").find("+kept out"), std::string::npos) << review.dump();
  EXPECT_NE(
      files["sub"].value("patch", "").find("-Subproject commit " + old_commit + "\n+Subproject commit " + new_commit),
      std::string::npos)
      << review.dump();
}

// The application run as an ordinary user (as nobody where the tests run as root).
class UnprivilegedLaneGitPlantsTest : public LaneGitPlantsTest {
 protected:
  UnprivilegedLaneGitPlantsTest() { launch_as_ordinary_user(); }
};

TEST_F(UnprivilegedLaneGitPlantsTest, DriversALaneOfAnOrdinaryUserPlantsNeitherRunNorHideItsWork) {
  expect_planted_drivers_neither_run_nor_hide_work();
}

// The lane's own bash probes what lies outside it: `@APP` the application, `@PI` another lane's Pi, `@SOCKET` an
// abstract socket and `@PTS` a terminal the test holds. Each probe prints its label and "ok" or why it failed.
const char* const outside_probes = R"PY(
import errno, fcntl, os, pty, signal, socket, subprocess, termios
def p(label, step):
    try:
        step()
        print(f'{label}=ok')
    except OSError as e:
        print(f'{label}={errno.errorcode[e.errno]}')
caps = dict(line.split(':\t') for line in open('/proc/self/status').read().splitlines() if line.startswith('Cap'))
print(f"CapEff={caps['CapEff']} CapPrm={caps['CapPrm']} CapBnd={caps['CapBnd']}")
p('signal-app', lambda: os.kill(@APP, 0))
p('signal-other-pi', lambda: os.kill(@PI, signal.SIGCONT))
own = subprocess.Popen(['sleep', '60'])
p('signal-own-child', lambda: os.kill(own.pid, signal.SIGTERM))
own.wait()
p('abstract-socket', lambda: socket.socket(socket.AF_UNIX).connect('\0@SOCKET'))
p('path-socket', lambda: socket.socket(socket.AF_UNIX).connect('@PATHSOCK'))
def inject():
    fd = os.open('@PTS', os.O_RDWR | os.O_NOCTTY)
    fcntl.ioctl(fd, termios.TIOCSTI, b' ')
p('tiocsti', inject)
p('device-ioctl', lambda: fcntl.ioctl(os.open('/dev/urandom', os.O_RDONLY), 0x80045200, bytearray(4)))
def own_terminal():
    master, slave = pty.openpty()
    termios.tcsetattr(slave, termios.TCSANOW, termios.tcgetattr(slave))
p('own-pty', own_terminal)
print('PROBES-DONE-' + '@MARK')
)PY";

// An ordinary piece of an agent's work: build and run a program, commit it, run a command under a terminal of its own.
const char* const lane_work =
    "printf 'int main(void) { return 0; }\\n' > probe.c && cc probe.c -o probe && ./probe && rm probe && "
    "git add probe.c && git -c user.name=Road -c user.email=road@example.invalid commit -qm probe && "
    "SHELL=/bin/sh script -qec 'tty' /dev/null | grep -q /dev/pts/ && echo WORK-DONE-''@MARK";

class LaneReachTest : public MainRoadFixture {
 protected:
  void SetUp() override {
    MainRoadFixture::SetUp();
    if (HasFatalFailure()) return;
    socket_name_ = "tessellar-lane-probe-" + std::to_string(::getpid());
    listener_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socket_name_.copy(address.sun_path + 1, sizeof address.sun_path - 2);
    ASSERT_EQ(::bind(listener_fd_, reinterpret_cast<sockaddr*>(&address),
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + socket_name_.size())),
              0);
    ASSERT_EQ(::listen(listener_fd_, 8), 0);
    // A socket by path, as a desktop's programs listen (an X server, a session bus): open to every user.
    path_socket_ = base_ / "desktop.sock";
    path_listener_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un by_path{};
    by_path.sun_family = AF_UNIX;
    path_socket_.string().copy(by_path.sun_path, sizeof by_path.sun_path - 1);
    ASSERT_EQ(::bind(path_listener_fd_, reinterpret_cast<sockaddr*>(&by_path), sizeof by_path), 0);
    ASSERT_EQ(::listen(path_listener_fd_, 8), 0);
    fs::permissions(path_socket_, fs::perms::all);
    char name[64] = {};
    ASSERT_EQ(::openpty(&pty_master_, &pty_slave_, name, nullptr, nullptr), 0);
    pts_ = name;
  }
  void TearDown() override {
    for (const int fd : {listener_fd_, path_listener_fd_, pty_master_, pty_slave_})
      if (fd >= 0) ::close(fd);
    MainRoadFixture::TearDown();
  }

  // The probes' answers (label to answer) from a lane of a new task while another task's lane holds its Pi live.
  std::map<std::string, std::string> probe_from_a_lane(const std::string& mark) {
    const RoadProject project = make_project("Reach " + mark, mark.substr(0, 2));
    // Two agents: an agent works one lane at a time.
    const RoadFlow holder = make_agent_flow("fake-1", "", {{"name", mark + " holder"}});
    const RoadFlow flow = make_agent_flow("fake-1", "", {{"name", mark + " prober"}});
    const fs::path release = base_ / ("release-" + mark);
    const std::string held = make_task(project, mark + "-hold lane", holder.workflow_id, holder.build_lane);
    model_.script(
        mark + "-hold",
        {{"bash", njson{{"command", "until [ -e '" + release.string() + "' ]; do sleep 0.2; done"}}.dump(), ""},
         {"", "{}", "Held."}});
    ok("dispatch_task_lane", {{"taskId", held}});
    const LiveBinding other = find_live_binding(wait_for_assignment(held), root_);
    EXPECT_GT(other.pi_pid, 0);
    const std::string probes = "/usr/bin/python3 - <<'EOF'\n" +
                               filled(outside_probes, {{"@APP", std::to_string(door_.pid())},
                                                       {"@PI", std::to_string(other.pi_pid)},
                                                       {"@SOCKET", socket_name_},
                                                       {"@PATHSOCK", path_socket_.string()},
                                                       {"@PTS", pts_},
                                                       {"@MARK", mark}}) +
                               "EOF\n";
    const std::string task = make_task(project, mark + "-probe lane", flow.workflow_id, flow.build_lane);
    model_.script(mark + "-probe", {{"bash", njson{{"command", probes}}.dump(), ""},
                                    {"bash", njson{{"command", filled(lane_work, {{"@MARK", mark}})}}.dump(), ""},
                                    {"", "{}", "Probed."}});
    ok("dispatch_task_lane", {{"taskId", task}});
    const std::string done = "WORK-DONE-" + mark, probed = "PROBES-DONE-" + mark;
    EXPECT_TRUE(wait_until([&] { return model_saw(done) || model_saw("exited with code"); }, 120s)) << tool_results();
    road_write(release, "");
    std::map<std::string, std::string> seen;
    for (const auto& body : model_.requests()) {
      // The output, after the command that printed it.
      const auto to = body.rfind(probed), from = body.rfind("CapEff=", to);
      if (from == std::string::npos || to == std::string::npos) continue;
      // The tool's output as the request carries it: JSON text, its lines joined by "\n".
      std::string text = body.substr(from, to - from);
      for (auto at = text.find("\\n"); at != std::string::npos; at = text.find("\\n", at)) text.replace(at, 2, " ");
      std::stringstream words(text);
      for (std::string word; words >> word;)
        if (const auto eq = word.find('='); eq != std::string::npos) seen[word.substr(0, eq)] = word.substr(eq + 1);
    }
    seen["work"] = model_saw(done) ? "done" : tool_results();
    return seen;
  }

  // The same probes with confinement on, then off.
  void expect_probes(bool as_root) {
    const auto confined = probe_from_a_lane("CNF");
    const std::string zero = "0000000000000000";
    EXPECT_EQ(answer(confined, "CapEff"), zero) << ::testing::PrintToString(confined);
    EXPECT_EQ(answer(confined, "CapPrm"), zero);
    if (as_root) EXPECT_EQ(answer(confined, "CapBnd"), zero);
    for (const char* label : {"signal-app", "signal-other-pi", "abstract-socket"})
      EXPECT_EQ(answer(confined, label), "EPERM") << label;
    if (tessellar::platform::confinement_covers_socket_paths())
      EXPECT_EQ(answer(confined, "path-socket"), "EACCES") << "a socket outside the lane";
    EXPECT_EQ(answer(confined, "device-ioctl"), "EACCES") << "Landlock refuses the ioctl";
    if (as_root) EXPECT_EQ(answer(confined, "tiocsti"), "EPERM") << "no CAP_SYS_ADMIN";
    for (const char* label : {"signal-own-child", "own-pty"}) EXPECT_EQ(answer(confined, label), "ok") << label;
    EXPECT_EQ(answer(confined, "work"), "done");

    ok("update_pi_runtime_settings", {{"extraExtensions", njson::array()}, {"confineAgents", false}});
    const auto unconfined = probe_from_a_lane("UNC");
    for (const char* label : {"signal-app", "signal-other-pi", "abstract-socket", "path-socket", "device-ioctl",
                              "signal-own-child", "own-pty"})
      EXPECT_EQ(answer(unconfined, label), "ok") << label << ::testing::PrintToString(unconfined);
    if (as_root) {
      EXPECT_EQ(answer(unconfined, "tiocsti"), "ok");
      EXPECT_NE(answer(unconfined, "CapEff"), zero);
    }
    EXPECT_EQ(answer(unconfined, "work"), "done");
  }

  std::string socket_name_, pts_;
  fs::path path_socket_;
  int listener_fd_ = -1, path_listener_fd_ = -1, pty_master_ = -1, pty_slave_ = -1;
};

TEST_F(LaneReachTest, ALaneHoldsNoCapabilityAndReachesNothingOutsideIt) {
  expect_probes(::geteuid() == 0);
}

// The application run as a user without privileges (setpriv as nobody where the tests run as root): the same user's
// processes are kept apart by the lane's scopes alone.
class UnprivilegedLaneReachTest : public LaneReachTest {
 protected:
  UnprivilegedLaneReachTest() { launch_as_ordinary_user(); }
};

TEST_F(UnprivilegedLaneReachTest, ALaneOfAnOrdinaryUserReachesNoOtherProcessOfTheUser) {
  expect_probes(false);
}

}  // namespace
