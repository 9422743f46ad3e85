#pragma once
// The session list's hidden state of a canonical row: hiding, reading the reason and restoring a dismissal. A row
// that is missing, or an archive that cannot be undone here, is refused as `invalid`: the doors answered it 400.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"

namespace tessellar::core::sqlite {
class Connection;
}

namespace tessellar::sessions {

core::Outcome<void> hide_session(const core::sqlite::Connection& db, std::string_view session_id,
                                 std::string_view reason);
// The stored reason, else "user_dismissed" for a row with only a dismissal time.
core::Outcome<std::optional<std::string>> load_hidden_session_reason(const core::sqlite::Connection& db,
                                                                     std::string_view session_id);
// Only a user's dismissal can be undone here; an archived session stays hidden.
core::Outcome<void> restore_user_dismissed_session(const core::sqlite::Connection& db, std::string_view session_id);

}  // namespace tessellar::sessions
