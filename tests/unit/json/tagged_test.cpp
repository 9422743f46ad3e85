/*
 * Pins down how tagged choices and patch fields are read from JSON text and from a parsed tree and
 * how choices are written back, down to the wording and column of refusals. The records declared
 * first describe themselves through static members, which the json calls in the tests work from.
 * Anchor is a choice of one level, while Trigger nests a second choice, Time, whose tag lies in
 * the same flat object. Both are tried bare and inside a record, since that changes where a
 * refusal is placed. LanePatch covers telling an absent key from a null one.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "json/tree_text.hpp"
#include "unit/records/record_cases.hpp"

namespace json = tessellar::json;

namespace {

// Body of the "file" choice. The optionals may be left out of an object, but an array has no keys
// to go by and needs the tag plus nine elements: in ["file","r","p",-3,1,null,...] the -3 lands in
// lineStart because it is the third element after the tag.
struct FileBody {
  std::string repositoryId;
  std::string relativePath;
  std::int64_t lineStart = 0;
  std::int64_t lineEnd = 0;
  std::optional<std::int64_t> columnStart;
  std::optional<std::int64_t> columnEnd;
  std::optional<std::string> selectedText;
  std::optional<std::string> commitHash;
  std::optional<bool> hasUncommittedChanges;
  static constexpr std::string_view json_name = "FileBody";
  // The order is part of the array form, and the number of fields shows in refusals such as
  // "expected struct FileBody with 9 elements", so a change here changes both.
  static constexpr auto json_fields() {
    return json::FieldList{json::field("repositoryId", &FileBody::repositoryId),
                           json::field("relativePath", &FileBody::relativePath),
                           json::field("lineStart", &FileBody::lineStart),
                           json::field("lineEnd", &FileBody::lineEnd),
                           json::field("columnStart", &FileBody::columnStart),
                           json::field("columnEnd", &FileBody::columnEnd),
                           json::field("selectedText", &FileBody::selectedText),
                           json::field("commitHash", &FileBody::commitHash),
                           json::field("hasUncommittedChanges", &FileBody::hasUncommittedChanges)};
  }
  friend bool operator==(const FileBody&, const FileBody&) = default;
};

// A key that the chosen body lacks is passed over: a file anchor may carry "url", and a dom anchor
// may carry "repositoryId".
struct DomBody {
  std::string url;
  static constexpr std::string_view json_name = "DomBody";
  static constexpr auto json_fields() { return json::FieldList{json::field("url", &DomBody::url)}; }
  friend bool operator==(const DomBody&, const DomBody&) = default;
};

// The tag sits beside the body's own fields, not around them. json_variants must follow the order
// of the variant's alternatives, because a name's place picks the type: "file" is place 0 and
// gives FileBody. Reordering one list alone would still compile and would read bodies as the wrong
// type.
struct Anchor {
  std::variant<FileBody, DomBody> value;
  static constexpr std::string_view json_name = "Anchor";
  static constexpr std::string_view json_tag = "kind";
  static constexpr std::array<std::string_view, 2> json_variants{"file", "dom"};
  friend bool operator==(const Anchor&, const Anchor&) = default;
};

// Holds an Anchor one level down, which gives body errors a column and, through body_refusal, a
// path such as anchor.kind.
struct Comment {
  std::string message;
  std::optional<Anchor> anchor;
  static constexpr std::string_view json_name = "Comment";
  static constexpr auto json_fields() {
    return json::FieldList{json::field("message", &Comment::message), json::field("anchor", &Comment::anchor)};
  }
};

// The qualified name and json_struct_variant show in length errors: a short array is told
// "expected struct variant Time::Once with 2 elements", where a plain record gets "expected struct
// Event with 1 element".
struct Once {
  std::string at, timezone;
  static constexpr std::string_view json_name = "Time::Once";
  static constexpr bool json_struct_variant = true;
  static constexpr auto json_fields() {
    return json::FieldList{json::field("at", &Once::at), json::field("timezone", &Once::timezone)};
  }
  friend bool operator==(const Once&, const Once&) = default;
};
// The count has no lower bound at this level: -5 is written and read back unchanged.
struct EveryMinutes {
  std::int64_t every_minutes = 0;
  static constexpr std::string_view json_name = "Time::EveryMinutes";
  static constexpr bool json_struct_variant = true;
  static constexpr auto json_fields() {
    return json::FieldList{json::field("every_minutes", &EveryMinutes::every_minutes)};
  }
  friend bool operator==(const EveryMinutes&, const EveryMinutes&) = default;
};
struct Daily {
  std::string time_of_day, timezone;
  static constexpr std::string_view json_name = "Time::Daily";
  static constexpr bool json_struct_variant = true;
  static constexpr auto json_fields() {
    return json::FieldList{json::field("time_of_day", &Daily::time_of_day), json::field("timezone", &Daily::timezone)};
  }
  friend bool operator==(const Daily&, const Daily&) = default;
};
// days_of_week takes what fits a u32, with no check against the length of a week: [9] is read,
// [-1] is refused.
struct Weekly {
  std::string time_of_day, timezone;
  std::vector<std::uint32_t> days_of_week;
  static constexpr std::string_view json_name = "Time::Weekly";
  static constexpr bool json_struct_variant = true;
  static constexpr auto json_fields() {
    return json::FieldList{json::field("time_of_day", &Weekly::time_of_day), json::field("timezone", &Weekly::timezone),
                           json::field("days_of_week", &Weekly::days_of_week)};
  }
  friend bool operator==(const Weekly&, const Weekly&) = default;
};
// day_of_month is checked for its type and not against the calendar: 40 survives a round trip,
// while 31.0 is refused because a floating point number is not taken for a u32 even when it is
// whole.
struct Monthly {
  std::string time_of_day, timezone;
  std::uint32_t day_of_month = 0;
  static constexpr std::string_view json_name = "Time::Monthly";
  static constexpr bool json_struct_variant = true;
  static constexpr auto json_fields() {
    return json::FieldList{json::field("time_of_day", &Monthly::time_of_day),
                           json::field("timezone", &Monthly::timezone),
                           json::field("day_of_month", &Monthly::day_of_month)};
  }
  friend bool operator==(const Monthly&, const Monthly&) = default;
};
// The tag key must differ from Trigger's "type", since both tags stand in one object. A number may
// take the place of a name here: 2 means "daily", and 5 is refused as outside the five places.
struct Time {
  std::variant<Once, EveryMinutes, Daily, Weekly, Monthly> value;
  static constexpr std::string_view json_name = "Time";
  static constexpr std::string_view json_tag = "kind";
  static constexpr std::array<std::string_view, 5> json_variants{"once", "everyMinutes", "daily", "weekly", "monthly"};
  friend bool operator==(const Time&, const Time&) = default;
};
struct Event {
  std::string eventKey;
  static constexpr std::string_view json_name = "Event";
  static constexpr auto json_fields() { return json::FieldList{json::field("eventKey", &Event::eventKey)}; }
  friend bool operator==(const Event&, const Event&) = default;
};
// Reading goes in two rounds: "type" picks Time or Event, then for Time "kind" picks the body from
// the remaining keys. In an array both tags come first, in that order.
struct Trigger {
  std::variant<Time, Event> value;
  static constexpr std::string_view json_name = "Trigger";
  static constexpr std::string_view json_tag = "type";
  static constexpr std::array<std::string_view, 2> json_variants{"time", "event"};
  friend bool operator==(const Trigger&, const Trigger&) = default;
};
struct Schedule {
  bool oneShot = false;
  Trigger trigger;
  static constexpr std::string_view json_name = "Schedule";
  static constexpr auto json_fields() {
    return json::FieldList{json::field("oneShot", &Schedule::oneShot), json::field("trigger", &Schedule::trigger)};
  }
};

// Patch keeps three states where an optional has two: no key leaves the member absent, null makes
// it a clear, and a value sets it.
struct LanePatch {
  json::Patch<std::string> assignedEntityId;
  std::optional<std::string> name;
  static constexpr std::string_view json_name = "LanePatch";
  static constexpr auto json_fields() {
    return json::FieldList{json::field("assignedEntityId", &LanePatch::assignedEntityId),
                           json::field("name", &LanePatch::name)};
  }
};

using tessellar::testing::body_refusal;
using tessellar::testing::payload_refusal;
using tessellar::testing::text_refusal;

// The texts hold the same anchor with the tag first, in the middle, last behind an unknown key,
// and in array form. As the tag may come last, fields read before it have to be held until the
// body they belong to is known.
TEST(TaggedChoice, AnchorForms) {
  for (const char* text :
       {R"({"kind":"file","repositoryId":"r","relativePath":"p","lineStart":-3,"lineEnd":1})",
        R"({"repositoryId":"r","relativePath":"p","kind":"file","lineStart":-3,"lineEnd":1})",
        R"({"repositoryId":"r","relativePath":"p","lineStart":-3,"lineEnd":1,"url":"u","kind":"file"})",
        R"(["file","r","p",-3,1,null,null,null,null,null])"}) {
    auto a = json::read_text<Anchor>(text);
    ASSERT_TRUE(a) << text << ": " << a.error().message;
    // Must stop the test on a mismatch, because std::get throws when the variant holds another
    // alternative.
    ASSERT_EQ(a->value.index(), 0u);
    EXPECT_EQ(std::get<FileBody>(a->value).lineStart, -3);
    EXPECT_FALSE(std::get<FileBody>(a->value).columnStart);
    auto p = json::read_payload<Anchor>(json::parse_tree(text));
    ASSERT_TRUE(p) << text;
    EXPECT_EQ(*p, *a);
  }
  auto dom = json::read_text<Anchor>(R"({"kind":"dom","url":"https://x","repositoryId":"r"})");
  ASSERT_TRUE(dom);
  EXPECT_EQ(std::get<DomBody>(dom->value).url, "https://x");
}

TEST(TaggedChoice, AnchorErrors) {
  // Refusals about the tag carry a column: "File" fills columns 9 to 14 and is reported at 14, and
  // a missing tag is known only at the closing brace, column 65. Refusals about the body have
  // none. Broken syntax wins over both: the last case reports the stray brace at column 23,
  // although repositoryId is missing too.
  const std::vector<std::pair<std::string, std::string>> text_cases = {
      {R"({"kind":"File"})", "unknown variant `File`, expected `file` or `dom` at line 1 column 14"},
      {R"({"kind":0})", "invalid type: integer `0`, expected variant identifier at line 1 column 9"},
      {R"({"kind":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
      {R"({"repositoryId":"r","relativePath":"p","lineStart":1,"lineEnd":2})",
       "missing field `kind` at line 1 column 65"},
      {R"({"kind":"file","kind":"file"})", "duplicate field `kind` at line 1 column 21"},
      {R"("file")", "invalid type: string \"file\", expected internally tagged enum Anchor at line 1 column 6"},
      {R"({"kind":"file"})", "missing field `repositoryId`"},
      {R"({"kind":"file","repositoryId":null})", "invalid type: null, expected a string"},
      {R"({"kind":"file","repositoryId":"r","relativePath":"p","lineStart":1.0,"lineEnd":1})",
       "invalid type: floating point `1.0`, expected i64"},
      {R"({"kind":"file","columnEnd":1,"columnEnd":2})", "duplicate field `columnEnd`"},
      {R"(["file","r"])", "invalid length 1, expected struct FileBody with 9 elements"},
      {R"(["file","r","p",1,2,null,null,null,null,null,1,2])", "invalid length 11, expected 9 elements in sequence"},
      {R"([])", "missing field `kind` at line 1 column 2"},
      {R"({"kind":"file","x":[1,}})", "expected value at line 1 column 23"},
  };
  // Lengths in these refusals count what follows the tag: ["file","r"] has length 1, and the long
  // array has 9 + 2 = 11.
  for (const auto& [input, expected] : text_cases) EXPECT_EQ(text_refusal<Anchor>(input), expected) << input;

  // Inside a record the body's errors are placed where the record reached; tag errors stay under the tag.
  EXPECT_EQ(body_refusal<Comment>(R"({"message":"m","anchor":{"kind":"file"}})"),
            "anchor: missing field `repositoryId` at line 1 column 40");
  EXPECT_EQ(body_refusal<Comment>(R"({"anchor":{"kind":"line"},"message":"m"})"),
            "anchor.kind: unknown variant `line`, expected `file` or `dom` at line 1 column 24");
  // The array form has no key for the tag, so the path names its index instead.
  EXPECT_EQ(body_refusal<Comment>(R"({"anchor":[5],"message":"m"})"),
            "anchor[0]: invalid type: integer `5`, expected variant identifier at line 1 column 12");
  // The anchor closes at column 24 and the refusal is placed one past it, at 25. In the first
  // Comment case above, the anchor closes at 39 and the refusal says 40 in the same way.
  EXPECT_EQ(text_refusal<Comment>(R"({"anchor":{"kind":"dom"} , "message":"m"})"),
            "missing field `url` at line 1 column 25");
  // A parsed tree has no columns, so here even the tag errors come without a place.
  EXPECT_EQ(payload_refusal<Anchor>(R"({"kind":"file"})"), "missing field `repositoryId`");
  EXPECT_EQ(payload_refusal<Anchor>(R"(null)"), "invalid type: null, expected internally tagged enum Anchor");
  EXPECT_EQ(payload_refusal<Anchor>(R"({"kind":"line"})"), "unknown variant `line`, expected `file` or `dom`");
  EXPECT_EQ(payload_refusal<Anchor>(R"({"kind":0})"), "invalid type: integer `0`, expected variant identifier");
}

TEST(TaggedChoice, NestedTriggerForms) {
  const Trigger daily{Time{Daily{"09:00", "UTC"}}};
  for (const char* text :
       {R"({"type":"time","kind":"daily","time_of_day":"09:00","timezone":"UTC"})",
        R"({"timezone":"UTC","kind":"daily","time_of_day":"09:00","type":"time"})",
        R"({"type":"time","kind":2,"time_of_day":"09:00","timezone":"UTC"})", R"(["time","daily","09:00","UTC"])"}) {
    auto t = json::read_text<Trigger>(text);
    ASSERT_TRUE(t) << text << ": " << t.error().message;
    EXPECT_EQ(*t, daily) << text;
  }
  // Event has no inner choice, so "kind" is just another unknown key here and its value does not
  // matter.
  auto event = json::read_text<Trigger>(R"({"type":"event","eventKey":"task.created","kind":"daily"})");
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<Event>(event->value).eventKey, "task.created");
  auto weekly = json::read_text<Trigger>(R"(["time","weekly","09:00","UTC",[9]])");
  ASSERT_TRUE(weekly);
  EXPECT_EQ(std::get<Weekly>(std::get<Time>(weekly->value).value).days_of_week, std::vector<std::uint32_t>{9});

  // Text is written with the outer tag first, then the inner one, then the body's fields in
  // json_fields order.
  EXPECT_EQ(json::to_text(Trigger{Time{Weekly{"09:00", "UTC", {1, 3}}}}),
            R"({"type":"time","kind":"weekly","time_of_day":"09:00","timezone":"UTC","days_of_week":[1,3]})");
  EXPECT_EQ(json::to_text(Trigger{Event{"k"}}), R"({"type":"event","eventKey":"k"})");
  // The tree's dump comes out sorted by key, which moves type to the end. The two outputs hold the
  // same value but cannot be compared as strings.
  EXPECT_EQ(json::to_value(daily).get().dump(),
            R"({"kind":"daily","time_of_day":"09:00","timezone":"UTC","type":"time"})");
  for (const Trigger& t : {daily, Trigger{Time{Monthly{"1", "2", 40}}}, Trigger{Time{EveryMinutes{-5}}},
                           Trigger{Time{Once{"a", "b"}}}, Trigger{Event{""}}}) {
    auto back = json::read_text<Trigger>(json::to_text(t));
    ASSERT_TRUE(back) << json::to_text(t);
    EXPECT_EQ(*back, t);
    auto from_value = json::read_payload<Trigger>(json::to_value(t));
    ASSERT_TRUE(from_value);
    EXPECT_EQ(*from_value, t);
  }
}

TEST(TaggedChoice, NestedTriggerErrors) {
  // Only the outer tag is refused with a column; errors about the kind or its body have none. A
  // number is refused outright for the type, but for the kind it is tried as a place: 5 lies
  // outside 0 to 4 and is an invalid value, while -1 cannot be a place and is an invalid type.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"type":"Time"})", "unknown variant `Time`, expected `time` or `event` at line 1 column 14"},
      {R"({"type":0})", "invalid type: integer `0`, expected variant identifier at line 1 column 9"},
      {R"({"type":"time","eventKey":"k"})", "missing field `kind`"},
      {R"({"type":"time","kind":"Daily"})",
       "unknown variant `Daily`, expected one of `once`, `everyMinutes`, `daily`, `weekly`, `monthly`"},
      {R"({"type":"time","kind":5})", "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {R"({"type":"time","kind":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"type":"time","kind":"daily","kind":"daily"})", "duplicate field `kind`"},
      {R"({"type":"time","kind":"daily","time_of_day":"09:00"})", "missing field `timezone`"},
      {R"({"type":"time","kind":"daily","timeOfDay":"09:00","timezone":"UTC"})", "missing field `time_of_day`"},
      {R"({"type":"time","kind":"daily","time_of_day":"09:00","timezone":null})",
       "invalid type: null, expected a string"},
      {R"({"type":"time","kind":"weekly","time_of_day":"","timezone":"","days_of_week":[-1]})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"type":"time","kind":"monthly","time_of_day":"","timezone":"","day_of_month":31.0})",
       "invalid type: floating point `31.0`, expected u32"},
      {R"(["event"])", "invalid length 0, expected struct Event with 1 element"},
      {R"(["event","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["time","once","a"])", "invalid length 1, expected struct variant Time::Once with 2 elements"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(text_refusal<Trigger>(input), expected) << input;
  // The trigger's brace stands at column 74, so the body's error is placed at 75.
  EXPECT_EQ(body_refusal<Schedule>(R"({"oneShot":true,"trigger":{"type":"time","kind":"daily","time_of_day":"1"}})"),
            "trigger: missing field `timezone` at line 1 column 75");
  EXPECT_EQ(payload_refusal<Trigger>(R"({"type":"time","kind":"daily"})"), "missing field `time_of_day`");
  // The number 2 is accepted as a kind from a tree too; "<read>" is the helper's answer when
  // nothing was refused.
  EXPECT_EQ(payload_refusal<Trigger>(R"({"type":"time","kind":2,"time_of_day":"1","timezone":"z"})"), "<read>");
  // Held values count towards the nesting limit.
  const std::string deep =
      "{\"type\":\"event\",\"eventKey\":\"k\",\"x\":" + std::string(127, '[') + std::string(127, ']') + "}";
  // The text before the brackets ends at column 35, so the 127th bracket is at 35 + 127 = 162. The
  // outer object is a level itself, which makes that bracket the 128th level, and it is refused
  // there although "x" is an unknown key.
  EXPECT_EQ(text_refusal<Trigger>(deep), "recursion limit exceeded at line 1 column 162");
}

TEST(PatchField, AbsentNullAndValueStayApart) {
  auto absent = json::read_text<LanePatch>(R"({"name":"n"})");
  auto clear = json::read_text<LanePatch>(R"({"assignedEntityId":null})");
  auto set = json::read_payload<LanePatch>(json::parse_tree(R"({"assignedEntityId":"a"})"));
  ASSERT_TRUE(absent && clear && set);
  EXPECT_TRUE(absent->assignedEntityId.is_absent());
  EXPECT_TRUE(clear->assignedEntityId.is_clear());
  EXPECT_TRUE(set->assignedEntityId.is_set());
  EXPECT_EQ(set->assignedEntityId.value, "a");
  // Apart from null, a patch member is as strict about its type as a plain string.
  EXPECT_EQ(text_refusal<LanePatch>(R"({"assignedEntityId":5})"),
            "invalid type: integer `5`, expected a string at line 1 column 21");
}

}  // namespace
