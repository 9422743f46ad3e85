// The remote routes of the session family: sessions and their controls, the project supervisor, agents and their
// work queue, roles, role dispatch and role instances, and the permissions and skill links of agents and roles.
// Once the router has admitted the device, each route reads its request and calls the body the desktop row of the
// same purpose calls.
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "access/access_commands.hpp"
#include "access/agent_queue.hpp"
#include "agents_runtime/agent_dispatch.hpp"
#include "agents_runtime/runtime_commands.hpp"
#include "commands/desktop_command.hpp"
#include "core/app_state.hpp"
#include "core/auth_bootstrap.hpp"
#include "core/database.hpp"
#include "core/remote_state.hpp"
#include "core/session_tracking.hpp"
#include "core/text.hpp"
#include "json/record.hpp"
#include "live/runtime_details.hpp"
#include "live/session_runtime.hpp"
#include "pi/session_contexts.hpp"
#include "projects/projects.hpp"
#include "records/agents.hpp"
#include "records/sessions.hpp"
#include "records/skills.hpp"
#include "remote/remote_api.hpp"
#include "remote/remote_readers.hpp"
#include "remote/remote_route_frame.hpp"
#include "remote/remote_session_records.hpp"
#include "session_commands/session_commands.hpp"
#include "skills/skill_commands.hpp"

TESSELLAR_JSON_RECORD(tessellar::remote::session_routes::SessionCreateBody);
TESSELLAR_JSON_RECORD(tessellar::remote::session_routes::SessionMessageBody);
TESSELLAR_JSON_RECORD(tessellar::remote::session_routes::SessionModelBody);
TESSELLAR_JSON_RECORD(tessellar::remote::session_routes::SessionCompactBody);
TESSELLAR_JSON_RECORD(tessellar::remote::session_routes::SessionStopBody);
TESSELLAR_JSON_RECORD(tessellar::remote::session_routes::RoleInstanceReleaseBody);

namespace tessellar::remote::session_routes {

namespace {

using Text = std::optional<std::string>;
template <class T>
using Outcome = core::Outcome<T>;

// A failure's status: chosen from its code (a bare text's from its words), unless the route fixes it.
constexpr unsigned mapped = frame::by_text;

// The common last step of the routes: success and failure both go through frame::answer, so a
// route only has to produce an expected value. A route that passes 500 or 400 fixes the status of
// its failures; one that passes nothing leaves the choice to the failure itself.
template <class R, frame::failure_kind E>
RemoteAnswer answer_of(std::expected<R, E>&& outcome, unsigned failure_status = mapped) {
  return frame::answer(outcome, failure_status);
}

using frame::then;

// Returns an owned string, so a route can keep the parameter in a local and let several lambdas
// refer to it.
std::string param_text(const RemoteCall& call, std::string_view name) {
  return frame::param(call, name);
}

const core::AppHandle& app_of(const RemoteCall& call) {
  return call.context.app;
}
// Hands out a mutable state even from a const call, because the state belongs to the context and
// not to the request.
core::AppState& state_of(const RemoteCall& call) {
  return call.context.state();
}

// ---- the Pi processes a device starts ----------------------------------------------------------------------------

// The sessions whose Pi each paired device started, and its starts under way. A Pi holds a hundred megabytes and
// more, so a device keeps only so many of them live at once; one that was stopped, ended or closed as idle frees its
// place. The desktop is not bounded by this: only the routes count.
struct DevicePiStarts {
  // What counts against one device is the sum of both members. A start moves from the number to
  // the set once its session is known to run a Pi.
  struct Device {
    std::set<std::string> sessions;
    // Starts admitted whose route has not returned yet. They must count, or several requests sent
    // together would all pass the limit before the first one had a session to show.
    std::size_t starting = 0;
  };
  // Guards the map and everything in it. It is not held while a runtime is looked up, in admit()
  // as in started().
  std::mutex mutex;
  // The key is the device id. Entries appear on first use through operator[], so a device that
  // never asked for a Pi starts with an empty set and a zero count.
  std::map<std::string, Device, std::less<>> devices;
};

// A place for one Pi of the device, held while the route runs; the session it leaves with a live Pi is counted for
// the device from then on. None is taken for a session whose Pi already lives: the route starts no other.
class PiStart {
 public:
  // Yields an empty place, a held place or a ready 429 answer. The caller must keep the returned
  // place alive for as long as the start is under way, since its destructor gives the place back.
  static std::expected<PiStart, RemoteAnswer> admit(RemoteCall& call, const ResolvedRemoteAuth& auth,
                                                    const std::optional<std::string>& session_id) {
    auto& state = state_of(call);
    // An empty place makes started() and the destructor do nothing. A session whose Pi was started
    // from the desktop can therefore be sent messages by a device without ever counting for that
    // device.
    if (session_id && live::maybe_runtime(state, *session_id)) return PiStart();
    auto& starts = state.part<DevicePiStarts>();
    // Which of the device's sessions still run a Pi, asked of the runtimes without this lock held (one lock at once).
    std::set<std::string> counted, ended;
    {
      // Copies the set so that the lookups below can run without the lock.
      std::lock_guard lock(starts.mutex);
      counted = starts.devices[auth.device.id].sessions;
    }
    // Sessions leave the count here and not when they stop: nothing tells this record that a Pi
    // has ended, so each admission asks again and drops the dead ones.
    for (const auto& id : counted)
      if (!live::maybe_runtime(state, id)) ended.insert(id);
    std::size_t running = 0;
    {
      // The lock is taken a second time, and other requests may have changed the entry in between.
      // The device is therefore looked up afresh and the earlier copy is not written back.
      std::lock_guard lock(starts.mutex);
      auto& device = starts.devices[auth.device.id];
      // Removes just the ids found ended, so a session another request added after the copy was
      // taken stays counted.
      std::erase_if(device.sessions, [&](const std::string& id) { return ended.contains(id); });
      // If the limit were 3, a device with sessions a, b and c where c has ended, and one start
      // under way, would have 2 + 1 = 3 running and be refused; without that start it would have 2
      // and be admitted.
      running = device.sessions.size() + device.starting;
      if (running < device_live_pi_limit) {
        // The check and the increment share one lock, so two requests cannot both take the last
        // place. The place built on the next line owes the matching decrement.
        ++device.starting;
        return PiStart(state, starts, auth.device.id);
      }
    }
    // Reached only on refusal, after the lock is released. The number was kept outside the block
    // so that the log and the answer name the same count, which includes starts under way.
    state.log("warn", "remote.api.session.limit",
              fmt::format("{} was refused another Pi: it already runs {} live sessions", auth.device.label, running));
    // The refusal is a finished answer with its own status, so the failure status a route fixes
    // for its body does not apply to it.
    return std::unexpected(error_answer(
        429, fmt::format("This device already runs {} live sessions, the most one paired device may run at once. Stop "
                         "one of them, or wait until one closes after its idle time, before starting another.",
                         running)));
  }

