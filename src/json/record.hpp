/*
 * Converts C++ values to and from JSON, choosing a branch at compile time from the member's type.
 * Scalars, lists, maps and enums are handled in place. A record instead goes through a
 * RecordShape, a set of static tables whose function pointers lead back into these same templates
 * for its members, so reading and writing recurse between the shared field walks and the code
 * here. A tagged choice first holds its entries unread, then reads the chosen body from them.
 * Readers report failure by returning false with the error kept inside the reader object, and the
 * entrances at the end take that error out once and turn it into a ReadResult.
 */
#pragma once
// Readers and writers derived from record declarations (fields.hpp). Include this only in the .cpp
// that instantiates a record group (TESSELLAR_JSON_RECORD) or in code that needs the templates.
//
// A type may take over its own JSON form by specialising Codec<T> with
//   static bool read(TextReader&, T&);
//   static bool read(ValueReader&, const nlohmann::json&, T&);
//   static void write(std::string&, const T&);
//   static void tree(nlohmann::json&, const T&);
// (the tagged choices do).
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/api.hpp"
#include "json/fields.hpp"
#include "json/text_reader.hpp"
#include "json/traits.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace tessellar::json {

// Reads records from an already parsed value. Errors are the message alone.
class ValueReader {
 public:
  // Keeps the first failure and ignores later ones, so an outer level that also calls fail cannot
  // replace the more exact inner message. It returns false in both cases, which lets callers write
  // `return r.fail(...)`.
  bool fail(std::string message) {
    if (!failed_) {
      failed_ = true;
      message_ = std::move(message);
    }
    return false;
  }
  bool invalid_type(const nlohmann::json& found, std::string_view expected) {
    std::string m = "invalid type: ";
    m += describe_value(found);
    m += ", expected ";
    m += expected;
    return fail(std::move(m));
  }
  // Moves the message out, so it is called once, after a read has returned false. The failed flag
  // is not reset, so a ValueReader serves one read.
  ReadError take_error() { return {ErrorClass::data, std::move(message_)}; }

 private:
  bool failed_ = false;
  std::string message_;
};

// Declared without a definition on purpose: only a specialisation makes it complete, and that
// completeness is what HasCodec tests. A specialisation has to be visible before the first use of
// its type here, or the type would be handled by another branch.
template <class T>
struct Codec;

namespace detail {

// sizeof of an incomplete type is a substitution failure, so this is false for a type with no
// Codec specialisation. The dispatchers below test it before the built-in kinds, so a codec wins
// over them.
template <class T>
concept HasCodec = requires {
  sizeof(Codec<T>);
};

// The wording depends on how many names there are: one gives "expected `a`", two give "expected
// `a` or `b`", and three give "expected one of `a`, `b`, `c`". Enum names and variant tags share
// it, which is why names is any indexable list with a size.
inline std::string unknown_variant(std::string_view value, const auto& names) {
  std::string m = "unknown variant `";
  m += quoted_value(value);
  m += "`, expected ";
  if (names.size() == 1) {
    m += "`" + std::string(names[0]) + "`";
  } else if (names.size() == 2) {
    m += "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  } else {
    m += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) m += ", ";
      m += "`" + std::string(names[i]) + "`";
    }
  }
  return m;
}

// E{} is only an argument for finding json_enum_names by ADL; its value does not select anything.
template <NamedEnum E>
constexpr auto enum_names() {
  return json_enum_names(E{});
}

// The position of the name becomes the enumerator's value, so the enumerators must run 0, 1, 2 and
// on in the order of the names. With names {"low", "high"}, "high" is found at i = 1 and gives
// static_cast<E>(1). The match is exact, and out is left untouched when no name matches.
template <NamedEnum E>
bool enum_from_name(std::string_view name, E& out) {
  constexpr auto names = enum_names<E>();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      out = static_cast<E>(i);
      return true;
    }
  }
  return false;
}

// What the field-walking code needs of a record, without its type: keys, presence, where each member lies in the
// record and one small function per member type and direction (shared by every field of that type, so a record
// adds tables, not code). The walks themselves (record_fields.cpp) are compiled once for every record.
struct RecordShape {
  // The pointers refer to static tables in RecordTables<R>, so a shape can be kept and passed by
  // reference without owning anything. Entry i of keys, presence, offsets, key_words and the four
  // function tables all describe field i in declared order; key_order alone holds field numbers in
  // another order.
  std::string_view name;
  bool struct_variant = false;
  // The number of fields, and so the length of every table pointed to here.
  std::size_t size = 0;
  const std::string_view* keys = nullptr;
  const Presence* presence = nullptr;
  // A function instead of a table because the offsets are computed at run time, on the first call.
  const std::size_t* (*offsets)() = nullptr;  // each member's byte offset in the record
  // The member pointer handed to these functions must be the record's address plus the offset of
  // the same index, because each function casts it back to that field's type without a check.
  bool (*const* text_readers)(TextReader&, void* member) = nullptr;
  bool (*const* value_readers)(ValueReader&, const nlohmann::json&, void* member) = nullptr;
  bool (*const* writers)(std::string& out, const void* member, TextForm form) = nullptr;  // false: omitted
  void (*const* trees)(nlohmann::json& out, std::string_view key, const void* member) = nullptr;
  const std::uint64_t* key_words = nullptr;  // each key and its closing quote as TextReader::key_word packs them
  // The tree's text: members in ascending byte order of their keys.
  const std::uint16_t* key_order = nullptr;
  bool unique_keys = true;  // else the text is the dump of the record's tree (a later field replaces an earlier one)
};

// A tagged choice's tag among its body's keys, in the tree's text.
struct TreeTag {
  // Both views point at the static json_tag and json_variants strings of the choice types, so
  // holding them costs no copy.
  std::string_view key;
  std::string_view variant;
};
// Tags in ascending key order; a nested choice's tag of the same key replaces the outer one, as in the tree. One per
// level of a choice nested in a choice, which its types bound.
struct TreeTags {
  std::array<TreeTag, 8> tags{};
  std::size_t size = 0;
  // An insertion that keeps the tags sorted. With "kind" held, adding "at" finds position 0,
  // shifts "kind" to 1 and leaves size 2; adding "kind" again only replaces its variant and leaves
  // size as it is. The array has room for eight distinct keys.
  void add(std::string_view key, std::string_view variant) {
    std::size_t at = 0;
    while (at < size && tags[at].key < key) ++at;
    if (at < size && tags[at].key == key) {
      tags[at].variant = variant;
      return;
    }
    for (std::size_t i = size; i > at; --i) tags[i] = tags[i - 1];
    tags[at] = {key, variant};
    ++size;
  }
};

