/*
 * Runs the project secret stores through their public calls: timeout parsing, error
 * classification, account naming, three backends and the choice between them. The command line
 * backends talk to SecurityStub, whose mode decides how the tool behaves and whose argument log
 * and item list the tests read back, while the file backend works on a randomly named directory
 * under the temporary path. Settings reach the code through environment variables, which must be
 * set before the call that reads them. A read has three outcomes to keep apart: an error, success
 * without a value, and success with a value.
 */
#include "platform/secret_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "fixtures/security-stub/security_stub.hpp"
#include "platform/files.hpp"

namespace tessellar::platform {
namespace {

using testing::ScopedEnv;
using testing::SecurityStub;

constexpr std::string_view service = project_secret_service;

TEST(SecretStoreTimeout, ReadsPositiveDecimalMillisecondsElseFiveSeconds) {
  // One leading plus is accepted, while a space on either side is not trimmed. The last row has
  // more digits than a 64-bit integer can hold, so overflow must land on the default and neither
  // wrap nor clamp.
  const std::vector<std::pair<std::optional<std::string>, long>> cases = {
      {std::nullopt, 5000},
      {"250", 250},
      {"+250", 250},
      {"0", 5000},
      {"", 5000},
      {"-5", 5000},
      {"abc", 5000},
      {" 250", 5000},
      {"250 ", 5000},
      {"++1", 5000},
      {"99999999999999999999999", 5000},
  };
  for (const auto& [value, expected] : cases) {
    ScopedEnv env;
    if (value) {
      env.set("TESSELLAR_PROJECT_SECRET_STORE_TIMEOUT_MS", *value);
    } else {
      env.unset("TESSELLAR_PROJECT_SECRET_STORE_TIMEOUT_MS");
    }
    // The rows run in one process, so 250 after an earlier 5000 passes only if the variable is
    // read anew on each call.
    EXPECT_EQ(project_secret_store_command_timeout().count(), expected) << value.value_or("<unset>");
  }
}

TEST(SecretStoreErrors, AreClassifiedByTheirMessageInAnyCase) {
  // Phrases are matched anywhere in the message. The "Unable to start" row contains "secure store"
  // and must still be other, so that text must not be taken for "secure storage".
  const std::vector<std::pair<std::string, SecretStoreErrorKind>> cases = {
      {"No secure storage on this machine", SecretStoreErrorKind::unsupported},
      {"Platform Secure Storage failure", SecretStoreErrorKind::unsupported},
      {"operation UNSUPPORTED", SecretStoreErrorKind::unsupported},
      {"storage provider gone", SecretStoreErrorKind::unsupported},
      {"The keychain is Locked", SecretStoreErrorKind::locked},
      {"security: SecKeychainItemCopyContent: User Interaction Is Not Allowed.", SecretStoreErrorKind::locked},
      {"needs user interaction", SecretStoreErrorKind::locked},
      {"service Temporarily Unavailable", SecretStoreErrorKind::locked},
      // The Kelvin sign lower-cases to a plain k.
      {"keychain loc\u212Aed", SecretStoreErrorKind::locked},
      {"Unable to start load a project secret from the secure store: No such file or directory",
       SecretStoreErrorKind::other},
      {"load a project secret from the secure store timed out after 250ms", SecretStoreErrorKind::other},
      {"", SecretStoreErrorKind::other},
  };
  for (const auto& [message, kind] : cases) {
    const auto error = classify_store_error(message);
    EXPECT_EQ(error.kind, kind) << message;
    // Folding the case is for matching only: the message handed on keeps its original spelling.
    EXPECT_EQ(error.message, message);
  }
  // The kind alone picks the status word here, since the same message "m" gives three different
  // statuses.
  EXPECT_EQ(availability_status_for_error({"m", SecretStoreErrorKind::unsupported}),
            (SecretStoreAvailability{"unsupported", "m"}));
  EXPECT_EQ(availability_status_for_error({"m", SecretStoreErrorKind::locked}),
            (SecretStoreAvailability{"locked", "m"}));
  EXPECT_EQ(availability_status_for_error({"m", SecretStoreErrorKind::other}), (SecretStoreAvailability{"error", "m"}));
}

TEST(SecretStoreAccounts, AreHashedFromTheRootAsGivenTheProjectIdAndTheKey) {
  // The digests are written out in full because account names are built from them: a change in the
  // hashing would leave items already stored under names no longer looked up.
  EXPECT_EQ(root_fingerprint("/tmp/tessellar-root"),
            "2850e44af345d57051ddbf38abeb9458d01010a21fcd621944043cfdc454d4c4");
  // Not made canonical: a trailing slash is another root.
  EXPECT_EQ(root_fingerprint("/tmp/tessellar-root/"),
            "4be7bd86f54d2a7e3c70ff7b28df3f7302aead0c05cd0f8aeed1ef73abebb714");
  // The byte 0xff is never valid UTF-8, yet such a path still has a fingerprint of its own.
  EXPECT_EQ(root_fingerprint(std::string("/tmp/\xff"
                                         "x")),
            "f21f04855c7bf13ddea9d3b55c282e6ffefbc017911dd628255ab87be7dfd91d");

  const auto account = secure_store_account("/tmp/tessellar-root", "project-abc", "API_TOKEN");
  EXPECT_EQ(account, "project-secret-v2:8408a5dd6be5177c23a7afe96499c4410d0312f262e34dec55a885fa6b5484c8");
  // 18 characters of "project-secret-v2:" and 64 hex digits make 82, whatever the length of the
  // project id or key.
  EXPECT_EQ(account.size(), 82u);
  // Order counts in this comparison: the hashed account comes first, then a spelled-out one that
  // holds the root's fingerprint, the project id and the key as given.
  EXPECT_EQ(secure_store_accounts("/tmp/tessellar-root", "project-abc", "API_TOKEN"),
            (std::vector<std::string>{account,
                                      "scope:2850e44af345d57051ddbf38abeb9458d01010a21fcd621944043cfdc454d4c4"
                                      ":project:project-abc:secret:API_TOKEN"}));
}

// ---- the `security` path, against the scripted stand-in ----------------------------------------------------------

class SecurityCliStoreTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test goes on to whatever real
  // tool the machine has.
  void SetUp() override { ASSERT_TRUE(stub_.found()) << "tests/fixtures/security-stub not found"; }
  // Declared before store_, so the stub is constructed first and destroyed last.
  SecurityStub stub_;
  SecurityCliProjectSecretStore store_;
};

TEST_F(SecurityCliStoreTest, StoresReadsReplacesAndDeletesWithoutTheValueInAnyArgument) {
  // A tab, both quotes, a dollar sign and a backslash would be changed by shell expansion or
  // unquoting; the value must come back byte for byte.
  const std::string value = "s3cr3t with spaces\t'\"$HOME\\";
  ASSERT_TRUE(store_.set_value(service, "acct", value));
  auto read = store_.get_value(service, "acct");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->value_or("<none>"), value);

