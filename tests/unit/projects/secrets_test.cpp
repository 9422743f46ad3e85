/*
 * Exercises the project secret functions from key normalization through create, read, update,
 * delete, search and cleanup. Metadata sits in database rows while values sit in a secret store,
 * under accounts derived from the storage root, project id and key, so most tests check both sides
 * after a call. The fixture picks the file store through the environment and adds one project,
 * alpha. Two tests depart from that: one puts a stub in front of the store to make it fail, the
 * other removes the choice to see the fallback.
 */
#include "projects/secrets.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "core/app_log.hpp"
#include "core/text_pattern.hpp"
#include "fixtures/security-stub/security_stub.hpp"
#include "json/api.hpp"
#include "platform/secret_store.hpp"
#include "unit/core/storage_root_fixture.hpp"

namespace tessellar::projects {
namespace {

using platform::project_secret_service;
using records::ProjectSecretUpsertInput;
using records::SecretText;
using testing::ScopedEnv;
using testing::SecurityStub;

// An absent value stays unset in the input rather than becoming empty text. Update depends on the
// difference: without a value it keeps the stored one.
ProjectSecretUpsertInput secret_input(std::string key, std::optional<std::string> value,
                                      std::optional<std::string> description = std::nullopt) {
  ProjectSecretUpsertInput in;
  in.secret_key = std::move(key);
  if (value) in.value = SecretText{*value};
  in.description = std::move(description);
  return in;
}

TEST(SecretKeys, AreTrimmedUpperCasedCheckedAndKeptOffReservedNames) {
  const std::string characters = "Secret keys must start with an uppercase letter and contain only A-Z, 0-9, and _.";
  // A leading '!' marks a refusal and the rest is the exact message; no accepted key can start
  // with it, as keys begin with a letter. Trimming also covers U+00A0 and U+2003. Refusals quote
  // the key after upper-casing, so "path" is reported as PATH. PIX, PATHS, LDFLAGS and NODE_ENV
  // are near misses of reserved names and must stay allowed, as must TESSELLAR without an
  // underscore.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  api_token ", "API_TOKEN"},
      {"\u00a0Key1\u2003", "KEY1"},
      {"PIX", "PIX"},
      {"TESSELLAR", "TESSELLAR"},
      {"PATHS", "PATHS"},
      {"LDFLAGS", "LDFLAGS"},
      {"NODE_ENV", "NODE_ENV"},
      {"", "!Secret key is required."},
      {"   ", "!Secret key is required."},
      {"api-token", "!" + characters},
      {"1TOKEN", "!" + characters},
      {"_TOKEN", "!" + characters},
      {"caf\u00e9", "!" + characters},
      {"path", "!Secret key PATH uses a reserved name or prefix."},
      {"home", "!Secret key HOME uses a reserved name or prefix."},
      {"SHELL", "!Secret key SHELL uses a reserved name or prefix."},
      {"term", "!Secret key TERM uses a reserved name or prefix."},
      {"PI_KEY", "!Secret key PI_KEY uses a reserved name or prefix."},
      {"NPM_TOKEN", "!Secret key NPM_TOKEN uses a reserved name or prefix."},
      {"tessellar_x", "!Secret key TESSELLAR_X uses a reserved name or prefix."},
      // Names that change how the session's programs start.
      {"node_options", "!Secret key NODE_OPTIONS uses a reserved name or prefix."},
      {"NODE_PATH", "!Secret key NODE_PATH uses a reserved name or prefix."},
      {"BUN_OPTIONS", "!Secret key BUN_OPTIONS uses a reserved name or prefix."},
      {"BASH_ENV", "!Secret key BASH_ENV uses a reserved name or prefix."},
      {"ENV", "!Secret key ENV uses a reserved name or prefix."},
      {"ld_preload", "!Secret key LD_PRELOAD uses a reserved name or prefix."},
      {"DYLD_INSERT_LIBRARIES", "!Secret key DYLD_INSERT_LIBRARIES uses a reserved name or prefix."},
  };
  for (const auto& [key, expected] : cases) {
    const auto normalized = normalize_secret_key(key);
    if (expected.starts_with('!')) {
      // Must be fatal, because the next line reads the error, which exists only on failure.
      ASSERT_FALSE(normalized) << key;
      EXPECT_EQ(normalized.error().text, expected.substr(1)) << key;
    } else {
      ASSERT_TRUE(normalized) << key << ": " << normalized.error().text;
      EXPECT_EQ(*normalized, expected);
    }
  }
  // Absent and blank text both end up as no value, so an optional field has one form for
  // "nothing"; other text is only trimmed.
  EXPECT_EQ(normalize_optional_string(std::nullopt), std::nullopt);
  EXPECT_EQ(normalize_optional_string(" \t "), std::nullopt);
  EXPECT_EQ(normalize_optional_string(" note "), "note");
}

class ProjectSecretsTest : public testing::StorageRootDatabaseTest {
 protected:
  // The base set-up runs first because add_project needs its database. The store choice and the
  // test switch are set explicitly so that the caller's own environment cannot change the results.
  void SetUp() override {
    StorageRootDatabaseTest::SetUp();
    env_.set("TESSELLAR_SECRET_STORE", "file");
    env_.unset("TESSELLAR_DESKTOP_E2E");
    add_project("project-alpha", "alpha", "ALP");
  }

