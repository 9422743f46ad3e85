#pragma once
// What every lifecycle table's status enum shares: its arrows as data, membership of a status in a list, and the
// status a stored text names. Each enum lists its stored texts in `json_enum_names`, in declaration order.
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "json/fields.hpp"

namespace tessellar::records {

// One arrow of a lifecycle drawing; `from` none for a new row.
template <class E>
struct StatusArrow {
  std::optional<E> from;
  E to;
};

template <class E, std::size_t N>
constexpr bool status_in(E status, const std::array<E, N>& statuses) {
  for (auto listed : statuses)
    if (listed == status) return true;
  return false;
}

template <class E, std::size_t N>
constexpr bool arrow_drawn(const std::array<StatusArrow<E>, N>& arrows, std::optional<E> from, E to) {
  for (const auto& arrow : arrows)
    if (arrow.from == from && arrow.to == to) return true;
  return false;
}

// Whether each of `from` has an arrow to `to`: for a move of every row in those statuses.
template <class E, std::size_t N, std::size_t M>
constexpr bool all_drawn(const std::array<StatusArrow<E>, N>& arrows, const std::array<E, M>& from, E to) {
  for (auto status : from)
    if (!arrow_drawn(arrows, std::optional<E>(status), to)) return false;
  return true;
}

// The stored text of a status.
template <json::NamedEnum E>
constexpr std::string_view status_text(E status) {
  return json_enum_names(status)[static_cast<std::size_t>(status)];
}

// The status a stored text names; none for a text that names no status.
template <json::NamedEnum E>
constexpr std::optional<E> status_from_text(std::string_view name) {
  constexpr auto names = json_enum_names(E{});
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<E>(i);
  return std::nullopt;
}

}  // namespace tessellar::records
