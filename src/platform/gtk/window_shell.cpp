// The native windows on WebKitGTK 6.0 (GTK 4), the window module's one file and the only one that includes the
// toolkit's headers: they are large and bring macros of their own.
#include "platform/window_shell.hpp"
#include "platform/result.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/x11/gdkx.h>
#endif
#include <webkit/webkit.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/environment.hpp"
#include "platform/open_url.hpp"
#include "platform/web_assets.hpp"
#include "platform/window_labels.hpp"

namespace tessellar::platform {

namespace detail {
struct WindowShellImpl;
}

namespace {

constexpr const char* app_scheme = "tessellar";
constexpr std::string_view app_origin = "tessellar://app/";
constexpr const char* handler_name = "tessellar";
// The icon theme entries of assets/icons/icons.gresource.xml.
constexpr const char* icon_resource_path = "/app/tessellar/desktop/icons";
constexpr const char* icon_name = "tessellar";
// The script world of a task browser window's own script: the page's scripts run in another and cannot reach it.
constexpr std::string_view task_browser_world = "tessellar-task-browser";

bool is_app_page(const char* uri) {
  return uri && std::string_view(uri).starts_with(app_origin);
}

// Runs `fn` on the main context's thread: at once when called there, else queued.
void on_main(std::function<void()> fn) {
  // GLib carries only a plain pointer, so the function moves to the heap. The destroy callback
  // frees it, whether the source has run or was dropped unrun.
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool gpu_present() {
  std::error_code ec;
  // Looks for a render node such as renderD128. When the directory cannot be opened, the error
  // goes to ec, the loop has no entries and the answer is no.
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (entry.path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

void print_e2e(const nlohmann::json& message) {
  // Kept to one line of ASCII, because the reader splits answers at line ends; text that is not
  // valid UTF-8 is replaced rather than thrown on.
  const std::string line = "tessellar-e2e " + message.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  std::printf("%s\n", line.c_str());
  // Standard output to a pipe is buffered in blocks, so without the flush a waiting test would not
  // see its answer.
  std::fflush(stdout);
}

}  // namespace

// What a window's signal handlers hold: the shell and the label, looked up again on every signal, so that a signal
// that comes after the window was forgotten (a page's last call while it unloads) finds nothing rather than freed
// memory.
struct WindowRef {
  detail::WindowShellImpl* shell;
  std::string label;
};

// GLib calls this when the handler it belongs to goes away. Each connected signal therefore needs
// a WindowRef of its own; a shared one would be deleted more than once.
void forget_ref(gpointer data, GClosure*) {
  delete static_cast<WindowRef*>(data);
}

// The main thread's record of one open window. The toolkit pointers hold no references of their
// own, so they are good only until the window's destroy signal has been handled.
struct NativeWindow {
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WindowAccess access = WindowAccess::none;
  std::function<void()> closed;
  // Task browser windows: an outside page, the key their reports must carry and what runs after each finished load.
  bool outside = false;
  std::string report_key;
  std::function<void(std::string)> load_finished;
};

// The state shared by the public shell, the signal handlers and the functions queued with on_main.
// The toolkit objects, the windows map and exiting belong to the main thread. Other threads queue
// their work there, or look at labels under labels_mutex and at the two atomics.
struct detail::WindowShellImpl {
  WindowSpec main_spec;
  std::filesystem::path data_directory;
  CommandHandler command_handler;
  std::function<platform::TextResult<void>()> setup;
  std::function<void(ShellEvent)> event_callback;
  std::function<void()> ready_callback;

  GMainLoop* loop = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitNetworkSession* session = nullptr;
  // Settled by run before the first window is opened; open_window turns hardware acceleration off
  // when it is false.
  bool compositing = true;
  bool exiting = false;
  bool setup_failed = false;
  int exit_code = 0;
  std::atomic<bool> running{false};
  // Goes from false to true once and is not reset, so a shell that has stopped cannot be run anew.
  std::atomic<bool> stopped{false};

  // Main thread only.
  std::map<std::string, std::unique_ptr<NativeWindow>, std::less<>> windows;
  // The labels of open windows, for other threads.
  std::mutex labels_mutex;
  std::set<std::string, std::less<>> labels;

  std::string e2e_input;
  // When the main window was created, for the start-up line of the first command.
  std::chrono::steady_clock::time_point main_created;
  bool first_command_seen = false;

  void begin_exit(int code);
  platform::TextResult<void> open_window(const WindowSpec& spec, std::function<void()> closed,
                                         std::optional<WindowAccess> access = std::nullopt);
  NativeWindow* find(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }
  void handle_message(NativeWindow& window, JSCValue* value, WebKitScriptMessageReply* reply);
  void serve(WebKitURISchemeRequest* request);
  // A view that is not in the map counts as showing no application pages, so its requests are
  // refused.
  bool shows_app_pages(WebKitWebView* view) const {
    for (const auto& [label, window] : windows)
      if (window->view == view) return !window->outside;
    return false;
  }
  void e2e_command(const std::string& line);

  // Runs `fn` on the main thread and waits for it; on the main thread itself, at once.
  template <class R>
  R on_main_wait(std::function<R()> fn, R stopped_answer) {
    // On the main thread a queued function could not start until this call returned, and this call
    // would be waiting for it. With the loop not running there is nobody to hand it to either.
    if (!running || g_main_context_is_owner(g_main_context_default())) return fn();
    if (stopped) return stopped_answer;
    // Shared because std::function needs a callable that can be copied, which a promise by itself
    // is not.
    auto promise = std::make_shared<std::promise<R>>();
    auto answer = promise->get_future();
    on_main([promise, fn = std::move(fn)] { promise->set_value(fn()); });
    return answer.get();
  }
};

namespace {

// A task browser window's report: for the window's own task, with the key only the shell's script was given.
bool task_browser_report_allowed(const NativeWindow& window, const std::string& body) {
  constexpr std::string_view prefix = "task-browser-";
  // Without a key nothing is accepted; otherwise a report with an empty key would match a window
  // that was given none.
  if (window.report_key.empty() || !window.label.starts_with(prefix)) return false;
  try {
    const auto parsed = nlohmann::json::parse(body);
    const auto& args = parsed.at("args");
    // The window "task-browser-42" may report only for taskId "42". A missing field or one that is
    // not a string throws, and the handler below turns that into a refusal.
    return args.at("taskId").get<std::string>() == window.label.substr(prefix.size()) &&
           args.at("reportKey").get<std::string>() == window.report_key;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// ---- pages and calls --------------------------------------------------------------------------------------------

void detail::WindowShellImpl::serve(WebKitURISchemeRequest* request) {
  // Answers a page's request for an application file. Each way out finishes the request exactly
  // once, with an error or with a response.
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  // The application's files go only to the views of its own windows: a task browser's outside page (a frame in it,
  // a synchronous request) is refused as an unknown address is, whatever its content manager holds.
  if (!is_app_page(uri) || !raw_path || !shows_app_pages(webkit_uri_scheme_request_get_web_view(request))) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  std::string body;
  std::string content_type;
  const std::string_view path(raw_path);
  if (path == "/shell.js") {
    // The door's bridge; a native window gets its bridge as a user script instead.
    body = "/* the native window's bridge is injected at document start */\n";
    content_type = "text/javascript";
  } else {
    auto asset = web_asset_for(path, false);
    if (!asset) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    body = std::move(asset->body);
    // Keeps the bare type: "text/html; charset=utf-8" becomes "text/html". With no semicolon, find
    // gives npos and the whole text stays.
    content_type = std::string(asset->content_type.substr(0, asset->content_type.find(';')));
  }
  const auto size = static_cast<gint64>(body.size());
  // Copies the body, and the stream keeps its own reference to the copy, so body may go out of
  // scope while WebKit is still reading.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Handles one call from a page. It takes the command's name from the message, checks the page, the
// label and, for a task browser, the report, and only then passes the whole body on. Refusals and
// exceptions are answered through the responder as well, so that the page's pending call gets
// settled.
void detail::WindowShellImpl::handle_message(NativeWindow& window, JSCValue* value, WebKitScriptMessageReply* reply) {
  // The reply and the page's context stay alive until the answer, which may come from another thread.
  webkit_script_message_reply_ref(reply);
  JSCContext* js = jsc_value_get_context(value);
  g_object_ref(js);
  auto answer = [reply, js](bool ok, std::string payload) {
    // The command may be answered from any thread, while the script engine's objects are used on
    // the main one. Delivery also drops the two references taken above, so this may run only once
    // for each message.
    on_main([reply, js, text = invoke_answer_json(ok, std::move(payload))] {
      JSCValue* result = jsc_value_new_string(js, text.c_str());
      webkit_script_message_reply_return_value(reply, result);
      g_object_unref(result);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  };
  const InvokeResponder responder = InvokeResponder::delivering_to(answer);

  std::string body;
  if (gchar* text = jsc_value_to_json(value, 0)) {
    body = text;
    g_free(text);
  }
  std::string command;
  // Only the name is read here. A body that is not JSON, or has no text under "command", leaves
  // the name empty and still goes through the checks below.
  try {
    const auto parsed = nlohmann::json::parse(body);
    if (parsed.is_object() && parsed.contains("command") && parsed["command"].is_string()) {
      command = parsed["command"].get<std::string>();
    }
  } catch (const std::exception&) {
  }
  // Only pages of the application itself speak for an app window; the label decides the rest.
  const bool own_page = is_app_page(webkit_web_view_get_uri(window.view));
  // The window's current address counts, not the one it was opened with: an app window that shows
  // another page has its calls refused until it is back.
  if (window.access == WindowAccess::app && !own_page) {
    return responder.reject(window_refusal(window.label, command));
  }
  if (!window_may_invoke(window.label, command)) return responder.reject(window_refusal(window.label, command));
  // The label settled which command may be called; this settles whose report it is, by the task id
  // and the key in the message.
  if (window.access == WindowAccess::task_browser && !task_browser_report_allowed(window, body)) {
    return responder.reject(window_refusal(window.label, command));
  }
  // Comes after the checks, so a refused call neither prints the line nor uses up the one time it
  // is printed.
  if (!first_command_seen) {
    first_command_seen = true;
    const auto waited = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - main_created);
    std::printf("Tessellar first command %.1f ms after the main window was created\n", waited.count());
    std::fflush(stdout);
  }
  if (!command_handler) return responder.reject("No commands are served");
  try {
    command_handler(std::move(body), responder);
  } catch (const std::exception& error) {
    responder.reject(error.what());
  }
}

// ---- windows ----------------------------------------------------------------------------------------------------

platform::TextResult<void> detail::WindowShellImpl::open_window(const WindowSpec& spec, std::function<void()> closed,
                                                                std::optional<WindowAccess> access) {
  // Both refusals come before any toolkit object exists, so there is nothing to undo.
  if (exiting) return std::unexpected(std::string("the application is closing"));
  // The label is the key in windows and labels and in each WindowRef. With two windows under one
  // label, a signal from one would act on the other.
  if (find(spec.label)) return std::unexpected("a window labelled " + spec.label + " already exists");
  auto native = std::make_unique<NativeWindow>();
  native->label = spec.label;
  // An access level passed in wins over the one derived from the label.
  native->access = access.value_or(window_access(spec.label));
  native->closed = std::move(closed);
  if (spec.outside) {
    native->outside = true;
    native->report_key = spec.outside->report_key;
    native->load_finished = spec.outside->load_finished;
  }
  // An outside page's bridge lives in a script world of its own, which the page's scripts never see.
  const char* world = spec.outside ? task_browser_world.data() : nullptr;

  // Each window has a content manager of its own: only windows whose label may call anything get the handler.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // A window without access gets neither the handler nor the bridge, so its page has no channel to
  // the shell.
  if (native->access != WindowAccess::none) {
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler_name, world);
    // The part after "::" has to spell out handler_name; if only one of the two changes, messages
    // no longer reach this handler.
    g_signal_connect_data(content, "script-message-with-reply-received::tessellar",
                          G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                         gpointer data) -> gboolean {
                            auto* ref = static_cast<WindowRef*>(data);
                            // The window is treated as gone once the exit has begun, even though
                            // its record is still in the map.
                            NativeWindow* window = ref->shell->exiting ? nullptr : ref->shell->find(ref->label);
                            if (!window) {
                              // The page is waiting on this message, so it gets an error rather
                              // than silence. TRUE says that the reply has been dealt with.
                              webkit_script_message_reply_return_error_message(reply, "The window is closing");
                              return TRUE;
                            }
                            ref->shell->handle_message(*window, value, reply);
                            return TRUE;
                          }),
                          new WindowRef{this, spec.label}, forget_ref, G_CONNECT_DEFAULT);
    // Injected at document start, before the page's own scripts can look for it, and into the top
    // frame only, so embedded frames go without it.
    std::string bridge = window_bridge_script(spec.label, handler_name);
    WebKitUserScript* script =
        world ? webkit_user_script_new_for_world(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
              : webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  if (!spec.init_script.empty()) {
    // Unlike the bridge, this script is given no world, so it runs among the page's own scripts,
    // in outside windows too.
    WebKitUserScript* script = webkit_user_script_new(spec.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  // The shared context is what knows the application's scheme, and the shared session is where the
  // windows' cookies and storage live. The content manager is the window's own.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "network-session", session,
                                            "user-content-manager", content, nullptr));
  // The view holds its own reference by now; this drops the one from the manager's creation.
  g_object_unref(content);
  native->view = view;
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  if (!compositing) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

  // An app window stays on the application's pages: an outside address opens in the user's browser instead.
  if (native->access == WindowAccess::app) {
    g_signal_connect_data(view, "decide-policy",
                          G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                         gpointer) -> gboolean {
                            // FALSE leaves the decision to WebKit, here for response checks, which
                            // are neither navigations nor new windows.
                            if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                                type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                              return FALSE;
                            }
                            WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
                                WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                            // Only navigation within the window is let through. A request for a
                            // new window is refused even for an application page, because no
                            // second view is made for it.
                            if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                                (is_app_page(uri) || !uri || std::string_view(uri) == "about:blank")) {
                              return FALSE;
                            }
                            webkit_policy_decision_ignore(decision);
                            // Only https addresses are handed to the user's browser; a link to
                            // http, mailto or file is ignored and nothing opens.
                            if (uri && std::string_view(uri).starts_with("https://")) (void)open_url(uri);
                            return TRUE;
                          }),
                          nullptr, nullptr, G_CONNECT_DEFAULT);
  }

  GtkWidget* window = gtk_window_new();
  native->window = GTK_WINDOW(window);
  gtk_window_set_title(native->window, spec.title.c_str());
  gtk_window_set_default_size(native->window, spec.width, spec.height);
  gtk_window_set_child(native->window, GTK_WIDGET(view));
  g_signal_connect_data(window, "close-request", G_CALLBACK(+[](GtkWindow*, gpointer data) -> gboolean {
                          auto* ref = static_cast<WindowRef*>(data);
                          // Closing the main window ends the application, as SIGTERM does.
                          if (ref->label == "main") {
                            ref->shell->begin_exit(0);
                            // TRUE keeps GTK from destroying the window: begin_exit has hidden it,
                            // and the loop is about to end.
                            return TRUE;
                          }
                          NativeWindow* native = ref->shell->find(ref->label);
                          if (native && native->closed) native->closed();
                          return FALSE;
                        }),
                        new WindowRef{this, spec.label}, forget_ref, G_CONNECT_DEFAULT);
  g_signal_connect_data(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                          auto* ref = static_cast<WindowRef*>(data);
                          auto* shell = ref->shell;
                          // During the exit the map is left alone, because begin_exit walks over
                          // it and an erase would upset that walk. It clears the labels itself.
                          if (shell->exiting) return;
                          auto it = shell->windows.find(ref->label);
                          if (it == shell->windows.end()) return;
                          auto closed = std::move(it->second->closed);
                          {
                            // From here other threads no longer see the window, through exists or
                            // emit_window_event.
                            std::lock_guard lock(shell->labels_mutex);
                            shell->labels.erase(ref->label);
                          }
                          // The record goes after the toolkit is done with the window; its handlers look it up by
                          // label.
                          auto gone = std::move(it->second);
                          shell->windows.erase(it);
                          // Deleted from a later idle call rather than here, since the
                          // load-changed handler holds a plain pointer to this record and the
                          // toolkit is still taking the window down.
                          g_idle_add_full(
                              G_PRIORITY_LOW,
                              [](gpointer record) -> gboolean {
                                delete static_cast<NativeWindow*>(record);
                                return G_SOURCE_REMOVE;
                              },
                              gone.release(), nullptr);
                          if (closed) closed();
                        }),
                        new WindowRef{this, spec.label}, forget_ref, G_CONNECT_DEFAULT);

  if (native->load_finished) {
    g_signal_connect_data(view, "load-changed",
                          G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                            if (event != WEBKIT_LOAD_FINISHED) return;
                            auto* native = static_cast<NativeWindow*>(data);
                            const char* uri = webkit_web_view_get_uri(view);
                            if (native->load_finished) native->load_finished(uri ? uri : "");
                          }),
                          native.get(), nullptr, G_CONNECT_DEFAULT);
  }
  const std::string address = spec.outside ? spec.outside->url : std::string(app_origin) + spec.page;
  // This only starts the load. The request for the page arrives through the main loop, after this
  // function has put the window into the map, where serve must find its view.
  webkit_web_view_load_uri(view, address.c_str());
  {
    std::lock_guard lock(labels_mutex);
    labels.insert(spec.label);
  }
  windows.emplace(spec.label, std::move(native));
  gtk_window_present(GTK_WINDOW(window));
  return {};
}

