/*
 * Works out where the program's storage, projects, session lanes and bundled resources live, from
 * environment variables, the working directory, the executable's link and file probes. Storage
 * paths grow from a root that the caller passes in; project, repository and skill names go through
 * sanitize_slug, while task and session ids go through attachment_component. Checkout and resource
 * lookups try their sources in a fixed order and take the first that fits. A probe that meets a
 * file system error counts as a miss, so the search moves on, and first_existing gathers what was
 * tried into one error text.
 */
#include "core/tessellar_paths.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "platform/environment.hpp"

namespace tessellar::core {
namespace fs = std::filesystem;

namespace {

// Development checkout markers: the desktop shell's source folder, its build manifest and its configuration file.
constexpr const char* kShellSourceDir = "src/app";
constexpr const char* kShellBuildManifest = "CMakeLists.txt";
constexpr const char* kShellConfigFile = "main.cpp";
// Must stay relative, because operator/ drops its left side when the right side is absolute. The
// candidate labels in resolve_tessellar_extension_path spell this path out again and have to
// change with it.
constexpr const char* kExtensionRelativePath = "extensions/tessellar-tools.ts";

// HOME as an absolute directory; `purpose` completes the error text ("unable to resolve ...").
Outcome<fs::path> absolute_home(std::string_view purpose) {
  // An empty HOME is reported as not absolute rather than as missing.
  if (!platform::env_present("HOME")) {
    return core::failure("HOME is not set; unable to resolve " + std::string(purpose));
  }
  // A missing text becomes an empty path, which the absolute check below rejects.
  fs::path path(platform::env_text("HOME").value_or(""));
  // An empty or relative HOME would silently put the files under whatever the working directory happens to be.
  if (!path.is_absolute()) {
    return core::failure("HOME is not an absolute path; unable to resolve " + std::string(purpose));
  }
  return path;
}

// The error_code overload keeps a missing or unreadable path from throwing; the answer is then
// false. Symbolic links are followed, so a link to a regular file counts as one.
bool regular_file_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool directory_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// Metadata readable, following symbolic links; a file or a directory alike.
bool exists_at(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Tests the directory itself first and then each parent, so the nearest match wins: /a/b is tried
// as /a/b, /a and /. A relative a/b is tried as a/b and a, and ends at the empty path without
// reaching the working directory.
template <typename Test>
std::optional<fs::path> first_ancestor(fs::path directory, Test&& test) {
  while (!directory.empty()) {
    if (test(directory)) return directory;
    fs::path parent = directory.parent_path();
    // The root is its own parent, so without this check an absolute path with no match would loop
    // forever.
    if (parent == directory) break;
    directory = std::move(parent);
  }
  return std::nullopt;
}

// None when the working directory cannot be read, for instance because it was removed while the
// program runs; callers then go on to their next source.
std::optional<fs::path> current_directory() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec || cwd.empty()) return std::nullopt;
  return cwd;
}

// On Linux this link names the running binary, whatever directory it was started from. Where the
// link cannot be read the result is none, and callers do without this source.
std::optional<fs::path> current_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

bool has_runtime_checkout_markers(const fs::path& directory) {
  return regular_file_at(directory / "package.json") && regular_file_at(directory / kShellSourceDir / kShellConfigFile);
}

// U8_NEXT moves the offset past each sequence and sets c negative for an ill-formed one. An empty
// text is valid.
bool is_valid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t offset = 0;
  while (offset < length) {
    UChar32 c;
    U8_NEXT(bytes, offset, length, c);
    if (c < 0) return false;
  }
  return true;
}

