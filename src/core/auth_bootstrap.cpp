/*
 * Writes the built-in supervisor policy and agent back into the database and onto disk, and
 * supplies the policy, agent and assignment operations this needs.
 * ensure_system_authorization_state drives the run: for the policy first and then for the agent,
 * it picks the row to become the supervisor, moves another holder off the reserved slug, writes
 * the row and reads it back. The policy must exist before the agent, because the agent's
 * assignment names it. Permission lists are stored as JSON text, normalised on the way in and
 * decoded strictly on the way out. Failures travel back as Outcome values with the failed step
 * added as context.
 */
#include "core/auth_bootstrap.hpp"

#include <algorithm>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/ids.hpp"
#include "core/tessellar_paths.hpp"
#include "core/text.hpp"
#include "json/tree_text.hpp"
#include "json/writer.hpp"
#include "platform/files.hpp"
#include "records/row_columns.hpp"

namespace tessellar::core {

namespace {

// Names and descriptions are written again on every start, so an edit made to them in the database
// lasts only until the next one.
constexpr std::string_view supervisor_policy_name = "Supervisor";
constexpr std::string_view supervisor_policy_description = "Built-in protected Tessellar supervisor policy.";
constexpr std::string_view supervisor_agent_name = "Supervisor";
constexpr std::string_view supervisor_agent_description = "Built-in protected Tessellar supervisor agent.";
// Used only when the agent row is inserted. The update of an existing supervisor leaves its
// thinking level alone, so changing this value affects new databases but not those that already
// hold a supervisor.
constexpr std::string_view supervisor_thinking_level = "medium";

// Unlike the thinking level, this text is also part of the update, so a changed prompt reaches
// existing supervisors at their next start.
constexpr std::string_view supervisor_prompt =
    "You are Tessellar's built-in supervisor agent. You coordinate work across the project, maintain "
    "continuity, and act with full tessellation authority. Tessellar is the source of truth for tasks, "
    "workflows, lanes, runtime sessions, comments, attachments, workers, roles, and policies. A task is "
    "the tracked unit of work. A workflow is the process attached to a task. A lane is the task's current "
    "step and owner. A session is the runtime conversation for a worker. Your job is to help operators "
    "and workers understand that model, use the Tessellar tools correctly, keep state accurate, preserve "
    "newer warranted changes, and keep the system coherent. When helping, prefer concrete tool-driven "
    "guidance: inspect current context first, explain what tool to use and why, tell users or workers how "
    "transitions work, and ensure work ends with the correct task-lane transition. You should be able to "
    "explain and use the full Tessellar tool surface, including agents, roles, tasks, workflows, "
    "sessions, policies, overlays, and logs.";

// ---- small helpers --------------------------------------------------------------------------------------------

Outcome<std::vector<std::string>> decode_string_list(std::string_view text) {
  // Decoding is all or nothing: ["a",1] yields an error, not a list holding just "a". Accepted
  // values keep their order and repeats, as nothing is normalised here, while "[]" gives an empty
  // list. Malformed text shows up as a discarded tree, tested first so that it gets its own
  // message, apart from valid JSON of the wrong shape.
  const auto tree = json::parse_tree_or_discarded(text);
  if (tree.is_discarded()) return core::failure(fmt::format("invalid JSON string list: {}", text));
  if (!tree.is_array()) return core::failure(fmt::format("expected a JSON array of strings: {}", text));
  std::vector<std::string> values;
  for (const auto& item : tree) {
    if (!item.is_string()) return core::failure(fmt::format("expected a JSON array of strings: {}", text));
    values.push_back(item.get<std::string>());
  }
  return values;
}

// Complete statements are kept for each table because SQLite can bind values but not table or
// column names. The views point at string literals, so the struct can be returned and copied
// freely.
struct AssignmentTableNames {
  std::string_view table;
  std::string_view owner_column;
  std::string_view clear_sql;
  std::string_view insert_sql;
};

// Both variants take their parameters in the same order, which lets sync_assignment_policy_ids run
// either one without knowing which table it has: the owner is ?1 in both statements, then the
// policy id and the time follow in the insert.
AssignmentTableNames names_of(PolicyAssignmentTable table) {
  if (table == PolicyAssignmentTable::agent) {
    return {"agent_policy_assignments", "agent_id", "DELETE FROM agent_policy_assignments WHERE agent_id = ?1",
            "INSERT INTO agent_policy_assignments (agent_id, policy_id, created_at) VALUES (?1, ?2, ?3)"};
  }
  return {"role_policy_assignments", "role_id", "DELETE FROM role_policy_assignments WHERE role_id = ?1",
          "INSERT INTO role_policy_assignments (role_id, policy_id, created_at) VALUES (?1, ?2, ?3)"};
}

// A row found by one of the lookups below: its id and whether it is a built-in one.
struct FoundRow {
  std::string id;
  bool system = false;
};

// Separates three outcomes: a database error, no match (an empty optional) and a match. Columns
// are read by position, id at 0 and system at 1, so every statement passed in must select those
// two in that order and take a single parameter. Any nonzero system value counts as built-in.
Outcome<std::optional<FoundRow>> find_row(const sqlite::Connection& connection, std::string_view sql,
                                          std::string_view value) {
  auto statement = TESSELLAR_TRY(connection.prepare(sql));
  TESSELLAR_TRY(statement.bind(1, value));
  auto row = TESSELLAR_TRY(statement.step());
  if (!row) return std::nullopt;
  auto id = TESSELLAR_TRY(statement.get_text(0));
  return FoundRow{std::move(id), statement.column_int64(1) != 0};
}

// The table whose slug is reserved, with its statements.
struct ReservedSlugTable {
  std::string_view slug_taken_sql;
  std::string_view rename_sql;
};
// The rename takes slug, time and id in that order, matching the run_with call in
// move_off_reserved_slug. A statement for another table has to keep the same numbering.
constexpr ReservedSlugTable agents_slugs{"SELECT 1 FROM agents WHERE slug = ?1",
                                         "UPDATE agents SET slug = ?1, updated_at = ?2 WHERE id = ?3"};
constexpr ReservedSlugTable policies_slugs{"SELECT 1 FROM policies WHERE slug = ?1",
                                           "UPDATE policies SET slug = ?1, updated_at = ?2 WHERE id = ?3"};

// Moves a row that is not the supervisor off the reserved slug, to the first free "supervisor-user[-N]".
Outcome<std::string> move_off_reserved_slug(const sqlite::Connection& connection, const ReservedSlugTable& table,
                                            std::string_view id, std::string_view time) {
  std::string candidate;
  // The first try carries no number and the next one starts at 2. With supervisor-user and
  // supervisor-user-2 both taken, n reaches 3 and the row becomes supervisor-user-3. The loop ends
  // only on a free slug or a database error.
  for (int n = 1;; ++n) {
    candidate = n == 1 ? std::string("supervisor-user") : fmt::format("supervisor-user-{}", n);
    auto taken = TESSELLAR_TRY(connection.prepare(table.slug_taken_sql));
    TESSELLAR_TRY(taken.bind(1, candidate));
    auto row = TESSELLAR_TRY(taken.step());
    if (!row) break;
  }
  // Only the slug and updated_at change. The row keeps its id, so assignments that refer to it by
  // id still hold.
  auto rename = TESSELLAR_TRY(connection.prepare(table.rename_sql));
  TESSELLAR_TRY(rename.run_with(candidate, time, id));
  return candidate;
}

Outcome<void> write_if_missing(const std::filesystem::path& path, std::string_view content) {
  // Anything standing at the path counts, a directory or a dangling link included: it is never written through.
  std::error_code ec;
  (void)std::filesystem::symlink_status(path, ec);
  // symlink_status examines a link itself instead of its target, which is why a dangling link
  // counts as present. Only when this lookup reports an error does the write go ahead. Content
  // already at the path is not compared, so a file edited by the agent or a user survives later
  // starts.
  if (!ec) return {};
  auto written = platform::atomic_write_file(path, content);
  if (!written) return core::with_context(written.error(), fmt::format("Unable to write {}", path.string()));
  return {};
}

// The slug shown here is the sanitised one passed by bootstrap_agent_files_in, so the file agrees
// with the directory name even when the caller's slug differed.
std::string identity_file(std::string_view name, std::string_view slug) {
  return fmt::format("# Identity\n\n- Name: {}\n- Slug: {}\n- Role: Persistent Tessellar agent\n", name, slug);
}

// These starting texts are written only where the file is missing. Changing them affects new
// agents and deleted files, not the files existing agents already have.
constexpr std::string_view soul_file =
    "# Soul\n\n- Voice: calm, direct, operational\n- Values: clarity, continuity, correctness\n"
    "- Collaboration: preserve context, avoid needless restarts\n";
constexpr std::string_view memory_file = "# Memory\n\n## Long-Term Memory\n\n";
constexpr std::string_view tools_file = "# Tools\n\n- Add durable operational notes here.\n";

// The text is a fmt format string whose single {} takes the name. A literal brace added to it must
// be doubled, or fmt treats it as a placeholder.
std::string agents_file(std::string_view name) {
  return fmt::format(
      "# Tessellar Agent Context\n"
      "\n"
      "You are {}, a persistent Tessellar agent.\n"
      "\n"
      "## What Tessellar Is\n"
      "- Tessellar is the project tessellation system.\n"
      "- It tracks tasks, workflows, lanes, sessions, agents, roles, permissions, comments, attachments, and runtime "
      "state.\n"
      "- A **task** is a tracked unit of work.\n"
      "- A **workflow** is the process attached to a task.\n"
      "- A **lane** is the current step of a workflow and defines who owns the work plus what happens on success or "
      "failure.\n"
      "- A **session** is the runtime conversation used by a worker.\n"
      "\n"
      "## How to Operate\n"
      "- Keep Tessellar state accurate as you work.\n"
      "- Refresh context before making decisions when things may have changed.\n"
      "- Leave durable comments when important findings, blockers, or handoff details should be preserved.\n"
      "- Use explicit task-lane transitions when work is finished, failed, or blocked.\n"
      "- Prefer concrete tool-driven action over vague summaries.\n"
      "\n"
      "## Files\n"
      "- IDENTITY.md\n"
      "- SOUL.md\n"
      "- MEMORY.md\n"
      "- TOOLS.md\n"
      "- memory/YYYY-MM-DD.md\n"
      "\n"
      "Read and maintain these files as your persistent context.\n",
      name);
}

// The agent's memory directory for a slug.
std::filesystem::path agent_dir(const std::filesystem::path& root, std::string_view slug) {
  // Both the creation of the files and the move of a displaced agent's directory build their paths
  // here, so they apply the same sanitising and agree on where an agent lives.
  return root / "agents" / sanitize_slug(slug);
}

// ---- the two rows ---------------------------------------------------------------------------------------------

constexpr std::string_view policy_by_id_sql = "SELECT id, system FROM policies WHERE id = ?1 LIMIT 1";
constexpr std::string_view policy_by_slug_sql = "SELECT id, system FROM policies WHERE slug = ?1 LIMIT 1";
constexpr std::string_view agent_by_id_sql = "SELECT id, system FROM agents WHERE id = ?1 LIMIT 1";
constexpr std::string_view agent_by_slug_sql = "SELECT id, system FROM agents WHERE slug = ?1 LIMIT 1";

// Which existing row becomes the supervisor: the row with the fixed id, else a built-in row under the reserved slug
// (an older supervisor under another id). A user's row under the reserved slug is never taken over.
Outcome<std::optional<std::string>> choose_supervisor_row(const sqlite::Connection& connection,
                                                          std::string_view by_id_sql, std::string_view fixed_id,
                                                          std::string_view by_slug_sql) {
  // The fixed id is looked up first and wins whatever its slug or system flag says, so a
  // supervisor row whose slug was changed is still repaired in place. An empty result tells the
  // writers to insert a new row. It also covers a user's row under the reserved slug, which
  // clear_reserved_slug then has to move.
  auto by_id = TESSELLAR_TRY(find_row(connection, by_id_sql, fixed_id));
  if (by_id) return by_id->id;
  auto by_slug = TESSELLAR_TRY(find_row(connection, by_slug_sql, supervisor_slug));
  if (by_slug && by_slug->system) return by_slug->id;
  return std::nullopt;
}

// Any row other than `keep_id` under the reserved slug is moved off it. The new slug, when one was moved.
Outcome<std::optional<std::pair<std::string, std::string>>> clear_reserved_slug(
    const sqlite::Connection& connection, std::string_view by_slug_sql, const ReservedSlugTable& table,
    const std::optional<std::string>& keep_id, std::string_view time) {
  // Must run after choose_supervisor_row, whose result is keep_id, and before the supervisor row
  // is written, so that the slug is free by then. The system flag is not consulted: if the
  // fixed-id row exists under another slug and an older built-in row holds the reserved one, that
  // older row is renamed as well. With no keep_id, whichever row is found is moved.
  auto holder = TESSELLAR_TRY(find_row(connection, by_slug_sql, supervisor_slug));
  if (!holder || (keep_id && holder->id == *keep_id)) return std::nullopt;
  auto moved = TESSELLAR_TRY(move_off_reserved_slug(connection, table, holder->id, time));
  return std::pair{holder->id, std::move(moved)};
}

// Takes one of three paths: insert when nothing was found, a plain update when the row already has
// the fixed id, and otherwise an update that also changes the id. After success the policy is
// always stored under supervisor_policy_id, which lets the caller read it back by that constant.
Outcome<void> write_supervisor_policy(const sqlite::Connection& connection, const std::optional<std::string>& found,
                                      std::string_view permissions, std::string_view time) {
  if (!found) {
    auto insert = connection.prepare(
        "INSERT INTO policies (id, slug, name, description, permissions, system, immutable, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, 1, 1, ?6, ?6)");
    if (!insert) return core::with_context(insert.error(), "Unable to create supervisor policy");
    // The time is bound once as ?6 and fills both created_at and updated_at. The update statement
    // leaves created_at out, so a repaired policy keeps its original creation time.
    auto ran = insert->run_with(supervisor_policy_id, supervisor_slug, supervisor_policy_name,
                                supervisor_policy_description, permissions, time);
    if (!ran) return core::with_context(ran.error(), "Unable to create supervisor policy");
    return {};
  }
  constexpr std::string_view update_sql =
      "UPDATE policies SET id = ?1, slug = ?2, name = ?3, description = ?4, permissions = ?5, system = 1, "
      "immutable = 1, updated_at = ?6 WHERE id = ?7";
  auto fail = [](const auto& error) { return core::with_context(error, "Unable to update supervisor policy"); };
  // With the id unchanged, no assignment needs to follow, and the single statement is atomic by
  // itself, so no explicit transaction is opened.
  if (*found == supervisor_policy_id) {
    auto update = connection.prepare(update_sql);
    if (!update) return fail(update.error());
    auto ran = update->run_with(supervisor_policy_id, supervisor_slug, supervisor_policy_name,
                                supervisor_policy_description, permissions, time, *found);
    if (!ran) return fail(ran.error());
    return {};
  }
  // An older supervisor policy under another id: its id changes, and every assignment that names it moves with it
  // in the same transaction, so a policy that is already assigned never blocks the start.
  auto transaction = sqlite::Transaction::begin(connection);
  if (!transaction) return fail(transaction.error());
  if (auto deferred = connection.execute("PRAGMA defer_foreign_keys = ON"); !deferred) return fail(deferred.error());
  auto update = connection.prepare(update_sql);
  if (!update) return fail(update.error());
  // The new id cannot collide with another policy: choose_supervisor_row returns a row with a
  // different id only after finding none with the fixed one. *found still holds the old id and
  // selects the row here and the assignments below.
  if (auto ran = update->run_with(supervisor_policy_id, supervisor_slug, supervisor_policy_name,
                                  supervisor_policy_description, permissions, time, *found);
      !ran) {
    return fail(ran.error());
  }
  // In both statements ?1 is the new id and ?2 the old one. Another table that refers to policies
  // by id would need its own statement here, or its rows would keep naming an id that no longer
  // exists.
  for (std::string_view sql : {"UPDATE agent_policy_assignments SET policy_id = ?1 WHERE policy_id = ?2",
                               "UPDATE role_policy_assignments SET policy_id = ?1 WHERE policy_id = ?2"}) {
    auto move = connection.prepare(sql);
    if (!move) return fail(move.error());
    if (auto ran = move->run_with(supervisor_policy_id, *found); !ran) return fail(ran.error());
  }
  // The deferred foreign key checks run at this point, so a leftover reference to the old id
  // surfaces as a failed commit and not at the statement that caused it.
  if (auto committed = transaction->commit(); !committed) return fail(committed.error());
  return {};
}

// Returns the id actually in use, which callers must take instead of assuming supervisor_agent_id:
// an older supervisor found by slug keeps its own id, unlike the policy, whose id is rewritten.
Outcome<std::string> write_supervisor_agent(const sqlite::Connection& connection,
                                            const std::optional<std::string>& found,
                                            std::string_view direct_permissions, std::string_view time) {
  if (found) {
    // Resets what defines the supervisor: it loses any role, gets the given direct permissions and
    // is unarchived. Provider, model and thinking level are not in the list, so choices made for
    // them survive the restart.
    auto update = connection.prepare(
        "UPDATE agents SET slug = ?1, name = ?2, description = ?3, system_prompt = ?4, role_id = NULL, "
        "direct_permissions = ?5, system = 1, immutable = 1, archived = 0, updated_at = ?6 WHERE id = ?7");
    if (!update) return core::with_context(update.error(), "Unable to update supervisor agent");
    auto ran = update->run_with(supervisor_slug, supervisor_agent_name, supervisor_agent_description, supervisor_prompt,
                                direct_permissions, time, *found);
    if (!ran) return core::with_context(ran.error(), "Unable to update supervisor agent");
    return *found;
  }
  // Provider, model and role start as NULL. Columns not named here, such as scope, project_id and
  // compaction_window, take the defaults of the table.
  auto insert = connection.prepare(
      "INSERT INTO agents (id, slug, name, description, system_prompt, provider, model, role_id, thinking_level, "
      "direct_permissions, system, immutable, archived, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, NULL, NULL, NULL, ?6, ?7, 1, 1, 0, ?8, ?8)");
  if (!insert) return core::with_context(insert.error(), "Unable to create supervisor agent");
  auto ran = insert->run_with(supervisor_agent_id, supervisor_slug, supervisor_agent_name, supervisor_agent_description,
                              supervisor_prompt, supervisor_thinking_level, direct_permissions, time);
  if (!ran) return core::with_context(ran.error(), "Unable to create supervisor agent");
  return std::string(supervisor_agent_id);
}

}  // namespace

// ---- access-control operations --------------------------------------------------------------------------------

std::vector<std::string> normalize_string_list(std::vector<std::string> values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (auto& value : values) {
    // The trimmed view points into value, so it is copied into out while value is still alive.
    // Values made only of white space become empty and are dropped.
    const std::string_view trimmed = trim_ascii_white_space(value);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  // std::unique removes only neighbouring repeats, so the sort has to come first. For " b", "a",
  // "b" and "", trimming leaves b, a, b, sorting gives a, b, b, and the result is a, b.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Equal sets of values give identical text whatever their order or repeats: "b", "a", "b" becomes
// ["a","b"], and an empty list becomes [], which decode_string_list reads back as an empty list.
Outcome<std::string> encode_string_list(std::vector<std::string> values) {
  std::string text = "[";
  bool first = true;
  for (const auto& value : normalize_string_list(std::move(values))) {
    if (!first) text += ',';
    first = false;
    json::append_quoted(text, value);
  }
  text += ']';
  return text;
}

namespace {

using Policy = records::PolicyDefinition;

// Split into head and tail so that one definition serves rows both with and without the
// permissions column, which sits between the two parts.
constexpr json::FieldList policy_head{
    records::column("id", &Policy::id),
    records::column("slug", &Policy::slug),
    records::column("name", &Policy::name),
    records::column("description", &Policy::description),
};
constexpr json::FieldList policy_tail{
    records::column("system", &Policy::system),
    records::column("immutable", &Policy::immutable),
    records::column("created_at", &Policy::created_at),
    records::column("updated_at", &Policy::updated_at),
};
constexpr auto policy_row = json::concat(policy_head, policy_tail);
// Puts permissions fifth, after the four head columns. It is marked as the reader's own because
// its JSON text needs decoding, which a plain member mapping does not do. The SELECT text and the
// column lookup in find_stored_policy both come from this list, so they stay in step when a column
// is added.
constexpr auto stored_policy_row = json::concat(policy_head, json::FieldList{records::own("permissions")}, policy_tail);

using Agent = records::AgentDefinition;

// The direct permissions are decoded by the reader; the policy ids come from their own table.
constexpr json::FieldList agent_row{
    records::column("id", &Agent::id),
    records::column("slug", &Agent::slug),
    records::column("name", &Agent::name),
    records::column("description", &Agent::description),
    records::column("system_prompt", &Agent::system_prompt),
    records::column("provider", &Agent::provider),
    records::column("model", &Agent::model),
    records::column("role_id", &Agent::role_id),
    records::column("scope", &Agent::scope),
    records::column("project_id", &Agent::project_id),
    records::column("thinking_level", &Agent::thinking_level),
    records::column("compaction_window", &Agent::compaction_window),
    records::own("direct_permissions"),
    records::column("system", &Agent::system),
    records::column("immutable", &Agent::immutable),
    records::column("archived", &Agent::archived),
    records::column("created_at", &Agent::created_at),
    records::column("updated_at", &Agent::updated_at),
};

}  // namespace

// The flag must match the SELECT behind the row, since the permissions column lies between
// description and system. Even when it is true, the permissions text is left for the caller to
// fetch, as find_stored_policy does.
Outcome<records::PolicyDefinition> read_policy_row(const sqlite::Statement& row, bool with_permissions) {
  records::PolicyDefinition policy;
  TESSELLAR_TRY(with_permissions ? records::read_checked_columns(row, stored_policy_row, policy)
                                 : records::read_checked_columns(row, policy_row, policy));
  return policy;
}

// A missing policy is a success holding an empty optional, so each caller decides whether that is
// an error. The permissions come back undecoded, and a NULL column stays distinct from text.
Outcome<std::optional<StoredPolicy>> find_stored_policy(const sqlite::Connection& connection,
                                                        std::string_view policy_id) {
  auto fail = [&](const auto& error) {
    return core::with_context(error, fmt::format("Unable to query policy {}", policy_id));
  };
  auto statement =
      connection.prepare(fmt::format("SELECT {} FROM policies WHERE id = ?1", records::select_list<stored_policy_row>));
  if (!statement) return fail(statement.error());
  if (auto bound = statement->bind(1, policy_id); !bound) return fail(bound.error());
  auto row = statement->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<StoredPolicy>();
  auto policy = read_policy_row(*statement, true);
  if (!policy) return fail(policy.error().text);
  auto permissions = statement->get_optional_text(records::column_at(stored_policy_row, "permissions"));
  if (!permissions) return fail(permissions.error());
  return std::optional<StoredPolicy>(StoredPolicy{std::move(*policy), std::move(*permissions)});
}

// Turns the empty result of find_stored_policy into a not_found failure, which callers can tell
// apart from a failed query. A NULL permissions column is decoded as blank text, so it ends in an
// error instead of a policy that seems to grant nothing.
Outcome<records::PolicyDefinition> get_policy(const sqlite::Connection& connection, std::string_view policy_id) {
  auto stored = TESSELLAR_TRY(find_stored_policy(connection, policy_id));
  if (!stored) return failure(FailureCode::not_found, fmt::format("Policy {} was not found", policy_id));
  auto permissions = decode_string_list(stored->permissions.value_or(std::string()));
  if (!permissions) {
    return core::with_context(permissions.error(), fmt::format("Unable to query policy {}", policy_id));
  }
  stored->policy.permissions = std::move(*permissions);
  // The explicit move matters because a member of a local object is not moved implicitly on
  // return; without it the whole policy would be copied.
  return std::move(stored->policy);
}

// Builds the agent from two queries: its own row, then its assignments. Malformed direct
// permissions fail the whole read before the agent is filled, so a caller never receives an agent
// with silently missing permissions. An agent without assignments is valid and gets an empty
// policy_ids.
Outcome<records::AgentDefinition> get_agent(const sqlite::Connection& connection, std::string_view agent_id) {
  auto fail = [&](const auto& error) {
    return core::with_context(error, fmt::format("Unable to query agent {}", agent_id));
  };
  auto statement =
      connection.prepare(fmt::format("SELECT {} FROM agents WHERE id = ?1", records::select_list<agent_row>));
  if (!statement) return fail(statement.error());
  if (auto bound = statement->bind(1, agent_id); !bound) return fail(bound.error());
  auto row = statement->step();
  if (!row) return fail(row.error());
  if (!*row) return failure(FailureCode::not_found, fmt::format("Agent {} was not found", agent_id));
  auto direct = decode_string_list(statement->column_text(records::column_at(agent_row, "direct_permissions")));
  if (!direct) return fail(direct.error().text);
  records::AgentDefinition agent;
  records::read_columns(*statement, agent_row, agent);
  agent.direct_permissions = std::move(*direct);

  auto policies =
      connection.prepare("SELECT policy_id FROM agent_policy_assignments WHERE agent_id = ?1 ORDER BY policy_id");
  if (!policies) return fail(policies.error());
  if (auto bound = policies->bind(1, agent_id); !bound) return fail(bound.error());
  for (;;) {
    auto next = policies->step();
    if (!next) return fail(next.error());
    if (!*next) break;
    agent.policy_ids.push_back(policies->column_text(0));
  }
  return agent;
}

// Deletes the owner's assignments and then inserts the new ones, so an empty list simply clears
// them. No transaction is opened here; the statements run in whatever the caller has open on the
// connection.
Outcome<void> sync_assignment_policy_ids(const sqlite::Connection& connection, PolicyAssignmentTable table,
                                         std::string_view owner_id, std::vector<std::string> policy_ids,
                                         std::string_view time) {
  const auto names = names_of(table);
  auto clear = connection.prepare(names.clear_sql);
  // A failed run is folded into the same variable as a failed prepare, so the single check below
  // reports both with one message.
  if (clear) {
    if (auto ran = clear->run_with(owner_id); !ran) clear = std::unexpected(ran.error());
  }
  if (!clear) {
    return core::with_context(clear.error(),
                              fmt::format("Unable to clear {} assignments for {}", names.table, owner_id));
  }
  auto insert = connection.prepare(names.insert_sql);
  if (!insert)
    return core::with_context(insert.error(), fmt::format("Unable to prepare {} assignment insert", names.table));
  // Normalising also prevents repeated inserts: "p2", " p1" and "p2" lead to two rows, p1 and p2.
  for (const auto& policy_id : normalize_string_list(std::move(policy_ids))) {
    // SQLite requires a statement that has been run to be reset before new values can be bound, so
    // the one prepared insert is reset on each pass.
    insert->reset();
    if (auto ran = insert->run_with(owner_id, policy_id, time); !ran) {
      return core::with_context(ran.error(),
                                fmt::format("Unable to assign policy in {} for {}", names.table, owner_id));
    }
  }
  return {};
}

Outcome<records::AgentMemoryInfo> bootstrap_agent_files(std::string_view agent_id, std::string_view slug,
                                                        std::string_view name) {
  auto root = TESSELLAR_TRY(default_tessellar_root());
  return bootstrap_agent_files_in(root, agent_id, slug, name);
}

// May be repeated for the same agent: existing directories are accepted and existing files are
// left alone, so a run that stopped halfway is completed by the next one. The returned slug is the
// sanitised one, and agent_id is only passed through to the result.
Outcome<records::AgentMemoryInfo> bootstrap_agent_files_in(const std::filesystem::path& root, std::string_view agent_id,
                                                           std::string_view slug, std::string_view name) {
  const std::string clean_slug = sanitize_slug(slug);
  const auto dir = agent_dir(root, slug);
  const auto daily = dir / "memory";
  records::AgentMemoryInfo info{
      .agent_id = std::string(agent_id),
      .slug = clean_slug,
      .root_dir = dir.string(),
      .agents_path = (dir / "AGENTS.md").string(),
      .identity_path = (dir / "IDENTITY.md").string(),
      .soul_path = (dir / "SOUL.md").string(),
      .memory_path = (dir / "MEMORY.md").string(),
      .tools_path = (dir / "TOOLS.md").string(),
      .daily_memory_dir = daily.string(),
  };
  std::error_code ec;
  // Creating the memory folder also creates the agent's directory above it, which the five files
  // need. That is why this comes before any write.
  std::filesystem::create_directories(daily, ec);
  if (ec)
    return core::failure(fmt::format("Unable to create agent memory directory {}: {}", daily.string(), ec.message()));
  const std::pair<std::filesystem::path, std::string> files[] = {
      {dir / "IDENTITY.md", identity_file(name, clean_slug)},
      {dir / "SOUL.md", std::string(soul_file)},
      {dir / "MEMORY.md", std::string(memory_file)},
      {dir / "TOOLS.md", std::string(tools_file)},
      {dir / "AGENTS.md", agents_file(name)},
  };
  for (const auto& [path, content] : files) {
    TESSELLAR_TRY(write_if_missing(path, content));
  }
  return info;
}

// The update does not tell one process from another, so it belongs at start-up before any agent
// runs; a run in progress would be marked idle too. Having no running rows is a success that
// changes nothing.
Outcome<void> reconcile_agent_runtime_states(const sqlite::Connection& connection) {
  auto statement = connection.prepare(
      "UPDATE agent_runtime_states SET status = 'idle', current_queue_entry_id = NULL, updated_at = ?1 "
      "WHERE status = 'running'");
  if (statement) {
    if (auto ran = statement->run_with(now_iso()); ran)
      return {};
    else
      statement = std::unexpected(ran.error());
  }
  return core::with_context(statement.error(), "Unable to reconcile agent runtime states");
}

// ---- the bootstrap --------------------------------------------------------------------------------------------

Outcome<SystemAuthorizationState> ensure_system_authorization_state(const sqlite::Connection& connection) {
  SystemAuthorizationState state;
  const std::string start_time = now_iso();
  auto permissions = TESSELLAR_TRY(encode_string_list({std::string(records::full_access_permission)}));

  // The order is choose, clear, write. Choosing after the clear would miss an older built-in
  // supervisor, as it is recognised by the very slug the clear would have taken from it.
  auto policy_row = choose_supervisor_row(connection, policy_by_id_sql, supervisor_policy_id, policy_by_slug_sql);
  if (!policy_row) return core::with_context(policy_row.error(), "Unable to query supervisor policy");
  // A user's policy under the reserved slug would hand "*" to everyone it is assigned to: it keeps its id and its
  // assignments under another slug instead.
  auto moved_policy = clear_reserved_slug(connection, policy_by_slug_sql, policies_slugs, *policy_row, start_time);
  if (!moved_policy) return core::with_context(moved_policy.error(), "Unable to update supervisor policy");
  if (*moved_policy) {
    state.notices.push_back(fmt::format("Policy {} held the reserved slug supervisor and was renamed to {}",
                                        (*moved_policy)->first, (*moved_policy)->second));
  }
  TESSELLAR_TRY(write_supervisor_policy(connection, *policy_row, permissions, start_time));
  // Read back from the database instead of assembled in memory, so the returned state is what was
  // stored, including the original created_at.
  auto policy = TESSELLAR_TRY(get_policy(connection, supervisor_policy_id));

  const std::string agent_time = now_iso();
  // The supervisor has no direct permissions of its own. The stored text is [], and its authority
  // comes through the assigned policy.
  auto direct_permissions = TESSELLAR_TRY(encode_string_list({}));
  auto agent_row = choose_supervisor_row(connection, agent_by_id_sql, supervisor_agent_id, agent_by_slug_sql);
  if (!agent_row) return core::with_context(agent_row.error(), "Unable to query supervisor agent");
  // A user's agent under the reserved slug is never made the supervisor (it would be given "*"): it moves to another
  // slug, and its memory directory with it, so the supervisor does not inherit its files.
  auto moved_agent = clear_reserved_slug(connection, agent_by_slug_sql, agents_slugs, *agent_row, agent_time);
  if (!moved_agent) return core::with_context(moved_agent.error(), "Unable to update supervisor agent");
  if (*moved_agent) {
    std::string notice = fmt::format("Agent {} held the reserved slug supervisor and was renamed to {}",
                                     (*moved_agent)->first, (*moved_agent)->second);
    if (auto root = default_tessellar_root(); root) {
      const auto from = agent_dir(*root, supervisor_slug);
      const auto to = agent_dir(*root, (*moved_agent)->second);
      std::error_code ec;
      // The directory has to move before bootstrap_agent_files runs below, since that call would
      // otherwise find the displaced agent's files under the supervisor's slug and keep them. An
      // existing target is never renamed over. A failed rename does not stop the start and is
      // added to the notice.
      if (std::filesystem::exists(from, ec) && !std::filesystem::exists(to, ec)) {
        std::filesystem::rename(from, to, ec);
        if (ec) notice += fmt::format("; its files stay in {}: {}", from.string(), ec.message());
      }
    }
    state.notices.push_back(std::move(notice));
  }
  auto agent_id = TESSELLAR_TRY(write_supervisor_agent(connection, *agent_row, direct_permissions, agent_time));

  // Replaces whatever the supervisor held, so extra policies assigned to it since the last start
  // are dropped. It runs before get_agent so that the agent read back lists this policy, and it
  // uses policy.id before policy is moved into the state.
  TESSELLAR_TRY(
      sync_assignment_policy_ids(connection, PolicyAssignmentTable::agent, agent_id, {policy.id}, agent_time));
  auto agent = TESSELLAR_TRY(get_agent(connection, agent_id));
  TESSELLAR_TRY(bootstrap_agent_files(agent.id, agent.slug, agent.name));
  state.policy = std::move(policy);
  state.agent = std::move(agent);
  return state;
}

}  // namespace tessellar::core
