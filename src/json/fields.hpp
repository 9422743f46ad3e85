#pragma once
// Record declarations: a record lists its fields once, in declared order, and the reader and the
// writer are both derived from that list (see record.hpp).
//
//   struct LogEntry {
//     std::string id;
//     ...
//     static constexpr std::string_view json_name = "LogEntry";
//     static constexpr auto json_fields() {
//       return std::tuple{json::field("id", &LogEntry::id), ...};
//     }
//   };
//
// Value kinds follow the member type: std::string (text), bool, fixed-width integers (whole numbers
// of that width), double (number), std::vector<T> (list), std::map<std::string, T> (object whose
// values are all T), std::optional<T>, JsonValue (any JSON value), another record, or an enum that
// has `json_enum_names` (one of a set of names).
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace tessellar::json {

enum class Presence : std::uint8_t {
  required,   // the key must be present
  optional,   // absent and null both give none
  defaulted,  // absent gives the member's default; a present value is read by its kind
};

enum class Omit : std::uint8_t {
  never,       // always written (an absent optional as null)
  when_none,   // key left out when the optional is empty
  when_empty,  // key left out when the list (or optional list) is empty
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
inline constexpr bool is_optional_v = is_optional<T>::value;

template <class Record, class Member>
struct Field {
  using record_type = Record;
  using member_type = Member;
  std::string_view key;
  Member Record::*member;
  Presence presence;
  Omit omit = Omit::never;

  constexpr Field omit_when_none() const { return {key, member, presence, Omit::when_none}; }
  constexpr Field omit_when_empty() const { return {key, member, presence, Omit::when_empty}; }
};

// Required, or optional when the member is a std::optional.
template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view key, Member Record::*member) {
  return {key, member, is_optional_v<Member> ? Presence::optional : Presence::required};
}

// Absent gives the member's default value (from the record's default member initialiser).
template <class Record, class Member>
constexpr Field<Record, Member> defaulted(std::string_view key, Member Record::*member) {
  return {key, member, Presence::defaulted};
}

template <class T>
concept Record = requires {
  { T::json_name } -> std::convertible_to<std::string_view>;
  T::json_fields();
};

// An enumeration read and written as one of its names: `json_enum_names(E{})` found by ADL gives
// the names in declaration order, the i-th naming the enumerator of value i.
template <class E>
concept NamedEnum = std::is_enum_v<E> && requires(E e) { json_enum_names(e); };

}  // namespace tessellar::json
