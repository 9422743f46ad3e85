#pragma once
// Readers of stored lists that a background step loads as a whole (usage limits on every dispatcher
// tick, a session's diagnostics before each append). One unreadable element must not make every
// later load fail: it is skipped and handed back with the reader's error text, for the caller to
// log, and the rest of the list is used.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/api.hpp"

namespace tessellar::records {

struct SkippedElement {
  // Element index from 0 in an array; line number from 1 in JSON lines.
  std::size_t index = 0;
  // The reader's error text; in stored text its position is that in the whole document.
  std::string message;

  friend bool operator==(const SkippedElement&, const SkippedElement&) = default;
};

// The readable elements in their stored order, and what was skipped. As a record field (include
// records/tolerant_list_codec.hpp where the record is instantiated) it reads a JSON array element by
// element and is written as the plain array of `items`.
template <class T>
struct TolerantList {
  std::vector<T> items;
  std::vector<SkippedElement> skipped;

  friend bool operator==(const TolerantList&, const TolerantList&) = default;
};

namespace detail {
struct TextSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};
// The spans of the elements of the JSON array that is the whole `text` (only whitespace around it).
// Fails with the reader's error when the text is not such an array or is not well-formed JSON.
std::expected<std::vector<TextSpan>, json::ReadError> json_array_elements(std::string_view text);
// The lines of `text` that are not blank, trimmed, with their line numbers from 1.
std::vector<std::pair<std::size_t, TextSpan>> json_lines(std::string_view text);
// Moves the " at line L column C" of an error raised on text[begin, ...) to its place in `text`.
std::string relocate_error(std::string_view message, std::string_view text, std::size_t begin);
}  // namespace detail

// A stored JSON array (a JSON column): each element is read on its own by the rules of stored text.
// Only a document that is not a well-formed JSON array fails as a whole.
template <class T>
std::expected<TolerantList<T>, json::ReadError> read_json_array_tolerant(std::string_view text) {
  auto spans = detail::json_array_elements(text);
  if (!spans) return std::unexpected(std::move(spans.error()));
  TolerantList<T> out;
  out.items.reserve(spans->size());
  for (std::size_t i = 0; i < spans->size(); ++i) {
    const auto [begin, end] = (*spans)[i];
    auto element = json::read_text<T>(text.substr(begin, end - begin));
    if (element) {
      out.items.push_back(std::move(*element));
    } else {
      out.skipped.push_back({i, detail::relocate_error(element.error().message, text, begin)});
    }
  }
  return out;
}

// A JSON-lines file: blank lines are passed over, every other line is one record.
template <class T>
TolerantList<T> read_json_lines_tolerant(std::string_view text) {
  TolerantList<T> out;
  for (const auto& [line, span] : detail::json_lines(text)) {
    auto element = json::read_text<T>(text.substr(span.begin, span.end - span.begin));
    if (element) {
      out.items.push_back(std::move(*element));
    } else {
      out.skipped.push_back({line, detail::relocate_error(element.error().message, text, span.begin)});
    }
  }
  return out;
}

}  // namespace tessellar::records