  // Writes the row directly, with the slug doubling as the name.
  void add_project(const std::string& id, const std::string& slug, const std::string& prefix) {
    exec("INSERT INTO projects (id, slug, name, task_prefix, created_at, updated_at) VALUES ('" + id + "', '" + slug +
         "', '" + slug + "', '" + prefix + "', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
  }

  // Uses a non-fatal check, since ASSERT macros cannot be used in a function that returns a value.
  // On failure the caller gets an empty state.
  records::ProjectSecretsState listed(const std::string& slug = "alpha") {
    auto state = get_project_secrets(slug);
    EXPECT_TRUE(state) << state.error().text;
    return state.value_or(records::ProjectSecretsState{});
  }

  // The result has two layers: the load can fail, or it can succeed and find no row. Both are
  // reported and give a default entry.
  StoredProjectSecretMetadata row(const std::string& key) {
    auto entry = load_project_secret_metadata_entry(db_, "project-alpha", key);
    EXPECT_TRUE(entry && *entry);
    return entry && *entry ? **entry : StoredProjectSecretMetadata{};
  }

  // Index 0 is the current account and index 1 the legacy one; the tests below rely on that order.
  std::vector<std::string> accounts(const std::string& key) {
    return platform::secure_store_accounts(root_, "project-alpha", key);
  }

  // Opens the same file the tested functions use, so a test can inspect or change values without
  // touching the metadata rows.
  platform::FileProjectSecretStore file_store() {
    return platform::FileProjectSecretStore(platform::file_secret_store_path(root_));
  }

  ScopedEnv env_;
};

TEST_F(ProjectSecretsTest, CreateListReadUpdateAndDelete) {
  // Each field is cleaned differently: the key is trimmed and upper-cased, the description is
  // trimmed, and the value loses only its trailing line break.
  auto created = create_project_secret("alpha", secret_input(" api_token ", "  tok en \r\n", " For the API "));
  ASSERT_TRUE(created) << created.error().text;
  ASSERT_EQ(created->secrets.size(), 1u);
  const auto& secret = created->secrets.front();
  EXPECT_EQ(created->project_slug, "alpha");
  EXPECT_EQ(created->availability.status, "available");
  EXPECT_TRUE(tessellar::core::TextPattern("project-secret-[0-9a-f]{32}").matches(secret.id)) << secret.id;
  EXPECT_EQ(secret.secret_key, "API_TOKEN");
  EXPECT_EQ(secret.project_id, "project-alpha");
  EXPECT_EQ(secret.description, "For the API");
  EXPECT_EQ(secret.value_state, "ready");
  // Creating a secret counts as its first rotation.
  EXPECT_EQ(secret.created_at, secret.last_rotated_at);
  // No listing carries a value, nor debug counters unless asked for.
  const auto text = json::to_text(*created);
  // The space inside the value keeps this search from matching the key or other ordinary text in
  // the listing.
  EXPECT_EQ(text.find("tok en"), std::string::npos);
  EXPECT_EQ(text.find("debugStats"), std::string::npos);

  // Spaces around the value stay; the line break at its end goes. It lives under the current account only.
  auto value = get_project_secret_value("alpha", "api_token");
  ASSERT_TRUE(value) << value.error().text;
  EXPECT_EQ(*value, (records::ProjectSecretValueResult{"alpha", "API_TOKEN", "  tok en "}));
  auto store = file_store();
  EXPECT_EQ(store.get_value(project_secret_service, accounts("API_TOKEN")[0])->value_or(""), "  tok en ");
  EXPECT_FALSE(store.get_value(project_secret_service, accounts("API_TOKEN")[1])->has_value());

  // An update without a value keeps the stored value and its rotation time and clears the description.
  const auto before = row("API_TOKEN");
  auto described = update_project_secret("alpha", secret_input("API_TOKEN", std::nullopt));
  ASSERT_TRUE(described) << described.error().text;
  const auto after = row("API_TOKEN");
  EXPECT_EQ(after.description, std::nullopt);
  EXPECT_EQ(after.last_rotated_at, before.last_rotated_at);
  EXPECT_EQ(after.created_at, before.created_at);
  EXPECT_EQ(after.id, before.id);
  EXPECT_TRUE(after.has_stored_value);
  EXPECT_EQ(get_project_secret_value("alpha", "API_TOKEN")->value, "  tok en ");

  // With a value present, the same call replaces both the value and the description.
  auto rotated = update_project_secret("alpha", secret_input("API_TOKEN", "second", "again"));
  ASSERT_TRUE(rotated) << rotated.error().text;
  EXPECT_EQ(rotated->secrets.front().description, "again");
  EXPECT_EQ(get_project_secret_value("alpha", "API_TOKEN")->value, "second");

  auto deleted = delete_project_secret("alpha", "api_token");
  ASSERT_TRUE(deleted) << deleted.error().text;
  EXPECT_TRUE(deleted->secrets.empty());
  EXPECT_FALSE(store.get_value(project_secret_service, accounts("API_TOKEN")[0])->has_value());
  // A second delete is an error rather than a silent success, and the message carries the
  // normalized key.
  EXPECT_EQ(delete_project_secret("alpha", "API_TOKEN").error().text, "Project secret API_TOKEN was not found.");
}

TEST_F(ProjectSecretsTest, RefusalsLeaveTheDatabaseAndTheStoreAsTheyWere) {
  ASSERT_TRUE(create_project_secret("alpha", secret_input("TOKEN", "one")));
  const auto stored_file = platform::file_secret_store_path(root_);
  const auto file_before =
      platform::FileProjectSecretStore(stored_file).get_value(project_secret_service, accounts("TOKEN")[0]);

  using core::FailureCode;
  // The calls are wrapped in functions so that they run one by one in the loop, each with its
  // message and code checked right after it.
  struct Case {
    std::function<core::Outcome<records::ProjectSecretsState>()> call;
    std::string message;
    FailureCode code;
  };
  // "token" conflicts because it normalizes to the existing TOKEN. "\n\r\n" is nothing but line
  // breaks, so it counts as no value, just like an absent one. Slugs, unlike keys, are not
  // trimmed: " alpha" is unknown, and its space shows up as the double space in the message.
  const std::vector<Case> cases = {
      {[] { return create_project_secret("alpha", secret_input("token", "two")); },
       "Project secret TOKEN already exists.", FailureCode::conflict},
      {[] { return create_project_secret("alpha", secret_input("OTHER", "\n\r\n")); },
       "Secret value is required when creating a project secret.", FailureCode::invalid},
      {[] { return create_project_secret("alpha", secret_input("OTHER", std::nullopt)); },
       "Secret value is required when creating a project secret.", FailureCode::invalid},
      {[] { return update_project_secret("alpha", secret_input("OTHER", "v")); }, "Project secret OTHER was not found.",
       FailureCode::not_found},
      {[] { return create_project_secret("nope", secret_input("OTHER", "v")); }, "Project slug nope was not found",
       FailureCode::not_found},
      {[] { return create_project_secret("alpha", secret_input("path", "v")); },
       "Secret key PATH uses a reserved name or prefix.", FailureCode::invalid},
      {[] { return get_project_secrets(" alpha"); }, "Project slug  alpha was not found", FailureCode::not_found},
  };
  for (const auto& [call, message, code] : cases) {
    auto result = call();
    ASSERT_FALSE(result) << message;
    EXPECT_EQ(result.error().text, message);
    EXPECT_EQ(result.error().code, code) << message;
  }
  // One row means no refused create left metadata behind, and the value below must still be "one"
  // although a refused call offered "two".
  EXPECT_EQ(load_project_secret_metadata(db_, "project-alpha")->size(), 1u);
  EXPECT_EQ(get_project_secret_value("alpha", "TOKEN")->value, "one");
  EXPECT_EQ(*file_before, "one");
  EXPECT_EQ(get_project_secret_value("alpha", "OTHER").error().text,
            "Project secret OTHER was not found in project alpha.");
}

TEST_F(ProjectSecretsTest, AValueTheStoreNoLongerHoldsIsMissingUntilWrittenAgain) {
  ASSERT_TRUE(create_project_secret("alpha", secret_input("TOKEN", "one")));
  auto store = file_store();
  // Removes the value behind the functions' back, so the metadata row still claims one is stored.
  ASSERT_TRUE(store.delete_value(project_secret_service, accounts("TOKEN")[0]));
  EXPECT_EQ(listed().secrets.front().value_state, "ready");  // the listing shows what was last learned

  // The read is what discovers the loss. It fails and also records it, which is why the next
  // listing changes from ready to missing_value.
  auto missing = get_project_secret_value("alpha", "TOKEN");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "Project secret TOKEN is missing a stored value.");
  EXPECT_EQ(listed().secrets.front().value_state, "missing_value");