  // Writing to an account that already has an item replaces its value and does not fail as a
  // duplicate.
  ASSERT_TRUE(store_.set_value(service, "acct", "second"));
  EXPECT_EQ(store_.get_value(service, "acct")->value_or("<none>"), "second");

  ASSERT_TRUE(store_.delete_value(service, "acct"));
  // The read itself succeeds after the delete; only the optional inside it is empty.
  auto gone = store_.get_value(service, "acct");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
  // Deleting what is not there is no failure.
  EXPECT_TRUE(store_.delete_value(service, "acct"));

  const auto log = stub_.argv_log();
  // The newline in the searched text matters: it shows that "-w" is the last argument, with no
  // value after it.
  EXPECT_NE(log.find("add-generic-password -U -s io.kelm.tessellar.project-secret.v1 -a acct -w\n"), std::string::npos)
      << log;
  // Arguments of a running process can be seen by other processes, so neither value may turn up in
  // the log.
  EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;
  EXPECT_EQ(log.find("second"), std::string::npos) << log;
}

TEST_F(SecurityCliStoreTest, AnEmptyStoredValueIsAValueAndAMissingItemIsNone) {
  ASSERT_TRUE(store_.set_value(service, "empty", ""));
  // Two layers are checked in turn: the call succeeded, and it holds a value. Only then does the
  // double dereference reach the string.
  auto empty = store_.get_value(service, "empty");
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->has_value());
  EXPECT_EQ(**empty, "");

  auto missing = store_.get_value(service, "missing");
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_FALSE(missing->has_value());
  EXPECT_TRUE(store_.probe_access(service));
  EXPECT_EQ(store_.availability(), (SecretStoreAvailability{"available", std::nullopt}));
}

