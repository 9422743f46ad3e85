#include "sessions/terminal_attachments.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "access/access_commands.hpp"
#include "core/ids.hpp"
#include "core/tessellar_paths.hpp"
#include "core/text.hpp"
#include "json/api.hpp"
#include "json/tree_text.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace tessellar::sessions {
namespace fs = std::filesystem;

namespace {

using Marker = std::optional<records::SessionAttachmentRecord>;

std::string file_key(std::string_view session_id) {
  std::string key(session_id);
  for (char& c : key)
    if (!core::is_ascii_alnum(c) && c != '-') c = '_';
  return key;
}

bool is_live(const records::SessionAttachmentRecord& record) {
  if (record.owner_pid == 0) return false;
  return platform::process_is_alive(static_cast<int>(record.owner_pid), record.owner_start_time);
}

// Pretty-printed with two spaces, members in declared order.
std::string marker_text(const records::SessionAttachmentRecord& record) {
  return json::parse_ordered_tree(json::to_text(record)).dump(2);
}

core::Outcome<std::string> write_temporary(const fs::path& root, const records::SessionAttachmentRecord& record,
                                           fs::path& marker, fs::path& temporary) {
  marker = attachment_path(root, record.session_id);
  const fs::path dir = marker.parent_path();
  if (dir.empty()) return core::failure("Attachment marker path " + marker.string() + " has no parent");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return core::failure("Unable to create session attachment directory " + dir.string() + ": " + ec.message());
  temporary = dir / ("." + file_key(record.session_id) + "." + std::to_string(::getpid()) + ".tmp");
  if (auto written = platform::atomic_write_file(temporary, marker_text(record)); !written) {
    return core::failure("Unable to write session attachment marker " + temporary.string() + ": " +
                         written.error().text());
  }
  return std::string();
}

}  // namespace

fs::path attachment_path(const fs::path& root, std::string_view session_id) {
  return root / "runtime" / "session-attachments" / (file_key(session_id) + ".json");
}

core::Outcome<Marker> load_attachment_record(const fs::path& root, std::string_view session_id) {
  const fs::path path = attachment_path(root, session_id);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return Marker();
    return core::failure("Unable to read session attachment marker " + path.string() + ": " + std::strerror(errno));
  }
  std::ostringstream text;
  text << in.rdbuf();
  auto record = json::read_text<records::SessionAttachmentRecord>(text.str());
  if (!record) {
    return core::failure("Unable to parse session attachment marker " + path.string() + ": " + record.error().message);
  }
  if (record->session_id != session_id) {
    TESSELLAR_TRY(clear_session_terminal_attachment_at(root, session_id));
    return Marker();
  }
  return Marker(std::move(*record));
}

core::Outcome<void> write_attachment_record(const fs::path& root, const records::SessionAttachmentRecord& record) {
  fs::path marker, temporary;
  TESSELLAR_TRY(write_temporary(root, record, marker, temporary));
  std::error_code ec;
  fs::rename(temporary, marker, ec);
  if (ec) {
    fs::remove(temporary, ec);
    return core::failure("Unable to publish session attachment marker " + marker.string() + ": " + ec.message());
  }
  return {};
}

core::Outcome<Marker> load_active_attachment_at(const fs::path& root, std::string_view session_id) {
  auto marker = load_attachment_record(root, session_id);
  if (!marker || !*marker) return marker;
  if (is_live(**marker)) return marker;
  TESSELLAR_TRY(clear_session_terminal_attachment_at(root, session_id));
  return Marker();
}

core::Outcome<bool> session_terminal_attached(std::string_view session_id) {
  auto root = TESSELLAR_TRY(core::default_tessellar_root());
  auto marker = TESSELLAR_TRY(load_active_attachment_at(root, session_id));
  return marker.has_value();
}

core::Outcome<void> claim_session_terminal_attachment(std::string_view session_id, std::string_view surface,
                                                      const std::optional<std::string>& label,
                                                      std::uint32_t owner_pid) {
  auto root = TESSELLAR_TRY(core::default_tessellar_root());
  return claim_session_terminal_attachment_at(root, session_id, surface, label, owner_pid);
}

core::Outcome<void> claim_session_terminal_attachment_at(const fs::path& root, std::string_view session_id,
                                                         std::string_view surface,
                                                         const std::optional<std::string>& label,
                                                         std::uint32_t owner_pid) {
  auto refusal = [&](const records::SessionAttachmentRecord& held) {
    return core::failure(core::FailureCode::busy, "Session " + std::string(session_id) + " is already attached via " +
                                                      held.surface +
                                                      (held.label ? " (" + *held.label + ")" : std::string()) + ".");
  };
  if (auto existing = TESSELLAR_TRY(load_active_attachment_at(root, session_id))) return refusal(*existing);

  records::SessionAttachmentRecord record;
  record.session_id = std::string(session_id);
  record.surface = std::string(core::trim_white_space(surface));
  record.owner_pid = owner_pid;
  record.label = core::trim_white_space_or_none(label);
  record.attached_at = core::now_iso();
  record.updated_at = core::now_iso();
  record.owner_start_time = platform::process_start_time(static_cast<int>(owner_pid));

  fs::path marker, temporary;
  TESSELLAR_TRY(write_temporary(root, record, marker, temporary));
  // A hard link publishes the complete file only where no marker stands, so a concurrent claim cannot be replaced.
  const int linked = ::link(temporary.c_str(), marker.c_str());
  const int link_error = errno;
  std::error_code ec;
  fs::remove(temporary, ec);
  if (linked == 0) return {};
  if (link_error == EEXIST) {
    if (auto held = TESSELLAR_TRY(load_active_attachment_at(root, session_id))) return refusal(*held);
  }
  return core::failure("Unable to publish session attachment marker " + marker.string() + ": " +
                       std::strerror(link_error));
}

core::Outcome<void> clear_session_terminal_attachment(std::string_view session_id) {
  auto root = TESSELLAR_TRY(core::default_tessellar_root());
  return clear_session_terminal_attachment_at(root, session_id);
}

core::Outcome<void> clear_session_terminal_attachment_at(const fs::path& root, std::string_view session_id) {
  const fs::path path = attachment_path(root, session_id);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return core::failure("Unable to clear session attachment marker " + path.string() + ": " + std::strerror(errno));
  }
  return {};
}

namespace {
class MarkerProbe final : public access::commands::TerminalAttachmentProbe {
 public:
  core::Outcome<bool> session_attached(const std::string& session_id) override {
    return session_terminal_attached(session_id);
  }
};
}  // namespace

std::shared_ptr<access::commands::TerminalAttachmentProbe> terminal_attachment_probe() {
  return std::make_shared<MarkerProbe>();
}

}  // namespace tessellar::sessions
