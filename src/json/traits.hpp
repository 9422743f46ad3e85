#pragma once
// Compile-time facts about value kinds, shared by the reader and writer templates and by tests that
// only need the names a kind is reported under.
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/fields.hpp"

namespace tessellar::json::detail {

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class T, class C, class A>
struct is_string_map<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
concept WholeNumber = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>;

template <WholeNumber T>
constexpr std::string_view whole_number_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}

template <Record R>
constexpr std::size_t field_count() {
  return decltype(R::json_fields())::size;
}

template <class R>
concept StructVariant = requires {
  R::json_struct_variant;
};

template <Record R>
std::string struct_name() {
  return (StructVariant<R> ? "struct variant " : "struct ") + std::string(R::json_name);
}

}  // namespace tessellar::json::detail
