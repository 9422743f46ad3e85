#pragma once
// The three entrances of record reading and the two forms of record writing. The templates are
// defined in record.hpp; each record's .cpp instantiates them with TESSELLAR_JSON_RECORD(T).
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "json/value.hpp"

namespace tessellar::json {

enum class ErrorClass : std::uint8_t {
  syntax,  // about the JSON text itself
  data,    // about the record rules (kinds, ranges, variants, missing or duplicate keys)
};

struct ReadError {
  ErrorClass error_class = ErrorClass::data;
  std::string message;  // the whole text: path, message and position where the entrance adds them
};

template <class T>
using ReadResult = std::expected<T, ReadError>;

// Stored JSON text: whitespace only may follow; errors end with " at line L column C".
template <class T>
ReadResult<T> read_text(std::string_view text);

// A request body: bytes after the value are not examined; errors carry the path of the failing value.
template <class T>
ReadResult<T> read_body(std::string_view body);

// An already parsed value: errors are the message alone.
template <class T>
ReadResult<T> read_payload(const nlohmann::json& value);
template <class T>
ReadResult<T> read_payload(const JsonValue& value) {
  return read_payload<T>(value.get());
}

// The two compact text forms: keys in declared order, or the bytes the value's tree (to_value) dumps to
// (`dump(-1, ' ', false, replace)`), written without the tree: keys in ascending byte order at every level, strings
// and numbers as the dump writes them.
enum class TextForm : std::uint8_t { declared, tree };

template <class T>
void write_text(std::string& out, const T& value, TextForm form);
// Compact text with keys in declared order.
template <class T>
void write_text(std::string& out, const T& value) {
  write_text(out, value, TextForm::declared);
}
template <class T>
std::string to_text(const T& value) {
  std::string out;
  write_text(out, value);
  return out;
}

// An in-memory value (keys in ascending byte order at every level).
template <class T>
JsonValue to_value(const T& value);
// The same value held as the text its tree dumps to (`dump(-1, ' ', false, replace)`), written without the tree:
// for an answer that is only sent on. Its tree is parsed from the text where a reader asks for it.
template <class T>
JsonValue to_dumped_value(const T& value) {
  std::string out;
  out.reserve(512);
  write_text(out, value, TextForm::tree);
  return JsonValue::from_dumped_text(std::move(out));
}

}  // namespace tessellar::json

// Says that T's entrances and writers are instantiated in its group's .cpp (TESSELLAR_JSON_RECORD), so that a file
// which also sees the templates (record.hpp) links to them instead of compiling them again. Each records header
// declares its records so.
#define TESSELLAR_JSON_RECORD_EXTERN(T)                                                                     \
  extern template ::tessellar::json::ReadResult<T> tessellar::json::read_text<T>(std::string_view);         \
  extern template ::tessellar::json::ReadResult<T> tessellar::json::read_body<T>(std::string_view);         \
  extern template ::tessellar::json::ReadResult<T> tessellar::json::read_payload<T>(const nlohmann::json&); \
  extern template void tessellar::json::write_text<T>(std::string&, const T&, ::tessellar::json::TextForm); \
  extern template ::tessellar::json::JsonValue tessellar::json::to_value<T>(const T&)
