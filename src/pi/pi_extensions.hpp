#pragma once
// The two packaged Pi extension packages, pi-processes and pi-subagents: where their files are, how a Pi process is
// started with them, and what the settings screen shows about them.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/failure.hpp"
#include "pi/pi_runtime.hpp"
#include "records/pi.hpp"

namespace tessellar::pi {

// The first existing candidate for a resource path: TESSELLAR_PROJECT_ROOT, then (development builds only) the
// development checkout, then the application's resources, then (development builds only) the running program's
// checkout. Release builds never search the launch directory's ancestors.
core::Outcome<std::filesystem::path> resolve_checkout_or_packaged_resource(const ResourceLookup* handle,
                                                                           std::string_view relative_path,
                                                                           std::string_view label);

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

namespace bundled_processes {

struct BundledProcessesLaunchConfig {
  std::filesystem::path extension_path;
  std::filesystem::path skills_path;
  records::BundledProcessesDetails details;
};

core::Outcome<std::optional<BundledProcessesLaunchConfig>> resolve_launch_config(const ResourceLookup* handle,
                                                                                 bool enabled);
records::BundledProcessesDetails bundled_processes_details(const ResourceLookup* handle, bool enabled);
void append_loaded_extension_paths(std::vector<std::string>& paths,
                                   const std::optional<BundledProcessesLaunchConfig>& config);
EnvPairs env_pairs(const std::optional<BundledProcessesLaunchConfig>& config);

}  // namespace bundled_processes

namespace bundled_subagents {

struct BundledSubagentsLaunchConfig {
  std::filesystem::path extension_path;
  std::filesystem::path skills_path;
  std::filesystem::path prompts_path;
  records::BundledSubagentsDetails details;
};

core::Outcome<std::optional<BundledSubagentsLaunchConfig>> resolve_launch_config(const ResourceLookup* handle,
                                                                                 bool enabled);
records::BundledSubagentsDetails bundled_subagents_details(const ResourceLookup* handle, bool enabled);
void append_loaded_extension_paths(std::vector<std::string>& paths,
                                   const std::optional<BundledSubagentsLaunchConfig>& config);
EnvPairs env_pairs(const std::optional<BundledSubagentsLaunchConfig>& config);

}  // namespace bundled_subagents

}  // namespace tessellar::pi