  // Clearing the source's state pointer hands over the duty to decrement. Without it, moving the
  // place into the expected result would give it back twice and the unsigned count would wrap
  // below zero.
  PiStart(PiStart&& other) noexcept
      : state_(std::exchange(other.state_, nullptr)), starts_(other.starts_), device_id_(std::move(other.device_id_)) {}
  // Assigning over a held place would have to give that place up first, so assignment is ruled
  // out; a place ends only by being moved from or destroyed.
  PiStart& operator=(PiStart&&) = delete;
  // Runs on every way out of the route, a failed body included, so a start that came to nothing
  // does not keep its place.
  ~PiStart() {
    if (!state_) return;
    std::lock_guard lock(starts_->mutex);
    // The entry exists already, because admit() created it before it built this place.
    --starts_->devices[device_id_].starting;
  }

  // The session the route left running: counted for the device while its Pi lives.
  void started(const std::string& session_id) {
    // The runtime is looked up before the mutex is taken, keeping to one lock at a time. A body
    // that succeeded without leaving a live Pi adds nothing to the count.
    if (!state_ || !live::maybe_runtime(*state_, session_id)) return;
    std::lock_guard lock(starts_->mutex);
    // The starting count is still raised at this point, so for a moment the session counts twice.
    // That is the harmless direction: adding it only after the decrement would open a gap in which
    // it counted not at all. Inserting an id already in the set changes nothing.
    starts_->devices[device_id_].sessions.insert(session_id);
  }