// The task id as one path component. Real ids never contain "%" or "/", so they pass unchanged; anything that could
// climb out of, replace or name the attachments directory itself is escaped (injectively, by percent-encoding).
std::string attachment_component(std::string_view task_id) {
  // These three results cannot clash with another id's: the loop below writes each "%" as "%25",
  // so the id "%" gives "%25" and the id "%2E" gives "%252E".
  if (task_id.empty()) return "%";
  if (task_id == ".") return "%2E";
  if (task_id == "..") return "%2E%2E";
  // Only these three bytes change, so "a/b%" becomes "a%2Fb%25". A dot inside a longer id stays as
  // it is, since only the whole names "." and ".." have a special meaning in a path.
  std::string component;
  component.reserve(task_id.size());
  for (char c : task_id) {
    switch (c) {
      case '%':
        component += "%25";
        break;
      case '/':
        component += "%2F";
        break;
      case '\0':
        component += "%00";
        break;
      default:
        component += c;
    }
  }
  return component;
}

// The failure text ends up in first_existing's message when no other candidate exists either.
Outcome<fs::path> lookup_packaged_resource(const fs::path& resource_dir, const fs::path& relative) {
  fs::path candidate = resource_dir / relative;
  if (exists_at(candidate)) return candidate;
  return core::failure("resource file not found: " + candidate.string());
}

// One place to look. A candidate without a path is a source that is not available here; it is
// skipped and does not appear in the error text.
struct Candidate {
  std::string label;
  std::optional<fs::path> path;
};

// What the packaged application answered for a path: none when the program does not run packaged.
using PackagedAnswer = std::optional<Outcome<fs::path>>;

// Three outcomes: none without a resource directory, a path when the file is there, and a failure
// when it is not. Callers keep the whole answer, because first_existing needs the failure's text
// later.
PackagedAnswer packaged_answer(const std::optional<fs::path>& resource_dir, const fs::path& relative) {
  if (!resource_dir) return std::nullopt;
  return lookup_packaged_resource(*resource_dir, relative);
}

// Turns both "not packaged" and "packaged but not found" into a candidate without a path.
std::optional<fs::path> packaged_path(const PackagedAnswer& packaged) {
  if (!packaged || !*packaged) return std::nullopt;
  return **packaged;
}

// The first existing candidate; otherwise "Unable to resolve <what>" with every candidate tried as "label=path" and,
// when the packaged application had no answer, its reason.
Outcome<fs::path> first_existing(const std::vector<Candidate>& candidates, std::string_view what,
                                 const PackagedAnswer& packaged, std::string_view packaged_what) {
  std::string checked;
  for (const auto& candidate : candidates) {
    if (!candidate.path) continue;
    // The entry is added before the existence test, so after a full miss the text holds each path
    // in search order, as in "project_root=/p/x, runtime_checkout=/q/x".
    if (!checked.empty()) checked += ", ";
    checked += candidate.label;
    checked += '=';
    checked += candidate.path->string();
    if (exists_at(*candidate.path)) return *candidate.path;
  }
  std::string error = "Unable to resolve " + std::string(what) + ". Checked " + checked;
  // True only when a packaged answer was given and it is a failure; a program that does not run
  // packaged adds nothing here.
  if (packaged && !*packaged) {
    error += "; packaged resource resolver error: Unable to resolve packaged " + std::string(packaged_what) +
             " path: " + packaged->error().text;
  }
  return failure(std::move(error));
}

// Passes an absent base through as an absent path, so a checkout that was not found becomes a
// skipped candidate.
std::optional<fs::path> joined(const std::optional<fs::path>& base, const fs::path& relative) {
  if (!base) return std::nullopt;
  return *base / relative;
}

}  // namespace

Outcome<fs::path> default_tessellar_root() {
  // HOME is consulted only when this variable gives no text, so a missing HOME does not matter
  // while a storage root is configured.
  if (auto configured = platform::env_text("TESSELLAR_STORAGE_ROOT")) {
    fs::path root(*configured);
    if (root.is_absolute()) return root;
    // A relative root would move with every change of the working directory; pin it once here.
    std::error_code ec;
    // The directory need not exist yet: "data" with the working directory /srv gives /srv/data.
    fs::path absolute = fs::absolute(root, ec);
    if (ec) {
      return core::failure("TESSELLAR_STORAGE_ROOT is relative and the working directory is unreadable (" +
                           ec.message() + "); unable to resolve Tessellar storage root");
    }
    return absolute;
  }
  auto home = TESSELLAR_TRY(absolute_home("Tessellar storage root"));
  return home / ".tessellar";
}

