/*
 * Keeps project secrets in two places: a metadata row per secret in the database, and the value
 * itself in the platform's secret store. The functions ending in _with_store do the work on a
 * connection and store supplied by the caller; the service operations at the end open what is not
 * passed in and delegate to them. Writing and deleting go to the store first and the database
 * second, then answer with a fresh listing. Listings do not read values: they rely on the
 * has_stored_value column, which a write sets and a value read brings up to date.
 */
#include "projects/secrets.hpp"

#include "core/ids.hpp"
#include "core/text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/app_log.hpp"
#include "core/database.hpp"
#include "core/ids.hpp"
#include "core/tessellar_paths.hpp"
#include "platform/environment.hpp"
#include "platform/secret_store.hpp"
#include "projects/projects.hpp"
#include "records/row_columns.hpp"

namespace tessellar::projects {
namespace fs = std::filesystem;
using core::sqlite::Connection;
using platform::project_secret_service;
using platform::ProjectSecretStore;

namespace {

using SecretRow = StoredProjectSecretMetadata;

// One list feeds both the select list and read_metadata_row, so a column added here is selected
// and read together. The INSERT in upsert_metadata names its columns by hand and has to be changed
// along with it.
constexpr json::FieldList metadata_row{
    records::column("id", &SecretRow::id),
    records::column("project_id", &SecretRow::project_id),
    records::column("secret_key", &SecretRow::secret_key),
    records::column("description", &SecretRow::description),
    records::column("created_at", &SecretRow::created_at),
    records::column("updated_at", &SecretRow::updated_at),
    records::column("last_rotated_at", &SecretRow::last_rotated_at),
    records::column("has_stored_value", &SecretRow::has_stored_value),
};
constexpr std::string_view metadata_columns = records::select_list<metadata_row>;

// ---- text ---------------------------------------------------------------------------------------------------------

std::string unicode_lower(std::string_view text) {
  auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  std::string out;
  // The root locale keeps the result independent of the user's language; under Turkish rules, for
  // example, "I" would become a dotless i and a search for "id" would miss "ID".
  unicode.toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// Compares case-sensitively, so the key has to be in upper case already; normalize_secret_key
// calls this after its own upper-casing.
bool is_reserved_key(std::string_view key) {
  // Names the agent's own environment depends on, and names that change how its programs start (the loader, the
  // JavaScript runtimes, shells): a secret under one of them would take over every child process of the session.
  static constexpr std::array<std::string_view, 9> names = {
      "PATH", "HOME", "SHELL", "TERM", "NODE_OPTIONS", "NODE_PATH", "BUN_OPTIONS", "BASH_ENV", "ENV"};
  // A prefix blocks every key that begins with it, while the names above block exact matches:
  // "PI_TOKEN" and "ENV" are refused, "PIN" and "ENVIRONMENT" pass.
  static constexpr std::array<std::string_view, 5> prefixes = {"TESSELLAR_", "PI_", "NPM_", "LD_", "DYLD_"};
  for (auto name : names) {
    if (key == name) return true;
  }
  for (auto prefix : prefixes) {
    if (key.starts_with(prefix)) return true;
  }
  return false;
}

// Line breaks at the end are dropped (a value pasted with its newline); everything else stays as given.
std::optional<std::string> normalize_value(const std::optional<records::SecretText>& value) {
  if (!value) return std::nullopt;
  std::string text = value->value;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // A value made up of nothing but line breaks counts as no value: a create is then refused and an
  // update keeps the stored one. "abc\r\n" gives "abc", while two spaces stay two spaces.
  if (text.empty()) return std::nullopt;
  return text;
}

// ---- projects -------------------------------------------------------------------------------------------------------

struct ProjectRef {
  std::string id;
  std::string slug;
};

// The project whose slug is exactly `slug`, or none.
core::Outcome<std::optional<ProjectRef>> find_project_by_slug(const Connection& connection, std::string_view slug) {
  auto found = TESSELLAR_TRY(find_project_summary_by_slug(connection, slug));
  // No match is a successful, empty answer, which keeps it apart from a failed query;
  // require_project turns it into a not_found failure.
  if (!found) return std::optional<ProjectRef>{};
  return std::optional<ProjectRef>{ProjectRef{std::move(found->id), std::move(found->slug)}};
}

// For the operations that cannot go on without a project. They use the id it returns for rows and
// store accounts, and the slug for replies.
core::Outcome<ProjectRef> require_project(const Connection& connection, std::string_view slug) {
  auto project = TESSELLAR_TRY(find_project_by_slug(connection, slug));
  if (!project)
    return core::failure(core::FailureCode::not_found, "Project slug " + std::string(slug) + " was not found");
  return std::move(*project);
}

// ---- rows -----------------------------------------------------------------------------------------------------------

core::Outcome<StoredProjectSecretMetadata> read_metadata_row(const core::sqlite::Statement& statement) {
  StoredProjectSecretMetadata row;
  TESSELLAR_TRY(records::read_checked_columns(statement, metadata_row, row));
  return row;
}

// Inserts the row, or updates the one that already has this project and key. On a conflict id and
// created_at are left out of the update, so the existing row keeps its identity and creation time
// whatever the caller passes. SQLite accepts this conflict target only while the table has a
// unique constraint or index on project_id and secret_key.
core::Outcome<void> upsert_metadata(const Connection& connection, const StoredProjectSecretMetadata& row) {
  const auto failed = [](const auto& error) {
    return core::with_context(error, "Unable to save project secret metadata");
  };
  auto statement = connection.prepare(
      "INSERT INTO project_secret_metadata (id, project_id, secret_key, description, created_at, updated_at, "
      "last_rotated_at, has_stored_value) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
      "ON CONFLICT(project_id, secret_key) DO UPDATE SET description = excluded.description, "
      "updated_at = excluded.updated_at, last_rotated_at = excluded.last_rotated_at, "
      "has_stored_value = excluded.has_stored_value");
  if (!statement) return failed(statement.error());
  // The arguments bind by position to ?1 through ?8, so their order has to follow the column list
  // of the INSERT.
  auto done = statement->run_with(row.id, row.project_id, row.secret_key, row.description, row.created_at,
                                  row.updated_at, row.last_rotated_at, row.has_stored_value);
  if (!done) return failed(done.error());
  return {};
}

// ---- listing --------------------------------------------------------------------------------------------------------

json::JsonValue debug_stats_value(const ProjectSecretStore& store) {
  // Takes the counters as they stand at this moment, so a listing's own probe, made earlier in the
  // same call, comes before the snapshot.
  const auto stats = store.debug_stats();
  return json::JsonValue(nlohmann::json{
      {"backend", stats.backend},
      {"availabilityCalls", stats.availability_calls},
      {"probeAccessCalls", stats.probe_access_calls},
      {"getValueCalls", stats.get_value_calls},
      {"setValueCalls", stats.set_value_calls},
      {"deleteValueCalls", stats.delete_value_calls},
  });
}

// The storage root and a connection to the database under it, as every operation of its own opens them.
struct Opened {
  fs::path root;
  Connection connection;
};

core::Outcome<Opened> open_under_storage_root() {
  auto root = TESSELLAR_TRY(core::default_tessellar_root());
  auto connection = TESSELLAR_TRY(core::open_connection_at(core::database_file_path(root)));
  // The root is moved only here because the line above still needs it for the database path. It is
  // handed on with the connection since store accounts are derived from it too.
  return Opened{std::move(root), std::move(connection)};
}

}  // namespace

// ---- text functions -------------------------------------------------------------------------------------------------

core::Outcome<std::string> normalize_secret_key(std::string_view key) {
  // Gives the one spelling under which a secret is stored and looked up: " api_key " becomes
  // "API_KEY". Lookups compare keys exactly, so a key from outside has to pass through here first.
  std::string normalized(core::trim_white_space(key));
  if (normalized.empty()) return core::failure(core::FailureCode::invalid, std::string("Secret key is required."));
  // Only ASCII letters are raised. Any byte of a non-ASCII letter stays as it is and fails the
  // character check below.
  for (char& c : normalized) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  const auto letter = [](char c) { return c >= 'A' && c <= 'Z'; };
  // The first character is held to a stricter rule than the rest: "A1_B" passes, "1A" and "_A"
  // fail. The empty case has returned already, so front() has a character to read.
  bool valid = letter(normalized.front());
  // The loop ends at the first bad character because valid is part of its condition; otherwise a
  // later good character would overwrite the result, and "A-B" would pass.
  for (std::size_t i = 1; valid && i < normalized.size(); ++i) {
    const char c = normalized[i];
    valid = letter(c) || (c >= '0' && c <= '9') || c == '_';
  }
  if (!valid) {
    return core::failure(
        core::FailureCode::invalid,
        std::string("Secret keys must start with an uppercase letter and contain only A-Z, 0-9, and _."));
  }
  // Checked on the normalised form, so "path" is caught as "PATH".
  if (is_reserved_key(normalized)) {
    return core::failure(core::FailureCode::invalid, "Secret key " + normalized + " uses a reserved name or prefix.");
  }
  return normalized;
}

// Shared by descriptions on write and by the text filters of a search, so both treat surrounding
// white space alike.
std::optional<std::string> normalize_optional_string(const std::optional<std::string>& value) {
  return core::trim_white_space_or_none(value);
}

// ---- rows -----------------------------------------------------------------------------------------------------------

core::Outcome<std::vector<StoredProjectSecretMetadata>> load_project_secret_metadata(const Connection& connection,
                                                                                     std::string_view project_id) {
  // The order set here is the order of every listing, since neither the state builder nor the
  // search sorts again.
  auto statement = connection.prepare("SELECT " + std::string(metadata_columns) +
                                      " FROM project_secret_metadata WHERE project_id = ?1 ORDER BY secret_key ASC");
  if (!statement) return core::with_context(statement.error(), "Unable to prepare project secret query");
  if (auto bound = statement->bind(1, project_id); !bound) {
    return core::with_context(bound.error(), "Unable to query project secrets");
  }
  // A project without secrets gives an empty vector, not a failure. An error part-way drops the
  // rows read so far, so a caller does not mistake a partial list for the whole.
  std::vector<StoredProjectSecretMetadata> rows;
  while (true) {
    auto more = statement->step();
    if (!more) return core::with_context(more.error(), "Unable to load project secret rows");
    if (!*more) break;
    auto row = read_metadata_row(*statement);
    if (!row) return core::with_context(row.error(), "Unable to load project secret rows");
    rows.push_back(std::move(*row));
  }
  return rows;
}

core::Outcome<std::optional<StoredProjectSecretMetadata>> load_project_secret_metadata_entry(
    const Connection& connection, std::string_view project_id, std::string_view secret_key) {
  // The lambda is generic because it receives whole errors from the statement calls but just the
  // error's text from the row reader.
  const auto failed = [&](const auto& error) {
    return core::with_context(error, fmt::format("Unable to query project secret {}", secret_key));
  };
  auto statement =
      connection.prepare("SELECT " + std::string(metadata_columns) +
                         " FROM project_secret_metadata WHERE project_id = ?1 AND secret_key = ?2 LIMIT 1");
  if (!statement) return failed(statement.error());
  if (auto bound = statement->bind_all(project_id, secret_key); !bound) return failed(bound.error());
  auto row_ready = statement->step();
  if (!row_ready) return failed(row_ready.error());
  // Three answers are kept apart: a failure, an empty optional when there is no such row, and the
  // row. Create and update depend on the middle one to tell a new secret from an existing one.
  if (!*row_ready) return std::optional<StoredProjectSecretMetadata>{};
  auto row = read_metadata_row(*statement);
  if (!row) return failed(row.error().text);
  return std::optional<StoredProjectSecretMetadata>{std::move(*row)};
}

// Changes the remembered flag and nothing else. updated_at stays as it was, so reading a value
// does not make the secret look edited.
core::Outcome<void> set_project_secret_has_stored_value(const Connection& connection, std::string_view project_id,
                                                        std::string_view secret_key, bool has_value) {
  const auto failed = [&](const auto& error) {
    return core::failure("Unable to update project secret value state cache for " + std::string(secret_key) + ": " +
                         error.text);
  };
  auto statement = connection.prepare(
      "UPDATE project_secret_metadata SET has_stored_value = ?3 WHERE project_id = ?1 AND secret_key = ?2");
  if (!statement) return failed(statement.error());
  if (auto done = statement->run_with(project_id, secret_key, has_value); !done) return failed(done.error());
  return {};
}

// ---- building blocks ------------------------------------------------------------------------------------------------

namespace {

// A secret named by project slug and key: the project, the normalised key and its metadata row if there is one.
struct SecretTarget {
  ProjectRef project;
  std::string key;
  std::optional<StoredProjectSecretMetadata> existing;
};

// The shared first step of write, delete and value read. The project is resolved before the key is
// checked, so an unknown slug is reported ahead of a malformed key. A missing row is not an error
// here, because a create needs it to be missing; each caller decides what absence means.
core::Outcome<SecretTarget> find_secret(const Connection& connection, std::string_view project_slug,
                                        std::string_view secret_key) {
  auto project = TESSELLAR_TRY(require_project(connection, project_slug));
  auto key = TESSELLAR_TRY(normalize_secret_key(secret_key));
  auto existing = TESSELLAR_TRY(load_project_secret_metadata_entry(connection, project.id, key));
  return SecretTarget{std::move(project), std::move(key), std::move(existing)};
}

}  // namespace

// Builds the listing that write, delete and search also answer with. A store that cannot be
// reached does not fail the call: the rows still come back, and the trouble shows in availability
// and in each secret's state.
core::Outcome<records::ProjectSecretsState> get_project_secrets_with_store(const Connection& connection,
                                                                           ProjectSecretStore& store,
                                                                           std::string_view project_slug) {
  auto project = TESSELLAR_TRY(require_project(connection, project_slug));
  auto rows = TESSELLAR_TRY(load_project_secret_metadata(connection, project.id));

  // One call for the whole listing; each secret's state comes from the remembered has_stored_value.
  auto probe = store.probe_access(project_secret_service);
  records::ProjectSecretsState state;
  state.project_slug = project.slug;
  // Holds a value exactly when the probe failed, and then takes the place of the remembered flag
  // for every row.
  std::optional<std::string> failed_state;
  if (probe) {
    state.availability = {"available", std::nullopt};
  } else {
    const auto availability = platform::availability_status_for_error(probe.error());
    state.availability = {availability.status, availability.message};
    // A locked store gets a state of its own; every other failure becomes "store_error".
    failed_state = availability.status == "locked" ? "store_locked" : "store_error";
  }
  // The rows are taken by non-const reference so their strings can be moved out; has_stored_value
  // is a plain flag and can still be read afterwards.
  for (auto& row : rows) {
    records::ProjectSecretMetadata secret;
    secret.id = std::move(row.id);
    secret.project_id = std::move(row.project_id);
    secret.project_slug = project.slug;
    secret.secret_key = std::move(row.secret_key);
    secret.description = std::move(row.description);
    secret.created_at = std::move(row.created_at);
    secret.updated_at = std::move(row.updated_at);
    secret.last_rotated_at = std::move(row.last_rotated_at);
    if (failed_state) {
      secret.value_state = *failed_state;
      secret.value_state_message = state.availability.message;
    } else {
      // Rests on the remembered flag alone, without asking the store about this secret. If a value
      // vanished from the store by other means, the state remains "ready" until a value read finds
      // it gone and clears the flag.
      secret.value_state = row.has_stored_value ? "ready" : "missing_value";
    }
    state.secrets.push_back(std::move(secret));
  }
  // The counters are added only when this environment variable is present; otherwise debug_stats
  // is left unset.
  if (platform::env_present("TESSELLAR_DESKTOP_E2E")) state.debug_stats = debug_stats_value(store);
  return state;
}

// Create and update in one, told apart by is_update. All checks on the input and the existing row
// come before the first write, so a refused request changes neither the store nor the database.
core::Outcome<records::ProjectSecretsState> write_project_secret_with_store(
    const Connection& connection, ProjectSecretStore& store, const fs::path& storage_root,
    std::string_view project_slug, const records::ProjectSecretUpsertInput& input, bool is_update) {
  auto target = TESSELLAR_TRY(find_secret(connection, project_slug, input.secret_key));
  // These names refer into target, so target has to stay alive and unmoved for the rest of the
  // function.
  const auto& [project, key, existing] = target;
  auto description = normalize_optional_string(input.description);
  auto value = normalize_value(input.value);

  if (is_update && !existing)
    return core::failure(core::FailureCode::not_found, "Project secret " + key + " was not found.");
  if (!is_update && existing)
    return core::failure(core::FailureCode::conflict, "Project secret " + key + " already exists.");
  // An update may come without a value: it then changes the description and updated_at, and the
  // stored value and last_rotated_at stay.
  if (!is_update && !value)
    return core::failure(core::FailureCode::invalid,
                         std::string("Secret value is required when creating a project secret."));

  // Taken once and reused, so a new secret has equal created_at, updated_at and last_rotated_at.
  const std::string now = core::now_iso();
  StoredProjectSecretMetadata row;
  if (existing) {
    // Starting from the existing row carries over id, created_at and, when no new value is given,
    // has_stored_value and last_rotated_at.
    row = *existing;
  } else {
    row.id = core::generate_uuid_id("project-secret");
    row.project_id = project.id;
    row.secret_key = key;
    row.created_at = now;
  }
  // The value goes to the store before the database is touched: a store failure leaves the row as it was.
  if (value) {
    // The account is built from the project's id, not its slug, and from the normalised key. Reads
    // and deletes pass the same three parts to secure_store_accounts.
    const auto account = platform::secure_store_account(storage_root, project.id, key);
    auto stored = store.set_value(project_secret_service, account, *value);
    if (!stored) return core::failure(stored.error().message);
    // Set only once the store has accepted the value, so the flag does not claim a value whose
    // write failed.
    row.has_stored_value = true;
    row.last_rotated_at = now;
  }
  // The description is replaced, not merged: an update that leaves it out clears the old one.
  row.description = std::move(description);
  row.updated_at = now;
  TESSELLAR_TRY(upsert_metadata(connection, row));
  return get_project_secrets_with_store(connection, store, project.slug);
}

core::Outcome<records::ProjectSecretsState> delete_project_secret_with_store(const Connection& connection,
                                                                             ProjectSecretStore& store,
                                                                             const fs::path& storage_root,
                                                                             std::string_view project_slug,
                                                                             std::string_view secret_key) {
  auto target = TESSELLAR_TRY(find_secret(connection, project_slug, secret_key));
  const auto& [project, key, existing] = target;
  // Checked before the store is touched, so deleting an unknown key makes no store call.
  if (!existing) return core::failure(core::FailureCode::not_found, "Project secret " + key + " was not found.");

  // The values go first: when the store refuses, the row stays and the secret can be deleted again.
  const auto accounts = platform::secure_store_accounts(storage_root, project.id, key);
  // Works on a list of accounts where a write uses a single one, so values under the other
  // accounts of this secret are removed as well.
  if (auto deleted = platform::delete_value_from_accounts(store, accounts); !deleted) {
    return core::failure(deleted.error().message);
  }
  auto statement = connection.prepare("DELETE FROM project_secret_metadata WHERE id = ?1");
  if (!statement) return core::with_context(statement.error(), "Unable to delete project secret metadata");
  // Deletes by the id found above, which names this one row without repeating the project and key.
  if (auto done = statement->run_with(existing->id); !done) {
    return core::with_context(done.error(), "Unable to delete project secret metadata");
  }
  return get_project_secrets_with_store(connection, store, project.slug);
}

// Returns the value itself, unlike the listing functions. It tries the secret's accounts in order,
// and the first that holds a value wins. On the way it corrects has_stored_value, so this read
// also writes to the database.
core::Outcome<records::ProjectSecretValueResult> get_project_secret_value_with_store(const Connection& connection,
                                                                                     ProjectSecretStore& store,
                                                                                     const fs::path& storage_root,
                                                                                     std::string_view project_slug,
                                                                                     std::string_view secret_key) {
  auto target = TESSELLAR_TRY(find_secret(connection, project_slug, secret_key));
  const auto& [project, key, existing] = target;
  if (!existing) {
    return core::failure(core::FailureCode::not_found,
                         "Project secret " + key + " was not found in project " + project.slug + ".");
  }

  std::optional<std::string> first_failure;
  for (const auto& account : platform::secure_store_accounts(storage_root, project.id, key)) {
    auto found = store.get_value(project_secret_service, account);
    if (!found) {
      // Only the first failure is kept for the message, and the loop goes on because a later
      // account may still hold the value. If the first account fails and the second has a value,
      // the call succeeds and the failure is dropped.
      if (!first_failure) first_failure = std::move(found.error().message);
      continue;
    }
    // The store answered and has nothing under this account, which is different from a failure.
    if (!*found) continue;
    // Done before the value is returned, so if the flag cannot be saved the whole read fails.
    TESSELLAR_TRY(set_project_secret_has_stored_value(connection, project.id, key, true));
    return records::ProjectSecretValueResult{project.slug, key, std::move(**found)};
  }
  // A failing store says nothing about the value, so the cache is left as it was.
  if (first_failure) return core::failure(std::move(*first_failure));
  // Reached only when every account answered and none held a value, so the absence is certain
  // enough to remember. With one failure and one empty answer the function has already returned
  // and the flag is untouched.
  TESSELLAR_TRY(set_project_secret_has_stored_value(connection, project.id, key, false));
  return core::failure("Project secret " + key + " is missing a stored value.");
}

// Filters the full listing in memory. A secret has to pass every filter that is set, and the
// order, availability and other parts of the state stay as the listing gave them.
core::Outcome<records::ProjectSecretsState> search_project_secrets_with_store(
    const Connection& connection, ProjectSecretStore& store, std::string_view project_slug,
    const ProjectSecretMetadataFilter& filter) {
  auto state = get_project_secrets_with_store(connection, store, project_slug);
  if (!state) return state;

  std::optional<std::string> query;
  // Query and state filter are lowered here once and compared with lowered text below, so "READY"
  // finds "ready".
  if (auto text = normalize_optional_string(filter.query)) query = core::ascii_lower(*text);
  std::optional<std::string> value_state;
  if (auto text = normalize_optional_string(filter.value_state)) value_state = core::ascii_lower(*text);
  std::optional<std::string> secret_key;
  if (filter.secret_key) {
    // The key filter follows the rules for stored keys: "api_key" finds "API_KEY", and a malformed
    // or blank key fails the search instead of giving an empty result.
    auto key = TESSELLAR_TRY(normalize_secret_key(*filter.secret_key));
    secret_key = std::move(key);
  }

  std::vector<records::ProjectSecretMetadata> kept;
  for (auto& secret : state->secrets) {
    if (secret_key && secret.secret_key != *secret_key) continue;
    if (value_state && unicode_lower(secret.value_state) != *value_state) continue;
    // Three settings: unset keeps all, true keeps secrets with a description, false keeps those
    // without. A description of white space alone counts as none.
    if (filter.has_description) {
      const bool described = secret.description && !core::trim_white_space(*secret.description).empty();
      if (described != *filter.has_description) continue;
    }
    if (query) {
      // Plain substring match, and one of the four texts is enough. State and message take part
      // too, so with a locked store the query "lock" matches every secret through "store_locked".
      const auto holds = [&](std::string_view text) { return unicode_lower(text).find(*query) != std::string::npos; };
      const bool matched = (secret.description && holds(*secret.description)) ||
                           (secret.value_state_message && holds(*secret.value_state_message)) ||
                           holds(secret.secret_key) || holds(secret.value_state);
      if (!matched) continue;
    }
    kept.push_back(std::move(secret));
  }
  state->secrets = std::move(kept);
  return state;
}

// Removes the stored values of a whole project and returns one warning per secret that failed; an
// empty list means no failure was reported. It leaves the metadata rows alone and finds the keys
// through them, so it has to run while those rows still exist.
std::vector<std::string> cleanup_project_secrets_with_store(const Connection& connection, ProjectSecretStore& store,
                                                            const fs::path& storage_root, std::string_view project_id) {
  auto rows = load_project_secret_metadata(connection, project_id);
  // Without the rows there are no keys to go by, so nothing is deleted and the load error is the
  // single warning.
  if (!rows) return {rows.error().text};
  std::vector<std::string> warnings;
  for (const auto& row : *rows) {
    const auto accounts = platform::secure_store_accounts(storage_root, project_id, row.secret_key);
    if (auto deleted = platform::delete_value_from_accounts(store, accounts); !deleted) {
      // A failure is noted and the loop continues, so one stubborn secret does not keep the others
      // in the store.
      warnings.push_back(row.secret_key + ": " + deleted.error().message);
    }
  }
  return warnings;
}

// ---- service operations ---------------------------------------------------------------------------------------------

std::unique_ptr<ProjectSecretStore> open_project_secret_store(const fs::path& storage_root) {
  auto choice = platform::choose_secret_store(storage_root);
  // A warning goes to the log under the storage root and not to the caller. Callers dereference
  // the returned pointer at once, so the choice has to contain a store even when it comes with a
  // warning.
  if (choice.warning) core::AppLog(storage_root).log("warn", "project.secrets.store", *choice.warning);
  return std::move(choice.store);
}

core::Outcome<records::ProjectSecretsState> get_project_secrets(std::string_view project_slug) {
  // Connection and store are opened for this call and closed when it returns; nothing is kept
  // between operations.
  auto opened = TESSELLAR_TRY(open_under_storage_root());
  auto store = open_project_secret_store(opened.root);
  return get_project_secrets_with_store(opened.connection, *store, project_slug);
}

core::Outcome<records::ProjectSecretsState> create_project_secret(std::string_view project_slug,
                                                                  const records::ProjectSecretUpsertInput& input) {
  auto opened = TESSELLAR_TRY(open_under_storage_root());
  auto store = open_project_secret_store(opened.root);
  // The final argument selects the create rules: the key must be new and a value is required.
  return write_project_secret_with_store(opened.connection, *store, opened.root, project_slug, input, false);
}

core::Outcome<records::ProjectSecretsState> update_project_secret(std::string_view project_slug,
                                                                  const records::ProjectSecretUpsertInput& input) {
  auto opened = TESSELLAR_TRY(open_under_storage_root());
  auto store = open_project_secret_store(opened.root);
  // The final argument selects the update rules: the key must exist and the value may be left out.
  return write_project_secret_with_store(opened.connection, *store, opened.root, project_slug, input, true);
}

core::Outcome<records::ProjectSecretsState> delete_project_secret(std::string_view project_slug,
                                                                  std::string_view secret_key) {
  auto opened = TESSELLAR_TRY(open_under_storage_root());
  auto store = open_project_secret_store(opened.root);
  return delete_project_secret_with_store(opened.connection, *store, opened.root, project_slug, secret_key);
}

core::Outcome<records::ProjectSecretValueResult> get_project_secret_value(std::string_view project_slug,
                                                                          std::string_view secret_key) {
  auto opened = TESSELLAR_TRY(open_under_storage_root());
  auto store = open_project_secret_store(opened.root);
  return get_project_secret_value_with_store(opened.connection, *store, opened.root, project_slug, secret_key);
}

core::Outcome<records::ProjectSecretsState> search_project_secrets_with_connection(
    const Connection& connection, std::string_view project_slug, const ProjectSecretMetadataFilter& filter) {
  // The root serves only to choose the store here; the rows come from the caller's connection.
  auto root = TESSELLAR_TRY(core::default_tessellar_root());
  auto store = open_project_secret_store(root);
  return search_project_secrets_with_store(connection, *store, project_slug, filter);
}

// The caller supplies the root because the store accounts are derived from it: it has to be the
// root the values were written under, or the deletes look under other accounts.
std::vector<std::string> cleanup_project_secrets_for_project_id(const Connection& connection,
                                                                const fs::path& storage_root,
                                                                std::string_view project_id) {
  auto store = open_project_secret_store(storage_root);
  return cleanup_project_secrets_with_store(connection, *store, storage_root, project_id);
}

}  // namespace tessellar::projects
