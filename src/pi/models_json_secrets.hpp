#pragma once
// models.json may hold provider secrets: every `apiKey` and every value of a `headers` object. A client is shown
// the file with those values replaced by a placeholder and the operator's formatting otherwise kept; a text saved
// back with the placeholder in a place gets the stored value of that place again.
#include <expected>
#include <string>
#include <string_view>

#include "core/failure.hpp"

namespace tessellar::pi {

inline constexpr std::string_view masked_secret_placeholder = "__TESSELLAR_MASKED_SECRET__";

// The text with each secret string replaced; a text that is not JSON is returned unchanged.
std::string mask_models_json_secrets(std::string_view text);
// Placeholders of `edited` replaced by the values at the same place of `stored`; a placeholder without a stored
// string there fails with "models.json keeps a masked value at {path} that Tessellar has no stored value for; enter
// it again."
core::Outcome<std::string> restore_masked_models_json_secrets(std::string_view edited, std::string_view stored);

}  // namespace tessellar::pi
