// A record written straight to text gives the bytes its tree dumps to, whatever the record holds.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "json/record.hpp"

namespace json = tessellar::json;

namespace {

// Enumerator order and name order must match, since dark is expected to be written as its own
// name. The function takes its argument only for overload choice, so every enum in this namespace
// can have one of the same name.
enum class Shade { light, dark };
constexpr auto json_enum_names(Shade) {
  return std::array<std::string_view, 2>{"light", "dark"};
}

// Declared out of key order, with keys that sort by byte (capitals first, a prefix before its longer key).
struct Leaf {
  // Declaration order here is zeta, ab, a, Tags, _note, while the tree keeps its keys in a sorted
  // map and dumps Tags, _note, a, ab, zeta. Text written straight from the record can equal that
  // dump only if its keys are put in byte order first.
  std::string name;
  double weight = 0;
  std::optional<std::int32_t> rank;
  std::vector<std::string> tags;
  std::optional<std::string> note;
  static constexpr std::string_view json_name = "Leaf";
  static constexpr auto json_fields() {
    return json::FieldList{json::field("zeta", &Leaf::name), json::field("ab", &Leaf::weight),
                           json::field("a", &Leaf::rank), json::defaulted("Tags", &Leaf::tags).omit_when_empty(),
                           json::field("_note", &Leaf::note).omit_when_none()};
  }
};

// A type with a form of its own.
struct Coded {
  std::int32_t value = 0;
};

struct Circle {
  double radius = 0;
  static constexpr std::string_view json_name = "Circle";
  static constexpr auto json_fields() { return json::FieldList{json::field("radius", &Circle::radius)}; }
};
// A body member under the tag's own key.
struct Square {
  std::optional<std::string> kind;
  double side = 0;
  static constexpr std::string_view json_name = "Square";
  static constexpr auto json_fields() {
    return json::FieldList{json::field("side", &Square::side), json::field("kind", &Square::kind).omit_when_none()};
  }
};
struct Polygon {
  std::variant<Square, Circle> value;
  static constexpr std::string_view json_name = "Polygon";
  static constexpr std::string_view json_tag = "kind";
  static constexpr std::array<std::string_view, 2> json_variants{"square", "circle"};
};
// A choice whose body is a choice: both tags among the body's keys.
struct Shape {
  // Shape{Polygon{Circle{0}}} comes out as one flat object with form, kind and radius, so the
  // writer has to sort two tags from two nesting levels in with the keys of the innermost body.
  std::variant<Circle, Polygon> value;
  static constexpr std::string_view json_name = "Shape";
  static constexpr std::string_view json_tag = "form";
  static constexpr std::array<std::string_view, 2> json_variants{"round", "polygon"};
};

// Two fields under one key: the later one, when written, replaces the earlier in the tree.
struct Twice {
  // With both members set, "same" holds the text of second and "other" the text of first. With
  // second empty, its entry is left out and "same" falls back to first, so which entry wins is
  // known only at run time.
  std::string first;
  std::optional<std::string> second;
  static constexpr std::string_view json_name = "Twice";
  static constexpr auto json_fields() {
    return json::FieldList{json::field("same", &Twice::first), json::field("other", &Twice::first),
                           json::field("same", &Twice::second).omit_when_none()};
  }
};

struct Tricky {
  std::string text;
  std::uint64_t big = 0;
  std::int64_t negative = 0;
  double number = 0;
  std::optional<double> maybe;
  bool flag = false;
  std::vector<std::vector<std::int32_t>> grid;
  std::map<std::string, Leaf> leaves;
  std::map<std::string, std::vector<double>> series;
  std::optional<Leaf> leaf;
  Shade shade = Shade::light;
  json::JsonValue extra;
  std::optional<Shape> shape;
  std::vector<Shape> shapes;
  Coded coded;
  json::Patch<std::string> patch;
  std::optional<Twice> twice;
  static constexpr std::string_view json_name = "Tricky";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("text", &Tricky::text),         json::field("big", &Tricky::big),
        json::field("negative", &Tricky::negative), json::field("number", &Tricky::number),
        json::field("maybe", &Tricky::maybe),       json::field("flag", &Tricky::flag),
        json::field("grid", &Tricky::grid),         json::field("leaves", &Tricky::leaves),
        json::field("series", &Tricky::series),     json::field("leaf", &Tricky::leaf).omit_when_none(),
        json::field("shade", &Tricky::shade),       json::field("extra", &Tricky::extra),
        json::field("shape", &Tricky::shape),       json::defaulted("shapes", &Tricky::shapes).omit_when_empty(),
        json::field("coded", &Tricky::coded),       json::field("patch", &Tricky::patch).omit_when_none(),
        json::field("twice", &Tricky::twice)};
  }
};

}  // namespace

