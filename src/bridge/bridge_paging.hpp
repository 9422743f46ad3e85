#pragma once
// One page of a bridge list (`ToolPagedResult`) cut from the service's full list. Items are written with their own
// record writers; the page itself is a free value, so its keys come in ascending order like every bridge answer.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/bridge_dispatch.hpp"

namespace tessellar::bridge {

namespace detail {
struct PageWindow {
  std::size_t start = 0;
  std::size_t end = 0;
  bool has_more = false;
};
PageWindow page_window(std::size_t total, const ToolPagination& paging, bool newest_first);
json::JsonValue page_value(nlohmann::json items, std::size_t total, const ToolPagination& paging,
                           const PageWindow& window);
}  // namespace detail

// Newest first (task comments): pages counted from the end, each page oldest first.
template <class Item>
BridgeResult paged_result(const std::vector<Item>& all, const ToolPagination& paging, std::string_view words,
                          bool newest_first = false) {
  const auto window = detail::page_window(all.size(), paging, newest_first);
  try {
    nlohmann::json items = nlohmann::json::array();
    for (std::size_t i = window.start; i < window.end; ++i) items.push_back(json::to_value(all[i]).get());
    return detail::page_value(std::move(items), all.size(), paging, window);
  } catch (const std::exception& error) {
    return core::failure(serialize_failure(words, error.what()));
  }
}

}  // namespace tessellar::bridge
