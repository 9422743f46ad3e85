#pragma once
// What a failure text may tell a caller outside this desktop: a paired device or an agent process. The desktop user
// sees the text as it is; these see no SQLite or JSON-parser message and no absolute path of this machine's storage
// root or home, and every value they sent is quoted only in part.
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tessellar::core {

// `inputs`: what the caller sent (its body, the ids of its path), for the quoting limit; null when nothing.
std::string outward_error_text(std::string_view text, const nlohmann::json& inputs);
// A path of this machine as such a caller is shown it: relative when below the storage root, "~/..." below home.
std::string outward_path(std::string_view path);

}  // namespace tessellar::core