// In these declarations rec is the record's address with its type removed, so it must point at an
// object of the very type the shape was built from.
bool read_record_fields(TextReader& r, void* rec, const RecordShape& shape);
// A braced (or, for `array`, bracketed) value whose opening the caller has peeked and whose inside `inside` reads;
// an error of the value's own rules that `inside` deferred is placed after its closing brace or bracket.
bool read_text_braced(TextReader& r, bool array, bool (*inside)(TextReader&, bool array, void* context), void* context);
bool read_record_fields(ValueReader& r, const nlohmann::json& j, void* rec, const RecordShape& shape);
// `first` says whether a comma is still not needed. It is passed by reference so that a tag
// written before the body and the fields of the body share one run of commas inside the same
// braces.
void write_record_fields(std::string& out, const void* rec, const RecordShape& shape, bool& first);
void tree_record_fields(nlohmann::json& out, const void* rec, const RecordShape& shape);
void tree_text_record_fields(std::string& out, const void* rec, const RecordShape& shape, bool& first,
                             const TreeTags& tags);
// The member of `out` under `key`, made null when absent.
nlohmann::json& tree_slot(nlohmann::json& out, std::string_view key);

// ---- reading text -------------------------------------------------------------------------------

template <class T>
bool read(TextReader& r, T& out);

// Gives the typed read a signature without the member's type, so that it fits the text_readers
// table. The cast is right only because the table entry and the offset come from the same field.
template <class M>
bool read_member(TextReader& r, void* member) {
  return read(r, *static_cast<M*>(member));
}

// The reader a record's table holds for a member of type M; text members, the most common, go straight to the
// string reader.
template <class M>
constexpr bool (*text_member_reader())(TextReader&, void*) {
  if constexpr (std::is_same_v<M, std::string>) {
    return &TextReader::string_member;
  } else {
    return &read_member<M>;
  }
}

// Declared ahead of its definition because the tables it returns are built from the readers and
// writers below, and those in turn need the shape to handle a record nested in a record.
template <Record R>
const RecordShape& record_shape();

template <Record R>
bool read_record(TextReader& r, R& rec) {
  return read_record_fields(r, &rec, record_shape<R>());
}

template <TaggedChoice T>
bool read_tagged(TextReader& r, T& out);

