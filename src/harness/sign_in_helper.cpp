/*
 * Carries the text of a Node script inside the program, puts a copy of it on disk, and converts
 * the JSON lines exchanged with that script to and from typed records. Installing checks the copy
 * first, clears away anything that is not a regular file, writes the text and checks again, so a
 * path is handed out only after a successful comparison with the built-in text. The check can also
 * be run alone, because the copy may change between installing and starting it. The two line
 * converters keep no state, and nothing here starts the script.
 */
#include "harness/sign_in_helper.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/tessellar_paths.hpp"
#include "json/api.hpp"
#include "platform/files.hpp"

namespace tessellar::harness {
namespace fs = std::filesystem;

namespace {

// This text is also the reference for the byte comparison, so a change to even one space makes an
// installed copy count as different and the next helper_script_path call rewrites it. The raw
// string ends at the first )js" sequence, which the script must therefore not contain. Inside, one
// pending slot holds the single answer being waited for, and finished is set before input.close()
// because the close handler would otherwise cancel a login that is already over. An option
// followed by another -- item gets the text true.
constexpr std::string_view script = R"js(#!/usr/bin/env node
// Tessellar's provider sign-in helper. It runs one OAuth login of the Pi package's model runtime and reports each
// step as one JSON line on standard output; standard input carries {"type":"cancel"} and
// {"type":"input","value":...}. Exit codes: 0 success, 1 error, 2 incomplete arguments, 130 cancelled. With the
// method "refresh" it refreshes the stored sign-in instead, by Pi's own code and under its lock, when less than
// --valid-ms of it remains.
import path from "node:path";
import readline from "node:readline";
import { pathToFileURL } from "node:url";

function parseOptions(items) {
  const options = {};
  for (let i = 0; i < items.length; i += 1) {
    const item = items[i];
    if (!item.startsWith("--")) continue;
    const next = items[i + 1];
    if (next !== undefined && next !== "" && !next.startsWith("--")) {
      options[item.slice(2)] = next;
      i += 1;
    } else {
      options[item.slice(2)] = "true";
    }
  }
  return options;
}

function emit(event) {
  process.stdout.write(JSON.stringify(event) + "\n");
}

// The last line is flushed before the process ends.
function finish(event, code) {
  process.stdout.write(JSON.stringify(event) + "\n", () => process.exit(code));
}

const options = parseOptions(process.argv.slice(2));
const packageDir = options["package-dir"];
const providerId = options["provider-id"];
const methodId = options["method-id"];
if (!packageDir || !providerId || !methodId) {
  finish({ type: "error", message: "Missing required --package-dir, --provider-id, or --method-id argument." }, 2);
} else if (methodId === "refresh") {
  refresh();
} else {
  run();
}

function moduleUrl(name) {
  return pathToFileURL(path.join(packageDir, "dist", "core", name)).href;
}

function refresh() {
  Promise.all([import(moduleUrl("model-runtime.js")), import(moduleUrl("auth-storage.js"))])
    .then(async ([runtimeModule, storageModule]) => {
      const runtime = await runtimeModule.ModelRuntime.create({
        credentials: storageModule.AuthStorage.create(),
        refreshOnCreate: false,
      });
      await runtime.getAuth(providerId, { minOAuthValidityMs: Number(options["valid-ms"] || 0) });
      finish({ type: "success" }, 0);
    })
    .catch((failure) => {
      const cause = failure instanceof Error && failure.cause instanceof Error ? ": " + failure.cause.message : "";
      finish({ type: "error", message: (failure instanceof Error ? failure.message : String(failure)) + cause }, 1);
    });
}

function deviceUserCode(instructions) {
  if (typeof instructions !== "string") return null;
  const match = /enter code:\s*([^\r\n]*)$/i.exec(instructions);
  if (!match) return null;
  const code = match[1].trim();
  return code === "" ? null : code;
}

function run() {
  const abort = new AbortController();
  let pending = null;
  let finished = false;
  let cancelled = false;

  const cancel = () => {
    cancelled = true;
    abort.abort();
    if (pending) {
      const waiting = pending;
      pending = null;
      waiting.reject(new Error("Login cancelled"));
    }
  };
  // After a cancel no answer can come: a later wait fails at once instead of keeping the login waiting.
  const waitForInput = () =>
    new Promise((resolve, reject) => {
      if (cancelled) reject(new Error("Login cancelled"));
      else pending = { resolve, reject };
    });

  const input = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
  input.on("line", (line) => {
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      return;
    }
    if (!message || typeof message !== "object" || Array.isArray(message)) return;
    if (message.type === "cancel") {
      cancel();
    } else if (message.type === "input" && pending) {
      const waiting = pending;
      pending = null;
      waiting.resolve(typeof message.value === "string" ? message.value : "");
    }
  });
  // Without its application nobody can answer or cancel: a closed input is a cancel.
  input.on("close", () => {
    if (!finished) cancel();
  });
  process.on("SIGINT", cancel);
  process.on("SIGTERM", cancel);

