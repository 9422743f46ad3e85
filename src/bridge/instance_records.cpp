/*
 * Keeps the on-disk records of running bridge instances and clears away those whose owner is gone
 * or stuck. Records are written as JSON files and read back by the cleanup, which walks the bridge
 * directory and judges each file in turn: unreadable, owner gone, answering on its port, or silent
 * with an old heartbeat. The health probe is a small HTTP request over a raw loopback socket with
 * one deadline for the whole exchange. A process is signalled only after its executable, its
 * heartbeat and a second reading of the record have all been checked, because a pid may have
 * passed to another program.
 */
#include "bridge/instance_records.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bridge/bridge_records.hpp"
#include "bridge/tool_bridge.hpp"
#include "core/ids.hpp"
#include "core/tessellar_paths.hpp"
#include "json/api.hpp"
#include "json/tree_text.hpp"
#include "platform/files.hpp"

namespace tessellar::bridge {

namespace fs = std::filesystem;

namespace {

// The budget for one complete probe: connecting, sending and receiving share it.
constexpr auto probe_time_limit = std::chrono::milliseconds(500);
constexpr std::int64_t stale_after_ms = 30000;

// Signal 0 tests for a process without disturbing it, and EPERM means that it exists under another
// user. Pid 0 would address the caller's own process group, and values above the pid_t range would
// turn negative and address groups too, so both are refused first.
bool process_exists(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// The owner runs: the process exists and, when the record names an executable, runs that one.
bool owner_running(const BridgeInstanceRecord& record) {
  if (!process_exists(record.owner_pid)) return false;
  if (!record.executable_path) return true;
  // If the link cannot be read the left side is empty and differs from any recorded path, so the
  // owner counts as not running. This also covers a pid that now belongs to a different program.
  return process_executable_path(record.owner_pid) == record.executable_path;
}

// Clamped at zero because poll takes a negative timeout as waiting without limit.
int remaining_ms(std::chrono::steady_clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

// The whole answer of a GET /status to 127.0.0.1:port, within the time limit; none on any failure.
std::optional<std::string> probe_status(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  // Takes ownership of the descriptor, so each early return below closes it.
  platform::FileDescriptor socket(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto until = std::chrono::steady_clock::now() + probe_time_limit;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // On a non-blocking socket EINPROGRESS means that the connection is still being made.
    // Writability then signals the end of the attempt, not its success, so SO_ERROR has to be
    // asked for the outcome.
    if (errno != EINPROGRESS) return std::nullopt;
    pollfd waiting{fd, POLLOUT, 0};
    if (::poll(&waiting, 1, remaining_ms(until)) != 1) return std::nullopt;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return std::nullopt;
  }
  const std::string_view request = "GET /status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  std::size_t sent = 0;
  while (sent < request.size()) {
    // send may take just part of the request, hence the running offset. MSG_NOSIGNAL turns a
    // closed peer into an error return; without it SIGPIPE could end this process.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd waiting{fd, POLLOUT, 0};
      if (::poll(&waiting, 1, remaining_ms(until)) != 1) return std::nullopt;
      continue;
    }
    return std::nullopt;
  }
  std::string answer;
  char buffer[4096];
  while (true) {
    pollfd waiting{fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, remaining_ms(until));
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 1) return std::nullopt;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // The request asks for Connection: close, so the end of the stream marks the end of the answer
    // and no Content-Length needs parsing. A server that keeps the connection open runs into the
    // deadline and counts as failed.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    answer.append(buffer, static_cast<std::size_t>(n));
    // Bounds the memory a talkative peer can use: more than 1048576 bytes counts as a failure.
    if (answer.size() > (1 << 20)) return std::nullopt;
  }
  return answer;
}

}  // namespace

std::optional<std::string> current_executable_path() {
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path.string();
}

std::optional<std::string> process_executable_path(std::uint32_t pid) {
  std::error_code ec;
  auto path = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec);
  if (ec) return std::nullopt;
  return path.string();
}

core::Outcome<void> write_bridge_instance_record(const fs::path& path, const BridgeInstanceRecord& record) {
  std::string text;
  try {
    // Two-space indentation in the declared key order.
    text = json::parse_ordered_tree(json::to_text(record)).dump(2);
  } catch (const std::exception& error) {
    return core::failure(fmt::format("Unable to serialize bridge instance record: {}", error.what()));
  }
  // The file is readable and writable by its owner alone.
  if (auto written = platform::atomic_write_file(path, text, fs::perms::owner_read | fs::perms::owner_write);
      !written) {
    return core::with_context(written.error(), fmt::format("Unable to write bridge instance record {}", path.string()));
  }
  return {};
}

core::Outcome<BridgeInstanceRecord> read_bridge_instance_record(const fs::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) {
    return core::with_context(bytes.error(), fmt::format("Unable to read bridge instance record {}", path.string()));
  }
  auto record = json::read_text<BridgeInstanceRecord>(*bytes);
  if (!record) {
    return core::failure(
        fmt::format("Unable to parse bridge instance record {}: {}", path.string(), record.error().message));
  }
  return std::move(*record);
}

