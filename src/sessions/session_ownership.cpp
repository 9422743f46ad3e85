/*
 * Works out which project, task and worker a session belongs to, and from that the actor its agent
 * acts as. load_session_worker_context is the core: it asks the sessions row, the assignments, the
 * agent runtime states, the role instances and last the session's project context, and the first
 * source that answers decides. acting_actor_of turns that context into an actor, while
 * load_worker_session_from_authorization goes the other way, from an actor to a session. The code
 * here just reads and keeps nothing between calls. An empty optional means no answer was found,
 * which is not a failure.
 */
#include "sessions/session_ownership.hpp"

#include <algorithm>
#include <initializer_list>

#include <fmt/format.h>

#include "core/record_lookups.hpp"
#include "core/sql.hpp"
#include "core/sqlite.hpp"
#include "pi/session_contexts.hpp"
#include "projects/projects.hpp"
#include "records/agents.hpp"
#include "records/row_columns.hpp"
#include "records/tasks.hpp"
#include "tasks/assignment_reads.hpp"

namespace tessellar::sessions {

namespace {

using OptText = std::optional<std::string>;
using Found = core::Outcome<OptText>;

struct OwnerRow {
  OptText project_id, task_id, assignment_id, primary_task_id, primary_workflow_id, primary_lane_id,
      primary_assignment_id, worker_type, worker_id, owner_worker_type, owner_worker_id, agent_id, role_id,
      role_instance_id, runtime_cwd;
};

// Supplies both the SELECT list and the columns to read, so the two can't drift apart. The last
// entry is an expression: the transcript's directory stands in where runtime_cwd is null.
constexpr json::FieldList owner_row{
    records::column("project_id", &OwnerRow::project_id),
    records::column("task_id", &OwnerRow::task_id),
    records::column("assignment_id", &OwnerRow::assignment_id),
    records::column("primary_task_id", &OwnerRow::primary_task_id),
    records::column("primary_workflow_id", &OwnerRow::primary_workflow_id),
    records::column("primary_lane_id", &OwnerRow::primary_lane_id),
    records::column("primary_assignment_id", &OwnerRow::primary_assignment_id),
    records::column("worker_type", &OwnerRow::worker_type),
    records::column("worker_id", &OwnerRow::worker_id),
    records::column("owner_worker_type", &OwnerRow::owner_worker_type),
    records::column("owner_worker_id", &OwnerRow::owner_worker_id),
    records::column("agent_id", &OwnerRow::agent_id),
    records::column("role_id", &OwnerRow::role_id),
    records::column("role_instance_id", &OwnerRow::role_instance_id),
    records::column("COALESCE(runtime_cwd, transcript_cwd)", &OwnerRow::runtime_cwd),
};

core::Outcome<std::optional<OwnerRow>> load_owner_row(const Connection& db, std::string_view session_id) {
  auto fail = [&](const auto& e) {
    return core::with_context(e, fmt::format("Unable to load canonical session row {}", session_id));
  };
  auto s = db.prepare(fmt::format("SELECT {} FROM sessions WHERE id = ?1 LIMIT 1", records::select_list<owner_row>));
  if (!s) return fail(s.error());
  if (auto b = s->bind(1, session_id); !b) return fail(b.error());
  auto step = s->step();
  if (!step) return fail(step.error());
  if (!*step) return std::optional<OwnerRow>();
  OwnerRow r;
  records::read_columns(*s, owner_row, r);
  return std::optional<OwnerRow>(std::move(r));
}

// `message` needs a placeholder for the id and then one for the error. It is a run-time format
// string, so the compiler doesn't check it, and a placeholder too many throws. An empty result
// passes through as success.
Found one_id(const Connection& db, std::string_view query, std::string_view id, std::string_view message) {
  auto found = core::sql::read_checked_text(db, query, id);
  if (!found) return core::failure(found.error().code, fmt::format(fmt::runtime(message), id, found.error()));
  return found;
}

Found agent_role_id(const Connection& db, std::string_view agent_id) {
  return one_id(db, "SELECT role_id FROM agents WHERE id = ?1 LIMIT 1", agent_id,
                "Unable to resolve role for agent {}: {}");
}
Found role_instance_role_id(const Connection& db, std::string_view id) {
  return one_id(db, "SELECT role_id FROM role_instances WHERE id = ?1 LIMIT 1", id,
                "Unable to resolve role for role instance {}: {}");
}
Found project_id_for_task(const Connection& db, std::string_view task_id) {
  auto project = core::project_of_task(db, task_id);
  if (!project)
    return core::with_context(project.error(), fmt::format("Unable to resolve project for task {}", task_id));
  return project;
}

// The session context is found without the database; its slug is then resolved there. A session
// without a context and a slug without a project both give none, while a failed project lookup is
// an error.
Found load_project_id_from_session_context(const Connection& db, std::string_view session_id) {
  auto context = pi::find_session_context_for_session(session_id);
  if (!context) return OptText();
  auto project = projects::get_project_by_slug(db, context->project_slug);
  if (!project) {
    return core::with_context(
        project.error(), fmt::format("Unable to resolve project {} for session {}", context->project_slug, session_id));
  }
  if (!*project) return OptText();
  return OptText((*project)->id);
}

// `row` is null when the assignment was found by session id, so each use of it is guarded. Where
// both carry a value the assignment's wins, except for the project, which the row supplies first
// and the assignment's task second.
core::Outcome<SessionWorkerContext> build_context_from_assignment(const Connection& db, std::string_view session_id,
                                                                  const OwnerRow* row,
                                                                  const records::TaskLaneAssignment& a) {
  SessionWorkerContext c;
  c.session_id = std::string(session_id);
  OptText project = row ? row->project_id : OptText();
  if (!project) {
    if (auto found = project_id_for_task(db, a.task_id)) project = *found;
  }
  if (!project) {
    // An assignment without a project is an error, whereas context_from_row answers a row without
    // one with none and so lets the fallbacks try.
    return core::failure(fmt::format("Unable to resolve project for assignment-backed session {}", session_id));
  }
  c.project_id = *project;
  c.kind = "task_assignment";
  c.task_id = a.task_id;
  c.workflow_id = a.workflow_id;
  c.lane_id = a.lane_id;
  c.assignment_id = a.id;
  c.worker_type = a.worker_type;
  c.worker_id = a.worker_id;
  if (row) c.primary_assignment_id = row->primary_assignment_id;
  c.role_instance_id = a.role_instance_id;
  // The row's role instance fills in for a role's assignment alone; with an agent's assignment it
  // is left out, even if the row names one.
  if (!c.role_instance_id && a.worker_type == "role" && row) c.role_instance_id = row->role_instance_id;
  c.runtime_cwd = a.runtime_cwd ? a.runtime_cwd : (row ? row->runtime_cwd : OptText());
  if (a.worker_type == "role") {
    c.role_id = a.worker_id;
    c.owner_worker_id = a.worker_id;
    c.owner_worker_type = "role";
  } else if (a.worker_type == "agent") {
    c.agent_id = a.worker_id;
    c.owner_worker_id = a.worker_id;
    c.owner_worker_type = "agent";
    if (a.worker_id) c.role_id = TESSELLAR_TRY(agent_role_id(db, *a.worker_id));
  } else if (row) {
    c.owner_worker_type = row->owner_worker_type;
    c.owner_worker_id = row->owner_worker_id;
  }
  return c;
}

using ContextResult = core::Outcome<std::optional<SessionWorkerContext>>;

// Steps 3 to 7: the row alone decides, once its project is known.
ContextResult context_from_row(const Connection& db, std::string_view session_id, const OwnerRow& r) {
  OptText project = r.project_id;
  if (!project) {
    // task_id serves here to find the project and is not copied into the context. A row with
    // nothing but task_id T1 gets T1's project, yet ends as a project_session without a task.
    const OptText& task = r.primary_task_id ? r.primary_task_id : r.task_id;
    if (task) {
      if (auto found = project_id_for_task(db, *task)) project = *found;
    }
  }
  if (!project) return std::optional<SessionWorkerContext>();
  SessionWorkerContext c;
  c.session_id = std::string(session_id);
  c.project_id = *project;
  c.owner_worker_type = r.owner_worker_type;
  c.owner_worker_id = r.owner_worker_id;
  const OptText agent = r.agent_id ? r.agent_id : (r.owner_worker_type == "agent" ? r.owner_worker_id : OptText());
  const bool task_bound = r.primary_assignment_id || r.primary_task_id;
  // An agent outranks a role instance, which outranks a task binding. A row with agent A7 and a
  // primary task is thus an agent_main_session, and the task is still copied further down.
  if (agent) {
    c.kind = "agent_main_session";
    c.agent_id = agent;
    // Looked up even if the row has a role_id, so a failed lookup fails the call; when it
    // succeeds, the row's own role still goes first.
    auto role = TESSELLAR_TRY(agent_role_id(db, *agent));
    c.role_id = r.role_id ? r.role_id : role;
  } else if (r.role_instance_id) {
    auto role = TESSELLAR_TRY(role_instance_role_id(db, *r.role_instance_id));
    c.role_id = r.role_id ? r.role_id : role;
    c.kind = task_bound ? "task_session" : "role_instance_session";
    if (!c.owner_worker_type) c.owner_worker_type = "role";
    if (!c.owner_worker_id) c.owner_worker_id = c.role_id;
  } else if (task_bound) {
    c.kind = "task_session";
    c.role_id = (r.owner_worker_type == "role" && r.owner_worker_id) ? r.owner_worker_id : r.role_id;
  } else {
    c.kind = "project_session";
    c.role_id = r.role_id;
  }
  if (c.kind != "project_session") {
    c.task_id = r.primary_task_id;
    c.workflow_id = r.primary_workflow_id;
    c.lane_id = r.primary_lane_id;
    c.primary_assignment_id = r.primary_assignment_id;
  }
  c.worker_type = r.worker_type;
  c.worker_id = r.worker_id;
  c.role_instance_id = r.role_instance_id;
  c.runtime_cwd = r.runtime_cwd;
  return std::optional<SessionWorkerContext>(std::move(c));
}

}  // namespace

// Tries in order the row's assignment while it is open, the row itself, an active assignment found
// by session id, the agent whose main session this is, a role instance that is running, waiting or
// idle, and the project context. This order is the precedence: an earlier source hides the later
// ones, and an error returned by one ends the search.
ContextResult load_session_worker_context(const Connection& db, std::string_view session_id) {
  auto row = TESSELLAR_TRY(load_owner_row(db, session_id));
  if (row && row->assignment_id) {
    auto assignment = TESSELLAR_TRY(tasks::assignment_reads::get_open_assignment_by_id(db, *row->assignment_id));
    if (assignment) return TESSELLAR_TRY(build_context_from_assignment(db, session_id, &*row, *assignment));
  }
  if (row) {
    auto from_row = context_from_row(db, session_id, *row);
    if (!from_row || *from_row) return from_row;
  }
  // Reached without a row, or with one whose project couldn't be found. No row is passed on, so
  // the project has to come from the assignment's task.
  auto active = TESSELLAR_TRY(tasks::assignment_reads::get_active_assignment_for_session(db, session_id));
  if (active) return TESSELLAR_TRY(build_context_from_assignment(db, session_id, nullptr, *active));
  {
    // The left join keeps a runtime state whose agent has no agents row; the context then simply
    // has no role.
    auto s = db.prepare(
        "SELECT ars.project_id, ars.agent_id, a.role_id FROM agent_runtime_states ars LEFT JOIN agents a ON a.id = "
        "ars.agent_id WHERE ars.main_session_id = ?1 LIMIT 1");
    auto fail = [&](const auto& e) {
      return core::with_context(
          e, fmt::format("Unable to resolve fallback agent runtime scope for session {}", session_id));
    };
    if (!s) return fail(s.error());
    if (auto b = s->bind(1, session_id); !b) return fail(b.error());
    auto step = s->step();
    if (!step) return fail(step.error());
    if (*step) {
      SessionWorkerContext c;
      c.session_id = std::string(session_id);
      c.project_id = s->column_text(0);
      c.kind = "agent_main_session";
      c.agent_id = s->column_text(1);
      c.owner_worker_id = c.agent_id;
      c.owner_worker_type = "agent";
      c.role_id = s->column_optional_text(2);
      return std::optional<SessionWorkerContext>(std::move(c));
    }
  }
  auto instance = core::sql::read_checked_text(
      db, "SELECT id FROM role_instances WHERE session_id = ?1 AND status IN ('running', 'waiting', 'idle') LIMIT 1",
      session_id);
  if (!instance) {
    return core::with_context(instance.error(),
                              fmt::format("Unable to resolve fallback role instance scope for session {}", session_id));
  }
  if (*instance) {
    auto role = TESSELLAR_TRY(role_instance_role_id(db, **instance));
    auto project = TESSELLAR_TRY(load_project_id_from_session_context(db, session_id));
    // The query above reads no project from the instance, so the session context must supply it.
    // Its absence is a failure here and not a fall-through, unlike in the last step below.
    if (!project) {
      return core::failure(
          fmt::format("Session {} is bound to a role instance but has no project session context", session_id));
    }
    SessionWorkerContext c;
    c.session_id = std::string(session_id);
    c.project_id = *project;
    c.kind = "role_instance_session";
    c.role_instance_id = *instance;
    c.role_id = role;
    c.owner_worker_type = "role";
    c.owner_worker_id = role;
    return std::optional<SessionWorkerContext>(std::move(c));
  }
  auto project = TESSELLAR_TRY(load_project_id_from_session_context(db, session_id));
  if (!project) return std::optional<SessionWorkerContext>();
  SessionWorkerContext c;
  c.session_id = std::string(session_id);
  c.project_id = *project;
  c.kind = "project_session";
  return std::optional<SessionWorkerContext>(std::move(c));
}

namespace {

// The worker of an assignment goes first, then the agent, then the role instance. An owner type
// that leads to neither withholds the actor: a role's assignment without a role instance has owner
// type "role" and gives none. The desktop user is left for contexts without an owner type.
std::optional<records::AuthorizationContext> acting_actor_of(const SessionWorkerContext& c) {
  using Actor = std::optional<records::AuthorizationContext>;
  auto actor = [](std::string type, std::string id) {
    return Actor(records::AuthorizationContext{std::move(type), std::move(id)});
  };
  if (c.assignment_id && c.worker_type) {
    if (*c.worker_type == "agent" && c.agent_id) return actor("agent", *c.agent_id);
    if (*c.worker_type == "role" && c.role_instance_id) return actor("role_instance", *c.role_instance_id);
  }
  if (c.agent_id) return actor("agent", *c.agent_id);
  if (c.role_instance_id) return actor("role_instance", *c.role_instance_id);
  if (c.owner_worker_type) return Actor();
  // load_session_runtime_actor compares with AuthorizationContext::desktop_user(), so this pair
  // has to stay equal to it.
  return actor("user", "desktop-user");
}

}  // namespace

core::Outcome<std::optional<records::AuthorizationContext>> load_session_authorization_actor(
    const Connection& db, std::string_view session_id) {
  auto context = TESSELLAR_TRY(load_session_worker_context(db, session_id));
  if (!context) return std::optional<records::AuthorizationContext>();
  return acting_actor_of(*context);
}

// Takes the actor from the context, but turns the desktop user into none when the row or the
// context names a worker. Take a row with a project and just role_id R1: its context is a
// project_session without an owner type, which maps to the desktop user, yet R1 makes it owned and
// the result is none.
core::Outcome<std::optional<records::AuthorizationContext>> load_session_runtime_actor(const Connection& db,
                                                                                       std::string_view session_id) {
  using Actor = std::optional<records::AuthorizationContext>;
  auto named = [](std::initializer_list<const OptText*> columns) {
    return std::any_of(columns.begin(), columns.end(), [](const OptText* column) { return column->has_value(); });
  };
  auto context = TESSELLAR_TRY(load_session_worker_context(db, session_id));
  // The row is read again because the context leaves columns out: an assignment_id whose
  // assignment is no longer open is visible here alone.
  auto row = TESSELLAR_TRY(load_owner_row(db, session_id));
  // A session that names a worker or an owner, in its row or its context, acts as that worker or not at all: never
  // as the desktop user.
  bool owned = false;
  if (row) {
    const OwnerRow& r = *row;
    // Task, workflow and lane are not in this list, so a session bound to a task but to no worker
    // can still act as the desktop user.
    owned = named({&r.assignment_id, &r.primary_assignment_id, &r.worker_type, &r.worker_id, &r.owner_worker_type,
                   &r.owner_worker_id, &r.agent_id, &r.role_id, &r.role_instance_id});
  }
  if (context) {
    const SessionWorkerContext& c = *context;
    owned = owned || named({&c.assignment_id, &c.primary_assignment_id, &c.worker_type, &c.worker_id,
                            &c.owner_worker_type, &c.owner_worker_id, &c.agent_id, &c.role_id, &c.role_instance_id});
    Actor actor = acting_actor_of(c);
    if (owned && actor == records::AuthorizationContext::desktop_user()) return Actor();
    return actor;
  }
  // Without a context, a row that names no worker or owner belongs to the user, even outside a
  // project; an unknown or an owned session gives none.
  if (!row || owned) return Actor();
  return Actor(records::AuthorizationContext::desktop_user());
}

// Prefers an active sessions row and asks the worker's own table when there is none. That second
// query doesn't look at lifecycle_state, so its id can't be taken for an active session's. Other
// actor types give none.
core::Outcome<std::optional<std::string>> load_worker_session_from_authorization(
    const Connection& db, const records::AuthorizationContext& actor) {
  if (actor.actor_type == "agent") {
    // The row may name the agent in any of three ways. Rank goes before age: a session with an
    // assignment updated yesterday beats the agent's main session updated today. The id settles
    // equal times, which keeps the choice stable.
    auto found = core::sql::read_checked_text(
        db,
        "SELECT id FROM sessions WHERE lifecycle_state = 'active' AND (agent_id = ?1 OR (owner_worker_type = 'agent' "
        "AND owner_worker_id = ?1) OR (worker_type = 'agent' AND worker_id = ?1)) ORDER BY CASE WHEN assignment_id "
        "IS NOT NULL THEN 0 WHEN session_kind = 'agent_main' THEN 1 ELSE 2 END, updated_at DESC, created_at DESC, id "
        "DESC LIMIT 1",
        actor.actor_id);
    if (!found) {
      return core::with_context(found.error(),
                                fmt::format("Unable to resolve canonical agent session {}", actor.actor_id));
    }
    if (*found) return found;
    auto fallback = core::sql::read_checked_text(
        db, "SELECT main_session_id FROM agent_runtime_states WHERE agent_id = ?1 ORDER BY updated_at DESC LIMIT 1",
        actor.actor_id);
    if (!fallback) {
      return core::with_context(fallback.error(),
                                fmt::format("Unable to resolve fallback agent session {}", actor.actor_id));
    }
    return fallback;
  }
  if (actor.actor_type == "role_instance") {
    auto found = core::sql::read_checked_text(
        db,
        "SELECT id FROM sessions WHERE lifecycle_state = 'active' AND role_instance_id = ?1 "
        "ORDER BY CASE WHEN assignment_id IS NOT NULL THEN 0 ELSE 1 END, updated_at DESC, "
        "created_at DESC, id DESC LIMIT 1",
        actor.actor_id);
    if (!found) {
      return core::with_context(found.error(),
                                fmt::format("Unable to resolve canonical role session {}", actor.actor_id));
    }
    if (*found) return found;
    auto fallback =
        core::sql::read_checked_text(db, "SELECT session_id FROM role_instances WHERE id = ?1 LIMIT 1", actor.actor_id);
    if (!fallback) {
      return core::with_context(fallback.error(),
                                fmt::format("Unable to resolve fallback role session {}", actor.actor_id));
    }
    return fallback;
  }
  return OptText();
}

// The row's own project ends the search early, so trouble in resolving the assignment or role
// can't fail the call when the project is already known.
core::Outcome<std::optional<std::string>> load_session_project_id(const Connection& db, std::string_view session_id) {
  auto row = TESSELLAR_TRY(load_owner_row(db, session_id));
  if (row && row->project_id) return row->project_id;
  auto context = TESSELLAR_TRY(load_session_worker_context(db, session_id));
  if (context) return OptText(context->project_id);
  return load_project_id_from_session_context(db, session_id);
}

// Looks at assignments alone, whereas the context lets a row with a project decide before an
// assignment found by session id. For such a row the context may lack an assignment_id while this
// still returns the active assignment.
core::Outcome<std::optional<records::TaskLaneAssignment>> load_session_open_assignment(const Connection& db,
                                                                                       std::string_view session_id) {
  auto row = TESSELLAR_TRY(load_owner_row(db, session_id));
  if (row && row->assignment_id) {
    auto open = TESSELLAR_TRY(tasks::assignment_reads::get_open_assignment_by_id(db, *row->assignment_id));
    if (open) return open;
  }
  return tasks::assignment_reads::get_active_assignment_for_session(db, session_id);
}

}  // namespace tessellar::sessions
