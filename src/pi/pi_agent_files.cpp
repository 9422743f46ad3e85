/*
 * Locates, reads and writes the JSON files of a Pi agent directory. Reads treat a missing file as
 * a normal case with its own answer and turn read and parse errors into failures that name the
 * path. Writes go through write_restricted_file, which takes no lock itself; the functions that
 * copy or edit a file call it from inside with_file_lock. That lock cannot be nested, so locking
 * inside write_restricted_file would break them.
 */
#include "pi/pi_agent_files.hpp"

#include <nlohmann/json.hpp>

#include <system_error>

#include "core/tessellar_paths.hpp"
#include "json/tree_text.hpp"
#include "pi/file_lock.hpp"
#include "pi/models_json_secrets.hpp"
#include "platform/files.hpp"

namespace tessellar::pi {
namespace fs = std::filesystem;

PiAgentPaths pi_agent_paths_for(const fs::path& agent_dir) {
  return {agent_dir, agent_dir / "auth.json", agent_dir / "models.json", agent_dir / "settings.json"};
}

core::Outcome<PiAgentPaths> tessellar_pi_paths() {
  auto root = TESSELLAR_TRY(core::default_tessellar_root());
  return pi_agent_paths_for(core::pi_agent_dir(root));
}

// An empty optional means there is no file, which callers can tell apart from a file that is
// broken.
core::Outcome<std::optional<json::JsonValue>> parse_json_object(const fs::path& path) {
  if (!platform::path_exists(path)) return std::optional<json::JsonValue>();
  auto text = platform::read_file(path);
  if (!text) return core::failure("Unable to read " + path.string() + ": " + text.error().cause);
  auto value = TESSELLAR_TRY(parse_json_object_text(path, *text));
  return std::optional<json::JsonValue>(std::move(value));
}

// The path serves only the failure texts; nothing is read from it. Valid JSON of another kind,
// such as an array, is refused too.
core::Outcome<json::JsonValue> parse_json_object_text(const fs::path& path, const std::string& text) {
  nlohmann::json value;
  try {
    value = json::parse_tree(text);
  } catch (const nlohmann::json::exception& error) {
    return core::failure("Unable to parse " + path.string() + ": " + error.what());
  }
  if (!value.is_object()) return core::failure(path.string() + " must contain a top-level JSON object");
  return json::JsonValue(std::move(value));
}

core::Outcome<void> write_restricted_file(const fs::path& target, std::string_view bytes) {
  const fs::path parent = target.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return core::failure("Unable to create parent directory " + parent.string() + ": " + ec.message());
    // Applies to a directory that already existed as well: its mode is replaced by owner-only
    // access, dropping what group and others had. Done before the write, so the file never appears
    // in a directory still open to them.
    fs::permissions(parent, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return core::failure("Unable to set permissions on " + parent.string() + ": " + ec.message());
  }
  // The temporary file is created 0600 and removed again on any failure, so no copy of a credential lingers.
  TESSELLAR_TRY(platform::atomic_write_file(target, bytes, fs::perms::owner_read | fs::perms::owner_write));
  return {};
}

// The lock is on the target alone; the source is read without one. A failed read returns before
// anything is written, so the target keeps its content.
core::Outcome<void> copy_restricted_file(const fs::path& source, const fs::path& target) {
  return with_file_lock(target, [&]() -> core::Outcome<void> {
    auto bytes = platform::read_file(source);
    if (!bytes) return core::failure("Unable to read " + source.string() + ": " + bytes.error().cause);
    return write_restricted_file(target, *bytes);
  });
}

core::Outcome<void> mark_pi_intro_shown(const fs::path& agent_dir) {
  const fs::path path = pi_agent_paths_for(agent_dir).settings_path;
  return with_file_lock(path, [&]() -> core::Outcome<void> {
    // The ordered type keeps the members in the order they had in the file; the plain type would
    // sort them by name on writing.
    nlohmann::ordered_json settings = nlohmann::ordered_json::object();
    if (platform::path_exists(path)) {
      auto text = platform::read_file(path);
      if (!text) return core::failure("Unable to read " + path.string() + ": " + text.error().cause);
      try {
        settings = json::parse_ordered_tree(*text);
      } catch (const nlohmann::json::exception& error) {
        return core::failure("Unable to parse " + path.string() + ": " + error.what());
      }
      // An array or a plain value is refused instead of replaced, so the content of an unexpected
      // file is kept.
      if (!settings.is_object()) return core::failure(path.string() + " must contain a top-level JSON object");
      // Already true means no write at all, leaving the file's formatting alone. Any other value,
      // false or a string for instance, is set to true below.
      if (const auto shown = settings.find("radiusIntroShown"); shown != settings.end() && *shown == true) return {};
    }
    settings["radiusIntroShown"] = true;
    return write_restricted_file(path, settings.dump(2) + "\n");
  });
}

core::Outcome<std::string> get_models_json() {
  auto paths = TESSELLAR_TRY(tessellar_pi_paths());
  // The default text is only returned, not written, so asking creates no file.
  if (!platform::path_exists(paths.models_path)) return std::string(default_models_json);
  auto text = platform::read_file(paths.models_path);
  if (!text) return core::failure("Unable to read " + paths.models_path.string() + ": " + text.error().cause);
  // Strings masked here come back as placeholders when the text is saved;
  // restore_masked_models_json_secrets turns them into the stored values.
  return mask_models_json_secrets(*text);
}

// Checks only that the files exist and does not open them, so a true can_import says nothing about
// their content. One of the two is enough: auth.json without models.json can be imported.
core::Outcome<records::PiLegacyImportPreview> preview_legacy_import() {
  auto legacy = TESSELLAR_TRY(core::legacy_pi_agent_dir());
  records::PiLegacyImportPreview preview;
  preview.legacy_agent_dir = legacy.string();
  const fs::path auth = legacy / "auth.json";
  const fs::path models = legacy / "models.json";
  preview.auth_path = auth.string();
  preview.models_path = models.string();
  preview.auth_exists = platform::path_exists(auth);
  preview.models_exists = platform::path_exists(models);
  preview.can_import = preview.auth_exists || preview.models_exists;
  return preview;
}

}  // namespace tessellar::pi
