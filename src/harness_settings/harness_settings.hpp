#pragma once
// The harness settings file: settings.json directly under the storage root, the one configuration file outside the
// database. Nothing is cached: every operation loads the file, and every change loads, changes and replaces it whole
// under one process-wide lock, so that two changes that overlap never lose one another. Keys this version does not
// know are carried over by every write; a file that does not read is reported and never overwritten.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/failure.hpp"
#include "records/harness_settings.hpp"
#include "records/pi.hpp"

namespace tessellar::harness {

std::filesystem::path harness_settings_path(const std::filesystem::path& root);

// The defaults when there is no file; "Unable to read harness settings {}: {}" or "Unable to parse harness settings
// {}: {}" otherwise.
core::Outcome<records::StoredHarnessSettings> load_harness_settings(const std::filesystem::path& root);

// Replaces the file with `settings` in the written form (pretty, every key), keeping the keys of the current file
// that the record does not name. Refuses, writing nothing, when the current file does not read.
core::Outcome<void> save_harness_settings(const std::filesystem::path& root,
                                          const records::StoredHarnessSettings& settings);

// Load, `change`, save, all under the lock; a failed change writes nothing. Answers what was saved.
using HarnessSettingsChange = std::function<core::Outcome<void>(records::StoredHarnessSettings&)>;
core::Outcome<records::StoredHarnessSettings> update_harness_settings(const std::filesystem::path& root,
                                                                      const HarnessSettingsChange& change);

// ---- the Pi setup metadata and the legacy migration record ----

core::Outcome<records::StoredPiSetupMetadata> get_pi_setup_metadata_in(const std::filesystem::path& root);
core::Outcome<records::StoredPiSetupMetadata> get_pi_setup_metadata();
// Both values replace what is stored (absent clears); `updatedAt` becomes now. Answers the metadata read back.
core::Outcome<records::StoredPiSetupMetadata> update_pi_setup_metadata(
    const std::optional<std::string>& imported_at, const std::optional<std::string>& dismissed_legacy_import_at);

core::Outcome<records::PiMigrationStateRecord> get_pi_migration_state_in(const std::filesystem::path& root);
core::Outcome<void> update_pi_migration_state_in(const std::filesystem::path& root,
                                                 const std::function<void(records::PiMigrationStateRecord&)>& change);

// ---- model limit policies ----

// The model key of a limit state: provider, model id and api joined by "::" (acme::m1:: without an api). An api
// that is present but empty is written as `""`, so that it never shares a state with an absent one: policies tell
// the two apart, and so must their states.
std::string model_key(const records::HarnessModelRef& ref);

records::HarnessUsageSource usage_source_for_model(const records::HarnessModelRef& ref);
records::HarnessModelLimitState unsupported_model_limit_state(const records::HarnessModelRef& ref);
std::tuple<std::string, std::string, std::string> model_ref_sort_key(const records::HarnessModelRef& ref);

// Replaces the model's policy by one with the given limits (none given removes it); answers the sorted list saved.
core::Outcome<std::vector<records::HarnessModelLimitPolicy>> save_harness_model_limit_policy_in(
    const std::filesystem::path& root, const records::HarnessModelRef& ref, std::optional<std::int64_t> rolling_5h,
    std::optional<std::int64_t> weekly);

}  // namespace tessellar::harness
