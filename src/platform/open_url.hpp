#pragma once
// Opening a web address, a file or a folder with the desktop's opener (`open` on macOS, `xdg-open` elsewhere, or the
// program TESSELLAR_OPEN_COMMAND names, which tests point at a recorder). Only https addresses and absolute paths
// of files and folders that exist are handed over, as one argument that cannot read as an option, and never through
// a shell. The opener runs detached with its streams on /dev/null, so the program it starts never writes into a pipe
// of ours, and it is reaped in the background; nothing waits for it.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "platform/result.hpp"

namespace tessellar::platform {

// Starts the opener for `target`, an https address or an absolute path that exists; fails with "only https addresses
// are opened" for any other address, "only existing absolute paths are opened" for any other path, or with the reason
// the opener could not be started.
platform::TextResult<void> open_url(std::string_view target);

// Opens a folder in the file manager: "Unable to open {path} in the file manager: {reason}" when it cannot.
platform::TextResult<void> open_directory(const std::filesystem::path& path);

// The opener's program: TESSELLAR_OPEN_COMMAND when set, else the platform's (`open`, `xdg-open`).
std::string opener_program_name();

// The opener's argument list for `url` on this platform, after its program.
std::vector<std::string> open_url_arguments(std::string_view url);

// Replaces the opener program (tests); none restores TESSELLAR_OPEN_COMMAND or the platform's own, looked up on PATH.
void set_url_opener(std::optional<std::filesystem::path> program);

}  // namespace tessellar::platform
