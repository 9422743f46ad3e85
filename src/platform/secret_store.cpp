/*
 * Keeps values under a (service, account) pair by running security or secret-tool, or by rewriting
 * one JSON file. choose_secret_store picks the backend; the public calls count themselves and hand
 * over to its do_ methods. The two command-line backends go through run_command_with_timeout and
 * sort a tool's status and text into a value, no item or an error, while the file backend holds
 * one process-wide mutex from load to save. Failures become a SecretStoreError through
 * classify_store_error, which takes the kind from the wording, so message texts are part of the
 * behaviour. The account functions at the end must keep giving the same names, or stored values
 * are no longer found.
 */
#include "platform/secret_store.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/encoding.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"

namespace tessellar::platform {
namespace fs = std::filesystem;

namespace {

// Applies to one run of a tool, and only when the environment gives no usable number.
constexpr auto default_timeout = std::chrono::milliseconds(5000);

// These phrases are built into messages such as "load a project secret from the secure store timed
// out after 5000ms", which are then classified by their words. A phrase containing "locked" or
// "unsupported" would give every such failure that kind.
constexpr std::string_view purpose_availability = "check secure-store availability";
constexpr std::string_view purpose_load = "load a project secret from the secure store";
constexpr std::string_view purpose_store = "store a project secret in the secure store";
constexpr std::string_view purpose_delete = "delete a project secret from the secure store";

// The most that the password prompt of `security` reads, and it reads one line.
constexpr std::size_t security_prompt_max_bytes = 128;

// ---- counters ---------------------------------------------------------------------------------------------------

struct Counters {
  // Atomic because stores on different threads add to the same counters; they belong to the
  // process, not to one store.
  std::atomic<std::uint64_t> availability{0};
  std::atomic<std::uint64_t> probe_access{0};
  std::atomic<std::uint64_t> get_value{0};
  std::atomic<std::uint64_t> set_value{0};
  std::atomic<std::uint64_t> delete_value{0};
};

// Built at the first call, which the language makes thread-safe, and shared by every store object.
Counters& counters() {
  static Counters instance;
  return instance;
}

// The variable is looked up at each call, so counting follows the environment as it is then.
// Relaxed order is enough: no other data is published through these numbers.
void count(std::atomic<std::uint64_t>& counter) {
  if (env_present("TESSELLAR_DESKTOP_E2E")) counter.fetch_add(1, std::memory_order_relaxed);
}

// ---- text -------------------------------------------------------------------------------------------------------

// Own copies of core::trim_ascii_white_space and core::ascii_lower: platform depends on nothing of ours.
bool is_space(char c) {
  // Fixed to these six characters, so the result does not depend on the locale as std::isspace
  // does.
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Returns a copy that owns its text, so it may outlive the argument. Text of white space only
// gives an empty string: begin runs up to end and the second loop has nothing left to do.
std::string trim(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_space(text[begin])) ++begin;
  while (end > begin && is_space(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

// Bytes outside A to Z stay as they are, so multi-byte UTF-8 sequences come through unharmed.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Full case mapping differs from ASCII lower-casing, for the texts searched here, only in the Kelvin sign, whose
// lower case is a plain "k"; every other non-ASCII letter lower-cases to something that cannot complete them.
std::string unicode_lower_for_matching(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The Kelvin sign is the three bytes E2 84 AA; the length test comes first so that the two
    // bytes after i exist. Skipping two here and one in the loop header passes all three: "loc",
    // the sign and "ed" are 8 bytes in and the 6 bytes "locked" out.
    if (i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2 &&
        static_cast<unsigned char>(text[i + 1]) == 0x84 && static_cast<unsigned char>(text[i + 2]) == 0xAA) {
      out += 'k';
      i += 2;
      continue;
    }
    const char c = text[i];
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

// Compares bytes exactly, so callers lower-case the haystack first and write the needles in lower
// case. An empty needle would match any text.
bool contains_any(std::string_view haystack, std::initializer_list<std::string_view> needles) {
  for (auto needle : needles) {
    if (haystack.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

// Removes the line end a tool prints after the value. Unlike trim it leaves spaces and tabs, which
// may belong to the secret: "a b \n" gives "a b ".
std::string strip_trailing_line_breaks(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// ---- running the tools ------------------------------------------------------------------------------------------

struct ToolRun {
  // A negative value means that there is no exit status to report; status_text then names the
  // signal instead.
  int exit_code = -1;
  int term_signal = 0;
  std::string stdout_text;
  std::string stderr_text;

  bool success() const { return exit_code == 0; }
  std::string status_text() const {
    if (exit_code >= 0) return "exit status: " + std::to_string(exit_code);
    return "signal: " + std::to_string(term_signal);
  }
};

// Fails only when the tool could not be started or ran out of time. A run that ended with a
// non-zero status is returned as a normal ToolRun, because what a status means differs between the
// tools and the callers judge it.
std::expected<ToolRun, SecretStoreError> run_command_with_timeout(std::vector<std::string> argv, std::string stdin_data,
                                                                  std::string_view purpose) {
  // Read once, so that the limit named in the time-out message is the one the run was given.
  const auto timeout = project_secret_store_command_timeout();
  const std::string program = argv.empty() ? std::string() : argv.front();
  ProcessRequest request{.argv = std::move(argv), .stdin_data = std::move(stdin_data), .timeout = timeout};
  auto result = run_process(request);
  if (!result) {
    // The runner names the program; these messages name what was being done.
    return std::unexpected(
        classify_store_error("Unable to start " + std::string(purpose) + ": " + result.error().cause));
  }
  // Has to come before the result is handed on: callers look only at the status and the texts, and
  // would take a run that was cut short for an answer of the tool.
  if (result->timed_out) {
    return std::unexpected(
        classify_store_error(std::string(purpose) + " timed out after " + std::to_string(timeout.count()) + "ms"));
  }
  return ToolRun{result->exit_code, result->term_signal, std::move(result->stdout_text),
                 std::move(result->stderr_text)};
}

// Both streams, decoded and trimmed, the non-empty ones joined by a line feed.
std::string output_detail(const ToolRun& run) {
  // Callers use this only after a run has failed. The standard output of a successful lookup is
  // the secret itself and must not end up in a message.
  const std::string out = trim(utf8_lossy(run.stdout_text));
  const std::string err = trim(utf8_lossy(run.stderr_text));
  if (out.empty()) return err;
  if (err.empty()) return out;
  return out + "\n" + err;
}

// Both phrases are needed: "could not be found" does not contain "not found", since "be" stands
// between the words.
bool says_not_found(std::string_view detail) {
  const std::string lower = ascii_lower(detail);
  return contains_any(lower, {"could not be found", "not found"});
}

// Three outcomes: a value, nullopt when there is no such item, or an error. The -w option makes
// the tool print the password alone, so its output can be taken as the value.
std::expected<std::optional<std::string>, SecretStoreError> security_lookup_value(std::string_view service,
                                                                                  std::string_view account) {
  auto run = run_command_with_timeout(
      {"security", "find-generic-password", "-s", std::string(service), "-a", std::string(account), "-w"}, {},
      purpose_load);
  if (!run) return std::unexpected(run.error());
  // Success with no output gives an empty string, which is a value and not the same as nullopt.
  if (run->success()) return strip_trailing_line_breaks(utf8_lossy(run->stdout_text));
  const std::string detail = output_detail(*run);
  // Status 44 settles it whatever the text says; the text is the second way to recognise a missing
  // item. This has to come before the error returns, since callers expect a missing item as
  // success without a value.
  if (run->exit_code == 44 || says_not_found(detail)) return std::nullopt;
  if (!detail.empty()) return std::unexpected(classify_store_error(detail));
  // Reached only when the tool printed nothing, so the message is built from the names and the
  // status. It holds the account, not a value.
  return std::unexpected(classify_store_error("security find-generic-password failed for service " +
                                              std::string(service) + " account " + std::string(account) +
                                              " with status " + run->status_text()));
}

// Looks up by the attribute names "service" and "account", the same two that do_set_value writes
// and do_delete_value clears. Changing them in one place only would leave stored items out of
// reach.
std::expected<std::optional<std::string>, SecretStoreError> secret_tool_lookup_value(std::string_view service,
                                                                                     std::string_view account) {
  auto run = run_command_with_timeout(
      {"secret-tool", "lookup", "service", std::string(service), "account", std::string(account)}, {}, purpose_load);
  if (!run) return std::unexpected(run.error());
  if (run->success()) return strip_trailing_line_breaks(utf8_lossy(run->stdout_text));
  // secret-tool ends silently with status 1 when nothing matches.
  const std::string detail = output_detail(*run);
  // Any other text is passed on as an error, so that a locked collection is reported as such and
  // not mistaken for a secret that was never set.
  if (detail.empty() || says_not_found(detail)) return std::nullopt;
  return std::unexpected(classify_store_error(detail));
}

// ---- the file store ---------------------------------------------------------------------------------------------

using FileItems = std::map<std::pair<std::string, std::string>, std::string>;

// One writer at a time within the process, so that two read-modify-write rounds cannot drop each other's items.
std::mutex& file_store_mutex() {
  // One mutex for all file stores of the process, whatever file they use. It is not recursive: the
  // do_ methods take it, and load_file_items and save_file_items rely on that and must not lock it
  // again.
  static std::mutex mutex;
  return mutex;
}

// Names the file, since each storage root has its own.
SecretStoreError file_error(const fs::path& file, std::string_view reason) {
  return classify_store_error("Unable to use secret store file " + file.string() + ": " + std::string(reason));
}

// All or nothing: either every item is returned or an error. The callers write back the whole map,
// so a partly read one would erase the items left out.
std::expected<FileItems, SecretStoreError> load_file_items(const fs::path& file) {
  struct stat status {};
  // Only a file that does not exist counts as an empty store. Any other failure, such as a
  // directory that may not be searched, must stay an error; taken as empty, it would let the next
  // do_set_value write a file holding just the new item.
  if (::stat(file.c_str(), &status) != 0) {
    if (errno == ENOENT) return FileItems{};
    return std::unexpected(file_error(file, std::generic_category().message(errno)));
  }
  auto text = read_file(file);
  if (!text) return std::unexpected(classify_store_error(text.error().text()));
  // The last argument turns exceptions off: bad JSON gives a discarded value, which is not an
  // object and so ends as unreadable below.
  const auto document = nlohmann::json::parse(*text, nullptr, false);
  // A file that does not read back is never replaced: rewriting it would lose every value it holds.
  const auto unreadable = [&] { return std::unexpected(file_error(file, "the file is not a secret store")); };
  // The order of the tests matters: the document is const, and operator[] on a const object
  // requires the key to exist, so contains comes first.
  if (!document.is_object() || !document.contains("items") || !document["items"].is_array()) return unreadable();
  FileItems items;
  for (const auto& item : document["items"]) {
    // One malformed entry rejects the whole file, for the same reason as above: skipping it would
    // drop it at the next save.
    if (!item.is_object() || !item.contains("service") || !item.contains("account") || !item.contains("value") ||
        !item["service"].is_string() || !item["account"].is_string() || !item["value"].is_string()) {
      return unreadable();
    }
    auto value = base64_decode_strict(item["value"].get<std::string>());
    if (!value) return unreadable();
    // If two entries have the same service and account, the later one wins.
    items[{item["service"].get<std::string>(), item["account"].get<std::string>()}] = std::move(*value);
  }
  return items;
}

// Takes the complete contents, not a change: what is missing from the map is gone from the file
// afterwards. To be called with the file store mutex held.
std::expected<void, SecretStoreError> save_file_items(const fs::path& file, const FileItems& items) {
  // The directory comes first because the file is written into it, and on first use neither
  // exists.
  auto made = ensure_private_dir(file.parent_path());
  if (!made) return std::unexpected(classify_store_error(made.error().text()));
  // The ordered type keeps "version" ahead of "items"; the plain one would sort the keys.
  nlohmann::ordered_json document;
  document["version"] = 1;
  document["items"] = nlohmann::ordered_json::array();
  // The map is walked in order of service, then account, so equal contents give the same text
  // whatever the order of the writes. The value "abc" is written as "YWJj".
  for (const auto& [key, value] : items) {
    // Values are kept as base64 so that any bytes come back exactly; account and service are our own ASCII.
    document["items"].push_back({{"service", key.first}, {"account", key.second}, {"value", base64_encode(value)}});
  }
  // The permissions are passed along with the write, not set in a later step, so the contents are
  // written for the owner only from the start of the request.
  auto written = atomic_write_file(file, document.dump(2) + "\n", fs::perms::owner_read | fs::perms::owner_write);
  if (!written) return std::unexpected(classify_store_error(written.error().text()));
  return {};
}

// ---- a store that cannot be used --------------------------------------------------------------------------------

class UnavailableProjectSecretStore final : public ProjectSecretStore {
 public:
  // Classified once here, and the same error then answers every call. The message for an unknown
  // setting starts with "Unsupported", so availability reports "unsupported".
  explicit UnavailableProjectSecretStore(std::string message) : error_(classify_store_error(std::move(message))) {}
  std::string_view backend() const override { return "unavailable"; }

 protected:
  SecretStoreAvailability do_availability() override { return availability_status_for_error(error_); }
  std::expected<void, SecretStoreError> do_probe_access(std::string_view) override { return std::unexpected(error_); }
  std::expected<std::optional<std::string>, SecretStoreError> do_get_value(std::string_view,
                                                                           std::string_view) override {
    return std::unexpected(error_);
  }
  std::expected<void, SecretStoreError> do_set_value(std::string_view, std::string_view, std::string_view) override {
    return std::unexpected(error_);
  }
  std::expected<void, SecretStoreError> do_delete_value(std::string_view, std::string_view) override {
    return std::unexpected(error_);
  }

 private:
  SecretStoreError error_;
};

// ---- choosing -----------------------------------------------------------------------------------------------------

std::string environment_value(const char* name) {
  // Makes an unset variable and an empty one look the same, which the callers here rely on.
  return env_text(name).value_or("");
}

// A session bus that the Secret Service answers on (a locked collection still counts: it answers "locked").
bool secret_service_offered() {
  // The answer is kept for the life of the process, because finding it starts a tool and can take
  // as long as the command time limit. A service that appears later is not noticed. Each early
  // return leaves the answer at false.
  static std::once_flag once;
  static bool offered = false;
  std::call_once(once, [] {
    if (!find_executable("secret-tool", environment_value("PATH"))) return;
    const std::string runtime_dir = environment_value("XDG_RUNTIME_DIR");
    std::error_code ec;
    // Either the address variable or a "bus" entry in the runtime directory will do. The empty
    // test matters: without a directory the path would be just "bus", looked up in the current
    // directory. The error code keeps exists from throwing.
    const bool bus = !environment_value("DBUS_SESSION_BUS_ADDRESS").empty() ||
                     (!runtime_dir.empty() && fs::exists(fs::path(runtime_dir) / "bus", ec));
    if (!bus) return;
    auto probe = secret_tool_lookup_value(project_secret_service, project_secret_probe_account);
    // has_value is also true for a lookup that found nothing, as the expected then holds nullopt;
    // that the service answered is what counts. error() may be read only when there is no value,
    // so the order of the two tests must stay.
    offered = probe.has_value() || probe.error().kind == SecretStoreErrorKind::locked;
  });
  return offered;
}

}  // namespace

// ---- the interface ------------------------------------------------------------------------------------------------

SecretStoreAvailability ProjectSecretStore::availability() {
  // Counted before the backend runs, so failed calls count too. The same holds for the four calls
  // below; lookups that the code makes directly, such as the probe in secret_service_offered, are
  // not counted.
  count(counters().availability);
  return do_availability();
}

std::expected<void, SecretStoreError> ProjectSecretStore::probe_access(std::string_view service) {
  count(counters().probe_access);
  return do_probe_access(service);
}

std::expected<std::optional<std::string>, SecretStoreError> ProjectSecretStore::get_value(std::string_view service,
                                                                                          std::string_view account) {
  count(counters().get_value);
  return do_get_value(service, account);
}

std::expected<void, SecretStoreError> ProjectSecretStore::set_value(std::string_view service, std::string_view account,
                                                                    std::string_view value) {
  count(counters().set_value);
  return do_set_value(service, account, value);
}

std::expected<void, SecretStoreError> ProjectSecretStore::delete_value(std::string_view service,
                                                                       std::string_view account) {
  count(counters().delete_value);
  return do_delete_value(service, account);
}

// The backend name is this store's, the numbers are those of all stores in the process. Each
// counter is loaded on its own, so calls made meanwhile on other threads may show in some and not
// in others.
SecretStoreDebugStats ProjectSecretStore::debug_stats() const {
  const auto& c = counters();
  return SecretStoreDebugStats{
      .backend = std::string(backend()),
      .availability_calls = c.availability.load(),
      .probe_access_calls = c.probe_access.load(),
      .get_value_calls = c.get_value.load(),
      .set_value_calls = c.set_value.load(),
      .delete_value_calls = c.delete_value.load(),
  };
}

// ---- security -------------------------------------------------------------------------------------------------------

SecretStoreAvailability SecurityCliProjectSecretStore::do_availability() {
  // Asks for the default keychain only, so no item is read for this check.
  auto run = run_command_with_timeout({"security", "default-keychain"}, {}, purpose_availability);
  if (!run) return availability_status_for_error(run.error());
  if (run->success()) return {"available", std::nullopt};
  return availability_status_for_error(classify_store_error(trim(utf8_lossy(run->stderr_text))));
}

// A missing probe item is the expected case and counts as success, since security_lookup_value
// reports it as nullopt and not as an error. An item that is found is ignored.
std::expected<void, SecretStoreError> SecurityCliProjectSecretStore::do_probe_access(std::string_view service) {
  auto found = security_lookup_value(service, project_secret_probe_account);
  if (!found) return std::unexpected(found.error());
  return {};
}

std::expected<std::optional<std::string>, SecretStoreError> SecurityCliProjectSecretStore::do_get_value(
    std::string_view service, std::string_view account) {
  return security_lookup_value(service, account);
}

// The value is checked before the tool is started, so a refused one changes nothing in the
// keychain. The set of forbidden characters is given with its length, 3, because without it the
// view would end before the NUL and let that through.
std::expected<void, SecretStoreError> SecurityCliProjectSecretStore::do_set_value(std::string_view service,
                                                                                  std::string_view account,
                                                                                  std::string_view value) {
  // "-w" as the last argument makes the tool prompt for the password (and its retype) instead of taking it as an
  // argument. The prompt takes one line of limited length; anything else would be stored cut short.
  if (value.size() > security_prompt_max_bytes || value.find_first_of(std::string_view("\r\n\0", 3)) != value.npos) {
    return std::unexpected(classify_store_error(
        "The macOS keychain accepts a project secret value only as one line of at most 128 bytes"));
  }
  // The value goes in twice, for the prompt and for the retype, each closed by a line feed. For
  // "abc" that is "abc\nabc\n", 8 bytes, which is the 2 * 3 + 2 reserved.
  std::string typed;
  typed.reserve(2 * value.size() + 2);
  typed.append(value).append("\n").append(value).append("\n");
  // With -U an existing item is updated; without it the tool refuses a second item for the same
  // service and account, and set_value could not replace a value.
  auto run = run_command_with_timeout(
      {"security", "add-generic-password", "-U", "-s", std::string(service), "-a", std::string(account), "-w"},
      std::move(typed), purpose_store);
  if (!run) return std::unexpected(run.error());
  if (run->success()) return {};
  std::string detail = trim(utf8_lossy(run->stderr_text));
  // Keeps the message from being empty when the tool fails silently.
  if (detail.empty()) detail = "security add-generic-password exited with status " + run->status_text();
  return std::unexpected(classify_store_error(std::move(detail)));
}

std::expected<void, SecretStoreError> SecurityCliProjectSecretStore::do_delete_value(std::string_view service,
                                                                                     std::string_view account) {
  auto run = run_command_with_timeout(
      {"security", "delete-generic-password", "-s", std::string(service), "-a", std::string(account)}, {},
      purpose_delete);
  if (!run) return std::unexpected(run.error());
  if (run->success()) return {};
  std::string detail = trim(utf8_lossy(run->stderr_text));
  // Makes deleting repeatable: an item that is already gone is success. delete_value_from_accounts
  // needs this, as a secret seldom exists under each of its accounts.
  if (says_not_found(detail)) return {};
  if (detail.empty()) detail = "security delete-generic-password exited with status " + run->status_text();
  return std::unexpected(classify_store_error(std::move(detail)));
}

// ---- Secret Service -------------------------------------------------------------------------------------------------

SecretStoreAvailability SecretServiceProjectSecretStore::do_availability() {
  // Does a real lookup under the fixed service, so a locked collection shows up here as "locked".
  // do_probe_access does the same for the service it is given.
  auto found = secret_tool_lookup_value(project_secret_service, project_secret_probe_account);
  if (!found) return availability_status_for_error(found.error());
  return {"available", std::nullopt};
}

std::expected<void, SecretStoreError> SecretServiceProjectSecretStore::do_probe_access(std::string_view service) {
  auto found = secret_tool_lookup_value(service, project_secret_probe_account);
  if (!found) return std::unexpected(found.error());
  return {};
}

std::expected<std::optional<std::string>, SecretStoreError> SecretServiceProjectSecretStore::do_get_value(
    std::string_view service, std::string_view account) {
  return secret_tool_lookup_value(service, account);
}

// The value is passed as it is, with no line feed added, since one would become part of the
// secret. Nothing is refused here, unlike in the keychain backend.
std::expected<void, SecretStoreError> SecretServiceProjectSecretStore::do_set_value(std::string_view service,
                                                                                    std::string_view account,
                                                                                    std::string_view value) {
  // With its input not a terminal, secret-tool stores all of it as the secret.
  auto run = run_command_with_timeout({"secret-tool", "store", "--label=Tessellar project secret", "service",
                                       std::string(service), "account", std::string(account)},
                                      std::string(value), purpose_store);
  if (!run) return std::unexpected(run.error());
  if (run->success()) return {};
  std::string detail = output_detail(*run);
  if (detail.empty()) detail = "secret-tool store exited with status " + run->status_text();
  return std::unexpected(classify_store_error(std::move(detail)));
}

std::expected<void, SecretStoreError> SecretServiceProjectSecretStore::do_delete_value(std::string_view service,
                                                                                       std::string_view account) {
  auto run = run_command_with_timeout(
      {"secret-tool", "clear", "service", std::string(service), "account", std::string(account)}, {}, purpose_delete);
  if (!run) return std::unexpected(run.error());
  if (run->success()) return {};
  const std::string detail = output_detail(*run);
  // A silent failure means that nothing matched, as in secret_tool_lookup_value, and so counts as
  // deleted.
  if (detail.empty() || says_not_found(detail)) return {};
  return std::unexpected(classify_store_error(detail));
}

// ---- file -----------------------------------------------------------------------------------------------------------

fs::path file_secret_store_path(const fs::path& storage_root) {
  // Only builds the path; the directory is made at the first save. choose_secret_store looks for
  // this same file, so changing a name here hides the values already stored.
  return storage_root / "secret-store" / "project-secrets.json";
}

SecretStoreAvailability FileProjectSecretStore::do_availability() {
  std::lock_guard lock(file_store_mutex());
  // A file that does not exist yet loads as empty and so counts as available; the first
  // do_set_value creates it.
  auto items = load_file_items(file_);
  if (!items) return availability_status_for_error(items.error());
  return {"available", std::nullopt};
}

// The service is ignored because one file holds the items of all services: if it can be read, it
// answers for each of them.
std::expected<void, SecretStoreError> FileProjectSecretStore::do_probe_access(std::string_view) {
  std::lock_guard lock(file_store_mutex());
  auto items = load_file_items(file_);
  if (!items) return std::unexpected(items.error());
  return {};
}

std::expected<std::optional<std::string>, SecretStoreError> FileProjectSecretStore::do_get_value(
    std::string_view service, std::string_view account) {
  std::lock_guard lock(file_store_mutex());
  // Read from disk at every call and never cached, so a write through another store object is seen
  // at once.
  auto items = load_file_items(file_);
  if (!items) return std::unexpected(items.error());
  const auto found = items->find({std::string(service), std::string(account)});
  if (found == items->end()) return std::nullopt;
  return found->second;
}

std::expected<void, SecretStoreError> FileProjectSecretStore::do_set_value(std::string_view service,
                                                                           std::string_view account,
                                                                           std::string_view value) {
  // Held from the load to the end of the save. Released in between, another thread could save its
  // own item and have it overwritten by this older copy.
  std::lock_guard lock(file_store_mutex());
  auto items = load_file_items(file_);
  if (!items) return std::unexpected(items.error());
  (*items)[{std::string(service), std::string(account)}] = std::string(value);
  return save_file_items(file_, *items);
}

std::expected<void, SecretStoreError> FileProjectSecretStore::do_delete_value(std::string_view service,
                                                                              std::string_view account) {
  std::lock_guard lock(file_store_mutex());
  auto items = load_file_items(file_);
  if (!items) return std::unexpected(items.error());
  // With nothing to remove the file is left alone, so deleting from a store that was never used
  // creates neither the file nor its directory.
  if (items->erase({std::string(service), std::string(account)}) == 0) return {};
  return save_file_items(file_, *items);
}

// ---- free functions -------------------------------------------------------------------------------------------------

SecretStoreChoice choose_secret_store(const fs::path& storage_root) {
  // White space around the setting is dropped, but case counts: " file " selects the file store,
  // "File" is reported as unsupported.
  const std::string setting = trim(environment_value("TESSELLAR_SECRET_STORE"));
  if (setting == "security") return {std::make_unique<SecurityCliProjectSecretStore>(), std::nullopt};
  if (setting == "secret-service") return {std::make_unique<SecretServiceProjectSecretStore>(), std::nullopt};
  if (setting == "file") {
    return {std::make_unique<FileProjectSecretStore>(file_secret_store_path(storage_root)), std::nullopt};
  }
  // Unset, blank and "auto" go on to the automatic choice. A misspelt name does not, so that
  // values never land in a store nobody asked for.
  if (!setting.empty() && setting != "auto") {
    return {std::make_unique<UnavailableProjectSecretStore>(
                "Unsupported secret store \"" + setting +
                "\" in TESSELLAR_SECRET_STORE; use auto, security, secret-service or file"),
            std::nullopt};
  }
#ifdef __APPLE__
  return {std::make_unique<SecurityCliProjectSecretStore>(), std::nullopt};
#else
  const fs::path file = file_secret_store_path(storage_root);
  std::error_code ec;
  // The file is checked first, so when it exists no tool is started. Its presence alone decides:
  // one whose last item was deleted still holds an empty list and keeps the file store in use.
  if (!fs::exists(file, ec) && secret_service_offered()) {
    return {std::make_unique<SecretServiceProjectSecretStore>(), std::nullopt};
  }
  // Once per storage root and process: each root has an app log of its own.
  static std::mutex warned_mutex;
  // Compares the path text as given, so "/a" and "/a/" count as two roots and each gets its
  // warning.
  static std::set<std::string> warned_roots;
  bool first = false;
  {
    std::lock_guard lock(warned_mutex);
    // insert reports true only for a new entry, so of several threads asking for the same root
    // exactly one gets the warning.
    first = warned_roots.insert(storage_root.native()).second;
  }
  std::optional<std::string> warning;
  if (first) {
    warning =
        "No Secret Service is available on the session bus; project secret values are kept in the owner-only "
        "file " +
        file.string() + " (set TESSELLAR_SECRET_STORE to choose another store)";
  }
  return {std::make_unique<FileProjectSecretStore>(file), std::move(warning)};
#endif
}

// Read for every command, so a changed variable applies from the next one. Unusable text gives the
// default silently.
std::chrono::milliseconds project_secret_store_command_timeout() {
  const auto raw = env_text("TESSELLAR_PROJECT_SECRET_STORE_TIMEOUT_MS");
  if (!raw) return default_timeout;
  std::string_view text(*raw);
  // Removes one sign only: "+250" becomes 250, while "++250" still starts with a sign and fails
  // the digit test below.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return default_timeout;
  // Spaces, a minus sign, a fraction or a unit, as in "5s", all lead to the default.
  for (char c : text) {
    if (c < '0' || c > '9') return default_timeout;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number too large for 64 bits, such as twenty nines, is an error and gives the default,
  // whereas 200000000000 fits and is cut to the cap below. Zero also gives the default.
  if (error != std::errc() || end != text.data() + text.size() || value == 0) return default_timeout;
  // Larger limits would overflow the clock's arithmetic; three years is as good as none.
  constexpr std::uint64_t most = 100'000'000'000;
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(value > most ? most : value));
}

// Matches on a lower-cased copy and keeps the original for display: "Keychain is LOCKED" becomes
// kind locked with its capitals intact. Text that matches no phrase, the empty one included, is
// kind other.
SecretStoreError classify_store_error(std::string message) {
  const std::string lower = unicode_lower_for_matching(message);
  SecretStoreErrorKind kind = SecretStoreErrorKind::other;
  // Tested before the locked phrases, so a message with both is unsupported. The unknown setting
  // "locked" shows why: its message quotes that word but starts with "Unsupported".
  if (contains_any(lower, {"no secure storage", "platform secure storage", "unsupported", "storage provider"})) {
    kind = SecretStoreErrorKind::unsupported;
  } else if (contains_any(lower,
                          {"locked", "interaction is not allowed", "user interaction", "temporarily unavailable"})) {
    kind = SecretStoreErrorKind::locked;
  }
  return SecretStoreError{std::move(message), kind};
}

SecretStoreAvailability availability_status_for_error(const SecretStoreError& error) {
  // Without a default case, a compiler that checks switches over enums can point out a kind added
  // later.
  switch (error.kind) {
    case SecretStoreErrorKind::unsupported:
      return {"unsupported", error.message};
    case SecretStoreErrorKind::locked:
      return {"locked", error.message};
    case SecretStoreErrorKind::other:
      break;
  }
  return {"error", error.message};
}

// The path is not normalised: "/a" and "/a/" give different fingerprints and so different
// accounts. Callers must spell a root the same way each time to find its secrets again.
std::string root_fingerprint(const fs::path& storage_root) {
  return sha256_hex(utf8_lossy(storage_root.native()));
}

std::string secure_store_account(const fs::path& storage_root, std::string_view project_id,
                                 std::string_view secret_key) {
  std::string material = "project-secret-v2";
  // The NUL keeps neighbouring parts apart: project "ab" with key "c" and project "a" with key
  // "bc" would otherwise hash alike. It is appended as a character, since the string literal "\0"
  // would add nothing.
  material += '\0';
  material += root_fingerprint(storage_root);
  material += '\0';
  material += project_id;
  material += '\0';
  material += secret_key;
  // Always 82 ASCII characters, 18 of prefix and 64 of hash, whatever the id and the key contain.
  return "project-secret-v2:" + sha256_hex(material);
}

std::vector<std::string> secure_store_accounts(const fs::path& storage_root, std::string_view project_id,
                                               std::string_view secret_key) {
  std::string current = secure_store_account(storage_root, project_id, secret_key);
  // This form carries the project id and the key in plain text. It has to be rebuilt exactly,
  // character for character, to match items stored under it.
  std::string legacy = "scope:" + root_fingerprint(storage_root) + ":project:" + std::string(project_id) +
                       ":secret:" + std::string(secret_key);
  if (current == legacy) return {std::move(current)};
  // The current account comes first, so a caller that tries them in order prefers it to the legacy
  // one.
  return {std::move(current), std::move(legacy)};
}

std::expected<void, SecretStoreError> delete_value_from_accounts(ProjectSecretStore& store,
                                                                 const std::vector<std::string>& accounts) {
  std::optional<SecretStoreError> first;
  for (const auto& account : accounts) {
    auto deleted = store.delete_value(project_secret_service, account);
    // Goes on after a failure so that one bad account does not keep the others from being deleted.
    // If the second and third of three fail, the first is still gone and the second's error is
    // returned. An empty list succeeds.
    if (!deleted && !first) first = std::move(deleted.error());
  }
  if (first) return std::unexpected(std::move(*first));
  return {};
}

}  // namespace tessellar::platform
