/*
 * Describes two separate trees of plain values and how each maps to JSON. StoredHarnessSettings is
 * the root of the settings tree and nests its sections by value; StoredModelsFile is the root of
 * the other and maps provider names to configs. Each record carries its own table, json_fields(),
 * which ties a camelCase key to a member. Optional members are listed with json::field, while
 * lists, the map and nested records are listed with json::defaulted. The records check nothing
 * themselves: texts are held as they are given.
 */
#pragma once
// The harness settings file (settings.json under the storage root) as stored, level by level, and the two members of
// Pi's own models.json that the usage checks read. Every key is written (absent values as null); keys the reader does
// not know are ignored here and carried over by the settings file's writer.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/api.hpp"
#include "json/fields.hpp"
#include "records/pi.hpp"

namespace tessellar::records {

// The three times are independent optional texts, so any mix of present and absent can be held.
// They are compared as text: two spellings of the same instant count as different.
struct StoredPiSetupMetadata {
  std::optional<std::string> imported_at;
  std::optional<std::string> dismissed_legacy_import_at;
  std::optional<std::string> updated_at;

  // Compares member by member. An absent text equals only another absent one, so none and an empty
  // string differ.
  friend bool operator==(const StoredPiSetupMetadata&, const StoredPiSetupMetadata&) = default;

  static constexpr std::string_view json_name = "StoredPiSetupMetadata";
  static constexpr auto json_fields() {
    // A new member joins the comparison by itself but reaches the JSON only through an entry here.
    return json::FieldList{
        json::field("importedAt", &StoredPiSetupMetadata::imported_at),
        json::field("dismissedLegacyImportAt", &StoredPiSetupMetadata::dismissed_legacy_import_at),
        json::field("updatedAt", &StoredPiSetupMetadata::updated_at),
    };
  }
};

// Credentials and models have an import time each, so a half-done migration can be represented.
// dismissed_at is also separate from dismissed_legacy_import_at in StoredPiSetupMetadata; nothing
// in these types keeps the two in step.
struct PiMigrationStateRecord {
  std::optional<std::string> legacy_agent_dir;
  std::optional<std::string> auth_imported_at;
  std::optional<std::string> models_imported_at;
  std::optional<std::string> dismissed_at;
  std::optional<std::string> last_detected_at;

  friend bool operator==(const PiMigrationStateRecord&, const PiMigrationStateRecord&) = default;

  static constexpr std::string_view json_name = "PiMigrationStateRecord";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("legacyAgentDir", &PiMigrationStateRecord::legacy_agent_dir),
        json::field("authImportedAt", &PiMigrationStateRecord::auth_imported_at),
        json::field("modelsImportedAt", &PiMigrationStateRecord::models_imported_at),
        json::field("dismissedAt", &PiMigrationStateRecord::dismissed_at),
        json::field("lastDetectedAt", &PiMigrationStateRecord::last_detected_at),
    };
  }
};

struct StoredPiRuntimeSettings {
  std::optional<bool> enable_bundled_subagents;  // none: never chosen, read as on
  // Like its neighbours it has three states: none, false and true. Testing the optional itself
  // asks only whether a choice was stored, so a stored false would pass such a test; read the
  // value, with a default for none.
  std::optional<bool> enable_bundled_processes;
  std::optional<bool> confine_agents;  // none: never chosen, read as on
  // Folders of the user's home that confined lanes read beside the toolchains (absolute, normal form).
  std::vector<std::string> lane_readable_folders;
  // Order and duplicates are kept, and both count in the comparison: the same entries in another
  // order make the settings unequal.
  std::vector<std::string> extra_extensions;
  // Held as text and not checked here, so code that needs a number or a known name has to handle
  // other content.
  std::optional<std::string> default_compaction_window;
  std::optional<std::string> updated_at;
  // Held by value, as setup is, so both records exist even when nothing was ever stored; "nothing
  // happened yet" shows as empty optionals inside them.
  PiMigrationStateRecord migration;
  StoredPiSetupMetadata setup;

  friend bool operator==(const StoredPiRuntimeSettings&, const StoredPiRuntimeSettings&) = default;

