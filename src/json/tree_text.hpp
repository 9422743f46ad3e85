#pragma once
// nlohmann's text reader, compiled once here: its lexer and parser are templates over the input, and each unit that
// called nlohmann::json::parse compiled them again (about a second of CPU at -O1, more for each further kind of
// input). The results and errors are nlohmann's own.
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tessellar::json {

// The one JSON value of `text`; throws nlohmann::json::parse_error otherwise, as nlohmann::json::parse does.
nlohmann::json parse_tree(std::string_view text);
nlohmann::ordered_json parse_ordered_tree(std::string_view text);

// The same, or a discarded value (`is_discarded()`) where the text is not one JSON value.
nlohmann::json parse_tree_or_discarded(std::string_view text);
nlohmann::ordered_json parse_ordered_tree_or_discarded(std::string_view text);

// Whether `text` is one JSON value, as nlohmann::json::accept says, without building the tree.
bool is_json_text(std::string_view text);

}  // namespace tessellar::json