TEST_F(SecurityCliStoreTest, RefusesValuesThePasswordPromptCannotCarry) {
  // The last value is one byte over the limit of 128; the exact limit is accepted further down.
  for (const std::string& value : {std::string("two\nlines"), std::string("cr\rinside"), std::string(129, 'x')}) {
    auto stored = store_.set_value(service, "acct", value);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().message,
              "The macOS keychain accepts a project secret value only as one line of at most 128 bytes");
  }
  // Nothing was logged, so the refusal comes before the tool is started.
  EXPECT_EQ(stub_.argv_log(), "");
  ASSERT_TRUE(store_.set_value(service, "acct", std::string(128, 'x')));
  EXPECT_EQ(store_.get_value(service, "acct")->value_or(""), std::string(128, 'x'));
}

TEST_F(SecurityCliStoreTest, ALockedKeychainIsReportedAsLocked) {
  stub_.set_mode("locked");
  // The tool's own line becomes the error message unchanged, and its phrase about user interaction
  // is what makes the kind locked.
  const std::string message = "security: SecKeychainItemCopyContent: User interaction is not allowed.";
  auto probe = store_.probe_access(service);
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error(), (SecretStoreError{message, SecretStoreErrorKind::locked}));
  EXPECT_EQ(store_.availability(), (SecretStoreAvailability{"locked", message}));
  EXPECT_EQ(store_.set_value(service, "a", "v").error().kind, SecretStoreErrorKind::locked);
  EXPECT_EQ(store_.delete_value(service, "a").error().kind, SecretStoreErrorKind::locked);
}

TEST_F(SecurityCliStoreTest, SilentFailuresNameTheCommandAndItsStatus) {
  stub_.set_mode("fail-silently");
  // With no text from the tool the store words the error itself. A failed read names the service
  // and account too; a failed write or delete names just the command and status.
  EXPECT_EQ(store_.get_value(service, "acct").error().message,
            "security find-generic-password failed for service io.kelm.tessellar.project-secret.v1 account acct with "
            "status exit status: 1");
  EXPECT_EQ(store_.set_value(service, "acct", "v").error().message,
            "security add-generic-password exited with status exit status: 1");
  EXPECT_EQ(store_.delete_value(service, "acct").error().message,
            "security delete-generic-password exited with status exit status: 1");
  EXPECT_EQ(store_.availability(), (SecretStoreAvailability{"error", ""}));
}

TEST_F(SecurityCliStoreTest, AToolThatDoesNotAnswerIsEndedAtTheTimeout) {
  stub_.set_mode("hang");
  // store_ already exists at this point, so the limit has to be read when a command runs, not when
  // the store is constructed.
  stub_.env().set("TESSELLAR_PROJECT_SECRET_STORE_TIMEOUT_MS", "250");
  auto read = store_.get_value(service, "acct");
  ASSERT_FALSE(read);
  // A timeout counts as other, not locked, and its message gives the operation and the limit that
  // was in force.
  EXPECT_EQ(read.error(), (SecretStoreError{"load a project secret from the secure store timed out after 250ms",
                                            SecretStoreErrorKind::other}));
}

TEST_F(SecurityCliStoreTest, AMissingToolFailsToStart) {
  // The process id keeps test processes running side by side from sharing the directory.
  const auto empty = std::filesystem::temp_directory_path() / ("tessellar-empty-path-" + std::to_string(::getpid()));
  std::filesystem::create_directories(empty);
  // With an empty directory as the whole search path, the tool cannot be found and the start
  // itself fails.
  stub_.env().set("PATH", empty.string());
  auto probe = store_.probe_access(service);
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().message,
            "Unable to start load a project secret from the secure store: No such file or directory");
  EXPECT_EQ(probe.error().kind, SecretStoreErrorKind::other);
  EXPECT_EQ(store_.availability().status, "error");
  std::filesystem::remove_all(empty);
}

