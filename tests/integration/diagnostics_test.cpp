// The diagnostics through the real binary's desktop door: the log viewer over the runtime log and the sessions'
// diagnostic files, the log bundle opened with a zip reader, and the client error reports.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop_door.hpp"
#include "fixtures_dir.hpp"
#include "json/tree_text.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using njson = nlohmann::json;

// Runs the real binary on a throwaway storage root, sends it commands through the desktop door and
// compares the JSON answers, and the files it leaves on disk, with fixed expectations. Tests that
// need existing logs write them with the helpers here before calling start(); the others start
// first and make their traffic through commands. The fixture's SetUp only chooses paths, so a test
// must call start() itself, while TearDown stops the binary and deletes the tree. The bundle test
// also opens the live SQLite database beside the running program, and checks the exported archive
// with read_zip and sql_text.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// dump() without an indent escapes line breaks inside the message, so an entry takes exactly one
// physical line, as the line-based log format needs.
std::string log_line(const std::string& id, const std::string& level, const std::string& target,
                     const std::string& message, const std::string& timestamp) {
  return njson{{"id", id}, {"level", level}, {"target", target}, {"message", message}, {"timestamp", timestamp}}
             .dump() +
         "\n";
}

// `details` may be any JSON value: the tests pass null, a plain string (which becomes a JSON
// string) and an object, since the viewer renders each in its own way.
std::string event_line(const std::string& session, const std::string& level, const std::string& code,
                       const std::string& message, const njson& details, const std::string& timestamp) {
  njson event{{"timestamp", timestamp}, {"level", level},     {"code", code},
              {"sessionId", session},   {"message", message}, {"details", details}};
  return event.dump() + "\n";
}

// gtest builds a new fixture object for each test, so neither the paths nor the process are shared
// between tests.
class DiagnosticsDoor : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    // Two random draws go into the name so that test processes running side by side do not share a
    // directory.
    base_ = fs::temp_directory_path() / ("tessellar-diag-it-" + std::to_string(random()) + std::to_string(random()));
    root_ = base_ / "root";
    // HOME lies beside the storage root, not in it. The root itself is not created here:
    // write_file makes it when a test seeds files.
    fs::create_directories(base_ / "home");
  }
  void TearDown() override {
    // The binary has to be gone before its files are removed. stop() gives 0 when no child was
    // ever started, and an empty optional after its 30 second wait, which fails this comparison
    // like a nonzero status does.
    EXPECT_EQ(door_.stop(), 0);
    // With an error code remove_all does not throw for a file it cannot delete, so cleanup does
    // not turn a passed test into a failed one.
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  void start(tessellar::testing::EnvChanges env = {}) {
    // emplace leaves a HOME given by the test in place. As HOME is then always set, DesktopDoor
    // makes no home of its own, and removing base_ covers this one.
    env.emplace("HOME", (base_ / "home").string());
    ASSERT_TRUE(door_.start(root_, env)) << door_.failure;
  }
  njson ok(const std::string& command, const njson& args) { return door_.ok(command, args); }
  // For commands that are expected to be refused: a success is recorded as a failure, and a
  // missing error text comes back as an empty string.
  std::string error(const std::string& command, const njson& args) {
    const njson answer = door_.invoke(command, args);
    EXPECT_EQ(answer["ok"], false) << command << ": " << answer.dump();
    return answer.value("error", "");
  }
  njson query(const njson& args) { return ok("query_log_viewer_entries", args); }
  fs::path diagnostics_dir() const { return root_ / "runtime/session-diagnostics"; }

  // base_ holds the home, the root and the extracted database copy, so removing it clears up
  // everything the test wrote.
  fs::path base_, root_;
  tessellar::testing::DesktopDoor door_;
};

