#pragma once
// Text helpers of the comment services: case folding for search, cutting long texts for the agent view, and
// fresh comment ids. Trimming is core::trim_white_space.
#include <cstddef>
#include <string>
#include <string_view>

namespace tessellar::tasks::comment_text {

// Full Unicode case folding (so "STRASSE" and "straße" meet); invalid UTF-8 becomes U+FFFD.
std::string fold_case(std::string_view text);

// At most `max_chars` Unicode scalar values; a longer text is cut there and gets "…" appended.
std::string truncate_chars(std::string_view text, std::size_t max_chars);

// "task-comment-" and 32 lower-case hexadecimal digits of a random UUID version 4.
std::string new_comment_id();

}  // namespace tessellar::tasks::comment_text
