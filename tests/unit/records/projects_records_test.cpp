/*
 * Checks how project, repository, secret and note records are written to JSON and read back, and
 * how bad input is refused. Output tests separate absent values written as null from keys left out
 * entirely. Input tests run the same kind of text through three helpers whose messages differ: a
 * payload refusal gives the bare reason, a text refusal adds line and column, and a body refusal
 * also puts the field path in front. On success the refusal helpers return `<read>`, which lets
 * accepted and refused input share one comparison.
 */
#include "json/tree_text.hpp"
#include "records/projects.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "json/api.hpp"
#include "json/record.hpp"
#include "unit/records/record_cases.hpp"

namespace projects_test {
// A note request body holds its locations under their own keys, so errors carry those paths.
struct NoteCopyBody {
  tessellar::records::NoteLocation source;
  tessellar::records::NoteLocation destination;

  static constexpr std::string_view json_name = "NoteCopyBody";
  static constexpr auto json_fields() {
    // Both keys are required, and their order is the order in which an array form would be read.
    // The key names also become the path prefixes in body errors, such as `destination.scope`.
    return tessellar::json::FieldList{tessellar::json::field("source", &NoteCopyBody::source),
                                      tessellar::json::field("destination", &NoteCopyBody::destination)};
  }
};
}  // namespace projects_test

TESSELLAR_JSON_RECORD(projects_test::NoteCopyBody);