TEST_F(DiagnosticsDoor, TheRuntimeLogIsFilteredByNormalisedLevelAndPagedWithinItsClamps) {
  std::string text;
  // Level spellings and what the viewer shows them as.
  const std::vector<std::array<std::string, 3>> levels = {
      {"", "sessions.rpc.event", "debug"}, {"", "app", "info"},         {"TRACE", "app", "debug"},
      {"WARNING", "app", "warn"},          {" fatal ", "app", "error"}, {"bogus", "app", "info"},
  };
  for (std::size_t i = 0; i < levels.size(); ++i) {
    // Timestamps rise by a second with each entry, so file order and time order agree and the
    // expected lists can simply be read backwards.
    text += log_line("level-" + std::to_string(i), levels[i][0], levels[i][1], "level-case " + std::to_string(i),
                     "2020-01-01T00:00:0" + std::to_string(i) + "+00:00");
  }
  // 250 matches, with a blank line and one that is not an entry among them: neither blocks reading.
  for (int i = 0; i < 250; ++i) {
    char stamp[64];
    // Minutes and seconds are split to stay valid times: entry 249 gets 00:04:09.
    std::snprintf(stamp, sizeof stamp, "2021-01-01T00:%02d:%02d+00:00", i / 60, i % 60);
    text += log_line("page-" + std::to_string(i), "info", "paging.case", "Paging-Case " + std::to_string(i), stamp);
    // The entry before already ended its line, so the first line break here makes a truly blank
    // line.
    if (i == 100) text += "\n{not an entry}\n";
  }
  // Written before start(), so the program meets an existing log. The text filters in the queries
  // keep its own startup entries out of the counts.
  write_file(root_ / "runtime/logs/runtime-log.jsonl", text);
  start();

  struct LevelCase {
    // JSON rather than a string, so that null can be sent as well as a level name.
    njson minimum;
    std::vector<std::string> shown;
  };
  // Entries come back newest first, so the lists run from level-case 5 down to 0. With null, cases
  // 2 and 0 drop out as debug, leaving 5, 4, 3 and 1. An unknown minimum acts like null, and
  // "trace" lets debug through.
  const LevelCase level_cases[] = {
      {nullptr, {"info", "error", "warn", "info"}},
      {"trace", {"info", "error", "warn", "debug", "info", "debug"}},
      {"warning", {"error", "warn"}},
      {"nonsense", {"info", "error", "warn", "info"}},
  };
  for (const auto& c : level_cases) {
    SCOPED_TRACE(c.minimum.dump());
    // The blanks and capitals are deliberate: the filter must be trimmed and compared without
    // regard to case to match "level-case 0".
    const njson answer = query({{"sourceId", "runtime"}, {"minimumLevel", c.minimum}, {"textFilter", " LEVEL-CASE "}});
    std::vector<std::string> shown;
    for (const auto& e : answer["entries"]) shown.push_back(e["level"]);
    EXPECT_EQ(shown, c.shown) << answer.dump();
    EXPECT_EQ(answer["source"]["id"], "runtime");
  }

  // `next` is null when no page follows, and an empty `first` means that no entry is expected.
  struct PageCase {
    njson offset, limit;
    std::size_t count;
    njson next;
    std::string first;
  };
  // Without a limit a page holds 100 entries; a limit of 0 is raised to 1 and one of 500 lowered
  // to 200. The first message is 249 minus the offset, so offset 240 starts at 9, and five entries
  // later the next offset is 245. An offset past the end gives an empty page, not an error.
  const PageCase page_cases[] = {
      {nullptr, nullptr, 100, 100, "Paging-Case 249"},
      {200, nullptr, 50, nullptr, "Paging-Case 49"},
      {400, nullptr, 0, nullptr, ""},
      {0, 0, 1, 1, "Paging-Case 249"},
      {0, 500, 200, 200, "Paging-Case 249"},
      {240, 5, 5, 245, "Paging-Case 9"},
  };
  for (const auto& c : page_cases) {
    SCOPED_TRACE(c.offset.dump() + " " + c.limit.dump());
    const njson answer =
        query({{"sourceId", "runtime"}, {"textFilter", "paging-case"}, {"offset", c.offset}, {"limit", c.limit}});
    EXPECT_EQ(answer["entries"].size(), c.count);
    EXPECT_EQ(answer["nextOffset"], c.next);
    // The total counts the matches before paging, so it stays 250 even at offset 400, and the two
    // unreadable lines add nothing.
    EXPECT_EQ(answer["totalCount"], 250);
    // Checking the answer too keeps a wrong, empty page from being indexed: the size check above
    // has then already reported it.
    if (!c.first.empty() && !answer["entries"].empty()) {
      EXPECT_EQ(answer["entries"][0]["message"], c.first);
    }
  }
  EXPECT_EQ(
      error("query_log_viewer_entries", {{"sourceId", "runtime"}, {"offset", -1}}).rfind("invalid args `offset`", 0),
      0u);
  EXPECT_EQ(error("query_log_viewer_entries", {{"sourceId", "elsewhere"}}), "Unknown log viewer source elsewhere");

  // The debug commands are registered in an ordinary run too.
  EXPECT_EQ(error("debug_expire_task_whip_cooldown", {{"taskId", "x"}}),
            "Task x does not have an active lane assignment");

  ok("clear_logs", njson::object());
  // The debug minimum rules out that the entries are merely hidden by the default level.
  EXPECT_EQ(query({{"sourceId", "runtime"}, {"minimumLevel", "debug"}, {"textFilter", "paging-case"}})["totalCount"],
            0);
}

