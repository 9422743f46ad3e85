#pragma once
// Cases that follow from a record's declaration alone: round trip through every entrance, each
// required key missing, each key repeated, a value of the wrong kind under each key, and the array
// form. A test calls check_generic_cases(sample) with one valid value of the record.
//
// The template below only gathers what the declaration says (keys, presence, a refused value per
// kind) and three small entrance wrappers; the checks themselves are one plain function in
// record_cases.cpp, compiled once. The entrances are only declared here: the record's own .cpp
// instantiates them, so test files stay quick to compile.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/api.hpp"
#include "json/traits.hpp"
#include "json/tree_text.hpp"

namespace tessellar::testing {

struct RecordFieldFacts {
  std::string key;
  json::Presence presence = json::Presence::required;
  bool list = false;          // a list member: written as [] when left out
  std::string wrong;          // a value the kind refuses (empty: none is checked)
  std::string wrong_message;  // the start of the message that refuses it (empty: not checked)
};

// What one read through an entrance gave: whether it read, whether it equals the sample, and the error.
struct RecordReadOutcome {
  bool ok = false;
  bool equal = false;
  std::string message;
};

struct RecordProbe {
  std::string name;
  std::string struct_name;
  std::string text;      // the sample written as text
  json::JsonValue tree;  // the sample written as a value
  std::vector<RecordFieldFacts> fields;
  const void* sample = nullptr;
  RecordReadOutcome (*read_text)(const void* sample, std::string_view text) = nullptr;
  RecordReadOutcome (*read_body)(const void* sample, std::string_view text) = nullptr;
  RecordReadOutcome (*read_payload)(const void* sample, const nlohmann::json& value) = nullptr;
};

// Runs every generic case of one record (record_cases.cpp).
void check_record_probe(const RecordProbe& probe);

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

// Over the member type alone, so that records whose fields share a kind share one instantiation.
template <class M>
RecordFieldFacts field_facts(std::string_view key, json::Presence presence) {
  auto [wrong, message] = wrong_value<M>();
  return {std::string(key), presence, json::detail::is_vector<M>::value, std::move(wrong), std::move(message)};
}

struct FieldFactsEntry {
  std::string_view key;
  json::Presence presence;
  RecordFieldFacts (*facts)(std::string_view key, json::Presence presence);
};

template <class R>
RecordReadOutcome outcome(const json::ReadResult<R>& read, const void* sample) {
  if (!read) return {false, false, read.error().message};
  return {true, *read == *static_cast<const R*>(sample), {}};
}

}  // namespace detail

template <json::Record R>
void check_generic_cases(const R& sample) {
  RecordProbe probe;
  probe.name = std::string(R::json_name);
  probe.struct_name = json::detail::struct_name<R>();
  probe.text = json::to_text(sample);
  probe.tree = json::to_value(sample);
  // The table is built while compiling: read at run time, the field list and one push per field would be code
  // generated for every record.
  static constexpr auto fields = R::json_fields();
  static constexpr auto table = json::apply(
      [](const auto&... f) {
        return std::array<detail::FieldFactsEntry, sizeof...(f)>{detail::FieldFactsEntry{
            f.key, f.presence, &detail::field_facts<typename std::remove_cvref_t<decltype(f)>::member_type>}...};
      },
      fields);
  for (const auto& entry : table) probe.fields.push_back(entry.facts(entry.key, entry.presence));
  probe.sample = &sample;
  probe.read_text = [](const void* s, std::string_view t) { return detail::outcome(json::read_text<R>(t), s); };
  probe.read_body = [](const void* s, std::string_view t) { return detail::outcome(json::read_body<R>(t), s); };
  probe.read_payload = [](const void* s, const nlohmann::json& v) {
    return detail::outcome(json::read_payload<R>(v), s);
  };
  check_record_probe(probe);
}

// The words one entrance refuses `text` with, or "<read>" where it reads it.
template <class T>
std::string text_refusal(std::string_view text) {
  auto read = json::read_text<T>(text);
  return read ? "<read>" : read.error().message;
}
template <class T>
std::string body_refusal(std::string_view text) {
  auto read = json::read_body<T>(text);
  return read ? "<read>" : read.error().message;
}
template <class T>
std::string payload_refusal(std::string_view text) {
  auto read = json::read_payload<T>(json::parse_tree(text));
  return read ? "<read>" : read.error().message;
}

// The message without the " at line L column C" that stored text and request bodies add.
inline std::string without_position(const std::string& message) {
  const auto at = message.rfind(" at line ");
  return at == std::string::npos ? message : message.substr(0, at);
}

// Reads `text` through the three entrances, which must agree on the record.
template <class T>
T read_everywhere(const std::string& text) {
  auto from_text = json::read_text<T>(text);
  auto from_body = json::read_body<T>(text);
  auto from_payload = json::read_payload<T>(json::parse_tree(text));
  EXPECT_TRUE(from_text.has_value()) << text << ": " << from_text.error().message;
  EXPECT_TRUE(from_body.has_value()) << text << ": " << from_body.error().message;
  EXPECT_TRUE(from_payload.has_value()) << text << ": " << from_payload.error().message;
  if (!from_text || !from_body || !from_payload) return T{};
  EXPECT_EQ(*from_text, *from_body) << text;
  EXPECT_EQ(*from_text, *from_payload) << text;
  return *from_text;
}

}  // namespace tessellar::testing
