#pragma once
// Cases that follow from a record's declaration alone: round trip through every entrance, each
// required key missing, each key repeated, a value of the wrong kind under each key, and the array
// form. A test calls check_generic_cases(sample) with one valid value of the record. Only the
// declarations of the entrances are included: the record's own .cpp instantiates them, so test files
// stay quick to compile.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "json/api.hpp"
#include "json/traits.hpp"
#include "json/writer.hpp"

namespace tessellar::testing {

namespace detail {

template <class T>
struct unwrap {
  using type = T;
};
template <class T>
struct unwrap<std::optional<T>> {
  using type = T;
};
template <class T>
struct unwrap<json::Patch<T>> {
  using type = T;
};

// A value the kind refuses, and the start of the message that refuses it (empty: not checked).
template <class M>
std::pair<std::string, std::string> wrong_value() {
  using T = typename unwrap<M>::type;
  using json::detail::is_string_map;
  using json::detail::is_vector;
  if constexpr (std::is_same_v<T, json::JsonValue>) {
    return {"", ""};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return {"5", "invalid type: integer `5`, expected a string"};
  } else if constexpr (std::is_same_v<T, bool>) {
    return {"\"x\"", "invalid type: string \"x\", expected a boolean"};
  } else if constexpr (json::detail::WholeNumber<T>) {
    return {"\"x\"", "invalid type: string \"x\", expected " + std::string(json::detail::whole_number_name<T>())};
  } else if constexpr (std::is_same_v<T, double>) {
    return {"\"x\"", "invalid type: string \"x\", expected f64"};
  } else if constexpr (is_vector<T>::value) {
    return {"{}", "invalid type: map, expected a sequence"};
  } else if constexpr (is_string_map<T>::value) {
    return {"[]", "invalid type: sequence, expected a map"};
  } else if constexpr (json::TaggedChoice<T>) {
    return {"\"x\"", "invalid type: string \"x\", expected internally tagged enum " + std::string(T::json_name)};
  } else if constexpr (json::Record<T>) {
    return {"\"x\"", "invalid type: string \"x\", expected " + json::detail::struct_name<T>()};
  } else {
    return {"5", ""};  // one-of values: refused, in words that differ by entrance
  }
}

inline std::string tree_text(const nlohmann::json& tree) {
  std::string out;
  json::append_tree(out, tree);
  return out;
}

}  // namespace detail

template <json::Record R>
void check_generic_cases(const R& sample) {
  const std::string name(R::json_name);
  const std::string text = json::to_text(sample);
  const nlohmann::json tree = json::to_value(sample).get();

  // Round trip through the three entrances.
  {
    auto from_text = json::read_text<R>(text);
    ASSERT_TRUE(from_text) << name << ": " << from_text.error().message << "\n" << text;
    EXPECT_TRUE(*from_text == sample) << name << " text round trip: " << text;
    auto from_body = json::read_body<R>(text);
    ASSERT_TRUE(from_body) << name << ": " << from_body.error().message;
    EXPECT_TRUE(*from_body == sample) << name << " body round trip";
    auto from_value = json::read_payload<R>(tree);
    ASSERT_TRUE(from_value) << name << ": " << from_value.error().message;
    EXPECT_TRUE(*from_value == sample) << name << " value round trip";
  }

  constexpr auto fields = R::json_fields();
  constexpr std::size_t count = std::tuple_size_v<decltype(fields)>;
  std::string array = "[";
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const std::string key(f.key);
              const auto& member = sample.*(f.member);
              using M = std::remove_cvref_t<decltype(member)>;
              // A key left out when absent or empty holds null or an empty list.
              const std::string value_text = tree.contains(key) ? detail::tree_text(tree[key])
                                             : json::detail::is_vector<M>::value ? "[]"
                                                                                  : "null";
              if (array.size() > 1) array += ",";
              array += value_text;

              if (f.presence == json::Presence::required) {
                nlohmann::json without = tree;
                without.erase(key);
                const std::string missing = "missing field `" + key + "`";
                auto p = json::read_payload<R>(without);
                ASSERT_FALSE(p) << name << " without " << key;
                EXPECT_EQ(p.error().message, missing) << name;
                auto t = json::read_text<R>(detail::tree_text(without));
                ASSERT_FALSE(t) << name << " without " << key;
                EXPECT_EQ(t.error().message.rfind(missing + " at line 1 column ", 0), 0u) << t.error().message;
              }

              if (tree.contains(key)) {
                const std::string repeated = "{\"" + key + "\":" + value_text + "," + text.substr(1);
                auto d = json::read_text<R>(repeated);
                ASSERT_FALSE(d) << name << " with " << key << " twice";
                EXPECT_EQ(d.error().message.rfind("duplicate field `" + key + "` at line 1 column ", 0), 0u)
                    << d.error().message;
              }

              const auto [wrong, message] = detail::wrong_value<M>();
              if (!wrong.empty()) {
                nlohmann::json bad = tree;
                bad[key] = nlohmann::json::parse(wrong);
                auto p = json::read_payload<R>(bad);
                ASSERT_FALSE(p) << name << " with a wrong " << key;
                auto t = json::read_text<R>(detail::tree_text(bad));
                ASSERT_FALSE(t) << name << " with a wrong " << key;
                if (!message.empty()) {
                  EXPECT_EQ(p.error().message, message) << name << "." << key;
                  EXPECT_EQ(t.error().message.rfind(message + " at line 1 column ", 0), 0u) << t.error().message;
                  auto b = json::read_body<R>(detail::tree_text(bad));
                  ASSERT_FALSE(b);
                  EXPECT_EQ(b.error().message.rfind(key + ": " + message, 0), 0u) << b.error().message;
                }
              }
            }(),
            ...);
      },
      fields);
  array += "]";

  // The array form: every value in field order reads back; one more is refused.
  auto from_array = json::read_text<R>(array);
  ASSERT_TRUE(from_array) << name << ": " << from_array.error().message << "\n" << array;
  EXPECT_TRUE(*from_array == sample) << name << " array form";
  const std::string longer = array.substr(0, array.size() - 1) + (count ? ",null]" : "null]");
  auto t = json::read_text<R>(longer);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message.rfind("trailing characters at line 1 column ", 0), 0u) << t.error().message;
  auto p = json::read_payload<R>(nlohmann::json::parse(longer));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message, "invalid length " + std::to_string(count + 1) + ", expected fewer elements in array");
  if (count > 0 && std::get<0>(fields).presence != json::Presence::defaulted) {
    auto empty = json::read_payload<R>(nlohmann::json::array());
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "invalid length 0, expected " + json::detail::struct_name<R>() + " with " +
                                         std::to_string(count) + (count == 1 ? " element" : " elements"));
  }
}

}  // namespace tessellar::testing
