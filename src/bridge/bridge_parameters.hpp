#pragma once
// The parameters of every bridge command as a JSON Schema, generated from the declaration of the payload its arm
// reads (its keys, their kinds, the ones it needs), so a model calling the command as a tool is shown what the
// bridge takes. The tool extension reads them from one file, written when the bridge starts.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "json/value.hpp"

namespace tessellar::bridge {

// An object from command name to the schema of its payload.
const json::JsonValue& bridge_command_parameters();

// Writes them to `path` (atomically: a process starting reads either the old file or the new one).
core::Outcome<void> write_bridge_command_parameters(const std::filesystem::path& path);

}  // namespace tessellar::bridge