  static constexpr std::string_view json_name = "StoredPiRuntimeSettings";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("enableBundledSubagents", &StoredPiRuntimeSettings::enable_bundled_subagents),
        json::field("enableBundledProcesses", &StoredPiRuntimeSettings::enable_bundled_processes),
        json::field("confineAgents", &StoredPiRuntimeSettings::confine_agents),
        json::defaulted("laneReadableFolders", &StoredPiRuntimeSettings::lane_readable_folders),
        json::defaulted("extraExtensions", &StoredPiRuntimeSettings::extra_extensions),
        json::field("defaultCompactionWindow", &StoredPiRuntimeSettings::default_compaction_window),
        json::field("updatedAt", &StoredPiRuntimeSettings::updated_at),
        json::defaulted("migration", &StoredPiRuntimeSettings::migration),
        json::defaulted("setup", &StoredPiRuntimeSettings::setup),
    };
  }
};

struct StoredHarnessModelsSettings {
  // An empty list is the default state. The defaulted comparison below needs
  // HarnessModelLimitPolicy to be comparable with == as well; otherwise it would be deleted, and
  // with it the comparison of every record that contains this one.
  std::vector<HarnessModelLimitPolicy> policies;

  friend bool operator==(const StoredHarnessModelsSettings&, const StoredHarnessModelsSettings&) = default;

  static constexpr std::string_view json_name = "StoredHarnessModelsSettings";
  static constexpr auto json_fields() {
    return json::FieldList{json::defaulted("policies", &StoredHarnessModelsSettings::policies)};
  }
};

// Keeps the settings of Pi itself apart from the model policies, which sit beside "pi" and not
// inside it.
struct StoredHarnessSection {
  StoredPiRuntimeSettings pi;
  StoredHarnessModelsSettings models;

  friend bool operator==(const StoredHarnessSection&, const StoredHarnessSection&) = default;

  static constexpr std::string_view json_name = "StoredHarnessSection";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::defaulted("pi", &StoredHarnessSection::pi),
        json::defaulted("models", &StoredHarnessSection::models),
    };
  }
};

// The root of the settings file. Its single member adds one level to every path: confine_agents,
// for example, is found under "harness", then "pi", then "confineAgents".
struct StoredHarnessSettings {
  StoredHarnessSection harness;

  friend bool operator==(const StoredHarnessSettings&, const StoredHarnessSettings&) = default;

  static constexpr std::string_view json_name = "StoredHarnessSettings";
  static constexpr auto json_fields() {
    return json::FieldList{json::defaulted("harness", &StoredHarnessSettings::harness)};
  }
};

// Pi's models.json as the usage checks read it: only each provider's `baseUrl`.
struct StoredProviderConfig {
  // None means that the provider has no base URL of its own here; an empty text is a different
  // value and is not folded into none.
  std::optional<std::string> base_url;

  friend bool operator==(const StoredProviderConfig&, const StoredProviderConfig&) = default;

  static constexpr std::string_view json_name = "StoredProviderConfig";
  static constexpr auto json_fields() {
    return json::FieldList{json::field("baseUrl", &StoredProviderConfig::base_url)};
  }
};

struct StoredModelsFile {
  // The keys are data, not fixed field names: each is a provider's name as the file spells it. A
  // name occurs once, and iteration runs in sorted order, not in the order of the file.
  std::map<std::string, StoredProviderConfig> providers;

  friend bool operator==(const StoredModelsFile&, const StoredModelsFile&) = default;

  static constexpr std::string_view json_name = "StoredModelsFile";
  static constexpr auto json_fields() {
    return json::FieldList{json::defaulted("providers", &StoredModelsFile::providers)};
  }
};

}  // namespace tessellar::records

// These lines stand after the namespace closes, where every record is complete, and therefore name
// the types in full.
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::StoredPiSetupMetadata);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::PiMigrationStateRecord);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::StoredPiRuntimeSettings);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::StoredHarnessModelsSettings);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::StoredHarnessSection);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::StoredHarnessSettings);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::StoredProviderConfig);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::StoredModelsFile);
