#pragma once
// The bounds every door puts on the texts a caller sends, before any body runs: no text holds a NUL character (it
// would be cut short by C and SQLite functions and shown torn), and names, ids, paths and messages have a length a
// person could mean. Keys are compared without case and underscores, at any depth of the arguments.
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tessellar::core {

inline constexpr std::size_t max_name_characters = 500;
inline constexpr std::size_t max_id_characters = 512;
inline constexpr std::size_t max_path_characters = 4096;
inline constexpr std::size_t max_message_characters = 100000;
// A token or push subscription: a web push subscription's JSON holds its endpoint URL and keys.
inline constexpr std::size_t max_token_characters = 4096;

// The first text that breaks a bound, as "{path}: Text must not contain NUL characters." or "{path}: Text must be at
// most {n} characters."; none when all keep them.
std::optional<std::string> check_input_texts(const nlohmann::json& arguments);

}  // namespace tessellar::core