TEST_F(DiagnosticsDoor, SessionDiagnosticsAreListedFoundByIdAndCutToTheirLimits) {
  const auto dir = diagnostics_dir();
  // last_write_time takes the file clock's time points, which need not share an epoch with the
  // system clock.
  const auto now = fs::file_time_type::clock::now();
  // Thirteen sessions: the least recently changed one is left out.
  for (int i = 0; i < 13; ++i) {
    const std::string id = "s" + std::to_string(i);
    const auto path = dir / (id + ".jsonl");
    write_file(path, event_line(id, "info", "session.case", "event of " + id, nullptr, "2022-01-01T00:00:00+00:00"));
    // Set after the write, which would otherwise reset it. s0 becomes 100 hours old and s12 88, so
    // a higher number means a more recent change.
    fs::last_write_time(path, now - std::chrono::hours(100 - i));
  }
  // 298 characters and the two JSON quotes make 300, well over the preview's 240.
  const std::string long_details(298, 'd');
  const std::string multi = "line one\nline two";
  // Written last and with its time left alone, this is the newest file. The capital extension must
  // still be accepted, and the leading blank line shifts the physical line numbers that the entry
  // ids are checked against.
  write_file(
      dir / "x.JSONL",
      "\n" + event_line("x", "warning", "session.details", "long details", long_details, "2022-02-01T00:00:00+00:00") +
          event_line("x", "error", "session.details", "object details", njson{{"text", multi}},
                     "2022-02-01T00:00:01+00:00") +
          event_line("x", "debug", "session.quiet", "hidden by default", nullptr, "2022-02-01T00:00:02+00:00"));
  write_file(dir / "y.json", event_line("y", "info", "session.case", "not a diagnostics file", nullptr, "2022"));
  // A file named like an escaped id must never be reached through a source id.
  write_file(root_ / "outside.jsonl", event_line("o", "error", "outside", "outside the folder", nullptr, "2022"));
  start();

  const njson sources = ok("list_log_viewer_sources", njson::object());
  std::vector<std::string> ids;
  for (const auto& s : sources) ids.push_back(s["id"]);
  // Three fixed sources and twelve sessions. With x there are fourteen session files, so the limit
  // drops both s0 and s1. This is an ASSERT because the checks below index into the list.
  ASSERT_EQ(ids.size(), 15u) << sources.dump();
  EXPECT_EQ(ids[0], "runtime");
  EXPECT_EQ(ids[1], "audit");
  EXPECT_EQ(ids[2], "session-diagnostics");
  EXPECT_EQ(ids[3], "session-diagnostic:x");
  EXPECT_EQ(ids[4], "session-diagnostic:s12");
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "session-diagnostic:s0"), 0);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "session-diagnostic:y"), 0);
  EXPECT_EQ(sources[3]["label"], "Session diagnostics \u00b7 x");
  EXPECT_EQ(sources[3]["availability"], "available");

  const njson single = query({{"sourceId", "session-diagnostic:x"}});
  // The debug entry is hidden by the default level, which leaves the object entry first and the
  // older long one second.
  ASSERT_EQ(single["entries"].size(), 2u) << single.dump();
  const njson& object_entry = single["entries"][0];
  EXPECT_EQ(object_entry["level"], "error");
  // Counted from zero: the blank line is 0, the long entry 1 and this one 2.
  EXPECT_EQ(object_entry["id"], "session-diagnostic:x:x:2:2022-02-01T00:00:01+00:00");  // physical line numbers
  EXPECT_EQ(object_entry["detailsText"], "{\n  \"text\": \"line one\\nline two\"\n}");
  // The preview turns each line break of the indented text into a space, so a break and two spaces
  // of indent give three. The break inside the value is an escape sequence and stays.
  EXPECT_EQ(object_entry["detailsPreview"], "{   \"text\": \"line one\\nline two\" }");
  const njson& long_entry = single["entries"][1];
  EXPECT_EQ(long_entry["level"], "warn");
  EXPECT_EQ(long_entry["detailsText"], "\"" + long_details + "\"");
  // The opening quote and 239 letters make 240 characters, then the ellipsis marks the cut;
  // detailsText keeps the whole value.
  EXPECT_EQ(long_entry["detailsPreview"], "\"" + long_details.substr(0, 239) + "\u2026");

  const njson aggregate = query({{"sourceId", "session-diagnostics"}, {"minimumLevel", "debug"}});
  EXPECT_EQ(aggregate["totalCount"], 3 + 11) << aggregate.dump();  // x's three and s2..s12, not s0 or s1
  // Here the number does not count the blank line: the debug entry is the third entry, so 2,
  // though its physical line counted from zero is 3.
  EXPECT_EQ(aggregate["entries"][0]["id"], "session-diagnostics:x:2:2022-02-01T00:00:02+00:00");
  // Only the details of x's object entry contain these words, so the filter must search details as
  // well as messages.
  EXPECT_EQ(query({{"sourceId", "session-diagnostics"}, {"textFilter", "LINE TWO"}})["totalCount"], 1);

  // Ids that are no file of the folder: an unavailable source with nothing in it, and nothing to open.
  for (const std::string id : {"../outside", "../../root/outside", "", "missing"}) {
    SCOPED_TRACE(id);
    const njson answer = query({{"sourceId", "session-diagnostic:" + id}});
    EXPECT_EQ(answer["source"]["availability"], "unavailable");
    EXPECT_EQ(answer["source"]["path"], nullptr);
    EXPECT_EQ(answer["entries"].size(), 0u);
    EXPECT_EQ(
        error("open_log_viewer_source_path", {{"sourceId", "session-diagnostic:" + id}, {"openDirectory", false}}),
        "The diagnostic log file is no longer available on disk.");
  }
  EXPECT_EQ(error("open_log_viewer_source_path", {{"sourceId", "session-diagnostics"}, {"openDirectory", false}}),
            "The aggregate session diagnostics source does not map to a single file.");
  // An unknown source is refused for its directory as well, not only for its file.
  EXPECT_EQ(error("open_log_viewer_source_path", {{"sourceId", "other"}, {"openDirectory", true}}),
            "Unknown log viewer source other");
}

