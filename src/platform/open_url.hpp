#pragma once
// Opening a web address in the user's default browser through the platform's opener (`open` on macOS, `xdg-open`
// elsewhere). Only https addresses are handed over, as one argument that cannot read as an option. The opener runs
// detached with its streams on /dev/null, so the browser it starts never writes into a pipe of ours, and it is
// reaped in the background; nothing waits for it.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessellar::platform {

// Starts the opener for `url`; fails with "only https addresses are opened" for any other address, or with the
// reason the opener could not be started.
std::expected<void, std::string> open_url(std::string_view url);

// The opener's argument list for `url` on this platform, after its program.
std::vector<std::string> open_url_arguments(std::string_view url);

// Replaces the opener program (tests); none restores the platform's own, looked up on PATH.
void set_url_opener(std::optional<std::filesystem::path> program);

}  // namespace tessellar::platform