  // A value still under the legacy account is found and returned as it is, without being copied.
  ASSERT_TRUE(store.set_value(project_secret_service, accounts("TOKEN")[1], "legacy"));
  // A successful read corrects the record too: the recorded missing state does not stop the
  // lookup, and the listing returns to ready.
  EXPECT_EQ(get_project_secret_value("alpha", "TOKEN")->value, "legacy");
  EXPECT_EQ(listed().secrets.front().value_state, "ready");
  EXPECT_FALSE(store.get_value(project_secret_service, accounts("TOKEN")[0])->has_value());

  // Deleting removes both forms.
  ASSERT_TRUE(delete_project_secret("alpha", "TOKEN"));
  EXPECT_FALSE(store.get_value(project_secret_service, accounts("TOKEN")[1])->has_value());
}

TEST_F(ProjectSecretsTest, AnUnusableStoreShowsInTheListingAndChangesNothing) {
  SecurityStub stub;
  ASSERT_TRUE(stub.found());
  // Both secrets are stored while the store still works, so the failures below have rows and
  // values to act on.
  ASSERT_TRUE(create_project_secret("alpha", secret_input("A_KEY", "a")));
  ASSERT_TRUE(create_project_secret("alpha", secret_input("B_KEY", "b")));

  stub.set_mode("locked");
  // The store's message must come through unchanged in the availability, in each secret and in the
  // error of each refused call.
  const std::string locked = "security: SecKeychainItemCopyContent: User interaction is not allowed.";
  auto state = listed();
  EXPECT_EQ(state.availability, (records::ProjectSecretsAvailability{"locked", locked}));
  ASSERT_EQ(state.secrets.size(), 2u);
  // A failure of the whole store overrides the state of each secret in the listing, while the rows
  // themselves stay as they were.
  for (const auto& secret : state.secrets) {
    EXPECT_EQ(secret.value_state, "store_locked");
    EXPECT_EQ(secret.value_state_message, locked);
  }
  EXPECT_EQ(create_project_secret("alpha", secret_input("C_KEY", "c")).error().text, locked);
  EXPECT_EQ(delete_project_secret("alpha", "A_KEY").error().text, locked);
  EXPECT_EQ(get_project_secret_value("alpha", "A_KEY").error().text, locked);
  // Still two: the refused create added no C_KEY row and the refused delete kept A_KEY.
  EXPECT_EQ(load_project_secret_metadata(db_, "project-alpha")->size(), 2u);
  EXPECT_TRUE(row("A_KEY").has_stored_value);  // a failing store says nothing about the value

  // Cleanup does not stop at the first failure; it goes through the keys and returns one warning
  // for each, prefixed with the key.
  const auto warnings = cleanup_project_secrets_for_project_id(db_, root_, "project-alpha");
  EXPECT_EQ(warnings, (std::vector<std::string>{"A_KEY: " + locked, "B_KEY: " + locked}));

  stub.set_mode("hang");
  // A short limit keeps the hanging call from stalling the test, and its number reappears in the
  // expected message.
  stub.env().set("TESSELLAR_PROJECT_SECRET_STORE_TIMEOUT_MS", "200");
  state = listed();
  // A timeout is reported as error, not locked, and the secrets follow with store_error.
  EXPECT_EQ(state.availability.status, "error");
  EXPECT_EQ(state.availability.message, "load a project secret from the secure store timed out after 200ms");
  EXPECT_EQ(state.secrets.front().value_state, "store_error");
  EXPECT_EQ(state.secrets.front().value_state_message, state.availability.message);

  stub.set_mode("");
  stub.env().unset("TESSELLAR_PROJECT_SECRET_STORE_TIMEOUT_MS");
  // The failed cleanup left the rows in place, as the listing after it shows, so a second run
  // still knows which values to remove.
  EXPECT_TRUE(cleanup_project_secrets_for_project_id(db_, root_, "project-alpha").empty());
  EXPECT_EQ(stub.items(), "");
  // Values never reached an argument list.
  EXPECT_EQ(stub.argv_log().find(" a\n"), std::string::npos);
}

TEST_F(ProjectSecretsTest, SearchKeepsTheListingOrderAndAppliesEveryCriterion) {
  // Created out of alphabetical order, so the sorted results below cannot come from insertion
  // order.
  ASSERT_TRUE(create_project_secret("alpha", secret_input("DEPLOY_KEY", "1", "Ready for deploys")));
  ASSERT_TRUE(create_project_secret("alpha", secret_input("API_TOKEN", "2", "  ")));
  ASSERT_TRUE(create_project_secret("alpha", secret_input("OTHER", "3")));
  exec("UPDATE project_secret_metadata SET has_stored_value = 0 WHERE secret_key = 'OTHER'");
  // Puts a blank description straight into the row, so the has_description filter must treat
  // stored blanks as no description.
  exec("UPDATE project_secret_metadata SET description = '  ' WHERE secret_key = 'API_TOKEN'");

  const auto keys = [&](const ProjectSecretMetadataFilter& filter) {
    auto state = search_project_secrets_with_connection(db_, "alpha", filter);
    EXPECT_TRUE(state) << state.error().text;
    std::vector<std::string> out;
    if (state) {
      for (const auto& secret : state->secrets) out.push_back(secret.secret_key);
    }
    return out;
  };
  using Keys = std::vector<std::string>;
  EXPECT_EQ(keys({}), (Keys{"API_TOKEN", "DEPLOY_KEY", "OTHER"}));
  EXPECT_EQ(keys({.has_description = false}), (Keys{"API_TOKEN", "OTHER"}));
  EXPECT_EQ(keys({.has_description = true}), (Keys{"DEPLOY_KEY"}));
  // The query is trimmed, ignores case and also looks at the value state: API_TOKEN matches only
  // because it is ready, DEPLOY_KEY also through its description, and OTHER drops out as
  // missing_value.
  EXPECT_EQ(keys({.query = " READY "}), (Keys{"API_TOKEN", "DEPLOY_KEY"}));
  EXPECT_EQ(keys({.query = "token"}), (Keys{"API_TOKEN"}));
  EXPECT_EQ(keys({.value_state = "Missing_Value"}), (Keys{"OTHER"}));
  // Criteria are combined: the query alone gives two secrets, and the key, normalized first,
  // narrows them to one.
  EXPECT_EQ(keys({.query = "ready", .secret_key = " deploy_key "}), (Keys{"DEPLOY_KEY"}));
  // A blank query filters nothing, rather than matching nothing.
  EXPECT_EQ(keys({.query = "   "}), (Keys{"API_TOKEN", "DEPLOY_KEY", "OTHER"}));

  // A key that fails normalization makes the whole search fail instead of returning an empty list.
  auto reserved = search_project_secrets_with_connection(db_, "alpha", {.secret_key = "home"});
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error().text, "Secret key HOME uses a reserved name or prefix.");
  EXPECT_EQ(search_project_secrets_with_connection(db_, "nope", {}).error().text, "Project slug nope was not found");
}

