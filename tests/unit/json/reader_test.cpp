/*
 * Runs JSON documents through the readers and records through the writers, and compares results
 * and error messages exactly. read_text takes a whole document and reports line and column;
 * read_body adds the path to the failing value and stops after the first value; read_payload works
 * on an already parsed tree and reports neither. Small helpers turn each result into a string, so
 * tables can pair an input with its message. The tests share the records declared first, and many
 * expected strings depend on their field order and count. The last tests compare string decoding,
 * UTF-8 checks and random documents with a reference parser or a table, using fixed seeds.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "json/tree_text.hpp"
#include "json/writer.hpp"

namespace json = tessellar::json;

namespace {

// Three enums of three, two and one names exist because the unknown-variant message changes with
// the count: "one of" a list, two names joined by "or", or a single name. Names follow enumerator
// order.
enum class Level { low, high, urgent };
constexpr auto json_enum_names(Level) {
  return std::array<std::string_view, 3>{"low", "high", "urgent"};
}
enum class Pair { left, right };
constexpr auto json_enum_names(Pair) {
  return std::array<std::string_view, 2>{"left", "right"};
}
enum class Single { only };
constexpr auto json_enum_names(Single) {
  return std::array<std::string_view, 1>{"only"};
}

// Field order is part of what is tested: the array form fills fields by position, the text writer
// emits them in this order, and the first missing required field is the one named. Adding or
// moving a field changes the "11 elements" messages, the array inputs and many columns below.
struct Sample {
  std::string title;
  std::optional<std::string> description;
  std::string type;
  std::vector<std::string> tags;
  std::uint32_t count = 0;
  std::optional<double> weight;
  bool done = false;
  json::JsonValue meta;
  std::optional<Level> level;
  std::map<std::string, std::string> labels;
  std::optional<std::int64_t> attempts;

  static constexpr std::string_view json_name = "Sample";
  // Three kinds of absence meet here. A plain string must be present, an optional may be missing
  // and becomes empty, and a defaulted field keeps its initial value. An explicit null suits the
  // optionals but is refused by a defaulted list, number or boolean.
  static constexpr auto json_fields() {
    return json::FieldList{json::field("title", &Sample::title),
                           json::field("description", &Sample::description),
                           json::field("type", &Sample::type),
                           json::defaulted("tags", &Sample::tags),
                           json::defaulted("count", &Sample::count),
                           json::field("weight", &Sample::weight),
                           json::defaulted("done", &Sample::done),
                           json::defaulted("meta", &Sample::meta),
                           json::field("level", &Sample::level),
                           json::defaulted("labels", &Sample::labels),
                           json::field("attempts", &Sample::attempts).omit_when_none()};
  }
  // Memberwise equality lets the round-trip test compare whole records, the free value included.
  friend bool operator==(const Sample&, const Sample&) = default;
};

// Gives error paths a nested record and a list of records to go through, as in items[1].title.
struct Wrapper {
  Sample task;
  std::vector<Sample> items;
  static constexpr std::string_view json_name = "Wrapper";
  static constexpr auto json_fields() {
    return json::FieldList{json::field("task", &Wrapper::task), json::defaulted("items", &Wrapper::items)};
  }
  friend bool operator==(const Wrapper&, const Wrapper&) = default;
};

struct One {
  std::string a;
  static constexpr std::string_view json_name = "One";
  static constexpr auto json_fields() { return json::FieldList{json::field("a", &One::a)}; }
};

// The initial values are not empty, so a reader that appended to a list instead of replacing it
// would show up.
struct WithDefaults {
  std::string kind = "plain";
  std::vector<std::string> tags{"seed"};
  static constexpr std::string_view json_name = "WithDefaults";
  static constexpr auto json_fields() {
    return json::FieldList{json::defaulted("kind", &WithDefaults::kind), json::defaulted("tags", &WithDefaults::tags)};
  }
};

struct Enums {
  Pair pair = Pair::left;
  Single single = Single::only;
  static constexpr std::string_view json_name = "Enums";
  static constexpr auto json_fields() {
    return json::FieldList{json::field("pair", &Enums::pair), json::field("single", &Enums::single)};
  }
};

// Success becomes "<ok>", which no error message here equals, so one string comparison covers both
// outcomes.
template <class T>
std::string text_error(std::string_view input) {
  auto r = json::read_text<T>(input);
  return r ? std::string("<ok>") : r.error().message;
}
template <class T>
std::string body_error(std::string_view input) {
  auto r = json::read_body<T>(input);
  return r ? std::string("<ok>") : r.error().message;
}
template <class T>
std::string payload_error(const nlohmann::json& value) {
  auto r = json::read_payload<T>(value);
  return r ? std::string("<ok>") : r.error().message;
}

// nested(2) gives [[1]]: depth counts the brackets around the inner value, not any object that
// holds the result.
std::string nested(int depth, std::string_view inner = "1") {
  return std::string(static_cast<std::size_t>(depth), '[') + std::string(inner) +
         std::string(static_cast<std::size_t>(depth), ']');
}

struct Case {
  std::string input;
  std::string expected;
};

// Columns count bytes from 1 and usually name the last byte consumed. In {"title":-2.5} the number
// ends at column 13, so 13 is reported. A wrong [ or { is only looked at, so the message names the
// colon before it, column 9. Bad UTF-8 is reported at the string's closing quote. The first fault
// met wins, even if the text after it is malformed too.
TEST(JsonTextReader, ErrorTextsAndPositions) {
  // Number rows: 4294967296 is 2^32, one past u32, so it is an invalid value, whereas 3.0 and 1e2
  // are floating point and an invalid type. Twenty nines do not fit 64 bits and become 1e20. Array
  // rows: ["a",null,"b"] fails at length 5, not 3, because the absent tags and count take their
  // defaults and weight is the first that cannot. In the last row the object is level 1, so 127
  // lists inside it make 128 and pass the limit.
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n  ", "EOF while parsing a value at line 2 column 2"},
      {"{}", "missing field `title` at line 1 column 2"},
      {"{\"type\":\"t\"}", "missing field `title` at line 1 column 12"},
      {"{\"title\":5}", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {"{\"title\":null}", "invalid type: null, expected a string at line 1 column 13"},
      {"{\"title\":[1]}", "invalid type: sequence, expected a string at line 1 column 9"},
      {"{\"title\":{}}", "invalid type: map, expected a string at line 1 column 9"},
      {"{\"title\":true}", "invalid type: boolean `true`, expected a string at line 1 column 13"},
      {"{\"title\":-2.5}", "invalid type: floating point `-2.5`, expected a string at line 1 column 13"},
      {"{\"title\":\"a\",\"title\":\"a\"}", "duplicate field `title` at line 1 column 20"},
      {"{\"title\":\"a\",\"title\" :\"a\"}", "duplicate field `title` at line 1 column 21"},
      {"{\"title\":\"a\",\"type\":5,\"x\"}", "invalid type: integer `5`, expected a string at line 1 column 21"},
      {"{\"Title\":\"a\",\"type\":\"b\"}", "missing field `title` at line 1 column 24"},
      {"{\"title\":\"a\",\"type\":\"b\",\"tags\":null}", "invalid type: null, expected a sequence at line 1 column 35"},
      {"{\"title\":\"a\",\"type\":\"b\",\"count\":3.0}",
       "invalid type: floating point `3.0`, expected u32 at line 1 column 35"},
      {"{\"title\":\"a\",\"type\":\"b\",\"count\":-1}",
       "invalid value: integer `-1`, expected u32 at line 1 column 34"},
      {"{\"title\":\"a\",\"type\":\"b\",\"count\":4294967296}",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 42"},
      {"{\"title\":\"a\",\"type\":\"b\",\"count\":1e2}",
       "invalid type: floating point `100.0`, expected u32 at line 1 column 35"},
      {"{\"title\":\"a\",\"type\":\"b\",\"attempts\":99999999999999999999}",
       "invalid type: floating point `1e20`, expected i64 at line 1 column 55"},
      {"{\"title\":\"a\",\"type\":\"b\",\"done\":null}", "invalid type: null, expected a boolean at line 1 column 35"},
      {"{\"title\":\"a\",\"type\":\"b\",\"level\":\"mid\"}",
       "unknown variant `mid`, expected one of `low`, `high`, `urgent` at line 1 column 37"},
      {"{\"title\":\"a\",\"type\":\"b\",\"level\":{\"mid\":null}}",
       "unknown variant `mid`, expected one of `low`, `high`, `urgent` at line 1 column 38"},
      {"{\"title\":\"a\",\"type\":\"b\",\"level\":{\"low\":1}}",
       "invalid type: integer `1`, expected unit at line 1 column 40"},
      {"{\"title\":\"a\",\"type\":\"b\",\"level\":5}", "expected value at line 1 column 33"},
      {"{\"title\":\"a\",\"type\":\"b\"} x", "trailing characters at line 1 column 26"},
      {"{\"title\":\"a\"\"type\":\"b\"}", "expected `,` or `}` at line 1 column 13"},
      {"{\"title\" \"a\"}", "expected `:` at line 1 column 10"},
      {"{title:1}", "key must be a string at line 1 column 2"},
      {"{\"title\":\"a\",}", "trailing comma at line 1 column 14"},
      {"{\"title\":\"a\",\"type\":\"b\",\"tags\":[\"x\",]}", "trailing comma at line 1 column 37"},
      {"{\"title\":\"a\",\"type\":\"b\",\"tags\":[\"x\" \"y\"]}", "expected `,` or `]` at line 1 column 37"},
      {"{\"title\":nul}", "expected ident at line 1 column 13"},
      {"{\"title\":\"a\",\"type\":\"b\",\"weight\":01}", "invalid number at line 1 column 35"},
      {"{\"title\":\"a\",\"type\":\"b\",\"weight\":1.}", "invalid number at line 1 column 36"},
      {"{\"title\":\"a\",\"type\":\"b\",\"weight\":-x}", "invalid number at line 1 column 35"},
      {"{\"title\":\"a\",\"type\":\"b\",\"weight\":+1}", "expected value at line 1 column 34"},
      {"{\"title\":\"a\",\"type\":\"b\",\"weight\":.5}", "expected value at line 1 column 34"},
      {"{\"title\":\"a\",\"type\":\"b\",\"weight\":1e999}", "number out of range at line 1 column 38"},
      {"{\"title\":\"a\",\"type\":\"b\",\"weight\":1", "EOF while parsing an object at line 1 column 34"},
      {"{\"title\":\"a\",\"type\":\"b\",\"weight\":1.", "EOF while parsing a value at line 1 column 35"},
      {"{\"title\":\"a", "EOF while parsing a string at line 1 column 11"},
      {"{\"title\":\"a\\u12", "EOF while parsing a string at line 1 column 15"},
      {"{\"title\":\"a\\q\"}", "invalid escape at line 1 column 13"},
      {"{\"title\":\"a\\u12G4\"}", "invalid escape at line 1 column 17"},
      {"{\"title\":\"\\ud83d\"}", "unexpected end of hex escape at line 1 column 17"},
      {"{\"title\":\"\\ude00\"}", "lone leading surrogate in hex escape at line 1 column 16"},
      {"{\"title\":\"\\ud83d\\u0041\"}", "lone leading surrogate in hex escape at line 1 column 22"},
      {"{\"title\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
      {"{\"title\":\"\xff\"}", "invalid unicode code point at line 1 column 12"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"\"x\"", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {"[\"a\"]", "invalid length 1, expected struct Sample with 11 elements at line 1 column 5"},
      {"[\"a\",null,\"b\"]", "invalid length 5, expected struct Sample with 11 elements at line 1 column 14"},
      {"[\"a\",null,\"b\",[],0,null,false,null,null,{},null,1]", "trailing characters at line 1 column 49"},
      {"[\"a\",null,\"b\",[],0,null,false,null,null,{},null,]", "trailing comma at line 1 column 49"},
      {"[\"a\",null,\"b\",[],0,null,false,null,null,{},null", "EOF while parsing a list at line 1 column 47"},
      {"{\"title\":\"a\",\"type\":\"b\",\"x\":[1,}", "expected value at line 1 column 32"},
      {"{\"title\":\"a\",\"type\":\"b\",\"x\":{\"k\" 1}}", "expected `:` at line 1 column 34"},
      {"{\"title\":\"a\",\"type\":\"b\",\"x\":[1 2]}", "expected `,` or `]` at line 1 column 32"},
      {"{\"title\":\"a\",\"type\":\"b\",\"meta\":" + nested(127) + "}",
       "recursion limit exceeded at line 1 column 158"},
  };
  // A non-fatal check, with the input printed, lets one run show every row that differs.
  for (const auto& c : cases) EXPECT_EQ(text_error<Sample>(c.input), c.expected) << c.input;
}

TEST(JsonTextReader, AcceptedForms) {
  // Whitespace after the document is accepted, where any other byte gives the trailing characters
  // error.
  auto plain = json::read_text<Sample>("{\"title\":\"t\",\"type\":\"k\"} \n");
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(plain->title, "t");
  EXPECT_FALSE(plain->description);
  EXPECT_TRUE(plain->tags.empty());
  EXPECT_TRUE(plain->meta.is_null());

  // Extra keys: any well-formed value, repeated or nested beyond the limit, is skipped.
  std::string deep = "{\"x\":1,\"x\":2,\"deep\":" + nested(500, "{\"a\":[{}]}") +
                     ",\"title\":\"t\",\"type\":\"k\",\"description\":null}";
  auto extra = json::read_text<Sample>(deep);
  ASSERT_TRUE(extra) << extra.error().message;
  EXPECT_FALSE(extra->description);

  auto full = json::read_text<Sample>(
      R"({"title":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00\u0000","type":"b","tags":["x","y"],"count":4294967295,)"
      R"("weight":-0,"done":true,"meta":{"b":[1,-2,2.5,"s",null],"a":{"z":1,"z":2}},"level":{"high":null},)"
      R"("labels":{"k":"1","k":"2"},"attempts":-9223372036854775808})");
  // Repeated keys are refused only for a record's own fields; the map and the free value in this
  // input both repeat a key and keep the last value.
  ASSERT_TRUE(full) << full.error().message;
  // The NUL is added separately because a string built from a literal pointer ends at the first
  // NUL.
  EXPECT_EQ(full->title, std::string("a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80") + std::string(1, '\0'));
  EXPECT_EQ(full->count, 4294967295u);
  ASSERT_TRUE(full->weight);
  // -0 is written as an integer, yet the double must keep its sign; comparing with 0.0 would not
  // notice the loss.
  EXPECT_TRUE(std::signbit(*full->weight));
  // An enum may also be given as an object with the variant as its key and null as its content.
  EXPECT_EQ(full->level, Level::high);
  EXPECT_EQ(full->labels.at("k"), "2");
  EXPECT_EQ(full->attempts, std::numeric_limits<std::int64_t>::min());
  // The free value comes out in sorted key order, a before b, although the input has b first.
  EXPECT_EQ(json::to_text(full->meta), R"({"a":{"z":2},"b":[1,-2,2.5,"s",null]})");
  // Non-negative integers are stored as unsigned and negative ones as signed, the same split
  // nlohmann's own parser makes.
  EXPECT_TRUE(full->meta.get()["b"][0].is_number_unsigned());
  EXPECT_TRUE(full->meta.get()["b"][1].is_number_integer());

  // 127 levels in values the record reads are accepted.
  EXPECT_EQ(text_error<Sample>("{\"title\":\"a\",\"type\":\"b\",\"meta\":" + nested(126) + "}"), "<ok>");

  // The array form: values in field order.
  auto array = json::read_text<Sample>(R"(["a",null,"b",["t"],1,null,true,{},null,{},null])");
  ASSERT_TRUE(array) << array.error().message;
  // Eleven values fill the eleven fields; the fourth lands in tags because that is its place in
  // the field list.
  EXPECT_EQ(array->tags, std::vector<std::string>{"t"});
}

// An absent key keeps the member's initial value, while a present one replaces it whole: the list
// ends as just "y", not "seed" and "y".
TEST(JsonTextReader, DefaultsAreReplacedNotExtended) {
  auto absent = json::read_text<WithDefaults>("{}");
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->kind, "plain");
  EXPECT_EQ(absent->tags, std::vector<std::string>{"seed"});
  auto given = json::read_text<WithDefaults>(R"({"kind":"x","tags":["y"]})");
  ASSERT_TRUE(given);
  EXPECT_EQ(given->kind, "x");
  EXPECT_EQ(given->tags, std::vector<std::string>{"y"});
  // An empty list counts as given, so the tree reader too must drop the seed.
  auto payload = json::read_payload<WithDefaults>(json::parse_tree(R"({"tags":[]})"));
  ASSERT_TRUE(payload);
  EXPECT_TRUE(payload->tags.empty());
}

// The wording follows the counts: "or" between two names, no list for one, and "1 element" in the
// singular.
TEST(JsonTextReader, OneOfWordsAndRecordSizes) {
  EXPECT_EQ(text_error<Enums>(R"({"pair":"up","single":"only"})"),
            "unknown variant `up`, expected `left` or `right` at line 1 column 12");
  EXPECT_EQ(text_error<Enums>(R"({"pair":"left","single":"x"})"),
            "unknown variant `x`, expected `only` at line 1 column 27");
  EXPECT_EQ(text_error<One>("[]"), "invalid length 0, expected struct One with 1 element at line 1 column 2");
  EXPECT_EQ(text_error<std::optional<One>>("null"), "<ok>");
  // Once the n is seen, the optional commits to null. A wrong letter is then a bad ident, while
  // input that stops early is an EOF.
  EXPECT_EQ(text_error<std::optional<One>>("nulx"), "expected ident at line 1 column 4");
  EXPECT_EQ(text_error<std::optional<One>>("nu"), "EOF while parsing a value at line 1 column 2");
}

// The path names the place where reading failed: keys joined by dots, list positions in brackets.
// A fault at the root, such as a missing or repeated task, has no path. A bad value under an
// unknown key still gets that key as its path, since skipped values are checked for syntax. An
// escaped key appears decoded, and a record given as an array is named by position, [0] instead of
// task.
TEST(JsonBodyReader, PathsAndTrailingBytes) {
  const std::vector<Case> cases = {
      {R"({"task":{"tags":["a","b",5]}})",
       "task.tags[2]: invalid type: integer `5`, expected a string at line 1 column 26"},
      {R"({"task":{}})", "task: missing field `title` at line 1 column 10"},
      {R"({"task":{"title":"a","type":"b"},"items":[{"title":"a","type":"b"},{"title":1}]})",
       "items[1].title: invalid type: integer `1`, expected a string at line 1 column 77"},
      {R"({"task":{"title":"a","type":"b"},"extra":{"k":[1,}})", "extra: expected value at line 1 column 50"},
      {R"({})", "missing field `task` at line 1 column 2"},
      {R"({"task":{"title":"a","type":"b"},"task":1})", "duplicate field `task` at line 1 column 39"},
      {"{\"task\":{\"title\":\"\xC3(\",\"type\":\"b\"}}", "task.title: invalid unicode code point at line 1 column 21"},
      {"{\"ta\xffsk\":1}", "invalid unicode code point at line 1 column 8"},
      {"{\"t\\u0061sk\":{\"title\":1}}",
       "task.title: invalid type: integer `1`, expected a string at line 1 column 23"},
      {R"([{"title":"a","type":"b","tags":[1]}])",
       "[0].tags[0]: invalid type: integer `1`, expected a string at line 1 column 34"},
  };
  for (const auto& c : cases) EXPECT_EQ(body_error<Wrapper>(c.input), c.expected) << c.input;

  // The body reader stops at the end of the first value. The text reader would refuse the same
  // input for its trailing characters.
  auto trailing = json::read_body<Wrapper>(R"({"task":{"title":"a","type":"b"}} and more)");
  ASSERT_TRUE(trailing) << trailing.error().message;
  EXPECT_EQ(trailing->task.title, "a");

  // Text that breaks off is classed as syntax, while well-formed text that does not fit the record
  // is classed as data, so a caller can tell the two apart without reading the message.
  auto syntax = json::read_body<Wrapper>("{\"task\":");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().error_class, json::ErrorClass::syntax);
  auto data = json::read_body<Wrapper>("{}");
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().error_class, json::ErrorClass::data);
}

TEST(JsonPayloadReader, MessagesWithoutPositions) {
  using J = nlohmann::json;
  EXPECT_EQ(payload_error<Sample>(J()), "invalid type: null, expected struct Sample");
  // The tree has sorted its keys, so title is met before type and its 7 is reported, although type
  // comes first in the source.
  EXPECT_EQ(payload_error<Sample>(json::parse_tree(R"({"type":5,"title":7})")),
            "invalid type: integer `7`, expected a string");
  EXPECT_EQ(payload_error<Sample>(json::parse_tree(R"({"type":"k"})")), "missing field `title`");
  // Values that are present are checked before missing fields are looked for: the bad count is
  // reported, not the absent title.
  EXPECT_EQ(payload_error<Sample>(json::parse_tree(R"({"zzz":1,"count":-1})")),
            "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(payload_error<Sample>(json::parse_tree(R"({"title":"a","type":"b","count":2.0})")),
            "invalid type: floating point `2.0`, expected u32");
  EXPECT_EQ(payload_error<Sample>(json::parse_tree(R"({"title":"a","type":"b","level":"x"})")),
            "unknown variant `x`, expected one of `low`, `high`, `urgent`");
  // Too many elements get a message of their own giving the full count; in text the same array
  // fails as trailing characters after the eleventh.
  EXPECT_EQ(payload_error<Sample>(json::parse_tree(R"(["a",null,"b",[],0,null,false,null,null,{},null,1])")),
            "invalid length 12, expected fewer elements in array");
  EXPECT_EQ(payload_error<Sample>(json::parse_tree(R"(["a"])")),
            "invalid length 1, expected struct Sample with 11 elements");
  // The same kind of mistake that the body reader would prefix with task.tags[0] has no path here.
  EXPECT_EQ(payload_error<Wrapper>(json::parse_tree(R"({"task":{"title":"a","type":"b","tags":[1]}})")),
            "invalid type: integer `1`, expected a string");
  // A key given twice in the request text holds its last value.
  auto last = json::read_payload<Sample>(json::parse_tree(R"({"title":"first","title":"last","type":"k"})"));
  // The parse had already merged the repeated key before the reader saw it, so no duplicate field
  // error can arise, unlike with the same bytes read as text.
  ASSERT_TRUE(last);
  EXPECT_EQ(last->title, "last");
  // The same wrong value gives the same message from text, with only the position added there.
  EXPECT_EQ(text_error<Sample>(R"({"title":true})"),
            payload_error<Sample>(json::parse_tree(R"({"title":true})")) + " at line 1 column 13");
}

// Text follows declaration order, whereas the tree sorts its keys. Empty optionals are written as
// null, except attempts, which is declared to be left out when empty.
TEST(JsonWriter, DeclaredOrderNullsAndNumbers) {
  Sample s;
  s.title = "q\"\\\n\x01\xC3\xA9";
  s.type = "t";
  s.tags = {"a"};
  s.count = 7;
  // JSON has no NaN, so the expected text has null for weight.
  s.weight = std::numeric_limits<double>::quiet_NaN();
  s.labels = {{"b", "2"}, {"a", "1"}};
  EXPECT_EQ(json::to_text(s),
            "{\"title\":\"q\\\"\\\\\\n\\u0001\xC3\xA9\",\"description\":null,\"type\":\"t\",\"tags\":[\"a\"],"
            "\"count\":7,\"weight\":null,\"done\":false,\"meta\":null,\"level\":null,\"labels\":{\"a\":\"1\",\"b\":"
            "\"2\"}}");
  // The short escapes, every other control byte (NUL too) as \u00XX, DEL as it is.
  std::string quoted;
  json::append_quoted(quoted, std::string("\b\f\r\t\x1f\x7f\0", 7));
  EXPECT_EQ(quoted, "\"\\b\\f\\r\\t\\u001f\x7f\\u0000\"");
  // With attempts set, its key must now appear in the tree.
  s.attempts = -5;
  s.weight.reset();
  // Held by value, so the tree outlives the temporary that to_value returned.
  const auto tree = json::to_value(s).get();
  std::vector<std::string> keys;
  for (const auto& [k, v] : tree.items()) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(tree["attempts"], -5);

  // The pairs sit on both sides of the changes in notation: plain digits up to 1e15 and exponents
  // from 1e16; plain down to 0.00001 and exponents from 1e-6. Whole numbers keep ".0", so they
  // read back as floating point, and exponents carry no plus sign.
  const std::vector<std::pair<double, std::string>> floats = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e300, "1e300"},
      {1.5e-7, "1.5e-7"},
      {123456.0, "123456.0"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {-0.0, "-0.0"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [value, text] : floats) {
    Sample f;
    f.weight = value;
    const std::string out = json::to_text(f);
    // The comma is part of the match, so 1e30 could not pass for 1e300. It is there because done
    // follows weight in the field order.
    EXPECT_NE(out.find("\"weight\":" + text + ","), std::string::npos) << out;
    // Infinity is written as null and reads back as an empty optional, which must not be
    // dereferenced.
    if (std::isfinite(value)) {
      auto back = json::read_text<Sample>(R"({"title":"","type":"","weight":)" + text + "}");
      ASSERT_TRUE(back);
      // Exact equality: the shortest text must still give back the same double. The sign of -0.0
      // rests on the text match above, as -0.0 == 0.0.
      EXPECT_EQ(*back->weight, value);
    }
  }
  // Bytes that are not UTF-8 never make the output invalid JSON.
  Sample bad;
  // Split into two literals because b is a hex digit and would be taken into the \xff escape.
  bad.title =
      "a\xff"
      "b";
  // The stray byte becomes U+FFFD, three bytes in UTF-8, and its neighbours a and b stay in place.
  EXPECT_NE(json::to_text(bad).find("\"a\xEF\xBF\xBD"
                                    "b\""),
            std::string::npos);
}

TEST(JsonRoundTrip, WriteThenReadGivesTheSameRecord) {
  Wrapper w;
  w.task.title = "x\xF0\x9F\x98\x80";
  w.task.type = "t";
  w.task.meta = json::JsonValue(json::parse_tree(R"({"k":[1,2.5,"s",{"n":null}]})"));
  w.task.level = Level::urgent;
  w.task.attempts = 3;
  w.task.weight = 0.1;
  // Copied after all of task is filled, so the list element carries the same level, weight,
  // attempts and free value one level deeper.
  w.items.push_back(w.task);
  const std::string text = json::to_text(w);
  auto back = json::read_text<Wrapper>(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, w);
  // The same record goes through the tree instead of text, so both writers are matched with their
  // readers.
  auto from_value = json::read_payload<Wrapper>(json::to_value(w));
  ASSERT_TRUE(from_value) << from_value.error().message;
  EXPECT_EQ(*from_value, w);
}

// Strings of every shape decode to what a strict reference parser makes of them, or fail where it fails: escapes
// (an escaped quote before the closing one among them), text above ASCII valid and not, control bytes, and the
// string placed at the very end of a short or a long input, or before more entries.
TEST(JsonTextReader, StringsDecodeAsTheReferenceReadsThem) {
  // Pieces are spelled as they stand inside a JSON string, so a doubled backslash here is a single
  // one in the document.
  const std::vector<std::string> good = {
      "a",
      "plain text ",
      "0123456789abcdef",
      "\\\"",
      "\\\\",
      "\\n",
      "\\/",
      "\\u00e9",
      "\\u2014",
      "\\ud83d\\ude00",
      "\xC3\xA9",
      "\xE6\x97\xA5\xE6\x9C\xAC",
      "\xF0\x9F\x9A\x80",
      "\xD0\x9F\xD1\x80\xD0\xB8",
      " ",
  };
  const std::vector<std::string> bad = {
      "\\ud83d",          "\\u12",    "\\x",  "\xFF", "\xC3", "\xE0\x80\x80", "\xED\xA0\x80",
      "\xF4\x90\x80\x80", "\xC0\xAF", "\x01", "\t",
  };
  // A fixed seed with plain remainders gives the same documents on every platform, which the
  // standard library's distributions would not promise.
  std::mt19937 rng(2026);
  std::size_t read = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const int n = static_cast<int>(rng() % 40);
    // Even rounds put one bad piece at a place from 0 to n; odd rounds use -1, which the loop
    // index does not reach, so they stay well formed.
    const int faulty = round % 2 == 0 ? static_cast<int>(rng() % static_cast<unsigned>(n + 1)) : -1;
    // Runs one step past the last good piece so that a bad one can also stand just before the
    // closing quote.
    for (int i = 0; i <= n; ++i) {
      if (i == faulty) text += bad[rng() % bad.size()];
      if (i < n) text += good[rng() % good.size()];
    }
    // Three settings in turn: the string near the end of the input, the string between skipped
    // entries with an escaped quote after it, and a key spelled as an escape that must still match
    // field a.
    const std::string doc = round % 3 == 0   ? "{\"a\":\"" + text + "\"}"
                            : round % 3 == 1 ? "{\"b\":[1],\"a\":\"" + text + "\",\"c\":\"\\\"\"}"
                                             : "{\"\\u0061\":\"" + text + "\"}";
    // Stays empty when the reference parser throws, so "refused" can be compared with "refused"
    // below.
    std::optional<std::string> expected;
    try {
      expected = json::parse_tree(doc).at("a").get<std::string>();
    } catch (const std::exception&) {
    }
    const auto got = json::read_text<One>(doc);
    // Fatal, because expected is dereferenced next; both readers must agree on whether the text is
    // acceptable at all.
    ASSERT_EQ(got.has_value(), expected.has_value()) << doc << (got ? "" : " -> " + got.error().message);
    if (got) {
      EXPECT_EQ(got->a, *expected) << doc;
      ++read;
    }
  }
  // Keeps the comparison from passing with everything refused. The 2000 odd rounds alone, which
  // have no bad piece, are well above this floor.
  EXPECT_GT(read, 1000u);
}

// The check goes 32 bytes at a time where the machine can: each sequence is placed across every block boundary, cut by
// the end, and followed by bytes past the end that may be read but must not count.
TEST(JsonUtf8, SequencesAreCheckedWhereverTheyFall) {
  // Besides plain sequences, the table has the edges of the valid ranges, such as ED 9F BF just
  // below the surrogates and F4 8F BF BF, the last code point, next to the first values beyond
  // them.
  const std::vector<std::pair<std::string, bool>> sequences = {
      {"\xC3\xA9", true},
      {"\xE2\x80\x94", true},
      {"\xF0\x9F\x9A\x80", true},
      {"\xED\x9F\xBF", true},
      {"\xEF\xBF\xBF", true},
      {"\xF4\x8F\xBF\xBF", true},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xD0\x9F", true},
      {"\x80", false},
      {"\xC3", false},
      {"\xE2\x82", false},
      {"\xF0\x9F\x98", false},
      {"\xC3\xC3\xA9", false},
      {"\xC3\xA9\xA9", false},
      {"\xC0\xAF", false},
      {"\xC1\xBF", false},
      {"\xE0\x9F\xBF", false},
      {"\xED\xA0\x80", false},
      {"\xF0\x8F\xBF\xBF", false},
      {"\xF4\x90\x80\x80", false},
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
  };
  // These continuation bytes would complete a cut sequence: C3 at the very end looks valid if the
  // 0x80 after it is counted. The result must depend only on bytes before the end.
  const std::string past_end = std::string(40, '\x80') + "\xF0";
  for (const auto& [sequence, valid] : sequences) {
    // Offsets 0 to 69 move each sequence byte by byte over the block edges at 32 and 64.
    for (std::size_t before = 0; before < 70; ++before) {
      // Nothing after puts the sequence at the very end, one byte puts it just before, and 40
      // leaves more than a full block behind it.
      for (const std::size_t after : {0, 1, 40}) {
        const std::string text = std::string(before, 'a') + sequence + std::string(after, 'b');
        const std::string buffer = text + past_end;
        const char* p = buffer.data();
        const char* q = p + text.size();
        EXPECT_EQ(json::valid_utf8(p, q), valid) << before << " " << after;
        // The third pointer marks how far memory may be read, not how far the text goes, so the
        // answer has to match the two-pointer call.
        EXPECT_EQ(json::valid_utf8(p, q, p + buffer.size()), valid) << before << " " << after;
      }
    }
  }
}

// Random and mutated documents never crash any entrance, and the free-value reader accepts exactly
// the documents a strict reference parser accepts.
TEST(JsonFuzz, RandomAndMutatedInputs) {
  // The fixed seed makes a failing document come back on the next run.
  std::mt19937 rng(12345);
  const std::vector<std::string> seeds = {
      R"({"task":{"title":"a","type":"b","tags":["x","y"],"count":3,"meta":{"a":[1,2,{"b":null}]}},"items":[]})",
      R"([{"title":"\u00e9\ud83d\ude00","type":"b"},[]])",
      R"({"title":"t","type":"k","weight":-1.5e-3,"done":true,"level":"low","labels":{"a":"b"}})",
  };
  // Mostly JSON punctuation, escape letters and digits, so that edits often leave a document that
  // is nearly right, plus a control byte and bytes above ASCII.
  const std::string alphabet = "{}[]\",:\\/ubfnrt0123456789-+.eE \n\txyz\x01\xff\xc3\xa9";
  std::size_t accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string doc = seeds[static_cast<std::size_t>(round) % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    // Erasing or truncating can empty the document, and the remainder by its size below would then
    // divide by zero.
    for (int e = 0; e < edits && !doc.empty(); ++e) {
      const std::size_t at = rng() % doc.size();
      switch (rng() % 4) {
        case 0:
          doc[at] = alphabet[rng() % alphabet.size()];
          break;
        case 1:
          doc.insert(doc.begin() + static_cast<std::ptrdiff_t>(at), alphabet[rng() % alphabet.size()]);
          break;
        case 2:
          // erase stops at the end of the string, so a count past the last byte is harmless.
          doc.erase(at, 1 + rng() % 3);
          break;
        default:
          // Cuts the document at a random byte, often inside a string, number or escape.
          doc.resize(at);
      }
    }
    // Every tenth round throws the edited seed away and uses 0 to 39 random bytes instead.
    if (round % 10 == 0) {
      doc.clear();
      for (int i = 0, n = static_cast<int>(rng() % 40); i < n; ++i) doc.push_back(static_cast<char>(rng()));
    }
    (void)json::read_text<Wrapper>(doc);
    (void)json::read_body<Wrapper>(doc);
    (void)json::read_text<Sample>(doc);
    auto any = json::read_text<json::JsonValue>(doc);
    const bool reference = !json::parse_tree_or_discarded(doc).is_discarded();
    // One disagreement is tolerated, and only in one direction: the reference accepts and this
    // reader refuses. The nesting limit cannot cause it, as documents this short do not come near
    // 128 levels.
    if (any.has_value() != reference) {
      ASSERT_FALSE(any.has_value());
      // The reference parser takes doubles beyond the finite range; this reader refuses them.
      EXPECT_NE(any.error().message.find("number out of range"), std::string::npos) << doc;
    }
    if (any) {
      ++accepted;
      (void)json::read_payload<Wrapper>(any->get());
      // What was accepted must be written as text that reads again and writes the same bytes, so
      // one pass through the writer already gives the settled form.
      auto again = json::read_text<json::JsonValue>(json::to_text(*any));
      ASSERT_TRUE(again);
      EXPECT_EQ(json::to_text(*again), json::to_text(*any));
    }
  }
  // A floor on accepted documents, so the write-and-read-again branch is known to have run and the
  // agreement is not just shared refusal.
  EXPECT_GT(accepted, 100u);
}

}  // namespace
