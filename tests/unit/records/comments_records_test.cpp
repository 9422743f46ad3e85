/*
 * Pins how task comments, their file, DOM and diff anchors, and the comment inputs are read from
 * and written to JSON, and how anchors are rebuilt from stored columns. Small builders make the
 * samples. Accepted input goes mostly through read_everywhere, while text_refusal, payload_refusal
 * and body_refusal give the words each entrance uses to refuse, with without_position cutting off
 * the place where it is not the point. The centre is TaskCommentAnchor, a choice between a file
 * and a DOM body that the kind tag decides, in objects as in arrays.
 */
#include "json/tree_text.hpp"
#include "records/comments.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/api.hpp"
#include "unit/records/record_cases.hpp"

namespace {

using namespace tessellar;
using records::TaskCommentAnchor;
using records::TaskCommentDomAnchor;
using records::TaskCommentFileAnchor;
using records::TaskCommentInput;
using tessellar::testing::body_refusal;
using tessellar::testing::check_generic_cases;
using tessellar::testing::payload_refusal;
using tessellar::testing::read_everywhere;
using tessellar::testing::text_refusal;
using tessellar::testing::without_position;

// Sets the four required members and leaves columns, selected text, commit and the change flag
// unset, so these are written as null.
TaskCommentFileAnchor lines(std::string repository, std::string path, std::int64_t start, std::int64_t end) {
  TaskCommentFileAnchor file;
  file.repository_id = std::move(repository);
  file.relative_path = std::move(path);
  file.line_start = start;
  file.line_end = end;
  return file;
}

// Sets the three members an input cannot do without. The minimal JSON inputs further down are
// compared with its result.
TaskCommentInput comment_input(std::string author, std::string message, bool interrupt) {
  TaskCommentInput input;
  input.author = std::move(author);
  input.message = std::move(message);
  input.interrupt_agent = interrupt;
  return input;
}

// ---- samples ------------------------------------------------------------------------------------

TaskCommentFileAnchor full_file_anchor() {
  // The numbers are the two lines first and then the two columns. All four have integer types, so
  // an exchanged pair would compile and shift the anchor without a word.
  return {"repo-1", "src/main.cpp", 4, 9, 2, 7, "int x;", "abc123", true};
}

// The outer members are set by name and the two nested records by position, so a member added to
// the locator or snapshot must also find its place in the lists below.
TaskCommentDomAnchor full_dom_anchor() {
  TaskCommentDomAnchor dom;
  dom.browser_session_id = "browser-1";
  dom.url = "http://localhost:3000/settings";
  dom.page_title = "Settings";
  dom.dom_revision = 3;
  // The order is CSS path, XPath, role, accessible name, text snippet, test id and then the
  // ordinal path of tag and index pairs. The first six are optional strings that the compiler
  // cannot tell apart.
  dom.locator = {"main > button:nth-of-type(2)",
                 "/html/body/main/button[2]",
                 "button",
                 "Save",
                 "Save changes",
                 "save-button",
                 {{"html", 0}, {"body", 0}, {"button", 1}}};
  dom.snapshot = {"button",
                  "save",
                  {"primary", "wide"},
                  "Save changes",
                  {{"data-x", "1"}, {"type", "submit"}},
                  "<button id=\"save\">"};
  return dom;
}

records::TaskDiffCommentAnchor full_diff_anchor() {
  // The positions 1 to 4 all differ, so an exchange of two of them changes the record.
  return {"task_pr", "repo-1", "a.txt", "b.txt", "new", 1, 2, 3, 4, "base", "head"};
}

// Sets what a comment by a user needs and leaves the rest at its defaults. The text expected in
// the writing test repeats these values, and the tests for stored rows start from the same record,
// so changes here reach both.
records::TaskComment bare_comment() {
  records::TaskComment comment;
  comment.id = "task-comment-0123456789abcdef0123456789abcdef";
  comment.task_id = "task-1";
  comment.author = "Operator";
  comment.origin_type = "user";
  comment.message = "Looks good";
  comment.created_at = "2026-05-10T08:15:30+00:00";
  comment.updated_at = "2026-05-10T08:15:30+00:00";
  return comment;
}

records::TaskComment full_comment() {
  auto comment = bare_comment();
  comment.parent_comment_id = "task-comment-parent";
  comment.origin_id = "agent-1";
  comment.interrupt_agent = true;
  comment.repository_id = "repo-1";
  comment.relative_path = "src/main.cpp";
  comment.line_start = 4;
  comment.line_end = 9;
  comment.column_start = 2;
  comment.column_end = 7;
  comment.selected_text = "int x;";
  comment.anchor_commit_hash = "abc123";
  // A set false is not the same as an unset flag, which is written as null; bare_comment covers
  // the unset case.
  comment.anchor_has_uncommitted_changes = false;
  // The anchor is a DOM anchor although the flat columns above describe a file. The record does
  // not tie the two together, so nothing here makes them agree.
  comment.anchor = TaskCommentAnchor{full_dom_anchor()};
  comment.diff_anchor = full_diff_anchor();
  comment.active_assignment_read_at = "2026-05-10T09:00:00.5+00:00";
  return comment;
}

// The sixteen members stand in the order that the array form of the input uses, so the array tests
// below can be checked against this list. Unlike a stored comment, an input has no commit hash or
// change flag outside its anchor.
TaskCommentInput full_comment_input() {
  return {"Operator",
          "agent",
          "agent-1",
          "m",
          true,
          "task-comment-parent",
          "repo-1",
          "src/x",
          "/abs/src/x",
          1,
          2,
          3,
          4,
          "sel",
          TaskCommentAnchor{full_file_anchor()},
          full_diff_anchor()};
}

// ---- generic cases ------------------------------------------------------------------------------

TEST(CommentRecords, GenericCases) {
  check_generic_cases(full_file_anchor());
  // The index -1 is deliberate input for the checks: an ordinal is a plain integer without a lower
  // bound.
  check_generic_cases(records::TaskCommentDomAnchorOrdinalSegment{"li", -1});
  check_generic_cases(full_dom_anchor().locator);
  check_generic_cases(full_dom_anchor().snapshot);
  check_generic_cases(full_dom_anchor());
  check_generic_cases(full_diff_anchor());
  check_generic_cases(full_comment());
  // One comment holds one kind of anchor, so a second comment is needed to take the file body
  // through the same checks.
  auto file_comment = full_comment();
  file_comment.anchor = TaskCommentAnchor{full_file_anchor()};
  check_generic_cases(file_comment);
  check_generic_cases(
      records::TaskCommentReceipt{"c-1", "task-1", "a-1", "role", "role-1", "ri-1", "s-1", "t1", "t0", "t1"});
  // Goes through the helper and not through a list of values, so the total is the computed one:
  // three replies give 4.
  check_generic_cases(records::make_task_comment_delete_impact("c-1", "task-1", 3));
  check_generic_cases(
      records::BulkTaskCommentResult{{"a", "b"}, 2, {bare_comment(), full_comment()}, {{"b", "c-2", "boom"}}});
  // The label contains a dash outside ASCII, so the checks also meet text of more than one byte
  // per character.
  check_generic_cases(
      records::TaskCommentFileMentionCandidate{"repo-1", "Web", "web", "src/x.ts", "src/x.ts — Web", "$web:src/x.ts"});
  check_generic_cases(full_comment_input());
  check_generic_cases(records::TaskCommentUpdateInput{"edited"});
  check_generic_cases(records::BulkTaskCommentInput{{"a", "b"}, "Operator", "m", true, "agent", "agent-1"});
  check_generic_cases(records::MarkTaskCommentsReadInput{std::vector<std::string>{"c-1", "c-2"}});
  records::TaskCommentPage page;
  page.items = {full_comment()};
  page.total_count = 1;
  page.page = 1;
  page.page_size = 10;
  page.returned_count = 1;
  check_generic_cases(page);
}

// ---- writing ------------------------------------------------------------------------------------

TEST(TaskComment, WithoutAnchorsWritesEveryKeyWithNulls) {
  // An unset optional keeps its key and is written as null. Comparing the whole text also fixes
  // the order of the keys and rules out additional ones.
  EXPECT_EQ(json::to_text(bare_comment()),
            R"({"id":"task-comment-0123456789abcdef0123456789abcdef","taskId":"task-1","parentCommentId":null,)"
            R"("author":"Operator","originType":"user","originId":null,"message":"Looks good",)"
            R"("interruptAgent":false,"repositoryId":null,"relativePath":null,"lineStart":null,"lineEnd":null,)"
            R"("columnStart":null,"columnEnd":null,"selectedText":null,"anchorCommitHash":null,)"
            R"("anchorHasUncommittedChanges":null,"anchor":null,"diffAnchor":null,"activeAssignmentReadAt":null,)"
            R"("createdAt":"2026-05-10T08:15:30+00:00","updatedAt":"2026-05-10T08:15:30+00:00"})");
}

TEST(TaskCommentAnchor, WritesTheTagFirstThenTheBodyInItsOrder) {
  const auto file = lines("repo-1", "src/a.rs", 3, 5);
  EXPECT_EQ(json::to_text(TaskCommentAnchor{file}),
            R"({"kind":"file","repositoryId":"repo-1","relativePath":"src/a.rs","lineStart":3,"lineEnd":5,)"
            R"("columnStart":null,"columnEnd":null,"selectedText":null,"commitHash":null,)"
            R"("hasUncommittedChanges":null})");

  TaskCommentDomAnchor dom;
  dom.browser_session_id = "b-1";
  dom.url = "u";
  dom.snapshot.tag_name = "div";
  // The attributes go in as z, a and are expected as a, z: they are kept in name order and the
  // order of insertion is lost. The keys of the records keep the order of their declaration.
  dom.snapshot.attributes = {{"z", "1"}, {"a", "2"}};
  EXPECT_EQ(json::to_text(TaskCommentAnchor{dom}),
            R"({"kind":"dom","browserSessionId":"b-1","url":"u","pageTitle":null,"domRevision":0,)"
            R"("locator":{"cssPath":null,"xpath":null,"role":null,"accessibleName":null,"textSnippet":null,)"
            R"("testId":null,"ordinalPath":[]},"snapshot":{"tagName":"div","id":null,"classList":[],)"
            R"("textPreview":null,"attributes":{"a":"2","z":"1"},"outerHtmlSnippet":null}})");
  // The kind is not a member that a caller sets here; it follows from the body the anchor was
  // built with, so the two cannot disagree.
  EXPECT_EQ(TaskCommentAnchor{dom}.kind(), "dom");
  EXPECT_EQ(TaskCommentAnchor{file}.kind(), "file");
}

TEST(TaskComment, InMemoryValueSortsKeysInsideTheAnchorToo) {
  auto comment = bare_comment();
  comment.anchor = TaskCommentAnchor{lines("r", "p", 1, 1)};
  // The tree sorts its keys by name at each level, so kind is the fifth key here while it is the
  // first one in written text. Code that depends on the tag coming first has to use to_text.
  const auto tree = json::to_value(comment).get();
  std::vector<std::string> keys;
  for (const auto& [key, value] : tree["anchor"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"columnEnd", "columnStart", "commitHash", "hasUncommittedChanges", "kind",
                                            "lineEnd", "lineStart", "relativePath", "repositoryId", "selectedText"}));
}

