/*
 * Reads and rewrites the settings file, and builds the model limit policies kept in it. Each
 * change goes through update_harness_settings, which loads, edits and saves under one mutex, or
 * through save_harness_settings, which takes the same mutex for a whole-record replacement. The
 * _unlocked helpers take no lock themselves, so the public functions can combine them. A save
 * parses the file on disk again before writing, both to refuse a broken one and to recover keys
 * the record does not know. Plain loads do not wait for the mutex.
 */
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
#include "json/tree_text.hpp"
#include "json/writer.hpp"
#include "platform/files.hpp"

namespace tessellar::harness {
namespace fs = std::filesystem;
using records::StoredHarnessSettings;

namespace {

// Held from a change's load to the end of its save.
std::mutex& settings_lock() {
  // Created on first use, which the language makes thread-safe. It guards threads of this process
  // only and is not recursive.
  static std::mutex lock;
  return lock;
}

// The file's text, none when there is no file (or its metadata cannot be read).
core::Outcome<std::optional<std::string>> read_settings_text(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec || !fs::exists(status)) return std::optional<std::string>();
  auto text = platform::read_file(path);
  if (!text) return core::failure("Unable to read harness settings " + path.string() + ": " + text.error().cause);
  // Checked here so that bad bytes are reported as a read failure and not as a parse failure.
  if (!json::valid_utf8(text->data(), text->data() + text->size())) {
    return core::failure("Unable to read harness settings " + path.string() + ": stream did not contain valid UTF-8");
  }
  return std::optional<std::string>(std::move(*text));
}

core::Outcome<StoredHarnessSettings> parse_settings(const fs::path& path, std::string_view text) {
  auto read = json::read_text<StoredHarnessSettings>(text);
  if (!read) return core::failure("Unable to parse harness settings " + path.string() + ": " + read.error().message);
  return std::move(*read);
}

// Keys of `original` that `written` lacks are appended; objects on both sides are merged level by level. Lists are
// the record's own and are not merged.
void keep_unknown_keys(nlohmann::ordered_json& written, const nlohmann::ordered_json& original) {
  // The original is null when there was no file, and then nothing is merged.
  if (!written.is_object() || !original.is_object()) return;
  for (const auto& [key, value] : original.items()) {
    auto it = written.find(key);
    // Written values win. With {"a":{"x":1}} written over {"a":{"x":2,"y":3},"b":4}, the result is
    // {"a":{"x":1,"y":3},"b":4}. A known key that the writer left out would therefore return with
    // its old value, so a cleared field has to be written explicitly.
    if (it == written.end()) {
      written[key] = value;
    } else if (it->is_object() && value.is_object()) {
      keep_unknown_keys(*it, value);
    }
  }
}

core::Outcome<StoredHarnessSettings> load_unlocked(const fs::path& root) {
  const fs::path path = harness_settings_path(root);
  auto text = TESSELLAR_TRY(read_settings_text(path));
  // Only an absent file gives the defaults; an empty one still goes to the parser.
  if (!text) return StoredHarnessSettings{};
  return parse_settings(path, *text);
}

core::Outcome<void> save_unlocked(const fs::path& root, const StoredHarnessSettings& settings) {
  const fs::path path = harness_settings_path(root);
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return core::failure("Unable to create harness settings directory " + root.string() + ": " + ec.message());

  // A file that does not read is the operator's to mend: it is never replaced.
  auto current = TESSELLAR_TRY(read_settings_text(path));
  nlohmann::ordered_json original;
  if (current) {
    // The parsed record is dropped; the call is there for its failure, which ends the save before
    // anything is written.
    TESSELLAR_TRY(parse_settings(path, *current));
    original = json::parse_ordered_tree_or_discarded(*current);
  }

  std::string rendered;
  try {
    // The record goes through its own text form to become a tree, the shape in which foreign keys
    // can be merged in.
    auto written = json::parse_ordered_tree(json::to_text(settings));
    keep_unknown_keys(written, original);
    // Strict handling throws on text that is not valid UTF-8; the catch below turns that into a
    // failure while the file is still untouched.
    rendered = written.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const std::exception& error) {
    return core::failure(std::string("Unable to serialize harness settings: ") + error.what());
  }
  // Owner-only: the file sits beside the database and is the operator's own.
  if (auto written = platform::atomic_write_file(path, rendered, fs::perms::owner_read | fs::perms::owner_write);
      !written) {
    return core::failure("Unable to write harness settings " + path.string() + ": " + written.error().cause);
  }
  return {};
}

// An absent api equals only another absent one; an api that is present but empty is a different
// value.
bool same_api(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a == b;
}

}  // namespace

fs::path harness_settings_path(const fs::path& root) {
  return root / "settings.json";
}

core::Outcome<StoredHarnessSettings> load_harness_settings(const fs::path& root) {
  return load_unlocked(root);
}

core::Outcome<void> save_harness_settings(const fs::path& root, const StoredHarnessSettings& settings) {
  std::lock_guard guard(settings_lock());
  return save_unlocked(root, settings);
}