// The order of the branches is part of the behaviour: a codec comes first, then the tagged choice,
// and a type that matches nothing must be a Record or the build stops at the static_assert. On
// failure out may be half filled, so callers must not use it after false.
template <class T>
bool read(TextReader& r, T& out) {
  if constexpr (HasCodec<T>) {
    return Codec<T>::read(r, out);
  } else if constexpr (TaggedChoice<T>) {
    return read_tagged(r, out);
  } else if constexpr (is_patch<T>::value) {
    char c;
    // A failed peek means the input has ended. It is not reported here but falls through to the
    // read of the inner value, which gives the error that suits that type.
    if (r.peek_nonspace(c) && c == 'n') {
      r.advance();
      out = T::clear();
      // One 'n' commits to null, since no other JSON value starts with it. A misspelt word such as
      // "nul" therefore fails in literal_rest and is not tried as the inner type.
      return r.literal_rest("ull");
    }
    // Only the two present states are set here. An absent key never reaches this function, so the
    // patch keeps its initial absent state.
    out.state = T::State::set;
    return read(r, out.value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return r.string_value(out);
  } else if constexpr (std::is_same_v<T, bool>) {
    char c;
    if (!r.peek_nonspace(c)) return r.syntax_at_peek("EOF while parsing a value");
    if (c == 't' || c == 'f') {
      r.advance();
      out = c == 't';
      return r.literal_rest(c == 't' ? "rue" : "alse");
    }
    return r.invalid_type("a boolean");
  } else if constexpr (WholeNumber<T>) {
    char c;
    if (!r.peek_nonspace(c)) return r.syntax_at_peek("EOF while parsing a value");
    // Tells a wrong kind of value from a malformed number: text that cannot start a number is a
    // type error, while "-" or a digit hands over to the number parser, which reports its own
    // syntax errors.
    if (c != '-' && (c < '0' || c > '9')) return r.invalid_type(whole_number_name<T>());
    Number n;
    if (!r.number(n)) return false;
    using L = std::numeric_limits<T>;
    // The bound is compared as 64-bit unsigned before narrowing, so nothing wraps. For a
    // std::int8_t member, 127 passes and 200 fails because it is above 127, where a plain cast
    // would have given a negative number.
    if (n.kind == Number::Kind::unsigned_int) {
      if (n.u <= static_cast<std::uint64_t>(L::max())) {
        out = static_cast<T>(n.u);
        return true;
      }
      return r.data_here("invalid value: integer `" + std::to_string(n.u) + "`, expected " +
                         std::string(whole_number_name<T>()));
    }
    // Only the lower bound is tested, which relies on the parser using this kind for negative
    // numbers. For std::int8_t, -128 passes and -129 fails. For an unsigned type the inner test is
    // compiled out and the number is refused.
    if (n.kind == Number::Kind::signed_int) {
      if constexpr (std::is_signed_v<T>) {
        if (n.i >= static_cast<std::int64_t>(L::min())) {
          out = static_cast<T>(n.i);
          return true;
        }
      }
      return r.data_here("invalid value: integer `" + std::to_string(n.i) + "`, expected " +
                         std::string(whole_number_name<T>()));
    }
    // A number parsed as floating is refused as the wrong type; it is not rounded or cut to a
    // whole number.
    return r.data_here("invalid type: " + describe_number(n) + ", expected " + std::string(whole_number_name<T>()));
  } else if constexpr (std::is_same_v<T, double>) {
    char c;
    if (!r.peek_nonspace(c)) return r.syntax_at_peek("EOF while parsing a value");
    if (c != '-' && (c < '0' || c > '9')) return r.invalid_type("f64");
    Number n;
    if (!r.number(n)) return false;
    // Whole numbers are accepted for a double and converted, with the usual rounding above 2^53:
    // 9007199254740993 becomes 9007199254740992.
    out = n.kind == Number::Kind::floating     ? n.d
          : n.kind == Number::Kind::signed_int ? static_cast<double>(n.i)
                                               : static_cast<double>(n.u);
    return true;
  } else if constexpr (is_optional_v<T>) {
    char c;
    // Null is taken by the optional itself and not passed on, so an optional JsonValue read from
    // null is empty and does not hold a null.
    if (r.peek_nonspace(c) && c == 'n') {
      r.advance();
      out.reset();
      return r.literal_rest("ull");
    }
    out.emplace();
    return read(r, *out);
  } else if constexpr (is_vector<T>::value) {
    char c;
    if (!r.peek_nonspace(c)) return r.syntax_at_peek("EOF while parsing a value");
    if (c != '[') return r.invalid_type("a sequence");
    if (!r.enter()) return false;
    r.advance();
    out.clear();
    bool first = true;
    // next_element answers in three ways: negative for an error already recorded, zero at the
    // closing bracket, positive when another element follows. The index goes on the path before
    // the element is read and comes off only after success, so at a failure the path still names
    // the failing element.
    for (std::size_t i = 0;; ++i) {
      const int more = r.next_element(first);
      if (more < 0) return false;
      if (more == 0) break;
      r.push_index(i);
      out.emplace_back();
      if (!read(r, out.back())) {
        // A deferred error, such as one from the body of a tagged choice, has a message but no
        // place yet. The array is run to its end first and the error is placed there; swapping the
        // two calls would give it another position. Other errors already have their place and pass
        // straight through.
        if (r.has_deferred_error()) {
          r.end_array(false);
          r.place_deferred();
        }
        return false;
      }
      r.pop_path();
    }
    r.leave();
    return r.end_array(true);
  } else if constexpr (is_string_map<T>::value) {
    char c;
    if (!r.peek_nonspace(c)) return r.syntax_at_peek("EOF while parsing a value");
    if (c != '{') return r.invalid_type("a map");
    if (!r.enter()) return false;
    r.advance();
    out.clear();
    bool first = true;
    for (;;) {
      const int more = r.next_key(first);
      if (more < 0) return false;
      if (more == 0) break;
      std::string_view key_view;
      if (!r.key_rest(key_view)) return false;
      // Copied out of the view before the reader moves on, because the key is still needed after
      // the value has been read.
      std::string key(key_view);
      if (!r.colon()) return false;
      r.push_key(key);
      typename T::mapped_type value{};
      if (!read(r, value)) {
        if (r.has_deferred_error()) {
          r.end_object(false);
          r.place_deferred();
        }
        return false;
      }
      // The path entry comes off before the key is moved into the map, so nothing on the path can
      // refer to a string that has been moved from.
      r.pop_path();
      // A repeated key is not an error in a map; the last value wins. {"a":1,"a":2} gives a map
      // with a = 2.
      out.insert_or_assign(std::move(key), std::move(value));
    }
    r.leave();
    return r.end_object(true);
  } else if constexpr (std::is_same_v<T, JsonValue>) {
    nlohmann::json tree;
    if (!r.any_value(tree)) return false;
    out = JsonValue(std::move(tree));
    return true;
  } else if constexpr (NamedEnum<T>) {
    // Two forms are accepted: the name as a string, or an object whose single key is the name and
    // whose value is null. So "low" and {"low":null} read the same for an enum that has the name
    // "low".
    constexpr auto names = enum_names<T>();
    char c;
    if (!r.peek_nonspace(c)) return r.syntax_at_peek("EOF while parsing a value");
    if (c == '"') {
      r.advance();
      std::string_view name;
      if (!r.key_rest(name)) return false;
      return enum_from_name(name, out) || r.data_here(unknown_variant(name, names));
    }
    if (c != '{') return r.syntax_at_peek("expected value");
    if (!r.enter()) return false;
    r.advance();
    if (!r.peek_nonspace(c)) return r.syntax_at_peek("EOF while parsing a value");
    if (c != '"') return r.invalid_type("variant identifier");
    r.advance();
    std::string_view name;
    if (!r.key_rest(name)) return false;
    if (!enum_from_name(name, out)) return r.data_here(unknown_variant(name, names));
    if (!r.colon()) return false;
    if (!r.peek_nonspace(c)) return r.syntax_at_peek("EOF while parsing a value");
    if (c != 'n') return r.invalid_type("unit");
    r.advance();
    if (!r.literal_rest("ull")) return false;
    r.leave();
    // After the null only the closing brace may follow, so a second entry fails at its comma with
    // "expected value". The end of the input gets its own message.
    if (!r.peek_nonspace(c)) return r.syntax_here("EOF while parsing an object");
    if (c != '}') return r.syntax_here("expected value");
    r.advance();
    return true;
  } else {
    static_assert(Record<T>, "no JSON form for this type");
    return read_record(r, out);
  }
}

// ---- reading a parsed value ---------------------------------------------------------------------

template <class T>
bool read(ValueReader& r, const nlohmann::json& j, T& out);

template <class M>
bool read_value_member(ValueReader& r, const nlohmann::json& j, void* member) {
  return read(r, j, *static_cast<M*>(member));
}

template <Record R>
bool read_record(ValueReader& r, const nlohmann::json& j, R& rec) {
  return read_record_fields(r, j, &rec, record_shape<R>());
}

template <TaggedChoice T>
bool read_tagged(ValueReader& r, const nlohmann::json& j, T& out);

// Follows the text reader branch for branch so that a record obeys the same rules from either
// source. There are no positions or paths to keep here, so failures simply return and the message
// stands alone.
template <class T>
bool read(ValueReader& r, const nlohmann::json& j, T& out) {
  if constexpr (HasCodec<T>) {
    return Codec<T>::read(r, j, out);
  } else if constexpr (TaggedChoice<T>) {
    return read_tagged(r, j, out);
  } else if constexpr (is_patch<T>::value) {
    if (j.is_null()) {
      out = T::clear();
      return true;
    }
    out.state = T::State::set;
    return read(r, j, out.value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return r.invalid_type(j, "a string");
    out = j.get_ref<const std::string&>();
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return r.invalid_type(j, "a boolean");
    out = j.get<bool>();
    return true;
  } else if constexpr (WholeNumber<T>) {
    using L = std::numeric_limits<T>;
    // nlohmann keeps signed and unsigned integers apart, and a value built from a plain int is
    // stored as signed even when it is positive. Both kinds of non-negative number are therefore
    // sent through the unsigned comparison, and only negative ones reach the signed test below.
    const std::string name(whole_number_name<T>());
    if (j.is_number_unsigned() || (j.is_number_integer() && j.get<std::int64_t>() >= 0)) {
      const auto u = j.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(L::max())) {
        out = static_cast<T>(u);
        return true;
      }
      return r.fail("invalid value: integer `" + std::to_string(u) + "`, expected " + name);
    }
    if (j.is_number_integer()) {
      const auto i = j.get<std::int64_t>();
      if constexpr (std::is_signed_v<T>) {
        if (i >= static_cast<std::int64_t>(L::min())) {
          out = static_cast<T>(i);
          return true;
        }
      }
      return r.fail("invalid value: integer `" + std::to_string(i) + "`, expected " + name);
    }
    // Floating numbers end here as well, so 1.0 is refused for a whole-number member although its
    // value is whole.
    return r.invalid_type(j, name);
  } else if constexpr (std::is_same_v<T, double>) {
    if (!j.is_number()) return r.invalid_type(j, "f64");
    out = j.get<double>();
    return true;
  } else if constexpr (is_optional_v<T>) {
    if (j.is_null()) {
      out.reset();
      return true;
    }
    out.emplace();
    return read(r, j, *out);
  } else if constexpr (is_vector<T>::value) {
    if (!j.is_array()) return r.invalid_type(j, "a sequence");
    out.clear();
    // The element count is known in a parsed array, so the list is allocated once; the text reader
    // has to let it grow.
    out.reserve(j.size());
    for (const auto& element : j) {
      out.emplace_back();
      if (!read(r, element, out.back())) return false;
    }
    return true;
  } else if constexpr (is_string_map<T>::value) {
    if (!j.is_object()) return r.invalid_type(j, "a map");
    out.clear();
    for (const auto& [key, member] : j.items()) {
      typename T::mapped_type value{};
      if (!read(r, member, value)) return false;
      out.insert_or_assign(key, std::move(value));
    }
    return true;
  } else if constexpr (std::is_same_v<T, JsonValue>) {
    out = JsonValue(j);
    return true;
  } else if constexpr (NamedEnum<T>) {
    constexpr auto names = enum_names<T>();
    if (j.is_string()) {
      const auto& name = j.get_ref<const std::string&>();
      return enum_from_name(name, out) || r.fail(unknown_variant(name, names));
    }
    if (j.is_object()) {
      // The size is checked before the name, so an empty object and one with two keys give the
      // same message whatever their keys are.
      if (j.size() != 1) return r.fail("invalid value: map, expected map with a single key");
      const auto entry = j.begin();
      if (!enum_from_name(entry.key(), out)) return r.fail(unknown_variant(entry.key(), names));
      return entry.value().is_null() || r.invalid_type(entry.value(), "unit");
    }
    return r.invalid_type(j, "string or map");
  } else {
    static_assert(Record<T>, "no JSON form for this type");
    return read_record(r, j, out);
  }
}

// ---- tagged choices -----------------------------------------------------------------------------
//
// The object is read once; the tag names the variant and every other entry is held, unread, until
// then. The body is read from the held entries afterwards, so its errors carry no position of their
// own: the enclosing record places them where it ended, and a tagged value read on its own gives the
// bare message.

// Entries held from text (slices of the document) or from a parsed value.
template <class V>
struct Held {
  // V is a view into the document text or a pointer into the parsed tree. Keys are copied but
  // values are not, so a Held must not outlive the document it was filled from.
  bool array = false;
  std::vector<std::pair<std::string, V>> entries;  // object form, document order, repeats kept
  std::vector<V> elements;                         // array form, after the tag
};

// A record body from held entries (record_fields.cpp).
bool read_held_fields(const Held<std::string_view>& held, void* rec, const RecordShape& shape, std::string& message);
bool read_held_fields(const Held<const nlohmann::json*>& held, void* rec, const RecordShape& shape,
                      std::string& message);

// The two overloads let the nested tag code treat both kinds of held value alike. A pointer
// already leads to a tree, so the scratch value is not used.
inline const nlohmann::json& entry_tree(const nlohmann::json* value, nlohmann::json&) {
  return *value;
}
// A slice is parsed into scratch, and the returned reference is to scratch itself, so it lasts
// only until scratch is reused or goes away. hold_text keeps a slice only after skip_value has
// passed over it.
inline const nlohmann::json& entry_tree(std::string_view slice, nlohmann::json& scratch) {
  TextReader sub(slice, TextReader::Mode::text);
  (void)sub.any_value(scratch);
  return scratch;
}

template <TaggedChoice T>
std::string tagged_expected() {
  return "internally tagged enum " + std::string(T::json_name);
}

// A held tag value: a variant name, or (held values only) the variant's position.
// Only a tag held inside another tagged choice may name its variant by position.
template <TaggedChoice T>
bool tag_from_tree(const nlohmann::json& tag, std::size_t& variant, std::string& message, bool allow_index) {
  // Sets variant on success and message on failure, never both. With allow_index and two variants,
  // the number 1 selects the second one, 2 fails with "expected variant index 0 <= i < 2", and -1
  // fails as a wrong type. The outermost tag is read with allow_index false, so there any number
  // is a wrong type.
  constexpr std::size_t n = T::json_variants.size();
  if (tag.is_string()) {
    const auto& name = tag.get_ref<const std::string&>();
    for (std::size_t i = 0; i < n; ++i) {
      if (T::json_variants[i] == name) {
        variant = i;
        return true;
      }
    }
    message = unknown_variant(name, T::json_variants);
    return false;
  }
  if (allow_index && (tag.is_number_unsigned() || (tag.is_number_integer() && tag.get<std::int64_t>() >= 0))) {
    const auto index = tag.get<std::uint64_t>();
    if (index < n) {
      variant = static_cast<std::size_t>(index);
      return true;
    }
    message =
        "invalid value: integer `" + std::to_string(index) + "`, expected variant index 0 <= i < " + std::to_string(n);
    return false;
  }
  message = "invalid type: " + describe_value(tag) + ", expected variant identifier";
  return false;
}

// Declared first because it and read_held_variant call each other, going one level deeper for a
// choice nested in a choice.
template <class B, class V>
bool read_held_body(const Held<V>& held, B& body, std::string& message);

template <TaggedChoice T, class V>
bool read_held_variant(std::size_t variant, const Held<V>& held, T& out, std::string& message) {
  using Variant = decltype(out.value);
  // Turns the run-time number into a compile-time index. The fold tries I = 0, 1 and on, and stops
  // at the match because the comma expression gives true there even when the body fails; the real
  // result is kept in ok. For variant 1 of 2, I = 0 is passed over and alternative 1 is created
  // and read. The names in json_variants must be in the order of the std::variant's alternatives.
  bool ok = false;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((variant == I ? (ok = read_held_body(held, out.value.template emplace<I>(), message), true) : false) || ...);
  }
  (std::make_index_sequence<std::variant_size_v<Variant>>{});
  return ok;
}

