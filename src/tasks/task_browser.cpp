/*
 * Keeps one stored browser session per task and drives the desktop window that shows its page. The
 * window operations load or create the row, find or build the window under the row's label, then
 * show, move or script it; closing the window leaves the row in place. Data comes back two ways: a
 * finished load injects the page script and announces `page_load`, while the page's own reports
 * are checked, limited and written to the row. The operations return the session without
 * announcing it, so telling the main window is a separate call. Failures travel as `Outcome`
 * values, and exceptions from JSON writing are turned into them.
 */
#include "tasks/task_browser.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app_events.hpp"
#include "core/app_state.hpp"
#include "core/database.hpp"
#include "core/ids.hpp"
#include "core/services.hpp"
#include "core/text_pattern.hpp"
#include "json/api.hpp"
#include "json/record.hpp"
#include "platform/desktop_windows.hpp"
#include "platform/environment.hpp"
#include "platform/utf8.hpp"
#include "platform/window_labels.hpp"
#include "tasks/browser_url.hpp"
#include "tasks/task_browser_page_script.hpp"
#include "tasks/task_lookup.hpp"

namespace tessellar::tasks {

using core::sqlite::Connection;
using records::TaskBrowserPageState;
using records::TaskBrowserSession;
using records::TaskCommentDomAnchor;

namespace {

constexpr int window_width = 1320;
constexpr int window_height = 860;

// Limits on what a page may have stored: the page script cuts previews to 240 and snippets to 400 code units, so
// these leave room for its output and nothing much beyond.
constexpr std::size_t max_url = 8192;
constexpr std::size_t max_title = 1024;
constexpr std::size_t max_path = 4096;
constexpr std::size_t max_short = 1024;
// The limits on text count bytes, not code units. One UTF-16 code unit takes at most three bytes
// in UTF-8, so a preview of 240 units needs up to 720 bytes and a snippet of 400 up to 1200, both
// within these two limits.
constexpr std::size_t max_preview = 1024;
constexpr std::size_t max_snippet = 2048;
constexpr std::size_t max_attributes = 64;
constexpr std::size_t max_classes = 64;
// Counts path entries, as the two limits above count attributes and class names.
constexpr std::size_t max_ordinal_depth = 256;

// The reasons a page may give for a report. `page_load` and `window_closed` are sent by this code
// itself and are left out, so a page that claims either is refused.
constexpr std::array<std::string_view, 7> report_reasons{
    "bridge_ready", "inspect_mode", "selection", "selection_cleared", "mutation", "title", "reveal_anchor"};

// Cut at a UTF-8 character boundary.
std::string cut(std::string text, std::size_t limit) {
  // The limit is an upper bound: when a two-byte character would straddle byte 64, a cut at 64
  // gives 63 bytes.
  if (text.size() <= limit) return text;
  text.resize(platform::code_point_boundary_before(text, limit));
  return text;
}
// None stays none, and an empty text stays present and empty.
std::optional<std::string> cut(std::optional<std::string> text, std::size_t limit) {
  if (!text) return text;
  return cut(std::move(*text), limit);
}

std::string lower(std::string_view text) {
  std::string out(text);
  // `std::tolower` is undefined for negative values other than EOF, and bytes of non-ASCII text
  // may be negative as plain `char`, hence the cast to unsigned first.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The names of attributes whose values may hold a credential.
bool secret_attribute_name(std::string_view name) {
  // Compiled once, at the first call. The words are not anchored, so they count anywhere in a
  // name: `data-csrf-token` matches, and so does `data-author`, through `auth`. The test prefers
  // losing a harmless attribute to keeping a secret one.
  static const core::TextPattern pattern(
      "(token|secret|passw|passwd|pwd|csrf|xsrf|nonce|api[-_]?key|auth|credential|"
      "session|cookie|signature|private)",
      true);
  return pattern.found_in(name);
}

// The element's `value` is a secret in password fields and hidden inputs (hidden inputs carry form tokens).
bool secret_value(const records::TaskCommentDomAnchorSnapshot& snapshot) {
  if (lower(snapshot.tag_name) != "input") return false;
  // Reads the `type` attribute out of the snapshot, so it has to run while the attribute values
  // are still in place. An input without a type is treated as an ordinary one.
  auto type = snapshot.attributes.find("type");
  if (type == snapshot.attributes.end()) return false;
  const auto kind = lower(type->second);
  return kind == "password" || kind == "hidden";
}

// Blanks, in an HTML snippet, the values of secret-looking attributes and of every `value`.
std::string redact_snippet(const std::string& html) {
  // Group 1 is the name, group 2 the equals sign with the space around it, group 3 the value:
  // double-quoted, single-quoted or bare.
  static const core::TextPattern attribute(
      R"re(([A-Za-z_:][-A-Za-z0-9_:.]*)(\s*=\s*)("[^"]*"|'[^']*'|[^\s"'=<>`]+))re");
  std::string out;
  std::size_t last = 0;
  for (const auto& match : attribute.all_matches(html)) {
    const std::string& name = match.groups[1];
    // The snippet is matched as plain text, without knowing which element an attribute belongs to,
    // so each attribute named `value` is blanked whatever the input's type.
    if (lower(name) != "value" && !secret_attribute_name(name)) continue;
    // Copies the untouched text since the last blanked attribute, then the name with an empty
    // value. For `<input value='x' id="a">` the match is at 7 with length 9: `<input ` is copied,
    // `value=""` is added and `last` becomes 16.
    out.append(html, last, match.position - last);
    out += name + match.groups[2] + "\"\"";
    last = match.position + match.length;
  }
  // The rest after the last blanked attribute; with nothing blanked, `last` is still 0 and the
  // whole snippet is copied.
  out.append(html, last, std::string::npos);
  return out;
}

// Reads by column position, so the numbers here must follow the SELECT list in
// `get_task_browser_session`. The statement must already stand on a row.
core::Outcome<TaskBrowserSession> read_row(core::sqlite::Statement& stmt) {
  TaskBrowserSession s;
  auto text = [&](int column, std::string& out) -> core::Outcome<void> {
    out = TESSELLAR_TRY(stmt.get_text(column));
    return {};
  };
  auto optional = [&](int column, std::optional<std::string>& out) -> core::Outcome<void> {
    out = TESSELLAR_TRY(stmt.get_optional_text(column));
    return {};
  };
  // The braces run the five reads from left to right before the loop looks at the first result;
  // the loop then returns the first failure. `step` is a copy, because elements of an initializer
  // list are const and could not be moved from.
  for (auto step : {text(0, s.id), text(1, s.task_id), text(2, s.window_label), optional(3, s.current_url),
                    optional(4, s.page_title)}) {
    TESSELLAR_TRY(std::move(step));
  }
  auto inspect = TESSELLAR_TRY(stmt.get_int64(5));
  s.inspect_mode = inspect != 0;
  auto revision = TESSELLAR_TRY(stmt.get_int64(6));
  s.dom_revision = revision;
  std::optional<std::string> anchor_json;
  for (auto step : {optional(7, s.last_mutation_at), optional(8, s.last_ready_state), optional(9, anchor_json),
                    text(10, s.created_at), text(11, s.updated_at)}) {
    TESSELLAR_TRY(std::move(step));
  }
  // The window operations load the session first, so an anchor that fails here stops them too, not
  // just the plain read.
  s.last_selected_anchor = TESSELLAR_TRY(records::read_stored_selected_anchor(anchor_json));
  return s;
}

core::Outcome<Connection> connection() {
  return core::open_connection();
}

// The native shell's windows; a run without them (the loopback door's) has none.
platform::DesktopWindows* windows_of(const core::AppHandle& app) {
  // A borrowed pointer that stays owned by the services; callers have to test it for null.
  return app.state().services().desktop_windows.get();
}

core::Outcome<std::string> task_number(const Connection& db, std::string_view task_id) {
  auto stmt = TESSELLAR_TRY(db.prepare("SELECT number FROM tasks WHERE id = ?1"));
  TESSELLAR_TRY(stmt.bind(1, task_id));
  auto row = TESSELLAR_TRY(stmt.step());
  if (!row) return core::failure(core::FailureCode::not_found, fmt::format("Task {} was not found", task_id));
  return stmt.get_text(0);
}

// Carries the ids and neutral values rather than the page's last state. The row is not changed on
// closing, so that state can still be read from it.
records::TaskBrowserChangeEvent closed_event(const std::string& task_id, const std::string& session_id) {
  return {task_id, session_id, std::nullopt, std::nullopt, false, 0, std::nullopt, "window_closed"};
}

// Builds the task's window on its stored page. A stored address a window may not open (left by an older version)
// opens about:blank instead, so that the window can always be reopened.
core::Outcome<void> create_task_browser_window(const core::AppHandle& app, platform::DesktopWindows& windows,
                                               const std::string& task_id, const TaskBrowserSession& session) {
  std::string title;
  {
    // The block limits the connection to the title lookup; it is gone before the window is built,
    // and the load callback opens its own.
    auto db = TESSELLAR_TRY(connection());
    auto number = TESSELLAR_TRY(task_number(db, task_id));
    title = number + " \u00b7 Browser";
  }
  // Kept as an outcome instead of being returned on failure, because a refused address is replaced
  // below. A row without an address starts from about:blank as well.
  auto url = validate_browser_url(session.current_url.value_or("about:blank"));
  platform::WindowSpec spec;
  spec.label = session.window_label;
  spec.title = std::move(title);
  spec.width = window_width;
  spec.height = window_height;
  // `page` refers into `spec`, so what is set through it, callbacks included, must be in place
  // before `build` is called.
  platform::OutsidePage& page = spec.outside.emplace();
  page.url = url ? *url : std::string("about:blank");
  // A new key for each window built. The shell receives it here and the page receives it through
  // the injected script, so both hold the same one.
  page.report_key = core::generate_uuid_id("report-key");
  // The window may outlive the caller's handle, so its callbacks keep a copy.
  page.load_finished = [app, task_id, kept = session, key = page.report_key](std::string loaded_url) {
    // The row is read again at load time because it may have changed since the window was built:
    // with inspect mode switched on in between, the copy still says off and the new page would
    // start in the wrong mode. The copy serves when the row cannot be read.
    TaskBrowserSession current = kept;
    if (auto db = connection()) {
      if (auto read = get_task_browser_session(*db, task_id); read && *read) current = **read;
    }
    auto* windows = windows_of(app);
    if (!windows) return;
    // A newly loaded document has none of the former page's script state, so the script is built
    // and run again with the current mode.
    const auto script = task_browser_page_script(desktop_e2e_enabled(), task_id, current.id, current.inspect_mode, key);
    (void)windows->evaluate(current.window_label, script);
    // Announces the address that was loaded, which may differ from the stored one, and no title
    // yet. Nothing is written to the row here; the page's report does that.
    records::TaskBrowserChangeEvent event{task_id,
                                          current.id,
                                          std::move(loaded_url),
                                          std::nullopt,
                                          current.inspect_mode,
                                          current.dom_revision,
                                          current.last_mutation_at,
                                          "page_load"};
    (void)core::emit_window_event(app, task_browser_change_event, event);
  };
  // Copies the two ids, since the `session` reference may be gone by the time the window closes.
  auto closed = [app, task_id, session_id = session.id] {
    (void)core::emit_window_event(app, task_browser_change_event, closed_event(task_id, session_id));
  };
  if (auto opened = windows.build(spec, std::move(closed)); !opened) {
    return core::with_context(opened.error(), "Unable to create task browser window");
  }
  return {};
}

// `windows` is borrowed from the services and is not null in a result of `session_with_window`.
struct Opened {
  TaskBrowserSession session;
  platform::DesktopWindows* windows = nullptr;
};

// The session, and the task's window found or built on the stored page.
core::Outcome<Opened> session_with_window(const core::AppHandle& app, std::string_view task_id) {
  auto db = TESSELLAR_TRY(connection());
  // Comes before the check for a shell, so a run without windows still leaves a session row behind
  // before it fails.
  auto session = TESSELLAR_TRY(ensure_task_browser_session(db, task_id));
  auto* windows = windows_of(app);
  if (!windows)
    return core::failure(std::string("Unable to create task browser window: this run has no desktop window"));
  // An open window is used as it is, without being reloaded or moved; the stored address matters
  // only when the window has to be built.
  if (!windows->exists(session.window_label)) {
    TESSELLAR_TRY(create_task_browser_window(app, *windows, std::string(task_id), session));
  }
  return Opened{std::move(session), windows};
}

}  // namespace

bool desktop_e2e_enabled() {
  return platform::env_text("TESSELLAR_DESKTOP_E2E").value_or("") == "1";
}

core::Outcome<std::optional<TaskBrowserSession>> get_task_browser_session(const Connection& db,
                                                                          std::string_view task_id) {
  const std::string prefix = fmt::format("Unable to load task browser session for {}: ", task_id);
  auto stmt = db.prepare(
      "SELECT id, task_id, window_label, current_url, page_title, inspect_mode, dom_revision, last_mutation_at, "
      "last_ready_state, last_selected_anchor_json, created_at, updated_at FROM task_browser_sessions WHERE task_id = "
      "?1");
  if (!stmt) return core::failure(stmt.error().code, prefix + stmt.error().text);
  if (auto bound = stmt->bind(1, task_id); !bound)
    return core::failure(bound.error().code, prefix + bound.error().text);
  auto row = stmt->step();
  if (!row) return core::failure(row.error().code, prefix + row.error().text);
  // No row is a success holding none, which lets `ensure_task_browser_session` tell a missing
  // session from a failed read.
  if (!*row) return std::optional<TaskBrowserSession>();
  auto session = read_row(*stmt);
  if (!session) return core::failure(session.error().code, prefix + session.error().text);
  return std::optional<TaskBrowserSession>(std::move(*session));
}

core::Outcome<TaskBrowserSession> ensure_task_browser_session(const Connection& db, std::string_view task_id) {
  auto found = TESSELLAR_TRY(get_task_browser_session(db, task_id));
  if (found) return std::move(*found);
  // The task is looked up only when a row has to be created; an existing session is returned
  // without it.
  TESSELLAR_TRY(require_task(db, task_id));
  TaskBrowserSession s;
  s.id = core::generate_uuid_id("task-browser-session");
  s.task_id = std::string(task_id);
  // Derived from the task id, so a reopened window gets the same label and `exists` can find it:
  // task `t1` gives `task-browser-t1`.
  s.window_label = "task-browser-" + s.task_id;
  s.current_url = "about:blank";
  s.last_ready_state = "loading";
  s.created_at = core::now_iso();
  s.updated_at = s.created_at;
  const std::string prefix = fmt::format("Unable to create task browser session for {}: ", task_id);
  auto stmt = db.prepare(
      "INSERT INTO task_browser_sessions (id, task_id, window_label, current_url, page_title, inspect_mode, "
      "dom_revision, last_mutation_at, last_ready_state, last_selected_anchor_json, created_at, updated_at) VALUES "
      "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
  if (!stmt) return core::failure(stmt.error().code, prefix + stmt.error().text);
  // The values follow the order ?1 to ?12. The two zeros are inspect mode off and revision 0, and
  // the empty optional stores no selected anchor.
  auto done =
      stmt->run_with(s.id, s.task_id, s.window_label, s.current_url, s.page_title, 0, std::int64_t{0},
                     s.last_mutation_at, s.last_ready_state, std::optional<std::string>(), s.created_at, s.updated_at);
  if (!done) return core::failure(done.error().code, prefix + done.error().text);
  return s;
}

// Shortens or drops what does not fit instead of refusing the anchor, and touches no database.
TaskCommentDomAnchor sanitize_page_anchor(TaskCommentDomAnchor anchor) {
  anchor.browser_session_id = cut(std::move(anchor.browser_session_id), max_short);
  anchor.url = cut(std::move(anchor.url), max_url);
  anchor.page_title = cut(std::move(anchor.page_title), max_title);
  // A negative revision becomes 0; the report's own revision gets the same treatment when stored.
  anchor.dom_revision = std::max<std::int64_t>(anchor.dom_revision, 0);
  auto& l = anchor.locator;
  l.css_path = cut(std::move(l.css_path), max_path);
  l.xpath = cut(std::move(l.xpath), max_path);
  l.role = cut(std::move(l.role), max_short);
  l.accessible_name = cut(std::move(l.accessible_name), max_short);
  l.text_snippet = cut(std::move(l.text_snippet), max_preview);
  l.test_id = cut(std::move(l.test_id), max_short);
  // Resized only when too long, as `resize` would otherwise pad a short path with empty entries.
  // The first 256 entries stay.
  if (l.ordinal_path.size() > max_ordinal_depth) l.ordinal_path.resize(max_ordinal_depth);
  for (auto& segment : l.ordinal_path) segment.tag = cut(std::move(segment.tag), max_short);
  auto& s = anchor.snapshot;
  s.tag_name = cut(std::move(s.tag_name), max_short);
  s.id = cut(std::move(s.id), max_short);
  if (s.class_list.size() > max_classes) s.class_list.resize(max_classes);
  for (auto& name : s.class_list) name = cut(std::move(name), max_short);
  s.text_preview = cut(std::move(s.text_preview), max_preview);
  // Decided before the loop, which moves the values out, including the `type` this test reads.
  const bool drop_value = secret_value(s);
  std::map<std::string, std::string> kept;
  for (auto& [name, value] : s.attributes) {
    // Counts the attributes kept, not those seen, so dropped ones use up no room.
    if (kept.size() >= max_attributes) break;
    // For a password field `type` stays and `value` goes. A text field keeps its `value` here,
    // although the snippet below has it blanked.
    if (name.starts_with("on") || secret_attribute_name(name) || (drop_value && lower(name) == "value")) continue;
    // Should two long names become equal once cut, `emplace` keeps the first.
    kept.emplace(cut(name, max_short), cut(std::move(value), max_short));
  }
  s.attributes = std::move(kept);
  if (s.outer_html_snippet) s.outer_html_snippet = redact_snippet(cut(std::move(*s.outer_html_snippet), max_snippet));
  return anchor;
}

core::Outcome<TaskBrowserSession> update_task_browser_session_page_state(const Connection& db, std::string_view task_id,
                                                                         std::string_view session_id,
                                                                         TaskBrowserPageState state) {
  auto found = TESSELLAR_TRY(get_task_browser_session(db, task_id));
  if (!found)
    return core::failure(core::FailureCode::not_found,
                         fmt::format("Task browser session for {} was not found", task_id));
  TaskBrowserSession session = std::move(*found);
  // A report tagged with another session's id is refused, even if the task is right.
  if (session.id != session_id) {
    return core::failure(
        core::FailureCode::invalid,
        fmt::format("Task browser session mismatch for {}: expected {}, got {}", task_id, session.id, session_id));
  }
  // The page is outside input: an address the window could not open again is refused, and nothing changes.
  if (state.current_url.size() > max_url)
    return core::failure(core::FailureCode::invalid, std::string("url: Invalid browser URL: too long"));
  // An address is refused rather than cut, since a shortened one would lead elsewhere. What gets
  // stored is the form validation returns, not the text the page sent.
  auto url = TESSELLAR_TRY(validate_browser_url(state.current_url));
  // A report without a reason passes. The reason is checked but not stored, and an unknown one is
  // cut to 64 bytes before it goes into the message.
  if (state.reason && std::ranges::find(report_reasons, *state.reason) == report_reasons.end()) {
    return core::failure(core::FailureCode::invalid,
                         fmt::format("reason: Unknown page report reason `{}`.", cut(*state.reason, 64)));
  }
  // These are the three values of `document.readyState`. Anything else is cleared, and the rest of
  // the report still counts.
  if (state.last_ready_state && *state.last_ready_state != "loading" && *state.last_ready_state != "interactive" &&
      *state.last_ready_state != "complete") {
    state.last_ready_state.reset();
  }
  // Dropped whole, because a cut timestamp would say something else.
  if (state.last_mutation_at && state.last_mutation_at->size() > 40) state.last_mutation_at.reset();
  // Stays none when the report has no selection, and the UPDATE then clears the anchor stored
  // earlier. A report replaces the page state as a whole; it is not merged.
  std::optional<std::string> anchor_json;
  if (state.selected_anchor) {
    state.selected_anchor = sanitize_page_anchor(std::move(*state.selected_anchor));
    try {
      anchor_json = json::to_text(*state.selected_anchor);
    } catch (const std::exception& error) {
      return core::failure(fmt::format("Unable to serialize selected browser anchor: {}", error.what()));
    }
  }
  // The session is changed only after the checks have passed, so a refused report leaves the row
  // as it was.
  session.current_url = url;
  session.page_title = cut(std::move(state.page_title), max_title);
  session.inspect_mode = state.inspect_mode;
  session.dom_revision = std::max<std::int64_t>(state.dom_revision, 0);
  session.last_mutation_at = std::move(state.last_mutation_at);
  session.last_ready_state = std::move(state.last_ready_state);
  session.last_selected_anchor = std::move(state.selected_anchor);
  session.updated_at = core::now_iso();
  auto stmt = db.prepare(
      "UPDATE task_browser_sessions SET current_url = ?2, page_title = ?3, inspect_mode = ?4, dom_revision = ?5, "
      "last_mutation_at = ?6, last_ready_state = ?7, last_selected_anchor_json = ?8, updated_at = ?9 WHERE id = ?1");
  const std::string prefix = fmt::format("Unable to update task browser session {}: ", session_id);
  if (!stmt) return core::failure(stmt.error().code, prefix + stmt.error().text);
  // Arguments go by placeholder number: the id comes first as ?1, although it stands last in the
  // SQL.
  auto done = stmt->run_with(session.id, session.current_url, session.page_title, session.inspect_mode ? 1 : 0,
                             session.dom_revision, session.last_mutation_at, session.last_ready_state, anchor_json,
                             session.updated_at);
  if (!done) return core::failure(done.error().code, prefix + done.error().text);
  return session;
}

core::Outcome<TaskBrowserSession> show_task_browser(const core::AppHandle& app, std::string_view task_id) {
  auto opened = TESSELLAR_TRY(session_with_window(app, task_id));
  // A reference into `opened.session`, so it must not be used once the session is moved out in the
  // return.
  const auto& label = opened.session.window_label;
  if (auto shown = opened.windows->show(label); !shown) {
    return core::with_context(shown.error(), "Unable to show task browser window");
  }
  if (auto focused = opened.windows->focus(label); !focused) {
    return core::with_context(focused.error(), "Unable to focus task browser window");
  }
  return std::move(opened.session);
}

core::Outcome<TaskBrowserSession> navigate_task_browser(const core::AppHandle& app, std::string_view task_id,
                                                        std::string_view url) {
  {
    // Run before the address is checked, so an unknown task is reported as such even when the
    // address is bad too.
    auto db = TESSELLAR_TRY(connection());
    TESSELLAR_TRY(ensure_task_browser_session(db, task_id));
  }
  // Checked before any window is opened, so a bad address does not make one appear.
  auto normalized = TESSELLAR_TRY(validate_browser_url(url));
  // A window built here starts on the stored page and is then moved to the new address by the next
  // step.
  auto opened = TESSELLAR_TRY(session_with_window(app, task_id));
  auto& session = opened.session;
  // The window moves first and the row follows, so a failed navigation leaves the stored address
  // alone.
  if (auto moved = opened.windows->navigate(session.window_label, normalized); !moved) {
    return core::with_context(moved.error(), "Unable to navigate task browser window");
  }
  session.current_url = normalized;
  // The title belongs to the page being left; a later report brings the new one. Inspect mode,
  // revision and selected anchor are not part of this UPDATE and keep their stored values.
  session.page_title.reset();
  session.last_ready_state = "loading";
  session.updated_at = core::now_iso();
  auto db = TESSELLAR_TRY(connection());
  auto stmt = db.prepare(
      "UPDATE task_browser_sessions SET current_url = ?2, page_title = NULL, last_ready_state = ?3, updated_at = ?4 "
      "WHERE id = ?1");
  if (!stmt) return core::with_context(stmt.error(), "Unable to persist task browser navigation");
  if (auto done = stmt->run_with(session.id, *session.current_url, *session.last_ready_state, session.updated_at);
      !done) {
    return core::with_context(done.error(), "Unable to persist task browser navigation");
  }
  return std::move(session);
}

core::Outcome<TaskBrowserSession> set_task_browser_inspect_mode(const core::AppHandle& app, std::string_view task_id,
                                                                bool enabled) {
  TaskBrowserSession session;
  {
    auto db = TESSELLAR_TRY(connection());
    TESSELLAR_TRY(ensure_task_browser_session(db, task_id));
    auto found = TESSELLAR_TRY(get_task_browser_session(db, task_id));
    if (!found)
      return core::failure(core::FailureCode::not_found,
                           fmt::format("Task browser session for {} was not found", task_id));
    session = std::move(*found);
    // Stored before the window is touched. If the window has to be built below, its load callback
    // reads this row and hands the new mode to the page script.
    session.inspect_mode = enabled;
    session.updated_at = core::now_iso();
    auto stmt = db.prepare("UPDATE task_browser_sessions SET inspect_mode = ?2, updated_at = ?3 WHERE id = ?1");
    const std::string prefix = fmt::format("Unable to update task browser inspect mode for {}: ", task_id);
    if (!stmt) return core::failure(stmt.error().code, prefix + stmt.error().text);
    if (auto done = stmt->run_with(session.id, enabled ? 1 : 0, session.updated_at); !done) {
      return core::failure(done.error().code, prefix + done.error().text);
    }
  }
  auto opened = TESSELLAR_TRY(session_with_window(app, task_id));
  // With `?.` the call does nothing on a page where the bridge is not installed yet; that page
  // gets the stored mode when its load finishes.
  const std::string script =
      fmt::format("window.__TESSELLAR_BROWSER_BRIDGE__?.setInspectMode({});", enabled ? "true" : "false");
  // A failure here does not undo the stored mode.
  if (auto done = opened.windows->evaluate(session.window_label, script); !done) {
    return core::with_context(done.error(), "Unable to update task browser inspect mode");
  }
  return session;
}

core::Outcome<TaskBrowserSession> reveal_task_browser_dom_anchor(const core::AppHandle& app, std::string_view task_id,
                                                                 const TaskCommentDomAnchor& anchor) {
  auto session = TESSELLAR_TRY(show_task_browser(app, task_id));
  auto* windows = windows_of(app);
  // The window may have been closed since it was shown. The session is then returned as a success,
  // with nothing revealed.
  if (!windows || !windows->exists(session.window_label)) return session;
  std::string anchor_json;
  try {
    // Wrapped as a comment anchor first, so the page receives that type's JSON form.
    anchor_json = json::to_text(records::TaskCommentAnchor{anchor});
  } catch (const std::exception& error) {
    return core::failure(fmt::format("Unable to serialize browser anchor: {}", error.what()));
  }
  // The anchor becomes part of script source and can hold text taken from a page, so its JSON goes
  // through `script_safe_json` before it is inserted.
  const std::string script =
      fmt::format("window.__TESSELLAR_BROWSER_BRIDGE__?.revealAnchor({});", platform::script_safe_json(anchor_json));
  if (auto done = windows->evaluate(session.window_label, script); !done) {
    return core::with_context(done.error(), "Unable to reveal task browser anchor");
  }
  return session;
}

core::Outcome<void> evaluate_in_task_browser(const core::AppHandle& app, std::string_view task_id,
                                             std::string_view script) {
  auto db = TESSELLAR_TRY(connection());
  auto session = TESSELLAR_TRY(ensure_task_browser_session(db, task_id));
  auto* windows = windows_of(app);
  // Unlike the other operations this one does not build a window, though it does create a missing
  // session row on the way.
  if (!windows || !windows->exists(session.window_label)) {
    return core::failure(core::FailureCode::wrong_state,
                         fmt::format("Task browser window {} is not open", session.window_label));
  }
  if (auto done = windows->evaluate(session.window_label, script); !done) {
    return core::with_context(done.error(), "Unable to evaluate task browser script");
  }
  return {};
}

core::Outcome<void> emit_task_browser_change(const core::AppHandle& app, const TaskBrowserSession& session,
                                             std::string_view reason) {
  // Sends the session as passed in, without reading the row again, so the caller should hand over
  // the state it has just stored. Ready state and selected anchor are not part of the event.
  const records::TaskBrowserChangeEvent event{session.task_id,          session.id,           session.current_url,
                                              session.page_title,       session.inspect_mode, session.dom_revision,
                                              session.last_mutation_at, std::string(reason)};
  return core::emit_window_event(app, task_browser_change_event, event);
}

}  // namespace tessellar::tasks

namespace tessellar::tasks {

std::string task_browser_page_script(bool keep_ipc, std::string_view task_id, std::string_view session_id,
                                     bool inspect_mode, std::string_view report_key) {
  std::string script(task_browser_page_template);
  // Gives a complete JavaScript string with its quotes, so `t1` becomes `"t1"`. The output is
  // compact ASCII, and the `replace` handler turns invalid UTF-8 into the replacement character
  // where the default would throw.
  const auto literal = [](std::string_view text) {
    return platform::script_safe_json(
        nlohmann::json(std::string(text)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
  };
  const std::pair<std::string_view, std::string> fills[] = {
      {"__TESSELLAR_KEEP_IPC__", keep_ipc ? "true" : "false"},
      {"__TESSELLAR_TASK_ID__", literal(task_id)},
      {"__TESSELLAR_SESSION_ID__", literal(session_id)},
      {"__TESSELLAR_INSPECT_MODE__", inspect_mode ? "true" : "false"},
      {"__TESSELLAR_REPORT_KEY__", literal(report_key)},
  };
  // The placeholders stand at the end of the template, in this order; each is filled once.
  std::size_t from = script.rfind("})(");
  for (const auto& [token, value] : fills) {
    const auto at = script.find(token, from);
    if (at == std::string::npos) continue;
    script.replace(at, token.size(), value);
    // Continues behind the inserted value, so an id that happens to contain a later placeholder's
    // name is not filled in itself. A four-byte `"t1"` put in at 100 moves the search to 104.
    from = at + value.size();
  }
  return script;
}

}  // namespace tessellar::tasks

// These two lines pair with the `TESSELLAR_JSON_RECORD_EXTERN` lines in the header; the two lists
// must name the same records.
TESSELLAR_JSON_RECORD(tessellar::records::TaskBrowserPageState);
TESSELLAR_JSON_RECORD(tessellar::records::TaskBrowserChangeEvent);