// ---- the tagged anchor --------------------------------------------------------------------------

TEST(TaskCommentAnchor, TagMayStandAnywhereAndIsWrittenFirst) {
  const TaskCommentAnchor expected{lines("repo-1", "src/a.rs", 3, 5)};
  // The tag stands first, in the middle and last, so keys met before it have to be kept until the
  // body type is known. The fourth input adds url and locator, which belong to the other kind and
  // are skipped like unknown keys. In the array the tag comes first and the nine elements of the
  // file body follow.
  for (const char* text : {
           R"({"kind":"file","repositoryId":"repo-1","relativePath":"src/a.rs","lineStart":3,"lineEnd":5})",
           R"({"repositoryId":"repo-1","relativePath":"src/a.rs","kind":"file","lineStart":3,"lineEnd":5})",
           R"({"repositoryId":"repo-1","relativePath":"src/a.rs","lineStart":3,"lineEnd":5,"kind":"file"})",
           R"({"repositoryId":"repo-1","relativePath":"src/a.rs","lineStart":3,"lineEnd":5,"kind":"file",)"
           R"("columnStart":null,"url":"x","locator":{}})",
           R"(["file","repo-1","src/a.rs",3,5,null,null,null,null,null])",
       }) {
    SCOPED_TRACE(text);
    const auto anchor = read_everywhere<TaskCommentAnchor>(text);
    EXPECT_EQ(anchor, expected);
    // Reading does not preserve the place of the tag: each of these inputs is written back with
    // kind in front.
    EXPECT_EQ(json::to_text(anchor).rfind(R"({"kind":"file",)", 0), 0u);
  }
  // A "dom" anchor that also carries file keys is a DOM anchor.
  const auto dom = read_everywhere<TaskCommentAnchor>(
      R"({"repositoryId":"repo-1","kind":"dom","browserSessionId":"b","url":"u","domRevision":0,)"
      R"("locator":{},"snapshot":{"tagName":"div"}})");
  // Index 1 is the DOM body and index 0 the file body. The assertion stops the test before
  // std::get could throw on the wrong one.
  ASSERT_EQ(dom.value.index(), 1u);
  EXPECT_EQ(std::get<TaskCommentDomAnchor>(dom.value).snapshot.tag_name, "div");
}

