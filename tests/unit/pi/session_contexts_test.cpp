/*
 * Checks how a session context, meaning a slug, a sessions directory and a working directory, is
 * worked out from a slug, a project id, a directory or a session id. Tests write rows straight
 * into the database under the fixture's storage root, then call the free functions, which take no
 * connection and are expected to see those rows. Some results also depend on the
 * TESSELLAR_PROJECT_ROOT variable and on contexts registered by an earlier call. Both the returned
 * values and the directories left on disk are checked.
 */
#include "pi/session_contexts.hpp"

#include "core/database.hpp"
#include "fixtures/database_template.hpp"
#include "pi_test_support.hpp"

namespace tessellar::pi {
namespace {
namespace fs = std::filesystem;

// The base SetUp has to run first, because the database is opened under root_. TearDown goes the
// other way round and closes the connection before the base fixture cleans up.
class SessionContextsTest : public testing::PiStorageTest {
 protected:
  void SetUp() override {
    PiStorageTest::SetUp();
    auto opened = testing::open_fresh_database(root_ / "tessellar.db");
    ASSERT_TRUE(opened) << opened.error().text;
    db_ = std::move(*opened);
    // Both tables start empty, so default-project and listing results come from the test's own
    // rows. Sessions go first because they refer to projects.
    exec("DELETE FROM sessions");
    exec("DELETE FROM projects");
  }
  void TearDown() override {
    db_.close();
    PiStorageTest::TearDown();
  }
  // A failed ASSERT returns from this helper only; the calling test is marked failed but carries
  // on.
  void exec(const std::string& sql) {
    auto done = db_.execute(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().text;
  }
  // The task prefix is "T" plus the last character of the id, so "project-a" gives "Ta". Ids must
  // not be empty, and projects in one test should end in different characters to get different
  // prefixes.
  void add_project(const std::string& id, const std::string& slug, const std::string& updated_at) {
    exec("INSERT INTO projects (id, slug, name, task_prefix, created_at, updated_at) VALUES ('" + id + "', '" + slug +
         "', '" + slug + "', 'T" + id.back() + "', '" + updated_at + "', '" + updated_at + "')");
  }
  // An empty project_id is stored as SQL NULL, which makes a session without a project, not one
  // that names a project "".
  void add_session(const std::string& id, const std::string& project_id, const std::string& path) {
    exec("INSERT INTO sessions (id, project_id, session_path, title, session_kind, created_at, updated_at) VALUES ('" +
         id + "', " + (project_id.empty() ? "NULL" : "'" + project_id + "'") + ", '" + path +
         "', 't', 'project', 'x', 'x')");
  }
  fs::path sessions_of(const std::string& slug) const { return root_ / "projects" / slug / "sessions"; }
  core::sqlite::Connection db_;
};

// "Hello World!" becomes "hello-world": lower case, the space turned into a hyphen and the
// trailing mark dropped.
TEST_F(SessionContextsTest, SlugIsSanitisedAndItsSessionsDirectoryCreated) {
  auto context = detect_session_context("Hello World!");
  ASSERT_TRUE(context) << context.error().text;
  EXPECT_EQ(context->project_slug, "hello-world");
  EXPECT_EQ(context->sessions_dir, sessions_of("hello-world"));
  EXPECT_TRUE(fs::is_directory(context->sessions_dir));
  EXPECT_EQ(context->storage_root, root_);
  EXPECT_EQ(context->project_runtime_root, root_ / "projects/hello-world");  // no project: its directory
}

TEST_F(SessionContextsTest, DefaultProjectOrTessellarWhenThereIsNone) {
  auto none = detect_session_context(std::nullopt);
  ASSERT_TRUE(none) << none.error().text;
  EXPECT_EQ(none->project_slug, "tessellar");
  add_project("project-a", "alpha", "2026-01-01T00:00:00+00:00");
  add_project("project-b", "beta", "2026-02-01T00:00:00+00:00");
  // beta has the later updated_at, February against January, and is the expected default.
  EXPECT_EQ(detect_session_context(std::nullopt)->project_slug, "beta");
}

TEST_F(SessionContextsTest, ProjectRootVariableIsEveryContextsWorkingDirectory) {
  const fs::path checkout = base_ / "checkouts" / "Widget";
  fs::create_directories(checkout);
  env_.set("TESSELLAR_PROJECT_ROOT", checkout.string());
  auto inferred = detect_session_context(std::nullopt);
  ASSERT_TRUE(inferred);
  // The slug comes from the checkout's folder name, "Widget", in lower case. An explicit slug, as
  // in the next check, still gets the checkout as its working directory.
  EXPECT_EQ(inferred->project_slug, "widget");
  EXPECT_EQ(detect_session_context("other")->project_runtime_root, checkout);
  // An empty value counts as unset, so the fallback slug returns.
  env_.set("TESSELLAR_PROJECT_ROOT", "");
  EXPECT_EQ(detect_session_context(std::nullopt)->project_slug, "tessellar");
}

TEST_F(SessionContextsTest, DefaultRepositoryDirectoryIsTheWorkingDirectory) {
  add_project("project-a", "alpha", "2026-01-01T00:00:00+00:00");
  const fs::path repo = base_ / "repo";
  fs::create_directories(repo);
  exec(
      "INSERT INTO repositories (id, project_id, slug, name, local_path, created_at, updated_at) VALUES ('r1', "
      "'project-a', 'r', 'r', '" +
      repo.string() + "', 'x', 'x')");
  // The project and the repository refer to each other, so the project is inserted without a
  // default and pointed at r1 once that row exists.
  exec("UPDATE projects SET default_repository_id = 'r1'");
  auto context = session_context_for_project_id("project-a");
  ASSERT_TRUE(context) << context.error().text;
  EXPECT_EQ(context->project_runtime_root, repo);
  EXPECT_EQ(session_context_for_project_id("project-x").error().text, "Project project-x was not found");
}

TEST_F(SessionContextsTest, SessionsDirectoryOutsideTheRootYieldsNothing) {
  add_project("project-a", "alpha", "2026-01-01T00:00:00+00:00");
  auto inside = session_context_for_session_dir(sessions_of("alpha"));
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->project_slug, "alpha");
  EXPECT_FALSE(session_context_for_session_dir(base_ / "x" / "sessions"));
  // The rejected call still leaves a directory behind: the parent folder's name "x" served as a
  // slug under the root, and the path given did not match the result.
  EXPECT_TRUE(fs::is_directory(sessions_of("x")));
  EXPECT_FALSE(session_context_for_session_dir(base_ / "x" / "other"));
  // A folder name that is no valid UTF-8 (an overlong "/") names no project.
  EXPECT_FALSE(session_context_for_session_dir(sessions_of("\xC0\xAF")));
  EXPECT_FALSE(fs::exists(sessions_of("\xC0\xAF")));
}

// "Alpha" and "alpha" are two rows whose slugs reduce to the same directory, so one context stands
// for both.
TEST_F(SessionContextsTest, ProjectsSharingASessionsDirectoryAppearOnce) {
  add_project("project-a", "Alpha", "2026-01-01T00:00:00+00:00");
  add_project("project-b", "alpha", "2026-02-01T00:00:00+00:00");
  auto contexts = all_session_contexts();
  ASSERT_TRUE(contexts) << contexts.error().text;
  ASSERT_EQ(contexts->size(), 1u);
  EXPECT_EQ(contexts->at(0).sessions_dir, sessions_of("alpha"));
}

TEST_F(SessionContextsTest, SessionsArePlacedByRowThenDirectoryThenRegistry) {
  add_project("project-a", "alpha", "2026-01-01T00:00:00+00:00");
  // The transcript path lies outside the root, so only the row's project can yield "alpha".
  add_session("with-project", "project-a", "/elsewhere/s.jsonl");
  EXPECT_EQ(find_session_context_for_session("with-project")->project_slug, "alpha");

  // The project row is gone: the transcript's directory places it.
  exec("PRAGMA foreign_keys = OFF");
  // With foreign keys enforced, SQLite would refuse a row naming a project that does not exist.
  add_session("orphan", "project-gone", (sessions_of("alpha") / "o.jsonl").string());
  EXPECT_EQ(find_session_context_for_session("orphan")->project_slug, "alpha");

  const auto unknown = find_session_context_for_session("unknown");
  EXPECT_EQ(unknown.error().code, core::FailureCode::not_found);
  EXPECT_EQ(unknown.error().text,
            "Session unknown was not found in canonical session rows; run explicit session reconciliation to inspect "
            "legacy drift");
  // Registering the same id twice keeps the later entry, so "second" and cwd-2 are expected below.
  register_session_context("unknown", base_ / "cwd-1", sessions_of("first"), sessions_of("first") / "a.jsonl");
  register_session_context("unknown", base_ / "cwd-2", sessions_of("second"), sessions_of("second") / "b.jsonl");
  auto registered = find_session_context_for_session("unknown");
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->project_slug, "second");
  EXPECT_EQ(registered->project_runtime_root, base_ / "cwd-2");
  EXPECT_EQ(registered_session_context("unknown")->session_path, sessions_of("second") / "b.jsonl");

  // This session has a row, but no project, no path under the root and no registration. That is
  // reported as stale, unlike an id without any row, which is not_found.
  add_session("bare", "", "/nowhere/s.jsonl");
  const auto bare = find_session_context_for_session("bare");
  EXPECT_EQ(bare.error().code, core::FailureCode::stale);
  EXPECT_EQ(bare.error().text,
            "Session bare is missing canonical project/context metadata; run explicit session reconciliation to "
            "repair it");
}

}  // namespace
}  // namespace tessellar::pi