namespace {

using namespace tessellar;
using tessellar::testing::body_refusal;
using tessellar::testing::check_generic_cases;
using tessellar::testing::payload_refusal;
using tessellar::testing::text_refusal;

// The values are matched by position. The AbsentValues test below clears the source path and kind
// ("/src/web" and "local") and changes the mode, so these three need to start out filled.
records::RepositoryRecord sample_repository() {
  return {"repo-1",
          "project-1",
          "web",
          "Web",
          "/root/projects/demo/repositories/web/repository",
          "/src/web",
          "local",
          "existing",
          "main",
          "2026-05-10T08:15:30.123+00:00",
          "2026-05-10T09:00:00+00:00"};
}

// Only the key varies; each secret made here shares the same id, so tests that use several have to
// tell them apart by `secret_key`.
records::ProjectSecretMetadata sample_secret(std::string key) {
  return {"project-secret-1",
          "project-1",
          "demo",
          std::move(key),
          "token for CI",
          "2026-05-10T08:15:30+00:00",
          "2026-05-10T08:15:30+00:00",
          "2026-05-10T08:15:30+00:00",
          "ready",
          std::nullopt};
}

TEST(ProjectRecords, GenericCases) {
  check_generic_cases(records::ProjectSummary{"project-1", "demo", "Demo", "d", "DEM", "repo-1",
                                              "2026-05-10T08:15:30+00:00", "2026-05-10T08:15:31+00:00"});
  check_generic_cases(sample_repository());
  check_generic_cases(records::ProjectDetail{
      "project-1", "demo", "Demo", std::nullopt, "DEM", std::nullopt, {sample_repository()}, "a", "b"});
  check_generic_cases(records::ProjectUpsertInput{"Alpha", "first", "ALP"});
  check_generic_cases(records::RepositoryUpsertInput{"web", "/src/web", "main", "existing"});
  check_generic_cases(records::RepositoryRemoteInput{"git@host:web.git", "upstream"});
  check_generic_cases(records::ProjectSessionPromptSettings{
      "demo", "Work on {TASK.NUMBER}", "default", {{"{TASK.NUMBER}", "the task number"}}, "t"});
  check_generic_cases(records::SourceControlSettings{"{agent}", "{role}@example.com", "t"});
  check_generic_cases(records::ProjectSourceControlSettings{"demo", "{agent}", std::nullopt, "t"});
  check_generic_cases(records::ProjectTaskAutomationSettings{"demo", true, std::nullopt});
  check_generic_cases(records::ProjectWorkerOverlay{"demo", "role", "architect", "Be brief.", "t"});
  check_generic_cases(records::ProjectSecretsAvailability{"locked", "The keychain is locked."});
  check_generic_cases(sample_secret("API_TOKEN"));
  check_generic_cases(records::ProjectSecretsState{
      "demo",
      {"available", std::nullopt},
      {sample_secret("A")},
      json::JsonValue(json::parse_tree(R"({"backend":"security-cli","getValueCalls":2})"))});
  // Two secrets at page 1 with a page size of 1 leave one for a further page, so the checks see a
  // result whose `nextPage` is filled in.
  check_generic_cases(records::make_project_secret_metadata_paged_result(
      "demo", {"available", std::nullopt}, {sample_secret("A"), sample_secret("B")}, 1, 1, false));
  check_generic_cases(records::ProjectSecretValueResult{"demo", "API_TOKEN", "s3cret"});
  check_generic_cases(records::NoteLocation{"repository", "repo-1", "guides/setup.md"});
  check_generic_cases(records::NoteDetail{{"project", std::nullopt, "a.md"}, "# A\n", true});
  // The children list is created empty rather than left as nullopt, because the push_back on the
  // next line goes through the optional and needs a list to be there.
  records::NoteTreeNode dir{"directory", "guides", "guides", std::vector<records::NoteTreeNode>{}};
  dir.children->push_back({"note", "a.md", "guides/a.md", std::nullopt});
  // A node holds a list of nodes of its own type, so this takes the checks through one level of
  // nesting.
  check_generic_cases(dir);
  check_generic_cases(records::NotesRoot{"repository", "repo-1", "Web", true, {dir}});
  check_generic_cases(records::NotesTree{"project-1", {{"project", std::nullopt, "Project", false, {}}}});
}

TEST(ProjectRecords, AbsentValuesAreWrittenAsNullOrLeftOutWhereTheRecordSaysSo) {
  const records::ProjectSummary bare{"project-1", "demo", "Demo", std::nullopt, "DEM", std::nullopt, "a", "b"};
  EXPECT_EQ(json::to_text(bare),
            R"({"id":"project-1","slug":"demo","name":"Demo","description":null,"taskPrefix":"DEM",)"
            R"("defaultRepositoryId":null,"createdAt":"a","updatedAt":"b"})");

  // Clearing two optional fields of a filled record shows that both keys stay in the text as null,
  // side by side and ahead of `mode`.
  records::RepositoryRecord fresh = sample_repository();
  fresh.source_path.reset();
  fresh.source_kind.reset();
  fresh.mode = "new";
  EXPECT_NE(json::to_text(fresh).find(R"("sourcePath":null,"sourceKind":null,"mode":"new")"), std::string::npos)
      << json::to_text(fresh);

  // A note has no `children` key; an empty directory has an empty list.
  const records::NoteTreeNode note{"note", "a.md", "a.md", std::nullopt};
  const records::NoteTreeNode empty_dir{"directory", "d", "d", std::vector<records::NoteTreeNode>{}};
  EXPECT_EQ(json::to_text(note), R"({"kind":"note","name":"a.md","path":"a.md"})");
  EXPECT_EQ(json::to_text(empty_dir), R"({"kind":"directory","name":"d","path":"d","children":[]})");
  // The in-memory value has to leave out `children` just as the text does; the two are produced by
  // separate calls.
  EXPECT_EQ(json::to_value(note).get().dump(), R"({"kind":"note","name":"a.md","path":"a.md"})");

  // `debugStats` is there only when the store counts its calls.
  records::ProjectSecretsState state{"demo", {"locked", "locked"}, {}, std::nullopt};
  EXPECT_EQ(json::to_text(state),
            R"({"projectSlug":"demo","availability":{"status":"locked","message":"locked"},"secrets":[]})");
  EXPECT_FALSE(json::to_value(state).get().contains("debugStats"));
}

TEST(ProjectRecords, SecretPagesAreCutLikeToolPages) {
  std::vector<records::ProjectSecretMetadata> all;
  for (const char* key : {"A", "B", "C"}) all.push_back(sample_secret(key));
  const auto page =
      records::make_project_secret_metadata_paged_result("demo", {"available", std::nullopt}, all, 2, 2, false);
  // Page 2 at two per page starts after the first two entries, so only "C" is left. `total_count`
  // still counts all three, and there is no next page because the list is used up.
  ASSERT_EQ(page.items.size(), 1u);
  EXPECT_EQ(page.items[0].secret_key, "C");
  EXPECT_EQ(page.total_count, 3);
  EXPECT_EQ(page.returned_count, 1);
  EXPECT_FALSE(page.has_more);
  EXPECT_EQ(page.next_page, std::nullopt);
  const auto counts =
      records::make_project_secret_metadata_paged_result("demo", {"available", std::nullopt}, all, 1, 2, true);
  // With the last argument true the items are left out, but paging is worked out as if they were
  // there: page 1 at two per page covers two of three, so more remain and the next page is 2.
  EXPECT_TRUE(counts.items.empty());
  EXPECT_TRUE(counts.has_more);
  EXPECT_EQ(counts.next_page, 2);
  // The bridge returns it as an in-memory value: keys sorted.
  const auto keys = json::to_value(counts).get();
  // Names are collected in the order the value yields them, and the comparison is between vectors,
  // so both the set of keys and their sorted order are pinned.
  std::vector<std::string> names;
  for (const auto& [key, value] : keys.items()) names.push_back(key);
  EXPECT_EQ(names, (std::vector<std::string>{"availability", "hasMore", "items", "nextPage", "page", "pageSize",
                                             "projectSlug", "returnedCount", "totalCount"}));
}

TEST(ProjectInputs, ReadTheirKeysAndRefuseWhatIsMissing) {
  struct Case {
    const char* input;
    const char* error;  // nullptr: read
  };
  // Reading checks shape, not content: an empty name and a lower-case prefix are accepted. Keys
  // are case-sensitive, so `Name` counts as missing. When both required keys are absent, `name` is
  // the one reported. The array form needs all three places, with null for an absent description.
  const Case project[] = {
      {R"({"name":"Alpha","taskPrefix":"ALP"})", nullptr},
      {R"({"name":"","taskPrefix":"alpha-1"})", nullptr},
      {R"({"taskPrefix":"ALP"})", "missing field `name`"},
      {R"({"name":"Alpha"})", "missing field `taskPrefix`"},
      {R"({})", "missing field `name`"},
      {R"({"Name":"Alpha","taskPrefix":"ALP"})", "missing field `name`"},
      {R"(["Alpha",null,"ALP"])", nullptr},
      {R"(["Alpha","ALP"])", "invalid length 2, expected struct ProjectUpsertInput with 3 elements"},
      {R"("Alpha")", "invalid type: string \"Alpha\", expected struct ProjectUpsertInput"},
  };
  for (const auto& c : project) {
    SCOPED_TRACE(c.input);
    // Each input is read twice, first as a parsed tree and then as text. The reason must be the
    // same, but only the text read can add a line and column.
    EXPECT_EQ(payload_refusal<records::ProjectUpsertInput>(c.input), c.error ? c.error : "<read>");
    const std::string text = text_refusal<records::ProjectUpsertInput>(c.input);
    if (c.error)
      EXPECT_EQ(text.rfind(std::string(c.error) + " at line 1 column ", 0), 0u) << text;
    else
      EXPECT_EQ(text, "<read>");
  }
  const auto alpha = json::read_payload<records::ProjectUpsertInput>(json::parse_tree(R"({"name":"Alpha",
      "taskPrefix":"ALP","description":null})"));
  ASSERT_TRUE(alpha);
  // An explicit null and a missing key both read as no description.
  EXPECT_EQ(alpha->description, std::nullopt);

  // The first entry is for the remote input and the rest are for the secret input. The loop below
  // starts at index 1 for that reason, so a new remote case can't simply be added to the list.
  const Case other[] = {
      {R"({"remoteName":"upstream"})", "missing field `remoteUrl`"},
      {R"({"secretKey":5})", "invalid type: integer `5`, expected a string"},
      {R"({"secretKey":"K","value":5})", "invalid type: integer `5`, expected a string"},
      {R"({})", "missing field `secretKey`"},
  };
  EXPECT_EQ(payload_refusal<records::RepositoryRemoteInput>(other[0].input), other[0].error);
  for (std::size_t i = 1; i < std::size(other); ++i)
    EXPECT_EQ(payload_refusal<records::ProjectSecretUpsertInput>(other[i].input), other[i].error) << other[i].input;

  // The address is required but may be empty, and a null remote name reads the same as an absent
  // one.
  const auto remote = json::read_text<records::RepositoryRemoteInput>(R"({"remoteUrl":"","remoteName":null})");
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->remote_name, std::nullopt);
  const auto secret = json::read_text<records::ProjectSecretUpsertInput>(R"({"secretKey":"K","value":null})");
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->value, std::nullopt);
  // The description key isn't in the input at all, while the value was given as null; both end up
  // unset.
  EXPECT_EQ(secret->description, std::nullopt);
}

