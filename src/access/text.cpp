/*
 * Thin wrappers over the core trimming helpers, plus a quoted rendering of an optional string for
 * messages.
 */
#include "access/text.hpp"

namespace tessellar::access {

std::string normalize_string(std::string_view text) {
  return std::string(core::trim_white_space(text));
}

std::optional<std::string> normalize_optional(const std::optional<std::string>& text) {
  return core::trim_white_space_or_none(text);
}

std::string debug_optional(const std::optional<std::string>& value) {
  if (!value) return "None";
  std::string out = "Some(\"";
  for (char c : *value) {
    // A quote or backslash gains a leading backslash, so inner quotes cannot end the text.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out += "\")";
  return out;
}

}  // namespace tessellar::access
