/*
 * Brings task tags into one canonical form, checks them against the limits, and splits a joined
 * tag string back into a list. Validation expects the normalised list, since it neither
 * lower-cases nor removes duplicates itself.
 */
#include "tasks/task_tags.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/text.hpp"

namespace tessellar::tasks {

// {" Bug", "bug", "API"} becomes {"api", "bug"}.
std::vector<std::string> normalize_task_tags(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  for (const auto& tag : tags) {
    const std::string trimmed(core::trim_ascii_white_space(tag));
    if (trimmed.empty()) continue;
    std::string lowered;
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(trimmed);
    // The root locale keeps the result independent of the machine's language settings, such as the
    // Turkish rule for I.
    text.toLower(icu::Locale::getRoot()).toUTF8String(lowered);
    lowered = std::string(core::trim_ascii_white_space(lowered));
    if (!lowered.empty()) out.push_back(std::move(lowered));
  }
  // std::unique removes only adjacent duplicates, so the sort must come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Collects every problem instead of stopping at the first, so one tag can yield two messages.
// Indexes refer to the list passed in.
std::vector<std::string> validate_task_tags(const std::vector<std::string>& tags) {
  std::vector<std::string> messages;
  if (tags.size() > max_task_tags)
    messages.push_back(fmt::format("tags: Task tags must contain at most {} unique entries.", max_task_tags));
  for (std::size_t i = 0; i < tags.size(); ++i) {
    const auto& tag = tags[i];
    if (tag.size() > max_task_tag_bytes)
      messages.push_back(fmt::format("tags[{}]: Task tags must be {} characters or fewer.", i, max_task_tag_bytes));
    // Works byte by byte, so a non-ASCII letter is rejected through its UTF-8 bytes.
    const bool bad = std::any_of(tag.begin(), tag.end(), [](char c) {
      return !((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
    });
    if (bad)
      messages.push_back(
          fmt::format("tags[{}]: Task tags may only contain lowercase letters, digits, hyphens, and underscores.", i));
  }
  return messages;
}

std::vector<std::string> parse_task_tags_csv(std::string_view joined) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= joined.size()) {
    auto end = joined.find('\x1f', start);
    if (end == std::string_view::npos) end = joined.size();
    if (end > start) out.emplace_back(joined.substr(start, end - start));
    // Steps past the separator; after the last piece start becomes size + 1, which ends the loop,
    // also for empty input.
    start = end + 1;
  }
  return out;
}

}  // namespace tessellar::tasks
