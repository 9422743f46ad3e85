#pragma once
// The JSON Schema of a declared value, as a tool's caller is shown its parameters. It is derived from the field table
// the reader walks, so it names the keys, their kinds and the keys that must be present as the reader applies them:
// a key the reader lets be absent is not required, and one whose absence and null read alike also takes null.
// Include it only where a schema is built (it sees the reader templates).
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "json/record.hpp"

namespace tessellar::json {

template <class T>
nlohmann::json schema_of();

namespace detail {

// `schema` that also takes null.
inline nlohmann::json nullable(nlohmann::json schema) {
  if (schema.contains("anyOf")) {
    schema["anyOf"].push_back({{"type", "null"}});
  } else if (schema.contains("type") && schema["type"].is_string()) {
    schema["type"] = nlohmann::json::array({schema["type"], "null"});
    if (schema.contains("enum")) schema["enum"].push_back(nullptr);
  }
  return schema;
}

template <class T>
struct patch_value;
template <class T>
struct patch_value<Patch<T>> {
  using type = T;
};

template <class Member>
constexpr bool takes_null() {
  return is_optional_v<Member> || is_patch<Member>::value;
}

// One field of an object schema. Kept out of line: every record's schema calls it once per field, and inlined it was
// most of each record's code.
inline void add_property(nlohmann::json& properties, nlohmann::json& required, std::string_view key,
                         nlohmann::json schema, bool must_be_present) {
  const std::string name(key);
  if (must_be_present) required.push_back(name);
  properties[name] = std::move(schema);
}

inline nlohmann::json object_schema(nlohmann::json properties, nlohmann::json required) {
  nlohmann::json schema = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

template <Record R>
nlohmann::json record_schema() {
  nlohmann::json properties = nlohmann::json::object();
  nlohmann::json required = nlohmann::json::array();
  json::apply(
      [&](const auto&... fields) {
        (add_property(properties, required, fields.key,
                      schema_of<typename std::remove_cvref_t<decltype(fields)>::member_type>(),
                      fields.presence == Presence::required &&
                          !takes_null<typename std::remove_cvref_t<decltype(fields)>::member_type>()),
         ...);
      },
      R::json_fields());
  return object_schema(std::move(properties), std::move(required));
}

// A variant's body with the tag that names it; a body that is itself a choice gets the tag in each of its branches.
inline nlohmann::json with_tag(nlohmann::json body, std::string_view tag, std::string_view name) {
  if (body.contains("anyOf")) {
    for (auto& branch : body["anyOf"]) branch = with_tag(std::move(branch), tag, name);
    return body;
  }
  const std::string key(tag);
  body["properties"][key] = {{"type", "string"}, {"enum", {std::string(name)}}};
  nlohmann::json required = nlohmann::json::array({key});
  for (const auto& other : body.value("required", nlohmann::json::array())) required.push_back(other);
  body["required"] = std::move(required);
  return body;
}

template <TaggedChoice T>
using choice_variant = std::remove_cvref_t<decltype(std::declval<T&>().value)>;

template <TaggedChoice T, std::size_t... I>
nlohmann::json tagged_schema(std::index_sequence<I...>) {
  nlohmann::json branches = nlohmann::json::array();
  (branches.push_back(
       with_tag(schema_of<std::variant_alternative_t<I, choice_variant<T>>>(), T::json_tag, T::json_variants[I])),
   ...);
  return {{"anyOf", std::move(branches)}};
}

}  // namespace detail

template <class T>
nlohmann::json schema_of() {
  using namespace detail;
  if constexpr (HasCodec<T>) {
    if constexpr (requires { Codec<T>::schema(); }) {
      return Codec<T>::schema();
    } else {
      return nlohmann::json::object();
    }
  } else if constexpr (TaggedChoice<T>) {
    return tagged_schema<T>(std::make_index_sequence<std::variant_size_v<detail::choice_variant<T>>>{});
  } else if constexpr (is_patch<T>::value) {
    return nullable(schema_of<typename patch_value<T>::type>());
  } else if constexpr (std::is_same_v<T, std::string>) {
    return {{"type", "string"}};
  } else if constexpr (std::is_same_v<T, bool>) {
    return {{"type", "boolean"}};
  } else if constexpr (WholeNumber<T>) {
    nlohmann::json schema = {{"type", "integer"}};
    if constexpr (std::is_unsigned_v<T>) schema["minimum"] = 0;
    return schema;
  } else if constexpr (std::is_same_v<T, double>) {
    return {{"type", "number"}};
  } else if constexpr (is_optional_v<T>) {
    return nullable(schema_of<typename T::value_type>());
  } else if constexpr (is_vector<T>::value) {
    return {{"type", "array"}, {"items", schema_of<typename T::value_type>()}};
  } else if constexpr (is_string_map<T>::value) {
    return {{"type", "object"}, {"additionalProperties", schema_of<typename T::mapped_type>()}};
  } else if constexpr (std::is_same_v<T, JsonValue>) {
    return nlohmann::json::object();
  } else if constexpr (NamedEnum<T>) {
    nlohmann::json names = nlohmann::json::array();
    for (std::string_view name : enum_names<T>()) names.push_back(std::string(name));
    return {{"type", "string"}, {"enum", std::move(names)}};
  } else {
    static_assert(Record<T>, "no JSON form for this type");
    return record_schema<T>();
  }
}

}  // namespace tessellar::json