template <class B, class V>
bool read_held_body(const Held<V>& held, B& body, std::string& message) {
  if constexpr (TaggedChoice<B>) {
    // A tagged choice inside a tagged choice: its tag is among the held entries.
    nlohmann::json scratch;
    std::size_t variant = 0;
    Held<V> rest;
    // The remaining entries are gathered without the inner tag, because the body would otherwise
    // meet a key that is not one of its own. The form, array or object, carries over.
    rest.array = held.array;
    if (held.array) {
      if (held.elements.empty()) {
        message = "missing field `" + std::string(B::json_tag) + "`";
        return false;
      }
      // In array form each nested level takes the front element as its tag. From ["outer",
      // "inner", 5] the outer choice leaves ["inner", 5], and this level takes "inner" and leaves
      // [5] for the body.
      if (!tag_from_tree<B>(entry_tree(held.elements.front(), scratch), variant, message, true)) return false;
      rest.elements.assign(held.elements.begin() + 1, held.elements.end());
    } else {
      bool found = false;
      for (const auto& [key, value] : held.entries) {
        if (key != B::json_tag) {
          rest.entries.emplace_back(key, value);
          continue;
        }
        // Repeats were kept when the entries were held, so a second inner tag is seen here and
        // refused before its value is looked at.
        if (found) {
          message = "duplicate field `" + key + "`";
          return false;
        }
        found = true;
        if (!tag_from_tree<B>(entry_tree(value, scratch), variant, message, true)) return false;
      }
      if (!found) {
        message = "missing field `" + std::string(B::json_tag) + "`";
        return false;
      }
    }
    return read_held_variant(variant, rest, body, message);
  } else {
    static_assert(Record<B>, "a tagged choice's body is a record or a tagged choice");
    return read_held_fields(held, &body, record_shape<B>(), message);
  }
}

