/*
 * Forwards each text to nlohmann's parser or its accept check. The discarding variants pass no
 * callback and turn exceptions off, so a syntax error comes back as a discarded value instead of a
 * throw.
 */
#include "json/tree_text.hpp"

#include <nlohmann/json.hpp>

namespace tessellar::json {

nlohmann::json parse_tree(std::string_view text) {
  return nlohmann::json::parse(text);
}

nlohmann::ordered_json parse_ordered_tree(std::string_view text) {
  return nlohmann::ordered_json::parse(text);
}

nlohmann::json parse_tree_or_discarded(std::string_view text) {
  return nlohmann::json::parse(text, nullptr, false);
}

nlohmann::ordered_json parse_ordered_tree_or_discarded(std::string_view text) {
  return nlohmann::ordered_json::parse(text, nullptr, false);
}

bool is_json_text(std::string_view text) {
  return nlohmann::json::accept(text);
}

}  // namespace tessellar::json
