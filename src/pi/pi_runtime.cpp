/*
 * Picks the Pi program to start, or says in a health record why none can be used. A resolution
 * first creates the storage directories, then takes the executable named by an environment
 * override, and otherwise checks a packaged root against its manifest. The outcome of the packaged
 * check, good or bad, stays in one process-wide cache, where a single caller validates a root
 * while others wait for its result. Across processes, a stamp file in the user's temporary folder
 * lets an unchanged root skip the hashing. With no root configured in the environment, the
 * resource lookup must be registered first; until then resolution fails, and that failure is not
 * cached.
 */
#include "pi/pi_runtime.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/tessellar_paths.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "pi/pi_agent_files.hpp"
#include "platform/encoding.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"

TESSELLAR_JSON_RECORD(tessellar::pi::BundledPiRuntimeManifestFile);
TESSELLAR_JSON_RECORD(tessellar::pi::BundledPiRuntimeManifest);

namespace tessellar::pi {
namespace fs = std::filesystem;

namespace {

using Outcome = std::expected<ResolvedPiRuntime, records::PiRuntimeHealth>;

// Null until a lookup is registered; after that the pointer does not change, so a reader may keep
// using it.
std::atomic<const ResourceLookup*> registered_handle{nullptr};

// The mutex guards both collections. A key is in `validating` from the moment a caller claims it
// until that caller leaves, and its entry in `outcomes` is stored before then.
struct RuntimeCache {
  std::mutex mutex;
  std::condition_variable validated;
  // Failures are kept as well as successes, so a root that failed is not checked again within this
  // process.
  std::map<std::string, Outcome, std::less<>> outcomes;
  // The roots one caller is validating now: the others wait for its outcome instead of hashing the same files beside
  // it (at start the start-up check, the dispatcher and the first dispatch all ask at once).
  std::set<std::string, std::less<>> validating;
};

RuntimeCache& runtime_cache() {
  static RuntimeCache* cache = new RuntimeCache();  // lives until exit; never destroyed under a running thread
  return *cache;
}

// Ends the digest: the context takes no more data afterwards without a new init. The length comes
// from OpenSSL, 32 bytes for SHA-256 and so 64 hex characters.
std::string hex_digest(EVP_MD_CTX* ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  return platform::hex_lower(digest, length);
}

// The error_code overload keeps this from throwing: a path that cannot be examined, for example
// for lack of permission, counts as absent.
bool exists_at(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

bool directory_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// Looks at the entry itself before its target, so a symbolic link that points nowhere still counts
// as present. The migration relies on this to leave such a link alone.
bool entry_exists_at(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec)) || fs::exists(path, ec);
}

// Runs at every resolution, so each step has to be harmless when repeated: existing directories
// are accepted and the migration passes over names already taken. Any failure is reported under
// the source "system", since no runtime has been chosen yet.
std::expected<fs::path, records::PiRuntimeHealth> prepare_storage() {
  auto root = core::default_tessellar_root();
  if (!root) return std::unexpected(runtime_error("system", "runtime_storage_unavailable", root.error().text));
  const fs::path agent_dir = core::pi_agent_dir(*root);
  std::error_code ec;
  fs::create_directories(agent_dir, ec);
  if (ec) {
    return std::unexpected(
        runtime_error("system", "runtime_storage_unavailable",
                      "Unable to create Tessellar Pi agent directory " + agent_dir.string() + ": " + ec.message()));
  }
  fs::path parent = agent_dir.parent_path();
  // The npm prefix sits beside the agent directory, not in it: an agent directory /data/pi/agent
  // gives /data/pi/npm. Being outside, it does not make the agent directory look used to the
  // emptiness test below.
  const fs::path npm_dir = (parent.empty() ? agent_dir : parent) / "npm";
  fs::create_directories(npm_dir, ec);
  if (ec) {
    return std::unexpected(
        runtime_error("system", "runtime_storage_unavailable",
                      "Unable to create Tessellar Pi npm prefix directory " + npm_dir.string() + ": " + ec.message()));
  }

  // First use only: an agent directory with no entry at all takes over the old Pi credentials and models.
  bool empty = true;
  {
    fs::directory_iterator it(agent_dir, ec);
    if (!ec && it != fs::directory_iterator()) empty = false;
  }
  // Testing the whole directory, not only the two files, means that credentials the user deletes
  // later are not brought back from the old place while anything else remains there.
  if (empty) {
    if (auto legacy = legacy_pi_agent_dir()) {
      for (const char* name : {"auth.json", "models.json"}) {
        const fs::path from = *legacy / name;
        const fs::path to = agent_dir / name;
        // A missing source is no error: the old directory may hold one of the files, both or
        // neither.
        if (!exists_at(from) || entry_exists_at(to)) continue;
        // Credentials land owner-only in an owner-only directory, whatever the old file's mode was.
        if (auto copied = copy_restricted_file(from, to); !copied) {
          return std::unexpected(runtime_error("system", "runtime_storage_unavailable",
                                               "Unable to migrate legacy Pi agent file " + from.string() + " to " +
                                                   to.string() + ": " + copied.error().text));
        }
      }
    }
  }
  return agent_dir;
}

// Walks PATH from left to right and returns the first entry that exists. For "/a:/b" the first
// colon is at 2, giving "/a"; the search goes on from 3, finds no further colon and takes "/b" as
// the last directory.
std::optional<fs::path> find_on_path(const std::string& name) {
  auto path_value = platform::env_text("PATH");
  if (!path_value) return std::nullopt;
  std::size_t start = 0;
  while (true) {
    const auto end = path_value->find(':', start);
    const std::string dir = path_value->substr(start, end == std::string::npos ? std::string::npos : end - start);
    const fs::path candidate = fs::path(dir) / name;
    if (exists_at(candidate)) return candidate;
    if (end == std::string::npos) return std::nullopt;
    start = end + 1;
  }
}

// Compares checksums: computed digests are lower-case hex, while a manifest may spell its own in
// upper case. The folding covers A to Z only and so does not depend on the locale.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A regular file that someone may run.
bool runnable_mode(const struct stat& st) {
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

// A check of the bundled root that failed: its kind, its text and the file it names.
struct BundledRootFault {
  // A view, not a copy: it has to point at text that outlives the fault, which the string literals
  // used below do.
  std::string_view kind;
  std::string message;
  std::optional<fs::path> resolved;
};

// Where a root's last full check is remembered: the user's own temporary folder, so that every process and storage
// root of the user shares it and a restart that empties the folder checks afresh.
std::optional<fs::path> verified_root_stamp(const fs::path& root) {
  const auto dir = user_temp_dir();
  if (!dir) return std::nullopt;
  // The name comes from a hash of the root's path, so each root has its own stamp and slashes in
  // the path do not matter. The 32 hex characters kept are half of the SHA-256.
  return *dir / ("bundled-runtime-verified-" + platform::sha256_hex(root.string()).substr(0, 32));
}

// Every file of the manifest's inventory is there, runnable where it must be, and has its checksum.
std::optional<BundledRootFault> check_bundled_file_inventory(const fs::path& root,
                                                             const BundledPiRuntimeManifest& manifest,
                                                             std::string_view manifest_bytes) {
  // Hashing every file costs over a CPU-second for the packaged runtime, and every process pays it on its first Pi
  // start, so a root whose manifest and files are as they were at the last full check is not hashed again. A file
  // cannot be rewritten without a new change time (ctime), nor replaced without a new inode.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> print(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Without a working digest there is no fingerprint, hence no stamp, and the check falls back to
  // hashing every file.
  const bool printing = print && EVP_DigestInit_ex(print.get(), EVP_sha256(), nullptr) == 1;
  // The manifest's bytes go in first, so a changed checksum or a changed list voids the stamp even
  // when no listed file was touched.
  if (printing) EVP_DigestUpdate(print.get(), manifest_bytes.data(), manifest_bytes.size());
  // Every process stats the whole inventory (some 23,000 files): each path is looked up from the root's descriptor
  // rather than walked from / again, and each line is written into one buffer.
  const platform::FileDescriptor root_dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  fmt::memory_buffer line;
  for (const auto& entry : manifest.files) {
    struct stat st {};
    // Flag 0 follows symbolic links, as the fallback stat does, so both branches describe the same
    // target. The fallback serves a root that could not be opened as a directory.
    const int found = root_dir.valid() ? ::fstatat(root_dir.get(), entry.path.c_str(), &st, 0)
                                       : ::stat((root / entry.path).c_str(), &st);
    if (found != 0) {
      return BundledRootFault{"bundled_runtime_file_missing",
                              "Bundled Pi runtime manifest references a missing file: " + (root / entry.path).string(),
                              std::nullopt};
    }
    // Presence and the execute bit are tested on every call, before the stamp is consulted, so a
    // matching stamp does not hide a missing or unrunnable file.
    if (entry.executable && !runnable_mode(st)) {
      const fs::path file = root / entry.path;
      return BundledRootFault{
          "bundled_runtime_unexecutable",
          "Bundled Pi runtime manifest requires an executable file, but it is not runnable: " + file.string(), file};
    }
    if (printing) {
      line.clear();
      // One line per file: path, size, modification time, change time, device and inode, mode. The
      // separators keep neighbouring numbers apart; without them size 1 followed by time 23 would
      // read the same as size 12 followed by time 3.
      fmt::format_to(std::back_inserter(line), "{}\t{}\t{}.{}\t{}.{}\t{}:{}\t{}\n", entry.path, st.st_size,
                     st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec, st.st_dev, st.st_ino,
                     st.st_mode);
      EVP_DigestUpdate(print.get(), line.data(), line.size());
    }
  }
  std::string fingerprint;
  // The file states were gathered before any hashing. A file altered while the hashing runs gets a
  // later change time than the one recorded here, so the next process sees a mismatch and hashes
  // again.
  if (printing) fingerprint = root.string() + "\n" + hex_digest(print.get()) + "\n";
  const auto stamp = fingerprint.empty() ? std::nullopt : verified_root_stamp(root);
  const auto stamped = stamp ? platform::read_file(*stamp) : std::unexpected(platform::SystemFailure());
  // No usable folder, no readable stamp and a stamp with other contents all lead to the same full
  // check.
  if (!stamp || !stamped || *stamped != fingerprint) {
    for (const auto& entry : manifest.files) {
      const fs::path file = root / entry.path;
      // Executables are hashed too: a program that is runnable but altered must not pass.
      auto digest = sha256_for_file(file);
      if (!digest) {
        return BundledRootFault{"bundled_runtime_manifest_invalid",
                                "Unable to hash bundled Pi runtime file " + file.string() + ": " + digest.error().text,
                                file};
      }
      if (!equals_ignoring_ascii_case(*digest, entry.sha256)) {
        return BundledRootFault{"bundled_runtime_checksum_mismatch",
                                "Bundled Pi runtime file failed checksum verification: " + file.string() +
                                    " (expected " + entry.sha256 + ", got " + *digest + ").",
                                file};
      }
    }
    // A stamp that cannot be written only costs the next process a full check.
    if (stamp) (void)platform::atomic_write_file(*stamp, fingerprint, fs::perms::owner_read | fs::perms::owner_write);
  }
  return std::nullopt;
}

}  // namespace

// Checks run from cheap to costly: manifest, platform, named files, then the whole inventory. The
// first failure ends the check, so later steps may rely on what earlier ones established. Nothing
// is cached here; that is left to resolve_bundled_runtime.
std::expected<ResolvedPiRuntime, records::PiRuntimeHealth> validate_bundled_root(const fs::path& root,
                                                                                 const fs::path& agent_dir) {
  const fs::path manifest_path = root / "manifest.json";
  // Puts the manifest path and the agent directory into every failure. The braces fill
  // RuntimeErrorDetails by position, so reordering its fields would swap the two paths without a
  // compile error.
  auto fail = [&](std::string_view kind, std::string message, std::optional<std::string> version = std::nullopt,
                  std::optional<fs::path> resolved = std::nullopt) -> Outcome {
    return std::unexpected(runtime_error("bundled", kind, std::move(message),
                                         {std::move(resolved), manifest_path, agent_dir, std::move(version)}));
  };

  if (!exists_at(manifest_path)) {
    return fail("bundled_runtime_manifest_missing",
                "Bundled Pi runtime manifest is missing: " + manifest_path.string());
  }
  // Read whole, not through a stream iterator: the packaged manifest is megabytes, read at every process's start.
  auto read = platform::read_file(manifest_path);
  if (!read) {
    return fail("bundled_runtime_manifest_invalid",
                "Unable to read bundled Pi runtime manifest " + manifest_path.string() + ": " + read.error().cause);
  }
  const std::string bytes = std::move(*read);
  auto parsed = read_bundled_pi_runtime_manifest(bytes);
  if (!parsed) {
    return fail("bundled_runtime_manifest_invalid",
                "Unable to parse bundled Pi runtime manifest " + manifest_path.string() + ": " + parsed.error().text);
  }
  const BundledPiRuntimeManifest& manifest = *parsed;
  // Tested before any other field is used, because another schema could give the same keys a
  // different meaning. Failures up to this point carry no version.
  if (manifest.schema_version != 1) {
    return fail("bundled_runtime_manifest_invalid", "Bundled Pi runtime manifest schema " +
                                                        std::to_string(manifest.schema_version) +
                                                        " is unsupported (expected 1).");
  }
  const std::optional<std::string> version = manifest.package_version;
  if (manifest.platform != host_platform() || manifest.arch != host_arch()) {
    return fail("bundled_runtime_incompatible",
                "Bundled Pi runtime targets " + manifest.platform + "/" + manifest.arch +
                    " but Tessellar is running on " + std::string(host_platform()) + "/" + std::string(host_arch()) +
                    ".",
                version);
  }

  const fs::path executable = root / manifest.executable_relative_path;
  if (!exists_at(executable)) {
    return fail("bundled_runtime_file_missing", "Bundled Pi runtime executable is missing: " + executable.string(),
                version);
  }
  if (!is_executable(executable)) {
    return fail("bundled_runtime_unexecutable", "Bundled Pi runtime executable is not runnable: " + executable.string(),
                version, executable);
  }
  const fs::path package_dir = root / manifest.package_dir_relative_path;
  if (!directory_at(package_dir)) {
    return fail("bundled_runtime_file_missing",
                "Bundled Pi runtime package directory is missing: " + package_dir.string(), version);
  }
  static constexpr std::pair<const char*, const char*> required_files[] = {
      {"package.json", "runtime package manifest"},
      {"theme/dark.json", "interactive dark theme asset"},
      {"export-html/template.html", "HTML export template asset"},
  };
  for (const auto& [relative, label] : required_files) {
    const fs::path file = package_dir / relative;
    if (!exists_at(file)) {
      return fail(
          "bundled_runtime_file_missing",
          "Bundled Pi runtime package directory is missing the required " + std::string(label) + ": " + file.string(),
          version, file);
    }
  }
  std::optional<fs::path> bun;
  if (manifest.bundled_bun_relative_path) {
    bun = root / *manifest.bundled_bun_relative_path;
    if (!exists_at(*bun)) {
      return fail("bundled_runtime_file_missing", "Bundled Bun executable is missing: " + bun->string(), version);
    }
    if (!is_executable(*bun)) {
      return fail("bundled_runtime_unexecutable", "Bundled Bun executable is not runnable: " + bun->string(), version,
                  *bun);
    }
  }
  // Both artifacts are optional: one the manifest does not name is skipped, but one it names has
  // to exist.
  for (const auto& artifact : {manifest.notice_relative_path, manifest.sbom_relative_path}) {
    if (!artifact) continue;
    const fs::path file = root / *artifact;
    if (!exists_at(file)) {
      return fail("bundled_runtime_file_missing",
                  "Bundled Pi runtime manifest references a missing artifact: " + file.string(), version);
    }
  }

  // The reader accepts a manifest without a `files` key and yields an empty list. The inventory
  // loop would then pass with nothing checked, so an empty list is refused here.
  if (manifest.files.empty()) {
    return fail(
        "bundled_runtime_manifest_invalid",
        "Bundled Pi runtime manifest " + manifest_path.string() + " does not include a verifiable file inventory.",
        version);
  }
  if (auto fault = check_bundled_file_inventory(root, manifest, bytes)) {
    return fail(fault->kind, std::move(fault->message), version, std::move(fault->resolved));
  }

  ResolvedPiRuntime runtime;
  runtime.source = "bundled";
  runtime.mode = "packaged";
  runtime.executable_path = executable;
  runtime.agent_dir = agent_dir;
  runtime.package_dir = package_dir;
  runtime.bun_path = bun;
  // A success prefers the runtime's own version and falls back to the package version, whereas the
  // failures above report the package version.
  runtime.version = manifest.runtime_version ? *manifest.runtime_version : manifest.package_version;
  if (manifest.built_at) {
    runtime.built_at = *manifest.built_at;
  } else {
    // Stands in for a missing build time. Pack version 3, source "npm" and notes "test" give
    // "pack:3 source:npm (test)", so readers of `built_at` cannot count on a date.
    std::string built = "pack:" + std::to_string(manifest.tessellar_pack_version) + " source:" + manifest.source;
    if (manifest.notes) built += " (" + *manifest.notes + ")";
    runtime.built_at = std::move(built);
  }
  runtime.manifest_path = manifest_path;
  return runtime;
}

core::Outcome<BundledPiRuntimeManifest> read_bundled_pi_runtime_manifest(std::string_view text) {
  auto parsed = json::read_text<BundledPiRuntimeManifest>(text);
  if (!parsed) return core::failure(std::move(parsed.error().message));
  return std::move(*parsed);
}

std::string_view host_platform() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

std::string_view host_arch() {
#if defined(__aarch64__) || defined(__arm64__)
  return "arm64";
#elif defined(__x86_64__)
  return "x64";
#else
  return "unknown";
#endif
}

void register_app_handle(ResourceLookup lookup) {
  // The slot is set once and never freed: readers take it without a lock.
  auto* fresh = new ResourceLookup(std::move(lookup));
  const ResourceLookup* expected = nullptr;
  // Only the caller that finds the slot still null installs its lookup. With two callers at once,
  // one exchange succeeds and the other deletes its own copy, which no reader has seen.
  if (!registered_handle.compare_exchange_strong(expected, fresh)) delete fresh;
}

const ResourceLookup* app_handle() {
  return registered_handle.load();
}

records::PiRuntimeHealth ResolvedPiRuntime::health() const {
  records::PiRuntimeHealth health;
  health.source = source;
  health.mode = mode;
  health.status = "healthy";
  health.resolved_path = executable_path.string();
  if (package_dir) health.package_dir = package_dir->string();
  health.agent_dir = agent_dir.string();
  health.version = version;
  health.built_at = built_at;
  if (manifest_path) health.manifest_path = manifest_path->string();
  return health;
}

// Copies only the details that were given. The mode is "packaged" for each source, including
// "system" and "override", so `source` is what tells the failures apart.
records::PiRuntimeHealth runtime_error(std::string_view source, std::string_view error_kind, std::string message,
                                       const RuntimeErrorDetails& details) {
  records::PiRuntimeHealth health;
  health.source = std::string(source);
  health.mode = "packaged";
  health.status = "runtime_error";
  if (details.resolved_path) health.resolved_path = details.resolved_path->string();
  if (details.agent_dir) health.agent_dir = details.agent_dir->string();
  health.version = details.version;
  if (details.manifest_path) health.manifest_path = details.manifest_path->string();
  health.error_kind = std::string(error_kind);
  health.error_message = std::move(message);
  return health;
}

std::optional<fs::path> user_temp_dir() {
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (ec) return std::nullopt;
  const fs::path dir = temp / ("tessellar-" + std::to_string(::geteuid()));
  struct stat st {};
  // lstat does not follow a symbolic link, so a link planted under this name fails the directory
  // test below. The second lstat fills `st` for a folder that was just made.
  if (::lstat(dir.c_str(), &st) != 0 && (::mkdir(dir.c_str(), 0700) != 0 || ::lstat(dir.c_str(), &st) != 0)) {
    return std::nullopt;
  }
  // A folder someone else made, or opened to others, could hold what nobody checked.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return std::nullopt;
  return dir;
}

std::optional<fs::path> legacy_pi_agent_dir() {
  // The qualified name matters: unqualified, the call would come back to this function and recurse
  // without end.
  auto dir = core::legacy_pi_agent_dir();
  if (!dir || !exists_at(*dir)) return std::nullopt;
  return *dir;
}

// Any one of the three execute bits is enough; whether this very user may run the file is not
// tested.
bool is_executable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && runnable_mode(st);
}

