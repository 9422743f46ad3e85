#pragma once
// Small text rules shared by every service.
#include <string>
#include <string_view>

namespace tessellar::core {

// Unicode white space removed from both ends (ill-formed UTF-8 stops the trimming where it starts).
std::string_view trim_white_space(std::string_view text);

// ASCII letters lower-cased; every other byte as it is.
std::string ascii_lower(std::string_view text);

}  // namespace tessellar::core
