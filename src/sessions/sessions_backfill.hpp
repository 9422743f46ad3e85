#pragma once
// Fills the canonical `sessions` table from every other place that knows of a Pi session: transcript files, the
// session catalogue, the old list entries, lane assignments and runs, agent runtime states and role instances.
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "core/failure.hpp"

namespace tessellar::core::sqlite {
class Connection;
}

namespace tessellar::sessions {

struct BackfillCounts {
  std::size_t inserted = 0;
  std::size_t updated = 0;
  std::size_t without_transcript = 0;
  std::size_t skipped = 0;
};

// Where the run reports what it passes over (level "warn").
using BackfillLog = std::function<void(std::string_view target, std::string_view message)>;

// New sessions get derived rows; a row that exists keeps the lifecycle, status and list state that its writers gave
// it. Runs never overlap within the process.
core::Outcome<BackfillCounts> backfill_sessions_table(const core::sqlite::Connection& db, const BackfillLog& log = {});

// Makes the backfill the last step of every migration pass.
void register_sessions_backfill(BackfillLog log);

}  // namespace tessellar::sessions
