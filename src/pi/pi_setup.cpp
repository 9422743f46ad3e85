#include "pi/pi_setup.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include "core/tessellar_paths.hpp"
#include "core/text.hpp"
#include "harness_settings/harness_settings.hpp"
#include "json/tree_text.hpp"
#include "pi/pi_agent_files.hpp"
#include "pi/pi_environment.hpp"
#include "pi/pi_models.hpp"
#include "pi/pi_runtime.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"

namespace tessellar::pi {
namespace fs = std::filesystem;

namespace {

const records::PiProviderAuthMethodSummary browser{"browser_oauth", "Browser sign-in", "browser", true};
const records::PiProviderAuthMethodSummary device{"device_code", "Device code auth", "device_code", true};

const std::vector<ProviderCatalogEntry>& catalog() {
  static const std::vector<ProviderCatalogEntry> entries = {
      {"anthropic", "Anthropic", {"api_key", "oauth"}, browser, true},
      {"openai", "OpenAI", {"api_key"}, std::nullopt, false},
      {"openai-codex", "OpenAI Codex", {"oauth"}, browser, true},
      {"github-copilot", "GitHub Copilot", {"oauth"}, device, false},
      {"google", "Google", {"api_key"}, std::nullopt, false},
      {"google-gemini-cli", "Google Gemini CLI", {"oauth"}, browser, true},
      {"google-antigravity", "Google Antigravity", {"oauth"}, browser, true},
  };
  return entries;
}

records::PiSetupIssue issue(std::string code, std::string message) {
  records::PiSetupIssue out;
  out.code = std::move(code);
  out.message = std::move(message);
  return out;
}

}  // namespace

const ProviderCatalogEntry* provider_catalog_entry(std::string_view provider_id) {
  for (const auto& entry : catalog()) {
    if (entry.id == provider_id) return &entry;
  }
  return nullptr;
}

std::vector<std::string> auth_modes_for_provider(std::string_view provider_id) {
  if (const auto* entry = provider_catalog_entry(provider_id)) {
    return {entry->auth_modes.begin(), entry->auth_modes.end()};
  }
  return {"api_key"};
}

std::string display_name_for_provider(std::string_view provider_id) {
  if (const auto* entry = provider_catalog_entry(provider_id)) return std::string(entry->name);
  std::string out;
  std::size_t start = 0;
  while (start <= provider_id.size()) {
    const auto end = provider_id.find_first_of("-_", start);
    std::string piece(provider_id.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (!piece.empty()) {
      if (piece[0] >= 'a' && piece[0] <= 'z') piece[0] = static_cast<char>(piece[0] - 'a' + 'A');
      if (!out.empty()) out += ' ';
      out += piece;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

core::Outcome<records::PiSetupState> get_pi_setup_state_with(const DiscoveryStep& discover) {
  auto paths = TESSELLAR_TRY(tessellar_pi_paths());
  auto preview = TESSELLAR_TRY(preview_legacy_import());
  auto root = TESSELLAR_TRY(core::default_tessellar_root());
  auto metadata = TESSELLAR_TRY(harness::get_pi_setup_metadata_in(root));

  records::PiSetupState state;
  const std::string auth_text = paths.auth_path.string();
  const std::string models_text = paths.models_path.string();
  const std::string settings_text = paths.settings_path.string();

  nlohmann::json auth = nlohmann::json::object();
  if (auto parsed = parse_json_object(paths.auth_path); !parsed) {
    state.issues.push_back(issue("auth_json_invalid", parsed.error().text));
  } else if (*parsed) {
    auth = (*parsed)->get();
  }
  std::optional<nlohmann::json> models_json;
  if (auto parsed = parse_json_object(paths.models_path); !parsed) {
    state.issues.push_back(issue("models_json_invalid", parsed.error().text));
  } else if (*parsed) {
    models_json = (*parsed)->get();
  }
  std::set<std::string> oauth_providers;
  for (const auto& [name, value] : auth.items()) {
    if (value.is_object() && value.value("type", nlohmann::json()) == "oauth") oauth_providers.insert(name);
  }

  const bool settings_exists = platform::path_exists(paths.settings_path);
  const bool models_exists = platform::path_exists(paths.models_path);
  const bool auth_exists = platform::path_exists(paths.auth_path);

  auto discovered = discover();
  if (!discovered) {
    const std::string& error = discovered.error().text;
    if (!settings_exists && !models_exists) {
      state.warnings.push_back(issue("no_available_models", "No Pi models are currently available: " + error));
    } else {
      const std::string lower = core::ascii_lower(error);
      std::string code = "model_discovery_failed";
      if (lower.find("unable to parse") != std::string::npos ||
          lower.find("must contain a top-level json object") != std::string::npos ||
          lower.find("unable to read") != std::string::npos) {
        if (error.find(settings_text) != std::string::npos) {
          code = "settings_json_invalid";
        } else if (error.find(models_text) != std::string::npos) {
          code = "models_json_invalid";
        }
      }
      if (code == "model_discovery_failed") {
        state.issues.push_back(issue(code, "Pi model discovery failed: " + error +
                                               ". Open Settings → Harness for details before running Pi-backed work."));
      } else {
        auto found = issue(code, error);
        found.source_path = code == "settings_json_invalid" ? settings_text : models_text;
        state.issues.push_back(std::move(found));
      }
    }
    state.package_diagnostics = {};
  } else {
    state.available_models = discovered->models;
    state.package_diagnostics = discovered->diagnostics;
    if (state.issues.empty() && state.package_diagnostics.blocking) {
      auto blocked = issue("package_sources_require_bun", state.package_diagnostics.message);
      for (const auto& source : state.package_diagnostics.sources) {
        if (!source.active) continue;
        blocked.source_kind = source.source_kind;
        blocked.source_path = source.source_path;
        blocked.source_entries = source.entries;
        break;
      }
      state.issues.push_back(std::move(blocked));
    }
  }
  if (state.issues.empty() && state.available_models.empty()) {
    state.warnings.push_back(issue("no_available_models",
                                   "No Pi models are configured yet. Connect a provider or import an existing Pi "
                                   "setup in Settings → Harness."));
  }

  std::set<std::string> provider_ids;
  for (const auto& entry : catalog()) provider_ids.insert(std::string(entry.id));
  for (const auto& [name, value] : auth.items()) provider_ids.insert(name);
  for (const auto& model : state.available_models) provider_ids.insert(model.provider);
  if (models_json) {
    auto providers = models_json->find("providers");
    if (providers != models_json->end() && providers->is_object()) {
      for (const auto& [name, value] : providers->items()) provider_ids.insert(name);
    }
  }
  for (const auto& id : provider_ids) {
    records::PiProviderSetupSummary summary;
    summary.id = id;
    summary.name = display_name_for_provider(id);
    summary.auth_modes = auth_modes_for_provider(id);
    summary.connected = auth.contains(id);
    summary.using_oauth = oauth_providers.contains(id);
    for (const auto& model : state.available_models) {
      if (model.provider == id) ++summary.model_count;
    }
    if (const auto* entry = provider_catalog_entry(id)) {
      summary.uses_callback_server = entry->uses_callback_server;
      if (entry->oauth_method) summary.oauth_methods = std::vector{*entry->oauth_method};
    }
    state.available_providers.push_back(std::move(summary));
  }

  if (!state.issues.empty()) {
    state.status = "invalid";
  } else if (!state.available_models.empty()) {
    state.status = "ready";
  } else if (!auth_exists && !models_exists && !settings_exists && !metadata.imported_at &&
             !metadata.dismissed_legacy_import_at && preview.can_import) {
    state.status = "legacy_import_available";
  } else {
    state.status = "needs_setup";
  }
  state.agent_dir = paths.agent_dir.string();
  state.auth_path = auth_text;
  state.models_path = models_text;
  state.settings_path = settings_text;
  state.legacy_agent_dir = preview.legacy_agent_dir;
  state.import_state.can_import_legacy = preview.can_import;
  state.import_state.imported_at = metadata.imported_at;
  state.import_state.dismissed_at = metadata.dismissed_legacy_import_at;
  return state;
}

core::Outcome<records::PiSetupState> get_pi_setup_state() {
  return get_pi_setup_state_with(
      [] { return discover_once_per_inputs([] { return resolve_available_models_with_package_diagnostics(); }); });
}

core::Outcome<records::PiSetupState> require_pi_setup_ready_with(const DiscoveryStep& discover) {
  auto state = get_pi_setup_state_with(discover);
  if (!state) return state;
  if (state->status == "ready") return state;
  if (!state->issues.empty()) {
    const auto& first = state->issues.front();
    if (first.code == "auth_json_invalid") {
      return core::failure(core::FailureCode::invalid, "Pi auth is invalid. Fix " + state->auth_path +
                                                           " in Settings → Harness before running Pi-backed work.");
    }
    if (first.code == "models_json_invalid") {
      return core::failure(core::FailureCode::invalid, "Pi models are invalid. Fix " + state->models_path +
                                                           " in Settings → Harness before running Pi-backed work.");
    }
    if (first.code == "settings_json_invalid") {
      return core::failure(core::FailureCode::invalid, "Pi settings are invalid. Fix " + state->settings_path +
                                                           " in Settings → Harness before running Pi-backed work.");
    }
    return core::failure(first.message);
  }
  if (state->status == "legacy_import_available") {
    return core::failure(
        core::FailureCode::invalid,
        "Import your existing ~/.pi/agent setup or connect a provider in Settings → Harness before running Pi-backed "
        "work.");
  }
  return core::failure(
      core::FailureCode::invalid,
      "No Pi models are configured yet. Connect a provider or import an existing Pi setup in Settings → Harness before "
      "running Pi-backed work.");
}

namespace {

// Pi's agent settings without what a session's own toggles rewrite there (the default model and thinking level, auto
// compaction and retry) and in Pi's own layout: none of it changes which models Pi lists, and the first session of
// every setup rewrites the file, which would make the next session's gate start another probe. A file that does not
// parse stays as it is.
std::string agent_settings_for_discovery(const std::string& text) {
  auto value = json::parse_tree_or_discarded(text);
  if (!value.is_object()) return text;
  for (const char* key : {"defaultProvider", "defaultModel", "defaultThinkingLevel"}) value.erase(key);
  for (const char* group : {"compaction", "retry"}) {
    auto it = value.find(group);
    if (it == value.end() || !it->is_object()) continue;
    it->erase("enabled");
    if (it->empty()) value.erase(it);
  }
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Credentials that hold nothing read as no file.
std::string auth_for_discovery(const std::string& text) {
  auto value = json::parse_tree_or_discarded(text);
  return value.is_object() && value.empty() ? "{}" : text;
}

// Everything the discovery probe reads, as one text: a change anywhere gives another text.
std::string setup_discovery_inputs() {
  std::string key;
  auto add = [&key](std::string_view part) {
    key += std::to_string(part.size());
    key += ':';
    key += part;
  };
  auto add_file = [&add](const fs::path& path, std::string (*normalise)(const std::string&) = nullptr,
                         std::string_view absent = "<none>") {
    add(path.string());
    auto text = platform::read_file(path);
    add(!text ? absent : normalise ? normalise(*text) : *text);
  };
  add(platform::env_text("PATH").value_or(""));
  std::optional<ResolvedPiRuntime> runtime;
  if (auto resolved = resolve_pi_runtime()) {
    runtime = std::move(*resolved);
    add(runtime->executable_path.string());
    std::error_code ec;
    const auto written = fs::last_write_time(runtime->executable_path, ec);
    add(ec ? "" : std::to_string(written.time_since_epoch().count()));
    add(runtime->version.value_or(""));
  } else {
    add(resolved.error().text);
  }
  // Pi runs in the login shell's environment (its PATH, its providers' keys), and Bun is looked up on that PATH: a
  // changed profile, or Bun installed into a folder already on it, gives another answer.
  std::optional<std::string> login_path;
  if (auto login = resolve_user_shell_environment()) {
    // What changes with every shell and means nothing to Pi stays out, or nothing would ever be kept.
    static const std::set<std::string, std::less<>> per_shell{"_",      "SHLVL",         "PWD",
                                                              "OLDPWD", "SSH_AGENT_PID", "SSH_AUTH_SOCK"};
    for (const auto& [name, value] : *login) {
      if (!per_shell.contains(name)) add(name + "=" + value);
    }
    if (auto it = login->find("PATH"); it != login->end()) login_path = it->second;
  } else {
    add("<no login environment>");
  }
  add(detect_bun_with(runtime, login_path).path.value_or("<no bun>"));
  if (auto root = core::default_tessellar_root()) {
    const PiAgentPaths managed = pi_agent_paths_for(core::pi_agent_dir(*root));
    // Pi writes an empty credentials file on its first run, which holds what no file did: the first probe of a
    // fresh setup would otherwise make the next ask start another.
    add_file(managed.auth_path, auth_for_discovery, "{}");
    add_file(managed.models_path);
    add_file(managed.settings_path, agent_settings_for_discovery);
    add_file(*root / "settings.json");
  }
  if (auto legacy = legacy_pi_agent_dir()) add_file(*legacy / "settings.json");
  return key;
}

}  // namespace

// One answer kept for the inputs it was read under. The read runs under the lock, so callers that come together
// wait for one probe instead of each starting their own Pi process. A failed read (no model configured yet, a Pi that
// did not answer) is kept a short while only: the shell asks every few seconds, and each ask would start a Pi.
template <typename T>
core::Outcome<T> read_once_per_inputs(const std::function<core::Outcome<T>()>& read) {
  using Clock = std::chrono::steady_clock;
  struct Kept {
    std::string inputs;
    core::Outcome<T> value;
    Clock::time_point at;
  };
  static std::mutex mutex;
  static std::optional<Kept> kept;
  std::lock_guard lock(mutex);
  std::string inputs = setup_discovery_inputs();
  if (kept && kept->inputs == inputs && (kept->value || Clock::now() - kept->at < failed_discovery_reuse)) {
    return kept->value;
  }
  auto value = read();
  kept = Kept{std::move(inputs), value, Clock::now()};
  return value;
}

core::Outcome<PiAvailableModelsProbe> discover_once_per_inputs(const DiscoveryStep& discover) {
  return read_once_per_inputs<PiAvailableModelsProbe>(discover);
}

core::Outcome<std::vector<records::SessionModel>> models_once_per_inputs(const ModelListStep& list) {
  return read_once_per_inputs<std::vector<records::SessionModel>>(list);
}

core::Outcome<std::vector<records::SessionModel>> managed_models_once_per_inputs() {
  const fs::path agent_dir = core::pi_agent_dir(TESSELLAR_TRY(core::default_tessellar_root()));
  return models_once_per_inputs([&] { return list_available_models_with_executable_and_agent_dir(agent_dir); });
}

core::Outcome<PiAvailableModelsProbe> resolve_available_models_with_package_diagnostics() {
  const fs::path managed = core::pi_agent_dir(TESSELLAR_TRY(core::default_tessellar_root()));
  return resolve_available_models_with_query_and_bun(
      [&](const fs::path& agent_dir) {
        return agent_dir == managed ? managed_models_once_per_inputs()
                                    : list_available_models_with_executable_and_agent_dir(agent_dir);
      },
      detect_bun());
}

core::Outcome<records::PiSetupState> require_pi_setup_ready() {
  return require_pi_setup_ready_with(
      [] { return discover_once_per_inputs([] { return resolve_available_models_with_package_diagnostics(); }); });
}

}  // namespace tessellar::pi
