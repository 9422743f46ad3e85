#include "core/outward_text.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/tessellar_paths.hpp"
#include "json/text_reader.hpp"

namespace tessellar::core {

namespace {

struct Internal {
  std::string_view starts;  // where the internal part of a text begins
  std::string_view instead;
};
// SQLite's own messages and the JSON library's, and the session lookup's advice to the desktop's operator: the text
// from there on says how, not what, so it is replaced by what it means to the caller. A unique constraint is a
// duplicate ("already exists" answers 409).
constexpr std::array<Internal, 13> internals{{
    {"UNIQUE constraint failed", "it already exists"},
    {"PRIMARY KEY constraint failed", "it already exists"},
    {"FOREIGN KEY constraint failed", "it refers to a record that does not exist"},
    {"NOT NULL constraint failed", "a required value is missing"},
    {"CHECK constraint failed", "a value is not allowed"},
    {"no such table", "a database error"},
    {"no such column", "a database error"},
    {"SQL logic error", "a database error"},
    {"database disk image is malformed", "a database error"},
    {"file is not a database", "a database error"},
    {"[json.exception.", "the JSON could not be read"},
    {" was not found in canonical session rows", " was not found."},
    {" is missing its canonical session row", " was not found."},
}};

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

bool starts_machine_path(std::string_view text, std::size_t at) {
  if (text[at] != '/' || at + 1 >= text.size() || text[at + 1] == '/') return false;
  if (at > 0 && std::string_view(" \t\n\"'([=,").find(text[at - 1]) == std::string_view::npos) return false;
  // Only a path whose first folder is one of this machine's: "/api/v1/..." and other routes are no paths.
  const auto first_end = text.find_first_of("/ \t\n\"'),;", at + 1);
  if (first_end == std::string_view::npos || text[first_end] != '/') return false;
  std::error_code ignored;
  return std::filesystem::is_directory(std::filesystem::path(text.substr(at, first_end - at)), ignored);
}

void collect_texts(const nlohmann::json& value, std::vector<std::string_view>& texts) {
  if (value.is_string()) texts.push_back(value.get_ref<const std::string&>());
  if (value.is_structured())
    for (const auto& item : value) collect_texts(item, texts);
}

// Any other absolute path of this machine (Pi's install, a temporary folder, a system file) as its last name alone,
// but for a path the caller sent itself.
void hide_machine_paths(std::string& text, const nlohmann::json& inputs) {
  std::vector<std::string_view> sent;
  collect_texts(inputs, sent);
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (!starts_machine_path(text, at)) continue;
    auto end = text.find_first_of(" \t\n\"'),;", at);
    if (end == std::string::npos) end = text.size();
    while (end > at + 1 && (text[end - 1] == '.' || text[end - 1] == ':' || text[end - 1] == '/')) --end;
    const std::string_view path(text.data() + at, end - at);
    if (std::any_of(sent.begin(), sent.end(), [&](std::string_view given) { return given.find(path) != given.npos; })) {
      at = end;
      continue;
    }
    const std::string name(path.substr(path.rfind('/') + 1));
    text.replace(at, end - at, name);
    at += name.size();
  }
}

// Paths below the storage root as relative ones, the home folder as "~", any other of this machine by its name.
void hide_local_paths(std::string& text, const nlohmann::json& inputs) {
  if (auto root = default_tessellar_root()) {
    const std::string prefix = root->lexically_normal().string();
    if (prefix.size() > 1) replace_all(text, prefix + "/", "");
  }
  if (const char* home = std::getenv("HOME"); home && std::string_view(home).size() > 1) {
    std::string prefix(home);
    while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
    replace_all(text, prefix + "/", "~/");
  }
  hide_machine_paths(text, inputs);
}

}  // namespace

std::string outward_error_text(std::string_view given, const nlohmann::json& inputs) {
  std::string text(given);
  json::cap_quoted_values(text, inputs);
  for (const auto& internal : internals) {
    const auto at = text.find(internal.starts);
    if (at == std::string::npos) continue;
    text.replace(at, std::string::npos, internal.instead);
  }
  hide_local_paths(text, inputs);
  return text;
}

std::string outward_path(std::string_view path) {
  std::string text(path);
  hide_local_paths(text, nullptr);
  return text;
}

}  // namespace tessellar::core