TEST(ProjectInputs, ASecretInputNeverWritesItsValue) {
  // The array gives the description before the value, the order the record is written in, so both
  // inputs describe the same secret.
  for (const char* input :
       {R"({"secretKey":"API_TOKEN","value":"s3cret","description":"d"})", R"(["API_TOKEN","d","s3cret"])"}) {
    SCOPED_TRACE(input);
    const auto text = json::read_text<records::ProjectSecretUpsertInput>(input);
    const auto payload = json::read_payload<records::ProjectSecretUpsertInput>(json::parse_tree(input));
    ASSERT_TRUE(text && payload);
    EXPECT_EQ(*text, *payload);
    ASSERT_TRUE(text->value);
    // The outer `value` is the optional field and the inner one the string it wraps. The real
    // secret is available in memory after reading, and only writing replaces it.
    EXPECT_EQ(text->value->value, "s3cret");
    EXPECT_EQ(text->description, "d");
    // The output can't be used to store or copy this record, because a value that is set is
    // written as the fixed text `[redacted]`.
    EXPECT_EQ(json::to_text(*text), R"({"secretKey":"API_TOKEN","description":"d","value":"[redacted]"})");
    // Searching the whole dump, not just the `value` key, would also catch the secret turning up
    // under some other key.
    EXPECT_EQ(json::to_value(*text).get().dump().find("s3cret"), std::string::npos);
  }
  EXPECT_EQ(payload_refusal<records::ProjectSecretUpsertInput>(R"(["K"])"),
            "invalid length 1, expected struct ProjectSecretUpsertInput with 3 elements");
}

