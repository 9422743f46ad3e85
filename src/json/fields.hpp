#pragma once
// Record declarations: a record lists its fields once, in declared order, and the reader and the
// writer are both derived from that list (see record.hpp).
//
//   struct LogEntry {
//     std::string id;
//     ...
//     static constexpr std::string_view json_name = "LogEntry";
//     static constexpr auto json_fields() {
//       return json::FieldList{json::field("id", &LogEntry::id), ...};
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
#include <type_traits>
#include <utility>
#include <variant>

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

// A patch field that tells three things apart: the key absent (leave the value), the key given as
// null (clear the value), and a value. Used only where a caller must be able to clear.
template <class T>
struct Patch {
  enum class State : std::uint8_t { absent, clear, set };
  State state = State::absent;
  T value{};

  static Patch absent() { return {}; }
  static Patch clear() { return {State::clear, T{}}; }
  static Patch set(T v) { return {State::set, std::move(v)}; }
  bool is_absent() const { return state == State::absent; }
  bool is_clear() const { return state == State::clear; }
  bool is_set() const { return state == State::set; }
  friend bool operator==(const Patch&, const Patch&) = default;
};

template <class T>
struct is_patch : std::false_type {};
template <class T>
struct is_patch<Patch<T>> : std::true_type {};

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

// Required, or optional when the member is a std::optional or a Patch.
template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view key, Member Record::*member) {
  return {key, member, is_optional_v<Member> || is_patch<Member>::value ? Presence::optional : Presence::required};
}

// Absent gives the member's default value (from the record's default member initialiser).
template <class Record, class Member>
constexpr Field<Record, Member> defaulted(std::string_view key, Member Record::*member) {
  return {key, member, Presence::defaulted};
}

// A record's field list: a plain aggregate of its fields, in declared order. It stands in for std::tuple, whose
// constrained constructors every includer of a records header would otherwise instantiate for each list.
template <std::size_t I, class F>
struct FieldSlot {
  F field;
};

template <class Indices, class... F>
struct FieldListBase;

template <std::size_t... I, class... F>
struct FieldListBase<std::index_sequence<I...>, F...> : FieldSlot<I, F>... {
  constexpr explicit FieldListBase(F... fields) : FieldSlot<I, F>{fields}... {}
};

template <class... F>
struct FieldList : FieldListBase<std::index_sequence_for<F...>, F...> {
  static constexpr std::size_t size = sizeof...(F);
  constexpr FieldList(F... fields) : FieldListBase<std::index_sequence_for<F...>, F...>(fields...) {}
};
template <class... F>
FieldList(F...) -> FieldList<F...>;

namespace detail {
template <std::size_t I, class F>
constexpr const F& slot_field(const FieldSlot<I, F>& slot) {
  return slot.field;
}
template <class... A, class... B, std::size_t... I, std::size_t... J>
constexpr FieldList<A..., B...> concat_two(const FieldList<A...>& a, const FieldList<B...>& b,
                                           std::index_sequence<I...>, std::index_sequence<J...>) {
  return FieldList<A..., B...>(slot_field<I>(a)..., slot_field<J>(b)...);
}
}  // namespace detail

// The I-th field of a list.
template <std::size_t I, class... F>
constexpr const auto& get(const FieldList<F...>& list) {
  return detail::slot_field<I>(list);
}

// `fn(field...)` over every field of a list, in order.
template <class Fn, class... F>
constexpr decltype(auto) apply(Fn&& fn, const FieldList<F...>& list) {
  return [&]<std::size_t... I>(std::index_sequence<I...>)->decltype(auto) {
    return fn(detail::slot_field<I>(list)...);
  }
  (std::index_sequence_for<F...>{});
}

// One list of the fields of several, in order (records that extend another's keys).
template <class... A>
constexpr FieldList<A...> concat(const FieldList<A...>& a) {
  return a;
}
template <class... A, class... B, class... Rest>
constexpr auto concat(const FieldList<A...>& a, const FieldList<B...>& b, const Rest&... rest) {
  return concat(detail::concat_two(a, b, std::index_sequence_for<A...>{}, std::index_sequence_for<B...>{}), rest...);
}

// The fields of a list with the one under `key` read with `presence` instead (a record read by a more lenient
// caller than its own readers).
template <class... F>
constexpr FieldList<F...> with_presence(const FieldList<F...>& list, std::string_view key, Presence presence) {
  return json::apply(
      [&](const F&... fields) {
        return FieldList<F...>((fields.key == key ? F{fields.key, fields.member, presence, fields.omit} : fields)...);
      },
      list);
}

template <class T>
concept Record = requires {
  { T::json_name } -> std::convertible_to<std::string_view>;
  T::json_fields();
};

// An enumeration read and written as one of its names: `json_enum_names(E{})` found by ADL gives
// the names in declaration order, the i-th naming the enumerator of value i.
template <class E>
concept NamedEnum = std::is_enum_v<E> && requires(E e) {
  json_enum_names(e);
};

// A tagged choice: one JSON object holding a tag key beside the chosen variant's own keys.
//
//   struct TaskCommentAnchor {
//     std::variant<TaskCommentFileAnchor, TaskCommentDomAnchor> value;
//     static constexpr std::string_view json_name = "TaskCommentAnchor";
//     static constexpr std::string_view json_tag = "kind";
//     static constexpr std::array<std::string_view, 2> json_variants{"file", "dom"};
//   };
//
// A body may itself be a tagged choice (a time trigger inside a schedule trigger). A body record
// named "struct variant X::Y" in messages sets `static constexpr bool json_struct_variant = true`.
template <class T>
concept TaggedChoice = requires(T t) {
  { T::json_name } -> std::convertible_to<std::string_view>;
  { T::json_tag } -> std::convertible_to<std::string_view>;
  T::json_variants.size();
  t.value.index();
};

}  // namespace tessellar::json
