#pragma once
// Where project secret values live: a small store of (service, account) -> value, behind one interface with three
// backends. On macOS the `security` tool and the default keychain; on Linux the Secret Service through
// `secret-tool` when the session bus offers one, else an owner-only file under the storage root. The environment
// variable TESSELLAR_SECRET_STORE (auto, security, secret-service or file) picks one; auto is the default.
// No backend ever passes a value in a process's arguments, and no message of this layer contains a value.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessellar::platform {

// One service for every project secret; the accounts tell the secrets apart.
inline constexpr std::string_view project_secret_service = "io.kelm.tessellar.project-secret.v1";
// Looked up to learn whether the store answers at all; nothing is ever written under it.
inline constexpr std::string_view project_secret_probe_account = "project-secret-presence-probe";

enum class SecretStoreErrorKind { unsupported, locked, other };

struct SecretStoreError {
  std::string message;
  SecretStoreErrorKind kind = SecretStoreErrorKind::other;

  friend bool operator==(const SecretStoreError&, const SecretStoreError&) = default;
};

// "available" (no message), "unsupported", "locked" or "error".
struct SecretStoreAvailability {
  std::string status;
  std::optional<std::string> message;

  friend bool operator==(const SecretStoreAvailability&, const SecretStoreAvailability&) = default;
};

// The process-wide call counters; they move only while TESSELLAR_DESKTOP_E2E is set.
struct SecretStoreDebugStats {
  std::string backend;
  std::uint64_t availability_calls = 0;
  std::uint64_t probe_access_calls = 0;
  std::uint64_t get_value_calls = 0;
  std::uint64_t set_value_calls = 0;
  std::uint64_t delete_value_calls = 0;
};

class ProjectSecretStore {
 public:
  virtual ~ProjectSecretStore() = default;

  SecretStoreAvailability availability();
  // Success when the store answers, whether or not it holds anything.
  std::expected<void, SecretStoreError> probe_access(std::string_view service);
  // No value when the item does not exist.
  std::expected<std::optional<std::string>, SecretStoreError> get_value(std::string_view service,
                                                                        std::string_view account);
  // Replaces an existing item of the same service and account.
  std::expected<void, SecretStoreError> set_value(std::string_view service, std::string_view account,
                                                  std::string_view value);
  // Deleting an item that does not exist succeeds.
  std::expected<void, SecretStoreError> delete_value(std::string_view service, std::string_view account);

  // "security-cli", "secret-service", "file" (or "unavailable").
  virtual std::string_view backend() const = 0;
  SecretStoreDebugStats debug_stats() const;

 protected:
  virtual SecretStoreAvailability do_availability() = 0;
  virtual std::expected<void, SecretStoreError> do_probe_access(std::string_view service) = 0;
  virtual std::expected<std::optional<std::string>, SecretStoreError> do_get_value(std::string_view service,
                                                                                   std::string_view account) = 0;
  virtual std::expected<void, SecretStoreError> do_set_value(std::string_view service, std::string_view account,
                                                             std::string_view value) = 0;
  virtual std::expected<void, SecretStoreError> do_delete_value(std::string_view service, std::string_view account) = 0;
};

// The macOS keychain through `security`, found on PATH. The value to store is typed at the tool's password
// prompt (written to its standard input), so it never appears in an argument list.
class SecurityCliProjectSecretStore final : public ProjectSecretStore {
 public:
  std::string_view backend() const override { return "security-cli"; }

 protected:
  SecretStoreAvailability do_availability() override;
  std::expected<void, SecretStoreError> do_probe_access(std::string_view service) override;
  std::expected<std::optional<std::string>, SecretStoreError> do_get_value(std::string_view service,
                                                                           std::string_view account) override;
  std::expected<void, SecretStoreError> do_set_value(std::string_view service, std::string_view account,
                                                     std::string_view value) override;
  std::expected<void, SecretStoreError> do_delete_value(std::string_view service, std::string_view account) override;
};

