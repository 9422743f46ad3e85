#include "pi/pi_extensions.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <system_error>

#include "core/tessellar_paths.hpp"
#include "platform/files.hpp"

namespace tessellar::pi {
namespace fs = std::filesystem;

namespace {

#if defined(TESSELLAR_RELEASE_BUILD)
constexpr bool search_checkouts = false;
#else
constexpr bool search_checkouts = true;
#endif

bool exists_at(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

struct Candidate {
  const char* label;
  std::optional<fs::path> path;
};

std::optional<std::string> text_of(const std::expected<fs::path, std::string>& path) {
  if (!path) return std::nullopt;
  return path->string();
}

std::optional<std::string> manifest_version(const ResourceLookup* handle, std::string_view relative,
                                            std::string_view label) {
  auto manifest = resolve_checkout_or_packaged_resource(handle, relative, label);
  if (!manifest) return std::nullopt;
  auto text = platform::read_file(*manifest);
  if (!text) return std::nullopt;
  auto value = nlohmann::json::parse(*text, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("version");
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> agent_root_text() {
  auto root = core::default_tessellar_root();
  if (!root) return std::nullopt;
  return core::pi_agent_dir(*root).string();
}

}  // namespace

std::expected<fs::path, std::string> resolve_checkout_or_packaged_resource(const ResourceLookup* handle,
                                                                           std::string_view relative_path,
                                                                           std::string_view label) {
  const fs::path relative{std::string(relative_path)};
  std::optional<fs::path> packaged;
  std::optional<std::string> packaged_error;
  if (handle != nullptr) {
    auto lookup = (*handle)(relative_path);
    if (lookup) {
      packaged = *lookup;
    } else {
      packaged_error = "Unable to resolve packaged " + std::string(label) + " path: " + lookup.error();
    }
  }
  std::optional<fs::path> project_root;
  if (const char* value = std::getenv("TESSELLAR_PROJECT_ROOT"); value != nullptr && *value != '\0') {
    project_root = fs::path(value) / relative;
  }
  std::optional<fs::path> dev_checkout;
  std::optional<fs::path> runtime_checkout;
  if constexpr (search_checkouts) {
    if (auto found = core::discover_dev_checkout_root()) dev_checkout = *found / relative;
    if (auto found = core::current_tessellar_checkout_root()) runtime_checkout = *found / relative;
  }
  const Candidate candidates[] = {
      {"project_root", project_root},
      {"dev_checkout", dev_checkout},
      {"packaged_resource", packaged},
      {"runtime_checkout", runtime_checkout},
  };
  std::string checked;
  for (const auto& candidate : candidates) {
    if (!candidate.path) continue;
    if (!checked.empty()) checked += ", ";
    checked += candidate.label;
    checked += '=';
    checked += candidate.path->string();
    if (exists_at(*candidate.path)) return *candidate.path;
  }
  std::string error = "Unable to resolve " + std::string(label) + ". Checked " + checked;
  if (packaged_error) error += "; packaged resource resolver error: " + *packaged_error;
  return std::unexpected(std::move(error));
}

namespace bundled_processes {
namespace {
constexpr std::string_view root_path = "extensions/bundled/pi-processes";
constexpr std::string_view manifest_path = "extensions/bundled/pi-processes/package.json";
constexpr std::string_view extension_entry = "extensions/bundled/pi-processes/dist/tessellar-extension.mjs";
constexpr std::string_view skills_dir = "extensions/bundled/pi-processes/skills";
}  // namespace

records::BundledProcessesDetails bundled_processes_details(const ResourceLookup* handle, bool enabled) {
  records::BundledProcessesDetails details;
  details.enabled = enabled;
  details.version = manifest_version(handle, manifest_path, "bundled pi-processes package.json path");
  details.package_root = text_of(resolve_checkout_or_packaged_resource(handle, root_path, "bundled pi-processes root"));
  details.extension_path =
      text_of(resolve_checkout_or_packaged_resource(handle, extension_entry, "bundled pi-processes extension path"));
  details.skills_path =
      text_of(resolve_checkout_or_packaged_resource(handle, skills_dir, "bundled pi-processes skills path"));
  details.agent_root = agent_root_text();
  return details;
}

std::expected<std::optional<BundledProcessesLaunchConfig>, std::string> resolve_launch_config(
    const ResourceLookup* handle, bool enabled) {
  if (!enabled) return std::optional<BundledProcessesLaunchConfig>();
  auto extension =
      resolve_checkout_or_packaged_resource(handle, extension_entry, "bundled pi-processes extension path");
  if (!extension) return std::unexpected(extension.error());
  auto skills = resolve_checkout_or_packaged_resource(handle, skills_dir, "bundled pi-processes skills path");
  if (!skills) return std::unexpected(skills.error());
  return std::optional<BundledProcessesLaunchConfig>(
      BundledProcessesLaunchConfig{*extension, *skills, bundled_processes_details(handle, true)});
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
namespace {
constexpr std::string_view root_path = "extensions/bundled/pi-subagents";
constexpr std::string_view manifest_path = "extensions/bundled/pi-subagents/package.json";
constexpr std::string_view extension_entry = "extensions/bundled/pi-subagents/src/extension/index.ts";
constexpr std::string_view skills_dir = "extensions/bundled/pi-subagents/skills";
constexpr std::string_view prompts_dir = "extensions/bundled/pi-subagents/prompts";
}  // namespace

records::BundledSubagentsDetails bundled_subagents_details(const ResourceLookup* handle, bool enabled) {
  records::BundledSubagentsDetails details;
  details.enabled = enabled;
  details.version = manifest_version(handle, manifest_path, "bundled pi-subagents package.json path");
  details.package_root = text_of(resolve_checkout_or_packaged_resource(handle, root_path, "bundled pi-subagents root"));
  details.extension_path =
      text_of(resolve_checkout_or_packaged_resource(handle, extension_entry, "bundled pi-subagents extension path"));
  details.skills_path =
      text_of(resolve_checkout_or_packaged_resource(handle, skills_dir, "bundled pi-subagents skills path"));
  details.prompts_path =
      text_of(resolve_checkout_or_packaged_resource(handle, prompts_dir, "bundled pi-subagents prompts path"));
  details.agent_root = agent_root_text();
  return details;
}

std::expected<std::optional<BundledSubagentsLaunchConfig>, std::string> resolve_launch_config(
    const ResourceLookup* handle, bool enabled) {
  if (!enabled) return std::optional<BundledSubagentsLaunchConfig>();
  auto extension =
      resolve_checkout_or_packaged_resource(handle, extension_entry, "bundled pi-subagents extension path");
  if (!extension) return std::unexpected(extension.error());
  auto skills = resolve_checkout_or_packaged_resource(handle, skills_dir, "bundled pi-subagents skills path");
  if (!skills) return std::unexpected(skills.error());
  auto prompts = resolve_checkout_or_packaged_resource(handle, prompts_dir, "bundled pi-subagents prompts path");
  if (!prompts) return std::unexpected(prompts.error());
  return std::optional<BundledSubagentsLaunchConfig>(
      BundledSubagentsLaunchConfig{*extension, *skills, *prompts, bundled_subagents_details(handle, true)});
}

void append_loaded_extension_paths(std::vector<std::string>& paths,
                                   const std::optional<BundledSubagentsLaunchConfig>& config) {
  if (config) paths.push_back(config->extension_path.string());
}

EnvPairs env_pairs(const std::optional<BundledSubagentsLaunchConfig>& config) {
  if (!config) return {};
  return {{"TESSELLAR_BUNDLED_PI_SUBAGENTS_EXTENSION_PATH", config->extension_path.string()},
          {"TESSELLAR_BUNDLED_PI_SUBAGENTS_SKILLS_PATH", config->skills_path.string()},
          {"TESSELLAR_BUNDLED_PI_SUBAGENTS_PROMPTS_PATH", config->prompts_path.string()}};
}

}  // namespace bundled_subagents

}  // namespace tessellar::pi
