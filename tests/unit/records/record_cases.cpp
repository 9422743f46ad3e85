/*
 * Drives one record through three reading entrances, using only what the probe carries: function
 * pointers, the sample as text and as a value, and facts about each field. The round trip runs
 * first, because the later checks edit that same text and tree. Each field is then tested alone
 * while its written value joins an array, which is finally read as the positional form.
 */
#include "unit/records/record_cases.hpp"
#include "json/tree_text.hpp"

#include <nlohmann/json.hpp>

#include "json/writer.hpp"

namespace tessellar::testing {
namespace {

std::string tree_text(const nlohmann::json& tree) {
  std::string out;
  json::append_tree(out, tree);
  return out;
}

// rfind from position 0 can match only at the very start, so this is a prefix test that does not
// search the rest of the text.
bool starts_with(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

void check_round_trip(const RecordProbe& probe, const nlohmann::json& tree) {
  const auto& name = probe.name;
  auto from_text = probe.read_text(probe.sample, probe.text);
  ASSERT_TRUE(from_text.ok) << name << ": " << from_text.message << "\n" << probe.text;
  EXPECT_TRUE(from_text.equal) << name << " text round trip: " << probe.text;
  auto from_body = probe.read_body(probe.sample, probe.text);
  ASSERT_TRUE(from_body.ok) << name << ": " << from_body.message;
  EXPECT_TRUE(from_body.equal) << name << " body round trip";
  auto from_value = probe.read_payload(probe.sample, tree);
  ASSERT_TRUE(from_value.ok) << name << ": " << from_value.message;
  EXPECT_TRUE(from_value.equal) << name << " value round trip";
}

void check_field(const RecordProbe& probe, const nlohmann::json& tree, const RecordFieldFacts& field,
                 const std::string& value_text) {
  const auto& name = probe.name;
  const std::string& key = field.key;

  if (field.presence == json::Presence::required) {
    nlohmann::json without = tree;
    without.erase(key);
    const std::string missing = "missing field `" + key + "`";
    auto p = probe.read_payload(probe.sample, without);
    ASSERT_FALSE(p.ok) << name << " without " << key;
    EXPECT_EQ(p.message, missing) << name;
    // The text entrance adds a position that shifts with the sample, so only the words up to the
    // column number are compared; the payload message is compared whole.
    auto t = probe.read_text(probe.sample, tree_text(without));
    ASSERT_FALSE(t.ok) << name << " without " << key;
    EXPECT_TRUE(starts_with(t.message, missing + " at line 1 column ")) << t.message;
  }

  if (tree.contains(key)) {
    // substr(1) drops the opening brace so the extra pair goes in front: {"a":1,"b":2} with key b
    // becomes {"b":2,"a":1,"b":2}. A key the sample leaves out would then occur only once, hence
    // the contains test. A parsed tree cannot hold a key twice, so only text is tried.
    const std::string repeated = "{\"" + key + "\":" + value_text + "," + probe.text.substr(1);
    auto d = probe.read_text(probe.sample, repeated);
    ASSERT_FALSE(d.ok) << name << " with " << key << " twice";
    EXPECT_TRUE(starts_with(d.message, "duplicate field `" + key + "` at line 1 column ")) << d.message;
  }

  if (!field.wrong.empty()) {
    nlohmann::json bad = tree;
    bad[key] = json::parse_tree(field.wrong);
    auto p = probe.read_payload(probe.sample, bad);
    ASSERT_FALSE(p.ok) << name << " with a wrong " << key;
    auto t = probe.read_text(probe.sample, tree_text(bad));
    ASSERT_FALSE(t.ok) << name << " with a wrong " << key;
    const std::string& message = field.wrong_message;
    if (!message.empty()) {
      EXPECT_EQ(p.message, message) << name << "." << key;
      EXPECT_TRUE(starts_with(t.message, message + " at line 1 column ")) << t.message;
      auto b = probe.read_body(probe.sample, tree_text(bad));
      ASSERT_FALSE(b.ok);
      // The body entrance puts the key before the message, as in "port: invalid value: ...".
      EXPECT_TRUE(starts_with(b.message, key + ": " + message)) << b.message;
    }
  }
}

}  // namespace

void check_record_probe(const RecordProbe& probe) {
  const auto& name = probe.name;
  const nlohmann::json& tree = probe.tree.get();
  check_round_trip(probe, tree);
  // A fatal assertion leaves only the helper it stands in, so without this test the field cases
  // would go on with a sample that does not read.
  if (::testing::Test::HasFatalFailure()) return;

  std::string array = "[";
  for (const auto& field : probe.fields) {
    // A key left out when absent or empty holds null or an empty list.
    const std::string value_text = tree.contains(field.key) ? tree_text(tree[field.key]) : field.list ? "[]" : "null";
    if (array.size() > 1) array += ",";
    // Left-out keys add a value too, since position alone tells the array form which field is
    // meant.
    array += value_text;
    check_field(probe, tree, field, value_text);
  }
  array += "]";

  // The array form: every value in field order reads back; one more is refused.
  const std::size_t count = probe.fields.size();
  auto from_array = probe.read_text(probe.sample, array);
  ASSERT_TRUE(from_array.ok) << name << ": " << from_array.message << "\n" << array;
  EXPECT_TRUE(from_array.equal) << name << " array form";
  // Swaps the closing bracket for one more null: ["check",30,5] becomes ["check",30,5,null]. With
  // no fields, "[" becomes "[null]", without a comma.
  const std::string longer = array.substr(0, array.size() - 1) + (count ? ",null]" : "null]");
  auto t = probe.read_text(probe.sample, longer);
  ASSERT_FALSE(t.ok);
  EXPECT_TRUE(starts_with(t.message, "trailing characters at line 1 column ")) << t.message;
  auto p = probe.read_payload(probe.sample, json::parse_tree(longer));
  ASSERT_FALSE(p.ok);
  EXPECT_EQ(p.message, "invalid length " + std::to_string(count + 1) + ", expected fewer elements in array");
  // Defaulted fields may be missing from the end of an array, so an empty one is sure to be
  // refused only when the first field has no default.
  if (count > 0 && probe.fields[0].presence != json::Presence::defaulted) {
    auto empty = probe.read_payload(probe.sample, nlohmann::json::array());
    ASSERT_FALSE(empty.ok);
    EXPECT_EQ(empty.message, "invalid length 0, expected " + probe.struct_name + " with " + std::to_string(count) +
                                 (count == 1 ? " element" : " elements"));
  }
}

}  // namespace tessellar::testing
