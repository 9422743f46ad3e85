#include "tasks/task_lookup.hpp"

#include <openssl/rand.h>

#include <array>
#include <random>

#include <fmt/format.h>

namespace tessellar::tasks {

std::expected<bool, std::string> task_exists(const core::sqlite::Connection& db, std::string_view task_id) {
  auto fail = [&](const std::string& error) {
    return std::unexpected(fmt::format("Unable to look up task {}: {}", task_id, error));
  };
  auto stmt = db.prepare("SELECT 1 FROM tasks WHERE id = ?1 LIMIT 1");
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind(1, task_id); !bound) return fail(bound.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  return *row;
}

std::expected<std::string, std::string> task_project_id(const core::sqlite::Connection& db, std::string_view task_id) {
  auto fail = [&](const std::string& error) {
    return std::unexpected(fmt::format("Unable to read project for task {}: {}", task_id, error));
  };
  auto stmt = db.prepare("SELECT project_id FROM tasks WHERE id = ?1");
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind(1, task_id); !bound) return fail(bound.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return fail("Query returned no rows");
  auto project = stmt->get_text(0);
  if (!project) return fail(project.error());
  return *project;
}

std::expected<bool, std::string> lane_exists_for_workflow(const core::sqlite::Connection& db,
                                                          std::string_view workflow_id, std::string_view lane_id) {
  auto fail = [&](const std::string& error) {
    return std::unexpected(fmt::format("Unable to look up workflow lane {}: {}", lane_id, error));
  };
  auto stmt = db.prepare("SELECT 1 FROM workflow_lanes WHERE workflow_id = ?1 AND id = ?2 LIMIT 1");
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind_all(workflow_id, lane_id); !bound) return fail(bound.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  return *row;
}

std::string trim_copy(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(space);
  return std::string(text.substr(first, last - first + 1));
}

std::optional<std::string> normalized_optional_string(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string trimmed = trim_copy(*value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::string new_simple_uuid_id(std::string_view prefix) {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // The system generator is the fallback only when OpenSSL cannot seed itself.
    std::random_device device;
    for (auto& byte : bytes) byte = static_cast<unsigned char>(device());
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string id(prefix);
  id.push_back('-');
  for (unsigned char byte : bytes) {
    id.push_back(hex[byte >> 4]);
    id.push_back(hex[byte & 0x0F]);
  }
  return id;
}

}  // namespace tessellar::tasks
