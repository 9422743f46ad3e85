/*
 * Answers questions about the process environment through std::getenv, read afresh on each call,
 * so that nothing here is cached or shared.
 */
#include "platform/environment.hpp"

#include <cstdlib>
#include <string_view>

namespace tessellar::platform {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

bool env_flag(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return false;
  const std::string_view text(value);
  if (text == "1") return true;
  if (text.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    const char c = text[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    // Folds only A to Z and by hand, so the locale has no say: "TRUE" and "True" match, while
    // "true " was already turned away for its size of 5.
    if (lower != "true"[i]) return false;
  }
  return true;
}

bool desktop_automation_enabled() {
  return env_flag("TESSELLAR_DESKTOP_E2E") || env_flag("TESSELLAR_ENABLE_WEBDRIVER_AUTOMATION");
}

bool env_present(const char* name) {
  return std::getenv(name) != nullptr;
}

}  // namespace tessellar::platform
