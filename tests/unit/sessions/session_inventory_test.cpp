/*
 * Checks the inventory that merges what several stores know about a session: canonical rows,
 * catalogue rows, list entries, run origins and transcript files on disk. Sessions are seeded in
 * some stores and left out of others, then read back as entries with issue codes, as summaries and
 * through query filters. A separate fixture with application state compares the live listing with
 * the stored one. The last two tests cover the text helpers for titles and queries and need no
 * database.
 */
#include "sessions/session_inventory.hpp"

#include <map>

#include "core/session_tracking.hpp"
#include "sessions/session_summaries.hpp"
#include "sessions_test_support.hpp"

namespace tessellar::sessions {
namespace {

constexpr const char* kUuidA = "0b7f6c9e-3d2a-4c1b-9e8f-1a2b3c4d5e6f";
constexpr const char* kUuidB = "1c8a7d0f-4e3b-4d2c-8f9a-2b3c4d5e6f70";

class SessionInventoryTest : public testing::SessionsDbTest {
 protected:
  // Writes the catalogue row alone: no session row and no file come with it, and the size and
  // modification time are fixed at 1 and 2 whatever the path holds. That lets a test make a
  // catalogue entry for a file that was never there.
  void add_catalog(const std::string& id, const std::string& slug, const std::string& path,
                   const std::string& updated = "2026-01-01T00:00:00Z", const std::string& title = "Cat title") {
    exec(
        "INSERT INTO session_catalog (session_id, project_slug, session_path, created_at, updated_at, title, status, "
        "file_size, file_mtime_ms, last_indexed_at) VALUES (" +
        testing::sql_text(id) + ", " + testing::sql_text(slug) + ", " + testing::sql_text(path) + ", 't0', " +
        testing::sql_text(updated) + ", " + testing::sql_text(title) + ", 'idle', 1, 2, 't0')");
  }
  void add_list_entry(const std::string& id, const Opt& dismissed, const Opt& reason) {
    exec("INSERT INTO session_list_entries (session_id, dismissed_at, hidden_reason, created_at, updated_at) VALUES (" +
         testing::sql_text(id) + ", " + testing::sql_text(dismissed) + ", " + testing::sql_text(reason) +
         ", 't0', 't0')");
  }
  void add_origin(const std::string& run, const std::string& session) {
    exec("INSERT INTO session_run_origins (run_id, session_id, source_type, created_at) VALUES (" +
         testing::sql_text(run) + ", " + testing::sql_text(session) + ", 'channel', 't0')");
  }
  // Keyed by session id for easy lookup, which loses the order of the entries; a check of the
  // order has to call build_stored_inventory itself. A failed build is reported here and gives an
  // empty map, so the caller's own checks still run.
  std::map<std::string, InventoryEntry> inventory(records::SessionManagementQuery query = {}) {
    auto built = build_stored_inventory(db_, query);
    EXPECT_TRUE(built) << built.error().text;
    std::map<std::string, InventoryEntry> out;
    if (built)
      for (auto& e : *built) out.emplace(e.session_id, std::move(e));
    return out;
  }
};

TEST_F(SessionInventoryTest, DriftBetweenStoresGivesIssueCodes) {
  add_project("p1", "alpha");
  const auto dir = sessions_dir("alpha");
  // Canonical row, catalogue row (the same file spelt differently) and the transcript: nothing to report.
  const auto whole = write_transcript(dir / ("2026-01-02_" + std::string(kUuidA) + ".jsonl"), kUuidA);
  // This date is later than the 2026-02-01 of "cat-only" below, which fixes the order checked at
  // the end.
  add_session_row(kUuidA, ", project_id, updated_at", ", 'p1', '2026-03-01'");
  exec("UPDATE sessions SET session_path = " + testing::sql_text(whole.string()) +
       " WHERE id = " + testing::sql_text(kUuidA));
  // The other spelling must not count as drift: the issue list expected for this id is empty.
  add_catalog(kUuidA, "alpha", (dir.string() + "//./" + whole.filename().string()));
  // A file whose header names another session than its name.
  write_transcript(dir / (std::string(kUuidB) + ".jsonl"), "header-id");
  // An empty file with no UUID in its name.
  testing::write_file(dir / "plain.jsonl", "");
  // A catalogue row of this project whose file is gone, and one of another project.
  add_catalog("cat-only", "alpha", (dir / "gone.jsonl").string(), "2026-02-01");
  // No project has the slug "beta", so this row must stay out of the inventory. It is missing from
  // the expected map, and the size check is what would catch it.
  add_catalog("elsewhere", "beta", "/x/y.jsonl");
  // Only a list entry, only a run origin.
  add_list_entry("list-only", std::string("t9"), std::nullopt);
  add_origin("r1", "origin-only");

  auto entries = inventory();
  using Issues = std::vector<std::string>;
  // A header id wins over the file name, so the second file is listed as "header-id" and not under
  // its UUID; without a readable header the name is used, which gives "plain". Codes name what is
  // absent: "cat-only" has its catalogue row and therefore no catalog_missing. The vectors are
  // compared in order, so the order of the codes counts too.
  const std::map<std::string, Issues> expected{
      {kUuidA, {}},
      {"header-id", {"canonical_missing", "catalog_missing", "file_id_mismatch"}},
      {"plain", {"canonical_missing", "catalog_missing", "parse_failed"}},
      {"cat-only", {"canonical_missing", "file_missing"}},
      {"list-only", {"canonical_missing", "catalog_missing", "file_missing", "orphan_list_entry"}},
      {"origin-only", {"canonical_missing", "catalog_missing", "file_missing", "orphan_run_origin"}},
  };
  // Compared before the contents, because the loop looks up just the expected ids and would not
  // notice an extra entry.
  ASSERT_EQ(entries.size(), expected.size());
  for (const auto& [id, issues] : expected) {
    ASSERT_TRUE(entries.contains(id)) << id;
    EXPECT_EQ(entries[id].issues, issues) << id;
  }
  // The derived id comes from the file name, here with the date prefix removed. For "header-id" it
  // stays the UUID of the name while the entry goes by the header, and that difference is the
  // mismatch reported above.
  EXPECT_EQ(entries[kUuidA].transcript->derived_session_id, kUuidA);
  EXPECT_EQ(entries["header-id"].transcript->derived_session_id, kUuidB);
  // A file that cannot be parsed does not fail the whole inventory: the entry keeps the error text
  // and a status of "idle".
  EXPECT_EQ(entries["plain"].transcript->parse_error, "Session file " + (dir / "plain.jsonl").string() + " is empty");
  EXPECT_EQ(entries["plain"].transcript->status, "idle");
  // The transcript lies in the directory of "alpha", which leads to project p1. A bare list entry
  // has no slug or path to find a project by.
  EXPECT_EQ(entries["header-id"].project_id, "p1");
  EXPECT_EQ(entries["list-only"].project_id, std::nullopt);

  // Newest first: the canonical record, then the catalogue row; the rest last.
  auto ordered = build_stored_inventory(db_, {});
  ASSERT_TRUE(ordered);
  EXPECT_EQ((*ordered)[0].session_id, kUuidA);
  EXPECT_EQ((*ordered)[1].session_id, "cat-only");

  // A slug with no project is still scanned; its entries have no project id.
  testing::write_file(sessions_dir("ghost") / "g.jsonl", "{\"id\":\"ghost-1\"}\n");
  records::SessionManagementQuery ghost;
  ghost.project_slug = "ghost";
  auto ghosts = inventory(ghost);
  ASSERT_TRUE(ghosts.contains("ghost-1"));
  EXPECT_EQ(ghosts["ghost-1"].project_id, std::nullopt);
  EXPECT_FALSE(ghosts.contains("cat-only"));  // the catalogue is narrowed to the scanned slug
  EXPECT_TRUE(ghosts.contains(kUuidA));       // canonical rows of every project appear
}

TEST_F(SessionInventoryTest, SummariesAndFilters) {
  add_project("p1", "alpha");
  add_workflow("w1", "l1");
  add_task("t1", "p1");
  add_session_row("s-task", ", project_id, task_id, worker_type, updated_at", ", 'p1', 't1', 'agent', '2026-05-01'");
  exec("UPDATE sessions SET title = 'Fix the ABC parser' WHERE id = 's-task'");
  // The two list entries differ in what hides them: this one has a dismissal time and no reason,
  // the next a reason and no dismissal time.
  add_list_entry("s-dismissed", std::string("t5"), std::nullopt);
  add_list_entry("s-super", std::nullopt, std::string("superseded"));
  add_catalog("s-cat", "alpha", "/nowhere/s-cat.jsonl");
  add_origin("r1", "abc");

  auto entries = inventory();
  auto dismissed = to_summary(entries["s-dismissed"]);
  // The stored reason is empty; the summary fills it in from the dismissal time.
  EXPECT_EQ(dismissed.hidden_reason, "user_dismissed");
  EXPECT_TRUE(dismissed.hidden);
  EXPECT_TRUE(dismissed.dismissed);
  EXPECT_EQ(dismissed.status, "closed");
  auto superseded = to_summary(entries["s-super"]);
  // A hidden reason is enough to hide a session, but dismissed needs the dismissal time.
  EXPECT_TRUE(superseded.hidden);
  EXPECT_FALSE(superseded.dismissed);
  auto cataloged = to_summary(entries["s-cat"]);
  EXPECT_EQ(cataloged.title, "Cat title");
  EXPECT_EQ(cataloged.status, "idle");
  EXPECT_TRUE(cataloged.catalog_present && cataloged.legacy_catalog_present);
  // The catalogue row is enough to list the session, while its path is still looked up on disk and
  // not found.
  EXPECT_FALSE(cataloged.file_exists);
  EXPECT_EQ(cataloged.task_id, std::nullopt);
  // A run origin holds no title, so one is made from the id.
  EXPECT_EQ(to_summary(entries["abc"]).title, "Session abc");
  EXPECT_EQ(to_summary(entries["abc"]).run_origin_count, 1u);

  struct Case {
    std::string name;
    records::SessionManagementQuery query;
    std::vector<std::string> ids;
  };
  // Builds a query with just the fields the lambda sets, so each case shows its filter and leaves
  // the others at their defaults.
  auto q = [](auto&& set) {
    records::SessionManagementQuery query;
    set(query);
    return query;
  };
  // The free text is trimmed and lower-cased to "abc", which matches the title "Fix the ABC
  // parser" and the id "abc". "s-cat" has both catalogue flags set, so catalog_present = false
  // would drop it if the legacy flag did not decide. A limit of 0 means no results, not no limit.
  // Under the project filter "s-cat" is found because its slug "alpha" belongs to p1.
  const std::vector<Case> cases{
      {"free text is lower-cased and searches titles and ids",
       q([](auto& x) { x.query = "  ABC "; }),
       {"s-task", "abc"}},
      {"task id", q([](auto& x) { x.task_id = "t1"; }), {"s-task"}},
      {"worker type ignores case", q([](auto& x) { x.worker_type = "AGENT"; }), {"s-task"}},
      {"dismissed", q([](auto& x) { x.dismissed = true; }), {"s-dismissed"}},
      {"legacy catalogue decides over catalogue",
       q([](auto& x) {
         x.catalog_present = false;
         x.legacy_catalog_present = true;
       }),
       {"s-cat"}},
      {"session ids exact, blanks dropped",
       q([](auto& x) {
         x.session_ids = {" ", "abc"};
       }),
       {"abc"}},
      {"limit 0", q([](auto& x) { x.limit = 0; }), {}},
      {"project filter (the catalogue row names the project by slug)",
       q([](auto& x) { x.project_id = "p1"; }),
       {"s-task", "s-cat"}},
  };
  for (const auto& c : cases) {
    auto listed = list_stored_sessions(db_, c.query);
    ASSERT_TRUE(listed) << c.name << ": " << listed.error().text;
    std::vector<std::string> ids;
    for (const auto& s : *listed) ids.push_back(s.session_id);
    // Compared as a list, so the order counts as well: the dated sessions come before those
    // without a date.
    EXPECT_EQ(ids, c.ids) << c.name;
  }
}

// The live listing reads the runs and terminals the state tracks; the stored one, without a state, reads none.
using SessionListingTest = testing::SessionsAppTest;

TEST_F(SessionListingTest, LiveListingCarriesTheTrackedRuntime) {
  add_session_row("s-live", "", "");
  add_session_row("s-idle", "", "");
  // The run and the terminal are recorded in the state, not in the session row. That is why the
  // stored listing at the end still shows false for both while the live one shows true.
  ASSERT_TRUE(state_->sessions().begin_session_run("s-live", "run-1"));
  ASSERT_TRUE(state_->sessions().set_terminal_window("s-live", "terminal-1"));
  // Reduces each summary to a pair, running first and terminal attached second.
  auto flags = [](const std::vector<records::ManagedSessionSummary>& listed) {
    std::map<std::string, std::pair<bool, bool>> out;
    for (const auto& s : listed) out[s.session_id] = {s.runtime_running, s.terminal_attached};
    return out;
  };
  auto live = list_sessions(db_, *app_, {});
  ASSERT_TRUE(live) << live.error().text;
  EXPECT_EQ(flags(*live),
            (std::map<std::string, std::pair<bool, bool>>{{"s-live", {true, true}}, {"s-idle", {false, false}}}));
  auto stored = list_stored_sessions(db_, {});
  ASSERT_TRUE(stored) << stored.error().text;
  EXPECT_EQ(flags(*stored),
            (std::map<std::string, std::pair<bool, bool>>{{"s-live", {false, false}}, {"s-idle", {false, false}}}));
}

TEST(SessionTitles, TruncateTitle) {
  const std::string eighty(80, 'x');
  // Exactly 80 characters stay as they are. At 81 the title is cut to 79 and an ellipsis is added,
  // which makes 80 again. Runs of spaces, tabs and newlines become one space, and the ends are
  // trimmed.
  EXPECT_EQ(truncate_title(eighty), eighty);
  EXPECT_EQ(truncate_title(eighty + "y"), std::string(79, 'x') + "\u2026");
  EXPECT_EQ(truncate_title("  a \n\t b  "), "a b");
  EXPECT_EQ(truncate_title(std::string(81, 'e') + "\u00e9"), std::string(79, 'e') + "\u2026");
}

TEST(SessionQueries, NormalizeQuery) {
  records::SessionManagementQuery query;
  query.project_id = "  P1 ";
  query.status = " ÄCTIVE ";
  query.worker_name = "   ";
  query.session_ids = {" a ", "", "a"};
  // Works on the query in place. Values are trimmed and blank ones become empty, so they do not
  // filter. The status is lower-cased, beyond ASCII too, but the project id keeps its case. Blank
  // session ids are dropped while repeated ones stay: " a ", "" and "a" give "a" twice.
  normalize_query(query);
  EXPECT_EQ(query.project_id, "P1");
  EXPECT_EQ(query.status, "äctive");
  EXPECT_EQ(query.worker_name, std::nullopt);
  EXPECT_EQ(query.session_ids, (std::vector<std::string>{"a", "a"}));
}

}  // namespace
}  // namespace tessellar::sessions
