#pragma once
// The bodies of the session commands: creating a session (plain and in the context of another), sending it a
// message, following its stream, stopping and dismissing it, listing and reading it, and its model, compaction and
// reload. Every body takes plain arguments and answers a record or the text of the step that failed; the desktop
// door, the tool bridge and the remote routes call the same bodies.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"

namespace tessellar::core {
class AppHandle;
}
namespace tessellar::live {
class SessionRuntime;
}
namespace tessellar::records {
struct AuthorizationContext;
struct QueuedSessionMessage;
struct SessionModelState;
struct SessionRecord;
struct SessionStats;
}  // namespace tessellar::records

namespace tessellar::session_commands {

template <class T>
using Result = core::Outcome<T>;

Result<records::SessionRecord> create_session(const core::AppHandle& app, const std::optional<std::string>& title,
                                              const std::optional<std::string>& project_slug,
                                              const std::optional<std::string>& agent_id);
// The session a contextual create from `session_id` made before, which a repeated create reuses; none when it made
// none.
Result<std::optional<std::string>> contextual_successor_of(const std::string& session_id);
Result<records::SessionRecord> create_contextual_session(const core::AppHandle& app, const std::string& session_id,
                                                         const std::optional<std::string>& project_slug,
                                                         const std::optional<std::string>& agent_id);

Result<records::QueuedSessionMessage> send_session_message(const core::AppHandle& app, const std::string& session_id,
                                                           const std::string& message,
                                                           const std::optional<std::string>& run_id,
                                                           const std::optional<std::string>& send_mode);

Result<records::SessionRecord> resume_session(const core::AppHandle& app, const std::string& session_id);
Result<records::SessionRecord> subscribe_session(const core::AppHandle& app, const std::string& session_id);
// As subscribe_session for a paired client, whose subscription is its own and recorded by the caller: the window's
// is left as it is.
Result<records::SessionRecord> subscribe_session_for_client(const core::AppHandle& app, const std::string& session_id);
Result<records::SessionRecord> unsubscribe_session(const core::AppHandle& app, const std::string& session_id);

// `actor` is who asked through the bridge (none for the operator): it may stop only sessions it may manage, and the
// stop note names it.
Result<records::SessionRecord> stop_session_runtime(const core::AppHandle& app, const std::string& session_id,
                                                    const std::optional<std::string>& notes,
                                                    const records::AuthorizationContext* actor = nullptr);
Result<void> delete_session(const core::AppHandle& app, const std::string& session_id);

Result<std::vector<records::SessionRecord>> list_sessions(const core::AppHandle& app,
                                                          const std::optional<std::string>& project_id);
Result<records::SessionRecord> get_session_record(const core::AppHandle& app, const std::string& session_id);
Result<records::SessionStats> get_session_stats(const core::AppHandle& app, const std::string& session_id);

Result<records::SessionModelState> get_session_model_state(const core::AppHandle& app, const std::string& session_id);
Result<records::SessionModelState> set_session_model(const core::AppHandle& app, const std::string& session_id,
                                                     const std::string& provider, const std::string& model_id);
Result<records::SessionRecord> compact_session(const core::AppHandle& app, const std::string& session_id,
                                               const std::optional<std::string>& custom_instructions);
Result<records::SessionRecord> reload_session(const core::AppHandle& app, const std::string& session_id);

// Opens the session's transcript with the desktop's opener (or TESSELLAR_OPEN_PATH_COMMAND); the path shown.
Result<std::string> open_session_file(const std::string& session_id);
// Runs the opener, taken whole as one program without a shell, with the path as its one argument.
Result<void> open_path_with_default_app(const std::string& path);

}  // namespace tessellar::session_commands