  const emitAuth = (url, instructions) => {
    if (methodId === "device_code") {
      emit({
        type: "auth_step",
        kind: "device_code",
        url,
        link_label: "Open verification page",
        instructions: "Enter the device code on the verification page.",
        user_code: deviceUserCode(instructions),
      });
    } else {
      emit({
        type: "auth_step",
        kind: "browser",
        url,
        link_label: "Open browser sign-in",
        instructions: "If nothing opened automatically, use the link above.",
        user_code: null,
      });
    }
  };
  const notify = (event) => {
    if (!event || typeof event !== "object") return;
    if (event.type === "auth_url") {
      emitAuth(typeof event.url === "string" ? event.url : undefined, event.instructions);
    } else if (event.type === "device_code") {
      emit({
        type: "auth_step",
        kind: "device_code",
        url: typeof event.verificationUri === "string" ? event.verificationUri : undefined,
        link_label: "Open verification page",
        instructions: "Enter the device code on the verification page.",
        user_code: typeof event.userCode === "string" && event.userCode !== "" ? event.userCode : null,
      });
    } else if (event.type === "progress" || event.type === "info") {
      emit({ type: "progress", message: event.message });
    }
  };
  // A prompt the flow withdraws (its callback server won the race) stops waiting for the answer.
  const prompt = (request) => {
    // The application picked the sign-in method already: a choice of method takes the matching option, else Pi's
    // default (the first).
    if (request && request.type === "select" && Array.isArray(request.options) && request.options.length > 0) {
      const words = methodId.split("_");
      const chosen = request.options.find((option) => words.includes(option.id)) || request.options[0];
      return Promise.resolve(chosen.id);
    }
    if (request && request.type === "manual_code") {
      emit({
        type: "prompt",
        kind: "manual_code",
        message: "Paste the authorization code or full redirect URL.",
        placeholder: null,
        allow_empty: false,
      });
    } else {
      emit({
        type: "prompt",
        kind: "prompt",
        message: request ? request.message : undefined,
        placeholder: request && typeof request.placeholder === "string" ? request.placeholder : null,
        allow_empty: false,
      });
    }
    const answer = waitForInput();
    const withdrawn = request && request.signal;
    if (withdrawn) {
      const onAbort = () => {
        if (pending) {
          const waiting = pending;
          pending = null;
          waiting.reject(new Error("Prompt withdrawn"));
        }
      };
      if (withdrawn.aborted) onAbort();
      else withdrawn.addEventListener("abort", onAbort, { once: true });
    }
    return answer;
  };

  Promise.all([import(moduleUrl("model-runtime.js")), import(moduleUrl("auth-storage.js"))])
    .then(async ([runtimeModule, storageModule]) => {
      const runtime = await runtimeModule.ModelRuntime.create({
        credentials: storageModule.AuthStorage.create(),
        refreshOnCreate: false,
      });
      await runtime.login(providerId, "oauth", { signal: abort.signal, prompt, notify });
      finished = true;
      input.close();
      finish({ type: "success" }, 0);
    })
    .catch((failure) => {
      finished = true;
      input.close();
      const text = failure instanceof Error ? failure.message : String(failure);
      if (cancelled || text === "Login cancelled") {
        finish({ type: "cancelled", message: "Login cancelled" }, 130);
      } else {
        finish({ type: "error", message: text }, 1);
      }
    });
}
)js";

