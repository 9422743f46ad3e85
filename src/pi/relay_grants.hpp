#pragma once
// What a lane's relay key opens, and for how long. A key opens the one provider its session's lane runs on, on the
// paths Pi's client for that provider's API sends; the real credential goes only into the headers that API carries
// its key in. A key ends when its Pi ends, when its session is deleted, and with the application, whose memory alone
// holds it.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/failure.hpp"

namespace tessellar::pi {

// Header lines as received, name and value.
using RelayHeaders = std::vector<std::pair<std::string, std::string>>;

struct RelayGrant {
  std::string session_id;
  std::filesystem::path managed_agent_dir;
  // Its models.json and auth.json (in `managed_agent_dir`), whose freshness each call looks at.
  std::filesystem::path models_file, auth_file;
  // The provider variables the lane's environment lost.
  std::map<std::string, std::string> env;
  // The provider the lane runs on; empty while the application does not know it, until the key's first relayed call,
  // which is its Pi's own (no tool of the lane runs before Pi's first model answer), names it.
  std::string provider;
  // A stored key's command runs once for the key, as Pi runs each once in its process: its output by its text.
  struct StoredKeys {
    std::mutex mutex;
    std::map<std::string, std::string, std::less<>> outputs;
  };
  std::shared_ptr<StoredKeys> stored_keys = std::make_shared<StoredKeys>();
  // The lane's auth.json and the sign-ins it holds a copy of, without their refresh token: the application keeps them
  // fresh while the key lives.
  std::filesystem::path lane_auth;
  std::vector<std::string> copied_sign_ins;
};

// A fresh key of the session in the place of its earlier ones, opening `provider` (empty: see RelayGrant::provider).
std::string issue_relay_key(std::string_view session_id, const std::filesystem::path& managed_agent_dir,
                            std::string provider);
void keep_relay_key_env(std::string_view key, std::map<std::string, std::string> env);
void keep_lane_sign_in_copies(std::string_view key, std::filesystem::path lane_auth,
                              std::vector<std::string> providers);
bool holds_sign_in_copies(std::string_view key);
// What the live keys open, as they stand.
std::vector<RelayGrant> live_relay_grants();
// The application moved the key's lane to a model of `provider`: the key opens that provider from now on.
void open_relay_provider(std::string_view key, std::string_view provider);
// The key's Pi ended.
void end_relay_key(std::string_view key);
// The session was deleted: none of its keys opens anything any more.
void end_session_relay_keys(std::string_view session_id);

// A key that ends when its holder goes (a start that failed midway leaves no key behind), unless taken.
class HeldRelayKey {
 public:
  explicit HeldRelayKey(std::string key) : key_(std::move(key)) {}
  HeldRelayKey(const HeldRelayKey&) = delete;
  HeldRelayKey& operator=(const HeldRelayKey&) = delete;
  ~HeldRelayKey() {
    if (!key_.empty()) end_relay_key(key_);
  }
  const std::string& key() const { return key_; }
  std::string take() { return std::exchange(key_, {}); }

 private:
  std::string key_;
};

// The provider a Pi's launch arguments start it on (`--model <provider>/<id>`), or empty.
std::string launch_model_provider(const std::vector<std::string>& args);

// A live key and the header it came in, found where one of the APIs carries its key; checked before a body is read.
// The grant as it stood when the key was found: the live one changes by being replaced, so none is copied a call.
struct RelayKey {
  std::string key;
  std::shared_ptr<const RelayGrant> grant;
};
std::optional<RelayKey> find_relay_key(const RelayHeaders& headers);

// Whether the key opens `provider` on `rest` (the path after the provider, with its query) for a provider that speaks
// `apis`: the names (lower case) of the headers the credential may go into. Another provider is refused
// (FailureCode::invalid), a path none of those APIs sends is not_found, a key in another header than theirs invalid.
core::Outcome<std::vector<std::string>> authorize_relay_call(const RelayKey& found, std::string_view provider,
                                                             std::string_view rest,
                                                             const std::vector<std::string>& apis,
                                                             const RelayHeaders& headers);

// A command's output for a credential, as Pi takes it: the command's text goes to the shell on its standard input, so
// no command line shows it; its output trimmed, or nothing when it failed.
std::optional<std::string> credential_command_output(std::string_view command);

}  // namespace tessellar::pi
