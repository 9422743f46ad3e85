#include "pi/provider_relay.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "json/tree_text.hpp"
#include "pi/file_lock.hpp"
#include "pi/pi_agent_files.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/http_client.hpp"

namespace tessellar::pi {

namespace fs = std::filesystem;
using RelayJson = nlohmann::json;

namespace {

// The built-in providers the relay serves, where Pi sends them, and the variables Pi takes their keys from.
struct BuiltIn {
  std::string_view id;
  std::string_view base_url;
  std::vector<std::string_view> env;
  // The APIs of its models.
  std::vector<std::string_view> apis;
};
const std::vector<BuiltIn>& built_ins() {
  static const std::vector<BuiltIn> table = {
      {"anthropic",
       "https://api.anthropic.com",
       {"ANTHROPIC_API_KEY", "ANTHROPIC_OAUTH_TOKEN"},
       {"anthropic-messages"}},
      {"openai", "https://api.openai.com/v1", {"OPENAI_API_KEY"}, {"openai-responses", "openai-decisions"}},
      {"google", "https://generativelanguage.googleapis.com/v1beta", {"GEMINI_API_KEY"}, {"google-generative-ai"}},
      {"groq", "https://api.groq.com/openai/v1", {"GROQ_API_KEY"}, {"openai-completions"}},
      {"xai", "https://api.x.ai/v1", {"XAI_API_KEY"}, {"openai-responses"}},
      {"openrouter",
       "https://openrouter.ai/api/v1",
       {"OPENROUTER_API_KEY"},
       {"openai-completions", "anthropic-messages"}},
      {"mistral", "https://api.mistral.ai", {"MISTRAL_API_KEY"}, {"mistral-conversations"}},
      {"deepseek", "https://api.deepseek.com", {"DEEPSEEK_API_KEY"}, {"openai-completions"}},
      {"cerebras", "https://api.cerebras.ai/v1", {"CEREBRAS_API_KEY"}, {"openai-completions"}},
  };
  return table;
}
const BuiltIn* built_in(std::string_view id) {
  for (const auto& entry : built_ins())
    if (entry.id == id) return &entry;
  return nullptr;
}

// The sign-ins the application refreshes itself: the token endpoint and client of Pi's own sign-in code.
constexpr std::string_view anthropic_token_url = "https://platform.claude.com/v1/oauth/token";
constexpr std::string_view anthropic_client_id = "9d1c250a-e61b-44d9-88ed-5944d1962f5e";
// Pi takes an Anthropic key holding this for a sign-in token (Bearer and the sign-in's headers).
constexpr std::string_view anthropic_sign_in_mark = "sk-ant-oat01-";
// A placeholder sign-in's expiry: the lane's Pi never refreshes it.
constexpr long long never_expires = 32503680000000;
// What a lane's copy of a sign-in holds in its refresh token's place: the application refreshes the managed one.
constexpr std::string_view refresh_kept = "kept by the application";

RelayJson read_object(const fs::path& file) {
  auto text = platform::read_file(file);
  if (!text) return RelayJson::object();
  auto tree = ::tessellar::json::parse_tree_or_discarded(*text);
  return tree.is_object() ? tree : RelayJson::object();
}

// The same file, size and change times.
bool same_file(const struct stat& seen, const struct stat& now) {
  return seen.st_ino == now.st_ino && seen.st_dev == now.st_dev && seen.st_size == now.st_size &&
         seen.st_mtim.tv_sec == now.st_mtim.tv_sec && seen.st_mtim.tv_nsec == now.st_mtim.tv_nsec &&
         seen.st_ctim.tv_sec == now.st_ctim.tv_sec && seen.st_ctim.tv_nsec == now.st_ctim.tv_nsec;
}

// Changed more than a second before `now` (see cached_object).
bool settled_file(const struct stat& file,
                  std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) {
  return now - std::chrono::system_clock::from_time_t(file.st_ctim.tv_sec) > std::chrono::seconds(1);
}

// A managed file as the relay reads it at each request: parsed once and kept while the file stays as it was (the
// same file, size and change times). A file changed within the last second is read again each time: a rewrite in place
// within one step of the file system's clock would leave its times as they were.
std::shared_ptr<const RelayJson> cached_object(const fs::path& file) {
  struct Kept {
    struct stat seen {};
    std::shared_ptr<const RelayJson> tree;
  };
  static std::mutex mutex;
  static std::map<fs::path, Kept> kept;
  struct stat now {};
  if (::stat(file.c_str(), &now) != 0) return std::make_shared<const RelayJson>(RelayJson::object());
  const bool settled = settled_file(now);
  {
    std::lock_guard lock(mutex);
    if (const auto found = kept.find(file); found != kept.end() && settled && same_file(found->second.seen, now))
      return found->second.tree;
  }
  auto tree = std::make_shared<const RelayJson>(read_object(file));
  std::lock_guard lock(mutex);
  if (settled) kept.insert_or_assign(file, Kept{now, tree});
  return tree;
}

// A member of an object, read in place (the cached trees are never copied per request), or an empty object.
const RelayJson& member_or_empty(const RelayJson& object, const char* key) {
  static const RelayJson empty = RelayJson::object();
  if (!object.is_object()) return empty;
  const auto found = object.find(key);
  return found != object.end() ? *found : empty;
}

std::string text_of(const RelayJson& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The variables a models.json value names ("$NAME", "${NAME}").
void named_variables(std::string_view value, std::vector<std::string>& out) {
  if (value.starts_with("!")) return;
  for (std::size_t at = value.find('$'); at != std::string_view::npos; at = value.find('$', at + 1)) {
    std::size_t start = at + 1, end;
    if (start < value.size() && (value[start] == '$' || value[start] == '!')) {
      ++at;
      continue;
    }
    const bool braced = start < value.size() && value[start] == '{';
    if (braced) ++start;
    for (end = start;
         end < value.size() && (std::isalnum(static_cast<unsigned char>(value[end])) || value[end] == '_');)
      ++end;
    if (end > start) out.emplace_back(value.substr(start, end - start));
  }
}

std::optional<std::string> variable(const std::map<std::string, std::string>& env, const std::string& name) {
  if (const auto found = env.find(name); found != env.end()) return found->second;
  return platform::env_text(name.c_str());
}

// A models.json or auth.json value as Pi reads it: a command's output after "!", "$NAME" and "${NAME}" filled in,
// "$$" and "$!" as "$" and "!", else the text itself.
std::string resolved_value(std::string_view value, const std::map<std::string, std::string>& env) {
  if (value.starts_with("!")) return credential_command_output(value.substr(1)).value_or("");
  std::string out;
  for (std::size_t at = 0; at < value.size(); ++at) {
    if (value[at] != '$' || at + 1 == value.size()) {
      out += value[at];
      continue;
    }
    const char next = value[at + 1];
    if (next == '$' || next == '!') {
      out += next;
      ++at;
      continue;
    }
    std::size_t start = at + 1;
    const bool braced = next == '{';
    if (braced) ++start;
    std::size_t end = start;
    while (end < value.size() && (std::isalnum(static_cast<unsigned char>(value[end])) || value[end] == '_')) ++end;
    if (end == start) {
      out += '$';
      continue;
    }
    out += variable(env, std::string(value.substr(start, end - start))).value_or("");
    at = braced && end < value.size() && value[end] == '}' ? end : end - 1;
  }
  return out;
}

// A stored key as Pi resolves it: a command once for the key (Pi once in its process), anything else each time.
std::string stored_key_value(const RelayGrant& grant, const std::string& value) {
  if (!value.starts_with("!")) return resolved_value(value, grant.env);
  auto& stored = *grant.stored_keys;
  std::lock_guard lock(stored.mutex);
  if (const auto found = stored.outputs.find(value); found != stored.outputs.end()) return found->second;
  return stored.outputs[value] = resolved_value(value, grant.env);
}

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A sign-in as a lane holds it: all but its refresh token.
RelayJson lane_sign_in(const RelayJson& managed) {
  RelayJson entry = managed;
  if (entry.is_object()) entry["refresh"] = refresh_kept;
  return entry;
}

bool refreshes_itself(std::string_view provider) {
  return provider == "anthropic";
}

// Whether the relay serves `provider`: a provider of the managed models.json with an address, or a built-in one.
bool relayed(const RelayJson& managed_providers, const std::string& provider) {
  const auto found = managed_providers.find(provider);
  if (found != managed_providers.end() && found->is_object() && !text_of(*found, "baseUrl").empty()) return true;
  return built_in(provider) != nullptr;
}

std::string placeholder_for(std::string_view real, const std::string& key) {
  return real.find("sk-ant-oat") != std::string_view::npos ? std::string(anthropic_sign_in_mark) + key : key;
}

// The stored sign-in's access token, refreshed first in the managed file when it ends within five minutes (as Pi
// itself does); the refresh happens once, whoever asks meanwhile waits for the lock and takes the new token.
constexpr long long sign_in_soon = 5 * 60 * 1000;

bool sign_in_due(const RelayJson& stored) {
  return stored.value("expires", 0LL) <= now_ms() + sign_in_soon;
}

core::Outcome<std::string> fresh_access(const fs::path& auth_path, const std::string& provider) {
  const auto auth = cached_object(auth_path);
  const RelayJson& stored = member_or_empty(*auth, provider.c_str());
  if (!sign_in_due(stored)) return text_of(stored, "access");
  std::string access;
  TESSELLAR_TRY(with_file_lock(auth_path, [&]() -> core::Outcome<void> {
    auto managed = read_object(auth_path);
    auto& entry = managed[provider];
    if (!entry.is_object() || entry.value("type", "") != "oauth")
      return core::failure(core::FailureCode::not_found, "No sign-in for " + provider);
    if (!sign_in_due(entry)) {
      access = text_of(entry, "access");
      return {};
    }
    const auto override_url = platform::env_text("TESSELLAR_SIGN_IN_TOKEN_URL");
    platform::HttpRequest request{.method = "POST",
                                  .url = override_url ? *override_url : std::string(anthropic_token_url),
                                  .headers = {"Content-Type: application/json", "Accept: application/json"},
                                  .body = RelayJson{{"grant_type", "refresh_token"},
                                                    {"client_id", anthropic_client_id},
                                                    {"refresh_token", text_of(entry, "refresh")}}
                                              .dump(),
                                  .timeout = std::chrono::seconds(30)};
    auto answer = platform::http_request(request);
    if (!answer) return core::failure("Unable to refresh the sign-in of " + provider + ": " + answer.error().message);
    if (answer->status != 200)
      return core::failure("Unable to refresh the sign-in of " + provider + ": " + answer->status_text);
    const auto data = ::tessellar::json::parse_tree_or_discarded(answer->body);
    if (!data.is_object() || text_of(data, "access_token").empty() || text_of(data, "refresh_token").empty() ||
        !data.value("expires_in", RelayJson()).is_number())
      return core::failure("Unable to refresh the sign-in of " + provider + ": the answer holds no tokens");
    access = text_of(data, "access_token");
    entry["access"] = access;
    entry["refresh"] = text_of(data, "refresh_token");
    entry["expires"] = now_ms() + data["expires_in"].get<long long>() * 1000 - sign_in_soon;
    return write_restricted_file(auth_path, managed.dump(2) + "\n");
  }));
  return access;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

core::Outcome<std::string> write_lane_credentials(const fs::path& managed_agent_dir, const fs::path& lane_agent,
                                                  std::string_view relay_url, std::string_view session_id,
                                                  std::string_view provider, std::map<std::string, std::string>& env) {
  RelayJson models = read_object(managed_agent_dir / "models.json");
  const RelayJson managed_auth = read_object(managed_agent_dir / "auth.json");
  // A Pi started without the tool bridge (only a test of the runtime alone starts one so: the application always
  // runs its bridge) has no relay to go through, as it has no tools: it gets the managed files as they stand.
  if (relay_url.empty()) {
    TESSELLAR_TRY(write_restricted_file(lane_agent / "models.json", models.dump(2) + "\n"));
    TESSELLAR_TRY(write_restricted_file(lane_agent / "auth.json", managed_auth.dump(2) + "\n"));
    return std::string();
  }
  if (!models.contains("providers") || !models["providers"].is_object()) models["providers"] = RelayJson::object();
  const RelayJson managed_providers = models["providers"];
  RelayJson& providers = models["providers"];
  RelayJson auth = RelayJson::object();
  std::map<std::string, std::string> kept_env;
  std::vector<std::string> names, copied;
  const std::string key = issue_relay_key(session_id, managed_agent_dir, std::string(provider));
  const auto relay_of = [&](const std::string& provider) { return std::string(relay_url) + "/relay/" + provider; };

  for (auto& [provider, entry] : providers.items()) {
    if (!entry.is_object() || !relayed(managed_providers, provider)) continue;
    if (entry.contains("apiKey") && entry["apiKey"].is_string()) {
      named_variables(entry["apiKey"].get<std::string>(), names);
      entry["apiKey"] = placeholder_for(entry["apiKey"].get<std::string>(), key);
    }
    if (entry.contains("headers") && entry["headers"].is_object())
      for (const auto& [name, value] : entry["headers"].items())
        if (value.is_string()) named_variables(value.get<std::string>(), names);
    // The relay adds the provider's headers and a model's own, either of which may hold a secret.
    entry.erase("headers");
    if (entry.contains("models") && entry["models"].is_array())
      for (auto& model : entry["models"])
        if (model.is_object()) model.erase("headers");
    entry["baseUrl"] = relay_of(provider);
  }
  const auto route = [&](const std::string& provider) {
    auto& entry = providers[provider];
    if (!entry.is_object()) entry = RelayJson::object();
    entry["baseUrl"] = relay_of(provider);
  };
  for (const auto& [provider, entry] : managed_auth.items()) {
    const std::string type = entry.is_object() ? entry.value("type", "") : "";
    const bool served = relayed(managed_providers, provider);
    if (type == "api_key" && served) {
      named_variables(text_of(entry, "key"), names);
      auth[provider] = {{"type", "api_key"}, {"key", placeholder_for(text_of(entry, "key"), key)}};
      route(provider);
    } else if (type == "oauth" && served && refreshes_itself(provider)) {
      auth[provider] = {{"type", "oauth"},
                        {"access", std::string(anthropic_sign_in_mark) + key},
                        {"refresh", "relayed"},
                        {"expires", never_expires}};
      route(provider);
    } else if (type == "oauth") {
      // Not served by the relay: the lane holds the access token alone, which the application keeps fresh; nothing
      // the lane writes there is ever taken back.
      auth[provider] = lane_sign_in(entry);
      copied.push_back(provider);
    } else {
      auth[provider] = entry;
    }
  }
  for (const auto& provider : built_ins()) {
    const std::string id(provider.id);
    for (const auto& name : provider.env) {
      const auto found = env.find(std::string(name));
      if (found == env.end()) continue;
      kept_env[found->first] = found->second;
      if (!found->second.empty() && !managed_auth.contains(id) && !auth.contains(id)) {
        auth[id] = {{"type", "api_key"}, {"key", placeholder_for(found->second, key)}};
        route(id);
      }
      env.erase(found);
    }
  }
  for (const auto& name : names) {
    if (const auto found = env.find(name); found != env.end()) {
      kept_env[name] = found->second;
      env.erase(found);
    }
  }
  keep_relay_key_env(key, std::move(kept_env));
  keep_lane_sign_in_copies(key, lane_agent / "auth.json", std::move(copied));
  TESSELLAR_TRY(write_restricted_file(lane_agent / "models.json", models.dump(2) + "\n"));
  TESSELLAR_TRY(write_restricted_file(lane_agent / "auth.json", auth.dump(2) + "\n"));
  return key;
}

namespace {

// The APIs a provider speaks: its built-in models' and those the managed models.json names for it and its models.
std::vector<std::string> api_kinds(const RelayJson& configured, const BuiltIn* known) {
  std::vector<std::string> apis;
  if (known != nullptr) apis.assign(known->apis.begin(), known->apis.end());
  if (!configured.is_object()) return apis;
  if (const auto api = text_of(configured, "api"); !api.empty()) apis.push_back(api);
  if (const auto found = configured.find("models"); found != configured.end() && found->is_array())
    for (const auto& model : *found)
      if (model.is_object() && !text_of(model, "api").empty()) apis.push_back(text_of(model, "api"));
  return apis;
}

}  // namespace

bool relay_key_is_live(const RelayHeaders& headers) {
  return find_relay_key(headers).has_value();
}

core::Outcome<RelayTarget> relay_target(std::string_view provider, std::string_view rest, const RelayHeaders& headers,
                                        const std::function<std::string_view()>& body) {
  const auto found_key = find_relay_key(headers);
  if (!found_key) return core::failure(core::FailureCode::forbidden, "The relay key is missing or no longer valid");
  return relay_target(*found_key, provider, rest, headers, body);
}

namespace {

// A value that runs a command ("!…") to be read.
bool commanded(const RelayJson& value) {
  return value.is_string() && value.get_ref<const std::string&>().starts_with("!");
}
bool commanded_headers(const RelayJson& owner) {
  const RelayJson& headers = member_or_empty(owner, "headers");
  return headers.is_object() && std::ranges::any_of(headers, commanded);
}
bool commanded_model_headers(const RelayJson& provider) {
  const RelayJson& models = member_or_empty(provider, "models");
  return models.is_array() && std::ranges::any_of(models, commanded_headers);
}

// What a key's calls to one provider take from the managed files: its address, the APIs it speaks, its credential and
// its own headers.
struct ProviderPlan {
  std::string base;  // without a trailing '/'
  std::vector<std::string> apis;
  bool auth_header = false;
  std::string real;
  std::vector<std::string> headers;  // "Name: value"
  bool needs_body = false;
  // A model's own headers run a command: resolved each call, kept plan or not.
  bool commanded_model_headers = false;
  // No command ran for any of it, and the files were as they stand for more than a second: it holds while they do.
  bool keepable = true;
};

// The managed files as a plan was made from them.
struct FilesSeen {
  struct stat models {};
  struct stat auth {};
};

// A file as it stands, when it has stood for more than a second (see cached_object). One that is not there stands
// too, as nothing (no file has inode 0), so that the file's coming is a change: a credential from models.json or the
// environment alone is kept as one from auth.json is.
bool settled_stat(const fs::path& file, struct stat& seen, std::chrono::system_clock::time_point now) {
  if (::stat(file.c_str(), &seen) == 0) return settled_file(seen, now);
  seen = {};
  return errno == ENOENT;
}

std::optional<FilesSeen> settled_files(const RelayGrant& grant) {
  FilesSeen seen;
  const auto now = std::chrono::system_clock::now();
  if (!settled_stat(grant.models_file, seen.models, now) || !settled_stat(grant.auth_file, seen.auth, now))
    return std::nullopt;
  return seen;
}

// Where the provider is and what it speaks, from models.json: the part of a plan a call is authorized against.
core::Outcome<ProviderPlan> address_plan(const RelayGrant& grant, const std::string& id) {
  ProviderPlan plan;
  const auto models = cached_object(grant.models_file);
  const RelayJson& configured = member_or_empty(member_or_empty(*models, "providers"), id.c_str());
  plan.base = configured.is_object() ? text_of(configured, "baseUrl") : std::string();
  if (plan.base.empty())
    if (const auto* known = built_in(id)) plan.base = std::string(known->base_url);
  if (plan.base.empty()) return core::failure(core::FailureCode::not_found, "The relay does not serve " + id);
  while (plan.base.ends_with('/')) plan.base.pop_back();
  plan.apis = api_kinds(configured, built_in(id));
  // A provider that has Pi send its key as a bearer besides (`authHeader`) gets it there too.
  plan.auth_header = configured.is_object() && configured.value("authHeader", RelayJson()) == true;
  return plan;
}

// The rest of a plan, for a call the key opens: the credential Pi would take (the stored one, then the models.json
// key, then the provider's variables) and the provider's own headers. A sign-in's token is looked at each time (it
// may be due for its refresh), and a models.json command runs each time, as in Pi.
core::Outcome<void> credential_plan(const RelayGrant& grant, const std::string& id, ProviderPlan& plan) {
  const auto models = cached_object(grant.models_file);
  const RelayJson& configured = member_or_empty(member_or_empty(*models, "providers"), id.c_str());
  const fs::path& auth_path = grant.auth_file;
  const auto auth = cached_object(auth_path);
  const RelayJson& stored = member_or_empty(*auth, id.c_str());
  if (stored.is_object() && stored.value("type", "") == "oauth") {
    plan.real = TESSELLAR_TRY(fresh_access(auth_path, id));
    plan.keepable = false;
  } else if (stored.is_object() && stored.value("type", "") == "api_key") {
    plan.real = stored_key_value(grant, text_of(stored, "key"));
  } else if (configured.is_object() && configured.contains("apiKey")) {
    const std::string value = text_of(configured, "apiKey");
    plan.real = resolved_value(value, grant.env);
    if (value.starts_with("!")) plan.keepable = false;
  } else if (const auto* known = built_in(id)) {
    for (const auto& name : known->env)
      if (plan.real.empty()) plan.real = variable(grant.env, std::string(name)).value_or("");
  }
  // As Pi refuses a provider whose key resolves to nothing (a command that failed, a variable not set), so does the
  // relay, in words the session's sign-in check reads as a missing connection.
  if (plan.real.empty())
    return core::failure(core::FailureCode::forbidden,
                         "No API key found for " + id + ": connect it in Settings → Harness, then retry.");
  if (configured.is_object() && configured.contains("headers") && configured["headers"].is_object())
    for (const auto& [name, value] : configured["headers"].items())
      if (value.is_string()) {
        if (value.get<std::string>().starts_with("!")) plan.keepable = false;
        plan.headers.push_back(name + ": " + resolved_value(value.get<std::string>(), grant.env));
      }
  const RelayJson& configured_models = member_or_empty(configured, "models");
  plan.needs_body = configured_models.is_array() && std::ranges::any_of(configured_models, [](const RelayJson& model) {
                      return model.is_object() && model.contains("headers");
                    });
  plan.commanded_model_headers = commanded_model_headers(configured);
  return {};
}

// The plans kept, by key, each for the provider the key opens; an ended key's is never asked for again.
struct KeptPlan {
  std::string provider;
  FilesSeen seen;
  std::shared_ptr<const ProviderPlan> plan;
};
std::mutex kept_plans_mutex;
std::map<std::string, KeptPlan, std::less<>> kept_plans;

// A key's kept plan for `id`, while the managed files stand as they were when it was made.
std::shared_ptr<const ProviderPlan> kept_plan(const RelayKey& found_key, const std::string& id,
                                              const std::optional<FilesSeen>& seen) {
  if (!seen || found_key.grant->provider != id) return nullptr;
  std::lock_guard lock(kept_plans_mutex);
  const auto found = kept_plans.find(found_key.key);
  if (found == kept_plans.end() || found->second.provider != id ||
      !same_file(found->second.seen.models, seen->models) || !same_file(found->second.seen.auth, seen->auth))
    return nullptr;
  return found->second.plan;
}

// Kept once the key opens this provider alone (a first call that names it keeps nothing) and no command ran for it.
void keep_plan(const RelayKey& found_key, const std::string& id, const std::optional<FilesSeen>& seen,
               const std::shared_ptr<const ProviderPlan>& plan) {
  if (!seen || !plan->keepable || found_key.grant->provider != id) return;
  std::lock_guard lock(kept_plans_mutex);
  if (kept_plans.size() >= 512) kept_plans.clear();
  kept_plans.insert_or_assign(found_key.key, KeptPlan{id, *seen, plan});
}

}  // namespace

namespace {

// The target from the key's kept plan, or from a plan made now from the files as `seen`.
core::Outcome<RelayTarget> target_of(const RelayKey& found_key, const std::string& id, std::string_view rest,
                                     const RelayHeaders& headers, const std::function<std::string_view()>& body,
                                     std::shared_ptr<const ProviderPlan> kept, const std::optional<FilesSeen>& seen) {
  const std::string& key = found_key.key;
  const std::string_view provider = id;
  const RelayGrant& grant = *found_key.grant;
  ProviderPlan made;
  if (!kept) made = TESSELLAR_TRY(address_plan(grant, id));
  const ProviderPlan& address = kept ? *kept : made;
  // Nothing of the credential is looked at (no sign-in refreshed, no command run) for a call the key does not open.
  auto key_headers = TESSELLAR_TRY(authorize_relay_call(found_key, provider, rest, address.apis, headers));
  if (address.auth_header) key_headers.emplace_back("authorization");
  if (!kept) {
    TESSELLAR_TRY(credential_plan(grant, id, made));
    kept = std::make_shared<const ProviderPlan>(std::move(made));
    keep_plan(found_key, id, seen, kept);
  }
  const ProviderPlan& plan = *kept;

  RelayTarget target;
  target.session_id = grant.session_id;
  target.url = plan.base + std::string(rest);
  static constexpr std::string_view dropped[] = {
      "host",    "connection",      "content-length",      "transfer-encoding", "keep-alive", "te",
      "upgrade", "accept-encoding", "proxy-authorization", "proxy-connection",  "expect"};
  target.headers.reserve(headers.size() + plan.headers.size() + 1);
  const auto named = [](std::string_view field) {
    return [field](std::string_view name) { return core::equals_ignoring_case(field, name); };
  };
  for (const auto& [name, value] : headers) {
    if (std::ranges::any_of(dropped, named(name))) continue;
    std::string_view before = value, after;
    bool replaced = false;
    // Only where the provider's API carries its key: the key anywhere else stays as it came.
    if (const auto at = value.find(key);
        at != std::string::npos && !key.empty() && std::ranges::any_of(key_headers, named(name))) {
      // The placeholder in its place, with its "Bearer " and sign-in mark taken as the real credential has them.
      std::size_t start = at;
      if (start >= anthropic_sign_in_mark.size() &&
          std::string_view(value).substr(start - anthropic_sign_in_mark.size(), anthropic_sign_in_mark.size()) ==
              anthropic_sign_in_mark)
        start -= anthropic_sign_in_mark.size();
      before = std::string_view(value).substr(0, start);
      after = std::string_view(value).substr(at + key.size());
      replaced = true;
    }
    std::string& line = target.headers.emplace_back();
    line.reserve(name.size() + 2 + before.size() + (replaced ? plan.real.size() + after.size() : 0));
    line.append(name).append(": ").append(before);
    if (replaced) line.append(plan.real).append(after);
  }
  // The body goes at once: no wait for a "100 Continue" a provider may never send.
  target.headers.push_back("Expect:");
  target.headers.insert(target.headers.end(), plan.headers.begin(), plan.headers.end());
  target.needs_body = plan.needs_body;
  if (target.needs_body && body) add_relay_model_headers(target, found_key, provider, body());
  return target;
}

// Whether a call of a key without a kept plan may wait: only the credential credential_plan would take can.
bool unkept_plan_waits(const RelayGrant& grant, const std::string& id) {
  const auto models = cached_object(grant.models_file);
  const RelayJson& configured = member_or_empty(member_or_empty(*models, "providers"), id.c_str());
  const auto auth = cached_object(grant.auth_file);
  const RelayJson& stored = member_or_empty(*auth, id.c_str());
  const std::string type = stored.is_object() ? stored.value("type", "") : std::string();
  if (type == "oauth" && sign_in_due(stored)) return true;
  if (type == "api_key" && commanded(stored.value("key", RelayJson()))) {
    // Run once for the grant, then remembered.
    std::lock_guard lock(grant.stored_keys->mutex);
    if (!grant.stored_keys->outputs.contains(text_of(stored, "key"))) return true;
  }
  if (type != "oauth" && type != "api_key" && configured.is_object() &&
      commanded(configured.value("apiKey", RelayJson())))
    return true;
  return commanded_headers(configured) || commanded_model_headers(configured);
}

}  // namespace

core::Outcome<RelayTarget> relay_target(const RelayKey& found_key, std::string_view provider, std::string_view rest,
                                        const RelayHeaders& headers, const std::function<std::string_view()>& body) {
  const std::string id(provider);
  const auto seen = settled_files(*found_key.grant);
  return target_of(found_key, id, rest, headers, body, kept_plan(found_key, id, seen), seen);
}

std::optional<core::Outcome<RelayTarget>> relay_target_at_hand(const RelayKey& found_key, std::string_view provider,
                                                               std::string_view rest, const RelayHeaders& headers) {
  const std::string id(provider);
  const auto seen = settled_files(*found_key.grant);
  auto kept = kept_plan(found_key, id, seen);
  if (kept ? kept->commanded_model_headers : unkept_plan_waits(*found_key.grant, id)) return std::nullopt;
  return target_of(found_key, id, rest, headers, {}, std::move(kept), seen);
}

void add_relay_model_headers(RelayTarget& target, const RelayKey& found_key, std::string_view provider,
                             std::string_view body) {
  target.needs_body = false;
  const auto models = cached_object(found_key.grant->models_file);
  const RelayJson& configured = member_or_empty(member_or_empty(*models, "providers"), std::string(provider).c_str());
  const RelayJson& configured_models = member_or_empty(configured, "models");
  if (!configured_models.is_array()) return;
  const auto request = ::tessellar::json::parse_tree_or_discarded(body);
  const std::string model = request.is_object() ? text_of(request, "model") : std::string();
  for (const auto& entry : configured_models)
    if (entry.is_object() && !model.empty() && text_of(entry, "id") == model && entry.contains("headers") &&
        entry["headers"].is_object())
      for (const auto& [name, value] : entry["headers"].items())
        if (value.is_string())
          target.headers.push_back(name + ": " + resolved_value(value.get<std::string>(), found_key.grant->env));
}

void refresh_lane_sign_ins(std::chrono::milliseconds ahead, const SignInRefresh& refresh) {
  std::set<std::pair<fs::path, std::string>> tried;
  for (const auto& grant : live_relay_grants()) {
    const fs::path& managed_auth = grant.auth_file;
    for (const auto& provider : grant.copied_sign_ins) {
      RelayJson managed = read_object(managed_auth).value(provider, RelayJson::object());
      if (!managed.is_object() || managed.value("type", "") != "oauth") continue;
      if (managed.value("expires", 0LL) <= now_ms() + ahead.count() &&
          tried.emplace(grant.managed_agent_dir, provider).second) {
        // A refresh that fails leaves the lane's token to run out, as it would have in the lane.
        (void)refresh(grant.managed_agent_dir, provider);
        managed = read_object(managed_auth).value(provider, RelayJson::object());
      }
      (void)with_file_lock(grant.lane_auth, [&]() -> core::Outcome<void> {
        auto lane = read_object(grant.lane_auth);
        const RelayJson held = lane_sign_in(managed);
        if (lane.value(provider, RelayJson()) == held) return {};
        lane[provider] = held;
        return write_restricted_file(grant.lane_auth, lane.dump(2) + "\n");
      });
    }
  }
}

namespace {

struct RetryAfters {
  std::mutex mutex;
  std::map<std::string, std::pair<std::chrono::milliseconds, std::chrono::steady_clock::time_point>, std::less<>>
      by_session;
};
RetryAfters& retry_afters() {
  static RetryAfters instance;
  return instance;
}

std::optional<long long> whole_number(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  if (text.empty() || text.size() > 12 || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoll(std::string(text));
}

}  // namespace

std::optional<std::chrono::milliseconds> relay_retry_after(long status, const std::vector<std::string>& header_lines) {
  if (status != 429 && status < 500) return std::nullopt;
  std::optional<std::chrono::milliseconds> seconds, millis;
  for (const auto& line : header_lines) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = lower(std::string_view(line).substr(0, colon));
    const std::string_view value = std::string_view(line).substr(colon + 1);
    // An HTTP date in `retry-after` is not read: the back-off stands in for it.
    if (name == "retry-after-ms") {
      if (auto n = whole_number(value)) millis = std::chrono::milliseconds(*n);
    } else if (name == "retry-after") {
      if (auto n = whole_number(value)) seconds = std::chrono::seconds(*n);
    }
  }
  return millis ? millis : seconds;
}

void note_relay_retry_after(std::string_view session_id, std::chrono::milliseconds wait) {
  auto& kept = retry_afters();
  std::lock_guard lock(kept.mutex);
  kept.by_session.insert_or_assign(std::string(session_id), std::pair{wait, std::chrono::steady_clock::now()});
}

std::optional<std::chrono::milliseconds> take_relay_retry_after(std::string_view session_id) {
  auto& kept = retry_afters();
  std::lock_guard lock(kept.mutex);
  const auto found = kept.by_session.find(session_id);
  if (found == kept.by_session.end()) return std::nullopt;
  const auto [wait, at] = found->second;
  kept.by_session.erase(found);
  if (std::chrono::steady_clock::now() - at > std::chrono::minutes(1)) return std::nullopt;
  return wait;
}

}  // namespace tessellar::pi
