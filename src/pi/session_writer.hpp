#pragma once
// Creating a session's transcript and appending this system's own messages to it.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "pi/session_transcript.hpp"

namespace tessellar::pi {

core::Outcome<StoredSession> create_session_file_internal(const std::filesystem::path& cwd,
                                                          const std::filesystem::path& sessions_dir,
                                                          const std::optional<std::string>& title, bool subscribed);

// Who a system note is for. Pi leaves system messages out of what it sends to the model, so a note the
// agent must read is written as a hidden extension message, which Pi passes on as user text and the transcript
// shown to the operator leaves out.
enum class SystemNoteAudience { user, agent };

// Each appended line names the entry it follows, so that Pi, which rebuilds a session's context from the
// last entry back, keeps the whole history when it is started on the transcript again.
core::Outcome<void> append_session_user_message(const std::filesystem::path& sessions_dir, std::string_view session_id,
                                                std::string_view text);
core::Outcome<void> append_session_system_message(const std::filesystem::path& sessions_dir,
                                                  std::string_view session_id, std::string_view text,
                                                  SystemNoteAudience audience = SystemNoteAudience::user);
core::Outcome<void> append_session_assistant_message(const std::filesystem::path& sessions_dir,
                                                     std::string_view session_id, std::string_view text);

}  // namespace tessellar::pi