TEST_F(SecurityCliStoreTest, DeletingFromAccountsTriesEveryAccountAndKeepsTheFirstFailure) {
  ASSERT_TRUE(store_.set_value(service, "first", "1"));
  ASSERT_TRUE(store_.set_value(service, "second", "2"));
  // The absent account sits in the middle: it must neither count as a failure nor end the walk
  // before "second" is deleted.
  EXPECT_TRUE(delete_value_from_accounts(store_, {"first", "absent", "second"}));
  EXPECT_EQ(stub_.items(), "");

  stub_.set_mode("locked");
  auto failed = delete_value_from_accounts(store_, {"a", "b"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, SecretStoreErrorKind::locked);
  const auto log = stub_.argv_log();
  // One line per tool run: 2 writes, 3 deletes and 2 deletes while locked make 7. Stopping at the
  // first failure would give 6.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 7) << log;
}

TEST_F(SecurityCliStoreTest, CountsCallsOnlyWhileTheTestSwitchIsSet) {
  stub_.env().unset("TESSELLAR_DESKTOP_E2E");
  // Later counts are compared with this snapshot and not with zero, so calls counted earlier do
  // not matter.
  const auto before = store_.debug_stats();
  ASSERT_TRUE(store_.probe_access(service));
  EXPECT_EQ(store_.debug_stats().probe_access_calls, before.probe_access_calls);

  stub_.env().set("TESSELLAR_DESKTOP_E2E", "");
  ASSERT_TRUE(store_.probe_access(service));
  ASSERT_TRUE(store_.set_value(service, "acct", "v"));
  ASSERT_TRUE(store_.get_value(service, "acct"));
  ASSERT_TRUE(store_.delete_value(service, "acct"));
  store_.availability();
  const auto after = store_.debug_stats();
  EXPECT_EQ(after.backend, "security-cli");
  // One probe and one availability call were made, so availability must not add to the probe
  // counter.
  EXPECT_EQ(after.probe_access_calls, before.probe_access_calls + 1);
  EXPECT_EQ(after.set_value_calls, before.set_value_calls + 1);
  EXPECT_EQ(after.get_value_calls, before.get_value_calls + 1);
  EXPECT_EQ(after.delete_value_calls, before.delete_value_calls + 1);
  EXPECT_EQ(after.availability_calls, before.availability_calls + 1);
}

// ---- the Secret Service path, against the scripted `secret-tool` ---------------------------------------------------

TEST(SecretServiceStore, KeepsValuesOffArgumentsAndReportsTheServiceState) {
  SecurityStub stub("secret-service");
  ASSERT_TRUE(stub.found());
  SecretServiceProjectSecretStore store;
  EXPECT_EQ(store.availability(), (SecretStoreAvailability{"available", std::nullopt}));
  EXPECT_FALSE(store.get_value(service, "acct")->has_value());

  // The line break, which the keychain backend refuses, is carried here unchanged.
  const std::string value = "multi\nline \\ value\t";
  ASSERT_TRUE(store.set_value(service, "acct", value));
  EXPECT_EQ(store.get_value(service, "acct")->value_or("<none>"), value);
  ASSERT_TRUE(store.set_value(service, "acct", "replaced"));
  EXPECT_EQ(store.get_value(service, "acct")->value_or("<none>"), "replaced");
  ASSERT_TRUE(store.delete_value(service, "acct"));
  EXPECT_TRUE(store.delete_value(service, "acct"));
  EXPECT_FALSE(store.get_value(service, "acct")->has_value());
  const auto log = stub.argv_log();
  EXPECT_EQ(log.find("multi"), std::string::npos) << log;
  EXPECT_EQ(log.find("replaced"), std::string::npos) << log;

  stub.set_mode("locked");
  auto locked = store.probe_access(service);
  ASSERT_FALSE(locked);
  // The word "locked" in the tool's message decides the kind, by the same classification as for
  // the other tool.
  EXPECT_EQ(locked.error(), (SecretStoreError{"secret-tool: Cannot create an item in a locked collection",
                                              SecretStoreErrorKind::locked}));
  stub.set_mode("no-service");
  EXPECT_EQ(store.availability().status, "error");
  EXPECT_FALSE(store.set_value(service, "acct", "v"));
}

// ---- the owner-only file store ------------------------------------------------------------------------------------

class FileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    // Only a name is made here. The directory does not exist yet, so the store has to create what
    // it needs when it first writes.
    root_ = std::filesystem::temp_directory_path() /
            ("tessellar-file-store-" + std::to_string(random()) + std::to_string(random()));
  }
  void TearDown() override {
    std::error_code ec;
    // The overload with an error code does not throw for a failed removal.
    std::filesystem::remove_all(root_, ec);
  }
  static unsigned mode_of(const std::filesystem::path& path) {
    struct stat status {};
    ::stat(path.c_str(), &status);
    // Keeps the permission, setuid, setgid and sticky bits and drops the file type, so the result
    // compares directly with 0600 or 0700.
    return status.st_mode & 07777;
  }
  std::filesystem::path root_;
};