// The tag read straight from text: a string naming a variant.
template <TaggedChoice T>
bool read_text_tag(TextReader& r, std::size_t& variant) {
  // Accepts only a string, never a position. The tag is still under the reader when it is checked,
  // so an unknown name gets a position at once, unlike the errors of the body.
  char c;
  if (!r.peek_nonspace(c)) return r.syntax_at_peek("EOF while parsing a value");
  if (c != '"') return r.invalid_type("variant identifier");
  r.advance();
  std::string_view name;
  if (!r.key_rest(name)) return false;
  for (std::size_t i = 0; i < T::json_variants.size(); ++i) {
    if (T::json_variants[i] == name) {
      variant = i;
      return true;
    }
  }
  return r.data_here(unknown_variant(name, T::json_variants));
}

template <TaggedChoice T>
bool hold_text(TextReader& r, bool array, std::size_t& variant, Held<std::string_view>& held) {
  held.array = array;
  // Cuts the value out of the input as a slice without building it, from where the reader stands
  // to where skip_value stops. Errors met while skipping surface here, which is why callers push
  // the key or index first.
  auto hold_value = [&](std::string_view& slice) {
    const std::size_t start = r.offset();
    if (!r.skip_value(true)) return false;
    slice = std::string_view(r.input_at(start), r.offset() - start);
    return true;
  };
  bool first = true;
  if (array) {
    const int more = r.next_element(first);
    if (more < 0) return false;
    // The fault belongs to the choice as a whole and not to a value inside it, so it is deferred
    // and placed by read_text_braced after the closing bracket.
    if (more == 0) return r.data_deferred("missing field `" + std::string(T::json_tag) + "`");
    r.push_index(0);
    if (!read_text_tag<T>(r, variant)) return false;
    r.pop_path();
    for (std::size_t i = 1;; ++i) {
      const int next = r.next_element(first);
      if (next < 0) return false;
      if (next == 0) return true;
      r.push_index(i);
      std::string_view slice;
      if (!hold_value(slice)) return false;
      r.pop_path();
      held.elements.push_back(slice);
    }
  }
  bool tagged = false;
  for (;;) {
    const int more = r.next_key(first);
    if (more < 0) return false;
    if (more == 0) break;
    std::string_view key_view;
    if (!r.key_rest(key_view)) return false;
    // The tag may stand anywhere in the object. Entries before it have already been held and
    // entries after it are held too, so {"x":1,"kind":"a"} and {"kind":"a","x":1} hold the same
    // entry.
    if (key_view == T::json_tag) {
      // Checked before the second tag's value is read, so a repeat is reported as a duplicate even
      // when its value would also be wrong.
      if (tagged) return r.data_deferred("duplicate field `" + std::string(T::json_tag) + "`");
      if (!r.colon()) return false;
      r.push_key(T::json_tag);
      if (!read_text_tag<T>(r, variant)) return false;
      r.pop_path();
      tagged = true;
      continue;
    }
    std::string key(key_view);
    if (!r.colon()) return false;
    r.push_key(key);
    std::string_view slice;
    if (!hold_value(slice)) return false;
    r.pop_path();
    held.entries.emplace_back(std::move(key), slice);
  }
  return tagged || r.data_deferred("missing field `" + std::string(T::json_tag) + "`");
}

