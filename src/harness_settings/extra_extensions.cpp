/*
 * Decides which extension entries may be handed to a Pi start, working on their text first and on
 * the disk second. resolve_spawn_extra_extensions normalizes the list and then validates it, so
 * the checks see trimmed, distinct entries. Validation sorts out entries by their form through
 * is_supported, and only when all of them pass does it look for the files through local_path. No
 * state is kept, so a file removed after the check is not noticed here.
 */
#include "harness_settings/extra_extensions.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "core/text.hpp"
#include "platform/environment.hpp"

namespace tessellar::harness {
namespace fs = std::filesystem;

namespace {

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Needs a separator after the colon: C:/ext and C:\ext match, while C:ext does not and is then
// taken for a URL scheme.
bool is_drive_path(std::string_view entry) {
  return entry.size() >= 3 && is_ascii_letter(entry[0]) && entry[1] == ':' && (entry[2] == '/' || entry[2] == '\\');
}

bool has_url_scheme(std::string_view entry) {
  if (entry.empty() || !is_ascii_letter(entry[0])) return false;
  std::size_t i = 1;
  while (i < entry.size() && (is_ascii_letter(entry[i]) || (entry[i] >= '0' && entry[i] <= '9') || entry[i] == '+' ||
                              entry[i] == '-' || entry[i] == '.')) {
    ++i;
  }
  return i < entry.size() && entry[i] == ':';
}

bool is_supported(std::string_view raw) {
  const std::string_view entry = core::trim_white_space(raw);
  if (entry.starts_with("npm:") || entry.starts_with("git:")) return false;
  const bool drive = is_drive_path(entry);
  // The drive test has to come first, since the C: of C:/ext also reads as a one-letter scheme.
  if (!drive && has_url_scheme(entry)) return false;
  // A scoped package name holds a slash but names a registry package, not a file.
  if (entry.starts_with('@')) return false;
  for (std::string_view prefix : {"/", "./", "../", "~/", "\\", ".\\", "..\\", "~\\"}) {
    if (entry.starts_with(prefix)) return true;
  }
  if (drive) return true;
  // A separator anywhere is enough: exts/a.ts passes, while the bare name a.ts is refused and has
  // to be written ./a.ts.
  return entry.find('/') != std::string_view::npos || entry.find('\\') != std::string_view::npos;
}

std::string joined(const std::vector<std::string>& entries) {
  std::string out;
  for (const auto& entry : entries) out += (out.empty() ? "" : ", ") + entry;
  return out;
}

// Where the entry points on this machine; none when that depends on a working directory not given.
std::optional<fs::path> local_path(std::string_view raw, const std::optional<fs::path>& base_dir) {
  const std::string entry(core::trim_white_space(raw));
  if (entry.starts_with("~/") || entry.starts_with("~\\")) {
    // Without HOME the place is unknown, so the entry is left unchecked instead of being reported
    // as missing.
    const auto home = platform::env_text("HOME");
    if (!home) return std::nullopt;
    return fs::path(*home) / entry.substr(2);
  }
  const fs::path path(entry);
  if (path.is_absolute()) return path;
  if (!base_dir) return std::nullopt;
  return *base_dir / path;
}

}  // namespace

std::vector<std::string> normalize_extensions(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const auto& raw : entries) {
    std::string entry(core::trim_white_space(raw));
    // The comparison is on exact trimmed text, so ./a and ./b/../a both stay even though they may
    // name one file.
    if (entry.empty() || std::find(out.begin(), out.end(), entry) != out.end()) continue;
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<std::string> unsupported_extension_entries(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) {
    if (!is_supported(entry)) out.push_back(entry);
  }
  return out;
}

core::Outcome<void> validate_packaged_mode_extensions(const std::vector<std::string>& entries,
                                                      const std::optional<fs::path>& base_dir) {
  const auto unsupported = unsupported_extension_entries(entries);
  if (!unsupported.empty()) {
    return core::failure(
        core::FailureCode::invalid,
        "Packaged Tessellar only supports explicit local filesystem paths for extra PI runtime extensions. "
        "Unsupported entries: " +
            joined(unsupported) +
            ". Use absolute paths, ./relative paths, ../relative paths, or ~/ paths instead of npm:/git:/URL/package "
            "shorthand.");
  }
  std::vector<std::string> missing;
  for (const auto& entry : entries) {
    const auto path = local_path(entry, base_dir);
    std::error_code ec;
    // An entry without a known place passes. A path whose status cannot be read counts as missing,
    // because exists answers false when it sets the error code.
    if (path && !fs::exists(*path, ec)) missing.push_back(entry);
  }
  if (!missing.empty()) {
    return core::failure(core::FailureCode::not_found,
                         "Extra PI runtime extensions must name existing local files or directories. Not found: " +
                             joined(missing) + ".");
  }
  return {};
}

core::Outcome<std::vector<std::string>> resolve_spawn_extra_extensions(const std::vector<std::string>& entries,
                                                                       const std::optional<fs::path>& base_dir) {
  auto normalized = normalize_extensions(entries);
  TESSELLAR_TRY(validate_packaged_mode_extensions(normalized, base_dir));
  return normalized;
}

}  // namespace tessellar::harness