fs::path database_file_path(const fs::path& root) {
  return root / "tessellar.db";
}
fs::path runtime_log_file_path(const fs::path& root) {
  return root / "runtime" / "logs" / "runtime-log.jsonl";
}
fs::path audit_log_file_path(const fs::path& root) {
  return root / "runtime" / "logs" / "audit-log.jsonl";
}
// The auth, models and skills paths are built on this one and move with it; the skill snapshots
// and tool parameters sit beside it under runtime/pi and do not.
fs::path pi_agent_dir(const fs::path& root) {
  return root / "runtime" / "pi" / "agent";
}
fs::path tessellar_pi_auth_path(const fs::path& root) {
  return pi_agent_dir(root) / "auth.json";
}
fs::path tessellar_pi_models_path(const fs::path& root) {
  return pi_agent_dir(root) / "models.json";
}
fs::path tessellar_pi_agent_skills_dir(const fs::path& root) {
  return pi_agent_dir(root) / "skills";
}
fs::path tessellar_pi_skill_snapshots_dir(const fs::path& root) {
  return root / "runtime" / "pi" / "skill-snapshots";
}
fs::path tessellar_pi_tool_parameters_path(const fs::path& root) {
  return root / "runtime" / "pi" / "tool-parameters.json";
}

fs::path session_lanes_dir(const fs::path& root) {
  return root / "runtime" / "lanes";
}

// An empty session id becomes the folder "%" instead of the folder that holds all lanes.
fs::path session_lane_dir(const fs::path& root, std::string_view session_id) {
  return session_lanes_dir(root) / attachment_component(session_id);
}

// Sanitising a slug again changes nothing, so a raw name and its slug lead to the same folder.
// Names that sanitise alike share one: "My App" and "my_app" both give projects/my-app.
fs::path project_root(const fs::path& root, std::string_view project_slug) {
  return root / "projects" / sanitize_slug(project_slug);
}

fs::path project_session_dir(const fs::path& root, std::string_view project_slug) {
  return project_root(root, project_slug) / "sessions";
}

fs::path task_attachments_dir(const fs::path& root, std::string_view project_slug, std::string_view task_id) {
  return project_root(root, project_slug) / "attachments" / attachment_component(task_id);
}

fs::path managed_repository_root(const fs::path& root, std::string_view project_slug,
                                 std::string_view repository_slug) {
  return project_root(root, project_slug) / "repositories" / sanitize_slug(repository_slug);
}

// The last name, "repository", is one that infer_project_slug recognises and steps over to reach
// the repository's slug. Renaming it here alone would make such checkouts all infer the same slug.
fs::path managed_repository_checkout_dir(const fs::path& root, std::string_view project_slug,
                                         std::string_view repository_slug) {
  return managed_repository_root(root, project_slug, repository_slug) / "repository";
}

// The suffix is added after sanitising, which would turn its dot into "-": the name "a.md" gives
// the file a-md.md.
fs::path tessellar_local_skill_path(const fs::path& root, std::string_view skill_slug) {
  return root / "skills" / (sanitize_slug(skill_slug) + ".md");
}

// Depends on HOME alone; a configured storage root does not move it.
Outcome<fs::path> legacy_pi_agent_dir() {
  auto home = TESSELLAR_TRY(absolute_home("legacy Pi agent directory"));
  return home / ".pi" / "agent";
}

std::string sanitize_slug(std::string_view text) {
  return slug_with_fallback(text, "project");
}