template <TaggedChoice T>
bool read_tagged(TextReader& r, T& out) {
  char c;
  if (!r.peek_nonspace(c)) return r.syntax_at_peek("EOF while parsing a value");
  if (c != '{' && c != '[') return r.invalid_type(tagged_expected<T>());
  // read_text_braced takes a plain function pointer and a void*, so the lambda can capture
  // nothing; the variant and the held entries travel through this struct instead.
  struct Hold {
    std::size_t variant = 0;
    Held<std::string_view> held;
  } hold;
  const auto inside = [](TextReader& r, bool array, void* context) {
    auto& h = *static_cast<Hold*>(context);
    return hold_text<T>(r, array, h.variant, h.held);
  };
  // The whole value has been read, closing brace included, before any of the body is turned into a
  // record. A syntax error anywhere inside it is therefore reported ahead of the body's own
  // errors.
  if (!read_text_braced(r, c == '[', inside, &hold)) return false;
  std::string message;
  if (!read_held_variant(hold.variant, hold.held, out, message)) return r.data_deferred(std::move(message));
  return true;
}

template <TaggedChoice T>
bool read_tagged(ValueReader& r, const nlohmann::json& j, T& out) {
  if (!j.is_object() && !j.is_array()) return r.invalid_type(j, tagged_expected<T>());
  Held<const nlohmann::json*> held;
  std::size_t variant = 0;
  std::string message;
  if (j.is_array()) {
    held.array = true;
    if (j.empty()) return r.fail("missing field `" + std::string(T::json_tag) + "`");
    if (!tag_from_tree<T>(j[0], variant, message, false)) return r.fail(std::move(message));
    // Addresses of elements of j are stored, so j must stay unchanged until the body has been
    // read. Element 0 was the tag and is left out.
    for (std::size_t i = 1; i < j.size(); ++i) held.elements.push_back(&j[i]);
  } else {
    bool tagged = false;
    // A parsed object holds a key once, so no duplicate check is needed here, unlike when reading
    // from text.
    for (const auto& [key, value] : j.items()) {
      if (key == T::json_tag) {
        if (!tag_from_tree<T>(value, variant, message, false)) return r.fail(std::move(message));
        tagged = true;
      } else {
        held.entries.emplace_back(key, &value);
      }
    }
    if (!tagged) return r.fail("missing field `" + std::string(T::json_tag) + "`");
  }
  return read_held_variant(variant, held, out, message) || r.fail(std::move(message));
}

// ---- writing ------------------------------------------------------------------------------------

template <class T>
void write(std::string& out, const T& value);
template <class T>
void write_members(std::string& out, const T& value, bool& first);

// Tells whether a member's key is left out. when_none applies to an empty optional or an absent
// patch; when_empty applies to an empty list and to an optional list that is empty or missing.
// Other pairings have no effect, so a plain list marked when_none is still written as []. A
// cleared patch is not omitted, since its null carries meaning.
template <Omit O, class M>
bool omitted(const M& value) {
  if constexpr (is_optional_v<M>) {
    if (O == Omit::when_none && !value) return true;
    if constexpr (is_vector<typename M::value_type>::value) {
      if (O == Omit::when_empty && (!value || value->empty())) return true;
    }
  }
  if constexpr (is_vector<M>::value) {
    if (O == Omit::when_empty && value.empty()) return true;
  }
  if constexpr (is_patch<M>::value) {
    if (O == Omit::when_none && value.is_absent()) return true;
  }
  return false;
}

// The keys of a record, or of a tagged choice (its tag first, then its body's keys), without braces.
template <class T>
void write_members(std::string& out, const T& value, bool& first) {
  // A tagged choice shares one pair of braces with its body, so the tag is written and the body
  // then continues the same object. For a nested choice the recursion writes the outer tag, then
  // the inner tag, then the record's fields, with commas kept right by `first`.
  if constexpr (TaggedChoice<T>) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    out += T::json_tag;
    out += "\":";
    append_quoted(out, T::json_variants[value.value.index()]);
    std::visit([&](const auto& body) { write_members(out, body, first); }, value.value);
  } else {
    write_record_fields(out, &value, record_shape<T>(), first);
  }
}

template <class T>
void tree_members(nlohmann::json& out, const T& value);

template <class T>
void tree(nlohmann::json& out, const T& value) {
  if constexpr (HasCodec<T>) {
    Codec<T>::tree(out, value);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || WholeNumber<T>) {
    out = value;
  } else if constexpr (std::is_same_v<T, double>) {
    // JSON has no form for infinity or NaN, so they become null here as they do in write_form.
    if (std::isfinite(value))
      out = value;
    else
      out = nullptr;
  } else if constexpr (is_optional_v<T>) {
    if (value)
      tree(out, *value);
    else
      out = nullptr;
  } else if constexpr (is_vector<T>::value) {
    out = nlohmann::json::array();
    for (const auto& element : value) {
      nlohmann::json e;
      tree(e, element);
      out.push_back(std::move(e));
    }
  } else if constexpr (is_string_map<T>::value) {
    out = nlohmann::json::object();
    // out[key] creates the entry as null and the recursion fills it in place, so no temporary is
    // moved.
    for (const auto& [key, member] : value) tree(out[key], member);
  } else if constexpr (std::is_same_v<T, JsonValue>) {
    out = value.get();
  } else if constexpr (NamedEnum<T>) {
    out = std::string(enum_names<T>()[static_cast<std::size_t>(value)]);
  } else if constexpr (is_patch<T>::value) {
    if (value.is_set())
      tree(out, value.value);
    else
      out = nullptr;
  } else {
    static_assert(Record<T> || TaggedChoice<T>, "no JSON form for this type");
    out = nlohmann::json::object();
    tree_members(out, value);
  }
}

template <class T>
void tree_members(nlohmann::json& out, const T& value) {
  if constexpr (TaggedChoice<T>) {
    out[std::string(T::json_tag)] = std::string(T::json_variants[value.value.index()]);
    std::visit([&](const auto& body) { tree_members(out, body); }, value.value);
  } else {
    tree_record_fields(out, &value, record_shape<T>());
  }
}

// Unlike write_members, a tag is not written when it is met. Tags are gathered through all nested
// levels and handed over together at the record, because in the tree's order a tag may belong
// after some of the body's keys: with the tag "kind", a body key "id" comes first.
template <class T>
void tree_text_members(std::string& out, const T& value, bool& first, TreeTags& tags) {
  if constexpr (TaggedChoice<T>) {
    tags.add(T::json_tag, T::json_variants[value.value.index()]);
    std::visit([&](const auto& body) { tree_text_members(out, body, first, tags); }, value.value);
  } else {
    tree_text_record_fields(out, &value, record_shape<T>(), first, tags);
  }
}

