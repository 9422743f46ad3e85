#pragma once
// The fixed description of the application that the shell runs: identity, the one window opened at launch and the
// package metadata. Settled at build time; constructed once at start-up and never changed.
#include <string_view>

namespace tessellar::app {

struct WindowConfig {
  std::string_view label;
  std::string_view title;
  // The embedded page the window shows.
  std::string_view entry;
  int width = 0;
  int height = 0;
};

struct PackageInfo {
  std::string_view name;
  std::string_view version;
  std::string_view description;
  std::string_view package_name;
  std::string_view authors;
};

struct ApplicationContext {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;
  WindowConfig main_window;
  PackageInfo package;
};

// Built on a thread of its own with an 8 MiB stack; a malformed built-in value (a version that is not a semantic
// version) ends the process with status 101 before any window exists.
const ApplicationContext& application_context();

// "MAJOR.MINOR.PATCH" with optional "-pre" and "+build" parts, numbers without leading zeros.
bool is_semantic_version(std::string_view text);

}  // namespace tessellar::app
