// The stored side of remote access on a real SQLite file.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "core/sqlite.hpp"
#include "fixtures/temp_dirs.hpp"
#include "remote/remote_access.hpp"
#include "remote/remote_api.hpp"

namespace tessellar::remote {
namespace {

namespace fs = std::filesystem;

// A fresh file in a folder of its own under the runner's, which goes when the runner ends.
fs::path temp_file(std::string_view name) {
  // Both statics outlive the call. The parent folder is made once, on the first call, and the
  // counter numbers the folders below it 1, 2, 3, so two calls with the same file name still get
  // two databases.
  static const fs::path dir = tessellar::testing::temp_dir_removed_at_exit("tessellar-remote-unit-");
  static int made = 0;
  const fs::path folder = dir / std::to_string(++made);
  fs::create_directories(folder);
  // Just the folder exists at this point. The database file appears when the path is opened with
  // open_create.
  return folder / name;
}

TEST(RemoteAccessStore, AStoreThatCannotAnswerIsNoBadToken) {
  // No tables: every lookup fails, and that is told apart from a refused token.
  auto db = core::sqlite::Connection::open(temp_file("empty.db").string(),
                                           core::sqlite::open_read_write | core::sqlite::open_create);
  ASSERT_TRUE(db);
  // The token is not blank, so the check gets as far as its lookup, which fails on the absent
  // table. That has to come back as failed and not as forbidden, or a broken store would look to a
  // client like a revoked device.
  auto checked = authenticate_token(*db, "tsl_remote_x");
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().code, core::FailureCode::failed);
  // rfind with position 0 is a starts-with test. What follows the prefix is left unpinned, since
  // it depends on the cause.
  EXPECT_EQ(checked.error().text.rfind("Unable to validate remote device token: ", 0), 0u);
  // A token of blanks is refused before any lookup: on this same database without tables a lookup
  // would have given failed.
  auto empty = authenticate_token(*db, "   ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code, core::FailureCode::forbidden);
  EXPECT_EQ(empty.error().text, "Missing remote device token");
}

// json('not json') is valid SQL that raises its error when the row is computed. Preparing the
// list's query therefore succeeds and the failure arrives while stepping, where it could be
// mistaken for the end of the rows and give an empty list.
TEST(RemoteAccessStore, AListWhoseQueryFailsSaysSo) {
  // Each list reads a view whose one row fails to compute, so the query fails on its first step; the clean-up
  // before the pairing codes' list matches no row and passes.
  auto db = core::sqlite::Connection::open(temp_file("failing.db").string(),
                                           core::sqlite::open_read_write | core::sqlite::open_create);
  ASSERT_TRUE(db);
  // SQLite refuses a DELETE on a view unless an INSTEAD OF trigger takes it over. Without
  // keep_codes the clean-up would fail first, and the list's own query would not be reached.
  for (const char* sql : {
           "CREATE VIEW remote_pairing_codes AS SELECT 'p' AS id, json('not json') AS display_code, '2026' AS "
           "created_at, '9999' AS expires_at, NULL AS consumed_at",
           "CREATE TRIGGER keep_codes INSTEAD OF DELETE ON remote_pairing_codes BEGIN SELECT 1; END",
           "CREATE VIEW remote_devices AS SELECT 'd' AS id, json('not json') AS label, 'web' AS platform, 'a' AS "
           "created_at, 'a' AS updated_at, NULL AS last_seen_at, NULL AS revoked_at, NULL AS push_token",
       }) {
    ASSERT_TRUE(db->execute(sql)) << sql;
  }
  const auto codes = list_pairing_codes(*db);
  ASSERT_FALSE(codes);
  EXPECT_EQ(codes.error().text.rfind("Unable to query pairing codes: ", 0), 0u) << codes.error().text;
  const auto devices = list_devices(*db);
  ASSERT_FALSE(devices);
  EXPECT_EQ(devices.error().text.rfind("Unable to query remote devices: ", 0), 0u) << devices.error().text;
}

TEST(RemoteAccessStore, StoredRowsFillTheirRecords) {
  // The listed code is kept by the trigger, a spent one left out; a port no port can be reads as the default one.
  auto db = core::sqlite::Connection::open(temp_file("rows.db").string(),
                                           core::sqlite::open_read_write | core::sqlite::open_create);
  ASSERT_TRUE(db);
  // The trigger body does nothing, so the clean-up can remove neither code. That 'q' is missing
  // from the list below is then the work of the list's own condition on consumed_at. The settings
  // row holds port 70000, above the highest possible port 65535.
  for (const char* sql : {
           "CREATE VIEW remote_pairing_codes AS SELECT 'p' AS id, 'AB12-CD34' AS display_code, 'c' AS created_at, "
           "'9999' AS expires_at, NULL AS consumed_at UNION ALL SELECT 'q', 'EF56-GH78', 'c', '9999', 'used'",
           "CREATE TRIGGER keep_codes INSTEAD OF DELETE ON remote_pairing_codes BEGIN SELECT 1; END",
           "CREATE TABLE remote_devices (id TEXT, label TEXT, platform TEXT, created_at TEXT, updated_at TEXT, "
           "last_seen_at TEXT, revoked_at TEXT, push_token TEXT)",
           "INSERT INTO remote_devices VALUES ('d1', 'Phone', 'ios', 'c1', 'u1', 's1', NULL, 'token'), "
           "('d2', 'Tab', 'web', 'c2', 'u2', NULL, 'r2', NULL)",
           "CREATE TABLE remote_access_settings (id TEXT PRIMARY KEY, enabled INTEGER, use_tailscale INTEGER, "
           "bind_host TEXT, port INTEGER, created_at TEXT, updated_at TEXT)",
           "INSERT INTO remote_access_settings VALUES ('singleton', 1, 0, '127.0.0.1', 70000, 'c', 'u')",
       }) {
    ASSERT_TRUE(db->execute(sql)) << sql;
  }
  auto codes = list_pairing_codes(*db);
  ASSERT_TRUE(codes) << codes.error().text;
  EXPECT_EQ(*codes,
            (std::vector<records::RemotePairingCode>{{"p", std::nullopt, "AB12-CD34", "c", "9999", std::nullopt}}));
  auto devices = list_devices(*db);
  ASSERT_TRUE(devices) << devices.error().text;
  // The last member says whether push_token is set, without handing out its value: 'token' gives
  // true, NULL gives false. The revoked d2 is listed as well, with its revocation time, so this
  // list is no list of admitted devices.
  EXPECT_EQ(*devices, (std::vector<records::RemoteDeviceRecord>{{"d1", "Phone", "ios", "c1", "u1", "s1", {}, true},
                                                                {"d2", "Tab", "web", "c2", "u2", {}, "r2", false}}));
  auto settings = load_settings(*db);
  ASSERT_TRUE(settings) << settings.error().text;
  EXPECT_TRUE(settings->enabled);
  EXPECT_FALSE(settings->use_tailscale);
  EXPECT_EQ(settings->bind_host, "127.0.0.1");
  // An impossible port costs just the port: the other columns of the same row were read as stored.
  EXPECT_EQ(settings->port, default_port);
}

// A check only reads, so a phone reads on a full disk or a read-only store; its use is stamped apart.
TEST(RemoteAccessStore, ATokenCheckWritesNothingAndTheUseIsStampedApart) {
  const fs::path file = temp_file("tokens.db");
  auto db = core::sqlite::Connection::open(file.string(), core::sqlite::open_read_write | core::sqlite::open_create);
  ASSERT_TRUE(db);
  const std::string token = "tsl_remote_good";
  // The loop's braced list needs one element type. The last entry is a std::string because of the
  // concatenation, so the literals before it are wrapped too. The token row stores the digest, and
  // the plain token stands nowhere in the file.
  for (const std::string& sql : {
           std::string("CREATE TABLE remote_devices (id TEXT PRIMARY KEY, label TEXT, platform TEXT, push_token TEXT, "
                       "created_at TEXT, updated_at TEXT, last_seen_at TEXT, revoked_at TEXT)"),
           std::string("CREATE TABLE remote_device_tokens (id TEXT PRIMARY KEY, device_id TEXT, token_hash TEXT, "
                       "created_at TEXT, updated_at TEXT, last_used_at TEXT, revoked_at TEXT)"),
           std::string("INSERT INTO remote_devices VALUES ('d1', 'Phone', 'ios', NULL, 'c', 'u', 'seen', NULL)"),
           "INSERT INTO remote_device_tokens VALUES ('t1', 'd1', '" + hash_secret(token) + "', 'c', 'u', 'used', NULL)",
       }) {
    ASSERT_TRUE(db->execute(sql)) << sql;
  }
  // Reads both stamps as one string, "used seen" at the start. Both columns are filled because in
  // SQL a NULL on either side of || makes the whole result NULL. The checks are EXPECT, since
  // ASSERT cannot be used in a lambda that returns a value.
  const auto stamps = [&] {
    auto read = db->prepare(
        "SELECT t.last_used_at || ' ' || d.last_seen_at FROM remote_device_tokens t JOIN remote_devices d ON "
        "d.id = t.device_id");
    EXPECT_TRUE(read);
    EXPECT_TRUE(read && read->step().value_or(false));
    return read ? read->column_text(0) : std::string();
  };
  auto read_only = core::sqlite::Connection::open(file.string(), core::sqlite::open_read_only);
  ASSERT_TRUE(read_only);
  // The same check runs on a writable and on a read-only connection. On the second one a check
  // that needed to write would fail.
  for (const auto* connection : {&*db, &*read_only}) {
    // total_changes counts the rows changed through db since it was opened. It would rise even for
    // an update that stores the same value again, which comparing the stamps could not show.
    const auto changes = db->total_changes();
    // The blanks around the token are dropped before it is hashed, otherwise the digest would not
    // match the stored one.
    const auto device = authenticate_token(*connection, "  " + token + " ");
    ASSERT_TRUE(device) << device.error().text;
    EXPECT_EQ(device->id, "d1");
    EXPECT_EQ(db->total_changes(), changes);
    EXPECT_EQ(stamps(), "used seen");
  }
  // Stamping does write, so on the read-only connection it reports failure and leaves both rows as
  // they were.
  EXPECT_FALSE(record_token_use(*read_only, token, "d1"));
  EXPECT_EQ(stamps(), "used seen");
  ASSERT_TRUE(record_token_use(*db, token, "d1"));
  const auto stamped = stamps();
  const auto space = stamped.find(' ');
  ASSERT_NE(space, std::string::npos) << stamped;
  EXPECT_NE(stamped.substr(0, space), "used");
  // Both rows get the same time. As the first half is no longer "used", equality also shows that
  // the device's last_seen_at was written along with the token's last_used_at.
  EXPECT_EQ(stamped.substr(0, space), stamped.substr(space + 1));
}

// An admitted token's device is kept for the connection's next check, and read again as soon as anything was
// committed to the file since: by that same connection (which the file's other readers' count leaves out), or by
// another one. A transaction of the checking connection's own is seen before it commits.
TEST(RemoteAccessStore, AKeptAdmissionLastsOnlyWhileNothingWasCommitted) {
  const fs::path file = temp_file("kept.db");
  const auto open = [&] {
    auto db = core::sqlite::Connection::open(file.string(), core::sqlite::open_read_write | core::sqlite::open_create);
    EXPECT_TRUE(db) << db.error().text;
    return std::move(*db);
  };
  auto checker = open();
  auto other = open();
  // WAL mode is stored in the file, so setting it through one connection holds for both. It lets
  // one connection read while the other writes.
  for (const char* sql :
       {"PRAGMA journal_mode = WAL",
        "CREATE TABLE remote_devices (id TEXT PRIMARY KEY, label TEXT, platform TEXT, push_token TEXT, "
        "created_at TEXT, updated_at TEXT, last_seen_at TEXT, revoked_at TEXT)",
        "CREATE TABLE remote_device_tokens (id TEXT PRIMARY KEY, device_id TEXT, token_hash TEXT, "
        "created_at TEXT, updated_at TEXT, last_used_at TEXT, revoked_at TEXT)"})
    ASSERT_TRUE(other.execute(sql)) << sql;
  // The checker's reads of the token rows; a check served from what it kept reads none.
  int token_reads = 0;
  // SQLite calls this when a statement starts to run, with the counter's address as context and
  // the statement as third argument. The lambda captures nothing, as it must to convert to a C
  // function pointer.
  sqlite3_trace_v2(
      checker.handle(), SQLITE_TRACE_STMT,
      [](unsigned, void* reads, void* statement, void*) {
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
        if (sql && std::string_view(sql).find("remote_device_tokens") != std::string_view::npos)
          ++*static_cast<int*>(reads);
        return 0;
      },
      &token_reads);

  struct Case {
    const char* write;
    bool by_checker;
  };
  int index = 0;
  // The first four writes come from the other connection, the last two from the checker itself.
  // Revoking or deleting either the token row or the device row must end in the same refusal.
  for (const Case& c : {
           Case{"UPDATE remote_device_tokens SET revoked_at = 'r' WHERE device_id = ?1", false},
           Case{"UPDATE remote_devices SET revoked_at = 'r' WHERE id = ?1", false},
           Case{"DELETE FROM remote_device_tokens WHERE device_id = ?1", false},
           Case{"DELETE FROM remote_devices WHERE id = ?1", false},
           Case{"UPDATE remote_device_tokens SET revoked_at = 'r' WHERE device_id = ?1", true},
           Case{"UPDATE remote_devices SET revoked_at = 'r' WHERE id = ?1", true},
       }) {
    SCOPED_TRACE(std::string(c.write) + (c.by_checker ? " by the checking connection" : " by another connection"));
    // Each case has a device and token of its own, d1 to d6, so nothing kept for an earlier case
    // can answer for a later one.
    const std::string device = "d" + std::to_string(++index), token = "tsl_remote_" + device;
    auto made = other.prepare("INSERT INTO remote_devices VALUES (?1, 'Phone', 'ios', NULL, 'c', 'u', 's', NULL)");
    ASSERT_TRUE(made && made->run_with(device));
    auto issued = other.prepare("INSERT INTO remote_device_tokens VALUES (?1, ?1, ?2, 'c', 'u', 'used', NULL)");
    ASSERT_TRUE(issued && issued->run_with(device, hash_secret(token)));
    const auto admitted = authenticate_token(checker, token);
    ASSERT_TRUE(admitted) << admitted.error().text;
    EXPECT_EQ(admitted->id, device);
    // The count is taken after the first check and compared before the write, because the
    // checker's own UPDATE of the token table would be counted too.
    const int reads = token_reads;
    // The leading blank shows that a kept admission is found by the trimmed token.
    const auto again = authenticate_token(checker, " " + token);
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(*again, *admitted);
    EXPECT_EQ(token_reads, reads) << "the second check read the rows again";

    auto write = (c.by_checker ? checker : other).prepare(c.write);
    // No transaction is open, so the write is committed as soon as it has run.
    ASSERT_TRUE(write && write->run_with(device));
    const auto refused = authenticate_token(checker, token);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, core::FailureCode::forbidden);
    EXPECT_EQ(refused.error().text, "Invalid remote device token");
  }