// A string map whose keys come in the order the tree holds them.
template <class M>
constexpr bool in_tree_order() {
  // nlohmann's default object sorts its keys with std::less<>, so a map with that comparison, or
  // with std::less<std::string>, already iterates in the tree's order and can be written directly.
  // Any other comparison counts as a different order, even if it happens to sort alike.
  return std::is_same_v<typename M::key_compare, std::less<std::string>> ||
         std::is_same_v<typename M::key_compare, std::less<>>;
}

// Both text forms (api.hpp) from one writer, so that a record's members bring one function each, not two. The tree's
// form writes a type with its own Codec, and a free value that holds no text, from its tree.
template <class T>
void write_form(std::string& out, const T& value, TextForm form) {
  const bool as_tree = form == TextForm::tree;
  const auto quoted = [&](std::string_view text) {
    if (as_tree)
      append_tree_quoted(out, text);
    else
      append_quoted(out, text);
  };
  if constexpr (HasCodec<T>) {
    if (as_tree) {
      nlohmann::json tree;
      Codec<T>::tree(tree, value);
      append_tree_dump(out, tree);
    } else {
      Codec<T>::write(out, value);
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    quoted(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (WholeNumber<T>) {
    char digits[24];
    // 24 characters are enough for any 64-bit value: both -9223372036854775808 and
    // 18446744073709551615 take 20. to_chars therefore cannot run out of room, and only its end
    // pointer is used.
    out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
  } else if constexpr (std::is_same_v<T, double>) {
    if (!std::isfinite(value))
      out += "null";
    else if (as_tree)
      append_tree_double(out, value);
    else
      append_double(out, value);
  } else if constexpr (is_optional_v<T>) {
    if (value)
      write_form(out, *value, form);
    else
      out += "null";
  } else if constexpr (is_vector<T>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& element : value) {
      if (!first) out.push_back(',');
      first = false;
      write_form(out, element, form);
    }
    out.push_back(']');
  } else if constexpr (is_string_map<T>::value) {
    if constexpr (!in_tree_order<T>()) {
      if (as_tree) {
        // Keys in another order than the tree's.
        nlohmann::json tree;
        // Qualified with detail:: because the local variable named tree hides the function of the
        // same name.
        detail::tree(tree, value);
        append_tree_dump(out, tree);
        return;
      }
    }
    out.push_back('{');
    bool first = true;
    for (const auto& [key, member] : value) {
      if (!first) out.push_back(',');
      first = false;
      quoted(key);
      out.push_back(':');
      write_form(out, member, form);
    }
    out.push_back('}');
  } else if constexpr (std::is_same_v<T, JsonValue>) {
    // In tree form a value that still holds its dumped text is appended as it is, which avoids
    // parsing it and dumping it again. Declared form always goes through the tree.
    if (!as_tree)
      append_tree(out, value.get());
    else if (const auto text = value.dumped_text())
      out += *text;
    else
      append_tree_dump(out, value.get());
  } else if constexpr (NamedEnum<T>) {
    // The enumerator is used as an index without a range check, so the value must be one that has
    // a name.
    quoted(enum_names<T>()[static_cast<std::size_t>(value)]);
  } else if constexpr (is_patch<T>::value) {
    // An absent patch and a cleared one both come out as null, and null is read back as clear. A
    // patch field needs omit_when_none for absent to survive being written and read again.
    if (value.is_set())
      write_form(out, value.value, form);
    else
      out += "null";
  } else {
    static_assert(Record<T> || TaggedChoice<T>, "no JSON form for this type");
    out.push_back('{');
    bool first = true;
    if (as_tree) {
      TreeTags tags;
      tree_text_members(out, value, first, tags);
    } else {
      write_members(out, value, first);
    }
    out.push_back('}');
  }
}

template <class T>
void write(std::string& out, const T& value) {
  write_form(out, value, TextForm::declared);
}

// The omit rule is a template argument, so it becomes part of the function stored in the table and
// the shared walk need not know it. False is returned before anything is appended to out.
template <class M, Omit O>
bool write_member(std::string& out, const void* member, TextForm form) {
  const M& value = *static_cast<const M*>(member);
  if (omitted<O>(value)) return false;
  write_form(out, value, form);
  return true;
}

// The omit test comes before tree_slot, because asking for the slot creates the key. In the other
// order an omitted member would be left in the tree as null.
template <class M, Omit O>
void tree_member(nlohmann::json& out, std::string_view key, const void* member) {
  const M& value = *static_cast<const M*>(member);
  if (!omitted<O>(value)) tree(tree_slot(out, key), value);
}

template <Record R, std::size_t I>
using member_type_of = typename std::remove_cvref_t<decltype(json::get<I>(R::json_fields()))>::member_type;

// Builds every table of one record from json_fields(). All but the offsets are compile-time
// constants, so a mistake in the field list shows up when the record is compiled.
template <Record R>
struct RecordTables {
  static constexpr std::size_t size = field_count<R>();
  static constexpr std::array<std::string_view, size> keys = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, size>{json::get<I>(R::json_fields()).key...};
  }
  (std::make_index_sequence<size>{});
  // Packed by the reader's own key_word function, so the stored words and the ones the reader
  // compares with them follow one rule.
  static constexpr std::array<std::uint64_t, size> key_words = [] {
    std::array<std::uint64_t, size> words{};
    for (std::size_t i = 0; i < size; ++i) words[i] = TextReader::key_word(keys[i]);
    return words;
  }();
  static constexpr std::array<Presence, size> presence = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Presence, size>{json::get<I>(R::json_fields()).presence...};
  }
  (std::make_index_sequence<size>{});
  // A member pointer gives no offset in a constant expression, so the offsets are taken once from a record made for
  // it, on first use.
  static const std::size_t* offsets() {
    // A function-local static is initialised once, also when several threads call first at the
    // same time. The sample record lives only during that step; distances between members are the
    // same in every R, so they hold for any record later. R must be default constructible for
    // this.
    static const std::array<std::size_t, size> table = [] {
      [[maybe_unused]] static constexpr auto fields = R::json_fields();
      const R sample{};
      const auto* base = reinterpret_cast<const unsigned char*>(&sample);
      return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<std::size_t, size>{static_cast<std::size_t>(
            reinterpret_cast<const unsigned char*>(&(sample.*(json::get<I>(fields).member))) - base)...};
      }
      (std::make_index_sequence<size>{});
    }();
    return table.data();
  }
  static constexpr std::array<bool (*)(TextReader&, void*), size> text_readers =
      []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<bool (*)(TextReader&, void*), size>{text_member_reader<member_type_of<R, I>>()...};
  }
  (std::make_index_sequence<size>{});
  static constexpr std::array<bool (*)(ValueReader&, const nlohmann::json&, void*), size> value_readers =
      []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<bool (*)(ValueReader&, const nlohmann::json&, void*), size>{
        &read_value_member<member_type_of<R, I>>...};
  }
  (std::make_index_sequence<size>{});
  static constexpr std::array<bool (*)(std::string&, const void*, TextForm), size> writers =
      []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<bool (*)(std::string&, const void*, TextForm), size>{
        &write_member<member_type_of<R, I>, json::get<I>(R::json_fields()).omit>...};
  }
  (std::make_index_sequence<size>{});
  static constexpr std::array<void (*)(nlohmann::json&, std::string_view, const void*), size> trees =
      []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<void (*)(nlohmann::json&, std::string_view, const void*), size>{
        &tree_member<member_type_of<R, I>, json::get<I>(R::json_fields()).omit>...};
  }
  (std::make_index_sequence<size>{});
  // Stable, so that of equal keys the later field stays later, as it does in the tree.
  static constexpr std::array<std::uint16_t, size> key_order = [] {
    // An insertion sort of field numbers that swaps only on strictly smaller keys. For the
    // declared keys "b", "a", "b" it starts as 0, 1, 2; "a" moves ahead of the first "b", the
    // second "b" stays put, and the result is 1, 0, 2.
    std::array<std::uint16_t, size> order{};
    for (std::size_t i = 0; i < size; ++i) order[i] = static_cast<std::uint16_t>(i);
    for (std::size_t i = 1; i < size; ++i)
      for (std::size_t j = i; j > 0 && keys[order[j]] < keys[order[j - 1]]; --j) std::swap(order[j], order[j - 1]);
    return order;
  }();
  static constexpr bool unique_keys = [] {
    // Equal keys lie next to each other once sorted, so comparing neighbours finds any repeat. In
    // the order 1, 0, 2 above, fields 0 and 2 are both "b" and the result is false.
    for (std::size_t i = 1; i < size; ++i)
      if (keys[key_order[i]] == keys[key_order[i - 1]]) return false;
    return true;
  }();
  // Keys are written as they stand, unescaped.
  static_assert([] {
    // A key holding a quote, a backslash, a control character or a byte outside ASCII stops the
    // build, since no writer would escape it.
    for (const auto key : keys)
      for (const char c : key)
        if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x80)
          return false;
    return true;
  }());
  // Filled by position, so the values must follow the order in which RecordShape declares its
  // members. Several neighbours are pointers to different types, but a swap between two of the
  // same type would compile.
  static constexpr RecordShape shape{
      R::json_name,        StructVariant<R>,     size,           keys.data(),  presence.data(),  &offsets,
      text_readers.data(), value_readers.data(), writers.data(), trees.data(), key_words.data(), key_order.data(),
      unique_keys};
};