void detail::WindowShellImpl::begin_exit(int code) {
  // The first call settles the exit code: after request_exit(3), a SIGTERM that would pass 0
  // changes nothing.
  if (exiting) return;
  exiting = true;
  exit_code = code;
  // Runs with exiting already set, so a window opened from the callback is refused and another
  // exit request returns at once. The windows are still on the screen.
  if (event_callback) event_callback(ShellEvent::exit_requested);
  {
    // Both change under one lock, so emit_window_event reports a stopped shell and not merely an
    // unknown label.
    std::lock_guard lock(labels_mutex);
    stopped = true;
    labels.clear();
  }
  // Hidden rather than destroyed, so the windows vanish at once while their records stay usable
  // for work still under way.
  for (auto& [label, window] : windows) gtk_widget_set_visible(GTK_WIDGET(window->window), FALSE);
  if (loop) g_main_loop_quit(loop);
}

// ---- the test hooks ---------------------------------------------------------------------------------------------

// With the test automation on (desktop_automation_enabled) the window tests drive the shell through standard input, one
// JSON object a line, and read the answers from standard output as "tessellar-e2e {...}" lines.
void detail::WindowShellImpl::e2e_command(const std::string& line) {
  nlohmann::json request;
  try {
    request = nlohmann::json::parse(line);
  } catch (const std::exception& error) {
    return print_e2e({{"ok", false}, {"error", error.what()}});
  }
  // Sent back unchanged, or as null when missing, so that the caller can match a late answer to
  // its request.
  const auto id = request.value("id", nlohmann::json());
  const std::string op = request.value("op", "");
  const std::string label = request.value("window", "main");
  auto reply = [id](bool ok, nlohmann::json value) {
    print_e2e({{"id", id}, {"ok", ok}, {ok ? "result" : "error", std::move(value)}});
  };
  if (op == "windows") {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [name, window] : windows) {
      list.push_back({{"label", name},
                      {"title", gtk_window_get_title(window->window) ? gtk_window_get_title(window->window) : ""},
                      {"width", gtk_widget_get_width(GTK_WIDGET(window->view))},
                      {"height", gtk_widget_get_height(GTK_WIDGET(window->view))},
                      {"uri", webkit_web_view_get_uri(window->view) ? webkit_web_view_get_uri(window->view) : ""}});
    }
    return reply(true, list);
  }
  if (op == "open") {
    // Opens an application page, with the access its label gives it. Without a "window" the label
    // is "main", which is refused while the main window is open.
    WindowSpec spec;
    spec.label = label;
    spec.title = request.value("title", label);
    spec.width = request.value("width", 800);
    spec.height = request.value("height", 600);
    spec.page = request.value("page", "index.html");
    auto opened = open_window(spec, nullptr);
    return opened ? reply(true, nullptr) : reply(false, opened.error());
  }
  // The operations below act on an open window; the two above have to work without one.
  NativeWindow* window = find(label);
  if (!window) return reply(false, "no window labelled " + label);
  if (op == "close") {
    // Takes the same way as the user's close button, so closing "main" ends the application.
    gtk_window_close(window->window);
    return reply(true, nullptr);
  }
  if (op == "emit") {
    // The detail is JSON written as text, not a nested value: the string "{\"a\":1}" rather than
    // an object.
    const std::string detail = request.value("detail", std::string("null"));
    auto script = window_event_script(request.value("event", ""), detail);
    if (!script) return reply(false, "the detail is not JSON");
    webkit_web_view_evaluate_javascript(window->view, script->c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    return reply(true, nullptr);
  }
  // What an asynchronous operation still needs once this function has returned. The callback puts
  // it into a unique_ptr first, so that each of its returns frees it.
  struct Pending {
    nlohmann::json id;
    std::string path;
  };
  if (op == "eval") {
    const std::string body = request.value("script", "");
    // "world" runs the script where the shell's own script runs instead of among the page's scripts.
    const std::string world = request.value("world", "");
    // The script is the body of an async function, so it has to use return to give a result and
    // may await promises; the answer waits for them.
    webkit_web_view_call_async_javascript_function(
        window->view, body.c_str(), -1, nullptr, world.empty() ? nullptr : world.c_str(), nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (!value) {
            print_e2e({{"id", pending->id}, {"ok", false}, {"error", error ? error->message : "failed"}});
            if (error) g_error_free(error);
            return;
          }
          nlohmann::json parsed = nullptr;
          // undefined has no JSON form and is reported as null, for example when the script
          // returns nothing.
          if (!jsc_value_is_undefined(value)) {
            gchar* text = jsc_value_to_json(value, 0);
            if (text) parsed = nlohmann::json::parse(text, nullptr, false);
            g_free(text);
          }
          g_object_unref(value);
          print_e2e({{"id", pending->id}, {"ok", true}, {"result", parsed}});
        },
        new Pending{id, {}});
    return;
  }
  if (op == "snapshot") {
    webkit_web_view_get_snapshot(
        window->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
          GError* error = nullptr;
          GdkTexture* texture = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (!texture) {
            print_e2e({{"id", pending->id}, {"ok", false}, {"error", error ? error->message : "failed"}});
            if (error) g_error_free(error);
            return;
          }
          // "ok" tells whether the PNG was written; the path comes back under "result" either way.
          const bool saved = gdk_texture_save_to_png(texture, pending->path.c_str());
          g_object_unref(texture);
          print_e2e({{"id", pending->id}, {"ok", saved}, {"result", pending->path}});
        },
        new Pending{id, request.value("path", "")});
    return;
  }
  reply(false, "unknown op " + op);
}

