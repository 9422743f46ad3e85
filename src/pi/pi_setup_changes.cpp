#include "pi/pi_setup_changes.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <system_error>

#include "core/ids.hpp"
#include "core/tessellar_paths.hpp"
#include "core/text.hpp"
#include "harness_settings/harness_settings.hpp"
#include "json/tree_text.hpp"
#include "pi/file_lock.hpp"
#include "pi/models_json_secrets.hpp"
#include "pi/pi_agent_files.hpp"
#include "platform/files.hpp"

namespace tessellar::pi {
namespace fs = std::filesystem;

namespace {

// The parser's description without its library tag: "line 1, column 24: syntax error while parsing ...", which the
// user can find in the editor.
std::string parser_description(const nlohmann::json::exception& error) {
  std::string_view text = error.what();
  constexpr std::string_view located = "parse error at ";
  if (const auto at = text.find(located); at != std::string_view::npos) {
    return std::string(text.substr(at + located.size()));
  }
  if (text.starts_with("[json.exception.")) {
    if (const auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

core::Outcome<records::PiSetupState> state_after(const DiscoveryStep& discover) {
  return discover ? get_pi_setup_state_with(discover) : get_pi_setup_state();
}

// auth.json read, changed and written back under its lock, so a token refresh by a running Pi is never lost.
core::Outcome<void> change_auth(const std::function<void(nlohmann::json&)>& change) {
  auto paths = TESSELLAR_TRY(tessellar_pi_paths());
  return with_file_lock(paths.auth_path, [&]() -> core::Outcome<void> {
    auto current = TESSELLAR_TRY(parse_json_object(paths.auth_path));
    nlohmann::json auth = current ? current->get() : nlohmann::json::object();
    change(auth);
    std::string text;
    try {
      text = auth.dump(2);
    } catch (const nlohmann::json::exception& error) {
      return core::failure(std::string("Unable to serialize auth.json: ") + error.what());
    }
    return write_restricted_file(paths.auth_path, text);
  });
}

core::Outcome<std::string> required(std::string_view value, const char* error) {
  const std::string_view trimmed = core::trim_white_space(value);
  if (trimmed.empty()) return core::failure(core::FailureCode::invalid, error);
  return std::string(trimmed);
}

// One member of the setup metadata changed under the settings file's lock; `updatedAt` follows it and the other
// member stays as stored.
core::Outcome<void> change_setup_metadata(const fs::path& root,
                                          const std::function<void(records::StoredPiSetupMetadata&)>& change) {
  TESSELLAR_TRY(
      harness::update_harness_settings(root, [&](records::StoredHarnessSettings& settings) -> core::Outcome<void> {
        change(settings.harness.pi.setup);
        settings.harness.pi.setup.updated_at = core::now_iso();
        return {};
      }));
  return {};
}

}  // namespace

core::Outcome<records::PiSetupState> save_models_json(std::string_view input, const DiscoveryStep& discover) {
  const std::string_view text = core::trim_white_space(input).empty() ? default_models_json : input;
  try {
    if (!json::parse_tree(text).is_object()) {
      return core::failure(core::FailureCode::invalid, "models.json must contain a top-level JSON object.");
    }
  } catch (const nlohmann::json::exception& error) {
    return core::failure(core::FailureCode::invalid, "models.json is not valid JSON: " + parser_description(error));
  }
  auto paths = TESSELLAR_TRY(tessellar_pi_paths());
  TESSELLAR_TRY(with_file_lock(paths.models_path, [&]() -> core::Outcome<void> {
    // A client only ever sees masked secrets; a placeholder sent back keeps the stored value.
    std::string stored;
    if (platform::path_exists(paths.models_path)) {
      auto read = platform::read_file(paths.models_path);
      if (read) stored = std::move(*read);
    }
    auto restored = TESSELLAR_TRY(restore_masked_models_json_secrets(text, stored));
    return write_restricted_file(paths.models_path, restored);
  }));
  return state_after(discover);
}

core::Outcome<records::PiSetupState> set_provider_api_key(std::string_view provider_id, std::string_view api_key,
                                                          const DiscoveryStep& discover) {
  auto provider = TESSELLAR_TRY(required(provider_id, "Provider id is required."));
  auto key = TESSELLAR_TRY(required(api_key, "API key is required."));
  TESSELLAR_TRY(change_auth([&](nlohmann::json& auth) { auth[provider] = {{"key", key}, {"type", "api_key"}}; }));
  return state_after(discover);
}

core::Outcome<records::PiSetupState> remove_provider_credential(std::string_view provider_id,
                                                                const DiscoveryStep& discover) {
  auto provider = TESSELLAR_TRY(required(provider_id, "Provider id is required."));
  TESSELLAR_TRY(change_auth([&](nlohmann::json& auth) { auth.erase(provider); }));
  return state_after(discover);
}

core::Outcome<records::PiSetupState> import_legacy_config(bool replace_existing, const DiscoveryStep& discover) {
  auto preview = TESSELLAR_TRY(preview_legacy_import());
  if (!preview.can_import)
    return core::failure(core::FailureCode::invalid, "No legacy Pi configuration was found in ~/.pi/agent.");
  auto paths = TESSELLAR_TRY(tessellar_pi_paths());
  std::error_code ec;
  fs::create_directories(paths.agent_dir, ec);
  if (ec) {
    return core::failure("Unable to create Tessellar Pi agent directory " + paths.agent_dir.string() + ": " +
                         ec.message());
  }
  fs::permissions(paths.agent_dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return core::failure("Unable to set permissions on " + paths.agent_dir.string() + ": " + ec.message());
  if (!replace_existing && (platform::path_exists(paths.auth_path) || platform::path_exists(paths.models_path))) {
    return core::failure(core::FailureCode::invalid,
                         "Tessellar already has Pi auth/model files. Use replace import to overwrite them.");
  }
  if (preview.auth_exists) {
    TESSELLAR_TRY(copy_restricted_file(preview.auth_path, paths.auth_path));
  }
  if (preview.models_exists) {
    TESSELLAR_TRY(copy_restricted_file(preview.models_path, paths.models_path));
  }
  auto root = TESSELLAR_TRY(core::default_tessellar_root());
  const std::string now = core::now_iso();
  TESSELLAR_TRY(change_setup_metadata(root, [&](records::StoredPiSetupMetadata& setup) { setup.imported_at = now; }));
  return state_after(discover);
}

core::Outcome<records::PiSetupState> dismiss_legacy_import(const DiscoveryStep& discover) {
  auto root = TESSELLAR_TRY(core::default_tessellar_root());
  const std::string now = core::now_iso();
  TESSELLAR_TRY(change_setup_metadata(
      root, [&](records::StoredPiSetupMetadata& setup) { setup.dismissed_legacy_import_at = now; }));
  return state_after(discover);
}

}  // namespace tessellar::pi