TEST_F(DiagnosticsDoor, AuditRecordsOutliveTheRuntimeLogsTrimAndClearAndAreListedInTheViewer) {
  start();
  const std::string agent = ok("create_agent", {{"input", {{"name", "Audited Helper"}}}}).value("id", "");
  ASSERT_FALSE(agent.empty());
  // The exact audit message, so it can be built only once the agent's id is known.
  const std::string granted =
      "action=create_agent actor=user:desktop-user permission=agents.create object=" + agent + " outcome=success";
  // Other traffic enough to trim the runtime log many times over, then a clear of it.
  const std::string bulk(4000, 'b');
  // 700 messages of 4000 characters come to 2.8 million. 4000 is also the length at which client
  // messages are cut, so each is stored in full.
  for (int i = 0; i < 700; ++i) ok("report_client_error", {{"target", "flood"}, {"message", bulk}});
  std::ifstream runtime(root_ / "runtime/logs/runtime-log.jsonl");
  const std::string runtime_text{std::istreambuf_iterator<char>(runtime), std::istreambuf_iterator<char>()};
  // Guards the test's own premise: were the grant still in the runtime log, finding it in the
  // audit source would not show that it outlives a trim.
  ASSERT_EQ(runtime_text.find(granted), std::string::npos) << "the runtime log was not trimmed";
  ok("clear_logs", njson::object());
  // The audit source still holds the grant.
  const njson audit = query({{"sourceId", "audit"}, {"textFilter", agent}});
  ASSERT_EQ(audit["entries"].size(), 1u) << audit.dump();
  EXPECT_EQ(audit["entries"][0]["category"], "auth.audit");
  EXPECT_EQ(audit["entries"][0]["message"], granted);
  EXPECT_EQ(audit["entries"][0]["sourceId"], "audit");
  EXPECT_EQ(audit["source"]["supportsClear"], false);
}

