#pragma once
// What the delivery files share: the start attempts a delivery gets, and the stream event of one that failed.
#include <cstdint>
#include <string_view>

#include "json/value.hpp"

namespace tessellar::live::delivery {

inline constexpr std::uint64_t max_start_attempts = 5;

::tessellar::json::JsonValue error_event(std::string_view message);

}  // namespace tessellar::live::delivery
