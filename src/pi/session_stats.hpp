#pragma once
// Session statistics computed from a transcript, for sessions whose Pi cannot be asked.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "records/sessions.hpp"

namespace tessellar::pi {

std::expected<records::SessionStats, std::string> load_session_stats_from_transcript_path(
    const std::filesystem::path& path, std::string_view session_id);

}  // namespace tessellar::pi
