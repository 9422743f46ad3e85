/*
 * Checks how storage, project, extension and resource paths are derived from environment
 * variables, the working directory and the files on disk. The path builders and slug functions are
 * tested on plain values. The tests that look at disk or environment use a fixture with its own
 * temporary directory, where they build small fake checkouts and then compare the path chosen or
 * the exact error text. Environment and working directory are shared by the whole process, so
 * guard objects put them back when a test ends.
 */
#include "core/tessellar_paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace tessellar::core;

// Sets, clears and on destruction restores environment variables.
class EnvGuard {
 public:
  // Only the variables named here are restored; set and unset accept other names but keep no
  // record of them.
  EnvGuard(std::initializer_list<const char*> names) {
    for (const char* name : names) {
      const char* value = std::getenv(name);
      // An empty optional marks a variable that was unset, so the destructor removes it instead of
      // leaving it set to an empty string.
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
  }
  // A copy would restore the same variables a second time, at the end of its own life.
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
  void unset(const char* name) { ::unsetenv(name); }

 private:
  // Holds copies of the values, since the pointer from getenv need not outlast a later change of
  // the environment.
  std::map<std::string, std::optional<std::string>> saved_;
};

// Moves the process to a directory and back at the end of the scope. In the tests it is a local
// variable, so the process has left the temporary directory before TearDown deletes it.
class CwdGuard {
 public:
  // The old directory is saved in the initializer, before the body changes it.
  explicit CwdGuard(const fs::path& directory) : saved_(fs::current_path()) { fs::current_path(directory); }
  CwdGuard(const CwdGuard&) = delete;
  CwdGuard& operator=(const CwdGuard&) = delete;
  ~CwdGuard() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

// Makes a one-byte file along with its parent directories. An existing file is overwritten.
void touch(const fs::path& file) {
  fs::create_directories(file.parent_path());
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // when the next line runs.
  std::ofstream(file) << "x";
}

// A real temporary directory (canonical, so it compares equal to what the search finds) and a clean environment.
class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters, so the pattern has to be a
    // modifiable string and holds the real path afterwards.
    std::string pattern = (fs::temp_directory_path() / "tessellar-paths-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    temp_ = fs::canonical(pattern);
    // The variables of whoever runs the tests would otherwise steer the searches. HOME keeps its
    // value here; tests that depend on it set it themselves.
    env_.unset("TESSELLAR_STORAGE_ROOT");
    env_.unset("TESSELLAR_PROJECT_ROOT");
    env_.unset("TESSELLAR_EXTENSION_PATH");
  }
  void TearDown() override {
    // With an error code a failed removal does not throw.
    std::error_code ec;
    fs::remove_all(temp_, ec);
  }

  // Markers of a development checkout; `full` adds those that only the development test needs.
  fs::path make_checkout(const std::string& name, bool full) {
    // package.json and src/app/main.cpp are enough for the runtime search. The development test
    // also wants src/app/CMakeLists.txt and a mobile directory.
    const fs::path root = temp_ / name;
    touch(root / "package.json");
    touch(root / "src/app/main.cpp");
    if (full) {
      touch(root / "src/app/CMakeLists.txt");
      fs::create_directories(root / "mobile");
    }
    return root;
  }

