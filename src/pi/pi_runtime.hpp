#pragma once
// Which Pi program to run: the TESSELLAR_PI_EXECUTABLE override or the packaged `pi-runtime` folder, verified file by
// file against its manifest before it is used. Resolution also prepares the managed Pi storage.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "json/fields.hpp"
#include "records/pi.hpp"

namespace tessellar::pi {

struct ResolvedPiRuntime {
  std::string source;  // "override" or "bundled"
  std::string mode = "packaged";
  std::filesystem::path executable_path;
  std::filesystem::path agent_dir;
  std::optional<std::filesystem::path> package_dir;
  std::optional<std::filesystem::path> bun_path;
  std::optional<std::string> version;
  std::optional<std::string> built_at;
  std::optional<std::filesystem::path> manifest_path;

  records::PiRuntimeHealth health() const;
  friend bool operator==(const ResolvedPiRuntime&, const ResolvedPiRuntime&) = default;
};

struct BundledPiRuntimeManifestFile {
  std::string path;
  std::string sha256;
  bool executable = false;

  static constexpr std::string_view json_name = "BundledPiRuntimeManifestFile";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("path", &BundledPiRuntimeManifestFile::path),
        json::field("sha256", &BundledPiRuntimeManifestFile::sha256),
        json::defaulted("executable", &BundledPiRuntimeManifestFile::executable),
    };
  }
};

struct BundledPiRuntimeManifest {
  std::uint32_t schema_version = 0;
  std::string source;
  std::string platform;
  std::string arch;
  std::string package_name;
  std::string package_version;
  std::optional<std::string> runtime_version;
  std::uint32_t tessellar_pack_version = 0;
  std::string executable_relative_path;
  std::string package_dir_relative_path;
  std::optional<std::string> bundled_bun_relative_path;
  std::optional<std::string> notice_relative_path;
  std::optional<std::string> sbom_relative_path;
  std::vector<BundledPiRuntimeManifestFile> files;
  std::optional<std::string> built_at;
  std::optional<std::string> notes;

  static constexpr std::string_view json_name = "BundledPiRuntimeManifest";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("schemaVersion", &BundledPiRuntimeManifest::schema_version),
        json::field("source", &BundledPiRuntimeManifest::source),
        json::field("platform", &BundledPiRuntimeManifest::platform),
        json::field("arch", &BundledPiRuntimeManifest::arch),
        json::field("packageName", &BundledPiRuntimeManifest::package_name),
        json::field("packageVersion", &BundledPiRuntimeManifest::package_version),
        json::field("runtimeVersion", &BundledPiRuntimeManifest::runtime_version),
        json::field("tessellarPackVersion", &BundledPiRuntimeManifest::tessellar_pack_version),
        json::field("executableRelativePath", &BundledPiRuntimeManifest::executable_relative_path),
        json::field("packageDirRelativePath", &BundledPiRuntimeManifest::package_dir_relative_path),
        json::field("bundledBunRelativePath", &BundledPiRuntimeManifest::bundled_bun_relative_path),
        json::field("noticeRelativePath", &BundledPiRuntimeManifest::notice_relative_path),
        json::field("sbomRelativePath", &BundledPiRuntimeManifest::sbom_relative_path),
        json::defaulted("files", &BundledPiRuntimeManifest::files),
        json::field("builtAt", &BundledPiRuntimeManifest::built_at),
        json::field("notes", &BundledPiRuntimeManifest::notes),
    };
  }
};

// The manifest as the reader takes it: listed keys typed exactly (whole numbers only as JSON integers), unlisted
// keys skipped, a repeated key refused. The errors are the JSON reader's, ending in the line and column.
core::Outcome<BundledPiRuntimeManifest> read_bundled_pi_runtime_manifest(std::string_view text);

// The platform and architecture this program runs on, in the manifest's terms ("linux"/"x64", "darwin"/"arm64").
std::string_view host_platform();
std::string_view host_arch();

// The desktop shell's lookup of a path under the application's resource directory.
using ResourceLookup = std::function<core::Outcome<std::filesystem::path>(std::string_view relative)>;

// Set once by the setup step; later calls leave the first lookup in place.
void register_app_handle(ResourceLookup lookup);
// The registered lookup, or none before the setup step.
const ResourceLookup* app_handle();

core::Outcome<ResolvedPiRuntime> resolve_pi_runtime();
std::expected<ResolvedPiRuntime, records::PiRuntimeHealth> resolve_pi_runtime_internal();
records::PiRuntimeHealth current_pi_runtime_health();
std::expected<ResolvedPiRuntime, records::PiRuntimeHealth> resolve_bundled_runtime(
    const std::filesystem::path& agent_dir);
// Checks a packaged runtime root against its manifest, uncached within the process. Every file is hashed unless a
// stamp beside the agent directory shows the same manifest and the same files (size, time, inode) passed before.
std::expected<ResolvedPiRuntime, records::PiRuntimeHealth> validate_bundled_root(
    const std::filesystem::path& root, const std::filesystem::path& agent_dir);

struct RuntimeErrorDetails {
  std::optional<std::filesystem::path> resolved_path;
  std::optional<std::filesystem::path> manifest_path;
  std::optional<std::filesystem::path> agent_dir;
  std::optional<std::string> version;
};
records::PiRuntimeHealth runtime_error(std::string_view source, std::string_view error_kind, std::string message,
                                       const RuntimeErrorDetails& details = {});

// ~/.pi/agent when HOME is set and something exists there.
// The user's own folder in the system's temporary directory (`tessellar-<uid>`, made 0700), shared by every process
// and storage root of the user; none when it is not the user's alone.
std::optional<std::filesystem::path> user_temp_dir();
std::optional<std::filesystem::path> legacy_pi_agent_dir();
bool is_executable(const std::filesystem::path& path);
// Lower-case hex; "Unable to read {}: {}" on failure.
core::Outcome<std::string> sha256_for_file(const std::filesystem::path& path);

}  // namespace tessellar::pi
