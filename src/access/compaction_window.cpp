#include "access/compaction_window.hpp"

#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "access/text.hpp"

namespace tessellar::access {

std::expected<std::optional<std::string>, std::string> normalize_compaction_window_spec(
    const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string spec = ascii_lower(normalize_string(*text));
  if (spec.empty()) return std::nullopt;
  if (spec == "off") return std::optional<std::string>("off");
  if (spec.ends_with('%')) {
    std::string_view number(spec.data(), spec.size() - 1);
    if (number.starts_with('+')) number.remove_prefix(1);
    std::uint8_t value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (number.empty() || error != std::errc() || end != number.data() + number.size()) {
      return std::unexpected(fmt::format("Invalid compaction window percentage: {}", *text));
    }
    if (value == 0 || value >= 100) return std::unexpected("Compaction window percentage must be between 1% and 99%");
    return std::optional<std::string>(fmt::format("{}%", value));
  }
  std::string_view number(spec);
  const bool plus = number.starts_with('+');
  if (plus) number.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (number.empty() || (plus && number.starts_with('-')) || error != std::errc() ||
      end != number.data() + number.size()) {
    return std::unexpected(fmt::format("Invalid compaction window token reserve: {}", *text));
  }
  if (value <= 0) return std::unexpected("Compaction window token reserve must be greater than 0");
  return std::optional<std::string>(fmt::format("{}", value));
}

}  // namespace tessellar::access