  fs::path temp_;
  // Built with the fixture, before SetUp clears anything, so it records the caller's values; they
  // return when the fixture is destroyed, after TearDown.
  EnvGuard env_{"TESSELLAR_STORAGE_ROOT", "TESSELLAR_PROJECT_ROOT", "TESSELLAR_EXTENSION_PATH", "HOME"};
};

TEST_F(PathsTest, StorageRootFromVariableOrHome) {
  struct Case {
    std::optional<std::string> storage_root;
    std::optional<std::string> home;
    std::string expected;
  };
  // A storage root that is set wins even when HOME is unset or empty, and its trailing space is
  // kept. An empty one counts as unset and gives HOME plus .tessellar.
  const std::vector<Case> cases = {
      {"/srv/tessellar", "/home/op", "/srv/tessellar"},  {"/srv/tessellar", std::nullopt, "/srv/tessellar"},
      {"/srv/with space ", "", "/srv/with space "},      {"", "/home/op", "/home/op/.tessellar"},
      {std::nullopt, "/home/op", "/home/op/.tessellar"},
  };
  for (const auto& c : cases) {
    // Both variables are set or cleared in each round, so no case inherits a value from the one
    // before.
    c.storage_root ? env_.set("TESSELLAR_STORAGE_ROOT", *c.storage_root) : env_.unset("TESSELLAR_STORAGE_ROOT");
    c.home ? env_.set("HOME", *c.home) : env_.unset("HOME");
    auto root = default_tessellar_root();
    ASSERT_TRUE(root.has_value()) << root.error().text;
    EXPECT_EQ(root->string(), c.expected);
  }
}

TEST_F(PathsTest, RelativeStorageRootIsPinnedToTheWorkingDirectory) {
  // temp_ is canonical, so the working directory read back by the code compares equal to it. The
  // directory data/root is never created: resolving it does not require that it exists.
  CwdGuard cwd(temp_);
  env_.set("TESSELLAR_STORAGE_ROOT", "data/root");
  auto root = default_tessellar_root();
  ASSERT_TRUE(root.has_value()) << root.error().text;
  EXPECT_EQ(*root, temp_ / "data/root");
}

// SetUp has cleared the storage root variable, which leaves HOME as the only source.
TEST_F(PathsTest, HomeThatGivesNoAbsoluteRootFails) {
  struct Case {
    std::optional<std::string> home;
    std::string root_error;
    std::string legacy_error;
  };
  // An unset HOME has a message of its own, while an empty one is reported as not absolute, just
  // like home/op. Both functions share the reason and differ in what they name as unresolved.
  const std::vector<Case> cases = {
      {std::nullopt, "HOME is not set; unable to resolve Tessellar storage root",
       "HOME is not set; unable to resolve legacy Pi agent directory"},
      {"", "HOME is not an absolute path; unable to resolve Tessellar storage root",
       "HOME is not an absolute path; unable to resolve legacy Pi agent directory"},
      {"home/op", "HOME is not an absolute path; unable to resolve Tessellar storage root",
       "HOME is not an absolute path; unable to resolve legacy Pi agent directory"},
  };
  for (const auto& c : cases) {
    c.home ? env_.set("HOME", *c.home) : env_.unset("HOME");
    auto root = default_tessellar_root();
    ASSERT_FALSE(root.has_value()) << root->string();
    EXPECT_EQ(root.error().text, c.root_error);
    auto legacy = legacy_pi_agent_dir();
    ASSERT_FALSE(legacy.has_value()) << legacy->string();
    EXPECT_EQ(legacy.error().text, c.legacy_error);
  }
  // The same call succeeds once HOME is absolute, so the failures above came from HOME alone.
  env_.set("HOME", "/home/op");
  EXPECT_EQ(legacy_pi_agent_dir().value(), fs::path("/home/op/.pi/agent"));
}

TEST(PathBuilders, LayoutUnderTheRootWithSanitisedSlugs) {
  // The builders only join paths; /r does not have to exist.
  const fs::path root = "/r";
  EXPECT_EQ(database_file_path(root), "/r/tessellar.db");
  EXPECT_EQ(runtime_log_file_path(root), "/r/runtime/logs/runtime-log.jsonl");
  EXPECT_EQ(pi_agent_dir(root), "/r/runtime/pi/agent");
  EXPECT_EQ(tessellar_pi_auth_path(root), "/r/runtime/pi/agent/auth.json");
  EXPECT_EQ(tessellar_pi_models_path(root), "/r/runtime/pi/agent/models.json");
  EXPECT_EQ(tessellar_pi_agent_skills_dir(root), "/r/runtime/pi/agent/skills");
  EXPECT_EQ(tessellar_pi_skill_snapshots_dir(root), "/r/runtime/pi/skill-snapshots");
  EXPECT_EQ(project_root(root, "My Project"), "/r/projects/my-project");
  EXPECT_EQ(project_session_dir(root, "My Project"), "/r/projects/my-project/sessions");
  // The project name becomes a slug, but the task id keeps its capitals and underscore.
  EXPECT_EQ(task_attachments_dir(root, "My Project", "Task-ABC_1"), "/r/projects/my-project/attachments/Task-ABC_1");
  EXPECT_EQ(managed_repository_root(root, "My Project", "Web App"), "/r/projects/my-project/repositories/web-app");
  EXPECT_EQ(managed_repository_checkout_dir(root, "My Project", "Web App"),
            "/r/projects/my-project/repositories/web-app/repository");
  EXPECT_EQ(tessellar_local_skill_path(root, "Code Review"), "/r/skills/code-review.md");
  // Joining an absolute path with the / operator of std::filesystem would discard the left side
  // and yield /etc. As a slug the name loses its slash and stays under projects.
  EXPECT_EQ(project_root(root, "/etc"), "/r/projects/etc");
}

TEST(PathBuilders, TaskIdCannotLeaveTheAttachmentsDirectory) {
  const fs::path attachments = "/r/projects/p/attachments";
  // A slash becomes %2F and a percent sign %25, so the ids a/b and a%2Fb get different
  // directories. Dots are encoded only when the whole id is one or two dots; in ../../x they stay,
  // because without slashes they no longer climb. An empty id becomes a lone percent sign, which
  // differs from an id of one percent sign, written %25.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/etc", "%2Fetc"}, {"../../x", "..%2F..%2Fx"}, {"..", "%2E%2E"},     {".", "%2E"},
      {"", "%"},          {"50%", "50%25"},           {"a%2Fb", "a%252Fb"}, {"a/b", "a%2Fb"},
  };
  for (const auto& [id, component] : cases) {
    const fs::path dir = task_attachments_dir("/r", "p", id);
    EXPECT_EQ(dir, attachments / component) << id;
    // The id must remain a single path component directly below attachments.
    EXPECT_EQ(dir.parent_path(), attachments) << id;
  }
}

