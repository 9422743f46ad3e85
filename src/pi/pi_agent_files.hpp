#pragma once
// The managed Pi agent directory (storage root + runtime/pi/agent) and its three JSON files, as far as Tessellar
// reads and writes them. Credential files are written owner-only in an owner-only directory.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "json/value.hpp"
#include "records/pi.hpp"

namespace tessellar::pi {

struct PiAgentPaths {
  std::filesystem::path agent_dir;
  std::filesystem::path auth_path;
  std::filesystem::path models_path;
  std::filesystem::path settings_path;
};

// The text models.json stands for when it does not exist.
inline constexpr std::string_view default_models_json = "{\n  \"providers\": {}\n}\n";

PiAgentPaths pi_agent_paths_for(const std::filesystem::path& agent_dir);
core::Outcome<PiAgentPaths> tessellar_pi_paths();

// None when the file's status cannot be read; an object; or "Unable to read {}: {}", "Unable to parse {}: {}",
// "{} must contain a top-level JSON object".
core::Outcome<std::optional<json::JsonValue>> parse_json_object(const std::filesystem::path& path);
// The text read from `path` as an object; or "Unable to parse {}: {}", "{} must contain a top-level JSON object".
core::Outcome<json::JsonValue> parse_json_object_text(const std::filesystem::path& path, const std::string& text);

// Parent made 0700, the file replaced atomically with mode 0600.
core::Outcome<void> write_restricted_file(const std::filesystem::path& target, std::string_view bytes);
// Owner-only whatever the source's mode, under the target's lock (callers do not hold it).
core::Outcome<void> copy_restricted_file(const std::filesystem::path& source, const std::filesystem::path& target);

// Sets `radiusIntroShown` in the agent directory's settings.json, keeping every other setting: Pi's interactive
// start plays its intro, not the session, until that setting is true. Under the lock Pi takes on the file; a file
// that does not parse as an object is left for the operator ("Unable to parse {}: {}", "{} must contain ...").
core::Outcome<void> mark_pi_intro_shown(const std::filesystem::path& agent_dir);

// The managed models.json for a client, its provider secrets masked.
core::Outcome<std::string> get_models_json();
core::Outcome<records::PiLegacyImportPreview> preview_legacy_import();

}  // namespace tessellar::pi
