/*
 * Finds out which models Pi offers by building a scratch project with a tiny transcript, starting
 * Pi on it and sending one request over the RPC functions. Above that query,
 * resolve_available_models_with_query_and_bun reads the package lists from the managed and legacy
 * settings and weighs them against a Bun status its caller has already worked out. When managed
 * packages are configured but Bun is missing, it runs the query against a temporary agent
 * directory whose settings lack those packages. The query is passed in as a function taking an
 * agent directory, so the decision logic does not depend on a real Pi process. Nothing is shared
 * between calls except the file system.
 */
#include "pi/pi_models.hpp"

#include <spdlog/spdlog.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <system_error>

#include "core/ids.hpp"
#include "core/tessellar_paths.hpp"
#include "core/text.hpp"
#include "json/tree_text.hpp"
#include "pi/pi_agent_files.hpp"
#include "platform/encoding.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/process_tree.hpp"

namespace tessellar::pi {
namespace fs = std::filesystem;

namespace {

// Used both as the replacement text in summarize_model_discovery_error and as the start of the
// blocking messages below. Its lower-cased form contains the last marker in that function's list,
// so summarizing an already summarized error gives the same text again. Rewording it means
// rewording that marker too.
constexpr std::string_view bun_harness_text =
    "Harness could not load package-based model sources because Bun is not available on PATH used for Tessellar "
    "subprocesses. Install Bun or remove those package sources in Settings → Harness.";
constexpr const char* package_sources_target = "tessellar::services::pi_package_sources";

std::string uuid_v4() {
  return core::hyphenated_uuid(core::generate_uuid_hex());
}

}  // namespace

// Writes two JSON lines, the session header first and the title second, and returns the path. The
// file stays on disk, so the caller must put sessions_dir somewhere that gets cleaned up, as the
// model query does with its scratch folder.
core::Outcome<fs::path> create_throwaway_session_file(const fs::path& cwd, const fs::path& sessions_dir,
                                                      std::string_view title) {
  std::error_code ec;
  fs::create_directories(sessions_dir, ec);
  if (ec) return core::failure("Unable to create session directory " + sessions_dir.string() + ": " + ec.message());
  const std::string id = uuid_v4();
  const std::string now = core::now_iso();
  // Only the file name gets the altered timestamp: a time part of 03:04:05.678 turns into
  // 03-04-05-678, while both JSON lines keep the original form. The full id after it keeps two
  // files created at the same instant apart.
  std::string name = now;
  std::replace(name.begin(), name.end(), ':', '-');
  std::replace(name.begin(), name.end(), '.', '-');
  const fs::path file = sessions_dir / (name + "_" + id + ".jsonl");
  nlohmann::json header = {{"cwd", cwd.string()}, {"id", id}, {"timestamp", now}, {"type", "session"}, {"version", 3}};
  nlohmann::json info = {{"id", uuid_v4().substr(0, 8)},
                         {"name", std::string(title)},
                         {"parentId", nullptr},
                         {"timestamp", now},
                         {"type", "session_info"}};
  // An indent of -1 keeps each value on a single line, which the line-based format depends on. The
  // replace handler swaps invalid UTF-8 from a path or title for a replacement character, where
  // the default handler would throw.
  const auto dump = [](const nlohmann::json& v) {
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  };
  if (auto written = platform::atomic_write_file(file, dump(header) + dump(info)); !written) {
    return core::failure("Unable to create session file " + file.string() + ": " + written.error().cause);
  }
  return file;
}

// Recognizes the various ways a missing Bun shows up in error text and turns them into one
// instruction for the user. Text without a known marker comes back trimmed but otherwise
// unchanged.
std::string summarize_model_discovery_error(std::string_view error) {
  const std::string lower = core::ascii_lower(error);
  // The markers are compared with lower-cased text, so a new one must be written in lower case or
  // it can never match.
  for (const char* marker :
       {"bun pm bin -g", "executable not found in $path: \"bun\"", "failed to run bun", "resolvepackagesources",
        "package-based model sources because bun is not available on path"}) {
    if (lower.find(marker) != std::string::npos) return std::string(bun_harness_text);
  }
  return std::string(core::trim_ascii_white_space(error));
}

core::Outcome<std::vector<records::SessionModel>> list_available_models_with_executable_and_agent_dir(
    const fs::path& agent_dir, std::chrono::milliseconds timeout) {
  // Checked first so that an unresolvable runtime fails before anything is created on disk. The
  // value is dropped because build_rpc_command resolves the runtime again for itself.
  TESSELLAR_TRY(resolve_pi_runtime());
  std::error_code ec;
  const fs::path dir = platform::run_scratch_folder() / ("tessellar-models-" + uuid_v4());
  fs::create_directories(dir, ec);
  if (ec) return core::failure("Unable to create temporary model query directory: " + ec.message());
  // Must live until the function returns: the child process uses this directory as its project and
  // session store, and the later error returns rely on the guard for removal.
  const platform::TempFolder cleanup(dir);
  const fs::path project = dir / "project";
  fs::create_directories(project, ec);
  if (ec) return core::failure("Unable to create temporary model query project directory: " + ec.message());
  const fs::path sessions = dir / "sessions";
  fs::create_directories(sessions, ec);
  if (ec) return core::failure("Unable to create temporary model query session directory: " + ec.message());
  auto transcript = TESSELLAR_TRY(create_throwaway_session_file(project, sessions, "Model query"));

  auto command = build_rpc_command(project, sessions, transcript, agent_dir);
  if (!command) return core::failure(command.error().code, summarize_model_discovery_error(command.error().text));
  // The id and command name here have to match those given to require_successful_response below,
  // which looks the answer up by id. On failure the error code is passed on and only the text is
  // rewritten.
  auto output = run_rpc_query_process({{"get-models-1", "get_available_models", {}}}, *command, timeout);
  if (!output) return core::failure(output.error().code, summarize_model_discovery_error(output.error().text));
  auto response = require_successful_response(*output, "get-models-1", "get_available_models");
  if (!response) return core::failure(response.error().code, summarize_model_discovery_error(response.error().text));

  // A successful answer without a data object or a models array gives an empty list, not an error,
  // and entries without a string id and provider are skipped. The package-free probe treats such
  // an empty list as blocked.
  std::vector<records::SessionModel> models;
  const auto& value = response->get();
  auto data = value.find("data");
  if (data != value.end() && data->is_object()) {
    auto list = data->find("models");
    if (list != data->end() && list->is_array()) {
      for (const auto& element : *list) {
        if (auto model = parse_model_summary(json::JsonValue(element))) models.push_back(std::move(*model));
      }
    }
  }
  return models;
}

// A runtime that cannot be resolved is not an error here; the search goes on without one and
// relies on the login shell's PATH or the process's own.
records::PiBunStatus detect_bun() {
  std::optional<ResolvedPiRuntime> runtime;
  if (auto resolved = resolve_pi_runtime()) runtime = std::move(*resolved);
  return detect_bun_with(runtime, resolve_user_shell_path());
}

records::PiBunStatus detect_bun_with(const std::optional<ResolvedPiRuntime>& runtime,
                                     const std::optional<std::string>& login_path) {
  // The sources are tried in order of closeness to what a Pi subprocess will see: the effective
  // subprocess PATH, then the login shell's, then this process's. They are alternatives and are
  // never merged.
  std::optional<std::string> search = effective_subprocess_path_from(runtime, login_path);
  if (!search) search = login_path;
  if (!search) search = platform::env_text("PATH").value_or("");
  records::PiBunStatus status;
  std::size_t start = 0;
  // The comparison is <= so that a trailing colon is handled: for "/a:" the second round starts at
  // 3, which equals the size, and substr yields an empty part that is skipped. For "/a:/b" the
  // parts are "/a" and "/b", and the missing second colon ends the loop.
  while (start <= search->size()) {
    const auto end = search->find(':', start);
    const std::string dir = search->substr(start, end == std::string::npos ? std::string::npos : end - start);
    const fs::path candidate = fs::path(dir) / "bun";
    std::error_code ec;
    // Without the empty check, an empty PATH part would turn into the relative path "bun" and
    // match a file in the current directory. The error_code overload makes an unreadable directory
    // count as no match, so the search moves on.
    if (!dir.empty() && fs::is_regular_file(candidate, ec)) {
      status.available = true;
      status.path = candidate.string();
      // Only the wording depends on this. The paths are compared as written, so the bundled Bun
      // reached through a differently spelled directory gets the plain message.
      const bool packaged = runtime && runtime->bun_path && fs::path(*runtime->bun_path) == candidate;
      status.message = packaged ? "Bundled Bun is available at " + candidate.string() +
                                      " and Tessellar will use it for Pi subprocesses."
                                : "Bun is available at " + candidate.string() + ".";
      return status;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  status.message = "Bun is not available on the PATH Tessellar uses for runtime subprocesses.";
  return status;
}

// Appends at most one entry for a settings file. A missing file, a root that is not an object and
// a missing or unusable package list all succeed without adding anything; only a file that cannot
// be read or parsed is a failure, and sources is then unchanged.
core::Outcome<void> maybe_push_packages_entry(std::vector<records::PiPackageSourceEntry>& sources,
                                              const fs::path& settings_path, std::string_view kind,
                                              std::string_view scope, bool active) {
  if (!platform::path_exists(settings_path)) return {};
  auto text = platform::read_file(settings_path);
  if (!text) return core::failure("Unable to read " + settings_path.string() + ": " + text.error().cause);
  nlohmann::json value;
  try {
    value = json::parse_tree(*text);
  } catch (const nlohmann::json::exception& error) {
    return core::failure("Unable to parse " + settings_path.string() + ": " + error.what());
  }
  if (!value.is_object()) return {};
  auto packages = value.find("packages");
  if (packages == value.end() || !packages->is_array()) return {};
  std::vector<std::string> entries;
  std::set<std::string> seen;
  for (const auto& element : *packages) {
    if (!element.is_string()) continue;
    // Trimming comes before the duplicate check, so [" a ", "a", "", 3, "b"] gives "a" and "b".
    // The set only detects repeats; the vector keeps the order of the settings file.
    std::string entry(core::trim_ascii_white_space(element.get<std::string>()));
    if (entry.empty() || !seen.insert(entry).second) continue;
    entries.push_back(std::move(entry));
  }
  if (entries.empty()) return {};
  sources.push_back({std::string(kind), std::string(scope), settings_path.string(), std::move(entries), active});
  return {};
}

core::Outcome<void> copy_if_exists(const fs::path& source, const fs::path& target) {
  if (!platform::path_exists(source)) return {};
  // The copy may hold credentials: owner-only, like the managed files.
  if (auto copied = copy_restricted_file(source, target); !copied) {
    return core::with_context(copied.error(), "Unable to copy " + source.string() + " to " + target.string());
  }
  return {};
}

// Starts with a space so that it can be appended straight to a finished sentence, and is empty
// when there are no sources. Two sources s1 with a and b, and s2 with c, give " Detected sources:
// s1 [a, b]; s2 [c]."
std::string format_active_source_sentence(const std::vector<records::PiPackageSourceEntry>& sources) {
  if (sources.empty()) return {};
  std::string sentence = " Detected source";
  if (sources.size() != 1) sentence += "s";
  sentence += ": ";
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (i > 0) sentence += "; ";
    sentence += sources[i].source_path + " [";
    for (std::size_t k = 0; k < sources[i].entries.size(); ++k) {
      if (k > 0) sentence += ", ";
      sentence += sources[i].entries[k];
    }
    sentence += "]";
  }
  return sentence + ".";
}

core::Outcome<PiAvailableModelsProbe> resolve_available_models_with_query_and_bun(const ModelQuery& query,
                                                                                  const records::PiBunStatus& bun) {
  auto root = TESSELLAR_TRY(core::default_tessellar_root());
  const PiAgentPaths managed = pi_agent_paths_for(core::pi_agent_dir(root));

  std::vector<records::PiPackageSourceEntry> sources;
  // Managed settings count as active and legacy ones as inactive. Legacy sources never influence
  // which way the query is run, yet a legacy file that cannot be parsed still fails the whole
  // call.
  TESSELLAR_TRY(
      maybe_push_packages_entry(sources, managed.settings_path, "runtime_settings_packages", "runtime_owned", true));
  if (auto legacy = legacy_pi_agent_dir()) {
    TESSELLAR_TRY(
        maybe_push_packages_entry(sources, *legacy / "settings.json", "legacy_settings_packages", "legacy", false));
  }
  std::vector<records::PiPackageSourceEntry> active;
  for (const auto& source : sources) {
    if (source.active) active.push_back(source);
  }

  PiAvailableModelsProbe probe;
  probe.diagnostics.bun = bun;
  probe.diagnostics.sources = sources;
  const std::string sentence = format_active_source_sentence(active);

  // The direct query suits two cases: no active packages, where Bun does not matter, or packages
  // with Bun present. A failed query here is returned as a failure, unlike in the fallback below,
  // which reports it through the diagnostics.
  if (active.empty() || bun.available) {
    if (active.empty()) {
      probe.diagnostics.message =
          sources.empty() ? "No package-based Pi sources were detected in Tessellar-managed or legacy Pi settings."
                          : "Package-based Pi sources were detected only in legacy Pi settings, so Tessellar is not "
                            "using them for current model discovery.";
    } else {
      probe.diagnostics.message =
          "Package-based Pi sources are configured in Tessellar-managed settings and Bun is "
          "available" +
          (bun.path ? " at " + *bun.path : std::string()) + "." + sentence;
    }
    auto models = TESSELLAR_TRY(query(managed.agent_dir));
    probe.models = std::move(models);
    return probe;
  }

  // Managed packages need Bun, which is missing: would the models load without them?
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::error_code ec;
  const fs::path dir = platform::run_scratch_folder() / ("tessellar-package-free-agent-" + std::to_string(::getpid()) +
                                                         "-" + std::to_string(nanos < 0 ? 0 : nanos));
  // Removed on every path: the copy holds the operator's credentials.
  const platform::TempFolder cleanup(dir);
  fs::create_directories(dir, ec);
  // Access is narrowed to the owner before the credential files are copied in. The check on ec
  // keeps a creation error from being overwritten by the result of the permission call.
  if (!ec) fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) {
    return core::failure("Unable to create temporary package-free Pi agent directory " + dir.string() + ": " +
                         ec.message());
  }
  TESSELLAR_TRY(copy_if_exists(managed.auth_path, dir / "auth.json"));
  TESSELLAR_TRY(copy_if_exists(managed.models_path, dir / "models.json"));
  if (platform::path_exists(managed.settings_path)) {
    auto text = platform::read_file(managed.settings_path);
    if (!text) {
      return core::failure("Unable to read " + managed.settings_path.string() + ": " + text.error().cause);
    }
    nlohmann::json settings;
    try {
      settings = json::parse_tree(*text);
    } catch (const nlohmann::json::exception& error) {
      return core::failure("Unable to parse " + managed.settings_path.string() + ": " + error.what());
    }
    // Only the package list is dropped, so the fallback runs under the operator's other settings.
    // The type check is needed because erasing by key throws on a JSON value that is not an
    // object.
    if (settings.is_object()) settings.erase("packages");
    const fs::path filtered = dir / "settings.json";
    if (auto written =
            platform::atomic_write_file(filtered, settings.dump(2), fs::perms::owner_read | fs::perms::owner_write);
        !written) {
      return core::failure("Unable to write " + filtered.string() + ": " + written.error().cause);
    }
  }

  // From here the outcome is a success whatever the query returns. Callers have to read
  // diagnostics.blocking to tell a failed or empty fallback from a usable model list.
  auto models = query(dir);
  probe.models.clear();
  probe.diagnostics.package_free_probe_succeeded = false;
  probe.diagnostics.package_free_model_count = 0;
  if (!models) {
    probe.diagnostics.blocking = true;
    probe.diagnostics.message =
        std::string(bun_harness_text) + " Package-free fallback also failed: " + models.error().text + "." + sentence;
    spdlog::warn(
        "[{}] Bun is unavailable and the package-free Pi model probe also failed source_count={} "
        "fallback_error={}",
        package_sources_target, active.size(), models.error());
  } else if (models->empty()) {
    probe.diagnostics.blocking = true;
    probe.diagnostics.message = std::string(bun_harness_text) + sentence;
    spdlog::warn(
        "[{}] Bun is unavailable and Tessellar-managed package sources blocked Pi model discovery "
        "source_count={}",
        package_sources_target, active.size());
  } else {
    // Taken before the list is moved into the probe at the end of this branch, because the message
    // and the log line still need the number.
    const std::size_t count = models->size();
    probe.diagnostics.package_free_probe_succeeded = true;
    probe.diagnostics.package_free_model_count = count;
    probe.diagnostics.message =
        "Package-based Pi sources were detected in Tessellar-managed settings, but Tessellar still loaded " +
        std::to_string(count) + " package-free model" + (count == 1 ? "" : "s") +
        " after ignoring those sources because Bun is unavailable. Review Settings → Harness to remove stale package "
        "entries or install Bun for package-based sources." +
        sentence;
    spdlog::warn(
        "[{}] package-free Pi model probe succeeded after Bun was unavailable for Tessellar-managed package "
        "sources source_count={} model_count={}",
        package_sources_target, active.size(), count);
    probe.models = std::move(*models);
  }
  return probe;
}

}  // namespace tessellar::pi