TEST(SanitizeSlug, Cases) {
  // A run of other characters becomes one dash, and dashes at the ends are dropped: in Q3 Roadmap
  // (2025) the space and bracket give a single dash and the closing bracket none. If nothing
  // remains, the slug is project. The literal with the bytes ff and fe is split before def because
  // d, e and f are hex digits and would be read as part of the escape.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  My Project!! ", "my-project"},
      {"A__B  c", "a-b-c"},
      {"Q3 Roadmap (2025)", "q3-roadmap-2025"},
      {"-a-", "a"},
      {"---", "project"},
      {"", "project"},
      {" \t\n ", "project"},
      {"\u00dcn\u00efcode", "n-code"},     // Ünïcode
      {"\u0130stanbul", "i-stanbul"},      // capital I with dot above: "i" + combining dot
      {"\u212a", "k"},                     // Kelvin sign lower-cases to ASCII k
      {"\u3000\u00a0Name\u2003", "name"},  // Unicode white space is trimmed
      {"Stra\u00dfe", "stra-e"},
      {"abc\xff\xfe"
       "def",
       "abc-def"},  // ill-formed UTF-8 is a separator
      {"\u65e5\u672c", "project"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(sanitize_slug(input), expected) << input;
  }
}

TEST(InferProjectSlug, Cases) {
  // The last component normally gives the slug, but a final repository hands over to the directory
  // above it, and a worktrees component to the one before it. The match is case-sensitive, so
  // /work/Repository keeps its own name. Where no name is left, as in /repository, the answer is
  // tessellar. Ill-formed UTF-8 also leads there, whereas sanitize_slug treats such bytes as
  // separators.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/work/Web App/repository", "web-app"},
      {"/work/proj/worktrees/task-1", "proj"},
      {"/work/My Repo", "my-repo"},
      {"/work/My Repo/", "my-repo"},
      {"/", "tessellar"},
      {"", "tessellar"},
      {"/work/Repository", "repository"},
      {"/repository", "tessellar"},
      {"/worktrees/x", "tessellar"},
      {"/work/\xff/repository", "tessellar"},
      {"/work/\xff", "tessellar"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(infer_project_slug(input), expected) << input;
  }
}