core::Outcome<std::string> sha256_for_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::failure("Unable to read " + path.string() + ": " + std::strerror(errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return core::failure("Unable to read " + path.string() + ": SHA-256 is unavailable");
  }
  std::string buffer(1 << 16, '\0');
  // The last read usually comes up short and sets the fail state, yet its bytes still count. A
  // file of 100000 bytes arrives as 65536 and then 34464. An empty file yields the digest of no
  // data.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = in.gcount();
    if (got > 0) EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(got));
  }
  // Reaching the end also sets the fail bit, so only the bad bit tells a real read error from a
  // normal finish.
  if (in.bad()) return core::failure("Unable to read " + path.string() + ": " + std::strerror(errno));
  return hex_digest(ctx.get());
}

std::expected<ResolvedPiRuntime, records::PiRuntimeHealth> resolve_bundled_runtime(const fs::path& agent_dir) {
  std::optional<fs::path> root;
  // A root from the environment wins over the registered lookup and is not tested here; a wrong
  // one shows up as a missing manifest in the validation.
  if (auto configured = platform::env_text("TESSELLAR_BUNDLED_PI_RUNTIME_ROOT")) {
    root = fs::path(*configured);
  } else if (const ResourceLookup* handle = app_handle()) {
    if (auto found = (*handle)("pi-runtime")) root = *found;
  }
  if (!root) {
    return std::unexpected(runtime_error("bundled", "bundled_runtime_missing",
                                         "Packaged Tessellar could not resolve the bundled Pi runtime resource "
                                         "directory.",
                                         {std::nullopt, std::nullopt, agent_dir, std::nullopt}));
  }

  const std::string key = "packaged:" + root->string();
  // The cache keeps what the root's validation found; the agent directory is always the caller's own.
  auto with_agent_dir = [&](Outcome outcome) {
    if (outcome) {
      outcome->agent_dir = agent_dir;
    } else {
      outcome.error().agent_dir = agent_dir.string();
    }
    return outcome;
  };
  RuntimeCache& cache = runtime_cache();
  {
    std::unique_lock lock(cache.mutex);
    // The predicate is tested under the lock, so a validation that has already finished is not
    // waited for, and a wake-up meant for another root goes back to waiting.
    cache.validated.wait(lock, [&] { return !cache.validating.contains(key); });
    if (auto it = cache.outcomes.find(key); it != cache.outcomes.end()) return with_agent_dir(it->second);
    // Claimed under the same lock as the lookup above, so two callers cannot both miss the cache
    // and start validating one root. If a validation ends by an exception no outcome is stored,
    // and one of the waiters claims the key next.
    cache.validating.insert(key);
  }
  // Released however the validation ends, so that no waiter is left behind.
  struct Validating {
    RuntimeCache& cache;
    const std::string& key;
    ~Validating() {
      {
        std::lock_guard lock(cache.mutex);
        cache.validating.erase(key);
      }
      // Waiters for different roots share this one condition variable, so waking a single one
      // might pick a thread whose root is still being checked.
      cache.validated.notify_all();
    }
  } validating{cache, key};
  // Runs without the mutex, so callers asking for another root are not held up by the hashing.
  Outcome outcome = validate_bundled_root(*root, agent_dir);
  {
    std::lock_guard lock(cache.mutex);
    // Stored before the guard's destructor releases the key, so woken waiters find the outcome.
    // The inner scope ends the lock first, because the destructor takes the same mutex, which is
    // not recursive.
    cache.outcomes.insert_or_assign(key, outcome);
  }
  return outcome;
}