// A specialization must be declared before the first use that would instantiate the template, so
// it stands ahead of the record macro and of every function that converts a Tricky.
template <>
struct tessellar::json::Codec<Coded> {
  static bool read(TextReader& r, Coded& out) { return detail::read(r, out.value); }
  // Indexing a const tree with a missing key is undefined in nlohmann, so the object and key
  // checks have to come before j["z"].
  static bool read(ValueReader& r, const nlohmann::json& j, Coded& out) {
    return j.is_object() && j.contains("z") ? detail::read(r, j["z"], out.value) : r.fail("not coded");
  }
  // The two output forms differ: -5 is written here as the bare number, but as
  // {"coded":true,"z":-5} by tree(). Dumped text has to match the tree, so for this type it must
  // follow tree() and not this function.
  static void write(std::string& out, const Coded& value) { out += std::to_string(value.value); }
  static void tree(nlohmann::json& out, const Coded& value) { out = {{"z", value.value}, {"coded", true}}; }
};

TESSELLAR_JSON_RECORD(Tricky);

namespace {

// Indent -1 gives the compact form, and false leaves text above ASCII as raw UTF-8. The replace
// handler puts U+FFFD where bytes are not UTF-8; the default strict handler would throw on several
// of the texts below.
std::string tree_dump(const Tricky& value) {
  return json::to_value(value).get().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Order matters to the callers: case 0 is the default record, 1 to 14 hold the texts, 15 to 31 the
// numbers, and the two full records come last. cases[3] is therefore the accented text, and size()
// - 2 is the first full record.
std::vector<Tricky> tricky_cases() {
  // The explicit length 13 takes in the twelve characters spelled out plus the literal's closing
  // NUL, so a NUL stands at both ends. The truncated sequence before "A" is split into two
  // literals because A is a hex digit and would otherwise be read as part of the escape.
  const std::vector<std::string> texts = {
      "",
      "plain",
      "h\xc3\xa9llo w\xc3\xb6rld \xe2\x9c\x93 \xf0\x9f\x98\x80",
      std::string("\x00\x01\x1f\b\f\n\r\t\"\\/\x7f", 13),
      "\xff",
      "\xc3",
      "a\xe2\x82",
      "\xe0\x80z",
      "\xed\xa0\x80",
      "\xf0\x90\x80"
      "A",
      "\xf4\x90\x80\x80",
      "\xc0\xaf\x80\x80",
      "\xf0\x9f\x98",
      "sixteen bytes or more, then \xe2\x82 and \xf0\x9f\x98\x80 \x01 and more than sixteen again",
  };
  // Both zeros check the sign. 1e-4 and 1e-5 fall on either side of the point where the tree's
  // dump changes to exponent form, and the infinities and NaN dump as null.
  const std::vector<double> numbers = {0.0,
                                       -0.0,
                                       1.0,
                                       -2.25,
                                       0.1,
                                       1e15,
                                       1e16,
                                       123456789012345678.0,
                                       1e-4,
                                       1e-5,
                                       1e-7,
                                       5e-324,
                                       1.7976931348623157e308,
                                       1.0 / 3,
                                       std::numeric_limits<double>::infinity(),
                                       -std::numeric_limits<double>::infinity(),
                                       std::numeric_limits<double>::quiet_NaN()};
  std::vector<Tricky> cases;
  cases.emplace_back();  // every optional empty, every list empty
  for (const auto& text : texts) {
    // The same text goes in as a plain string, a map key, a list element, an optional, a free
    // value's key and content, and a patch, so quoting and byte replacement are compared on each
    // of those routes.
    Tricky t;
    t.text = text;
    t.leaves[text] = Leaf{text, 1, std::nullopt, {text}, text};
    t.extra = json::JsonValue(nlohmann::json{{text, text}});
    t.patch = json::Patch<std::string>::set(text);
    cases.push_back(std::move(t));
  }
  for (const double number : numbers) {
    Tricky t;
    t.number = number;
    t.maybe = number;
    // The negated twin covers both signs of each magnitude, so 0.0 also brings in -0.0 within a
    // list.
    t.series["x"] = {number, -number};
    t.leaf = Leaf{"n", number, 7, {}, std::nullopt};
    // The same number is held here as a free tree value and above as record fields; both have to
    // be spelled alike.
    t.extra = json::JsonValue(nlohmann::json(number));
    cases.push_back(std::move(t));
  }
  Tricky full;
  // The largest unsigned and smallest signed 64-bit values would lose digits if either route
  // passed them through a double.
  full.big = std::numeric_limits<std::uint64_t>::max();
  full.negative = std::numeric_limits<std::int64_t>::min();
  full.flag = true;
  full.grid = {{}, {1, -2, 3}, {std::numeric_limits<std::int32_t>::min()}};
  // The map reorders these keys to "", "B", "a", "b": the empty key first, capitals before small
  // letters.
  full.leaves = {{"b", Leaf{"B", 2, -1, {"x", "y"}, "n"}}, {"B", Leaf{}}, {"a", Leaf{}}, {"", Leaf{}}};
  full.series = {{"s", {}}, {"t", {0.5}}};
  full.shade = Shade::dark;
  // The body's own kind member is filled while the tag uses the same key, so the text must settle
  // that clash just as the tree does.
  full.shape = Shape{Polygon{Square{"own kind", 2}}};
  full.shapes = {Shape{Circle{1.5}}, Shape{Polygon{Square{std::nullopt, 3}}}, Shape{Polygon{Circle{0}}}};
  full.coded = Coded{-5};
  full.patch = json::Patch<std::string>::clear();
  full.twice = Twice{"first", "second"};
  // Copied, not moved, because the record is changed below to make the last case.
  cases.push_back(full);
  // A free value that itself holds text, and one field under a key twice with the later one left out.
  full.extra = json::to_dumped_value(cases[3]);
  full.twice = Twice{"first", std::nullopt};
  full.patch = {};
  cases.push_back(std::move(full));
  return cases;
}

TEST(DumpedText, RecordTextIsTheTreesDump) {
  const auto cases = tricky_cases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    const auto value = json::to_dumped_value(cases[i]);
    // Fatal, because the next line dereferences the text. It also shows that the value really
    // holds text and not just an equal tree.
    ASSERT_TRUE(value.dumped_text());
    EXPECT_EQ(std::string(*value.dumped_text()), tree_dump(cases[i]));
  }
}

TEST(DumpedText, TextHeldValueReadsAndComparesAsTheTree) {
  // The full case, less the keys no reader takes back (the tag's own key in a body, a key given twice).
  Tricky full = tricky_cases()[tricky_cases().size() - 2];
  // Only the tag now supplies "kind", which lets the record be read back below.
  full.shape = Shape{Polygon{Square{std::nullopt, 2}}};
  full.twice.reset();
  const auto tree = json::to_value(full);
  auto held = json::to_dumped_value(full);
  EXPECT_FALSE(held.is_null());
  EXPECT_EQ(held, tree);
  EXPECT_EQ(held.get(), tree.get());
  // Read once, the text stays; a copy keeps it too.
  EXPECT_TRUE(held.dumped_text());
  const auto copy = held;
  EXPECT_EQ(copy.dumped_text(), held.dumped_text());
  EXPECT_EQ(copy, tree);
  auto read = json::read_payload<Tricky>(held);
  ASSERT_TRUE(read) << read.error().message;
  // The largest unsigned 64-bit value must survive the way through text and back exactly.
  EXPECT_EQ(read->big, full.big);
  EXPECT_EQ(read->grid, full.grid);
  // The held text carries Coded as an object with "z", so this goes through the tree overload of
  // its read, not the bare-number one.
  EXPECT_EQ(read->coded.value, full.coded.value);
  // A change through the tree drops the text, which would no longer be its dump.
  held.get_mut()["flag"] = false;
  EXPECT_FALSE(held.dumped_text());
  EXPECT_FALSE(held.get()["flag"].get<bool>());
  EXPECT_FALSE(held == tree);
  // The copy was taken before the change and must keep its own flag, so the edit may not reach any
  // storage the two share.
  EXPECT_TRUE(copy.get()["flag"].get<bool>());
  auto moved = std::move(held);
  // A move after the edit has to carry the changed tree, since there is no text left to rebuild it
  // from.
  EXPECT_FALSE(moved.get()["flag"].get<bool>());

  const auto null_text = json::JsonValue::from_dumped_text("null");
  EXPECT_TRUE(null_text.is_null());
  // Equality goes by content: a null held as text equals a default value that was never given any
  // text.
  EXPECT_EQ(null_text, json::JsonValue());
}

}  // namespace
