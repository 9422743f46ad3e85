#pragma once
// The canonical text of a compaction window: "off", a percentage from 1 to 99 followed by "%", or a positive token
// reserve in decimal.
#include <expected>
#include <optional>
#include <string>

namespace tessellar::access {

// Absent or blank gives absent; otherwise the canonical text, or the parse error (which quotes the input as given).
std::expected<std::optional<std::string>, std::string> normalize_compaction_window_spec(
    const std::optional<std::string>& text);

}  // namespace tessellar::access