TEST_F(ProjectSecretsTest, ProjectsAndStorageRootsDoNotShareValues) {
  add_project("project-beta", "beta", "BET");
  ASSERT_TRUE(create_project_secret("alpha", secret_input("TOKEN", "alpha value")));
  ASSERT_TRUE(create_project_secret("beta", secret_input("TOKEN", "beta value")));
  EXPECT_EQ(get_project_secret_value("beta", "TOKEN")->value, "beta value");
  EXPECT_EQ(get_project_secret_value("alpha", "TOKEN")->value, "alpha value");

  // The same root written with a trailing slash is another root, and finds nothing.
  ::setenv("TESSELLAR_STORAGE_ROOT", (root_.string() + "/").c_str(), 1);
  // The error is a missing value, not an unknown secret: the metadata row is found, but the
  // account built from the differently written root holds nothing.
  EXPECT_EQ(get_project_secret_value("alpha", "TOKEN").error().text, "Project secret TOKEN is missing a stored value.");
  ::setenv("TESSELLAR_STORAGE_ROOT", root_.c_str(), 1);

  // Cleanup has to come before the project is deleted, because it works from the project's
  // metadata, which is gone afterwards.
  EXPECT_TRUE(cleanup_project_secrets_for_project_id(db_, root_, "project-beta").empty());
  exec("DELETE FROM projects WHERE id = 'project-beta'");
  EXPECT_TRUE(load_project_secret_metadata(db_, "project-beta")->empty());
  // The account is built directly here because the accounts helper is fixed to project-alpha.
  EXPECT_FALSE(file_store()
                   .get_value(project_secret_service, platform::secure_store_account(root_, "project-beta", "TOKEN"))
                   ->has_value());
  EXPECT_EQ(get_project_secret_value("alpha", "TOKEN")->value, "alpha value");
}

