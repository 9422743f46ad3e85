#include "harness_settings/harness_settings.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/ids.hpp"
#include "core/tessellar_paths.hpp"
#include "core/text.hpp"
#include "json/api.hpp"
#include "json/writer.hpp"
#include "platform/files.hpp"

namespace tessellar::harness {
namespace fs = std::filesystem;
using records::StoredHarnessSettings;

namespace {

// Held from a change's load to the end of its save.
std::mutex& settings_lock() {
  static std::mutex lock;
  return lock;
}

// The platform's texts name the path themselves; ours name it once.
std::string system_cause(const std::string& error) {
  const auto colon = error.rfind(": ");
  return colon == std::string::npos ? error : error.substr(colon + 2);
}

// The file's text, none when there is no file (or its metadata cannot be read).
std::expected<std::optional<std::string>, std::string> read_settings_text(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec || !fs::exists(status)) return std::optional<std::string>();
  auto text = platform::read_file(path);
  if (!text) return std::unexpected("Unable to read harness settings " + path.string() + ": " + system_cause(text.error()));
  if (!json::valid_utf8(text->data(), text->data() + text->size())) {
    return std::unexpected("Unable to read harness settings " + path.string() + ": stream did not contain valid UTF-8");
  }
  return std::optional<std::string>(std::move(*text));
}

std::expected<StoredHarnessSettings, std::string> parse_settings(const fs::path& path, std::string_view text) {
  auto read = json::read_text<StoredHarnessSettings>(text);
  if (!read) return std::unexpected("Unable to parse harness settings " + path.string() + ": " + read.error().message);
  return std::move(*read);
}

// Keys of `original` that `written` lacks are appended; objects on both sides are merged level by level. Lists are
// the record's own and are not merged.
void keep_unknown_keys(nlohmann::ordered_json& written, const nlohmann::ordered_json& original) {
  if (!written.is_object() || !original.is_object()) return;
  for (const auto& [key, value] : original.items()) {
    auto it = written.find(key);
    if (it == written.end()) {
      written[key] = value;
    } else if (it->is_object() && value.is_object()) {
      keep_unknown_keys(*it, value);
    }
  }
}

std::expected<StoredHarnessSettings, std::string> load_unlocked(const fs::path& root) {
  const fs::path path = harness_settings_path(root);
  auto text = read_settings_text(path);
  if (!text) return std::unexpected(text.error());
  if (!*text) return StoredHarnessSettings{};
  return parse_settings(path, **text);
}

std::expected<void, std::string> save_unlocked(const fs::path& root, const StoredHarnessSettings& settings) {
  const fs::path path = harness_settings_path(root);
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return std::unexpected("Unable to create harness settings directory " + root.string() + ": " + ec.message());

  // A file that does not read is the operator's to mend: it is never replaced.
  auto current = read_settings_text(path);
  if (!current) return std::unexpected(current.error());
  nlohmann::ordered_json original;
  if (*current) {
    if (auto valid = parse_settings(path, **current); !valid) return std::unexpected(valid.error());
    original = nlohmann::ordered_json::parse(**current, nullptr, false);
  }

  std::string rendered;
  try {
    auto written = nlohmann::ordered_json::parse(json::to_text(settings));
    keep_unknown_keys(written, original);
    rendered = written.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const std::exception& error) {
    return std::unexpected(std::string("Unable to serialize harness settings: ") + error.what());
  }
  // Owner-only: the file sits beside the database and is the operator's own.
  if (auto written = platform::atomic_write_file(path, rendered, fs::perms::owner_read | fs::perms::owner_write);
      !written) {
    return std::unexpected("Unable to write harness settings " + path.string() + ": " + system_cause(written.error()));
  }
  return {};
}

bool same_api(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

}  // namespace

fs::path harness_settings_path(const fs::path& root) { return root / "settings.json"; }

std::expected<StoredHarnessSettings, std::string> load_harness_settings(const fs::path& root) {
  return load_unlocked(root);
}

std::expected<void, std::string> save_harness_settings(const fs::path& root, const StoredHarnessSettings& settings) {
  std::lock_guard guard(settings_lock());
  return save_unlocked(root, settings);
}

std::expected<StoredHarnessSettings, std::string> update_harness_settings(const fs::path& root,
                                                                          const HarnessSettingsChange& change) {
  std::lock_guard guard(settings_lock());
  auto settings = load_unlocked(root);
  if (!settings) return std::unexpected(settings.error());
  if (auto changed = change(*settings); !changed) return std::unexpected(changed.error());
  if (auto saved = save_unlocked(root, *settings); !saved) return std::unexpected(saved.error());
  return std::move(*settings);
}

// ---- setup metadata and migration record ----

std::expected<records::StoredPiSetupMetadata, std::string> get_pi_setup_metadata_in(const fs::path& root) {
  auto settings = load_harness_settings(root);
  if (!settings) return std::unexpected(settings.error());
  return settings->harness.pi.setup;
}

std::expected<records::StoredPiSetupMetadata, std::string> get_pi_setup_metadata() {
  auto root = core::default_tessellar_root();
  if (!root) return std::unexpected(root.error());
  return get_pi_setup_metadata_in(*root);
}

std::expected<records::StoredPiSetupMetadata, std::string> update_pi_setup_metadata(
    const std::optional<std::string>& imported_at, const std::optional<std::string>& dismissed_legacy_import_at) {
  auto root = core::default_tessellar_root();
  if (!root) return std::unexpected(root.error());
  auto saved = update_harness_settings(*root, [&](StoredHarnessSettings& settings) -> std::expected<void, std::string> {
    auto& setup = settings.harness.pi.setup;
    setup.imported_at = imported_at;
    setup.dismissed_legacy_import_at = dismissed_legacy_import_at;
    setup.updated_at = core::now_iso();
    return {};
  });
  if (!saved) return std::unexpected(saved.error());
  return get_pi_setup_metadata_in(*root);
}

std::expected<records::PiMigrationStateRecord, std::string> get_pi_migration_state_in(const fs::path& root) {
  auto settings = load_harness_settings(root);
  if (!settings) return std::unexpected(settings.error());
  return settings->harness.pi.migration;
}

std::expected<void, std::string> update_pi_migration_state_in(
    const fs::path& root, const std::function<void(records::PiMigrationStateRecord&)>& change) {
  auto saved = update_harness_settings(root, [&](StoredHarnessSettings& settings) -> std::expected<void, std::string> {
    change(settings.harness.pi.migration);
    return {};
  });
  if (!saved) return std::unexpected(saved.error());
  return {};
}

// ---- model limit policies ----

std::string model_key(const records::HarnessModelRef& ref) {
  std::string key = ref.provider + "::" + ref.model_id + "::";
  if (ref.api) key += ref.api->empty() ? std::string("\"\"") : *ref.api;
  return key;
}

records::HarnessUsageSource usage_source_for_model(const records::HarnessModelRef& ref) {
  if (core::ascii_lower(core::trim_white_space(ref.provider)) == "zai") return {"zai_quota", "shared_supported_models"};
  return {"unsupported", ref.provider + ":" + ref.model_id};
}

records::HarnessModelLimitState unsupported_model_limit_state(const records::HarnessModelRef& ref) {
  records::HarnessModelLimitState state;
  state.model_ref = ref;
  state.usage_source = usage_source_for_model(ref);
  state.last_error = "Usage polling is not supported for provider " + ref.provider + " yet.";
  return state;
}

std::tuple<std::string, std::string, std::string> model_ref_sort_key(const records::HarnessModelRef& ref) {
  return {ref.provider, ref.model_id, ref.api.value_or("")};
}

std::expected<std::vector<records::HarnessModelLimitPolicy>, std::string> save_harness_model_limit_policy_in(
    const fs::path& root, const records::HarnessModelRef& ref, std::optional<std::int64_t> rolling_5h,
    std::optional<std::int64_t> weekly) {
  for (const auto& [value, name] : {std::pair{rolling_5h, "5-hour"}, std::pair{weekly, "weekly"}}) {
    if (value && (*value < 1 || *value > 100)) {
      return std::unexpected(std::string(name) + " limit must be a percentage between 1 and 100.");
    }
  }
  auto saved = update_harness_settings(root, [&](StoredHarnessSettings& settings) -> std::expected<void, std::string> {
    auto& policies = settings.harness.models.policies;
    std::erase_if(policies, [&](const records::HarnessModelLimitPolicy& policy) {
      return policy.model_ref.provider == ref.provider && policy.model_ref.model_id == ref.model_id &&
             same_api(policy.model_ref.api, ref.api);
    });
    std::vector<records::HarnessModelLimitRule> rules;
    if (rolling_5h) rules.push_back({"rolling_5h_percent", "percent", *rolling_5h, "pause"});
    if (weekly) rules.push_back({"weekly_percent", "percent", *weekly, "pause"});
    if (!rules.empty()) policies.push_back({ref, usage_source_for_model(ref), std::move(rules), core::now_iso()});
    std::stable_sort(policies.begin(), policies.end(), [](const auto& a, const auto& b) {
      return model_ref_sort_key(a.model_ref) < model_ref_sort_key(b.model_ref);
    });
    return {};
  });
  if (!saved) return std::unexpected(saved.error());
  return std::move(saved->harness.models.policies);
}

}  // namespace tessellar::harness
