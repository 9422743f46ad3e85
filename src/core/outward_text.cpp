#include "core/outward_text.hpp"

#include <array>
#include <cstdlib>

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

// Paths below the storage root as relative ones, the home folder as "~".
void hide_local_paths(std::string& text) {
  if (auto root = default_tessellar_root()) {
    const std::string prefix = root->lexically_normal().string();
    if (prefix.size() > 1) replace_all(text, prefix + "/", "");
  }
  if (const char* home = std::getenv("HOME"); home && std::string_view(home).size() > 1) {
    std::string prefix(home);
    while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
    replace_all(text, prefix + "/", "~/");
  }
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
  hide_local_paths(text);
  return text;
}

std::string outward_path(std::string_view path) {
  std::string text(path);
  hide_local_paths(text);
  return text;
}

}  // namespace tessellar::core