template <Record R>
const RecordShape& record_shape() {
  return RecordTables<R>::shape;
}

}  // namespace detail

namespace detail {
// Makes an aggregate as `T{}` does, where the expected is built: a record is then initialised member by member, where
// `std::in_place` alone would first clear its every byte. (An aggregate has no constructor it could also convert to.)
struct BracedValue {
  template <class T>
  operator T() const {
    return T{};
  }
};

// A result holding a new T, built in place: the record is not moved on the way out.
template <class T>
ReadResult<T> new_result() {
  // Aggregates, records among them, go through BracedValue so that their default member
  // initialisers apply as with T{}. Types with constructors, such as vectors and strings, are
  // built by their default constructor.
  if constexpr (std::is_aggregate_v<T>) {
    return ReadResult<T>(std::in_place, BracedValue{});
  } else {
    return ReadResult<T>(std::in_place);
  }
}
}  // namespace detail

template <class T>
ReadResult<T> read_text(std::string_view text) {
  TextReader r(text, TextReader::Mode::text);
  ReadResult<T> out = detail::new_result<T>();
  // The value is read straight into the result. The check for trailing text runs only if the read
  // succeeded, so it cannot hide an earlier error; on failure the half-filled value is destroyed
  // and replaced by the error.
  if (!detail::read(r, *out) || !r.end_of_text()) out = std::unexpected(r.take_error());
  return out;
}

template <class T>
ReadResult<T> read_body(std::string_view body) {
  // Mode::body sets how the reader reports errors for this entrance. There is no end_of_text call,
  // so reading stops at the end of the value.
  TextReader r(body, TextReader::Mode::body);
  T out{};
  if (!detail::read(r, out)) return std::unexpected(r.take_error());
  return out;
}

template <class T>
ReadResult<T> read_payload(const nlohmann::json& value) {
  // Uses a fresh reader for the call, because a ValueReader holds on to its first failure.
  ValueReader r;
  T out{};
  if (!detail::read(r, value, out)) return std::unexpected(r.take_error());
  return out;
}

template <class T>
void write_text(std::string& out, const T& value, TextForm form) {
  detail::write_form(out, value, form);
}

template <class T>
JsonValue to_value(const T& value) {
  // Starts as null and is given its kind by tree, so a value that is an empty optional stays null.
  // The finished tree is moved into the JsonValue.
  nlohmann::json out;
  detail::tree(out, value);
  return JsonValue(std::move(out));
}

}  // namespace tessellar::json

// Instantiates the entrances and writers of one type in the .cpp that declares its group.
#define TESSELLAR_JSON_RECORD(T)                                                                     \
  template ::tessellar::json::ReadResult<T> tessellar::json::read_text<T>(std::string_view);         \
  template ::tessellar::json::ReadResult<T> tessellar::json::read_body<T>(std::string_view);         \
  template ::tessellar::json::ReadResult<T> tessellar::json::read_payload<T>(const nlohmann::json&); \
  template void tessellar::json::write_text<T>(std::string&, const T&, ::tessellar::json::TextForm); \
  template ::tessellar::json::JsonValue tessellar::json::to_value<T>(const T&)
