#pragma once
// The model queries of a stored session, each run by a one-shot Pi on the session's transcript: the current model
// and thinking level with the models on offer, and changes of either.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "pi/pi_rpc.hpp"

namespace tessellar::records {
struct SessionModelState;
struct SessionStats;
}  // namespace tessellar::records

namespace tessellar::core {
class AppState;
namespace sqlite {
class Connection;
}  // namespace sqlite
}  // namespace tessellar::core

namespace tessellar::pi {

// The same queries asked of a session's live Pi process; none when the session has no live runtime. The live
// session runtime puts them in the state's services.
struct LiveSessionQueries {
  template <class T>
  using Answer = std::optional<core::Outcome<T>>;
  std::function<Answer<records::SessionModelState>(std::string_view session_id)> model_state;
  std::function<Answer<records::SessionModelState>(std::string_view session_id, std::string_view provider,
                                                   std::string_view model_id)>
      set_model;
  std::function<Answer<records::SessionStats>(std::string_view session_id)> stats;
  std::function<Answer<records::SessionModelState>(std::string_view session_id, std::string_view level)>
      set_thinking_level;
};

// What a one-shot query needs of the rest of the system.
struct OneShotSessionAccess {
  // Asked first: a session with a live runtime is answered by it.
  LiveSessionQueries live;
  // Whether the session has a live Pi process: a second Pi on the same transcript would fork its history, so the
  // query is refused then.
  std::function<core::Outcome<bool>(std::string_view session_id)> has_live_process;
  // The session's transcript in the sessions directory.
  std::function<core::Outcome<std::filesystem::path>(const std::filesystem::path& sessions_dir,
                                                     std::string_view session_id)>
      resolve_transcript;
  SessionDiagnosticSink diagnostics;
  // Keeps the model Pi reports after a state read ("runtime_observed") or a model change ("runtime_selected");
  // its failures never fail the query.
  std::function<void(std::string_view session_id, const records::SessionModel& model, std::string_view source)>
      record_model_snapshot;
  std::chrono::milliseconds timeout = default_rpc_query_timeout;
  // The application whose session defaults wait for a session's first Pi; none where no defaults are kept.
  core::AppState* state = nullptr;
};

// How a session's model snapshot is stored. The model limits own that row; start-up puts their writer into the
// state's services.
struct SessionModelSnapshotWriter {
  std::function<core::Outcome<void>(const core::sqlite::Connection& connection, std::string_view session_id,
                                    std::string_view provider, std::string_view model_id,
                                    const std::optional<std::string>& api, std::string_view source)>
      write;
};

// The access of the running application: its live runtimes (the services' live queries), the transcripts of the
// sessions directory, the session diagnostics log under the storage root (a failure to write it never fails the
// query), and the services' snapshot writer on a connection of its own (none recorded without one).
OneShotSessionAccess application_one_shot_access(core::AppState& state);

// "Session {} has a live Pi process; ..." when the session is running.
core::Outcome<void> refuse_live_session(const OneShotSessionAccess& access, std::string_view session_id);

// The live runtime's answer when the session has one, else the one-shot's. A live Pi that came up while the one-shot
// was prepared (a lane's Pi starting as its task's page reads the session) answers in place of the one-shot that
// its process refuses.
template <class T>
core::Outcome<T> live_answer_or(const OneShotSessionAccess& access, std::string_view session_id,
                                const std::function<LiveSessionQueries::Answer<T>(std::string_view)>& live,
                                const std::function<core::Outcome<T>()>& one_shot) {
  if (live)
    if (auto answer = live(session_id)) return std::move(*answer);
  auto asked = one_shot();
  if (asked || !live || !access.has_live_process) return asked;
  auto now_live = access.has_live_process(session_id);
  if (!now_live || !*now_live) return asked;
  if (auto answer = live(session_id)) return std::move(*answer);
  return asked;
}

// Runs the request stages on the session's transcript and checks the responses in the order given.
core::Outcome<std::vector<json::JsonValue>> run_session_query(
    const OneShotSessionAccess& access, const std::filesystem::path& cwd, const std::filesystem::path& sessions_dir,
    std::string_view session_id, const std::vector<std::vector<RpcRequest>>& stages,
    const std::vector<std::pair<std::string, std::string>>& checks);

core::Outcome<records::SessionModelState> get_session_model_state(const OneShotSessionAccess& access,
                                                                  const std::filesystem::path& cwd,
                                                                  const std::filesystem::path& sessions_dir,
                                                                  std::string_view session_id);
core::Outcome<records::SessionModelState> set_session_model(const OneShotSessionAccess& access,
                                                            const std::filesystem::path& cwd,
                                                            const std::filesystem::path& sessions_dir,
                                                            std::string_view session_id, std::string_view provider,
                                                            std::string_view model_id);
core::Outcome<records::SessionModelState> set_session_thinking_level(const OneShotSessionAccess& access,
                                                                     const std::filesystem::path& cwd,
                                                                     const std::filesystem::path& sessions_dir,
                                                                     std::string_view session_id,
                                                                     std::string_view level);

// A worker's model and thinking level for a session it was just given.
struct SessionDefaults {
  std::optional<std::string> provider, model;  // both or the model is left as Pi chooses
  std::string thinking_level;
};

// Gives a session its worker's defaults without a Pi process of their own: a live session is changed through its
// Pi; any other is changed by the first Pi that opens it (its live runtime, or a one-shot model query), so that a
// lane start spawns Pi once. The defaults wait in memory: an application that stops before then drops them.
core::Outcome<void> apply_session_defaults(const OneShotSessionAccess& access, std::string_view session_id,
                                           SessionDefaults defaults);
// Keeps the defaults for the next Pi that opens the session (a live runtime started or reused for a delivery, or a
// one-shot model query), replacing any that wait already; no Pi is started for them.
void queue_session_defaults(core::AppState& state, std::string_view session_id, SessionDefaults defaults);
// The defaults still waiting for the session's first Pi, taken out: that Pi applies them or reports why it could not.
std::optional<SessionDefaults> take_pending_session_defaults(core::AppState& state, std::string_view session_id);
// The RPC requests that apply them, in order, with ids starting with `id_prefix`.
std::vector<RpcRequest> session_defaults_requests(const SessionDefaults& defaults, std::string_view id_prefix);

}  // namespace tessellar::pi