core::Outcome<StoredHarnessSettings> update_harness_settings(const fs::path& root,
                                                             const HarnessSettingsChange& change) {
  std::lock_guard guard(settings_lock());
  auto settings = TESSELLAR_TRY(load_unlocked(root));
  // Runs with the lock held, so the callback must not call save_harness_settings or
  // update_harness_settings, which would lock the same mutex again on this thread. Its failure
  // returns before the save.
  TESSELLAR_TRY(change(settings));
  TESSELLAR_TRY(save_unlocked(root, settings));
  return settings;
}

// ---- setup metadata and migration record ----

core::Outcome<records::StoredPiSetupMetadata> get_pi_setup_metadata_in(const fs::path& root) {
  auto settings = TESSELLAR_TRY(load_harness_settings(root));
  return settings.harness.pi.setup;
}

core::Outcome<records::StoredPiSetupMetadata> get_pi_setup_metadata() {
  auto root = TESSELLAR_TRY(core::default_tessellar_root());
  return get_pi_setup_metadata_in(root);
}

core::Outcome<records::StoredPiSetupMetadata> update_pi_setup_metadata(
    const std::optional<std::string>& imported_at, const std::optional<std::string>& dismissed_legacy_import_at) {
  auto root = TESSELLAR_TRY(core::default_tessellar_root());
  TESSELLAR_TRY(update_harness_settings(root, [&](StoredHarnessSettings& settings) -> core::Outcome<void> {
    auto& setup = settings.harness.pi.setup;
    setup.imported_at = imported_at;
    setup.dismissed_legacy_import_at = dismissed_legacy_import_at;
    setup.updated_at = core::now_iso();
    return {};
  }));
  // Answers from a fresh load made after the lock is released, not from the record that the update
  // returned.
  return get_pi_setup_metadata_in(root);
}

core::Outcome<records::PiMigrationStateRecord> get_pi_migration_state_in(const fs::path& root) {
  auto settings = TESSELLAR_TRY(load_harness_settings(root));
  return settings.harness.pi.migration;
}

core::Outcome<void> update_pi_migration_state_in(const fs::path& root,
                                                 const std::function<void(records::PiMigrationStateRecord&)>& change) {
  TESSELLAR_TRY(update_harness_settings(root, [&](StoredHarnessSettings& settings) -> core::Outcome<void> {
    // This callback has no way to report failure, so once it has run the record is saved.
    change(settings.harness.pi.migration);
    return {};
  }));
  return {};
}

// ---- model limit policies ----

std::string model_key(const records::HarnessModelRef& ref) {
  std::string key = ref.provider + "::" + ref.model_id + "::";
  if (ref.api) key += ref.api->empty() ? std::string("\"\"") : *ref.api;
  return key;
}

// The provider is matched trimmed and without regard to case, so " ZAI " counts as zai. Its models
// all get one shared source, whereas acme with m1 gets its own, acme:m1, marked unsupported.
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

// An absent api sorts like an empty one. This key is for order only; same_api and model_key keep
// the two apart.
std::tuple<std::string, std::string, std::string> model_ref_sort_key(const records::HarnessModelRef& ref) {
  return {ref.provider, ref.model_id, ref.api.value_or("")};
}

core::Outcome<std::vector<records::HarnessModelLimitPolicy>> save_harness_model_limit_policy_in(
    const fs::path& root, const records::HarnessModelRef& ref, std::optional<std::int64_t> rolling_5h,
    std::optional<std::int64_t> weekly) {
  for (const auto& [value, name] : {std::pair{rolling_5h, "5-hour"}, std::pair{weekly, "weekly"}}) {
    // Checked before the file is touched. An absent limit passes, but 0 is refused, so a limit is
    // removed by leaving it out.
    if (value && (*value < 1 || *value > 100)) {
      return core::failure(core::FailureCode::invalid,
                           std::string(name) + " limit must be a percentage between 1 and 100.");
    }
  }
  auto saved = TESSELLAR_TRY(update_harness_settings(root, [&](StoredHarnessSettings& settings) -> core::Outcome<void> {
    auto& policies = settings.harness.models.policies;
    // The old policy goes first, so a model never ends up with two. The match is exact, unlike the
    // provider test in usage_source_for_model: ZAI and zai hold separate policies.
    std::erase_if(policies, [&](const records::HarnessModelLimitPolicy& policy) {
      return policy.model_ref.provider == ref.provider && policy.model_ref.model_id == ref.model_id &&
             same_api(policy.model_ref.api, ref.api);
    });
    std::vector<records::HarnessModelLimitRule> rules;
    if (rolling_5h) rules.push_back({"rolling_5h_percent", "percent", *rolling_5h, "pause"});
    if (weekly) rules.push_back({"weekly_percent", "percent", *weekly, "pause"});
    // With 80 and no weekly limit the new policy holds one rule, and a weekly limit stored earlier
    // is gone. With neither, nothing is added, and the erase above becomes the removal.
    if (!rules.empty()) policies.push_back({ref, usage_source_for_model(ref), std::move(rules), core::now_iso()});
    // Sorting the whole list also puts entries in order that were stored unsorted. Being stable,
    // it keeps the relative order of policies that differ only in an absent or empty api.
    std::stable_sort(policies.begin(), policies.end(), [](const auto& a, const auto& b) {
      return model_ref_sort_key(a.model_ref) < model_ref_sort_key(b.model_ref);
    });
    return {};
  }));
  return std::move(saved.harness.models.policies);
}

}  // namespace tessellar::harness