// The freedesktop Secret Service through `secret-tool`; values travel on its standard input.
class SecretServiceProjectSecretStore final : public ProjectSecretStore {
 public:
  std::string_view backend() const override { return "secret-service"; }

 protected:
  SecretStoreAvailability do_availability() override;
  std::expected<void, SecretStoreError> do_probe_access(std::string_view service) override;
  std::expected<std::optional<std::string>, SecretStoreError> do_get_value(std::string_view service,
                                                                           std::string_view account) override;
  std::expected<void, SecretStoreError> do_set_value(std::string_view service, std::string_view account,
                                                     std::string_view value) override;
  std::expected<void, SecretStoreError> do_delete_value(std::string_view service, std::string_view account) override;
};

// One JSON file readable by the owner only (0600) in a directory open to the owner only (0700), rewritten
// atomically. For machines without any secure storage.
class FileProjectSecretStore final : public ProjectSecretStore {
 public:
  explicit FileProjectSecretStore(std::filesystem::path file) : file_(std::move(file)) {}
  std::string_view backend() const override { return "file"; }
  const std::filesystem::path& file() const { return file_; }

 protected:
  SecretStoreAvailability do_availability() override;
  std::expected<void, SecretStoreError> do_probe_access(std::string_view service) override;
  std::expected<std::optional<std::string>, SecretStoreError> do_get_value(std::string_view service,
                                                                           std::string_view account) override;
  std::expected<void, SecretStoreError> do_set_value(std::string_view service, std::string_view account,
                                                     std::string_view value) override;
  std::expected<void, SecretStoreError> do_delete_value(std::string_view service, std::string_view account) override;

 private:
  std::filesystem::path file_;
};

// The file of the file store under a storage root.
std::filesystem::path file_secret_store_path(const std::filesystem::path& storage_root);

struct SecretStoreChoice {
  std::unique_ptr<ProjectSecretStore> store;
  // Only on the first fallback to the file store for this storage root in this process: the warning to write to
  // the app log.
  std::optional<std::string> warning;
};

// Reads TESSELLAR_SECRET_STORE at each call. auto: `security` on macOS; elsewhere the Secret Service when
// `secret-tool` is installed and the session bus offers the service (checked once per process), else the file
// store. A file store that already holds items under this root is kept in auto mode, so that values written
// before a Secret Service appeared stay reachable. An unknown setting gives a store whose every call fails with
// an "unsupported" message naming it.
SecretStoreChoice choose_secret_store(const std::filesystem::path& storage_root);

// TESSELLAR_PROJECT_SECRET_STORE_TIMEOUT_MS when it is a decimal number above zero (one leading "+" allowed),
// else 5 seconds.
std::chrono::milliseconds project_secret_store_command_timeout();

// The kind from the message (case-insensitive); the message is kept as it is.
SecretStoreError classify_store_error(std::string message);
SecretStoreAvailability availability_status_for_error(const SecretStoreError& error);

// Lower-case hex SHA-256 of the root path's text as given (invalid UTF-8 replaced by U+FFFD first).
std::string root_fingerprint(const std::filesystem::path& storage_root);
// "project-secret-v2:" and the hex SHA-256 of "project-secret-v2", NUL, fingerprint, NUL, project id, NUL, key.
std::string secure_store_account(const std::filesystem::path& storage_root, std::string_view project_id,
                                 std::string_view secret_key);
// [current account, legacy "scope:...:project:...:secret:..." account]; the legacy form is only read and deleted.
std::vector<std::string> secure_store_accounts(const std::filesystem::path& storage_root, std::string_view project_id,
                                               std::string_view secret_key);
// delete_value under the project secret service for every account, all tried; the first failure, if any.
std::expected<void, SecretStoreError> delete_value_from_accounts(ProjectSecretStore& store,
                                                                 const std::vector<std::string>& accounts);

}  // namespace tessellar::platform