// The first three failing cases start from a complete checkout and spoil one marker, so a failure
// points at the check concerned.
TEST_F(PathsTest, DevCheckoutNeedsEveryMarker) {
  const fs::path full = make_checkout("full", true);
  EXPECT_TRUE(is_dev_checkout_root(full));

  const fs::path no_mobile = make_checkout("no-mobile", true);
  fs::remove(no_mobile / "mobile");
  touch(no_mobile / "mobile");  // a file is not the folder
  EXPECT_FALSE(is_dev_checkout_root(no_mobile));

  const fs::path no_manifest = make_checkout("no-manifest", true);
  fs::remove(no_manifest / "src/app/CMakeLists.txt");
  // A directory in place of the file: the name exists, but the marker has to be a file.
  fs::create_directories(no_manifest / "src/app/CMakeLists.txt");
  EXPECT_FALSE(is_dev_checkout_root(no_manifest));

  const fs::path no_package = make_checkout("no-package", true);
  fs::remove(no_package / "package.json");
  EXPECT_FALSE(is_dev_checkout_root(no_package));

  // The markers that satisfy the runtime search are not enough here.
  EXPECT_FALSE(is_dev_checkout_root(make_checkout("runtime-only", false)));
}

TEST_F(PathsTest, RuntimeCheckoutSearchWalksUpFromDirectoryOrFile) {
  // Only the two runtime markers are made, so this search must succeed where the development test
  // would refuse.
  const fs::path root = make_checkout("runtime", false);
  fs::create_directories(root / "a/b/c");
  touch(root / "a/b/file.txt");
  EXPECT_EQ(find_checkout_root_from(root), root);
  EXPECT_EQ(find_checkout_root_from(root / "a/b/c"), root);
  // Starting from a file works too: the walk goes from file.txt up through b and a to the root.
  EXPECT_EQ(find_checkout_root_from(root / "a/b/file.txt"), root);
  fs::create_directories(temp_ / "elsewhere");
  // This directory lies beside the checkout, not below it, so walking up never meets the markers.
  EXPECT_EQ(find_checkout_root_from(temp_ / "elsewhere"), std::nullopt);
}

TEST_F(PathsTest, ProjectRootVariableIsTestedForDevButTrustedAtRuntime) {
  const fs::path dev = make_checkout("dev", true);
  const fs::path not_checkout = temp_ / "plain";
  fs::create_directories(not_checkout);
  fs::create_directories(dev / "deep/er");
  // The working directory is two levels inside dev, which gives the search something to find when
  // the variable is refused or empty.
  CwdGuard cwd(dev / "deep/er");

  // The named directory has no markers. The development search passes over it and walks up from
  // the working directory to dev, while the runtime function returns it unchecked.
  env_.set("TESSELLAR_PROJECT_ROOT", not_checkout.string());
  EXPECT_EQ(discover_dev_checkout_root(), dev);
  EXPECT_EQ(current_tessellar_checkout_root(), not_checkout);

  // With the markers in place the variable wins over dev, although the working directory still
  // lies in dev.
  const fs::path other = make_checkout("other", true);
  env_.set("TESSELLAR_PROJECT_ROOT", other.string());
  EXPECT_EQ(discover_dev_checkout_root(), other);

  // An empty value counts as unset; otherwise the runtime function would return an empty path
  // instead of dev.
  env_.set("TESSELLAR_PROJECT_ROOT", "");
  EXPECT_EQ(current_tessellar_checkout_root(), dev);
}

// The running test binary must not itself sit inside a checkout, or the "nothing found" cases find it.
bool executable_inside_checkout() {
  std::error_code ec;
  // On Linux this link names the running binary. If it cannot be read the answer is false and the
  // tests run rather than skip.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return !ec && find_checkout_root_from(exe).has_value();
}