// Lower-cases first, then keeps ASCII letters and digits and writes one "-" for each run of
// anything else. "  My App (v2)!" becomes "my-app-v2-" in the loop and "my-app-v2" after the ends
// are cut. The fallback is returned as given, so the caller must pass a word that is already a
// slug.
std::string slug_with_fallback(std::string_view text, std::string_view fallback) {
  // Ill-formed UTF-8 becomes U+FFFD, which is simply another separator character.
  const std::string_view trimmed = trim_white_space(text);
  icu::UnicodeString lowered =
      icu::UnicodeString::fromUTF8(icu::StringPiece(trimmed.data(), static_cast<int32_t>(trimmed.size())));
  // Full lower-case mapping with the root locale: one character may become several (U+0130 gives "i" + U+0307).
  lowered.toLower(icu::Locale::getRoot());

  std::string slug;
  bool previous_was_other = false;
  for (int32_t i = 0; i < lowered.length(); i = lowered.moveIndex32(i, 1)) {
    const UChar32 c = lowered.char32At(i);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      slug += static_cast<char>(c);
      previous_was_other = false;
    } else {
      // A combining mark left by lower-casing is a separator too: U+0130 followed by "stanbul"
      // gives "i-stanbul".
      if (!previous_was_other) slug += '-';
      previous_was_other = true;
    }
  }

  // Nothing but "-", or nothing at all, means the text held no usable character: "!!!" leaves "-"
  // and takes the fallback.
  const auto first = slug.find_first_not_of('-');
  if (first == std::string::npos) return std::string(fallback);
  const auto last = slug.find_last_not_of('-');
  return slug.substr(first, last - first + 1);
}

// Takes the last name of the path, except in two layouts where that name says nothing about the
// project: /p/site/repository gives "site", and /p/my-app/worktrees/fix-1 gives "my-app". The path
// is only read as text, so it need not exist.
std::string infer_project_slug(const fs::path& directory) {
  // The path's names after the root, as the components a reader sees: "." and trailing separators carry none.
  std::vector<std::string> names;
  for (const auto& element : directory.relative_path()) {
    const std::string name = element.string();
    if (name.empty() || name == ".") continue;
    names.push_back(name);
  }
  // Counts from the end starting at 1; 0 would index past the last name. A ".." is not resolved
  // but counts as no name, so /a/b/.. gives "tessellar" and not "a".
  const auto normal_name = [&](std::size_t from_end) -> std::optional<std::string> {
    if (names.size() < from_end) return std::nullopt;
    const std::string& name = names[names.size() - from_end];
    if (name == ".." || !is_valid_utf8(name)) return std::nullopt;
    return name;
  };

  const std::string name = normal_name(1).value_or("tessellar");
  if (name == "repository") {
    const auto holder = normal_name(2);
    return holder ? sanitize_slug(*holder) : "tessellar";
  }
  // A path with a single name has no second one, and an empty optional never equals a filled one,
  // so it falls through to the plain case.
  if (normal_name(2) == std::optional<std::string>("worktrees")) {
    const auto holder = normal_name(3);
    return holder ? sanitize_slug(*holder) : "tessellar";
  }
  return sanitize_slug(name);
}

bool is_dev_checkout_root(const fs::path& directory) {
  return regular_file_at(directory / kShellSourceDir / kShellBuildManifest) &&
         regular_file_at(directory / "package.json") && directory_at(directory / "mobile");
}

// Accepts a file as well as a directory, so the executable's own path can be passed in. A bare
// file name has no parent to search and gives none.
std::optional<fs::path> find_checkout_root_from(const fs::path& start) {
  fs::path directory = start;
  if (regular_file_at(start)) {
    directory = start.parent_path();
    if (directory.empty()) return std::nullopt;
  }
  return first_ancestor(directory, has_runtime_checkout_markers);
}