TEST(TaskCommentAnchor, RefusesBadTagsWithTheReaderWords) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Tags are compared with their case, so File is unknown. An empty array has no tag and is
  // treated like an object without kind. The length in an array refusal counts the body without
  // the tag: ["file","repo-1"] reports 1, and twelve elements report 11 where 9 are expected.
  const Case cases[] = {
      {R"({"kind":"File","repositoryId":"r"})", "unknown variant `File`, expected `file` or `dom`"},
      {R"({"kind":"line"})", "unknown variant `line`, expected `file` or `dom`"},
      {R"({"kind":0})", "invalid type: integer `0`, expected variant identifier"},
      {R"({"kind":null})", "invalid type: null, expected variant identifier"},
      {R"({"repositoryId":"r","relativePath":"p","lineStart":1,"lineEnd":1})", "missing field `kind`"},
      {R"({"kind":"file","kind":"file","repositoryId":"r","relativePath":"p","lineStart":1,"lineEnd":1})",
       "duplicate field `kind`"},
      {R"([])", "missing field `kind`"},
      {R"("file")", "invalid type: string \"file\", expected internally tagged enum TaskCommentAnchor"},
      {R"(null)", "invalid type: null, expected internally tagged enum TaskCommentAnchor"},
      {R"({"kind":"file"})", "missing field `repositoryId`"},
      {R"({"kind":"file","repositoryId":null})", "invalid type: null, expected a string"},
      {R"({"kind":"file","repositoryId":"r","relativePath":"p","lineStart":1.0,"lineEnd":1})",
       "invalid type: floating point `1.0`, expected i64"},
      {R"(["file","repo-1"])", "invalid length 1, expected struct TaskCommentFileAnchor with 9 elements"},
      {R"(["file","r","p",1,2,null,null,null,null,null,null,null])",
       "invalid length 11, expected 9 elements in sequence"},
      {R"({"kind":"dom","browserSessionId":"b","url":"u","domRevision":0,"snapshot":{"tagName":"a"}})",
       "missing field `locator`"},
      {R"({"kind":"dom","browserSessionId":"b","url":"u","domRevision":0,"locator":{}})", "missing field `snapshot`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Where a position is given it differs from row to row, so it is cut off and one message per
    // row can serve both entrances.
    EXPECT_EQ(without_position(text_refusal<TaskCommentAnchor>(c.text)), c.message);
    // Desktop arguments and bridge payloads: the message alone. A parsed object holds each key once;
    // a numeric tag has its own test below.
    if (std::string(c.message) != "duplicate field `kind`" && std::string(c.text) != R"({"kind":0})") {
      EXPECT_EQ(payload_refusal<TaskCommentAnchor>(c.text), c.message);
    }
  }
  // A file anchor with only its tag, stored on its own, fails with no position at all.
  EXPECT_EQ(text_refusal<TaskCommentAnchor>(R"({"kind":"file"})"), "missing field `repositoryId`");
  // Odd but accepted: no range checks here.
  const auto odd = read_everywhere<TaskCommentAnchor>(
      R"({"kind":"file","repositoryId":"r","relativePath":"p","lineStart":-3,"lineEnd":-9,"columnStart":null})");
  // The end lies before the start and both are negative, yet the anchor is read. An explicit null
  // for columnStart gives the same result as leaving the key out.
  EXPECT_EQ(std::get<TaskCommentFileAnchor>(odd.value).line_end, -9);
  EXPECT_FALSE(std::get<TaskCommentFileAnchor>(odd.value).column_start.has_value());
}