TEST_F(FileStoreTest, KeepsExactValuesInAnOwnerOnlyFile) {
  FileProjectSecretStore store(file_secret_store_path(root_));
  // No file has been written yet: that reads as a store without items, not as an error.
  EXPECT_TRUE(store.probe_access(service));
  EXPECT_FALSE(store.get_value(service, "a")->has_value());

  static constexpr char raw[] = "line one\nline two\r\n\0\xff end";
  // The explicit length keeps the zero byte in the middle, where construction from a plain pointer
  // would stop, and leaves out the literal's terminator.
  const std::string binary(raw, sizeof raw - 1);
  ASSERT_TRUE(store.set_value(service, "a", binary));
  ASSERT_TRUE(store.set_value(service, "b", ""));
  // Same account name under another service: the two must not overwrite each other.
  ASSERT_TRUE(store.set_value("other.service", "a", "elsewhere"));

  // A second object on the same path can know the values only from the disk.
  FileProjectSecretStore reopened(file_secret_store_path(root_));
  EXPECT_EQ(reopened.get_value(service, "a")->value_or("<none>"), binary);
  EXPECT_EQ(reopened.get_value(service, "b")->value_or("<none>"), "");
  EXPECT_EQ(reopened.get_value("other.service", "a")->value_or("<none>"), "elsewhere");

  EXPECT_EQ(mode_of(file_secret_store_path(root_)), 0600u);
  EXPECT_EQ(mode_of(file_secret_store_path(root_).parent_path()), 0700u);
  // JSON escaping alone would leave these words readable, so the value is written in some encoded
  // form.
  EXPECT_EQ(read_file(file_secret_store_path(root_))->find("line one"), std::string::npos);

  ASSERT_TRUE(reopened.delete_value(service, "a"));
  EXPECT_TRUE(reopened.delete_value(service, "a"));
  // The delete went through the other object, so this one must look at the file again and not
  // answer from memory.
  EXPECT_FALSE(store.get_value(service, "a")->has_value());
  EXPECT_EQ(store.get_value(service, "b")->value_or("<none>"), "");
}

TEST_F(FileStoreTest, AFileThatDoesNotReadBackIsReportedAndNeverOverwritten) {
  const auto file = file_secret_store_path(root_);
  ASSERT_TRUE(ensure_private_dir(file.parent_path()));
  ASSERT_TRUE(atomic_write_file(file, "{ not json"));
  FileProjectSecretStore store(file);

  auto probe = store.probe_access(service);
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().message,
            "Unable to use secret store file " + file.string() + ": the file is not a secret store");
  EXPECT_EQ(store.availability().status, "error");
  // Taking an unreadable file for an empty store would let this write replace it, and whatever
  // could still be recovered from it would be lost.
  EXPECT_FALSE(store.set_value(service, "a", "v"));
  EXPECT_FALSE(store.delete_value(service, "a"));
  EXPECT_EQ(*read_file(file), "{ not json");
}

TEST_F(FileStoreTest, TheSettingChoosesTheBackendAndAutoFallsBackToTheFileOnce) {
  ScopedEnv env;
  // The setting and the backend's name differ for the first pair: "security" selects
  // "security-cli".
  const std::vector<std::pair<std::string, std::string_view>> explicit_choices = {
      {"security", "security-cli"}, {"secret-service", "secret-service"}, {"file", "file"}};
  for (const auto& [setting, backend] : explicit_choices) {
    env.set("TESSELLAR_SECRET_STORE", setting);
    auto choice = choose_secret_store(root_);
    EXPECT_EQ(choice.store->backend(), backend);
    EXPECT_FALSE(choice.warning);
  }

  env.set("TESSELLAR_SECRET_STORE", "keyring");
  // An unknown setting still yields a store. The refusal comes from its calls, with the rejected
  // word in the message.
  auto unknown = choose_secret_store(root_);
  auto refused = unknown.store->set_value(service, "a", "v");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Unsupported secret store \"keyring\" in TESSELLAR_SECRET_STORE; use auto, security, secret-service or "
            "file");
  EXPECT_EQ(unknown.store->availability().status, "unsupported");

  // This machine's test environment has no session bus, so auto ends at the file store.
  env.unset("TESSELLAR_SECRET_STORE");
  env.unset("DBUS_SESSION_BUS_ADDRESS");
  // root_ holds no bus socket, so the runtime directory offers no other way to a session bus.
  env.set("XDG_RUNTIME_DIR", root_.string());
  auto first = choose_secret_store(root_);
  auto second = choose_secret_store(root_);
  EXPECT_EQ(first.store->backend(), "file");
  EXPECT_EQ(second.store->backend(), "file");
  EXPECT_FALSE(second.warning);
  // A fallback without a warning is accepted even on the first call; a warning that is given must
  // name the file in use.
  if (first.warning) {
    EXPECT_NE(first.warning->find(file_secret_store_path(root_).string()), std::string::npos);
  }
}

}  // namespace
}  // namespace tessellar::platform
