/*
 * Parses a compaction window setting, which is "off", a percentage or a token reserve, and writes
 * it back in one canonical form. Normalizing is a parse followed by canonical_text, so spellings
 * such as " +80% " and "80%" end up as the same text.
 */
#include "access/compaction_window.hpp"

#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "access/text.hpp"

namespace tessellar::access {

std::string CompactionWindowSpec::canonical_text() const {
  switch (kind) {
    case Kind::percent:
      return fmt::format("{}%", value);
    case Kind::token_reserve:
      return fmt::format("{}", value);
    case Kind::off:
      break;
  }
  return "off";
}

core::Outcome<CompactionWindowSpec> parse_compaction_window_spec(std::string_view text) {
  const std::string spec = ascii_lower(normalize_string(std::string(text)));
  if (spec.empty()) return core::failure(core::FailureCode::invalid, "Compaction window cannot be empty");
  if (spec == "off") return CompactionWindowSpec{};
  if (spec.ends_with('%')) {
    std::string_view number(spec.data(), spec.size() - 1);
    // from_chars accepts no plus sign, so one is removed by hand.
    if (number.starts_with('+')) number.remove_prefix(1);
    std::uint8_t value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // The end check refuses trailing text such as "80x%". The 8-bit target makes 300% fail here as
    // out of range, while 100% to 255% parse and meet the range check below.
    if (number.empty() || error != std::errc() || end != number.data() + number.size()) {
      return core::failure(core::FailureCode::invalid, fmt::format("Invalid compaction window percentage: {}", text));
    }
    if (value == 0 || value >= 100) {
      return core::failure(core::FailureCode::invalid, "Compaction window percentage must be between 1% and 99%");
    }
    return CompactionWindowSpec{CompactionWindowSpec::Kind::percent, value};
  }
  std::string_view number(spec);
  const bool plus = number.starts_with('+');
  if (plus) number.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  // A signed target lets "-5" parse and be refused below as not greater than 0; "+-5" has to be
  // caught here, since its plus is already gone.
  if (number.empty() || (plus && number.starts_with('-')) || error != std::errc() ||
      end != number.data() + number.size()) {
    return core::failure(core::FailureCode::invalid, fmt::format("Invalid compaction window token reserve: {}", text));
  }
  if (value <= 0) {
    return core::failure(core::FailureCode::invalid, "Compaction window token reserve must be greater than 0");
  }
  return CompactionWindowSpec{CompactionWindowSpec::Kind::token_reserve, value};
}

core::Outcome<std::optional<std::string>> normalize_compaction_window_spec(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // Blank text means no setting here, so the parser's error for empty input is not reached from
  // this function.
  if (normalize_string(*text).empty()) return std::nullopt;
  auto spec = TESSELLAR_TRY(parse_compaction_window_spec(*text));
  return std::optional<std::string>(spec.canonical_text());
}

}  // namespace tessellar::access
