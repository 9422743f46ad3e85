#pragma once
// A confined Pi reaches its model providers through the application's loopback relay, never with the user's own
// credentials: its models.json names the relay (`<relay>/relay/<provider>`) and its auth.json holds only a key of its
// session, which opens the relay and nothing else. The relay takes the real credential from the managed files at each
// request (refreshing a sign-in there itself, once, under the file's lock) and puts it where Pi put the key.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/failure.hpp"
#include "pi/relay_grants.hpp"

namespace tessellar::pi {

// Writes the agent folder of a confined Pi (`lane_agent`): models.json and auth.json made from the managed ones with
// the relay and a fresh key of `session_id` in place of every address and credential the relay serves. `env` is the
// Pi's environment: the provider variables the relay serves leave it (their values stay in this process, with the
// key). A provider the relay cannot serve keeps its copied entry. The same session's earlier key stops opening the
// relay. The key opens `provider`, the one the lane starts on (empty when that is Pi's own choice: see RelayGrant); it
// is given back (empty without a relay) for its Pi's end to end it.
core::Outcome<std::string> write_lane_credentials(const std::filesystem::path& managed_agent_dir,
                                                  const std::filesystem::path& lane_agent, std::string_view relay_url,
                                                  std::string_view session_id, std::string_view provider,
                                                  std::map<std::string, std::string>& env);

// Whether the headers carry a live key: checked before a request's body is read.
bool relay_key_is_live(const RelayHeaders& headers);

// Where one request to the relay goes: the upstream URL and the header lines to send it ("Name: value"), the real
// credential in place of the key. A request without a live key is refused (FailureCode::forbidden), one for a provider
// the relay does not serve is not_found, one the key does not open as authorize_relay_call says. `body` gives the
// request's whole body, asked for only when a model's own headers depend on it: otherwise the body streams upstream as
// it arrives.
struct RelayTarget {
  std::string url;
  std::vector<std::string> headers;
  std::string session_id;  // whose key opened the relay
  // A model of the provider has headers of its own, which depend on the model the body names: given no `body`, they
  // are added by add_relay_model_headers once the body is read.
  bool needs_body = false;
};
core::Outcome<RelayTarget> relay_target(std::string_view provider, std::string_view rest, const RelayHeaders& headers,
                                        const std::function<std::string_view()>& body = {});
// The same for a key the caller already found in `headers` (find_relay_key), as the relay finds it once a request.
core::Outcome<RelayTarget> relay_target(const RelayKey& found_key, std::string_view provider, std::string_view rest,
                                        const RelayHeaders& headers, const std::function<std::string_view()>& body);
// relay_target for a call whose target is at hand, with one look at the managed files; none when it (or
// add_relay_model_headers) may wait: a models.json or stored-key command to run, or a sign-in due for its refresh.
// Telling so never waits itself; a target that may wait is found off the caller's loop.
std::optional<core::Outcome<RelayTarget>> relay_target_at_hand(const RelayKey& found_key, std::string_view provider,
                                                               std::string_view rest, const RelayHeaders& headers);
// The headers of the model `body` names, for a target that `needs_body`.
void add_relay_model_headers(RelayTarget& target, const RelayKey& found_key, std::string_view provider,
                             std::string_view body);

// A lane holds a copy of each sign-in the relay does not serve, without its refresh token. For each live lane's: a
// sign-in that ends within `ahead` is first refreshed in the managed folder by `refresh` (with Pi's own sign-in code),
// then the lane's copy takes the managed access token and expiry, under the lock the lane's Pi reads it under.
using SignInRefresh =
    std::function<core::Outcome<void>(const std::filesystem::path& managed_agent_dir, std::string_view provider)>;
void refresh_lane_sign_ins(std::chrono::milliseconds ahead, const SignInRefresh& refresh);

// The wait a provider asked for in a failed answer's head (`retry-after` in seconds, or `retry-after-ms`), kept for
// the session whose request it answered; none when the head names none.
std::optional<std::chrono::milliseconds> relay_retry_after(long status, const std::vector<std::string>& header_lines);
void note_relay_retry_after(std::string_view session_id, std::chrono::milliseconds wait);
// The wait noted for the session in the last minute, taken: a later failure without one is not told an old one.
std::optional<std::chrono::milliseconds> take_relay_retry_after(std::string_view session_id);

}  // namespace tessellar::pi