// ---- the shell --------------------------------------------------------------------------------------------------

class GtkWindowShell final : public WindowShell {
 public:
  // Only keeps the description; the main window itself is made in run, once the toolkit has
  // started.
  explicit GtkWindowShell(WindowSpec main_window) : impl_(std::make_shared<detail::WindowShellImpl>()) {
    impl_->main_spec = std::move(main_window);
  }

  void set_data_directory(std::filesystem::path directory) override;
  void set_command_handler(CommandHandler handler) override;
  void set_setup(std::function<platform::TextResult<void>()> setup) override;
  void set_event_callback(std::function<void(ShellEvent)> callback) override;
  void set_ready_callback(std::function<void()> ready) override;
  platform::TextResult<bool> emit_window_event(std::string_view window_label, std::string_view event_name,
                                               std::string_view detail_json) override;
  void present_main() override;
  int run() override;
  void request_exit(int code) override;
  bool exists(std::string_view label) override;
  platform::TextResult<void> show(std::string_view label) override;
  platform::TextResult<void> focus(std::string_view label) override;
  platform::TextResult<void> build(const WindowSpec& spec, std::function<void()> closed) override;
  platform::TextResult<void> navigate(std::string_view label, std::string_view url) override;
  platform::TextResult<void> evaluate(std::string_view label, std::string_view script) override;

