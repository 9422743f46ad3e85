#include "pi/relay_grants.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>

#include "core/text.hpp"
#include "platform/encoding.hpp"
#include "platform/process.hpp"

namespace tessellar::pi {

namespace fs = std::filesystem;

namespace {

// Pi takes an Anthropic key holding this for a sign-in token.
constexpr std::string_view sign_in_mark = "sk-ant-oat01-";

struct Keys {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<const RelayGrant>, std::less<>> by_key;
  // A grant changed in a copy that takes its place: a key found earlier keeps the grant it was found with.
  void change(std::string_view key, const std::function<void(RelayGrant&)>& how) {
    const auto found = by_key.find(key);
    if (found == by_key.end()) return;
    auto changed = std::make_shared<RelayGrant>(*found->second);
    how(*changed);
    found->second = std::move(changed);
  }
};
Keys& keys() {
  static Keys instance;
  return instance;
}

// The request Pi's client for an API sends, with the headers it carries the key in. A path ending in '*' holds one
// more segment there (Google names the model in the path): `<segment><suffix>`.
struct ApiCall {
  std::string_view api;
  std::string_view path;
  std::string_view suffix;
  std::vector<std::string_view> key_headers;
};
const std::vector<ApiCall>& api_calls() {
  static const std::vector<ApiCall> table = {
      {"anthropic-messages", "/v1/messages", "", {"x-api-key", "authorization"}},
      {"openai-completions", "/chat/completions", "", {"authorization"}},
      {"openai-responses", "/responses", "", {"authorization"}},
      {"openai-decisions", "/decisions", "", {"authorization"}},
      {"azure-openai-responses", "/responses", "", {"api-key"}},
      {"mistral-conversations", "/v1/chat/completions", "", {"authorization"}},
      {"pi-messages", "/messages", "", {"authorization"}},
      {"google-generative-ai", "/models/*", ":streamGenerateContent", {"x-goog-api-key"}},
  };
  return table;
}

bool path_matches(const ApiCall& call, std::string_view path) {
  if (!call.path.ends_with('*')) return path == call.path;
  const std::string_view head = call.path.substr(0, call.path.size() - 1);
  if (!path.starts_with(head) || !path.ends_with(call.suffix) || path.size() <= head.size() + call.suffix.size())
    return false;
  const std::string_view segment = path.substr(head.size(), path.size() - head.size() - call.suffix.size());
  return segment != "." && segment != ".." && std::ranges::all_of(segment, [](unsigned char c) {
           return std::isalnum(c) || c == '-' || c == '_' || c == '.';
         });
}

// The key a header value carries as Pi writes it: bare, after "Bearer ", and after the sign-in mark.
std::string_view carried_key(std::string_view value) {
  if (value.starts_with("Bearer ")) value.remove_prefix(7);
  if (value.starts_with(sign_in_mark)) value.remove_prefix(sign_in_mark.size());
  return value;
}

bool carries_key_somewhere(std::string_view field) {
  return std::ranges::any_of(api_calls(), [&](const ApiCall& call) {
    return std::ranges::any_of(call.key_headers,
                               [&](std::string_view name) { return core::equals_ignoring_case(field, name); });
  });
}

}  // namespace

std::string issue_relay_key(std::string_view session_id, const fs::path& managed_agent_dir, std::string provider) {
  std::string key = "tessellar-relay-" + platform::random_uuid_hex() + platform::random_uuid_hex();
  auto grant = std::make_shared<RelayGrant>();
  grant->session_id = std::string(session_id);
  grant->managed_agent_dir = managed_agent_dir;
  grant->models_file = managed_agent_dir / "models.json";
  grant->auth_file = managed_agent_dir / "auth.json";
  grant->provider = std::move(provider);
  std::lock_guard lock(keys().mutex);
  std::erase_if(keys().by_key, [&](const auto& entry) { return entry.second->session_id == session_id; });
  keys().by_key.emplace(key, std::move(grant));
  return key;
}

void keep_relay_key_env(std::string_view key, std::map<std::string, std::string> env) {
  std::lock_guard lock(keys().mutex);
  keys().change(key, [&](RelayGrant& grant) { grant.env = std::move(env); });
}

void keep_lane_sign_in_copies(std::string_view key, fs::path lane_auth, std::vector<std::string> providers) {
  std::lock_guard lock(keys().mutex);
  keys().change(key, [&](RelayGrant& grant) {
    grant.lane_auth = std::move(lane_auth);
    grant.copied_sign_ins = std::move(providers);
  });
}

bool holds_sign_in_copies(std::string_view key) {
  std::lock_guard lock(keys().mutex);
  const auto found = keys().by_key.find(key);
  return found != keys().by_key.end() && !found->second->copied_sign_ins.empty();
}

std::vector<RelayGrant> live_relay_grants() {
  std::lock_guard lock(keys().mutex);
  std::vector<RelayGrant> grants;
  for (const auto& [key, grant] : keys().by_key) grants.push_back(*grant);
  return grants;
}

void open_relay_provider(std::string_view key, std::string_view provider) {
  std::lock_guard lock(keys().mutex);
  keys().change(key, [&](RelayGrant& grant) { grant.provider = std::string(provider); });
}

void end_relay_key(std::string_view key) {
  std::lock_guard lock(keys().mutex);
  if (const auto found = keys().by_key.find(key); found != keys().by_key.end()) keys().by_key.erase(found);
}

void end_session_relay_keys(std::string_view session_id) {
  std::lock_guard lock(keys().mutex);
  std::erase_if(keys().by_key, [&](const auto& entry) { return entry.second->session_id == session_id; });
}

std::string launch_model_provider(const std::vector<std::string>& args) {
  std::string provider;
  for (std::size_t at = 0; at + 1 < args.size(); ++at)
    if (args[at] == "--model" && args[at + 1].find('/') != std::string::npos)
      provider = args[at + 1].substr(0, args[at + 1].find('/'));
  return provider;
}

std::optional<RelayKey> find_relay_key(const RelayHeaders& headers) {
  std::lock_guard lock(keys().mutex);
  for (const auto& [name, value] : headers) {
    if (!carries_key_somewhere(name)) continue;
    const std::string_view token = carried_key(value);
    if (const auto found = keys().by_key.find(token); found != keys().by_key.end())
      return RelayKey{std::string(token), found->second};
  }
  return std::nullopt;
}

core::Outcome<std::vector<std::string>> authorize_relay_call(const RelayKey& found, std::string_view provider,
                                                             std::string_view rest,
                                                             const std::vector<std::string>& apis,
                                                             const RelayHeaders& headers) {
  const std::string& opened = found.grant->provider;
  if (!opened.empty() && opened != provider)
    return core::failure(core::FailureCode::invalid, "The relay key of this session opens only " + opened);
  const std::string_view path = rest.substr(0, rest.find('?'));
  std::vector<std::string> key_headers;
  bool served = false;
  for (const auto& call : api_calls()) {
    if (std::ranges::find(apis, call.api) == apis.end() || !path_matches(call, path)) continue;
    served = true;
    for (const auto name : call.key_headers)
      if (std::ranges::find(key_headers, name) == key_headers.end()) key_headers.emplace_back(name);
  }
  if (!served)
    return core::failure(
        core::FailureCode::not_found,
        "The relay does not serve " + std::string(path.empty() ? "/" : path) + " of " + std::string(provider));
  const bool in_place = std::ranges::any_of(headers, [&](const auto& header) {
    return std::ranges::any_of(key_headers,
                               [&](std::string_view name) { return core::equals_ignoring_case(header.first, name); }) &&
           carried_key(header.second) == found.key;
  });
  if (!in_place)
    return core::failure(core::FailureCode::invalid,
                         "The relay key goes in the header " + key_headers.front() + " for " + std::string(provider));
  if (opened.empty()) {
    // The first call names the provider; a call that raced it for another one is refused.
    std::lock_guard lock(keys().mutex);
    const auto live = keys().by_key.find(found.key);
    if (live == keys().by_key.end())
      return core::failure(core::FailureCode::forbidden, "The relay key is missing or no longer valid");
    if (live->second->provider.empty())
      keys().change(found.key, [&](RelayGrant& grant) { grant.provider = std::string(provider); });
    if (live->second->provider != provider)
      return core::failure(core::FailureCode::invalid,
                           "The relay key of this session opens only " + live->second->provider);
  }
  return key_headers;
}

std::optional<std::string> credential_command_output(std::string_view command) {
  // The shell reads the text from its input, which is then nothing, as Pi gives the command no input.
  auto ran = platform::run_process(
      {.argv = {"/bin/sh", "-c", "tessellar_key_command=$(cat) && exec </dev/null && eval \"$tessellar_key_command\""},
       .stdin_data = std::string(command),
       .timeout = std::chrono::seconds(30)});
  if (!ran || ran->exit_code != 0) return std::nullopt;
  return std::string(core::trim_white_space(ran->stdout_text));
}

}  // namespace tessellar::pi
