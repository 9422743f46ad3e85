#pragma once
// Terminal attachment markers: one small JSON file per session under the storage root naming the process whose
// terminal holds the session. A marker whose owner is gone (or whose pid now names another process) is stale and
// is removed when it is read.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "records/session_management.hpp"

namespace tessellar::access::commands {
class TerminalAttachmentProbe;
}

namespace tessellar::sessions {

inline constexpr std::string_view kAgentTerminalSurface = "desktop-agent-terminal";

std::filesystem::path attachment_path(const std::filesystem::path& root, std::string_view session_id);
core::Outcome<std::optional<records::SessionAttachmentRecord>> load_attachment_record(const std::filesystem::path& root,
                                                                                      std::string_view session_id);
core::Outcome<void> write_attachment_record(const std::filesystem::path& root,
                                            const records::SessionAttachmentRecord& record);
core::Outcome<std::optional<records::SessionAttachmentRecord>> load_active_attachment_at(
    const std::filesystem::path& root, std::string_view session_id);
core::Outcome<bool> session_terminal_attached(std::string_view session_id);
// Refused as `busy` while a live marker exists, also one of this process; the marker appears whole or not at all, and
// of two concurrent claims only one can publish.
core::Outcome<void> claim_session_terminal_attachment(std::string_view session_id, std::string_view surface,
                                                      const std::optional<std::string>& label, std::uint32_t owner_pid);
core::Outcome<void> claim_session_terminal_attachment_at(const std::filesystem::path& root, std::string_view session_id,
                                                         std::string_view surface,
                                                         const std::optional<std::string>& label,
                                                         std::uint32_t owner_pid);
core::Outcome<void> clear_session_terminal_attachment(std::string_view session_id);
core::Outcome<void> clear_session_terminal_attachment_at(const std::filesystem::path& root,
                                                         std::string_view session_id);

// Lets the agent commands below this folder see markers of other processes, through the state's services.
std::shared_ptr<access::commands::TerminalAttachmentProbe> terminal_attachment_probe();

}  // namespace tessellar::sessions
