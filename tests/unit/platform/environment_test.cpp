/*
 * Checks the switch for the window's automation endpoint by setting or unsetting two environment
 * variables for each case and asking desktop_automation_enabled.
 */
#include "platform/environment.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fixtures/scoped_env.hpp"

namespace {

using namespace tessellar::platform;

// The window's automation endpoint: "1" or "true" in any case, untrimmed, from the first variable, else the second.
TEST(Environment, TheAutomationEndpointFollowsEitherVariableWhenExactlyOneOrTrue) {
  struct Case {
    std::optional<std::string> e2e, webdriver;
    bool enabled;
  };
  // A first variable that is set but says no does not end the matter: "0" with "1" in the second
  // is enabled.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, false}, {"1", std::nullopt, true},    {"true", std::nullopt, true},
      {"TrUe", std::nullopt, true},        {"yes", std::nullopt, false}, {" 1", std::nullopt, false},
      {"true ", std::nullopt, false},      {"", std::nullopt, false},    {"0", "1", true},
      {std::nullopt, "TRUE", true},        {"yes", "on", false},
  };
  for (const auto& c : cases) {
    tessellar::testing::ScopedEnv env;
    // Unset and empty are separate cases, so nullopt unsets the variable outright; a value from
    // the surrounding environment would otherwise decide the result.
    if (c.e2e) {
      env.set("TESSELLAR_DESKTOP_E2E", *c.e2e);
    } else {
      env.unset("TESSELLAR_DESKTOP_E2E");
    }
    if (c.webdriver) {
      env.set("TESSELLAR_ENABLE_WEBDRIVER_AUTOMATION", *c.webdriver);
    } else {
      env.unset("TESSELLAR_ENABLE_WEBDRIVER_AUTOMATION");
    }
    EXPECT_EQ(desktop_automation_enabled(), c.enabled)
        << c.e2e.value_or("(unset)") << " / " << c.webdriver.value_or("(unset)");
  }
}

}  // namespace
