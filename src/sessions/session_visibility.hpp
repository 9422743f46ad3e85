#pragma once
// The session list's hidden state of a canonical row: hiding, reading the reason and restoring a dismissal.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tessellar::core::sqlite {
class Connection;
}

namespace tessellar::sessions {

std::expected<void, std::string> hide_session(const core::sqlite::Connection& db, std::string_view session_id,
                                              std::string_view reason);
// The stored reason, else "user_dismissed" for a row with only a dismissal time.
std::expected<std::optional<std::string>, std::string> load_hidden_session_reason(const core::sqlite::Connection& db,
                                                                                  std::string_view session_id);
// Only a user's dismissal can be undone here; an archived session stays hidden.
std::expected<void, std::string> restore_user_dismissed_session(const core::sqlite::Connection& db,
                                                                std::string_view session_id);

}  // namespace tessellar::sessions
