#pragma once
// The instance record each running bridge keeps in the storage root's `bridge/` folder, its heartbeat, and the
// cleanup of records that earlier or hung instances left behind.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "records/diagnostics.hpp"

namespace tessellar::bridge {

struct BridgeInstanceRecord;

core::Outcome<void> write_bridge_instance_record(const std::filesystem::path& path, const BridgeInstanceRecord& record);
core::Outcome<BridgeInstanceRecord> read_bridge_instance_record(const std::filesystem::path& path);

// One cleanup run over the `bridge/` folder, passing over the current instance's record.
core::Outcome<std::vector<records::BridgeCleanupEvent>> cleanup_stale_bridge_instances(
    std::string_view current_instance_id, const std::filesystem::path& current_record_path);

// Whether a bridge answers at the record's URL as that instance. Only 127.0.0.1 is probed, with a time limit on
// connecting and on reading.
bool bridge_instance_is_healthy(const BridgeInstanceRecord& record);

// The running program's executable, and a running process's (none when it cannot be read).
std::optional<std::string> current_executable_path();
std::optional<std::string> process_executable_path(std::uint32_t pid);

}  // namespace tessellar::bridge