bool bridge_instance_is_healthy(const BridgeInstanceRecord& record) {
  std::string_view rest = record.url;
  if (rest.starts_with("http://")) rest.remove_prefix(7);
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view host = rest.substr(0, colon);
  std::string_view port_text = rest.substr(colon + 1);
  if (const auto second = port_text.find(':'); second != std::string_view::npos)
    port_text = port_text.substr(0, second);
  // from_chars does not accept a leading plus sign, so it is removed first.
  if (port_text.starts_with('+')) port_text.remove_prefix(1);
  unsigned port = 0;
  auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole text must be digits: 4100 passes, while 4100/status stops at the slash and fails.
  // The range test comes before the cast to 16 bits, where 65536 would become 0.
  if (port_text.empty() || error != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return false;
  }
  // Only the loopback address: a record must not make this process connect anywhere else.
  if (host != "127.0.0.1") return false;
  auto answer = probe_status(static_cast<std::uint16_t>(port));
  if (!answer) return false;
  // Both texts must appear somewhere in the raw answer, headers included. The service name alone
  // would also match a different bridge that has since taken the port.
  return answer->find(bridge_service_name) != std::string::npos &&
         answer->find(record.instance_id) != std::string::npos;
}

// Returns one event per record judged, and none for the caller's own. Records are handled one
// after another on the calling thread, so a silent bridge can cost about a second: half for the
// probe and half for the wait after the signal.
core::Outcome<std::vector<records::BridgeCleanupEvent>> cleanup_stale_bridge_instances(
    std::string_view current_instance_id, const fs::path& current_record_path) {
  auto root = TESSELLAR_TRY(core::default_tessellar_root());
  const fs::path dir = root / "bridge";
  std::error_code ec;
  if (!fs::exists(dir, ec)) return std::vector<records::BridgeCleanupEvent>{};
  const auto executable = current_executable_path();
  const std::string timestamp = core::now_iso();
  const auto now_ms = rfc3339_epoch_ms(timestamp).value_or(0);

  fs::directory_iterator it(dir, ec);
  if (ec) return core::failure(fmt::format("Unable to read bridge runtime dir {}: {}", dir.string(), ec.message()));
  std::vector<records::BridgeCleanupEvent> events;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return core::failure(fmt::format("Unable to read bridge runtime entry: {}", ec.message()));
    const fs::path path = it->path();
    if (path == current_record_path || path.extension() != ".json") continue;
    records::BridgeCleanupEvent event;
    event.id = core::generate_uuid_id("bridge-cleanup");
    event.timestamp = timestamp;
    auto record = read_bridge_instance_record(path);
    if (!record) {
      std::error_code ignored;
      fs::remove(path, ignored);
      event.action = "remove_metadata";
      event.reason = "invalid_metadata:" + record.error().text;
      event.success = true;
      events.push_back(std::move(event));
      continue;
    }
    // A second guard beside the path test, in case the caller's own instance is recorded under
    // another file name; without it the process could signal itself.
    if (record->instance_id == current_instance_id) continue;
    event.instance_id = record->instance_id;
    event.pid = record->owner_pid;
    event.success = true;
    if (!owner_running(*record)) {
      std::error_code ignored;
      fs::remove(path, ignored);
      event.action = "remove_metadata";
      event.reason = "owner_process_missing";
      events.push_back(std::move(event));
      continue;
    }
    if (bridge_instance_is_healthy(*record)) {
      event.action = "skip_cleanup";
      event.reason = "bridge_status_healthy";
      events.push_back(std::move(event));
      continue;
    }
    const auto heartbeat = rfc3339_epoch_ms(record->heartbeat_at);
    // A heartbeat that cannot be parsed counts as stale. Otherwise the limit is inclusive: an age
    // of 30000 ms is stale, 29999 ms is not.
    const bool stale = !heartbeat || now_ms - *heartbeat >= stale_after_ms;
    // An unhealthy bridge is left alone unless it runs the same executable as this process and its
    // heartbeat is old, since it may be starting up or belong to another installation.
    if (!executable || !record->executable_path || *record->executable_path != *executable || !stale) {
      event.action = "skip_cleanup";
      event.reason = "not_stale_or_not_verified";
      events.push_back(std::move(event));
      continue;
    }
    // Signalled only while the process still runs this program and the record still names the same instance.
    event.action = "terminate_owner";
    std::string outcome = "None";
    // The probe took time, in which the record may have been rewritten or the pid reused, so the
    // file and the executable are looked at again just before the signal.
    auto again = read_bridge_instance_record(path);
    if (again && again->instance_id == record->instance_id && again->owner_pid == record->owner_pid &&
        process_executable_path(record->owner_pid) == executable) {
      const int sent = ::kill(static_cast<pid_t>(record->owner_pid), SIGTERM);
      // None stays when no signal was sent, Some(Some(0)) means that kill succeeded and
      // Some(Some(1)) that it failed. The text appears only in the failure reason below.
      outcome = sent == 0 ? "Some(Some(0))" : "Some(Some(1))";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The owner's absence decides the result, not the return value of kill: an owner that exited
    // by itself counts as reaped, and one that ignores SIGTERM keeps its record for a later
    // cleanup.
    if (!owner_running(*record)) {
      std::error_code ignored;
      fs::remove(path, ignored);
      event.reason = "stale_unhealthy_bridge_reaped";
    } else {
      event.reason = "kill_attempt_failed:" + outcome;
      event.success = false;
    }
    events.push_back(std::move(event));
  }
  return events;
}

}  // namespace tessellar::bridge