  // Revoked inside the checker's own open transaction: refused there, admitted again once it is rolled back.
  const std::string token = "tsl_remote_d1";
  // The first case revoked d1 and deleted nothing, so clearing the revocations makes its token
  // valid again.
  ASSERT_TRUE(
      other.execute("UPDATE remote_device_tokens SET revoked_at = NULL; UPDATE remote_devices SET revoked_at = NULL"));
  // The first check reads the rows again after the commit, the second leaves a kept admission in
  // place for the transaction to overrule.
  ASSERT_TRUE(authenticate_token(checker, token));
  ASSERT_TRUE(authenticate_token(checker, token));
  ASSERT_TRUE(checker.execute("BEGIN; UPDATE remote_device_tokens SET revoked_at = 'r'"));
  EXPECT_FALSE(authenticate_token(checker, token));
  ASSERT_TRUE(checker.execute("ROLLBACK"));
  // The refusal given inside the transaction is not kept either.
  EXPECT_TRUE(authenticate_token(checker, token));
}

// Times are in seconds and each device has its own minute. For "a", due at 1000, 1059 is 59
// seconds on and too early, 1060 is due. The refused call at 1059 does not restart the minute. The
// rows share one DeviceUses, so their order matters.
TEST(RemoteAccessStore, ADevicesUseIsDueOnceAMinute) {
  DeviceUses uses;
  struct Case {
    const char* device;
    std::int64_t now;
    bool due;
  };
  for (const Case& c : {Case{"a", 1000, true}, Case{"a", 1000, false}, Case{"a", 1059, false}, Case{"b", 1059, true},
                        Case{"a", 1060, true}, Case{"a", 1100, false}, Case{"b", 1118, false}, Case{"b", 1119, true}}) {
    EXPECT_EQ(uses.due(c.device, c.now), c.due) << c.device << " at " << c.now;
  }
}

TEST(RemoteAccessStore, DigestsAndCookies) {
  // The digest is SHA-256 in lower-case hex. Stored token rows are matched by it, so another
  // algorithm or letter case would lock out each device already paired.
  EXPECT_EQ(hash_secret("abc"), "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212");
  EXPECT_TRUE(same_digest(hash_secret("a"), hash_secret("a")));
  EXPECT_FALSE(same_digest(hash_secret("a"), hash_secret("b")));
  // Max-Age is 365 days in seconds: 365 * 86400 = 31536000.
  EXPECT_EQ(*build_remote_auth_cookie("t", true),
            "tessellar_remote_device_token=t; Path=/; HttpOnly; SameSite=Lax; Max-Age=31536000; Secure");
  // A line break in the value could end the header line early, so building the cookie fails
  // instead of passing it on.
  EXPECT_EQ(build_remote_auth_cookie("t\n", false).error().text,
            "Unable to build remote auth cookie header: failed to parse header value");
  // Blanks and hyphens are dropped and letters raised, so a code matches however it was typed.
  // Input with nothing else in it becomes the empty string.
  EXPECT_EQ(normalize_pairing_code(" ab12-cd3x "), "AB12CD3X");
  EXPECT_EQ(normalize_pairing_code(" - "), "");
}

}  // namespace
}  // namespace tessellar::remote