// Only a time trigger's inner `kind` may name its variant by position; a comment anchor's tag is a name.
TEST(TaskCommentAnchor, PayloadRefusesANumberAsTag) {
  EXPECT_EQ(payload_refusal<TaskCommentAnchor>(R"({"kind":0})"),
            "invalid type: integer `0`, expected variant identifier");
  // The first element of the array form follows the same rule. 1 is the index of the DOM body
  // inside the anchor, but it does not select that body.
  EXPECT_EQ(payload_refusal<TaskCommentAnchor>(R"([1,"b","u",0,{},{"tagName":"a"}])"),
            "invalid type: integer `1`, expected variant identifier");
}

TEST(TaskCommentAnchor, InsideACommentBodyTagErrorsNameTheTagAndBodyErrorsTheAnchor) {
  // The outer object is left open on purpose: each case appends its anchor value and the closing
  // brace.
  const std::string head = R"({"author":"a","message":"m","interruptAgent":false,"anchor":)";
  // A bad tag is reported at its own key, so the path ends in anchor.kind. The columns are left
  // open in these checks, because each compares just the beginning of the message.
  const std::string tag_error = body_refusal<TaskCommentInput>(head + R"({"kind":"line"}})");
  EXPECT_EQ(tag_error.rfind("anchor.kind: unknown variant `line`, expected `file` or `dom` at line 1 column ", 0), 0u)
      << tag_error;
  // The tag is good and a key of the body is missing, so there is no key to point at and the path
  // stops at the anchor itself.
  const std::string body_error_text = body_refusal<TaskCommentInput>(head + R"({"kind":"file","repositoryId":"r"}})");
  EXPECT_EQ(body_error_text.rfind("anchor: missing field `relativePath` at line 1 column ", 0), 0u) << body_error_text;
  // An array has no key names, so the path gives the index of the tag, which is 0.
  const std::string array_tag = body_refusal<TaskCommentInput>(head + R"([7]})");
  EXPECT_EQ(array_tag.rfind("anchor[0]: invalid type: integer `7`, expected variant identifier at line 1 column ", 0),
            0u)
      << array_tag;
}

// ---- DOM anchor ---------------------------------------------------------------------------------

TEST(TaskCommentDomAnchor, MinimalAnchorReadsWithEmptyDefaultsAndWritesThemBack) {
  // Read as a bare DOM anchor, the input's kind is just an unknown key and is skipped. So is
  // browser_session_id in snake case, which must not replace the "b" given under the proper key.
  const auto dom = read_everywhere<TaskCommentDomAnchor>(
      R"({"kind":"dom","browserSessionId":"b","url":"u","pageTitle":null,"domRevision":0,"locator":{},)"
      R"("snapshot":{"tagName":"div"},"browser_session_id":"ignored"})");
  EXPECT_EQ(dom.browser_session_id, "b");
  EXPECT_FALSE(dom.page_title.has_value());
  // Every part of a locator may be missing, so an empty object equals a default one. The locator
  // key itself is required, as the table in the next test shows.
  EXPECT_EQ(dom.locator, records::TaskCommentDomAnchorLocator{});
  records::TaskCommentDomAnchorSnapshot div;
  div.tag_name = "div";
  EXPECT_EQ(dom.snapshot, div);
  // What the reader filled in is written out in full: null for unset texts, [] for the class list
  // and {} for the attributes.
  EXPECT_EQ(json::to_text(dom.snapshot),
            R"({"tagName":"div","id":null,"classList":[],"textPreview":null,"attributes":{},"outerHtmlSnippet":null})");
}