 private:
  // Both constructors are private, so a place comes from admit() or from a move.
  PiStart() = default;
  // Does not raise the count itself; it may be called only once admit() has done so under the
  // lock.
  PiStart(core::AppState& state, DevicePiStarts& starts, std::string device_id)
      : state_(&state), starts_(&starts), device_id_(std::move(device_id)) {}
  // Null marks an empty or moved-from place, and every other use of the members is behind that
  // test.
  core::AppState* state_ = nullptr;
  // Set together with the state pointer; not to be read while that one is null.
  DevicePiStarts* starts_ = nullptr;
  std::string device_id_;
};

// The answer of `body`, run with a place for a Pi of the device: on `session_id` when the route works a session that
// exists, else on the session whose record the body answers. `reused` names the session a body that makes none would
// answer again (an agent's main session, a contextual create's successor): where its Pi lives, no place is taken.
template <class Body>
RemoteAnswer with_pi_start(RemoteCall& call, const ResolvedRemoteAuth& auth,
                           const std::optional<std::string>& session_id, Body&& body, unsigned failure_status = mapped,
                           const std::optional<std::string>& reused = std::nullopt) {
  // An existing session takes precedence over the reused one. With neither, as for a plain create,
  // there is no live Pi to find and a place is always asked for.
  auto start = PiStart::admit(call, auth, session_id ? session_id : reused);
  // On refusal the body never runs, so nothing is created or sent that would have to be undone.
  if (!start) return std::move(start.error());
  // The place is held in a local across this call and until the answer is built, then released on
  // return.
  auto outcome = std::forward<Body>(body)();
  // Chosen at compile time: a success value with an id member can name the session it left
  // running. For any other value only the given session id can be counted.
  if constexpr (requires { outcome->id; }) {
    // The given id wins over the record's, so a route that works an existing session counts that
    // session.
    if (outcome) start->started(session_id ? *session_id : outcome->id);
  } else {
    // The optional is dereferenced unchecked. A route that passes no session id must therefore use
    // a body whose success value has an id, as the create and ensure routes do.
    if (outcome) start->started(*session_id);
  }
  return answer_of(std::move(outcome), failure_status);
}

// ---- sessions -------------------------------------------------------------------------------------------------

// The single record counts the remote clients that follow the session too, where the list counts the desktop only.
core::Outcome<records::SessionRecord> followed_session_record(const RemoteCall& call, const std::string& session_id) {
  // Either lookup can fail, and TESSELLAR_TRY passes the failure on, so the caller gets a record
  // with the wider count or no record at all.
  auto record = TESSELLAR_TRY(session_commands::get_session_record(app_of(call), session_id));
  record.subscribed = TESSELLAR_TRY(state_of(call).sessions().has_session_subscribers(session_id));
  return record;
}

// The device's own open sockets follow, or stop following, the session's stream: a stream goes to a remote client
// only through the per-client subscriptions its socket reads, never to every socket.
void set_device_stream_subscription(RemoteCall& call, const ResolvedRemoteAuth& auth, const std::string& session_id,
                                    bool subscribed) {
  // Works by device and not by socket: a device with two open clients has both changed, and one
  // with none has nothing recorded.
  auto& remote = state_of(call).remote();
  auto clients = remote.list_remote_clients();
  // Following is best effort. A client list that cannot be read leaves the subscriptions as they
  // were, and the route still answers with its record.
  if (!clients) return;
  for (const auto& client : *clients) {
    // A client that closed meanwhile has nothing left to follow.
    if (client.device_id == auth.device.id)
      (void)remote.set_remote_session_subscription(client.client_id, session_id, subscribed);
  }
}

// The shape of the routes that take input: a query or body that cannot be read returns its ready
// answer at once, and only good input is moved into a lambda that runs later with the resolved
// device. The lambda refers to the call, so the call must outlive it.
InputRead get_sessions(RemoteCall& call) {
  auto query = read_query<SessionListQuery>(call.request.query);
  if (!query) return std::unexpected(std::move(query.error()));
  return then([&call, query = std::move(query)](const ResolvedRemoteAuth&) mutable {
    // Without a project id the query hands on an empty optional, and what to list is then up to
    // list_sessions. A failure answers 500 whatever its words.
    return answer_of(session_commands::list_sessions(app_of(call), query->project_id), 500);
  });
}

RemoteAnswer get_session_record(RemoteCall& call, const ResolvedRemoteAuth&) {
  return answer_of(followed_session_record(call, param_text(call, "session_id")), 500);
}

InputRead post_session_create(RemoteCall& call) {
  // Where the reader yields no body, an empty one takes its place, so a create with no input goes
  // ahead with all three fields unset. The other routes with an optional body do the same.
  const auto body = read_optional_json_body<SessionCreateBody>(call.request).value_or(SessionCreateBody{});
  return then([&call, body = std::move(body)](const ResolvedRemoteAuth& auth) mutable {
    // No session exists yet, so no id is given: the place is taken first, and the new session is
    // counted from the id of the record that comes back.
    return with_pi_start(call, auth, std::nullopt, [&] {
      return session_commands::create_session(app_of(call), body.title, body.project_slug, body.agent_id);
    });
  });
}

InputRead post_contextual_session_create(RemoteCall& call) {
  const auto body = read_optional_json_body<SessionCreateBody>(call.request).value_or(SessionCreateBody{});
  return then([&call, body = std::move(body)](const ResolvedRemoteAuth& auth) mutable {
    const std::string source = param_text(call, "session_id");
    // Looked up before the place is asked for, because a create that answers an existing successor
    // with a live Pi starts nothing new and must not be refused at the limit.
    const auto successor = session_commands::contextual_successor_of(source);
    return with_pi_start(
        call, auth, std::nullopt,
        [&] {
          return session_commands::create_contextual_session(app_of(call), source, body.project_slug, body.agent_id);
        },
        mapped, successor ? *successor : std::nullopt);
  });
}

RemoteAnswer delete_session_record(RemoteCall& call, const ResolvedRemoteAuth&) {
  auto dismissed = session_commands::delete_session(app_of(call), param_text(call, "session_id"));
  // Success has no record to send, so this route builds its answer by hand: a failure keeps the
  // status chosen from its code or words, and success is a bare 204.
  if (!dismissed) return frame::failure_answer(dismissed.error());
  RemoteAnswer none;
  none.status = 204;
  return none;
}

RemoteAnswer post_session_subscribe(RemoteCall& call, const ResolvedRemoteAuth& auth) {
  const std::string session_id = param_text(call, "session_id");
  // A device that views a session whose Pi is not running follows its stream without starting one, and takes no
  // place among its live Pis: the Pi starts when the session is sent work.
  if (!live::maybe_runtime(state_of(call), session_id)) {
    auto record = followed_session_record(call, session_id);
    if (!record) return frame::failure_answer(record.error());
    // Subscribes only after the record was found, so a session that cannot be read leaves no
    // subscription behind.
    set_device_stream_subscription(call, auth, session_id, true);
    // The record was read before the sockets were subscribed, so its flag may still be false and
    // is set to match the new state.
    record->subscribed = true;
    return answer_of(std::move(record));
  }
  // The Pi was live a moment ago, so normally no place is taken. Should it have ended in between,
  // admission notices and the limit still holds for whatever the body starts.
  return with_pi_start(call, auth, session_id, [&] {
    auto record = session_commands::subscribe_session_for_client(app_of(call), session_id);
    // Returns the failure before any socket is subscribed, as on the path without a Pi.
    if (!record) return record;
    set_device_stream_subscription(call, auth, session_id, true);
    record->subscribed = true;
    return record;
  });
}

// Only the device's own sockets let go: the window, and other devices, follow the session as before.
RemoteAnswer post_session_unsubscribe(RemoteCall& call, const ResolvedRemoteAuth& auth) {
  const std::string session_id = param_text(call, "session_id");
  // Must come before the record is read, so that the answer counts who is left. The flag stays
  // true when the desktop or another device still follows the session.
  set_device_stream_subscription(call, auth, session_id, false);
  return answer_of(followed_session_record(call, session_id));
}

// The body checks the message and Pi once, before anything is sent.
RemoteAnswer send_message_answer(RemoteCall& call, const ResolvedRemoteAuth& auth, const std::string& session_id,
                                 const SessionMessageBody& body) {
  // Both message routes end here. A failure of the send answers 400, while a refusal for too many
  // live Pis stays 429.
  return with_pi_start(
      call, auth, session_id,
      [&] {
        return session_commands::send_session_message(app_of(call), session_id, body.message, body.run_id,
                                                      body.send_mode);
      },
      400);
}

InputRead post_session_message(RemoteCall& call) {
  auto body = read_json_body<SessionMessageBody>(call.request);
  if (!body) return std::unexpected(std::move(body.error()));
  return then([&call, body = std::move(body)](const ResolvedRemoteAuth& auth) mutable {
    // The reader's result is kept whole in the lambda, and dereferencing it is sound because the
    // error case returned above.
    return send_message_answer(call, auth, param_text(call, "session_id"), *body);
  });
}

RemoteAnswer get_session_runtime_details(RemoteCall& call, const ResolvedRemoteAuth&) {
  return answer_of(live::get_session_runtime_details(app_of(call), call.param("session_id")));
}

RemoteAnswer get_session_stats(RemoteCall& call, const ResolvedRemoteAuth&) {
  return answer_of(session_commands::get_session_stats(app_of(call), param_text(call, "session_id")));
}

RemoteAnswer get_session_model_state(RemoteCall& call, const ResolvedRemoteAuth&) {
  return answer_of(session_commands::get_session_model_state(app_of(call), param_text(call, "session_id")));
}

// Provider and model id are both plain strings and go on together, as one choice of model.
InputRead post_session_model_update(RemoteCall& call) {
  auto body = read_json_body<SessionModelBody>(call.request);
  if (!body) return std::unexpected(std::move(body.error()));
  return then([&call, body = std::move(body)](const ResolvedRemoteAuth&) mutable {
    return answer_of(session_commands::set_session_model(app_of(call), param_text(call, "session_id"), body->provider,
                                                         body->model_id));
  });
}

InputRead post_session_compact(RemoteCall& call) {
  const auto body = read_optional_json_body<SessionCompactBody>(call.request).value_or(SessionCompactBody{});
  return then([&call, body = std::move(body)](const ResolvedRemoteAuth& auth) mutable {
    const std::string session_id = param_text(call, "session_id");
    // Compaction counts as a possible start: a session whose Pi is not running needs a free place
    // first, and one with a live Pi needs none.
    return with_pi_start(call, auth, session_id, [&] {
      return session_commands::compact_session(app_of(call), session_id, body.custom_instructions);
    });
  });
}

RemoteAnswer post_session_reload(RemoteCall& call, const ResolvedRemoteAuth& auth) {
  const std::string session_id = param_text(call, "session_id");
  // Passing the session id lets a reload of a live session through even when the device is at its
  // limit.
  return with_pi_start(call, auth, session_id,
                       [&] { return session_commands::reload_session(app_of(call), session_id); });
}

// Does not touch the device's count. The stopped session falls out at the device's next admission,
// when no runtime is found for it.
InputRead post_stop_session_runtime(RemoteCall& call) {
  const auto body = read_optional_json_body<SessionStopBody>(call.request).value_or(SessionStopBody{});
  return then([&call, body = std::move(body)](const ResolvedRemoteAuth& auth) mutable {
    const std::string session_id = param_text(call, "session_id");
    auto record = session_commands::stop_session_runtime(app_of(call), session_id, body.notes);
    // Only a stop that succeeded is logged, with the label of the device that asked for it.
    if (record) {
      state_of(call).log("info", "remote.api.session.stop",
                         fmt::format("{} stopped session {}", auth.device.label, session_id));
    }
    return answer_of(std::move(record), 400);
  });
}

RemoteAnswer post_session_resume(RemoteCall& call, const ResolvedRemoteAuth& auth) {
  const std::string session_id = param_text(call, "session_id");
  // Resuming a session whose Pi has ended takes a place like a new one; with the device at its
  // limit the answer is 429 and the session stays as it was.
  return with_pi_start(call, auth, session_id,
                       [&] { return session_commands::resume_session(app_of(call), session_id); });
}

// ---- the supervisor -------------------------------------------------------------------------------------------

// The main session of the built-in supervisor in the project, made on first use.
Outcome<std::string> ensure_supervisor_session_id(core::AppState& state, const std::string& project_id) {
  // The project's context supplies the folders the next step needs, so a project whose context
  // cannot be made fails here before any session is touched.
  auto context = TESSELLAR_TRY(pi::session_context_for_project_id(project_id));
  auto runtime = TESSELLAR_TRY(agents_runtime::ensure_main_session(
      state, context.project_runtime_root, context.sessions_dir, project_id, core::supervisor_agent_id));
  // The call can succeed and still carry no session id, which is turned into a failure so that
  // callers can rely on having one.
  if (!runtime.main_session_id) return core::failure("Supervisor agent does not have a main session");
  return std::move(*runtime.main_session_id);
}

RemoteAnswer get_supervisor_session(RemoteCall& call, const ResolvedRemoteAuth&) {
  auto session_id = ensure_supervisor_session_id(state_of(call), param_text(call, "project_id"));
  // Failing to ensure the session answers 500 here and in the message route, since the request
  // itself was readable.
  if (!session_id) return frame::failure_answer(session_id.error(), 500);
  // Goes through the same record reader as a single session, so remote followers count in the
  // supervisor's flag too.
  return answer_of(followed_session_record(call, *session_id), 500);
}

InputRead post_supervisor_message(RemoteCall& call) {
  auto body = read_json_body<SessionMessageBody>(call.request);
  if (!body) return std::unexpected(std::move(body.error()));
  return then([&call, body = std::move(body)](const ResolvedRemoteAuth& auth) mutable {
    // The session is settled before the message is sent, because the count of live Pis needs a
    // session id to look up. From there on the supervisor's session is limited like any other.
    auto session_id = ensure_supervisor_session_id(state_of(call), param_text(call, "project_id"));
    if (!session_id) return frame::failure_answer(session_id.error(), 500);
    return send_message_answer(call, auth, *session_id, *body);
  });
}

// The agent's main session in the project (or its global one), when it has one: what ensuring it answers again.
std::optional<std::string> agent_main_session_id(const std::string& agent_id,
                                                 const std::optional<std::string>& project_id) {
  // Only a hint for admission, so errors are not reported: without an answer the route asks for a
  // place as for a new session, and the ensuring body states its own failure.
  auto db = core::open_connection();
  if (!db) return std::nullopt;
  for (const std::string_view key :
       {std::string_view(project_id ? *project_id : std::string()), access::global_agent_runtime_project_id}) {
    if (key.empty()) continue;
    auto state = access::get_agent_runtime_state_for_project(*db, key, agent_id);
    // A lookup that fails, finds no row or finds a row without a main session does not end the
    // search; the next key is tried.
    if (state && *state && (*state)->main_session_id) return (*state)->main_session_id;
  }
  return std::nullopt;
}

InputRead post_ensure_agent_session(RemoteCall& call) {
  auto query = read_query<ProjectScopedQuery>(call.request.query);
  if (!query) return std::unexpected(std::move(query.error()));
  return then([&call, query = std::move(query)](const ResolvedRemoteAuth& auth) mutable {
    const std::string agent_id = param_text(call, "agent_id");
    // The session id is known only from the record the body returns, so none is given. The
    // looked-up main session is passed as the reused one, and it is looked up before the body can
    // create another.
    return with_pi_start(
        call, auth, std::nullopt,
        [&] { return agents_runtime::commands::ensure_agent_session(app_of(call), agent_id, query->project_id); },
        mapped, agent_main_session_id(agent_id, query->project_id));
  });
}

InputRead patch_agent_main_session(RemoteCall& call) {
  auto query = read_query<ProjectScopedQuery>(call.request.query);
  if (!query) return std::unexpected(std::move(query.error()));
  // Query and body are both read before any work, so a bad body changes nothing even when the
  // query is good. The query is reported first when both are bad.
  auto body = read_json_body<AgentMainSessionBody>(call.request);
  if (!body) return std::unexpected(std::move(body.error()));
  return then([&call, query = std::move(query), body = std::move(body)](const ResolvedRemoteAuth&) mutable {
    return answer_of(access::commands::update_agent_main_session(state_of(call), param_text(call, "agent_id"),
                                                                 query->project_id, body->main_session_id));
  });
}

// ---- agents ---------------------------------------------------------------------------------------------------

namespace access_body = access::commands;
// Passed wherever a command takes an acting actor and the route names none. The skill link routes
// differ: they resolve an actor from the device and the request.
constexpr std::nullopt_t no_actor = std::nullopt;

InputRead get_agents(RemoteCall& call) {
  auto query = read_query<CatalogListQuery>(call.request.query);
  if (!query) return std::unexpected(std::move(query.error()));
  return then([&call, query = std::move(query)](const ResolvedRemoteAuth&) mutable {
    // The archived flag and the project filter are handed on as read; no filtering is done on the
    // answer here.
    return answer_of(access_body::list_agents(state_of(call), query->include_archived, query->project_id, no_actor));
  });
}

RemoteAnswer get_agent_detail(RemoteCall& call, const ResolvedRemoteAuth&) {
  return answer_of(access_body::get_agent(state_of(call), param_text(call, "agent_id"), no_actor));
}

InputRead post_agent_create(RemoteCall& call) {
  auto body = read_json_body<records::AgentUpsertInput>(call.request);
  if (!body) return std::unexpected(std::move(body.error()));
  return then([&call, body = std::move(body)](const ResolvedRemoteAuth&) mutable {
    return answer_of(access_body::create_agent(state_of(call), *body, no_actor));
  });
}

InputRead patch_agent_update(RemoteCall& call) {
  // The same input type as for a create: the agent to change comes from the path parameter, not
  // from a separate body type.
  auto body = read_json_body<records::AgentUpsertInput>(call.request);
  if (!body) return std::unexpected(std::move(body.error()));
  return then([&call, body = std::move(body)](const ResolvedRemoteAuth&) mutable {
    return answer_of(access_body::update_agent(state_of(call), param_text(call, "agent_id"), *body, no_actor));
  });
}

RemoteAnswer post_archive_agent(RemoteCall& call, const ResolvedRemoteAuth&) {
  return answer_of(access_body::archive_agent(state_of(call), param_text(call, "agent_id"), no_actor));
}

// Takes the same body type as create and update, so a client can submit the very input it means to
// save.
InputRead post_validate_agent(RemoteCall& call) {
  auto body = read_json_body<records::AgentUpsertInput>(call.request);
  if (!body) return std::unexpected(std::move(body.error()));
  return then([&call, body = std::move(body)](const ResolvedRemoteAuth&) mutable {
    return answer_of(access_body::validate_agent(state_of(call), *body, no_actor));
  });
}

InputRead get_agent_operations(RemoteCall& call) {
  auto query = read_query<CatalogListQuery>(call.request.query);
  if (!query) return std::unexpected(std::move(query.error()));
  return then([&call, query = std::move(query)](const ResolvedRemoteAuth&) mutable {
    // The list counterpart of the single agent's operations below: this one filters by project and
    // archived state, that one takes an agent id and a project.
    return answer_of(access_body::list_agent_operations(state_of(call), query->include_archived, query->project_id));
  });
}

InputRead get_agent_operation_detail(RemoteCall& call) {
  auto query = read_query<ProjectScopedQuery>(call.request.query);
  if (!query) return std::unexpected(std::move(query.error()));
  return then([&call, query = std::move(query)](const ResolvedRemoteAuth&) mutable {
    return answer_of(
        access_body::get_agent_operations(state_of(call), param_text(call, "agent_id"), query->project_id));
  });
}

// Agent work waits in the project that asks for it, else in a project-scoped agent's own, else in the default
// project: never in a fixed project that may since have been deleted, where no dispatch would ever take it up.
Outcome<Text> agent_work_project(core::AppState& state, const records::AgentQueueEntryInput& input, const Text& asked) {
  // Only the test is trimmed: a project of blanks counts as not asked for, while any other text is
  // returned exactly as it came, surrounding blanks included.
  if (asked && !core::trim_white_space(*asked).empty()) return asked;
  // The id is trimmed for this lookup only; the entry itself goes on to the queue command
  // unchanged.
  auto agent = access_body::get_agent(state, std::string(core::trim_white_space(input.agent_id)), no_actor);
  // The body words what is wrong with the entry.
  if (!agent) return Text();
  // Both conditions matter. A global agent that carries a project id still goes to the default
  // project, and so does a scoped agent without one.
  if (agent->scope != "global" && agent->project_id) return agent->project_id;
  // The last resort, which is also the only path that opens a connection here. Passing no
  // requested project asks for the default one, and a failure goes back to the route as its
  // answer.
  auto db = TESSELLAR_TRY(core::open_connection());
  auto project = TESSELLAR_TRY(projects::require_requested_or_default_project_id(
      db, std::nullopt, "Create a project first before queueing agent work."));
  return Text(std::move(project));
}

InputRead post_enqueue_agent_work(RemoteCall& call) {
  auto query = read_query<ProjectScopedQuery>(call.request.query);
  if (!query) return std::unexpected(std::move(query.error()));
  auto body = read_json_body<records::AgentQueueEntryInput>(call.request);
  if (!body) return std::unexpected(std::move(body.error()));
  return then([&call, query = std::move(query), body = std::move(body)](const ResolvedRemoteAuth&) mutable {
    // The project is settled before the entry is queued, so a failure to find one queues nothing.
    // An empty result is no failure: it is passed on so that the command can reject the entry.
    auto project = agent_work_project(state_of(call), *body, query->project_id);
    if (!project) return frame::failure_answer(project.error());
    return answer_of(access_body::enqueue_agent_work(state_of(call), *body, *project));
  });
}

RemoteAnswer delete_agent_queue_entry(RemoteCall& call, const ResolvedRemoteAuth&) {
  // Addressed by the queue entry's own id, so neither agent nor project has to be named.
  return answer_of(access_body::delete_agent_queue_entry(state_of(call), param_text(call, "queue_entry_id")));
}

// ---- roles ----------------------------------------------------------------------------------------------------

InputRead get_roles(RemoteCall& call) {
  auto query = read_query<IncludeArchivedQuery>(call.request.query);
  if (!query) return std::unexpected(std::move(query.error()));
  return then([&call, query = std::move(query)](const ResolvedRemoteAuth&) mutable {
    // Unlike the agent list, this hands on no project filter.
    return answer_of(access_body::list_roles(state_of(call), query->include_archived, no_actor));
  });
}

InputRead post_role_create(RemoteCall& call) {
  auto body = read_json_body<records::RoleUpsertInput>(call.request);
  if (!body) return std::unexpected(std::move(body.error()));
  return then([&call, body = std::move(body)](const ResolvedRemoteAuth&) mutable {
    return answer_of(access_body::create_role(state_of(call), *body, no_actor));
  });
}

// As with agents, checking takes the same input type as creating and updating.
InputRead post_validate_role(RemoteCall& call) {
  auto body = read_json_body<records::RoleUpsertInput>(call.request);
  if (!body) return std::unexpected(std::move(body.error()));
  return then([&call, body = std::move(body)](const ResolvedRemoteAuth&) mutable {
    return answer_of(access_body::validate_role(state_of(call), *body, no_actor));
  });
}

InputRead get_role_operations(RemoteCall& call) {
  auto query = read_query<IncludeArchivedQuery>(call.request.query);
  if (!query) return std::unexpected(std::move(query.error()));
  return then([&call, query = std::move(query)](const ResolvedRemoteAuth&) mutable {
    return answer_of(access_body::list_role_operations(state_of(call), query->include_archived, no_actor));
  });
}

// Takes no project from the query, unlike agent work, and settles none: the entry goes to the
// command as it was read.
InputRead post_enqueue_role_work(RemoteCall& call) {
  auto body = read_json_body<records::RoleQueueEntryInput>(call.request);
  if (!body) return std::unexpected(std::move(body.error()));
  return then([&call, body = std::move(body)](const ResolvedRemoteAuth&) mutable {
    return answer_of(access_body::enqueue_role_work(state_of(call), *body, no_actor));
  });
}

RemoteAnswer delete_role_queue_entry(RemoteCall& call, const ResolvedRemoteAuth&) {
  return answer_of(access_body::delete_role_queue_entry(state_of(call), param_text(call, "queue_entry_id"), no_actor));
}

RemoteAnswer get_role_detail(RemoteCall& call, const ResolvedRemoteAuth&) {
  return answer_of(access_body::get_role(state_of(call), param_text(call, "role_id"), no_actor));
}

InputRead patch_role_update(RemoteCall& call) {
  auto body = read_json_body<records::RoleUpsertInput>(call.request);
  if (!body) return std::unexpected(std::move(body.error()));
  return then([&call, body = std::move(body)](const ResolvedRemoteAuth&) mutable {
    // The path decides which role is changed; the body carries the new values.
    return answer_of(access_body::update_role(state_of(call), param_text(call, "role_id"), *body, no_actor));
  });
}

RemoteAnswer post_archive_role(RemoteCall& call, const ResolvedRemoteAuth&) {
  return answer_of(access_body::archive_role(state_of(call), param_text(call, "role_id"), no_actor));
}

RemoteAnswer get_role_operation_detail(RemoteCall& call, const ResolvedRemoteAuth&) {
  return answer_of(access_body::get_role_operations(state_of(call), param_text(call, "role_id"), no_actor));
}

// ---- role dispatch and role instances -------------------------------------------------------------------------

namespace runtime_body = agents_runtime::commands;

RemoteAnswer post_dispatch_role_queue(RemoteCall& call, const ResolvedRemoteAuth&) {
  // Needs the app handle and not just the state, as does the reset below; releasing and disposing
  // an instance work on the state alone.
  return answer_of(runtime_body::dispatch_role_queue(app_of(call), param_text(call, "role_id")));
}

RemoteAnswer post_reset_role_assignments(RemoteCall& call, const ResolvedRemoteAuth&) {
  return answer_of(runtime_body::reset_role_assignments(app_of(call), param_text(call, "role_id")));
}

// The outcome is required as text and handed on unexamined, so which outcomes exist is the
// command's rule. A release without an error message passes nullopt.
InputRead post_release_role_instance(RemoteCall& call) {
  auto body = read_json_body<RoleInstanceReleaseBody>(call.request);
  if (!body) return std::unexpected(std::move(body.error()));
  return then([&call, body = std::move(body)](const ResolvedRemoteAuth&) mutable {
    return answer_of(runtime_body::release_role_instance(state_of(call), param_text(call, "instance_id"), body->outcome,
                                                         body->error_message));
  });
}

// The body removes only the instance's own folder under the storage root, and never through a link.
RemoteAnswer post_dispose_role_instance(RemoteCall& call, const ResolvedRemoteAuth&) {
  return answer_of(runtime_body::dispose_role_instance(state_of(call), param_text(call, "instance_id")));
}

// ---- permissions and skill links ------------------------------------------------------------------------------

RemoteAnswer get_agent_permissions(RemoteCall& call, const ResolvedRemoteAuth&) {
  return answer_of(access_body::get_agent_permissions(state_of(call), param_text(call, "agent_id"), no_actor));
}

RemoteAnswer get_role_permissions(RemoteCall& call, const ResolvedRemoteAuth&) {
  return answer_of(access_body::get_role_permissions(state_of(call), param_text(call, "role_id"), no_actor));
}

// An instance is looked up by its own id, apart from the role's permissions above.
RemoteAnswer get_role_instance_permissions(RemoteCall& call, const ResolvedRemoteAuth&) {
  return answer_of(
      access_body::get_role_instance_permissions(state_of(call), param_text(call, "instance_id"), no_actor));
}

// Skill links are read as the acting actor: the paired device's user, or under the test switch the header's actor,
// whose own permissions then decide.
std::expected<skills::commands::SkillCaller, RemoteAnswer> skill_caller(RemoteCall& call,
                                                                        const ResolvedRemoteAuth& auth) {
  // The error is already a complete answer, so the routes return it as it is and do not map it to
  // a status again.
  auto actor = remote_authorization_context(auth, call.request);
  if (!actor) return std::unexpected(std::move(actor.error()));
  return skills::commands::SkillCaller::acting(std::move(*actor));
}

RemoteAnswer get_agent_skill_links_route(RemoteCall& call, const ResolvedRemoteAuth& auth) {
  auto caller = skill_caller(call, auth);
  // Ends the route before any link is read, so a request whose actor cannot be resolved learns
  // nothing about the agent.
  if (!caller) return caller.error();
  return answer_of(skills::commands::get_agent_skill_links(param_text(call, "agent_id"), *caller));
}

RemoteAnswer get_role_skill_links_route(RemoteCall& call, const ResolvedRemoteAuth& auth) {
  // The actor is resolved afresh for each request, so nothing about the caller is carried from one
  // call to the next.
  auto caller = skill_caller(call, auth);
  if (!caller) return caller.error();
  return answer_of(skills::commands::get_role_skill_links(param_text(call, "role_id"), *caller));
}

}  // namespace

// Two kinds of handler share the table: those that take only the call read input first and return
// the work to do, and those that also take the device answer directly. A handler without a row
// here is not reachable through this table.
std::span<const RemoteRoute> route_table() {
  // Static storage keeps the returned span valid for the whole run. RouteBody::optional must stay
  // in step with the handlers: the four rows that name it are the ones whose handlers use
  // read_optional_json_body. The two validate rows share their path shape with the rows for a
  // single agent or role but not their method, so a POST row for a single id would overlap them.
  static constexpr RemoteRoute rows[] = {
      {"GET", "/api/v1/projects/:project_id/supervisor", RouteAccess::device_token, get_supervisor_session},
      {"POST", "/api/v1/projects/:project_id/supervisor/message", RouteAccess::device_token, post_supervisor_message},
      {"GET", "/api/v1/agents", RouteAccess::device_token, get_agents},
      {"POST", "/api/v1/agents", RouteAccess::device_token, post_agent_create},
      {"POST", "/api/v1/agents/validate", RouteAccess::device_token, post_validate_agent},
      {"GET", "/api/v1/agent-operations", RouteAccess::device_token, get_agent_operations},
      {"POST", "/api/v1/agent-queue", RouteAccess::device_token, post_enqueue_agent_work},
      {"DELETE", "/api/v1/agent-queue/:queue_entry_id", RouteAccess::device_token, delete_agent_queue_entry},
      {"GET", "/api/v1/agents/:agent_id", RouteAccess::device_token, get_agent_detail},
      {"PATCH", "/api/v1/agents/:agent_id", RouteAccess::device_token, patch_agent_update},
      {"POST", "/api/v1/agents/:agent_id/archive", RouteAccess::device_token, post_archive_agent},
      {"GET", "/api/v1/agents/:agent_id/operations", RouteAccess::device_token, get_agent_operation_detail},
      {"GET", "/api/v1/agents/:agent_id/permissions", RouteAccess::device_token, get_agent_permissions},
      {"GET", "/api/v1/agents/:agent_id/skills", RouteAccess::device_token, get_agent_skill_links_route},
      {"POST", "/api/v1/agents/:agent_id/sessions/ensure", RouteAccess::device_token, post_ensure_agent_session},
      {"PATCH", "/api/v1/agents/:agent_id/main-session", RouteAccess::device_token, patch_agent_main_session},
      {"GET", "/api/v1/roles", RouteAccess::device_token, get_roles},
      {"POST", "/api/v1/roles", RouteAccess::device_token, post_role_create},
      {"POST", "/api/v1/roles/validate", RouteAccess::device_token, post_validate_role},
      {"GET", "/api/v1/role-operations", RouteAccess::device_token, get_role_operations},
      {"POST", "/api/v1/role-queue", RouteAccess::device_token, post_enqueue_role_work},
      {"DELETE", "/api/v1/role-queue/:queue_entry_id", RouteAccess::device_token, delete_role_queue_entry},
      {"GET", "/api/v1/roles/:role_id", RouteAccess::device_token, get_role_detail},
      {"PATCH", "/api/v1/roles/:role_id", RouteAccess::device_token, patch_role_update},
      {"POST", "/api/v1/roles/:role_id/archive", RouteAccess::device_token, post_archive_role},
      {"GET", "/api/v1/roles/:role_id/operations", RouteAccess::device_token, get_role_operation_detail},
      {"GET", "/api/v1/roles/:role_id/permissions", RouteAccess::device_token, get_role_permissions},
      {"GET", "/api/v1/roles/:role_id/skills", RouteAccess::device_token, get_role_skill_links_route},
      {"POST", "/api/v1/roles/:role_id/dispatch", RouteAccess::device_token, post_dispatch_role_queue},
      {"POST", "/api/v1/roles/:role_id/reset-assignments", RouteAccess::device_token, post_reset_role_assignments},
      {"GET", "/api/v1/role-instances/:instance_id/permissions", RouteAccess::device_token,
       get_role_instance_permissions},
      {"POST", "/api/v1/role-instances/:instance_id/release", RouteAccess::device_token, post_release_role_instance},
      {"POST", "/api/v1/role-instances/:instance_id/dispose", RouteAccess::device_token, post_dispose_role_instance},
      {"GET", "/api/v1/sessions", RouteAccess::device_token, get_sessions},
      {"POST", "/api/v1/sessions", RouteAccess::device_token, post_session_create, RouteBody::optional},
      {"GET", "/api/v1/sessions/:session_id", RouteAccess::device_token, get_session_record},
      {"DELETE", "/api/v1/sessions/:session_id", RouteAccess::device_token, delete_session_record},
      {"GET", "/api/v1/sessions/:session_id/runtime", RouteAccess::device_token, get_session_runtime_details},
      {"GET", "/api/v1/sessions/:session_id/stats", RouteAccess::device_token, get_session_stats},
      {"POST", "/api/v1/sessions/:session_id/contextual", RouteAccess::device_token, post_contextual_session_create,
       RouteBody::optional},
      {"POST", "/api/v1/sessions/:session_id/resume", RouteAccess::device_token, post_session_resume},
      {"POST", "/api/v1/sessions/:session_id/subscribe", RouteAccess::device_token, post_session_subscribe},
      {"POST", "/api/v1/sessions/:session_id/unsubscribe", RouteAccess::device_token, post_session_unsubscribe},
      {"GET", "/api/v1/sessions/:session_id/model", RouteAccess::device_token, get_session_model_state},
      {"POST", "/api/v1/sessions/:session_id/model", RouteAccess::device_token, post_session_model_update},
      {"POST", "/api/v1/sessions/:session_id/compact", RouteAccess::device_token, post_session_compact,
       RouteBody::optional},
      {"POST", "/api/v1/sessions/:session_id/reload", RouteAccess::device_token, post_session_reload},
      {"POST", "/api/v1/sessions/:session_id/stop", RouteAccess::device_token, post_stop_session_runtime,
       RouteBody::optional},
      {"POST", "/api/v1/sessions/:session_id/message", RouteAccess::device_token, post_session_message},
  };
  return rows;
}

}  // namespace tessellar::remote::session_routes

namespace tessellar::remote {

// The way into this family from outside its namespace. It returns a view of the constant table, so
// calling it again costs nothing and the rows need no freeing.
std::span<const RemoteRoute> session_route_rows() {
  return session_routes::route_table();
}

}  // namespace tessellar::remote
