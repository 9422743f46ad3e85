#pragma once
// The canonical text of a compaction window: "off", a percentage from 1 to 99 followed by "%", or a positive token
// reserve in decimal.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"

namespace tessellar::access {

struct CompactionWindowSpec {
  enum class Kind { percent, token_reserve, off };
  Kind kind = Kind::off;
  std::int64_t value = 0;  // the percentage or the token count

  std::string canonical_text() const;
  friend bool operator==(const CompactionWindowSpec&, const CompactionWindowSpec&) = default;
};

// The error texts quote the input as given.
core::Outcome<CompactionWindowSpec> parse_compaction_window_spec(std::string_view text);

// Absent or blank gives absent; otherwise the canonical text, or the parse error (which quotes the input as given).
core::Outcome<std::optional<std::string>> normalize_compaction_window_spec(const std::optional<std::string>& text);

}  // namespace tessellar::access