TEST_F(DiagnosticsDoor, ClientErrorsAreLoggedUnderTheirOwnTargetWithABoundedMessage) {
  start();
  const std::string long_message(5000, 'm');
  ok("report_client_error", {{"target", "pi.dispatch\nblocked"}, {"message", long_message}});
  ok("report_client_error", {{"target", ""}, {"message", "no target"}});
  const njson logs = ok("get_logs", njson::object());
  // The list is newest first, so the second report is at 0. An empty target becomes "unknown", and
  // the line break in the other target becomes an underscore, which keeps it on one line.
  EXPECT_EQ(logs[0]["target"], "client.unknown");
  EXPECT_EQ(logs[1]["target"], "client.pi.dispatch_blocked");
  EXPECT_EQ(logs[1]["level"], "error");
  EXPECT_EQ(logs[1]["message"], long_message.substr(0, 4000) + "\u2026");
  // The file holds what the list holds.
  const njson viewed = query({{"sourceId", "runtime"}, {"minimumLevel", "error"}, {"textFilter", "client."}});
  EXPECT_EQ(viewed["totalCount"], 2);
}

// ---- the log bundle ---------------------------------------------------------------------------------------------

struct ZipEntry {
  std::string name, bytes;
  std::uint16_t method = 0;
  std::uint32_t mode = 0;
  std::time_t mtime = 0;
};

// Reads the whole archive into memory in its stored order. ZIP_CHECKCONS makes opening fail when
// the archive's headers disagree. Since it returns a value it cannot use ASSERT, so a failed open
// is recorded and gives an empty list.
std::vector<ZipEntry> read_zip(const fs::path& path) {
  std::vector<ZipEntry> entries;
  int failure = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &failure);
  if (archive == nullptr) {
    ADD_FAILURE() << "cannot open " << path << " (libzip error " << failure << ")";
    return entries;
  }
  const auto count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat);
    // stat.size is the unpacked size, so the buffer is ready for zip_fread to fill in place.
    ZipEntry entry{stat.name, std::string(stat.size, '\0'), stat.comp_method, 0, stat.mtime};
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(archive, static_cast<zip_uint64_t>(i), 0, &system, &attributes);
    // For entries made on Unix the upper 16 bits hold the file mode: 0100644 shifted left by 16
    // comes back as 0100644.
    entry.mode = attributes >> 16;
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    // Catches a short read as well as the -1 that libzip returns on an error.
    EXPECT_EQ(zip_fread(file, entry.bytes.data(), entry.bytes.size()), static_cast<zip_int64_t>(stat.size));
    zip_fclose(file);
    entries.push_back(std::move(entry));
  }
  zip_close(archive);
  return entries;
}

std::vector<std::string> names_of(const std::vector<ZipEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  return names;
}

// Runs one or more statements on a connection of its own. It returns void because ASSERT_EQ needs
// that.
void run_sql(const fs::path& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  // The program has the same database open, so a lock it holds is waited for, up to ten seconds,
  // instead of failing at once.
  sqlite3_busy_timeout(db, 10000);
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
  // The message is allocated by SQLite and must go back through sqlite3_free, which accepts null.
  sqlite3_free(message);
  sqlite3_close(db);
}

