#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessellar::platform {

// UTF-8 text with every ill-formed sequence replaced by U+FFFD (the longest well-formed start of a sequence by one).
std::string utf8_lossy(std::string_view bytes);

// Characters are counted by their lead bytes, so a multi-byte character counts once and is never cut.

// How many characters the UTF-8 text holds.
std::size_t code_point_count(std::string_view text);

// The byte offset just past the first `count` characters (the whole size when there are fewer).
std::size_t code_point_offset(std::string_view text, std::size_t count);

// `at` moved back to the start of the character it falls in.
std::size_t code_point_boundary_before(std::string_view text, std::size_t at);

// `at` moved forward past the rest of the character it falls in.
std::size_t code_point_boundary_after(std::string_view text, std::size_t at);

}  // namespace tessellar::platform
