/*
 * Walks a JSON document of caller arguments depth first and returns the first text that breaks a
 * rule, with the path to it. check_input_texts starts the walk and check recurses through objects
 * and arrays, handing each value the folded key it was found under. That key alone picks the
 * length bound, through the key lists and suffix tests in bound_of. No state is kept between
 * calls.
 */
#include "core/input_texts.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/utf8.hpp"

namespace tessellar::core {

namespace {

// Hyphens are dropped along with underscores and ASCII capitals are lowered, so "task_prefix",
// "Task-Prefix" and "taskPrefix" all become "taskprefix". Other bytes, including those of UTF-8
// sequences, pass through unchanged.
std::string folded(std::string_view key) {
  std::string out;
  for (char c : key)
    if (c != '_' && c != '-') out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  return out;
}

// Entries here and in the lists below must be written in folded form, since they are compared with
// keys that folded has already changed: "displayName" would never match. The array size must equal
// the number of entries, because a spare slot would be an empty string and match the empty key of
// the root.
constexpr std::array<std::string_view, 12> name_keys{"name",        "title",      "label",         "author",
                                                     "displayname", "newname",    "slug",          "taskprefix",
                                                     "secretkey",   "workerslug", "defaultbranch", "remotename"};
constexpr std::array<std::string_view, 9> path_keys{"path",      "relativepath", "filepath", "cwd",       "sourcepath",
                                                    "localpath", "remoteurl",    "filename", "apibaseurl"};
// Short words and names of things elsewhere (a provider, a model, a scope, a status): an id's bound.
constexpr std::array<std::string_view, 4> id_keys{"provider", "model", "scope", "status"};
constexpr std::array<std::string_view, 7> message_keys{"message", "body",   "summary", "description",
                                                       "caption", "reason", "query"};
// Raw bytes for a terminal, where Ctrl-@ is a NUL.
constexpr std::string_view terminal_data_key = "data";

template <std::size_t N>
bool among(const std::array<std::string_view, N>& keys, std::string_view key) {
  for (auto k : keys)
    if (k == key) return true;
  return false;
}

// A key ending in "token" (a device's push subscription, a bot token) is a token.
std::optional<std::size_t> bound_of(const std::string& key) {
  // The first match wins, so the exact lists go before the suffix tests. "projectId" folds to
  // "projectid" and gets 512 by its ending, while "provider" gets the same bound from id_keys.
  if (among(name_keys, key)) return max_name_characters;
  if (among(path_keys, key)) return max_path_characters;
  if (among(message_keys, key)) return max_message_characters;
  if ((key.size() > 2 && key.ends_with("id")) || among(id_keys, key)) return max_id_characters;
  if (key.ends_with("token")) return max_token_characters;
  return std::nullopt;
}

std::optional<std::string> check(const nlohmann::json& node, const std::string& path, const std::string& key,
                                 int depth) {
  if (depth > 64) return std::nullopt;
  if (node.is_string()) {
    const auto& text = node.get_ref<const std::string&>();
    // Only the nearest key counts for the exemption: strings in an array under "data" keep it, but
    // an object under "data" gives its members their own keys.
    if (key != terminal_data_key && text.find('\0') != std::string::npos)
      return fmt::format("{}: Text must not contain NUL characters.", path);
    const auto bound = bound_of(key);
    // A text never has more code points than bytes, so the cheap byte size rules out most
    // counting. A name of 400 two-byte letters is 800 bytes, over 500, and passes only after the
    // count gives 400.
    if (bound && text.size() > *bound && platform::code_point_count(text) > *bound)
      return fmt::format("{}: Text must be at most {} characters.", path, *bound);
    return std::nullopt;
  }
  if (node.is_array()) {
    std::size_t index = 0;
    // Taking off one final "s" makes "projectids" into "projectid", so each item gets the id
    // bound, and an error reads like "projectIds[2]: ...".
    for (const auto& item : node) {
      // The items of a list of names or ids keep the list's bound.
      if (auto found = check(item, fmt::format("{}[{}]", path, index++),
                             key.ends_with("s") ? key.substr(0, key.size() - 1) : key, depth + 1))
        return found;
    }
    return std::nullopt;
  }
  // Numbers, booleans and null hold no text to check.
  if (!node.is_object()) return std::nullopt;
  for (const auto& [name, value] : node.items()) {
    // Only the reported path is shortened. The NUL test and the folding below still use the full
    // key.
    const std::string shown = name.size() > 64 ? name.substr(0, 64) + "..." : name;
    const std::string at = path.empty() ? shown : path + "." + shown;
    // The "data" exemption covers values, not keys, so this holds for every key the walk reaches.
    if (name.find('\0') != std::string::npos) return fmt::format("{}: Keys must not contain NUL characters.", at);
    if (auto found = check(value, at, folded(name), depth + 1)) return found;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_input_texts(const nlohmann::json& arguments) {
  // With an empty key the root has no length bound of its own; a bare string there is still tested
  // for NUL.
  return check(arguments, "", "", 0);
}

}  // namespace tessellar::core
