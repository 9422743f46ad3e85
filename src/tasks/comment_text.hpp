#pragma once
// Text helpers of the comment services: trimming, case folding for search, cutting long texts for
// the agent view, and fresh comment ids.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tessellar::tasks::comment_text {

// Without leading and trailing white space (Unicode white space, not only ASCII).
std::string trim(std::string_view text);

// Trimmed, or none when absent or blank.
std::optional<std::string> normalized_optional(const std::optional<std::string>& text);

// Full Unicode case folding (so "STRASSE" and "straße" meet); invalid UTF-8 becomes U+FFFD.
std::string fold_case(std::string_view text);

// At most `max_chars` Unicode scalar values; a longer text is cut there and gets "…" appended.
std::string truncate_chars(std::string_view text, std::size_t max_chars);

// "task-comment-" and 32 lower-case hexadecimal digits of a random UUID version 4.
std::string new_comment_id();

}  // namespace tessellar::tasks::comment_text
