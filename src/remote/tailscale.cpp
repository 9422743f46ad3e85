#include "remote/tailscale.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "json/tree_text.hpp"
#include "live/live_seams.hpp"
#include "platform/environment.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"

namespace tessellar::remote {

namespace {

namespace fs = std::filesystem;

std::string serve_target_for(std::uint16_t port) {
  return fmt::format("http://127.0.0.1:{}", port);
}

// Output made only of white space comes back empty, which lets command_output_message move on to
// its next choice.
std::string trimmed_text(std::string_view bytes) {
  std::string text = platform::utf8_lossy(bytes);
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && space(text.back())) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && space(text[start])) ++start;
  return text.substr(start);
}

// PATH directories come first, in their own order, then the fallback paths; the first candidate
// that exists as a regular file wins.
std::optional<std::string> locate() {
  std::vector<std::string> candidates;
  if (const auto path = platform::env_text("PATH")) {
    std::string_view rest = *path;
    // The last piece has no colon after it, so the loop ends only once that piece is handled.
    // "/a::/b" yields /a/tailscale and /b/tailscale.
    while (true) {
      const auto colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      // An empty PATH entry would become the relative path "tailscale" and be looked up in the
      // working directory, so it is skipped.
      if (!dir.empty()) candidates.push_back((fs::path(std::string(dir)) / "tailscale").string());
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (auto& fallback : tailscale_fallback_paths()) {
    if (std::find(candidates.begin(), candidates.end(), fallback) == candidates.end()) candidates.push_back(fallback);
  }
  for (const auto& candidate : candidates) {
    struct stat info {};
    // stat follows symbolic links, so a link to a regular file counts, while a directory named
    // tailscale does not.
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return candidate;
  }
  return std::nullopt;
}

// Runs the program with the arguments; the text when it could not be started.
core::Outcome<platform::ProcessResult> run(const std::string& program, std::vector<std::string> args) {
  platform::ProcessRequest request;
  request.argv.push_back(program);
  for (auto& arg : args) request.argv.push_back(std::move(arg));
  request.timeout = tailscale_time_limit();
  // A timeout or a non-zero exit still comes back as a value here, so callers have to check
  // timed_out and exit_code themselves.
  return TESSELLAR_TRY(platform::run_process(request));
}

// What a command that was stopped for taking too long had printed, on one line: the CLI says there what it waits
// for, such as the address where the operator approves Serve.
std::string stopped_text(std::string_view what, const platform::ProcessResult& result) {
  // The line break keeps the last word of stdout apart from the first word of stderr before white
  // space is collapsed.
  const std::string said = core::collapse_white_space(platform::utf8_lossy(result.stdout_text) + "\n" +
                                                      platform::utf8_lossy(result.stderr_text));
  // The limit is in milliseconds: 15000 prints as 15 and 1500 as 1.5.
  const std::string stopped = fmt::format("`{}` was still waiting after {:g} seconds and was stopped", what,
                                          static_cast<double>(tailscale_time_limit().count()) / 1000.0);
  if (said.empty()) return stopped + ".";
  return fmt::format("{}. It said: \"{}\".", stopped, said);
}

// A reading command's JSON document.
core::Outcome<nlohmann::json> read_json_command(std::vector<std::string> args, std::string_view what) {
  const auto program = locate();
  if (!program) return core::failure(tailscale_missing_message());
  auto result = run(*program, std::move(args));
  if (!result) return core::with_context(result.error(), fmt::format("Unable to run `{}`", what));
  // Checked before the exit code, so that a stopped command is reported as a timeout along with
  // what it had printed.
  if (result->timed_out) return core::failure(stopped_text(what, *result));
  if (result->exit_code != 0)
    return core::failure(
        command_output_message(result->stderr_text, result->stdout_text, fmt::format("`{}` failed", what)));
  auto document = json::parse_tree_or_discarded(result->stdout_text);
  if (document.is_discarded()) return core::failure(fmt::format("Unable to parse `{}`: the output is not JSON", what));
  return document;
}

// A negative exit code is taken to mean the process was ended by a signal, and term_signal is
// printed instead.
std::string exit_status_text(const platform::ProcessResult& result) {
  if (result.exit_code >= 0) return fmt::format("exit status: {}", result.exit_code);
  return fmt::format("signal: {}", result.term_signal);
}

}  // namespace

std::chrono::milliseconds tailscale_time_limit() {
  const auto text = platform::env_text("TESSELLAR_TAILSCALE_TIME_LIMIT_MS");
  // An unset variable and text the parser gives no value for both end in the 15 second default.
  return (text ? live::parse_timing_override(*text) : std::nullopt).value_or(std::chrono::seconds(15));
}

std::vector<std::string> tailscale_fallback_paths() {
  return {"/opt/homebrew/bin/tailscale", "/opt/homebrew/sbin/tailscale", "/usr/local/bin/tailscale",
          "/usr/local/sbin/tailscale", "/Applications/Tailscale.app/Contents/MacOS/Tailscale"};
}

std::string tailscale_missing_message() {
  return fmt::format(
      "Tailscale CLI is not installed or not available on PATH. Also checked common install locations: {}. Install "
      "Tailscale or disable `Use Tailscale Serve`.",
      fmt::join(tailscale_fallback_paths(), ", "));
}

bool tailscale_cli_available() {
  const auto program = locate();
  if (!program) return false;
  // This asks only whether the program could be started; its exit code plays no part.
  return run(*program, {"version"}).has_value();
}

std::string command_output_message(std::string_view stderr_text, std::string_view stdout_text,
                                   std::string_view fallback) {
  // Stderr is preferred, then stdout; the fallback is used only when both are blank.
  if (auto text = trimmed_text(stderr_text); !text.empty()) return text;
  if (auto text = trimmed_text(stdout_text); !text.empty()) return text;
  return std::string(fallback);
}

// Any missing or wrongly typed part of the status gives no name instead of an exception. Trailing
// dots are cut because the name goes into a URL: "host.example." becomes "host.example", and a
// name of dots alone counts as none.
std::optional<std::string> tailscale_dns_name(const nlohmann::json& status) {
  if (!status.is_object()) return std::nullopt;
  const auto self = status.find("Self");
  if (self == status.end() || !self->is_object()) return std::nullopt;
  const auto name = self->find("DNSName");
  if (name == self->end() || !name->is_string()) return std::nullopt;
  std::string text = name->get<std::string>();
  while (!text.empty() && text.back() == '.') text.pop_back();
  if (text.empty()) return std::nullopt;
  return text;
}

core::Outcome<std::optional<std::string>> tailscale_url_for_port(std::uint16_t port) {
  const auto status = TESSELLAR_TRY(read_json_command({"status", "--json"}, "tailscale status --json"));
  const auto name = tailscale_dns_name(status);
  // A machine without a name is a success with an empty value, distinct from a failure of the
  // status command.
  if (!name) return std::optional<std::string>{};
  // 443 is the default port for HTTPS, so it is left out of the URL.
  if (port == 443) return std::optional<std::string>("https://" + *name + "/");
  return std::optional<std::string>(fmt::format("https://{}:{}", *name, port));
}

// Takes the digits after the last colon, or the whole key if it has none: both "host:443" and
// "443" match port 443.
bool is_matching_serve_port(std::string_view key, std::uint16_t port) {
  const auto colon = key.rfind(':');
  const std::string_view number = colon == std::string_view::npos ? key : key.substr(colon + 1);
  // Five digits reach 99999 at most, so the sum below cannot overflow.
  if (number.empty() || number.size() > 5) return false;
  unsigned value = 0;
  for (const char c : number) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535 && value == port;
}

core::Outcome<TailscaleServeInfo> get_tailscale_serve_info(std::string_view serve_target, std::uint16_t port) {
  TailscaleServeInfo info;
  // The URL is filled in whether or not a route exists, so callers must look at proxy_matches
  // before treating it as published.
  info.tailscale_url = TESSELLAR_TRY(tailscale_url_for_port(port));
  const auto serve = TESSELLAR_TRY(read_json_command({"serve", "status", "--json"}, "tailscale serve status --json"));
  // These pointers refer into `serve`, which must stay alive and unchanged until the loop below
  // ends.
  std::vector<const nlohmann::json*> webs;
  if (serve.is_object()) {
    if (auto web = serve.find("Web"); web != serve.end() && web->is_object()) webs.push_back(&*web);
    // Each service may carry its own Web table, and its ports count the same as those of the
    // top-level one.
    if (auto services = serve.find("Services"); services != serve.end() && services->is_object()) {
      for (const auto& service : *services) {
        if (!service.is_object()) continue;
        if (auto web = service.find("Web"); web != service.end() && web->is_object()) webs.push_back(&*web);
      }
    }
  }
  for (const auto* web : webs) {
    for (const auto& [key, route] : web->items()) {
      if (!is_matching_serve_port(key, port)) continue;
      // Set before the route's shape is examined, so a route that cannot be understood still marks
      // the port as taken.
      info.port_in_use = true;
      if (!route.is_object()) continue;
      const auto handlers = route.find("Handlers");
      if (handlers == route.end() || !handlers->is_object()) continue;
      for (const auto& handler : *handlers) {
        if (!handler.is_object()) continue;
        const auto proxy = handler.find("Proxy");
        if (proxy != handler.end() && proxy->is_string() && proxy->get<std::string>() == serve_target)
          info.proxy_matches = true;
      }
    }
  }
  return info;
}

core::Outcome<std::optional<std::string>> published_tailscale_url(std::uint16_t port) {
  auto info = TESSELLAR_TRY(get_tailscale_serve_info(serve_target_for(port), port));
  // Even with a matching route the URL may be empty, when the machine has no DNS name.
  if (!info.proxy_matches) return std::optional<std::string>{};
  return info.tailscale_url;
}

core::Outcome<void> sync_tailscale_routes(const records::RemoteAccessSettings& settings) {
  // Turning the setting off removes no route here; disable_remote_tailscale_api_route does that.
  if (!settings.enabled || !settings.use_tailscale) return {};
  const std::string target = serve_target_for(settings.port);
  if (!tailscale_cli_available()) return core::failure(tailscale_missing_message());
  auto info = TESSELLAR_TRY(get_tailscale_serve_info(target, settings.port));
  // The route is already in place, so repeating the call with the same settings runs no changing
  // command.
  if (info.proxy_matches) return {};
  // A matching route has returned above, so the port is held by something else.
  if (info.port_in_use) {
    // Replacing it would cut off whatever the operator publishes there.
    return core::failure(
        core::FailureCode::conflict,
        fmt::format(
            "Tailscale Serve already has a route on HTTPS port {} that is not Tessellar's; Tessellar leaves it alone. "
            "Remove that route or choose another port.",
            settings.port));
  }
  const auto program = locate();
  if (!program) return core::failure(tailscale_missing_message());
  // With --bg the route outlives this command, and --yes skips prompts that would otherwise wait
  // for an answer.
  auto result = run(*program, {"serve", "--bg", "--yes", fmt::format("--https={}", settings.port), target});
  if (!result) return core::with_context(result.error(), fmt::format("Unable to run `tailscale serve` for {}", target));
  if (result->timed_out) {
    return core::failure(fmt::format(
        "Unable to enable Tailscale Serve on HTTPS port {}: {} Do what it asks (such as approving Serve at the "
        "address it gives), then save the remote access settings again.",
        settings.port, stopped_text("tailscale serve", *result)));
  }
  if (result->exit_code != 0) {
    return core::failure(fmt::format(
        "Unable to enable Tailscale Serve on HTTPS port {}: {}", settings.port,
        command_output_message(result->stderr_text, result->stdout_text,
                               fmt::format("`tailscale serve` exited with {}", exit_status_text(*result)))));
  }
  // The URL itself is dropped; only a failure to read the status is passed on, and by then the
  // route has been added. A missing name is no failure.
  TESSELLAR_TRY(tailscale_url_for_port(settings.port));
  return {};
}

core::Outcome<void> disable_remote_tailscale_api_route(std::uint16_t port) {
  // Without a program that starts, no route can be read or removed, and this counts as success.
  if (!tailscale_cli_available()) return {};
  auto info = TESSELLAR_TRY(get_tailscale_serve_info(serve_target_for(port), port));
  // A free port, or one whose route leads to another target, is left as it is.
  if (!info.proxy_matches) return {};
  const auto program = locate();
  if (!program) return {};
  auto result = run(*program, {"serve", "--yes", fmt::format("--https={}", port), "off"});
  if (!result)
    return core::with_context(result.error(), fmt::format("Unable to disable Tailscale Serve on HTTPS port {}", port));
  if (result->timed_out)
    return core::failure(fmt::format("Unable to disable Tailscale Serve on HTTPS port {}: {}", port,
                                     stopped_text("tailscale serve off", *result)));
  if (result->exit_code != 0) {
    return core::failure(
        command_output_message(result->stderr_text, result->stdout_text,
                               fmt::format("`tailscale serve off` exited with {}", exit_status_text(*result))));
  }
  return {};
}

}  // namespace tessellar::remote
