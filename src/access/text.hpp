#pragma once
#include "core/text.hpp"
// Small text helpers shared by the access-control services.
#include <optional>
#include <string>
#include <string_view>

namespace tessellar::access {

// The text without leading and trailing white space; Unicode white space counts, not only ASCII.
std::string normalize_string(std::string_view text);

// Trimmed, or absent when absent or nothing is left.
std::optional<std::string> normalize_optional(const std::optional<std::string>& text);

// ASCII letters lower-cased; other bytes kept.
using core::ascii_lower;

// `Some("id")` or `None`, the way stale-source messages write an optional id.
std::string debug_optional(const std::optional<std::string>& value);

}  // namespace tessellar::access