TEST_F(PathsTest, ExtensionCandidatesInOrder) {
  if (executable_inside_checkout()) GTEST_SKIP() << "test binary lies inside a checkout";
  fs::create_directories(temp_ / "cwd");
  // An empty directory of the test's own, so that the directory the tests were launched from
  // cannot supply a checkout.
  CwdGuard cwd(temp_ / "cwd");

  const fs::path resources = temp_ / "resources";
  touch(resources / "extensions/tessellar-tools.ts");
  const fs::path project = temp_ / "project";
  touch(project / "extensions/tessellar-tools.ts");
  const fs::path explicit_file = temp_ / "ext/custom.ts";
  touch(explicit_file);

  // The steps go from the weakest source to the strongest and leave the weaker files in place, so
  // each new result shows precedence and not merely that a file exists.
  EXPECT_EQ(resolve_tessellar_extension_path(resources).value(), resources / "extensions/tessellar-tools.ts");

  // The project directory holds the extension but no checkout markers, and is still used.
  env_.set("TESSELLAR_PROJECT_ROOT", project.string());
  EXPECT_EQ(resolve_tessellar_extension_path(resources).value(), project / "extensions/tessellar-tools.ts");

  env_.set("TESSELLAR_EXTENSION_PATH", explicit_file.string());
  EXPECT_EQ(resolve_tessellar_extension_path(resources).value(), explicit_file);

  // A directory counts as existing.
  env_.set("TESSELLAR_EXTENSION_PATH", (temp_ / "ext").string());
  EXPECT_EQ(resolve_tessellar_extension_path(std::nullopt).value(), temp_ / "ext");

  // A missing explicit file falls through to the next candidate.
  env_.set("TESSELLAR_EXTENSION_PATH", (temp_ / "missing.ts").string());
  // No packaged directory is passed here, so the project copy is the one that answers.
  EXPECT_EQ(resolve_tessellar_extension_path(std::nullopt).value(), project / "extensions/tessellar-tools.ts");
}

TEST_F(PathsTest, ExtensionFailureListsEveryCandidateTried) {
  if (executable_inside_checkout()) GTEST_SKIP() << "test binary lies inside a checkout";
  fs::create_directories(temp_ / "cwd");
  CwdGuard cwd(temp_ / "cwd");

  auto none = resolve_tessellar_extension_path(std::nullopt);
  ASSERT_FALSE(none.has_value());
  // Without variables, checkout or packaged directory there is nothing to list, and the message
  // ends right after Checked and its space.
  EXPECT_EQ(none.error().text, "Unable to resolve Tessellar extension path. Checked ");

  // Neither directory is created, so the candidates are missing files that the message must still
  // name.
  const fs::path project = temp_ / "project";
  const fs::path resources = temp_ / "resources";
  env_.set("TESSELLAR_PROJECT_ROOT", project.string());
  env_.set("TESSELLAR_EXTENSION_PATH", (temp_ / "x.ts").string());
  auto missing = resolve_tessellar_extension_path(resources);
  ASSERT_FALSE(missing.has_value());
  // This path appears twice in the message: once for the project variable and once as the runtime
  // checkout, since that function takes its root from the same variable.
  const std::string ext = (project / "extensions/tessellar-tools.ts").string();
  EXPECT_EQ(missing.error().text,
            "Unable to resolve Tessellar extension path. Checked TESSELLAR_EXTENSION_PATH=" +
                (temp_ / "x.ts").string() + ", TESSELLAR_PROJECT_ROOT/extensions/tessellar-tools.ts=" + ext +
                ", runtime_checkout/extensions/tessellar-tools.ts=" + ext +
                "; packaged resource resolver error: Unable to resolve packaged Tessellar extension path: "
                "resource file not found: " +
                (resources / "extensions/tessellar-tools.ts").string());
}