std::string io_error(const std::error_code& ec) {
  return ec.message();
}

}  // namespace

std::string_view helper_script_text() {
  return script;
}

// Reports the first check that fails, each with its own text: the entry cannot be examined, is not
// a regular file, cannot be read, or holds other bytes. It changes nothing on disk, so it can be
// repeated right before a launch.
core::Outcome<void> verify_helper_script(const fs::path& path) {
  struct stat st {};
  // lstat looks at the entry itself and does not follow a link. A symbolic link therefore fails
  // the S_ISREG test below even when its target holds the right text; stat would let it through.
  if (::lstat(path.c_str(), &st) != 0) {
    return core::failure("Unable to read Pi OAuth helper " + path.string() + ": " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return core::failure("Pi OAuth helper " + path.string() + " is not a regular file.");
  }
  auto bytes = platform::read_file(path);
  if (!bytes) return core::failure("Unable to read Pi OAuth helper " + path.string() + ": " + bytes.error().text());
  // Length and content both count: a copy with one extra newline at the end is refused.
  if (*bytes != script)
    return core::failure("Pi OAuth helper " + path.string() + " does not match the built-in script.");
  return {};
}

// Three starting points lead to the same result. A matching file is returned without a write, a
// missing or differing regular file goes straight to the write, and a link or directory is removed
// first.
core::Outcome<fs::path> helper_script_path(const fs::path& root) {
  const fs::path dir = root / "runtime" / "pi" / "helpers";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return core::failure("Unable to create Pi OAuth helper directory " + dir.string() + ": " + io_error(ec));
  const fs::path file = dir / "pi_oauth_helper.mjs";
  // The reason for a failed check is dropped, since a missing or outdated copy is the normal cause
  // for writing one; a lasting problem shows up again in the write or in the last check.
  if (verify_helper_script(file)) return file;
  // A link or a directory in the script's place is removed, never followed.
  struct stat st {};
  // If lstat fails, for instance because nothing is there, the removal is skipped and the write
  // below reports any problem that remains.
  if (::lstat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    // remove_all deletes a link without touching its target, and unlike remove it also handles a
    // directory that has contents.
    fs::remove_all(file, ec);
    if (ec) return core::failure("Unable to write Pi OAuth helper " + file.string() + ": " + io_error(ec));
  }
  if (auto written = platform::atomic_write_file(file, script); !written) {
    return core::failure("Unable to write Pi OAuth helper " + file.string() + ": " + written.error().text());
  }
  TESSELLAR_TRY(verify_helper_script(file));
  return file;
}

core::Outcome<fs::path> helper_script_path() {
  auto root = TESSELLAR_TRY(core::default_tessellar_root());
  return helper_script_path(root);
}

// Accepts two spellings of one prompt field and hands on a single form. Events of other kinds
// leave as the JSON reader built them.
core::Outcome<records::HelperEvent> read_helper_event(std::string_view line) {
  auto event = json::read_text<records::HelperEvent>(line);
  if (!event) return core::failure(std::move(event.error().message));
  if (auto* prompt = std::get_if<records::HelperPrompt>(&event->value)) {
    // These tests ask whether a value is present, not whether it is true: allow_empty set to
    // false, as the script sends it, counts as given and stays false. The camel-case value is a
    // fallback, so when a line has both, allow_empty wins.
    if (!prompt->allow_empty) prompt->allow_empty = prompt->allow_empty_camel;
    // With neither spelling the line is refused, so callers may rely on allow_empty holding a
    // value in any prompt they receive.
    if (!prompt->allow_empty) return core::failure("missing field `allow_empty`");
    // Clearing the second field leaves one place to look, whichever spelling came in.
    prompt->allow_empty_camel.reset();
  }
  return std::move(*event);
}

// The script reads its input line by line, so without the line end a message would wait until more
// input came or the stream closed. JSON escapes a newline inside a string, so a pasted answer with
// several lines still travels as one line.
std::string helper_message_line(const records::HelperMessage& message) {
  return json::to_text(message) + "\n";
}

}  // namespace tessellar::harness
