/*
 * Finds the files of two bundled packages and presents them in two ways. The settings details are
 * lenient: a path or version that cannot be found is left empty. The launch configs are strict:
 * one missing entry point or resource folder fails the whole resolve. The lookups for both meet in
 * one resolver, which hands the application's resource answer and the build's checkout rule to
 * core. A launch resolves its config first and then passes it to the append and environment
 * functions, which add nothing when it is empty.
 */
#include "pi/pi_extensions.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/tessellar_paths.hpp"
#include "json/tree_text.hpp"
#include "platform/files.hpp"

namespace tessellar::pi {
namespace fs = std::filesystem;

namespace {

#if defined(TESSELLAR_RELEASE_BUILD)
// Fixed at compile time and handed to core with the lookups below, so both branches have to define
// the same name.
constexpr auto checkout_search = core::CheckoutSearch::skip;
#else
constexpr auto checkout_search = core::CheckoutSearch::include;
#endif

// Drops the reason of a failed lookup. That suits the settings details, where an absent path is a
// normal answer; the launch configs keep the failure instead.
std::optional<std::string> text_of(const core::Outcome<fs::path>& path) {
  if (!path) return std::nullopt;
  return path->string();
}

std::optional<std::string> agent_root_text() {
  auto root = core::default_tessellar_root();
  if (!root) return std::nullopt;
  return core::pi_agent_dir(*root).string();
}

// One packaged extension package, extensions/bundled/<name>.
struct BundledPackage {
  // Serves both as the folder name and as part of the label, so it has to match the directory
  // exactly.
  std::string_view name;
  std::string_view extension_entry;  // below the package root
};

constexpr BundledPackage processes_package{"pi-processes", "dist/tessellar-extension.mjs"};
constexpr BundledPackage subagents_package{"pi-subagents", "src/extension/index.ts"};

// A path below the package root (the root itself for an empty one), labelled "bundled <name> <what>".
core::Outcome<fs::path> package_resource(const ResourceLookup* handle, const BundledPackage& package,
                                         std::string_view below, std::string_view what) {
  // For subagents_package with below "skills" and what "skills path", the path is
  // "extensions/bundled/pi-subagents/skills" and the label "bundled pi-subagents skills path".
  std::string relative = fmt::format("extensions/bundled/{}", package.name);
  if (!below.empty()) relative += fmt::format("/{}", below);
  return resolve_checkout_or_packaged_resource(handle, relative, fmt::format("bundled {} {}", package.name, what));
}

// A missing manifest, an unreadable one, broken JSON and a version that is not text all end as no
// version, so none of them can fail the details.
std::optional<std::string> package_version(const ResourceLookup* handle, const BundledPackage& package) {
  auto manifest = package_resource(handle, package, "package.json", "package.json path");
  if (!manifest) return std::nullopt;
  auto text = platform::read_file(*manifest);
  if (!text) return std::nullopt;
  auto value = json::parse_tree_or_discarded(*text);
  // Also turns away a text that did not parse, since a discarded value is not an object.
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("version");
  // The type check has to come before the get below, which throws on a value such as 2.
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The settings screen's fields common to both packages.
template <typename Details>
Details package_details(const ResourceLookup* handle, const BundledPackage& package, bool enabled) {
  // Both record types must have these field names. The lookups are independent, so a missing
  // skills folder leaves the version and the extension path filled.
  Details details;
  // Only recorded: the paths are looked up for a disabled package too.
  details.enabled = enabled;
  details.version = package_version(handle, package);
  details.package_root = text_of(package_resource(handle, package, "", "root"));
  details.extension_path = text_of(package_resource(handle, package, package.extension_entry, "extension path"));
  details.skills_path = text_of(package_resource(handle, package, "skills", "skills path"));
  details.agent_root = agent_root_text();
  return details;
}

}  // namespace

core::Outcome<fs::path> resolve_checkout_or_packaged_resource(const ResourceLookup* handle,
                                                              std::string_view relative_path, std::string_view label) {
  // Keeps "no lookup was given" (empty) apart from "the lookup failed" (holds a failure). The
  // lookup runs before core chooses, even if another candidate then wins.
  std::optional<core::Outcome<fs::path>> packaged;
  if (handle != nullptr) packaged = (*handle)(relative_path);
  return core::resolve_checkout_or_packaged_resource(packaged, relative_path, label, checkout_search);
}

namespace bundled_processes {

records::BundledProcessesDetails bundled_processes_details(const ResourceLookup* handle, bool enabled) {
  return package_details<records::BundledProcessesDetails>(handle, processes_package, enabled);
}

// Three outcomes to tell apart: disabled is a success holding an empty optional, a missing
// extension or skills path is a failure, and otherwise the config is there.
core::Outcome<std::optional<BundledProcessesLaunchConfig>> resolve_launch_config(const ResourceLookup* handle,
                                                                                 bool enabled) {
  if (!enabled) return std::optional<BundledProcessesLaunchConfig>();
  auto extension =
      TESSELLAR_TRY(package_resource(handle, processes_package, processes_package.extension_entry, "extension path"));
  auto skills = TESSELLAR_TRY(package_resource(handle, processes_package, "skills", "skills path"));
  // The details repeat the lookups leniently, so an unreadable version does not stop a launch.
  return std::optional<BundledProcessesLaunchConfig>(
      BundledProcessesLaunchConfig{extension, skills, bundled_processes_details(handle, true)});
}

void append_loaded_extension_paths(std::vector<std::string>& paths,
                                   const std::optional<BundledProcessesLaunchConfig>& config) {
  if (config) paths.push_back(config->extension_path.string());
}

EnvPairs env_pairs(const std::optional<BundledProcessesLaunchConfig>& config) {
  if (!config) return {};
  return {{"TESSELLAR_BUNDLED_PI_PROCESSES_EXTENSION_PATH", config->extension_path.string()},
          {"TESSELLAR_BUNDLED_PI_PROCESSES_SKILLS_PATH", config->skills_path.string()}};
}

}  // namespace bundled_processes

namespace bundled_subagents {

records::BundledSubagentsDetails bundled_subagents_details(const ResourceLookup* handle, bool enabled) {
  auto details = package_details<records::BundledSubagentsDetails>(handle, subagents_package, enabled);
  details.prompts_path = text_of(package_resource(handle, subagents_package, "prompts", "prompts path"));
  return details;
}

// As for the processes package, but the prompts folder is required as well: without it an enabled
// package gives a failure, not a config with a gap.
core::Outcome<std::optional<BundledSubagentsLaunchConfig>> resolve_launch_config(const ResourceLookup* handle,
                                                                                 bool enabled) {
  if (!enabled) return std::optional<BundledSubagentsLaunchConfig>();
  auto extension =
      TESSELLAR_TRY(package_resource(handle, subagents_package, subagents_package.extension_entry, "extension path"));
  auto skills = TESSELLAR_TRY(package_resource(handle, subagents_package, "skills", "skills path"));
  auto prompts = TESSELLAR_TRY(package_resource(handle, subagents_package, "prompts", "prompts path"));
  return std::optional<BundledSubagentsLaunchConfig>(
      BundledSubagentsLaunchConfig{extension, skills, prompts, bundled_subagents_details(handle, true)});
}

void append_loaded_extension_paths(std::vector<std::string>& paths,
                                   const std::optional<BundledSubagentsLaunchConfig>& config) {
  if (config) paths.push_back(config->extension_path.string());
}

// An empty config gives no pairs at all, rather than variables with empty values.
EnvPairs env_pairs(const std::optional<BundledSubagentsLaunchConfig>& config) {
  if (!config) return {};
  return {{"TESSELLAR_BUNDLED_PI_SUBAGENTS_EXTENSION_PATH", config->extension_path.string()},
          {"TESSELLAR_BUNDLED_PI_SUBAGENTS_SKILLS_PATH", config->skills_path.string()},
          {"TESSELLAR_BUNDLED_PI_SUBAGENTS_PROMPTS_PATH", config->prompts_path.string()}};
}

}  // namespace bundled_subagents

}  // namespace tessellar::pi