std::optional<fs::path> discover_dev_checkout_root() {
  if (auto configured = platform::env_text("TESSELLAR_PROJECT_ROOT")) {
    fs::path root(*configured);
    // A configured root without the markers is no error; the search goes on with the working
    // directory. Only the configured directory itself is tested, not its parents.
    if (is_dev_checkout_root(root)) return root;
  }
  if (auto cwd = current_directory()) {
    if (auto found = first_ancestor(*cwd, is_dev_checkout_root)) return found;
  }
  if (auto exe = current_executable()) {
    if (auto found = first_ancestor(exe->parent_path(), is_dev_checkout_root)) return found;
  }
  return std::nullopt;
}

std::optional<fs::path> current_tessellar_checkout_root() {
  // Unlike in discover_dev_checkout_root, the configured root is taken without looking for
  // markers, and it ends the search even when nothing exists there.
  if (auto configured = platform::env_text("TESSELLAR_PROJECT_ROOT")) return fs::path(*configured);
  if (auto cwd = current_directory()) {
    if (auto found = find_checkout_root_from(*cwd)) return found;
  }
  if (auto exe = current_executable()) {
    if (auto found = find_checkout_root_from(*exe)) return found;
  }
  return std::nullopt;
}

Outcome<fs::path> resolve_tessellar_extension_path(const std::optional<fs::path>& resource_dir) {
  const fs::path relative(kExtensionRelativePath);
  const PackagedAnswer packaged = packaged_answer(resource_dir, relative);
  const auto extension_env = platform::env_text("TESSELLAR_EXTENSION_PATH");
  const auto project_env = platform::env_text("TESSELLAR_PROJECT_ROOT");
  // The order is the precedence: an explicitly named file, the configured project root, the
  // development checkout, the packaged copy, then the running program's checkout. All paths are
  // worked out before the first is tested, so both checkout searches run even when an earlier
  // candidate exists.
  const std::vector<Candidate> candidates = {
      {"TESSELLAR_EXTENSION_PATH", extension_env ? std::optional<fs::path>(*extension_env) : std::nullopt},
      {"TESSELLAR_PROJECT_ROOT/extensions/tessellar-tools.ts",
       project_env ? std::optional<fs::path>(fs::path(*project_env) / relative) : std::nullopt},
      {"dev_checkout/extensions/tessellar-tools.ts", joined(discover_dev_checkout_root(), relative)},
      {"packaged_resource", packaged_path(packaged)},
      {"runtime_checkout/extensions/tessellar-tools.ts", joined(current_tessellar_checkout_root(), relative)},
  };
  return first_existing(candidates, "Tessellar extension path", packaged, "Tessellar extension");
}

Outcome<fs::path> resolve_checkout_or_packaged_resource(const std::optional<fs::path>& resource_dir,
                                                        std::string_view relative_path, std::string_view label) {
  return resolve_checkout_or_packaged_resource(packaged_answer(resource_dir, fs::path(std::string(relative_path))),
                                               relative_path, label, CheckoutSearch::include);
}

Outcome<fs::path> resolve_checkout_or_packaged_resource(const PackagedAnswer& packaged, std::string_view relative_path,
                                                        std::string_view label, CheckoutSearch search) {
  const fs::path relative{std::string(relative_path)};
  const auto project_env = platform::env_text("TESSELLAR_PROJECT_ROOT");
  const bool checkouts = search == CheckoutSearch::include;
  // With skip, neither checkout search is run and both entries stay empty; TESSELLAR_PROJECT_ROOT
  // is still tried ahead of the packaged copy. The packaged path is tested for existence in
  // first_existing like the others, so a caller may hand in one it has not checked.
  const std::vector<Candidate> candidates = {
      {"project_root", project_env ? std::optional<fs::path>(fs::path(*project_env) / relative) : std::nullopt},
      {"dev_checkout", checkouts ? joined(discover_dev_checkout_root(), relative) : std::nullopt},
      {"packaged_resource", packaged_path(packaged)},
      {"runtime_checkout", checkouts ? joined(current_tessellar_checkout_root(), relative) : std::nullopt},
  };
  return first_existing(candidates, label, packaged, label);
}

}  // namespace tessellar::core
