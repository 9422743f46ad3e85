#pragma once
// Low-level pieces of the compact JSON writer shared by every record.
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tessellar::json {

// A JSON string literal. Bytes that are not valid UTF-8 are written as U+FFFD, so the output is
// always valid JSON text.
void append_quoted(std::string& out, std::string_view text);

// A free value: members of objects in ascending byte order, non-finite numbers as null.
void append_tree(std::string& out, const nlohmann::json& tree);

// Bytes [p, q) are valid UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid_utf8(const char* p, const char* q);

}  // namespace tessellar::json