TEST(TaskCommentDomAnchor, KeepsTheRulesOfItsParts) {
  // A segment may be an object with its keys in either order or a [tag, index] array, and one list
  // may mix the two forms.
  const auto path = read_everywhere<records::TaskCommentDomAnchorLocator>(
      R"({"ordinalPath":[{"tag":"html","index":0},["body",0],{"index":-1,"tag":"ul"}]})");
  EXPECT_EQ(path.ordinal_path,
            (std::vector<records::TaskCommentDomAnchorOrdinalSegment>{{"html", 0}, {"body", 0}, {"ul", -1}}));
  // Six of seven elements are enough, because the ordinal path at the end has an empty default.
  // Five are refused in the table below, since the test id may be null but not absent in an array.
  const auto six = read_everywhere<records::TaskCommentDomAnchorLocator>(R"(["a","b",null,null,null,"t"])");
  EXPECT_EQ(six.test_id, "t");
  EXPECT_TRUE(six.ordinal_path.empty());
  // Attributes: kept in name order, the later of two equal names wins.
  const auto snapshot = json::read_text<records::TaskCommentDomAnchorSnapshot>(
      R"({"tagName":"a","attributes":{"z":"1","b":"2","z":"3"}})");
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  EXPECT_EQ(json::to_text(snapshot->attributes), R"({"b":"2","z":"3"})");

  struct Case {
    // A plain function pointer lets one table serve four record types. The lambdas below convert
    // to it because they capture nothing; a capture would stop the table from compiling.
    std::string (*read)(const std::string&);
    const char* text;
    const char* message;
  };
  const auto dom = [](const std::string& t) { return without_position(text_refusal<TaskCommentDomAnchor>(t)); };
  const auto locator = [](const std::string& t) {
    return without_position(text_refusal<records::TaskCommentDomAnchorLocator>(t));
  };
  const auto snap = [](const std::string& t) {
    return without_position(text_refusal<records::TaskCommentDomAnchorSnapshot>(t));
  };
  const auto segment = [](const std::string& t) {
    return without_position(text_refusal<records::TaskCommentDomAnchorOrdinalSegment>(t));
  };
  // In an array, members with a default are passed over when missing, and the refusal gives the
  // index of the first one without a default. For a snapshot, ["a",null] lacks the class list at
  // 2, which has a default, so the text preview at 3 is reported. With four elements the
  // attributes at 4 are passed over and 5 is reported. A repeated key is refused as soon as it is
  // met, before the missing keys count. Lists and maps may be absent but not null.
  const Case cases[] = {
      {dom, R"({"browser_session_id":"b","url":"u","domRevision":0,"locator":{},"snapshot":{"tagName":"a"}})",
       "missing field `browserSessionId`"},
      {dom, R"({"browserSessionId":"b","url":"u","domRevision":"12","locator":{},"snapshot":{"tagName":"a"}})",
       "invalid type: string \"12\", expected i64"},
      {dom, R"({"browserSessionId":"b","url":"u","domRevision":12.0,"locator":{},"snapshot":{"tagName":"a"}})",
       "invalid type: floating point `12.0`, expected i64"},
      {dom, R"({"browserSessionId":"b","url":"u","domRevision":null,"locator":{},"snapshot":{"tagName":"a"}})",
       "invalid type: null, expected i64"},
      {dom, R"({"browserSessionId":"b","url":"u","domRevision":0,"locator":null,"snapshot":{"tagName":"a"}})",
       "invalid type: null, expected struct TaskCommentDomAnchorLocator"},
      {dom, R"({"browserSessionId":"b","url":"u","domRevision":0,"locator":{},"snapshot":null})",
       "invalid type: null, expected struct TaskCommentDomAnchorSnapshot"},
      {dom, R"({"pageTitle":"a","pageTitle":"b"})", "duplicate field `pageTitle`"},
      {dom, R"(["b","u"])", "invalid length 2, expected struct TaskCommentDomAnchor with 6 elements"},
      {locator, R"({"ordinalPath":null})", "invalid type: null, expected a sequence"},
      {locator, R"({"ordinalPath":[],"ordinalPath":[]})", "duplicate field `ordinalPath`"},
      {locator, R"({"ordinalPath":["x"]})",
       "invalid type: string \"x\", expected struct TaskCommentDomAnchorOrdinalSegment"},
      {locator, R"(["a","b","c","d","e"])",
       "invalid length 5, expected struct TaskCommentDomAnchorLocator with 7 elements"},
      {snap, R"({"tagName":"a","classList":null})", "invalid type: null, expected a sequence"},
      {snap, R"({"tagName":"a","attributes":null})", "invalid type: null, expected a map"},
      {snap, R"({"tagName":"a","attributes":{"n":5}})", "invalid type: integer `5`, expected a string"},
      {snap, R"({"tagName":"a","attributes":{"n":null}})", "invalid type: null, expected a string"},
      {snap, R"([])", "invalid length 0, expected struct TaskCommentDomAnchorSnapshot with 6 elements"},
      {snap, R"(["a"])", "invalid length 1, expected struct TaskCommentDomAnchorSnapshot with 6 elements"},
      {snap, R"(["a",null])", "invalid length 3, expected struct TaskCommentDomAnchorSnapshot with 6 elements"},
      {snap, R"(["a",null,[]])", "invalid length 3, expected struct TaskCommentDomAnchorSnapshot with 6 elements"},
      {snap, R"(["a",null,[],null])", "invalid length 5, expected struct TaskCommentDomAnchorSnapshot with 6 elements"},
      {segment, R"({"tag":"a","tag":"b","index":0})", "duplicate field `tag`"},
      {segment, R"({})", "missing field `tag`"},
      {segment, R"({"tag":"a"})", "missing field `index`"},
      {segment, R"(["a"])", "invalid length 1, expected struct TaskCommentDomAnchorOrdinalSegment with 2 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.read(c.text), c.message);
  }
}

// ---- diff anchor --------------------------------------------------------------------------------

TEST(TaskDiffCommentAnchor, KindIsPlainTextAndOnlyThreeKeysAreRequired) {
  // The kind of a diff anchor is an ordinary string and chooses no body type, so the three
  // required keys give a complete record and the rest stays unset.
  const auto minimal =
      read_everywhere<records::TaskDiffCommentAnchor>(R"({"kind":"task_pr","repositoryId":"repo-1","side":"new"})");
  records::TaskDiffCommentAnchor expected;
  expected.kind = "task_pr";
  expected.repository_id = "repo-1";
  expected.side = "new";
  EXPECT_EQ(minimal, expected);
  // Here "file" does not lead to a file anchor, and "left" is accepted as a side. A line start
  // without an end is read as well, so code that uses a range has to deal with half of one.
  const auto odd = read_everywhere<records::TaskDiffCommentAnchor>(
      R"({"kind":"file","repositoryId":"r","side":"left","lineStart":3})");
  EXPECT_EQ(odd.kind, "file");
  EXPECT_EQ(odd.side, "left");
  EXPECT_EQ(payload_refusal<records::TaskDiffCommentAnchor>(R"({"kind":"task_pr","repositoryId":"r"})"),
            "missing field `side`");
  // Both kind and repositoryId are missing. The one declared first is named, whatever the input
  // contains.
  EXPECT_EQ(payload_refusal<records::TaskDiffCommentAnchor>(R"({"side":"old"})"), "missing field `kind`");
}

// ---- inputs -------------------------------------------------------------------------------------

TEST(TaskCommentInput, ReadsAndRefusesAsItsTableSays) {
  const auto minimal = read_everywhere<TaskCommentInput>(R"({"author":"a","message":"m","interruptAgent":false})");
  EXPECT_EQ(minimal, comment_input("a", "m", false));
  // A null anchor means the same as no anchor. An object, on the other hand, must carry its tag,
  // as a row of the table below shows.
  EXPECT_EQ(read_everywhere<TaskCommentInput>(
                R"({"author":"a","message":"m","interruptAgent":false,"anchor":null,"diffAnchor":null})"),
            minimal);
  // Empty author and message pass the reader, which asks for the keys and not for content.
  EXPECT_EQ(read_everywhere<TaskCommentInput>(R"({"author":"","message":"","interruptAgent":true})").author, "");
  const auto odd = read_everywhere<TaskCommentInput>(
      R"({"author":"a","message":"m","interruptAgent":true,"lineStart":-1,"columnEnd":0,)"
      R"("anchor":{"kind":"file","repositoryId":"r","relativePath":"p","lineStart":1,"lineEnd":1},)"
      R"("diffAnchor":{"kind":"task_pr","repositoryId":"r","side":"old"}})");
  EXPECT_EQ(odd.line_start, -1);
  EXPECT_EQ(odd.column_end, 0);
  EXPECT_TRUE(odd.anchor && odd.diff_anchor);

  // Arrays may stop after `interruptAgent`.
  EXPECT_EQ(read_everywhere<TaskCommentInput>(R"(["a",null,null,"m",true])"), comment_input("a", "m", true));
  // Eleven elements reach up to the line end: index 7 is the relative path, 8 is null, and 9 and
  // 10 are the two lines. The five that are left out, from the columns to the diff anchor, take
  // their defaults.
  const auto longer = read_everywhere<TaskCommentInput>(R"(["a","user","u-1","m",false,null,"repo","src/x",null,3,4])");
  EXPECT_EQ(longer.relative_path, "src/x");
  EXPECT_EQ(longer.line_end, 4);
  EXPECT_FALSE(longer.column_start.has_value());

  struct Case {
    const char* text;
    const char* message;
  };
  // The two origin members after the author have defaults in an array, so ["a"] passes over
  // indexes 1 and 2 and reports the message at 3, the same number as an array of three. With four
  // elements the interrupt flag at index 4 is missing. In objects the first missing key follows
  // the record's order, so an input with just interruptAgent names the author. The large number is
  // one above the i64 maximum and fails by value, not by type.
  const Case cases[] = {
      {R"({"author":"a","message":"m"})", "missing field `interruptAgent`"},
      {R"({})", "missing field `author`"},
      {R"({"interruptAgent":true})", "missing field `author`"},
      {R"({"author":"a","message":"m","interruptAgent":null})", "invalid type: null, expected a boolean"},
      {R"({"author":"a","message":"m","interruptAgent":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"author":"a","message":"m","interruptAgent":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"author":null,"message":"m","interruptAgent":true})", "invalid type: null, expected a string"},
      {R"({"author":"a","message":"m","interruptAgent":true,"lineStart":1.0})",
       "invalid type: floating point `1.0`, expected i64"},
      {R"({"author":"a","message":"m","interruptAgent":true,"lineStart":"12"})",
       "invalid type: string \"12\", expected i64"},
      {R"({"author":"a","message":"m","interruptAgent":true,"lineStart":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"author":"a","message":"m","interruptAgent":true,"anchor":{"repositoryId":"r"}})", "missing field `kind`"},
      {R"([])", "invalid length 0, expected struct TaskCommentInput with 16 elements"},
      {R"(["a"])", "invalid length 3, expected struct TaskCommentInput with 16 elements"},
      {R"(["a","user","u-1"])", "invalid length 3, expected struct TaskCommentInput with 16 elements"},
      {R"(["a","user","u-1","m"])", "invalid length 4, expected struct TaskCommentInput with 16 elements"},
      {R"(null)", "invalid type: null, expected struct TaskCommentInput"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(payload_refusal<TaskCommentInput>(c.text), c.message);
    EXPECT_EQ(without_position(text_refusal<TaskCommentInput>(c.text)), c.message);
  }
  // A repeated key can be seen in the text but not in a parsed tree, which holds each key once. So
  // this case stands outside the table, whose rows go through both entrances.
  EXPECT_EQ(without_position(text_refusal<TaskCommentInput>(
                R"({"author":"a","message":"m","interruptAgent":true,"lineStart":1,"lineStart":2})")),
            "duplicate field `lineStart`");
}

TEST(TaskCommentUpdateInput, ReadsOnlyTheMessage) {
  // An update cannot change the author: the key is unknown to this input and is skipped without an
  // error.
  EXPECT_EQ(read_everywhere<records::TaskCommentUpdateInput>(R"({"message":"edited","author":"x"})").message, "edited");
  EXPECT_EQ(without_position(text_refusal<records::TaskCommentUpdateInput>(R"({"message":"a","message":"b"})")),
            "duplicate field `message`");
  // The author is missing here too, but the repetition is met while the object is still being read
  // and so is reported first.
  EXPECT_EQ(without_position(text_refusal<TaskCommentInput>(R"({"message":"a","message":"b"})")),
            "duplicate field `message`");
  // An object or array without the message is refused; for a single member the wording changes to
  // "1 element".
  EXPECT_EQ(payload_refusal<records::TaskCommentUpdateInput>("[]"),
            "invalid length 0, expected struct TaskCommentUpdateInput with 1 element");
  EXPECT_EQ(payload_refusal<records::TaskCommentUpdateInput>(R"({"message":5})"),
            "invalid type: integer `5`, expected a string");
}

TEST(BulkTaskCommentInput, InterruptDefaultsToFalseButRefusesNull) {
  // The flag is not optional but has a default, so leaving it out gives false while null is a
  // value of the wrong type.
  const auto minimal =
      read_everywhere<records::BulkTaskCommentInput>(R"({"taskIds":["t1"],"author":"a","message":"m"})");
  EXPECT_EQ(minimal, [] {
    records::BulkTaskCommentInput input;
    input.task_ids = {"t1"};
    input.author = "a";
    input.message = "m";
    return input;
  }());
  // The three required members come first in the record, so an array may end after them and the
  // flag and the origin take their defaults.
  EXPECT_EQ(read_everywhere<records::BulkTaskCommentInput>(R"([["t1"],"a","m"])"), minimal);
  struct Case {
    const char* text;
    const char* message;
  };
  // An empty list of tasks is not refused: the rows that contain one complain about the missing
  // author or message. The reader also does not wrap a single id in a list, so "t1" alone is a
  // wrong type.
  const Case cases[] = {
      {R"({"taskIds":["t1"],"author":"a","message":"m","interruptAgent":null})",
       "invalid type: null, expected a boolean"},
      {R"({"author":"a","message":"m"})", "missing field `taskIds`"},
      {R"({"taskIds":[],"message":"m"})", "missing field `author`"},
      {R"({"taskIds":[],"author":"a"})", "missing field `message`"},
      {R"({"taskIds":"t1","author":"a","message":"m"})", "invalid type: string \"t1\", expected a sequence"},
      {R"([["t1"],"a"])", "invalid length 2, expected struct BulkTaskCommentInput with 6 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(payload_refusal<records::BulkTaskCommentInput>(c.text), c.message);
  }
}

TEST(MarkTaskCommentsReadInput, AnEmptyListIsNotAll) {
  using records::MarkTaskCommentsReadInput;
  // An unset list selects all comments. A missing key, a null and an array holding null all lead
  // to that state.
  EXPECT_TRUE(read_everywhere<MarkTaskCommentsReadInput>("{}").selects_all());
  EXPECT_TRUE(read_everywhere<MarkTaskCommentsReadInput>(R"({"commentIds":null})").selects_all());
  EXPECT_TRUE(read_everywhere<MarkTaskCommentsReadInput>("[null]").selects_all());
  // An empty list is set and selects nothing. Treating it like an unset one would turn "mark none"
  // into "mark all", so code must ask selects_all() and not test whether the list is empty.
  const auto empty = read_everywhere<MarkTaskCommentsReadInput>(R"({"commentIds":[]})");
  ASSERT_TRUE(empty.comment_ids.has_value());
  EXPECT_TRUE(empty.comment_ids->empty());
  EXPECT_FALSE(empty.selects_all());
  EXPECT_EQ(read_everywhere<MarkTaskCommentsReadInput>(R"([["c-1"]])").comment_ids, std::vector<std::string>{"c-1"});
  // A misspelt key is skipped like any unknown key and so reads as "all": the caller's care (see the record).
  EXPECT_TRUE(read_everywhere<MarkTaskCommentsReadInput>(R"({"commentId":["c-1"]})").selects_all());
  // The array form has to carry its element even though null would do, so [] is refused while {}
  // is accepted.
  EXPECT_EQ(payload_refusal<MarkTaskCommentsReadInput>("[]"),
            "invalid length 0, expected struct MarkTaskCommentsReadInput with 1 element");
  EXPECT_EQ(payload_refusal<MarkTaskCommentsReadInput>(R"({"commentIds":"c-1"})"),
            "invalid type: string \"c-1\", expected a sequence");
}

// ---- stored columns and helpers -----------------------------------------------------------------

TEST(TaskCommentRow, AnchorComesFromTheStoredTextElseFromTheFlatColumns) {
  // The row has a start line but no end line, and it starts from bare_comment, so its own anchor
  // member is unset.
  auto row = bare_comment();
  row.repository_id = "repo-1";
  row.relative_path = "src/a.rs";
  row.line_start = 12;
  row.anchor_commit_hash = "abc";
  row.anchor_has_uncommitted_changes = true;
  // The result has two layers: the outer one tells an error from success, and the inner one tells
  // whether there is an anchor at all. That is why the value is reached with two dereferences.
  const auto flat = records::task_comment_anchor_from_row(std::nullopt, row);
  ASSERT_TRUE(flat.has_value()) << flat.error();
  ASSERT_TRUE(flat->has_value());
  // Without a stored end line the start line serves for both, so 12 becomes the range 12 to 12.
  // The commit and the change flag come from the anchor_ columns of the row.
  auto expected = lines("repo-1", "src/a.rs", 12, 12);
  expected.commit_hash = "abc";
  expected.has_uncommitted_changes = true;
  EXPECT_EQ(**flat, TaskCommentAnchor{expected});

  // The row still holds usable file columns, so getting the DOM anchor back shows that the stored
  // text takes precedence.
  const std::string stored = json::to_text(TaskCommentAnchor{full_dom_anchor()});
  const auto typed = records::task_comment_anchor_from_row(stored, row);
  ASSERT_TRUE(typed.has_value()) << typed.error();
  EXPECT_EQ(**typed, TaskCommentAnchor{full_dom_anchor()});

  // Stored text that cannot be read is an error. There is no fallback to the flat columns,
  // although this row alone would give an anchor.
  const auto broken = records::task_comment_anchor_from_row(std::string(R"({"kind":"file"})"), row);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), "missing field `repositoryId`");

  // Each pass clears one column through a pointer to member; both members have the same type,
  // which the list needs. Without a repository or a path there is no anchor, and that is a success
  // with an empty value, not an error.
  for (auto drop : {&records::TaskComment::repository_id, &records::TaskComment::relative_path}) {
    auto partial = row;
    partial.*drop = std::nullopt;
    const auto none = records::task_comment_anchor_from_row(std::nullopt, partial);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
  }
  // An end line cannot stand in for a missing start line, although a start line can supply a
  // missing end.
  auto no_line = row;
  no_line.line_start = std::nullopt;
  no_line.line_end = 3;
  EXPECT_FALSE(records::task_comment_anchor_from_row(std::nullopt, no_line)->has_value());
}

TEST(TaskCommentRow, StoredDiffAndSelectedAnchorsReadBackOrSayWhy) {
  // A column without a value and one with nothing but white space both mean that there is no
  // anchor, so blank text never reaches the parser as an error.
  for (const std::optional<std::string>& none : {std::optional<std::string>{}, std::optional<std::string>{" \n\t"}}) {
    const auto read = records::read_stored_diff_anchor(none);
    ASSERT_TRUE(read.has_value());
    EXPECT_FALSE(read->has_value());
  }
  const auto diff = records::read_stored_diff_anchor(json::to_text(full_diff_anchor()));
  ASSERT_TRUE(diff.has_value()) << diff.error();
  EXPECT_EQ(**diff, full_diff_anchor());
  // repositoryId and side are both missing, and the first in the record's order is named. The gap
  // is noticed at the closing brace, the last of the 18 characters, hence column 18. The prefix
  // says which column's text was at fault.
  const auto bad_diff = records::read_stored_diff_anchor(std::string(R"({"kind":"task_pr"})"));
  ASSERT_FALSE(bad_diff.has_value());
  EXPECT_EQ(bad_diff.error(),
            "Unable to deserialize diff anchor metadata: missing field `repositoryId` at line 1 column 18");

  EXPECT_FALSE(records::read_stored_selected_anchor(std::nullopt)->has_value());
  // This column holds the bare DOM anchor without a kind tag, unlike the anchor text of a comment,
  // which is written through TaskCommentAnchor.
  const auto selected = records::read_stored_selected_anchor(json::to_text(full_dom_anchor()));
  ASSERT_TRUE(selected.has_value()) << selected.error();
  EXPECT_EQ(**selected, full_dom_anchor());
  // An object that is cut off fails in the parser itself. Its words are left open, and the check
  // covers the prefix in front of them.
  const auto bad_selected = records::read_stored_selected_anchor(std::string("{"));
  ASSERT_FALSE(bad_selected.has_value());
  EXPECT_EQ(bad_selected.error().rfind("Unable to parse selected browser anchor: ", 0), 0u);
}

TEST(TaskCommentDeleteImpact, CountsTheCommentWithItsReplies) {
  // The last number is the replies plus the comment itself: 3 gives 4, and a comment without
  // replies still gives 1. The two counts before it are 0 in both cases.
  EXPECT_EQ(records::make_task_comment_delete_impact("c", "t", 3),
            (records::TaskCommentDeleteImpact{"c", "t", 3, 0, 0, 4}));
  EXPECT_EQ(records::make_task_comment_delete_impact("c", "t", 0),
            (records::TaskCommentDeleteImpact{"c", "t", 0, 0, 0, 1}));
}

}  // namespace
