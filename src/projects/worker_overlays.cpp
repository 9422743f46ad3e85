/*
 * Looks up or replaces one worker's extra prompt in a project's settings file. Both public overlay
 * calls start in find_overlay_target, which cleans the slugs, checks the worker type and loads the
 * whole file into memory. A read then picks one map entry. An update changes that entry and writes
 * everything back, so the rest of the file survives only by passing through StoredProjectSettings.
 */
#include "projects/worker_overlays.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/ids.hpp"
#include "core/tessellar_paths.hpp"
#include "json/record.hpp"
#include "json/tree_text.hpp"
#include "json/writer.hpp"
#include "platform/files.hpp"

namespace tessellar::projects {
namespace fs = std::filesystem;

// Blanks go first, then case, so " Agent " gives "agent" while "agents" is refused. overlays_of
// relies on this exact lower-case result.
core::Outcome<std::string> normalize_worker_type(std::string_view worker_type) {
  const std::string type = core::ascii_lower(trim_white_space(worker_type));
  if (type == "agent" || type == "role") return type;
  return core::failure(core::FailureCode::invalid, "Worker type must be one of: agent, role.");
}

// Load and update both build the path here, so an update rewrites the very file it loaded.
fs::path project_settings_path(const fs::path& storage_root, std::string_view project_slug) {
  return core::project_root(storage_root, project_slug) / "settings.json";
}

core::Outcome<StoredProjectSettings> load_legacy_project_settings(const fs::path& storage_root,
                                                                  std::string_view project_slug) {
  const fs::path path = project_settings_path(storage_root, project_slug);
  std::error_code ec;
  // No file is the normal state of a project without overlays; the empty maps returned let the
  // first update go ahead.
  if (const auto status = fs::status(path, ec); ec || !fs::exists(status)) return StoredProjectSettings{};

  auto text = platform::read_file(path);
  if (!text) {
    // read_file names the path in its own words; ours name it once, with the cause.
    return core::failure(fmt::format("Unable to read project settings {}: {}", path.string(), text.error().cause));
  }
  // Checked ahead of the parser so that bad bytes are reported as a read failure, not as a JSON
  // error.
  if (!json::valid_utf8(text->data(), text->data() + text->size())) {
    return core::failure(
        fmt::format("Unable to read project settings {}: stream did not contain valid UTF-8", path.string()));
  }
  auto settings = json::read_text<StoredProjectSettings>(*text);
  if (!settings) {
    return core::failure(
        fmt::format("Unable to parse project settings {}: {}", path.string(), settings.error().message));
  }
  // Without the move, the maps would be copied out of the wrapper.
  return std::move(*settings);
}

// The dump throws on a string that is not valid UTF-8; the catch turns that into a failure like
// those of the other steps.
core::Outcome<std::string> serialize_project_settings(const StoredProjectSettings& settings) {
  try {
    // The record writer fixes the key order; ordered_json keeps it while laying the text out.
    return json::parse_ordered_tree(json::to_text(settings)).dump(2);
  } catch (const std::exception& error) {
    return core::failure(fmt::format("Unable to serialize project settings: {}", error.what()));
  }
}

namespace {

// A null `stored` leaves the prompt and time unset. Its fields are copied, so it need only live
// for the call.
records::ProjectWorkerOverlay overlay_record(std::string project_slug, std::string worker_type, std::string worker_slug,
                                             const StoredWorkerOverlay* stored) {
  records::ProjectWorkerOverlay overlay;
  overlay.project_slug = std::move(project_slug);
  overlay.worker_type = std::move(worker_type);
  overlay.worker_slug = std::move(worker_slug);
  if (stored) {
    overlay.prompt = stored->prompt;
    overlay.updated_at = stored->updated_at;
  }
  return overlay;
}

// Anything but "agent" selects the role map, so the type must already be normalised. The reference
// points into `settings`, and changes through it are what the update later writes.
std::map<std::string, StoredWorkerOverlay>& overlays_of(StoredProjectSettings& settings, const std::string& type) {
  return type == "agent" ? settings.agent_overlays : settings.role_overlays;
}

// Where an overlay lives: the storage root, the sanitised slugs, the normalised worker type and the project's
// settings as stored.
struct OverlayTarget {
  fs::path root;
  std::string project;
  std::string worker;
  std::string type;
  StoredProjectSettings settings;
};

// The load comes last: it needs the root and the cleaned project slug, and a bad worker type is
// refused before the file is read.
core::Outcome<OverlayTarget> find_overlay_target(std::string_view project_slug, std::string_view worker_type,
                                                 std::string_view worker_slug) {
  auto root = TESSELLAR_TRY(core::default_tessellar_root());
  std::string project = core::sanitize_slug(project_slug);
  std::string worker = core::sanitize_slug(worker_slug);
  auto type = TESSELLAR_TRY(normalize_worker_type(worker_type));
  auto settings = TESSELLAR_TRY(load_legacy_project_settings(root, project));
  return OverlayTarget{std::move(root), std::move(project), std::move(worker), std::move(type), std::move(settings)};
}

}  // namespace

core::Outcome<records::ProjectWorkerOverlay> get_worker_overlay(std::string_view project_slug,
                                                                std::string_view worker_type,
                                                                std::string_view worker_slug) {
  auto target = TESSELLAR_TRY(find_overlay_target(project_slug, worker_type, worker_slug));
  const auto& overlays = overlays_of(target.settings, target.type);
  // Looked up before the target's strings are moved away. The iterator stays valid because the
  // settings themselves are not moved.
  const auto found = overlays.find(target.worker);
  return overlay_record(std::move(target.project), std::move(target.type), std::move(target.worker),
                        found == overlays.end() ? nullptr : &found->second);
}

core::Outcome<records::ProjectWorkerOverlay> update_worker_overlay(std::string_view project_slug,
                                                                   std::string_view worker_type,
                                                                   std::string_view worker_slug,
                                                                   const std::optional<std::string>& prompt) {
  auto target = TESSELLAR_TRY(find_overlay_target(project_slug, worker_type, worker_slug));

  // An absent or blank prompt still stores an entry, with no prompt but a new time, rather than
  // erasing the old one. "  be brief " is stored as "be brief".
  StoredWorkerOverlay entry;
  if (prompt) {
    const auto trimmed = trim_white_space(*prompt);
    if (!trimmed.empty()) entry.prompt = std::string(trimmed);
  }
  entry.updated_at = core::now_iso();
  // Replaces the entry of this worker or adds one; `entry` is copied in, so it is still whole for
  // the returned record.
  overlays_of(target.settings, target.type).insert_or_assign(target.worker, entry);

  const fs::path directory = core::project_root(target.root, target.project);
  std::error_code ec;
  // A directory that already exists is not an error here.
  fs::create_directories(directory, ec);
  if (ec) {
    return core::failure(
        fmt::format("Unable to create project settings directory {}: {}", directory.string(), ec.message()));
  }
  // The text is complete before the file is touched, so a failure here leaves the old content in
  // place.
  auto text = TESSELLAR_TRY(serialize_project_settings(target.settings));
  const fs::path path = project_settings_path(target.root, target.project);
  // Rewritten through a temporary file so that a reader or a crash never meets half a file.
  if (auto written = platform::atomic_write_file(path, text); !written) {
    return core::with_context(written.error(), fmt::format("Unable to write project settings {}", path.string()));
  }
  // The strings are moved only now, since the paths and messages above still needed them.
  return overlay_record(std::move(target.project), std::move(target.type), std::move(target.worker), &entry);
}

}  // namespace tessellar::projects

TESSELLAR_JSON_RECORD(tessellar::projects::StoredWorkerOverlay);
// Overlay calls never look at the general section, but it must load and write as a record too, or
// each update would drop it from the file.
TESSELLAR_JSON_RECORD(tessellar::projects::StoredGeneralSettings);
TESSELLAR_JSON_RECORD(tessellar::projects::StoredProjectSettings);
