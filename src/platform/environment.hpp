#pragma once

#include <optional>
#include <string>

namespace tessellar::platform {

// The value of an environment variable; an empty value counts as unset.
std::optional<std::string> env_text(const char* name);

// A switch that is on when its value is "1" or "true" in any case; anything else is off.
bool env_flag(const char* name);

// Whether the desktop window offers its test automation endpoint: TESSELLAR_DESKTOP_E2E on, or else
// TESSELLAR_ENABLE_WEBDRIVER_AUTOMATION on (the second is read only when the first is not on).
bool desktop_automation_enabled();

// Whether the variable is in the environment at all, an empty value included: for markers whose presence alone
// counts, and for texts that tell an empty value from a missing one.
bool env_present(const char* name);

}  // namespace tessellar::platform
