#pragma once
// Developer commands that stage the dispatcher's follow-up nudge (the whip) without waiting for a real worker to
// fall idle: a fresh project whose single role lane holds an in-progress task bound to an idle session, and moving
// a task's last whip past the cooldown. Registered like every other desktop command; the embedded interface does not
// call them.
#include <expected>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "records/diagnostics.hpp"

namespace tessellar::diagnostics {

core::Outcome<records::DebugTaskWhipScenario> debug_seed_idle_task_whip_scenario();
core::Outcome<void> debug_expire_task_whip_cooldown(std::string_view task_id);

}  // namespace tessellar::diagnostics