 private:
  // Shared, because functions queued on the main thread hold copies and may run after this object
  // is gone.
  std::shared_ptr<detail::WindowShellImpl> impl_;
};

void GtkWindowShell::set_data_directory(std::filesystem::path directory) {
  // Read once, when run makes the network session; a change after that has no effect.
  impl_->data_directory = std::move(directory);
}
void GtkWindowShell::set_command_handler(CommandHandler handler) {
  // The main thread reads this for each message without a lock, so it has to be set before run.
  impl_->command_handler = std::move(handler);
}
void GtkWindowShell::set_setup(std::function<platform::TextResult<void>()> setup) {
  impl_->setup = std::move(setup);
}
void GtkWindowShell::set_event_callback(std::function<void(ShellEvent)> callback) {
  impl_->event_callback = std::move(callback);
}
void GtkWindowShell::set_ready_callback(std::function<void()> ready) {
  impl_->ready_callback = std::move(ready);
}

platform::TextResult<bool> GtkWindowShell::emit_window_event(std::string_view window_label, std::string_view event_name,
                                                             std::string_view detail_json) {
  // Built on the caller's thread, so that a detail that is not JSON is reported to the caller
  // instead of being lost in the queue.
  auto script = window_event_script(event_name, detail_json);
  if (!script) return std::unexpected("the detail of " + std::string(event_name) + " is not JSON");
  {
    std::lock_guard lock(impl_->labels_mutex);
    if (impl_->stopped) return std::unexpected(std::string("the desktop shell has stopped"));
    // False says that no such window is open, while an error means a bad detail or a stopped
    // shell.
    if (!impl_->labels.contains(window_label)) return false;
  }
  on_main([impl = impl_, label = std::string(window_label), script = std::move(*script)] {
    // Looked up again, since the window may have closed after the check above. A true answer
    // therefore means that the event was queued, not that the page has received it.
    NativeWindow* window = impl->find(label);
    if (!window || impl->exiting) return;
    webkit_web_view_evaluate_javascript(window->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
  return true;
}

void GtkWindowShell::present_main() {
  on_main([impl = impl_] {
    if (NativeWindow* window = impl->find("main")) gtk_window_present(window->window);
  });
}

bool GtkWindowShell::exists(std::string_view label) {
  // Uses the labels rather than the windows map, so any thread gets its answer without waiting for
  // the main one.
  std::lock_guard lock(impl_->labels_mutex);
  return impl_->labels.contains(label);
}

platform::TextResult<void> GtkWindowShell::show(std::string_view label) {
  // The label is copied into the function, which may run on another thread, and the caller's view
  // is not relied on there.
  return impl_->on_main_wait<platform::TextResult<void>>(
      [impl = impl_, label = std::string(label)]() -> platform::TextResult<void> {
        NativeWindow* window = impl->find(label);
        if (!window) return std::unexpected("no window labelled " + label);
        gtk_widget_set_visible(GTK_WIDGET(window->window), TRUE);
        return {};
      },
      std::unexpected(std::string("the desktop shell has stopped")));
}

platform::TextResult<void> GtkWindowShell::focus(std::string_view label) {
  return impl_->on_main_wait<platform::TextResult<void>>(
      [impl = impl_, label = std::string(label)]() -> platform::TextResult<void> {
        NativeWindow* window = impl->find(label);
        if (!window) return std::unexpected("no window labelled " + label);
        // Presenting also shows a hidden window, so a call to show beforehand is not needed.
        gtk_window_present(window->window);
        return {};
      },
      std::unexpected(std::string("the desktop shell has stopped")));
}

platform::TextResult<void> GtkWindowShell::build(const WindowSpec& spec, std::function<void()> closed) {
  // An outside address is accepted only under a label that means a task browser, so that an
  // outside page cannot be opened with an app window's access. Checked on the calling thread,
  // before anything is queued.
  if (spec.outside && (spec.outside->url.empty() || window_access(spec.label) != WindowAccess::task_browser)) {
    return std::unexpected("a browser window needs an address and a task browser label");
  }
  return impl_->on_main_wait<platform::TextResult<void>>(
      [impl = impl_, spec, closed = std::move(closed)]() mutable { return impl->open_window(spec, std::move(closed)); },
      std::unexpected(std::string("the desktop shell has stopped")));
}

platform::TextResult<void> GtkWindowShell::navigate(std::string_view label, std::string_view url) {
  return impl_->on_main_wait<platform::TextResult<void>>(
      [impl = impl_, label = std::string(label), url = std::string(url)]() -> platform::TextResult<void> {
        NativeWindow* window = impl->find(label);
        if (!window) return std::unexpected("no window labelled " + label);
        // Success means that the load has started, not that the page was reached.
        webkit_web_view_load_uri(window->view, url.c_str());
        return {};
      },
      std::unexpected(std::string("the desktop shell has stopped")));
}

platform::TextResult<void> GtkWindowShell::evaluate(std::string_view label, std::string_view script) {
  return impl_->on_main_wait<platform::TextResult<void>>(
      [impl = impl_, label = std::string(label), script = std::string(script)]() -> platform::TextResult<void> {
        NativeWindow* window = impl->find(label);
        if (!window) return std::unexpected("no window labelled " + label);
        // For a task browser the script runs in the world that holds the bridge, out of sight of
        // the page's scripts; in other windows it runs among the page's own.
        const char* world = window->access == WindowAccess::task_browser ? task_browser_world.data() : nullptr;
        webkit_web_view_evaluate_javascript(window->view, script.c_str(), static_cast<gssize>(script.size()), world,
                                            nullptr, nullptr, nullptr, nullptr);
        return {};
      },
      std::unexpected(std::string("the desktop shell has stopped")));
}

void GtkWindowShell::request_exit(int code) {
  // Called from another thread while the loop runs, this returns before the exit has begun.
  on_main([impl = impl_, code] { impl->begin_exit(code); });
}

int GtkWindowShell::run() {
  detail::WindowShellImpl& impl = *impl_;
  // Settled first, because GTK reads the variables set below when it starts; setting them after
  // gtk_init_check would come too late.
  impl.compositing = gpu_present();
  // Without a GPU the toolkit's own renderer and WebKit's compositor only cost memory and start-up time.
  if (!impl.compositing && !env_text("GSK_RENDERER")) ::setenv("GSK_RENDERER", "cairo", 0);
  if (!env_text("GTK_A11Y")) ::setenv("GTK_A11Y", "none", 0);
  // The windows' class (X11's WM_CLASS, Wayland's app id) comes from the program's name, which GTK 4 no longer takes
  // from argv: without it a window manager or launcher cannot tell the windows are the application's.
  g_set_prgname("tessellar");
  g_set_application_name("Tessellar");
  // Reports a missing display instead of ending the process, so run can return the status a failed
  // setup also gives.
  if (!gtk_init_check()) {
    std::fprintf(stderr, "Failed to setup app: unable to open the display\n");
    return 101;
  }
#ifdef GDK_WINDOWING_X11
  if (GdkDisplay* display = gdk_display_get_default(); display && GDK_IS_X11_DISPLAY(display)) {
    gdk_x11_display_set_program_class(display, "Tessellar");
  }
#endif
  // Every window shows the application's icon, from the resource this module carries: none sets one of its own.
  if (GdkDisplay* display = gdk_display_get_default()) {
    gtk_icon_theme_add_resource_path(gtk_icon_theme_get_for_display(display), icon_resource_path);
  }
  gtk_window_set_default_icon_name(icon_name);
  impl.loop = g_main_loop_new(nullptr, FALSE);
  if (impl.data_directory.empty()) {
    // With no data directory, cookies and storage live in memory and go with the process.
    impl.session = webkit_network_session_new_ephemeral();
  } else {
    const auto data = (impl.data_directory / "data").string();
    const auto cache = (impl.data_directory / "cache").string();
    impl.session = webkit_network_session_new(data.c_str(), cache.c_str());
  }
  impl.context = webkit_web_context_new();
  // Has to be registered before the first view loads a page, or the application's addresses would
  // be unknown. It passes a plain pointer, so the shell's state must outlive the loop.
  webkit_web_context_register_uri_scheme(
      impl.context, app_scheme,
      [](WebKitURISchemeRequest* request, gpointer data) {
        static_cast<detail::WindowShellImpl*>(data)->serve(request);
      },
      &impl, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl.context);
  // Counts the application's pages as a secure context, as https pages are, so that script
  // features reserved for those work in them.
  webkit_security_manager_register_uri_scheme_as_secure(security, app_scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, app_scheme);

  // GLib calls this from the main loop, not from within the signal itself, so it may use the
  // toolkit. The source stays installed, and a second signal finds the exit already begun.
  auto on_signal = [](gpointer data) -> gboolean {
    static_cast<detail::WindowShellImpl*>(data)->begin_exit(0);
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGINT, on_signal, &impl);
  g_unix_signal_add(SIGTERM, on_signal, &impl);

  if (desktop_automation_enabled()) {
    g_unix_fd_add(
        STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP),
        [](gint fd, GIOCondition, gpointer data) -> gboolean {
          auto* impl = static_cast<detail::WindowShellImpl*>(data);
          char buffer[4096];
          const ssize_t got = ::read(fd, buffer, sizeof buffer);
          // End of input or a read error stops the watching; the application itself goes on.
          if (got <= 0) return G_SOURCE_REMOVE;
          impl->e2e_input.append(buffer, static_cast<std::size_t>(got));
          // One read may bring several lines or part of one. If "{\"op\":\"win" arrives first, it
          // waits in e2e_input until the rest and its line end have come.
          for (std::size_t end; (end = impl->e2e_input.find('\n')) != std::string::npos;) {
            const std::string line = impl->e2e_input.substr(0, end);
            impl->e2e_input.erase(0, end + 1);
            if (!line.empty()) impl->e2e_command(line);
          }
          return G_SOURCE_CONTINUE;
        },
        &impl);
  }

  on_main([&impl] {
    // A failed setup or main window ends the loop with status 101; no window is left.
    auto fail = [&impl](const std::string& why) {
      std::fprintf(stderr, "Failed to setup app: %s\n", why.c_str());
      std::fflush(stderr);
      impl.setup_failed = true;
      impl.exiting = true;
      impl.stopped = true;
      g_main_loop_quit(impl.loop);
    };
    if (impl.setup) {
      if (auto done = impl.setup(); !done) return fail(done.error());
    }
    // Taken before the window is made, so the time printed at the first command includes making
    // it.
    impl.main_created = std::chrono::steady_clock::now();
    if (auto opened = impl.open_window(impl.main_spec, nullptr); !opened) {
      return fail("unable to open the main window: " + opened.error());
    }
    // The main window exists at this point, but its page may still be loading.
    if (impl.ready_callback) impl.ready_callback();
  });
  // From here on_main_wait on another thread hands its function to the loop instead of calling it
  // in place.
  impl.running = true;
  g_main_loop_run(impl.loop);
  impl.running = false;
  impl.stopped = true;
  if (impl.setup_failed) return 101;
  // Sent after the loop has ended and not after a failed setup; exit_requested came earlier, while
  // the windows were still there.
  if (impl.event_callback) impl.event_callback(ShellEvent::exit);
  return impl.exit_code;
}

}  // namespace tessellar::platform

// C linkage and default visibility give the function a plain exported name that can be looked up
// in a loaded module. The description is copied, so it need only last for the call, and must not
// be null. The caller owns the returned object.
extern "C" __attribute__((visibility("default"))) tessellar::platform::WindowShell* tessellar_make_window_shell(
    const tessellar::platform::WindowSpec* main_window) {
  return new tessellar::platform::GtkWindowShell(*main_window);
}
