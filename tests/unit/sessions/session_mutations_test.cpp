/*
 * Runs the delete, hide, restore and reconcile calls on sessions and compares what they report
 * with the rows and files left behind. Apart from reconcile, requests start as JSON text that
 * passes through read_session_mutation_input, so its defaults are tested along with the calls. The
 * fixture sets up a session's row and transcript together, and the tests then change rows by hand
 * to reach a case. Delete learns its caller from a session id, while hide and restore are given
 * the acting agent directly.
 */
#include "sessions/session_mutations.hpp"
#include "json/tree_text.hpp"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/tessellar_paths.hpp"
#include "json/value.hpp"
#include "sessions_test_support.hpp"

namespace tessellar::sessions {
namespace {

class SessionMutationsTest : public testing::SessionsAppTest {
 protected:
  // A refused text is recorded as a failure and yields a default input, so the error is not
  // dereferenced and the test runs on. A test that expects a refusal has to call the reader
  // itself, as OpeningRules does.
  records::SessionMutationInput input(const std::string& json_text) {
    auto read = read_session_mutation_input(json::JsonValue(json::parse_tree(json_text)));
    EXPECT_TRUE(read) << read.error().text;
    return read ? *read : records::SessionMutationInput{};
  }
  // A project session with its transcript in the project's sessions folder.
  std::filesystem::path add_session(const std::string& id, const std::string& project = "p1",
                                    const std::string& slug = "alpha") {
    const auto path = write_transcript(sessions_dir(slug) / (id + ".jsonl"), id);
    add_session_row(id, ", project_id", ", " + testing::sql_text(project));
    // The row has to exist by now: an UPDATE that matches no id changes nothing and reports no
    // error, which would leave the session without its path.
    exec("UPDATE sessions SET session_path = " + testing::sql_text(path.string()) +
         ", transcript_exists = 1 WHERE id = " + testing::sql_text(id));
    return path;
  }
  // Keeps the order of the result, so a comparison checks the sequence as well as the members.
  static std::vector<std::string> ids(const records::SessionMutationResult& r) {
    std::vector<std::string> out;
    for (const auto& s : r.sessions) out.push_back(s.session_id);
    return out;
  }
};

TEST_F(SessionMutationsTest, OpeningRules) {
  struct Case {
    std::string json;
    std::string error;
  };
  // A limit or a dryRun flag does not count as a filter, and neither does an id or project made of
  // blanks. The first case lacks confirm as well, yet gets the filter error, so that check comes
  // first. Only the last case has a real filter and reaches the confirm rule.
  const std::vector<Case> cases{
      {R"({"limit":2,"dryRun":false})", "delete_sessions requires at least one explicit filter"},
      {R"({"sessionIds":["  "]})", "delete_sessions requires at least one explicit filter"},
      {R"({"projectId":"   "})", "delete_sessions requires at least one explicit filter"},
      {R"({"projectId":"p1","dryRun":false})", "delete_sessions requires confirm=true when dryRun=false"},
  };
  for (const auto& c : cases) {
    auto result = delete_sessions(db_, *app_, input(c.json), std::nullopt);
    // Stops at the first case that is accepted, since a successful result has no error to read
    // below.
    ASSERT_FALSE(result) << c.json;
    EXPECT_EQ(result.error().text, c.error) << c.json;
  }
  // An explicit null is refused while reading; it is not treated like an absent dryRun, which
  // means a dry run.
  auto refused = read_session_mutation_input(json::JsonValue(json::parse_tree(R"({"dryRun":null})")));
  EXPECT_FALSE(refused);
  // The empty first member names no sessions, and the error is still about confirm: unlike delete,
  // reconcile does not ask for a filter.
  auto reconcile = reconcile_sessions(db_, {{}, false, false});
  ASSERT_FALSE(reconcile);
  EXPECT_EQ(reconcile.error().text, "reconcile_sessions requires confirm=true when dryRun=false");
}

TEST_F(SessionMutationsTest, DeleteDryRunConfirmAndWhatIsRemoved) {
  add_project("p1", "alpha");
  const auto kept = add_session("s-keep");
  const auto gone = add_session("s-gone");
  exec("INSERT INTO session_list_entries (session_id, created_at, updated_at) VALUES ('s-gone', 't', 't')");
  exec(
      "INSERT INTO session_run_origins (run_id, session_id, source_type, created_at) VALUES ('r', 's-gone', 'x', 't')");
  // A row naming a file outside every sessions folder: the rows go, the file stays.
  const auto outside = write_transcript(base_ / "elsewhere" / "s-out.jsonl", "s-out");
  // Inserted without add_session, which would put the transcript inside the project's sessions
  // folder and lose the case.
  add_session_row("s-out", ", project_id, transcript_exists", ", 'p1', 1");
  exec("UPDATE sessions SET session_path = " + testing::sql_text(outside.string()) + " WHERE id = 's-out'");

  // The lanes' own folders; the one to go holds a sign-in of its own.
  const auto root = core::default_tessellar_root();
  ASSERT_TRUE(root);
  const auto lane_of = [&](const std::string& id) { return core::session_lane_dir(*root, id); };
  const auto managed_auth = core::pi_agent_dir(*root) / "auth.json";
  // Builds a sign-in for one provider with the same token as access and refresh, so a single word
  // tells which copy a file holds. The lane's copy expires at 200 against 100 for the managed one,
  // which makes it the later of the two when the lane is deleted.
  const auto sign_in = [](int expires, const std::string& token) {
    return nlohmann::json{{"prov", {{"type", "oauth"}, {"access", token}, {"refresh", token}, {"expires", expires}}}}
        .dump();
  };
  testing::write_file(managed_auth, sign_in(100, "old"));
  testing::write_file(lane_of("s-gone") / "agent/auth.json", sign_in(200, "refreshed"));
  testing::write_file(lane_of("s-keep") / "home/.cache/x", "kept");

  // Neither dryRun nor confirm is given, so this also fixes the default: a request without flags
  // only reports.
  auto dry = delete_sessions(db_, *app_, input(R"({"sessionIds":["s-gone","s-out"]})"), std::nullopt);
  ASSERT_TRUE(dry) << dry.error().text;
  EXPECT_TRUE(dry->dry_run);
  // In a dry run this counts the sessions that would be handled, here two, while
  // changed_session_ids stays empty because nothing was written.
  EXPECT_EQ(dry->executed_count, 2u);
  EXPECT_TRUE(dry->changed_session_ids.empty());
  EXPECT_EQ(dry->notes,
            std::vector<std::string>{"Dry run only. Re-run with dryRun=false and confirm=true to execute."});
  EXPECT_TRUE(std::filesystem::exists(gone));
  // The three rows are s-keep, s-gone and s-out.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 3);

  // The same two ids with both flags set; the dry run must have left rows and files in place for
  // this call to find them.
  auto done = delete_sessions(db_, *app_, input(R"({"sessionIds":["s-gone","s-out"],"dryRun":false,"confirm":true})"),
                              std::nullopt);
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(done->changed_session_ids, (std::vector<std::string>{"s-gone", "s-out"}));
  EXPECT_FALSE(std::filesystem::exists(gone));
  EXPECT_TRUE(std::filesystem::exists(outside));
  EXPECT_TRUE(std::filesystem::exists(kept));
  for (const auto& item : done->sessions) {
    // The reported actions have to match the disk: s-out loses its rows but must not claim a file
    // deletion, as its transcript is still there.
    const bool has_file_action =
        std::find(item.actions.begin(), item.actions.end(), "delete_transcript_file") != item.actions.end();
    EXPECT_EQ(has_file_action, item.session_id == "s-gone") << item.session_id;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_list_entries"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_run_origins"), 0);
  // One event for each deleted session, and none from the dry run before.
  EXPECT_EQ(count("SELECT COUNT(*) FROM domain_events WHERE topic = 'session.deleted'"), 2);
  EXPECT_FALSE(std::filesystem::exists(lane_of("s-gone")));
  EXPECT_TRUE(std::filesystem::exists(lane_of("s-keep") / "home/.cache/x"));
  std::stringstream managed;
  managed << std::ifstream(managed_auth).rdbuf();
  // The later expiry of the lane's sign-in does not matter: deleting the lane leaves the managed
  // file at "old" and does not copy "refreshed" into it.
  EXPECT_EQ(json::parse_tree(managed.str())["prov"]["refresh"], "old") << "nothing of the lane's copy is taken";
}

TEST_F(SessionMutationsTest, AgentsManageOnlyTheirOwnSessions) {
  add_project("p1", "alpha");
  add_agent("a1");
  add_agent("a2");
  add_agent("agent-supervisor");
  add_session("s-a1-main");
  add_session("s-a1-other");
  add_session("s-a2");
  add_session("s-sup");
  add_session("s-operator");  // a project session without an owner: the desktop user's own
  // Gives four of the five sessions an agent; s-operator is left out on purpose, so its agent_id
  // stays unset.
  for (const auto& [session, agent] : std::map<std::string, std::string>{
           {"s-a1-main", "a1"}, {"s-a1-other", "a1"}, {"s-a2", "a2"}, {"s-sup", "agent-supervisor"}}) {
    exec("UPDATE sessions SET agent_id = " + testing::sql_text(agent) +
         ", session_kind = 'agent_main' WHERE id = " + testing::sql_text(session));
  }

  // Takes the caller's session id, not an agent id, and returns the skip reasons by session; an
  // empty list means the session would be deleted. The request is a dry run, so it can be repeated
  // for several callers on the same rows.
  auto as = [&](const std::string& caller) {
    auto result = delete_sessions(db_, *app_, input(R"({"projectId":"p1"})"), caller);
    EXPECT_TRUE(result) << result.error().text;
    std::map<std::string, std::vector<std::string>> skipped;
    if (result)
      for (const auto& s : result->sessions) skipped[s.session_id] = s.skipped_reasons;
    return skipped;
  };
  const std::vector<std::string> none, not_managed{"session_not_managed_by_caller"};
  auto by_agent = as("s-a1-main");
  // Being the owner is not enough for the session the call comes from: it is skipped with its own
  // reason, while a1's other session is open to deletion.
  EXPECT_EQ(by_agent["s-a1-main"], std::vector<std::string>{"current_request_session"});
  EXPECT_EQ(by_agent["s-a1-other"], none);
  EXPECT_EQ(by_agent["s-a2"], not_managed);
  EXPECT_EQ(by_agent["s-sup"], not_managed);
  EXPECT_EQ(by_agent["s-operator"], not_managed);
  // The supervisor reaches another agent's session, but the desktop user's session stays closed to
  // it as well.
  auto by_supervisor = as("s-sup");
  EXPECT_EQ(by_supervisor["s-a2"], none);
  EXPECT_EQ(by_supervisor["s-operator"], not_managed);

  // Without a caller neither rule applies, so none of the project's five sessions is skipped.
  auto operator_call = delete_sessions(db_, *app_, input(R"({"projectId":"p1"})"), std::nullopt);
  ASSERT_TRUE(operator_call);
  EXPECT_EQ(operator_call->skipped_count, 0u);

  const records::AuthorizationContext agent{"agent", "a2"};
  // A reason of blanks counts as none given and becomes user_dismissed, both in the reported
  // action and in the stored row.
  auto hidden = hide_sessions(db_, input(R"({"projectId":"p1","reason":"  ","dryRun":false,"confirm":true})"), agent);
  ASSERT_TRUE(hidden) << hidden.error().text;
  EXPECT_EQ(hidden->changed_session_ids, std::vector<std::string>{"s-a2"});
  EXPECT_EQ(hidden->sessions.front().actions, std::vector<std::string>{"hide_session_list_entry:user_dismissed"});
  EXPECT_EQ(text("SELECT hidden_reason FROM sessions WHERE id = 's-a2'"), "user_dismissed");

  // Restoring follows the same rule: another agent's dismissed session stays hidden.
  const auto restore_input = input(R"({"projectId":"p1","dryRun":false,"confirm":true})");
  // The refusal is not an error: the call succeeds with no changed ids. It has to run before the
  // owner's restore, which would leave no hidden session to test it on.
  auto by_other = restore_sessions(db_, restore_input, records::AuthorizationContext{"agent", "a1"});
  ASSERT_TRUE(by_other) << by_other.error().text;
  EXPECT_TRUE(by_other->changed_session_ids.empty());
  EXPECT_EQ(text("SELECT hidden_reason FROM sessions WHERE id = 's-a2'"), "user_dismissed");
  auto by_owner = restore_sessions(db_, restore_input, agent);
  ASSERT_TRUE(by_owner) << by_owner.error().text;
  EXPECT_EQ(by_owner->changed_session_ids, std::vector<std::string>{"s-a2"});
}

TEST_F(SessionMutationsTest, HideRestoreAndReconcile) {
  add_project("p1", "alpha");
  add_session("s1");
  add_session("s2");
  // Puts s2 last in text order, so it is the most recently updated one and the one that a limit of
  // 1 picks.
  exec("UPDATE sessions SET updated_at = 'z' WHERE id = 's2'");
  auto limited = hide_sessions(db_, input(R"({"projectId":"p1","limit":1})"));
  ASSERT_TRUE(limited);
  EXPECT_EQ(ids(*limited), std::vector<std::string>{"s2"});

  // Both rows are hidden, but only s2 carries a user's dismissal. Restore undoes that kind alone:
  // s2 is changed and its reason cleared to NULL, while the superseded s1 is skipped and keeps its
  // reason.
  exec("UPDATE sessions SET hidden_reason = 'superseded', list_visibility = 'hidden' WHERE id = 's1'");
  exec(
      "UPDATE sessions SET dismissed_at = 't', hidden_reason = 'user_dismissed', list_visibility = 'hidden' "
      "WHERE id = 's2'");
  auto restored = restore_sessions(db_, input(R"({"projectId":"p1","dryRun":false,"confirm":true})"));
  ASSERT_TRUE(restored) << restored.error().text;
  EXPECT_EQ(restored->changed_session_ids, std::vector<std::string>{"s2"});
  EXPECT_EQ(restored->skipped_count, 1u);
  EXPECT_EQ(text("SELECT hidden_reason FROM sessions WHERE id = 's1'"), "superseded");
  EXPECT_EQ(text("SELECT hidden_reason FROM sessions WHERE id = 's2'"), std::nullopt);

  // s1 has a transcript and no catalogue row: reindexed. A list entry and run origin of a vanished transcript go.
  exec("INSERT INTO session_list_entries (session_id, created_at, updated_at) VALUES ('lost', 't', 't')");
  exec("INSERT INTO session_run_origins (run_id, session_id, source_type, created_at) VALUES ('r', 'lost', 'x', 't')");
  // No ids, not a dry run, confirmed: an empty id list covers every session the call can find,
  // including "lost", which is known from its leftover entries.
  records::SessionReconcileInput all{{}, false, true};
  auto reconciled = reconcile_sessions(db_, all);
  ASSERT_TRUE(reconciled) << reconciled.error().text;
  // Keyed by id, so the checks do not depend on the order in which reconcile reports.
  std::map<std::string, records::SessionMutationItem> items;
  for (const auto& s : reconciled->sessions) items[s.session_id] = s;
  EXPECT_EQ(items["s1"].actions, std::vector<std::string>{"reindex_orphan_transcript_into_catalog"});
  EXPECT_EQ(items["lost"].actions,
            (std::vector<std::string>{"delete_stale_session_list_entry", "delete_stale_session_run_origins"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_catalog WHERE session_id IN ('s1', 's2')"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_list_entries"), 0);
  // A second run must settle: whatever it still lists has nothing left to do, which shows that the
  // first run's repairs hold.
  auto again = reconcile_sessions(db_, all);
  ASSERT_TRUE(again);
  for (const auto& s : again->sessions) {
    EXPECT_EQ(s.skipped_reasons, std::vector<std::string>{"no_reconcile_actions_needed"}) << s.session_id;
  }
}

}  // namespace
}  // namespace tessellar::sessions
