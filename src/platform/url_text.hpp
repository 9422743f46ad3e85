#pragma once
// Percent escapes of a URL's path or query, decoded by Boost.URL for every door that reads one.
#include <string>
#include <string_view>

namespace tessellar::platform {

// The escapes as bytes; a "%" that starts no escape stands for itself. With `plus_is_space`, as form data has it.
std::string percent_decode(std::string_view text, bool plus_is_space = false);

}  // namespace tessellar::platform
