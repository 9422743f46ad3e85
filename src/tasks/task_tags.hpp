#pragma once
// Tag rules shared by task input and the list query.
#include <string>
#include <string_view>
#include <vector>

namespace tessellar::tasks {

inline constexpr std::size_t max_task_tags = 20;
inline constexpr std::size_t max_task_tag_bytes = 32;

// Trimmed, lower-cased (full Unicode), blanks dropped, sorted by bytes, unique.
std::vector<std::string> normalize_task_tags(const std::vector<std::string>& tags);
// The messages for a normalised list; empty when valid.
std::vector<std::string> validate_task_tags(const std::vector<std::string>& tags);
// Splits the summary's joined tags at U+001F, dropping empty pieces.
std::vector<std::string> parse_task_tags_csv(std::string_view joined);

}  // namespace tessellar::tasks
