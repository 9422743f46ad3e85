/*
 * Reads and edits the harness.pi part of a JSON settings file and judges extension entries by
 * their spelling alone. Readers load the whole file and pick members leniently: a missing or
 * wrongly typed member reads as absent, while an unreadable or unparsable file is an error. The
 * update loads, edits and rewrites the file inside one lock, so that no change made in between is
 * lost.
 */
#include "pi/harness_file.hpp"

#include <nlohmann/json.hpp>

#include <system_error>

#include "core/text.hpp"
#include "pi/file_lock.hpp"
#include "platform/files.hpp"

namespace tessellar::pi {
namespace fs = std::filesystem;

namespace {

// The platform's read error names the path itself; the texts here name it once.
std::string system_cause(const std::string& error) {
  // The last ": " counts, so a path containing one does no harm: "open /a: b/settings.json:
  // Permission denied" gives "Permission denied".
  const auto colon = error.rfind(": ");
  return colon == std::string::npos ? error : error.substr(colon + 2);
}

// A missing file is an empty object, so readers find nothing set and the first update creates the
// file. Broken content must stay an error: taken as empty, it would be overwritten by the next
// update.
std::expected<nlohmann::json, std::string> load(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(fs::status(path, ec))) return nlohmann::json::object();
  auto text = platform::read_file(path);
  if (!text) return std::unexpected("Unable to read harness settings " + path.string() + ": " + system_cause(text.error()));
  auto value = nlohmann::json::parse(*text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) {
    return std::unexpected("Unable to parse harness settings " + path.string() + ": not a JSON object");
  }
  return value;
}

// Walks harness, pi, key and gives null as soon as a step is missing or its parent is no object.
// The pointer leads into root, so root must outlive it. The member found may have any type;
// callers check it.
const nlohmann::json* pi_member(const nlohmann::json& root, std::string_view key) {
  const nlohmann::json* node = &root;
  for (std::string_view step : {std::string_view("harness"), std::string_view("pi"), key}) {
    if (!node->is_object()) return nullptr;
    auto it = node->find(step);
    if (it == node->end()) return nullptr;
    node = &*it;
  }
  return node;
}

// A null member reads as absent, which is how a value cleared by update_harness_pi_section comes
// back.
std::optional<std::string> text_of(const nlohmann::json* object, const char* key) {
  if (object == nullptr || !object->is_object()) return std::nullopt;
  auto it = object->find(key);
  if (it == object->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Indexing creates a missing member as null, and anything that is not an object is then replaced
// by an empty one. The parent must itself be an object, or the indexing throws.
nlohmann::json& object_member(nlohmann::json& parent, const std::string& key) {
  auto& member = parent[key];
  if (!member.is_object()) member = nlohmann::json::object();
  return member;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

fs::path harness_settings_path(const fs::path& storage_root) { return storage_root / "settings.json"; }

std::expected<PiMigrationState, std::string> read_pi_migration_state(const fs::path& storage_root) {
  auto root = load(harness_settings_path(storage_root));
  if (!root) return std::unexpected(root.error());
  const nlohmann::json* migration = pi_member(*root, "migration");
  // The values are positional and all of one type, so a swapped pair would still compile: keep the
  // order of the struct's fields.
  return PiMigrationState{text_of(migration, "legacyAgentDir"), text_of(migration, "authImportedAt"),
                          text_of(migration, "modelsImportedAt"), text_of(migration, "dismissedAt"),
                          text_of(migration, "lastDetectedAt")};
}

// No list gives an empty result and entries that are not strings are skipped. The packaged-mode
// rule is not applied here.
std::expected<std::vector<std::string>, std::string> read_extra_extensions(const fs::path& storage_root) {
  auto root = load(harness_settings_path(storage_root));
  if (!root) return std::unexpected(root.error());
  std::vector<std::string> entries;
  if (const auto* list = pi_member(*root, "extraExtensions"); list && list->is_array()) {
    for (const auto& entry : *list) {
      if (entry.is_string()) entries.push_back(entry.get<std::string>());
    }
  }
  return entries;
}

std::expected<void, std::string> update_harness_pi_section(const fs::path& storage_root, std::string_view section,
                                                           const HarnessMemberChanges& changes) {
  const fs::path path = harness_settings_path(storage_root);
  return with_file_lock(path, [&]() -> std::expected<void, std::string> {
    auto root = load(path);
    if (!root) return std::unexpected(root.error());
    auto& target = object_member(object_member(object_member(*root, "harness"), "pi"), std::string(section));
    for (const auto& [key, value] : changes) {
      target[key] = value ? nlohmann::json(*value) : nlohmann::json();
    }
    // With the replace handler, invalid UTF-8 in a value is written as the replacement character
    // instead of making dump throw.
    if (auto written = platform::atomic_write_file(
            path, root->dump(2, ' ', false, nlohmann::json::error_handler_t::replace),
            fs::perms::owner_read | fs::perms::owner_write);
        !written) {
      return std::unexpected("Unable to write harness settings " + path.string() + ": " +
                             system_cause(written.error()));
    }
    return {};
  });
}

bool is_blocked_packaged_extension(std::string_view raw) {
  const std::string_view entry = core::trim_white_space(raw);
  if (entry.empty()) return true;
  if (entry.starts_with("npm:") || entry.starts_with("git:")) return true;
  // A drive needs the separator too: "C:/ext" is a path, while "C:ext" falls through to the scheme
  // test below and is blocked.
  const bool drive = entry.size() >= 3 && is_ascii_letter(entry[0]) && entry[1] == ':' &&
                     (entry[2] == '/' || entry[2] == '\\');
  if (!drive && is_ascii_letter(entry[0])) {
    std::size_t i = 1;
    while (i < entry.size() && (is_ascii_letter(entry[i]) || (entry[i] >= '0' && entry[i] <= '9') ||
                                entry[i] == '+' || entry[i] == '-' || entry[i] == '.')) {
      ++i;
    }
    if (i < entry.size() && entry[i] == ':') return true;  // a URL scheme
  }
  const bool explicit_path = entry.starts_with('/') || entry.starts_with("./") || entry.starts_with("../") ||
                             entry.starts_with("~/") || entry.starts_with(".\\") || entry.starts_with("..\\") ||
                             entry.starts_with("~\\") || entry.starts_with('\\') || drive;
  if (explicit_path) return false;
  // What is left passes if it has a separator, as "ext/foo.ts" does; a bare name such as "foo" is
  // blocked.
  return entry.find('/') == std::string_view::npos && entry.find('\\') == std::string_view::npos;
}

}  // namespace tessellar::pi
