#pragma once
// Internal to src/pi: the line walk that every transcript reader shares. Lines are parsed with simdjson
// (session lists read whole transcripts of tens of megabytes); a line it refuses is read again by the
// house JSON reader, whose error text the callers report and whose wider number range it accepts.
#include <simdjson.h>

#include "core/failure.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tessellar::pi::detail {

namespace dom = simdjson::dom;

// The whole file, checked to be UTF-8, with the padding simdjson reads past the end.
core::Outcome<simdjson::padded_string> read_transcript_text(const std::filesystem::path& path);

struct LineSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};
// Split at line feeds, each line trimmed, blank lines left out.
std::vector<LineSpan> transcript_line_spans(std::string_view text);

struct LineError {
  std::string message;       // the house reader's text, with its line and column
  bool ended_early = false;  // the input ended inside a value (an unfinished write)
};

class LineParser {
 public:
  // The line's value, valid until the next parse; or the reason it is no JSON.
  std::expected<dom::element, LineError> parse(std::string_view text, LineSpan span);

 private:
  dom::parser parser_;
  std::string reencoded_;
};

// Typed looks at a parsed value; a member of another kind reads as absent.
std::optional<std::string_view> string_member(dom::element object, std::string_view key);
std::optional<dom::element> member(dom::element object, std::string_view key);
// An integer that a signed 64-bit value holds.
std::optional<std::int64_t> int64_of(dom::element value);
// Any JSON number as a double.
std::optional<double> number_of(dom::element value);

// Held by value: a range over a temporary result would dangle.
inline dom::array array_of(dom::element value) {
  dom::array out;
  if (value.get_array().get(out) != simdjson::SUCCESS) return {};
  return out;
}
inline dom::object object_of(dom::element value) {
  dom::object out;
  if (value.get_object().get(out) != simdjson::SUCCESS) return {};
  return out;
}

// Pi, resuming a transcript that holds no assistant message yet, writes every entry it loaded once more at its first
// answer. An entry id met again is that same entry: each reader takes it once.
class SeenEntries {
 public:
  // Room for the ids of so many lines, so that a long transcript never rehashes them.
  explicit SeenEntries(std::size_t lines = 0) { ids_.reserve(lines); }
  // False for a line whose string `id` an earlier line had; lines without one are always new.
  bool first_sight(dom::element line);

 private:
  std::unordered_set<std::string> ids_;
};

// Recognises tool-use blocks whatever their spelling: tool_use, toolUse, tool-use; and Pi's own toolCall.
bool is_tool_call_block(dom::element block);

// The free tree of a value (objects with their keys in ascending byte order).
nlohmann::json to_tree(dom::element value);

}  // namespace tessellar::pi::detail