// Gives the first column of the first row. Errors, a missing row and NULL come back as text in
// angle brackets, so a failed comparison shows the cause.
std::string sql_text(const fs::path& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string out;
  // Read-only, so a check cannot alter the database, and a wrong path is an error rather than a
  // new empty file.
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return "<cannot open>";
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(stmt, 0);
    // Copied at once, because SQLite's text pointer is no longer valid after sqlite3_finalize.
    out = text ? reinterpret_cast<const char*>(text) : "<null>";
  } else {
    out = std::string("<") + sqlite3_errmsg(db) + ">";
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

TEST_F(DiagnosticsDoor, ABundleHoldsItsEntriesInOrderWithAConsistentDatabaseAndNoSecret) {
  start({{"TESSELLAR_DESKTOP_E2E", "1"}});
  const fs::path db = root_ / "tessellar.db";
  // Secrets of the kinds the database keeps, written while the program runs (so far only in its write-ahead log).
  run_sql(db,
          "INSERT INTO agents (id, slug, name, created_at, updated_at) "
          "SELECT 'agent-bundle', 'agent-bundle', 'Bundle agent', '2024', '2024' WHERE NOT EXISTS "
          "(SELECT 1 FROM agents WHERE id = 'agent-bundle');"
          "INSERT INTO channels (id, kind, name, status, target_agent_id, created_at, updated_at) VALUES "
          "('channel-1', 'telegram', 'Bundle channel', 'ready', 'agent-bundle', '2024', '2024');"
          "INSERT INTO channel_secrets (channel_id, secret_json, updated_at) VALUES "
          "('channel-1', '{\"botToken\":\"BOT-TOKEN-SECRET-31337\"}', '2024');"
          "INSERT INTO remote_devices (id, label, platform, push_token, created_at, updated_at) VALUES "
          "('device-1', 'Phone', 'ios', 'PUSH-TOKEN-SECRET-4242', '2024', '2024');"
          "INSERT INTO remote_device_tokens (id, device_id, token_hash, created_at, updated_at) VALUES "
          "('token-1', 'device-1', 'TOKEN-HASH-SECRET-9001', '2024', '2024');");

  // A live pairing code: the desktop has it from the answer, the database only its hash.
  const std::string code = ok("create_remote_pairing_code", {{"input", njson::object()}}).value("code", "");
  ASSERT_EQ(code.size(), 9u);
  // Drops the separator at index 4, turning a code of the form ABCD-EFGH into ABCDEFGH, so that
  // both spellings can be searched for.
  const std::string bare = code.substr(0, 4) + code.substr(5);
  const std::string code_hash = sql_text(db, "SELECT code_hash FROM remote_pairing_codes");
  EXPECT_EQ(sql_text(db, "SELECT display_code FROM remote_pairing_codes"), "****-****");

  // A real session mentioned only in a log message as a bare UUID, and one no session row knows.
  const njson scenario = ok("debug_seed_idle_task_whip_scenario", njson::object());
  const std::string session = scenario.value("sessionId", "");
  ASSERT_EQ(session.size(), 36u) << scenario.dump();
  // 32 hex digits without hyphens, against the 36 characters of the real id: both forms must be
  // recognised in the text. The full stop after it in the message must not become part of the id.
  const std::string unknown = "0123456789abcdef0123456789abcdef";
  ok("report_client_error", {{"target", "bundle"}, {"message", "session " + session + " and " + unknown + "."}});

  const std::string first = ok("export_logs_bundle", {{"includeRelatedSessionSnapshot", true}});
  // No option given, so this export also shows that related sessions are left out by default.
  const std::string second = ok("export_logs_bundle", njson::object());
  ASSERT_FALSE(first.empty());
  EXPECT_NE(first, second);  // two exports within one second never share a name
  EXPECT_TRUE(fs::exists(second));

  struct stat status {};
  ASSERT_EQ(::stat(first.c_str(), &status), 0);
  // The archive on disk is for its owner alone, although the entries inside carry 0644.
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  const auto entries = read_zip(first);
  // The order matters below, where the metadata is taken as the last entry and the database as the
  // one before it. The unknown id gets no session file.
  EXPECT_EQ(names_of(entries),
            (std::vector<std::string>{"runtime-log.json", "runtime-log.txt", "bridge-diagnostics.json",
                                      "sessions/" + session + ".jsonl", "tessellar.db", "bundle-metadata.json"}));
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.method, ZIP_CM_DEFLATE);
    EXPECT_EQ(e.mode & 0777, 0644u);
    const std::tm* local = std::localtime(&e.mtime);
    // tm_year counts from 1900 and tm_yday from 0, so this is 1 January 1980, the earliest date a
    // zip entry's DOS time can hold. Those times carry no zone, hence localtime.
    EXPECT_EQ(local->tm_year, 80);
    EXPECT_EQ(local->tm_yday, 0);
    for (const std::string& secret : {std::string("BOT-TOKEN-SECRET-31337"), std::string("PUSH-TOKEN-SECRET-4242"),
                                      std::string("TOKEN-HASH-SECRET-9001"), code, bare, code_hash})
      EXPECT_EQ(e.bytes.find(secret), std::string::npos) << secret;
  }

  const njson metadata = tessellar::json::parse_tree(entries.back().bytes);
  std::vector<std::string> keys;
  // nlohmann::json iterates over object keys in sorted order, so the expected list is alphabetical
  // by byte, with "includeR" before "included".
  for (const auto& [key, value] : metadata.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"appName", "bundlePath", "createdAt", "databasePath", "databaseRedactions",
                                            "entries", "gitHash", "includeRelatedSessionSnapshot", "includedSessionIds",
                                            "includesDatabaseSnapshot", "logCount", "missingSessionIds", "version"}));
  EXPECT_EQ(metadata["bundlePath"], first);
  // Both the bundle and the application information name the revision the build was configured from.
  const std::string revision = metadata.value("gitHash", "");
  EXPECT_EQ(ok("get_app_info", njson::object()).value("versionDisplay", ""), "0.1.0-" + revision);
  // The form of the revision is checked only in a tree with a .git entry; elsewhere just the
  // agreement of the two places is tested.
  if (fs::exists(tessellar::testing::fixtures_dir() / "../../.git")) {
    EXPECT_EQ(revision.size(), 8u) << revision;
    EXPECT_NE(revision, "00000000");
    EXPECT_EQ(revision.find_first_not_of("0123456789abcdef"), std::string::npos) << revision;
  }
  EXPECT_EQ(metadata["includedSessionIds"], njson::array({session}));
  EXPECT_EQ(metadata["missingSessionIds"], njson::array({unknown}));
  EXPECT_EQ(metadata["includesDatabaseSnapshot"], true);
  // The metadata names itself in this list too.
  EXPECT_EQ(metadata["entries"], names_of(entries));
  EXPECT_EQ(metadata["logCount"], tessellar::json::parse_tree(entries[0].bytes).size());

  // The copy opens, is whole, holds what the program wrote (its write-ahead log included) and none of the secrets.
  const fs::path copy = base_ / "copy.db";
  // The copy is opened alone, with no write-ahead log beside it, so everything must already be in
  // the main file.
  write_file(copy, entries[entries.size() - 2].bytes);
  EXPECT_EQ(sql_text(copy, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(sql_text(copy, "SELECT id FROM projects WHERE id = '" + scenario.value("projectId", "") + "'"),
            scenario.value("projectId", ""));
  // Redaction blanks values but keeps rows: the secret JSON becomes an empty object, a token hash
  // becomes "redacted:" and the row's id, and ordinary columns such as the name stay.
  EXPECT_EQ(sql_text(copy, "SELECT secret_json FROM channel_secrets WHERE channel_id = 'channel-1'"), "{}");
  EXPECT_EQ(sql_text(copy, "SELECT token_hash FROM remote_device_tokens WHERE id = 'token-1'"), "redacted:token-1");
  EXPECT_EQ(sql_text(copy, "SELECT name FROM channels WHERE id = 'channel-1'"), "Bundle channel");
  // The live database keeps its secrets.
  EXPECT_EQ(sql_text(db, "SELECT token_hash FROM remote_device_tokens WHERE id = 'token-1'"), "TOKEN-HASH-SECRET-9001");

  // Without related sessions: the four entries only.
  const auto plain = read_zip(second);
  EXPECT_EQ(names_of(plain), (std::vector<std::string>{"runtime-log.json", "runtime-log.txt", "bridge-diagnostics.json",
                                                       "bundle-metadata.json"}));
  const njson plain_metadata = tessellar::json::parse_tree(plain.back().bytes);
  EXPECT_EQ(plain_metadata["includesDatabaseSnapshot"], false);
  EXPECT_EQ(plain_metadata["includedSessionIds"], njson::array());

  // The text form: one line per entry, the level upper-cased.
  const std::string& text = plain[1].bytes;
  EXPECT_NE(text.find("[ERROR] "), std::string::npos);
  EXPECT_NE(text.find(" (client.bundle): session " + session + " and " + unknown + "."), std::string::npos) << text;

  // A failed export leaves no archive behind.
  const fs::path bundles = fs::path(first).parent_path();
  // This also deletes the two good archives, so any zip counted below comes from the failed
  // export. A plain file under the directory's name then makes creating the directory fail.
  fs::remove_all(bundles);
  write_file(bundles, "in the way");
  EXPECT_EQ(error("export_logs_bundle", njson::object())
                .rfind("Unable to create log bundle directory " + bundles.string(), 0),
            0u);
  std::size_t zips = 0;
  for (const auto& e : fs::recursive_directory_iterator(root_ / "exports")) zips += e.path().extension() == ".zip";
  EXPECT_EQ(zips, 0u);
}

}  // namespace