TEST_F(PathsTest, PackagedResourceCandidatesAndFailureText) {
  if (executable_inside_checkout()) GTEST_SKIP() << "test binary lies inside a checkout";
  fs::create_directories(temp_ / "cwd");
  CwdGuard cwd(temp_ / "cwd");
  const std::string relative = "extensions/bundled/pi-processes/package.json";
  const std::string label = "bundled pi-processes package.json path";

  const fs::path resources = temp_ / "resources";
  touch(resources / relative);
  EXPECT_EQ(resolve_checkout_or_packaged_resource(resources, relative, label).value(), resources / relative);

  // The development checkout comes before the packaged copy.
  const fs::path dev = make_checkout("dev", true);
  touch(dev / relative);
  {
    // The inner guard ends with this block and returns to the empty directory. Without that, the
    // failure cases below would find the file in dev.
    CwdGuard in_dev(dev);
    EXPECT_EQ(resolve_checkout_or_packaged_resource(resources, relative, label).value(), dev / relative);
  }

  const fs::path project = temp_ / "project";
  env_.set("TESSELLAR_PROJECT_ROOT", project.string());
  const fs::path empty_resources = temp_ / "empty";
  // The project directory does not exist, yet it is listed both as project_root and as
  // runtime_checkout, and the packaged error follows after a semicolon.
  auto missing = resolve_checkout_or_packaged_resource(empty_resources, relative, label);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, "Unable to resolve " + label +
                                      ". Checked project_root=" + (project / relative).string() +
                                      ", runtime_checkout=" + (project / relative).string() +
                                      "; packaged resource resolver error: Unable to resolve packaged " + label +
                                      " path: resource file not found: " + (empty_resources / relative).string());

  // With the variable gone and no packaged directory the list of candidates is empty again.
  env_.unset("TESSELLAR_PROJECT_ROOT");
  auto none = resolve_checkout_or_packaged_resource(std::nullopt, relative, label);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text, "Unable to resolve " + label + ". Checked ");
}

// A released program never takes a file from a checkout around the launch directory, even when the packaged
// application has none; a packaged answer that names a missing file is tried and listed, not reported as an error.
TEST_F(PathsTest, PackagedAnswerWithoutCheckoutSearch) {
  if (executable_inside_checkout()) GTEST_SKIP() << "test binary lies inside a checkout";
  const std::string relative = "extensions/bundled/pi-subagents/skills";
  const std::string label = "bundled pi-subagents skills path";
  const fs::path dev = make_checkout("dev", true);
  touch(dev / relative);
  CwdGuard in_dev(dev);
  // Not created yet, so the first calls receive a packaged path that points to no file.
  const fs::path packaged = temp_ / "resources" / relative;

  using Answer = std::optional<Outcome<fs::path>>;
  // The outer optional says whether there is a packaged answer at all, the Outcome inside whether
  // it is a path or an error. With the checkout search included, the copy in dev is found.
  EXPECT_EQ(resolve_checkout_or_packaged_resource(Answer(packaged), relative, label, CheckoutSearch::include).value(),
            dev / relative);

  // Only the search setting differs from the call before, so the file in dev is now ignored and
  // the error lists the packaged path alone.
  auto skipped = resolve_checkout_or_packaged_resource(Answer(packaged), relative, label, CheckoutSearch::skip);
  ASSERT_FALSE(skipped.has_value());
  EXPECT_EQ(skipped.error().text, "Unable to resolve " + label + ". Checked packaged_resource=" + packaged.string());

  // Once the file exists the same arguments succeed.
  touch(packaged);
  EXPECT_EQ(resolve_checkout_or_packaged_resource(Answer(packaged), relative, label, CheckoutSearch::skip).value(),
            packaged);

  // Skipping the checkout search does not switch off the project variable, so a file below it is
  // still found.
  const fs::path project = temp_ / "project";
  touch(project / relative);
  env_.set("TESSELLAR_PROJECT_ROOT", project.string());
  // A packaged answer that is itself an error does not end the search while another candidate can
  // serve.
  const Answer refused(failure("no resource directory"));
  EXPECT_EQ(resolve_checkout_or_packaged_resource(refused, relative, label, CheckoutSearch::skip).value(),
            project / relative);
  // With the project file gone, the message names that candidate and adds the refusal's own text.
  // No runtime_checkout entry appears, as that search was skipped.
  fs::remove(project / relative);
  EXPECT_EQ(resolve_checkout_or_packaged_resource(refused, relative, label, CheckoutSearch::skip).error().text,
            "Unable to resolve " + label + ". Checked project_root=" + (project / relative).string() +
                "; packaged resource resolver error: Unable to resolve packaged " + label +
                " path: no resource directory");
}

}  // namespace