TEST_F(ProjectSecretsTest, TheTestSwitchAddsTheStoreCountersToEachListing) {
  EXPECT_TRUE(listed().secrets.empty());
  EXPECT_EQ(listed().availability.status, "available");

  env_.set("TESSELLAR_DESKTOP_E2E", "1");
  const auto first = listed();
  const auto second = listed();
  ASSERT_TRUE(first.debug_stats && second.debug_stats);
  // Compares the two listings instead of expecting a fixed count, so earlier probes do not matter;
  // one listing adds exactly one probe.
  EXPECT_EQ(second.debug_stats->get()["probeAccessCalls"].get<std::uint64_t>(),
            first.debug_stats->get()["probeAccessCalls"].get<std::uint64_t>() + 1);
  EXPECT_EQ(first.debug_stats->get()["backend"], "file");
  EXPECT_NE(json::to_text(first).find("\"debugStats\":{"), std::string::npos);
}

TEST_F(ProjectSecretsTest, FallingBackToTheFileStoreIsWarnedAboutOnceInTheAppLog) {
  env_.unset("TESSELLAR_SECRET_STORE");
  // A session bus can be found by this address or by a socket under XDG_RUNTIME_DIR. Clearing one
  // and pointing the other at the test root leaves the file store as the fallback.
  env_.unset("DBUS_SESSION_BUS_ADDRESS");
  env_.set("XDG_RUNTIME_DIR", root_.string());
  // Create and read both go through the store, so the count of one below shows that later uses do
  // not repeat the warning.
  ASSERT_TRUE(create_project_secret("alpha", secret_input("TOKEN", "kept in the file")));
  EXPECT_EQ(get_project_secret_value("alpha", "TOKEN")->value, "kept in the file");

  auto entries = core::load_recent_runtime_log_entries(root_, 50);
  ASSERT_TRUE(entries) << entries.error().text;
  int warnings = 0;
  for (const auto& entry : *entries) {
    // Checked on each loaded entry, not just the warnings, since the value must not appear in the
    // log at all.
    EXPECT_EQ(entry.message.find("kept in the file"), std::string::npos);
    if (entry.target == "project.secrets.store") {
      ++warnings;
      EXPECT_EQ(entry.level, "warn");
      // The warning has to name the file where the values are now kept.
      EXPECT_NE(entry.message.find(platform::file_secret_store_path(root_).string()), std::string::npos);
    }
  }
  EXPECT_EQ(warnings, 1);
}

}  // namespace
}  // namespace tessellar::projects
