#pragma once
// The provider sign-in helper: a small JavaScript module of our own that drives the pinned Pi package's credential
// storage and speaks JSON lines (events on its standard output, cancel and input on its standard input). Its text is
// built in and written below the storage root before each flow.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "records/pi_sign_in.hpp"

namespace tessellar::harness {

// The built-in script, byte for byte.
std::string_view helper_script_text();

// Writes runtime/pi/helpers/pi_oauth_helper.mjs below `root` when it is missing or differs (atomically), then reads
// it back and refuses to hand out a file that is not a regular file holding exactly the built-in text.
core::Outcome<std::filesystem::path> helper_script_path(const std::filesystem::path& root);
// The same below the default storage root.
core::Outcome<std::filesystem::path> helper_script_path();

// Checks that the file at `path` still is the built-in script (just before it runs).
core::Outcome<void> verify_helper_script(const std::filesystem::path& path);

// One event from one line of the helper's output, or the reader's error text.
core::Outcome<records::HelperEvent> read_helper_event(std::string_view line);

// One message to the helper as its compact JSON line, "\n" included.
std::string helper_message_line(const records::HelperMessage& message);

}  // namespace tessellar::harness