// Storage comes first even when an override is set, so a storage failure is reported ahead of a
// bad override.
std::expected<ResolvedPiRuntime, records::PiRuntimeHealth> resolve_pi_runtime_internal() {
  auto agent_dir = prepare_storage();
  if (!agent_dir) return std::unexpected(agent_dir.error());

  // The environment may hold any bytes; an override that is not UTF-8 text counts as unset.
  if (auto value = platform::env_text("TESSELLAR_PI_EXECUTABLE");
      value && json::valid_utf8(value->data(), value->data() + value->size())) {
    const fs::path named(*value);
    std::size_t components = 0;
    for (const auto& part : named) {
      (void)part;
      ++components;
    }
    std::optional<fs::path> found;
    // A bare name such as "pi" has one component and is searched for on PATH. "./pi" and "bin/pi"
    // have two and are taken as paths, relative to the working directory.
    if (components > 1 || named.is_absolute()) {
      if (exists_at(named)) found = named;
    } else {
      found = find_on_path(*value);
    }
    // A bad override ends the resolution instead of falling back to the packaged runtime, so the
    // user learns that the setting has no effect.
    if (!found) {
      return std::unexpected(
          runtime_error("override", "override_not_found",
                        "The TESSELLAR_PI_EXECUTABLE override points to a missing Pi executable: " + *value,
                        {std::nullopt, std::nullopt, *agent_dir, std::nullopt}));
    }
    // An override has no manifest, so version, build time, package directory and manifest path
    // stay unset, and readers have to allow for that.
    ResolvedPiRuntime runtime;
    runtime.source = "override";
    runtime.mode = "packaged";
    runtime.executable_path = *found;
    runtime.agent_dir = *agent_dir;
    return runtime;
  }
  return resolve_bundled_runtime(*agent_dir);
}

core::Outcome<ResolvedPiRuntime> resolve_pi_runtime() {
  auto resolved = resolve_pi_runtime_internal();
  // Reduces the health record to its message; callers that need the error kind or the paths use
  // the internal variant.
  if (!resolved) return core::failure(resolved.error().error_message.value_or("Pi runtime is unavailable"));
  return std::move(*resolved);
}

// Resolves afresh on each call, storage preparation included; for a packaged root only the
// validation comes from the cache.
records::PiRuntimeHealth current_pi_runtime_health() {
  auto resolved = resolve_pi_runtime_internal();
  if (!resolved) return resolved.error();
  return resolved->health();
}

}  // namespace tessellar::pi