TEST(ProjectInputs, RepositoryArrayFormFollowsTheDeclaredOrder) {
  const auto repo = json::read_text<records::RepositoryUpsertInput>(R"(["web","existing","/src/web","main"])");
  ASSERT_TRUE(repo) << repo.error().message;
  // The struct's members and its JSON fields are in different orders: "existing" is second in the
  // array but fourth in the struct. An array caller depends on the JSON order, so changing that
  // order would assign values to other fields without an error.
  EXPECT_EQ(*repo, (records::RepositoryUpsertInput{"web", "/src/web", "main", "existing"}));
  EXPECT_EQ(payload_refusal<records::RepositoryUpsertInput>(R"(["web"])"),
            "invalid length 1, expected struct RepositoryUpsertInput with 4 elements");
  // In object form only the name is needed and the other three read as unset, whereas the array
  // form above refuses a lone name because of its length.
  const auto only_name = json::read_payload<records::RepositoryUpsertInput>(json::parse_tree(R"({"name":"web"})"));
  ASSERT_TRUE(only_name);
  EXPECT_EQ(*only_name, (records::RepositoryUpsertInput{"web", std::nullopt, std::nullopt, std::nullopt}));
}

TEST(ProjectInputs, NoteLocationsReportTheirPathInsideARequestBody) {
  struct Case {
    const char* body;
    const char* error;
  };
  // A missing field is reported against the object that lacks it, a wrong type against the field
  // itself. Columns point at the last character read: 29 is the brace closing `source`, 68 the
  // digit 1, and 21 the closing quote of "docs/a.md".
  const Case cases[] = {
      {R"({"source":{"scope":"project"},"destination":{"scope":"project","path":"b.md"}})",
       "source: missing field `path` at line 1 column 29"},
      {R"({"source":{"scope":"project","path":"a.md"},"destination":{"scope":1,"path":"b.md"}})",
       "destination.scope: invalid type: integer `1`, expected a string at line 1 column 68"},
      {R"({"source":"docs/a.md","destination":{"scope":"project","path":"b.md"}})",
       "source: invalid type: string \"docs/a.md\", expected struct NoteLocation at line 1 column 21"},
  };
  for (const auto& c : cases) EXPECT_EQ(body_refusal<projects_test::NoteCopyBody>(c.body), c.error);

  // Desktop arguments: a bad source is reported before the destination is looked at.
  EXPECT_EQ(payload_refusal<projects_test::NoteCopyBody>(R"({"source":{"path":"a.md"},"destination":{}})"),
            "missing field `scope`");
  // A null repository id is accepted and reads as unset.
  const auto located = json::read_payload<records::NoteLocation>(
      json::parse_tree(R"({"scope":"project","path":"docs/a.md","repositoryId":null})"));
  ASSERT_TRUE(located);
  EXPECT_EQ(located->repository_id, std::nullopt);
  EXPECT_EQ(payload_refusal<records::NoteLocation>(R"({"scope":"project","path":7})"),
            "invalid type: integer `7`, expected a string");
  // The scope is read as an ordinary string, so an unfamiliar one like "team" gets through here.
  // Code that depends on particular scopes has to check them itself.
  EXPECT_EQ(payload_refusal<records::NoteLocation>(R"({"scope":"team","path":"x"})"), "<read>");
}

}  // namespace
