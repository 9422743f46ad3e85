/*
 * Holds the SQLite schema as SQL text: a CREATE TABLE for each table and the indexes made along
 * with it, gathered in `all_tables`. schema_batch strings them into one script, which can run
 * again on an existing database because its statements say IF NOT EXISTS. For the same reason an
 * edit to a CREATE TABLE does not reach a table that is already there. Further columns and indexes
 * stand in added_columns and migration_index_list, handed out by the accessors at the end. The
 * `_at` columns are TEXT, so sorting by them needs one sortable time format from all writers.
 */
#include "core/schema.hpp"

#include <array>
#include <stdexcept>

namespace tessellar::core::schema {

namespace {

// ---- projects, configuration, agents, roles, policies, workflows, domain events ----

constexpr std::string_view projects_sql = R"(CREATE TABLE IF NOT EXISTS projects (
  id TEXT PRIMARY KEY,
  slug TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  description TEXT,
  task_prefix TEXT NOT NULL,
  default_repository_id TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))";

// One row per key, holding the version last applied; applying a key again has to update its row,
// as a second insert would break the primary key.
constexpr std::string_view installation_bootstrap_state_sql =
    R"(CREATE TABLE IF NOT EXISTS installation_bootstrap_state (
  key TEXT PRIMARY KEY,
  version INTEGER NOT NULL,
  applied_at TEXT NOT NULL
))";

// The `mode` column is not in this text but in added_columns, so a query that names it needs that
// column added first. Deleting a project deletes its repositories, and with them the rows that
// cascade from a repository, such as those of task_repositories.
constexpr std::string_view repositories_sql = R"(CREATE TABLE IF NOT EXISTS repositories (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  slug TEXT NOT NULL,
  name TEXT NOT NULL,
  local_path TEXT,
  remote_url TEXT,
  default_branch TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  FOREIGN KEY (project_id) REFERENCES projects(id) ON DELETE CASCADE
))";
// A slug is unique within its project only: two projects may each have a repository `web`, one
// project may not have two. The second index gives a project's repositories with the latest change
// first.
constexpr std::array repositories_indexes{
    Index{"idx_repositories_project_slug",
          "CREATE UNIQUE INDEX IF NOT EXISTS idx_repositories_project_slug ON repositories(project_id, slug)"},
    Index{"idx_repositories_project_updated",
          "CREATE INDEX IF NOT EXISTS idx_repositories_project_updated ON repositories(project_id, updated_at DESC)"},
};

// The slug is not UNIQUE here, unlike that of projects, policies and workflows: idx_agents_slug in
// migration_index_list sees to that. role_id and project_id have no foreign key, so deleting the
// role or project leaves the old id in the row. An agent inserted without a scope is 'global'.
constexpr std::string_view agents_sql = R"(CREATE TABLE IF NOT EXISTS agents (
  id TEXT PRIMARY KEY,
  slug TEXT NOT NULL,
  name TEXT NOT NULL,
  description TEXT,
  system_prompt TEXT,
  provider TEXT,
  model TEXT,
  role_id TEXT,
  scope TEXT NOT NULL DEFAULT 'global',
  project_id TEXT,
  thinking_level TEXT NOT NULL DEFAULT 'off',
  compaction_window TEXT,
  direct_permissions TEXT NOT NULL DEFAULT '[]',
  system INTEGER NOT NULL DEFAULT 0,
  immutable INTEGER NOT NULL DEFAULT 0,
  archived INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))";

// As with agents, the unique slug comes from a migration index, idx_roles_slug; the batch alone
// would take two roles with one slug. Deleting a role also deletes its policy assignments,
// instances and queue entries, while a session that names it keeps its row with role_id nulled.
constexpr std::string_view roles_sql = R"(CREATE TABLE IF NOT EXISTS roles (
  id TEXT PRIMARY KEY,
  slug TEXT NOT NULL,
  name TEXT NOT NULL,
  description TEXT,
  system_prompt TEXT,
  provider TEXT,
  model TEXT,
  thinking_level TEXT NOT NULL DEFAULT 'off',
  capacity INTEGER NOT NULL DEFAULT 1,
  compaction_window TEXT,
  direct_permissions TEXT NOT NULL DEFAULT '[]',
  archived INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))";

// `permissions` is a JSON array kept as text, so SQLite does not check what is in it. `system` and
// `immutable` are plain flags: the table does not refuse a change to such a row, so a writer has
// to look at them first.
constexpr std::string_view policies_sql = R"(CREATE TABLE IF NOT EXISTS policies (
  id TEXT PRIMARY KEY,
  slug TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  description TEXT,
  permissions TEXT NOT NULL DEFAULT '[]',
  system INTEGER NOT NULL DEFAULT 0,
  immutable INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))";

// The pair is the key, so a role holds a policy at most once and a second insert fails unless the
// statement handles the conflict. Deleting the role or the policy removes the assignment and
// leaves the other side alone.
constexpr std::string_view role_policy_assignments_sql = R"(CREATE TABLE IF NOT EXISTS role_policy_assignments (
  role_id TEXT NOT NULL,
  policy_id TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (role_id, policy_id),
  FOREIGN KEY (role_id) REFERENCES roles(id) ON DELETE CASCADE,
  FOREIGN KEY (policy_id) REFERENCES policies(id) ON DELETE CASCADE
))";
// The primary key starts with role_id and is no help in a search by policy alone. This index is,
// and it also spares a scan of the table when a policy is deleted and its assignments go with it.
constexpr std::array role_policy_assignments_indexes{
    Index{"idx_role_policy_assignments_policy_id",
          "CREATE INDEX IF NOT EXISTS idx_role_policy_assignments_policy_id ON role_policy_assignments(policy_id)"},
};

// The same shape as role_policy_assignments, for agents. The two tables know nothing of each
// other: an agent can hold a policy here while its role holds it too, and removing one leaves the
// other.
constexpr std::string_view agent_policy_assignments_sql = R"(CREATE TABLE IF NOT EXISTS agent_policy_assignments (
  agent_id TEXT NOT NULL,
  policy_id TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (agent_id, policy_id),
  FOREIGN KEY (agent_id) REFERENCES agents(id) ON DELETE CASCADE,
  FOREIGN KEY (policy_id) REFERENCES policies(id) ON DELETE CASCADE
))";
// Leads with the policy for the same reason as the index on role_policy_assignments: the primary
// key can only be searched from agent_id on.
constexpr std::array agent_policy_assignments_indexes{
    Index{"idx_agent_policy_assignments_policy_id",
          "CREATE INDEX IF NOT EXISTS idx_agent_policy_assignments_policy_id ON agent_policy_assignments(policy_id)"},
};

// One state per agent and project, so an agent that works in three projects has three rows.
// main_session_id and current_queue_entry_id have no foreign key: they can outlast the session or
// entry they name, and a reader must allow for a row that is gone.
constexpr std::string_view agent_runtime_states_sql = R"(CREATE TABLE IF NOT EXISTS agent_runtime_states (
  project_id TEXT NOT NULL,
  agent_id TEXT NOT NULL,
  status TEXT NOT NULL,
  main_session_id TEXT,
  runtime_cwd TEXT,
  current_queue_entry_id TEXT,
  last_dispatch_at TEXT,
  last_error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (project_id, agent_id),
  FOREIGN KEY (agent_id) REFERENCES agents(id) ON DELETE CASCADE
))";
// The primary key covers a search by project; this one covers a search by status over all
// projects, latest change first.
constexpr std::array agent_runtime_states_indexes{
    Index{"idx_agent_runtime_status",
          "CREATE INDEX IF NOT EXISTS idx_agent_runtime_status ON agent_runtime_states(status, updated_at DESC)"},
};

// The CHECK keeps the table to a single row for the whole installation: an insert with another id
// fails, so later writes must update or upsert row 1. Until the first write there is no row at
// all, which a reader has to take as nothing set.
constexpr std::string_view source_control_settings_sql = R"(CREATE TABLE IF NOT EXISTS source_control_settings (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  git_user_name_template TEXT,
  git_email_template TEXT,
  updated_at TEXT
))";

// At most one row per project, keyed by the project's own id, so a project without a row has no
// settings stored. The git templates have the same column names as in source_control_settings and
// may be null here. Automatic dispatch is 1 in a row that does not give it.
constexpr std::string_view project_runtime_settings_sql = R"(CREATE TABLE IF NOT EXISTS project_runtime_settings (
  project_id TEXT PRIMARY KEY,
  task_session_context_template TEXT,
  auto_dispatch_on_blocker_completion INTEGER NOT NULL DEFAULT 1,
  git_user_name_template TEXT,
  git_email_template TEXT,
  updated_at TEXT,
  FOREIGN KEY (project_id) REFERENCES projects(id) ON DELETE CASCADE
))";

// Tells about a project's secrets but has no column for their values; has_stored_value is a flag
// that SQLite cannot compare with what is really stored. A key occurs once per project, so storing
// it again means updating the row. Deleting the project deletes these rows.
constexpr std::string_view project_secret_metadata_sql = R"(CREATE TABLE IF NOT EXISTS project_secret_metadata (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  secret_key TEXT NOT NULL,
  description TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  last_rotated_at TEXT NOT NULL,
  has_stored_value INTEGER NOT NULL DEFAULT 1,
  UNIQUE (project_id, secret_key),
  FOREIGN KEY (project_id) REFERENCES projects(id) ON DELETE CASCADE
))";
// Serves a look-up by project and key, and also by project alone, since project_id comes first.
constexpr std::array project_secret_metadata_indexes{
    Index{"idx_project_secret_metadata_project_key",
          "CREATE INDEX IF NOT EXISTS idx_project_secret_metadata_project_key ON project_secret_metadata(project_id, "
          "secret_key)"},
};

// Archiving sets a flag and keeps the row, so what points to the workflow stays intact. A real
// delete reaches further: its lanes go, and tasks, schedules and sessions keep their rows but get
// a null workflow_id.
constexpr std::string_view workflows_sql = R"(CREATE TABLE IF NOT EXISTS workflows (
  id TEXT PRIMARY KEY,
  slug TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  description TEXT,
  archived INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))";

// The key is the pair of workflow and lane id, so one lane id may occur in two workflows and a
// lane must be looked up together with its workflow. The composite foreign keys of sessions point
// to this pair and need it to be unique. The target lane columns have no foreign key, so a deleted
// lane can still be named as a target. A transition whose type is not given is 'end'.
constexpr std::string_view workflow_lanes_sql = R"(CREATE TABLE IF NOT EXISTS workflow_lanes (
  id TEXT NOT NULL,
  workflow_id TEXT NOT NULL,
  lane_key TEXT NOT NULL,
  name TEXT NOT NULL,
  description TEXT,
  lane_order INTEGER NOT NULL,
  assigned_entity_type TEXT NOT NULL,
  assigned_entity_id TEXT,
  entry_prompt_template TEXT,
  use_separate_worktree INTEGER NOT NULL DEFAULT 0,
  require_user_approval_on_success INTEGER NOT NULL DEFAULT 0,
  needs_work_target_lane_id TEXT,
  success_transition_type TEXT NOT NULL DEFAULT 'end',
  success_target_lane_id TEXT,
  failure_transition_type TEXT NOT NULL DEFAULT 'end',
  failure_target_lane_id TEXT,
  user_intervention_target_lane_id TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (workflow_id, id),
  FOREIGN KEY (workflow_id) REFERENCES workflows(id) ON DELETE CASCADE
))";
// Lane keys and positions are both unique within a workflow. SQLite checks this row by row: to
// swap the lanes at 1 and 2, moving the first to 2 fails while the other still stands there, so a
// reorder has to pass through a free number or write the lanes anew.
constexpr std::array workflow_lanes_indexes{
    Index{"idx_workflow_lanes_workflow_key",
          "CREATE UNIQUE INDEX IF NOT EXISTS idx_workflow_lanes_workflow_key ON workflow_lanes(workflow_id, lane_key)"},
    Index{"idx_workflow_lanes_workflow_order",
          "CREATE UNIQUE INDEX IF NOT EXISTS idx_workflow_lanes_workflow_order ON workflow_lanes(workflow_id, "
          "lane_order)"},
};

// AUTOINCREMENT keeps a sequence from ever being given twice, also after the newest rows were
// deleted. The cursors in task_schedule_event_cursors depend on it: with a cursor at 40 and event
// 40 deleted, a plain integer key could give 40 to the next event, and the schedule would pass
// over it. `id` is a second unique name for the event.
constexpr std::string_view domain_events_sql = R"(CREATE TABLE IF NOT EXISTS domain_events (
  sequence INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  project_id TEXT,
  topic TEXT NOT NULL,
  entity_type TEXT NOT NULL,
  entity_id TEXT,
  payload_json TEXT NOT NULL,
  created_at TEXT NOT NULL
))";
// They end in the sequence, so with the leading columns fixed the events come in log order without
// a sort, and a reader can go on from the sequence it knows. A read by topic over all projects
// needs the second index, because the first leads with project_id.
constexpr std::array domain_events_indexes{
    Index{"idx_domain_events_project_topic",
          "CREATE INDEX IF NOT EXISTS idx_domain_events_project_topic ON domain_events(project_id, topic, sequence "
          "ASC)"},
    Index{"idx_domain_events_topic",
          "CREATE INDEX IF NOT EXISTS idx_domain_events_topic ON domain_events(topic, sequence ASC)"},
    // A task's detail reads its own latest events; without it every detail scans the whole log.
    Index{"idx_domain_events_entity",
          "CREATE INDEX IF NOT EXISTS idx_domain_events_entity ON domain_events(entity_type, entity_id, sequence ASC)"},
};

// ---- tasks, schedules and lane work ----

constexpr std::string_view tasks_sql = R"(CREATE TABLE IF NOT EXISTS tasks (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  sequence_number INTEGER NOT NULL,
  number TEXT NOT NULL,
  title TEXT NOT NULL,
  description TEXT,
  task_type TEXT NOT NULL,
  status TEXT NOT NULL,
  priority TEXT NOT NULL,
  workflow_id TEXT,
  current_lane_id TEXT,
  assignee_type TEXT NOT NULL,
  assignee_id TEXT,
  repository_id TEXT,
  parent_task_id TEXT,
  whip_max_attempts INTEGER NOT NULL DEFAULT 10,
  auto_blocked_by_dependencies INTEGER NOT NULL DEFAULT 0,
  archived INTEGER NOT NULL DEFAULT 0,
  source_schedule_id TEXT,
  source_schedule_occurrence_id TEXT,
  completed_at TEXT,
  worktree_cleanup_due_at TEXT,
  worktree_cleanup_completed_at TEXT,
  worktree_cleanup_last_error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  comment_count INTEGER NOT NULL DEFAULT 0,
  unread_comment_count INTEGER NOT NULL DEFAULT 0,
  lane_run_count INTEGER NOT NULL DEFAULT 0,
  child_count INTEGER NOT NULL DEFAULT 0,
  completed_child_count INTEGER NOT NULL DEFAULT 0,
  in_progress_child_count INTEGER NOT NULL DEFAULT 0,
  open_child_count INTEGER NOT NULL DEFAULT 0,
  blocked_by_count INTEGER NOT NULL DEFAULT 0,
  blocking_count INTEGER NOT NULL DEFAULT 0,
  open_blocker_count INTEGER NOT NULL DEFAULT 0,
  attachment_count INTEGER NOT NULL DEFAULT 0,
  FOREIGN KEY (workflow_id) REFERENCES workflows(id) ON DELETE SET NULL,
  FOREIGN KEY (parent_task_id) REFERENCES tasks(id) ON DELETE SET NULL
))";
// Both unique indexes count per project, so if two writers work out the same next number, the
// second insert fails and no number is doubled; another project may use the same sequence. The
// index on the parent finds a task's children, also when a deleted parent has to be nulled in
// them.
constexpr std::array tasks_indexes{
    Index{"idx_tasks_project_sequence",
          "CREATE UNIQUE INDEX IF NOT EXISTS idx_tasks_project_sequence ON tasks(project_id, sequence_number)"},
    Index{"idx_tasks_project_number",
          "CREATE UNIQUE INDEX IF NOT EXISTS idx_tasks_project_number ON tasks(project_id, number)"},
    Index{"idx_tasks_updated_at", "CREATE INDEX IF NOT EXISTS idx_tasks_updated_at ON tasks(updated_at DESC)"},
    Index{"idx_tasks_parent", "CREATE INDEX IF NOT EXISTS idx_tasks_parent ON tasks(parent_task_id)"},
    // The dispatcher finds the tasks standing in a worker's lane without reading the board.
    Index{"idx_tasks_lane_status",
          "CREATE INDEX IF NOT EXISTS idx_tasks_lane_status ON tasks(workflow_id, current_lane_id, status)"},
};

// The last task number handed out in each project, so that a number is never given twice.
constexpr std::string_view task_number_counters_sql = R"(CREATE TABLE IF NOT EXISTS task_number_counters (
  project_id TEXT PRIMARY KEY,
  last_sequence_number INTEGER NOT NULL,
  updated_at TEXT NOT NULL,
  FOREIGN KEY (project_id) REFERENCES projects(id) ON DELETE CASCADE
))";

// The workspaces of deleted tasks that still wait for their clean-up; the task's row is gone, so they are kept here.
constexpr std::string_view deleted_task_workspace_cleanups_sql =
    R"(CREATE TABLE IF NOT EXISTS deleted_task_workspace_cleanups (
  task_id TEXT NOT NULL,
  workspace_root TEXT NOT NULL,
  project_id TEXT NOT NULL,
  due_at TEXT NOT NULL,
  last_error TEXT,
  created_at TEXT NOT NULL,
  PRIMARY KEY (task_id, workspace_root),
  FOREIGN KEY (project_id) REFERENCES projects(id) ON DELETE CASCADE
))";
// A search for entries due by a given time reads just those rows, earliest first, however many
// wait for later.
constexpr std::array deleted_task_workspace_cleanups_indexes{
    Index{"idx_deleted_task_workspace_cleanups_due",
          "CREATE INDEX IF NOT EXISTS idx_deleted_task_workspace_cleanups_due ON "
          "deleted_task_workspace_cleanups(due_at)"},
};

// Tags have no table of their own: a tag exists as long as some task carries it, and renaming one
// means changing all its rows. The key keeps a task from having a tag twice, but the comparison
// minds case, so `UI` and `ui` are two tags.
constexpr std::string_view task_tags_sql = R"(CREATE TABLE IF NOT EXISTS task_tags (
  task_id TEXT NOT NULL,
  tag TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (task_id, tag),
  FOREIGN KEY (task_id) REFERENCES tasks(id) ON DELETE CASCADE
))";
// The primary key turned round, tag first. It holds both columns a search for the tasks of a tag
// needs, so SQLite can answer from the index without reading the table.
constexpr std::array task_tags_indexes{
    Index{"idx_task_tags_tag_task_id",
          "CREATE INDEX IF NOT EXISTS idx_task_tags_tag_task_id ON task_tags(tag, task_id)"},
};

// A reply names its parent, and deleting a comment deletes the replies below it at any depth. The
// columns that tie a comment to a place in a file may be null, for a comment on the task as a
// whole. Deleting the repository nulls repository_id only; path and selected text stay readable.
// anchor_kind and anchor_payload_json come from added_columns. This schema has no triggers, so
// whoever adds or deletes comments must also keep tasks.comment_count right.
constexpr std::string_view task_comments_sql = R"(CREATE TABLE IF NOT EXISTS task_comments (
  id TEXT PRIMARY KEY,
  task_id TEXT NOT NULL,
  parent_comment_id TEXT,
  author TEXT NOT NULL,
  origin_type TEXT NOT NULL DEFAULT 'user',
  origin_id TEXT,
  message TEXT NOT NULL,
  interrupt_agent INTEGER NOT NULL DEFAULT 0,
  repository_id TEXT,
  relative_path TEXT,
  line_start INTEGER,
  line_end INTEGER,
  column_start INTEGER,
  column_end INTEGER,
  selected_text TEXT,
  anchor_commit_hash TEXT,
  anchor_has_uncommitted_changes INTEGER,
  diff_anchor_json TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  FOREIGN KEY (task_id) REFERENCES tasks(id) ON DELETE CASCADE,
  FOREIGN KEY (parent_comment_id) REFERENCES task_comments(id) ON DELETE CASCADE,
  FOREIGN KEY (repository_id) REFERENCES repositories(id) ON DELETE SET NULL
))";
// A task's comments, oldest first. The indexes by parent comment and by place in a file are in
// migration_index_list.
constexpr std::array task_comments_indexes{
    Index{"idx_task_comments_task_id",
          "CREATE INDEX IF NOT EXISTS idx_task_comments_task_id ON task_comments(task_id, created_at ASC)"},
};

// Notes that a session has read a comment. The key is the comment with the session, not with the
// worker: a worker that goes on in a new session starts there without receipts. A receipt goes
// with its comment, its task or its lane assignment; session_id has no foreign key, so it may name
// a session that is gone.
constexpr std::string_view task_comment_receipts_sql = R"(CREATE TABLE IF NOT EXISTS task_comment_receipts (
  comment_id TEXT NOT NULL,
  task_id TEXT NOT NULL,
  assignment_id TEXT NOT NULL,
  worker_type TEXT NOT NULL,
  worker_id TEXT,
  role_instance_id TEXT,
  session_id TEXT NOT NULL,
  read_at TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (comment_id, session_id),
  FOREIGN KEY (comment_id) REFERENCES task_comments(id) ON DELETE CASCADE,
  FOREIGN KEY (task_id) REFERENCES tasks(id) ON DELETE CASCADE,
  FOREIGN KEY (assignment_id) REFERENCES task_lane_assignments(id) ON DELETE CASCADE
))";
// The primary key starts with comment_id, so a search by task or by assignment needs these.
// Deleting an assignment cascades to this table and would scan all of it without the second index.
constexpr std::array task_comment_receipts_indexes{
    Index{
        "idx_task_comment_receipts_task_id",
        "CREATE INDEX IF NOT EXISTS idx_task_comment_receipts_task_id ON task_comment_receipts(task_id, read_at ASC)"},
    Index{"idx_task_comment_receipts_assignment_id",
          "CREATE INDEX IF NOT EXISTS idx_task_comment_receipts_assignment_id ON task_comment_receipts(assignment_id, "
          "read_at ASC)"},
};

// The same for a user: one row per comment and user, so reading a comment again has to update the
// row. No assignment is involved, so these receipts stay when a lane assignment is deleted and the
// worker receipts go.
constexpr std::string_view task_comment_user_receipts_sql = R"(CREATE TABLE IF NOT EXISTS task_comment_user_receipts (
  comment_id TEXT NOT NULL,
  task_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  read_at TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (comment_id, user_id),
  FOREIGN KEY (comment_id) REFERENCES task_comments(id) ON DELETE CASCADE,
  FOREIGN KEY (task_id) REFERENCES tasks(id) ON DELETE CASCADE
))";
// Finds what one user has read in one task; a search by task alone can use it too, one by user
// alone cannot.
constexpr std::array task_comment_user_receipts_indexes{
    Index{"idx_task_comment_user_receipts_task_user",
          "CREATE INDEX IF NOT EXISTS idx_task_comment_user_receipts_task_user ON task_comment_user_receipts(task_id, "
          "user_id, read_at ASC)"},
};

// task_id is UNIQUE, so a task has one browser session at most and opening another must reuse or
// replace the row. URL, title and ready state may be null, so the row can be written before a page
// has loaded.
constexpr std::string_view task_browser_sessions_sql = R"(CREATE TABLE IF NOT EXISTS task_browser_sessions (
  id TEXT PRIMARY KEY,
  task_id TEXT NOT NULL UNIQUE,
  window_label TEXT NOT NULL,
  current_url TEXT,
  page_title TEXT,
  inspect_mode INTEGER NOT NULL DEFAULT 0,
  dom_revision INTEGER NOT NULL DEFAULT 0,
  last_mutation_at TEXT,
  last_ready_state TEXT,
  last_selected_anchor_json TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  FOREIGN KEY (task_id) REFERENCES tasks(id) ON DELETE CASCADE
))";
constexpr std::array task_browser_sessions_indexes{
    Index{"idx_task_browser_sessions_task_id",
          "CREATE INDEX IF NOT EXISTS idx_task_browser_sessions_task_id ON task_browser_sessions(task_id, updated_at "
          "DESC)"},
};

// An edge from the task that blocks to the task that waits. The table takes `A blocks B` next to
// `B blocks A`, and a task that blocks itself, so a cycle has to be caught before the insert. The
// lane columns are optional and have no foreign key: blocker_lane_order stays as written when the
// lanes are reordered. Deleting either task removes the edge; the blocker counts in `tasks` are
// not changed by that.
constexpr std::string_view task_dependencies_sql = R"(CREATE TABLE IF NOT EXISTS task_dependencies (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  blocker_task_id TEXT NOT NULL,
  blocked_task_id TEXT NOT NULL,
  blocker_workflow_id TEXT,
  blocker_lane_id TEXT,
  blocker_lane_order INTEGER,
  created_at TEXT NOT NULL,
  FOREIGN KEY (blocker_task_id) REFERENCES tasks(id) ON DELETE CASCADE,
  FOREIGN KEY (blocked_task_id) REFERENCES tasks(id) ON DELETE CASCADE
))";
// Unique for the ordered pair: `A blocks B` can be stored once, whichever lane it names, so
// another lane means updating the edge. The other two follow the edges in either direction, and
// serve the cascade when a task is deleted.
constexpr std::array task_dependencies_indexes{
    Index{"idx_task_dependencies_unique_edge",
          "CREATE UNIQUE INDEX IF NOT EXISTS idx_task_dependencies_unique_edge ON task_dependencies(project_id, "
          "blocker_task_id, blocked_task_id)"},
    Index{"idx_task_dependencies_blocker",
          "CREATE INDEX IF NOT EXISTS idx_task_dependencies_blocker ON task_dependencies(blocker_task_id)"},
    Index{"idx_task_dependencies_blocked",
          "CREATE INDEX IF NOT EXISTS idx_task_dependencies_blocked ON task_dependencies(blocked_task_id)"},
};

// The row describes a file that lies outside the database at stored_path. Deleting the task
// removes the row and not the file, so the paths have to be read before the delete.
constexpr std::string_view task_attachments_sql = R"(CREATE TABLE IF NOT EXISTS task_attachments (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  task_id TEXT NOT NULL,
  file_name TEXT NOT NULL,
  media_type TEXT NOT NULL,
  byte_size INTEGER NOT NULL,
  stored_path TEXT NOT NULL,
  caption TEXT,
  created_at TEXT NOT NULL,
  FOREIGN KEY (task_id) REFERENCES tasks(id) ON DELETE CASCADE
))";
// A task's attachments in the order they were added; the cascade from a deleted task uses it as
// well.
constexpr std::array task_attachments_indexes{
    Index{"idx_task_attachments_task_id",
          "CREATE INDEX IF NOT EXISTS idx_task_attachments_task_id ON task_attachments(task_id, created_at ASC)"},
};

constexpr std::string_view task_todos_sql = R"(CREATE TABLE IF NOT EXISTS task_todos (
  id TEXT PRIMARY KEY,
  task_id TEXT NOT NULL,
  lane_id TEXT NOT NULL,
  description TEXT NOT NULL,
  completed INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  FOREIGN KEY (task_id) REFERENCES tasks(id) ON DELETE CASCADE
))";
constexpr std::array task_todos_indexes{
    Index{"idx_task_todos_task_id",
          "CREATE INDEX IF NOT EXISTS idx_task_todos_task_id ON task_todos(task_id, created_at ASC)"},
    Index{"idx_task_todos_task_lane_completed",
          "CREATE INDEX IF NOT EXISTS idx_task_todos_task_lane_completed ON task_todos(task_id, lane_id, completed, "
          "created_at ASC)"},
};

// Links a task to any number of repositories. tasks.repository_id is a separate column that these
// rows do not change. Deleting a repository removes the link here and leaves the task.
constexpr std::string_view task_repositories_sql = R"(CREATE TABLE IF NOT EXISTS task_repositories (
  task_id TEXT NOT NULL,
  repository_id TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (task_id, repository_id),
  FOREIGN KEY (task_id) REFERENCES tasks(id) ON DELETE CASCADE,
  FOREIGN KEY (repository_id) REFERENCES repositories(id) ON DELETE CASCADE
))";
// The repositories of a task in the order they were linked, which the primary key, sorted by
// repository id, does not give.
constexpr std::array task_repositories_indexes{
    Index{"idx_task_repositories_task_id",
          "CREATE INDEX IF NOT EXISTS idx_task_repositories_task_id ON task_repositories(task_id, created_at ASC)"},
};

// The path is relative to the repository, so a reference stays right when the repository's
// local_path changes. Here a deleted repository takes the rows with it, where task_comments only
// nulls the id. The is_default flag comes from added_columns.
constexpr std::string_view task_file_references_sql = R"(CREATE TABLE IF NOT EXISTS task_file_references (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  task_id TEXT NOT NULL,
  repository_id TEXT NOT NULL,
  relative_path TEXT NOT NULL,
  created_at TEXT NOT NULL,
  FOREIGN KEY (task_id) REFERENCES tasks(id) ON DELETE CASCADE,
  FOREIGN KEY (repository_id) REFERENCES repositories(id) ON DELETE CASCADE
))";
// A file can be referenced once per task and repository; the same path in two repositories makes
// two references. The paths are compared as text, so `a/b` and `./a/b` count as different and need
// one spelling before the insert.
constexpr std::array task_file_references_indexes{
    Index{"idx_task_file_references_unique",
          "CREATE UNIQUE INDEX IF NOT EXISTS idx_task_file_references_unique ON task_file_references(task_id, "
          "repository_id, relative_path)"},
    Index{"idx_task_file_references_task_id",
          "CREATE INDEX IF NOT EXISTS idx_task_file_references_task_id ON task_file_references(task_id, created_at "
          "ASC)"},
};

// The trigger is split: its type is a column, so that it can be searched, and its details are JSON
// that SQLite does not read. The blueprint of the tasks to make is JSON as well. A null
// next_fire_at is for a schedule with no time planned. last_materialized_task_id has no foreign
// key and may name a task deleted since. A firing that overlaps an earlier one falls under 'skip'
// unless the row says otherwise.
constexpr std::string_view task_schedules_sql = R"(CREATE TABLE IF NOT EXISTS task_schedules (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  title TEXT NOT NULL,
  description TEXT,
  task_type TEXT NOT NULL,
  priority TEXT NOT NULL,
  workflow_id TEXT,
  task_blueprint_json TEXT NOT NULL,
  trigger_type TEXT NOT NULL,
  trigger_json TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  one_shot INTEGER NOT NULL DEFAULT 0,
  overlap_policy TEXT NOT NULL DEFAULT 'skip',
  next_fire_at TEXT,
  last_fired_at TEXT,
  last_materialized_task_id TEXT,
  last_error TEXT,
  consumed_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  FOREIGN KEY (workflow_id) REFERENCES workflows(id) ON DELETE SET NULL
))";
// The column order of the second matters: a search for due schedules can fix type, enabled and
// consumed_at and then range over next_fire_at. SQLite makes no use of index columns behind a
// range, so next_fire_at has to come last.
constexpr std::array task_schedules_indexes{
    Index{
        "idx_task_schedules_project_updated",
        "CREATE INDEX IF NOT EXISTS idx_task_schedules_project_updated ON task_schedules(project_id, updated_at DESC)"},
    Index{"idx_task_schedules_due",
          "CREATE INDEX IF NOT EXISTS idx_task_schedules_due ON task_schedules(trigger_type, enabled, consumed_at, "
          "next_fire_at ASC)"},
};

// One firing of a schedule with its result, so that a failed one leaves its error behind too.
// scheduled_at and event_id may both be null, as a firing can come from a time or from an event.
// task_id has no foreign key: the record stays when its task is deleted.
constexpr std::string_view task_schedule_occurrences_sql = R"(CREATE TABLE IF NOT EXISTS task_schedule_occurrences (
  id TEXT PRIMARY KEY,
  schedule_id TEXT NOT NULL,
  occurrence_key TEXT NOT NULL,
  scheduled_at TEXT,
  event_id TEXT,
  status TEXT NOT NULL,
  task_id TEXT,
  error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  FOREIGN KEY (schedule_id) REFERENCES task_schedules(id) ON DELETE CASCADE
))";
// The unique key keeps a firing from being recorded twice: when two passes insert the same
// occurrence_key for one schedule, the second insert fails. That spares a second task as long as
// the row is written before the task or in one transaction with it.
constexpr std::array task_schedule_occurrences_indexes{
    Index{"idx_task_schedule_occurrences_unique",
          "CREATE UNIQUE INDEX IF NOT EXISTS idx_task_schedule_occurrences_unique ON task_schedule_occurrences("
          "schedule_id, occurrence_key)"},
    Index{"idx_task_schedule_occurrences_schedule_created",
          "CREATE INDEX IF NOT EXISTS idx_task_schedule_occurrences_schedule_created ON task_schedule_occurrences("
          "schedule_id, created_at DESC)"},
};

// How far an event schedule has read the domain events, by sequence: a failed event keeps it from moving past.
constexpr std::string_view task_schedule_event_cursors_sql = R"(CREATE TABLE IF NOT EXISTS task_schedule_event_cursors (
  schedule_id TEXT PRIMARY KEY,
  last_event_sequence INTEGER NOT NULL,
  updated_at TEXT NOT NULL,
  FOREIGN KEY (schedule_id) REFERENCES task_schedules(id) ON DELETE CASCADE
))";

// A worker of a role. It names its queue entry in current_queue_entry_id, and the entry names it
// in assigned_instance_id; only the latter is a foreign key, so SQLite does not keep the two in
// agreement and both have to be written together.
constexpr std::string_view role_instances_sql = R"(CREATE TABLE IF NOT EXISTS role_instances (
  id TEXT PRIMARY KEY,
  role_id TEXT NOT NULL,
  display_name TEXT NOT NULL,
  status TEXT NOT NULL,
  current_queue_entry_id TEXT,
  session_id TEXT,
  worktree_path TEXT,
  last_heartbeat_at TEXT,
  last_error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  FOREIGN KEY (role_id) REFERENCES roles(id) ON DELETE CASCADE
))";
// SQLite makes no index for a foreign key by itself. This one finds a role's instances and keeps
// the cascade of a deleted role from scanning the table.
constexpr std::array role_instances_indexes{
    Index{"idx_role_instances_role_id",
          "CREATE INDEX IF NOT EXISTS idx_role_instances_role_id ON role_instances(role_id)"},
};

// assigned_instance_id is null while no instance has the entry. Deleting the instance nulls it
// again but leaves the status as it was, which has to be set anew if the entry is to be taken by
// another. The source columns have no foreign key, so an entry stays when its task is deleted.
constexpr std::string_view role_queue_entries_sql = R"(CREATE TABLE IF NOT EXISTS role_queue_entries (
  id TEXT PRIMARY KEY,
  role_id TEXT NOT NULL,
  status TEXT NOT NULL,
  source_type TEXT NOT NULL,
  source_task_id TEXT,
  source_workflow_id TEXT,
  source_lane_id TEXT,
  title TEXT NOT NULL,
  summary TEXT,
  entry_prompt TEXT,
  assigned_instance_id TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  started_at TEXT,
  completed_at TEXT,
  FOREIGN KEY (role_id) REFERENCES roles(id) ON DELETE CASCADE,
  FOREIGN KEY (assigned_instance_id) REFERENCES role_instances(id) ON DELETE SET NULL
))";
// One column each: for a query by role and status SQLite will as a rule use one of them and test
// the other condition on the rows it finds.
constexpr std::array role_queue_entries_indexes{
    Index{"idx_role_queue_entries_role_id",
          "CREATE INDEX IF NOT EXISTS idx_role_queue_entries_role_id ON role_queue_entries(role_id)"},
    Index{"idx_role_queue_entries_status",
          "CREATE INDEX IF NOT EXISTS idx_role_queue_entries_status ON role_queue_entries(status)"},
};

// Work waiting for an agent, queued per project. Session, run and dispatch time may be null, so an
// entry can be stored before it is sent anywhere. Deleting the agent empties its queue; deleting
// the source task leaves the entry in place.
constexpr std::string_view agent_queue_entries_sql = R"(CREATE TABLE IF NOT EXISTS agent_queue_entries (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  agent_id TEXT NOT NULL,
  status TEXT NOT NULL,
  source_type TEXT NOT NULL,
  source_task_id TEXT,
  source_workflow_id TEXT,
  source_lane_id TEXT,
  delivery_mode TEXT NOT NULL,
  title TEXT NOT NULL,
  message TEXT NOT NULL,
  session_id TEXT,
  run_id TEXT,
  dispatched_at TEXT,
  completed_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  FOREIGN KEY (agent_id) REFERENCES agents(id) ON DELETE CASCADE
))";
// With project, agent and status fixed, the first gives the entries oldest first, so the head of a
// queue is the first row read. The second does the same for one status over all agents, and the
// third leads from a session back to its entries.
constexpr std::array agent_queue_entries_indexes{
    Index{
        "idx_agent_queue_agent_status",
        "CREATE INDEX IF NOT EXISTS idx_agent_queue_agent_status ON agent_queue_entries(project_id, agent_id, status, "
        "created_at ASC)"},
    Index{"idx_agent_queue_status",
          "CREATE INDEX IF NOT EXISTS idx_agent_queue_status ON agent_queue_entries(status, created_at ASC)"},
    Index{"idx_agent_queue_session",
          "CREATE INDEX IF NOT EXISTS idx_agent_queue_session ON agent_queue_entries(session_id)"},
};

// One row for each time a task is given to a worker in a lane. The table does not limit a task to
// one open assignment, so a writer has to check for one first. Deleting an assignment also deletes
// the comment receipts and mailbox deliveries that name it, while sessions stay and lose the id.
// Queue entry, instance and session are plain ids without a foreign key. The two whip counters are
// separate columns and start at 0.
constexpr std::string_view task_lane_assignments_sql = R"(CREATE TABLE IF NOT EXISTS task_lane_assignments (
  id TEXT PRIMARY KEY,
  task_id TEXT NOT NULL,
  workflow_id TEXT NOT NULL,
  lane_id TEXT NOT NULL,
  worker_type TEXT NOT NULL,
  worker_id TEXT,
  status TEXT NOT NULL,
  session_id TEXT,
  runtime_cwd TEXT,
  role_queue_entry_id TEXT,
  role_instance_id TEXT,
  prompt TEXT,
  pending_outcome TEXT,
  completion_summary TEXT,
  completion_notes TEXT,
  whip_count INTEGER NOT NULL DEFAULT 0,
  unanswered_whip_count INTEGER NOT NULL DEFAULT 0,
  last_whip_at TEXT,
  started_at TEXT NOT NULL,
  completed_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  FOREIGN KEY (task_id) REFERENCES tasks(id) ON DELETE CASCADE
))";
// With task and status fixed, the latest change comes first in the first index. The one on
// session_id is not unique, so a look-up by session has to expect several rows and choose among
// them.
constexpr std::array task_lane_assignments_indexes{
    Index{"idx_task_lane_assignments_task_id",
          "CREATE INDEX IF NOT EXISTS idx_task_lane_assignments_task_id ON task_lane_assignments(task_id, status, "
          "updated_at DESC)"},
    Index{"idx_task_lane_assignments_session_id",
          "CREATE INDEX IF NOT EXISTS idx_task_lane_assignments_session_id ON task_lane_assignments(session_id)"},
    // The dispatcher's passes read the open assignments only, however long the lane history grows.
    Index{"idx_task_lane_assignments_status",
          "CREATE INDEX IF NOT EXISTS idx_task_lane_assignments_status ON task_lane_assignments(status, worker_type)"},
};

// The history of a task's passes through its lanes. session_id and result are required here, while
// task_lane_assignments does without a session at first, so a run can be stored only once both are
// known. SQLite does not update tasks.lane_run_count for a new row.
constexpr std::string_view task_lane_runs_sql = R"(CREATE TABLE IF NOT EXISTS task_lane_runs (
  id TEXT PRIMARY KEY,
  task_id TEXT NOT NULL,
  lane_id TEXT NOT NULL,
  session_id TEXT NOT NULL,
  result TEXT NOT NULL,
  summary TEXT,
  notes TEXT,
  started_at TEXT NOT NULL,
  completed_at TEXT,
  FOREIGN KEY (task_id) REFERENCES tasks(id) ON DELETE CASCADE
))";
// The runs in the order they started, so repeated visits to one lane come out in turn.
constexpr std::array task_lane_runs_indexes{
    Index{"idx_task_lane_runs_task_id",
          "CREATE INDEX IF NOT EXISTS idx_task_lane_runs_task_id ON task_lane_runs(task_id, started_at ASC)"},
};

// due_at is the time asked for. After a failed delivery the next try stands in
// worker_reminder_attempts, so both tables decide what is to be delivered now. Deleting a reminder
// deletes its attempts; deleting the task it names does not delete the reminder.
constexpr std::string_view worker_reminders_sql = R"(CREATE TABLE IF NOT EXISTS worker_reminders (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  actor_type TEXT NOT NULL,
  actor_id TEXT NOT NULL,
  session_id TEXT NOT NULL,
  task_id TEXT,
  message TEXT NOT NULL,
  due_at TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))";
// Failed deliveries of a reminder: how many, the next try (back-off) and the last error.
constexpr std::string_view worker_reminder_attempts_sql = R"(CREATE TABLE IF NOT EXISTS worker_reminder_attempts (
  reminder_id TEXT PRIMARY KEY,
  attempt_count INTEGER NOT NULL,
  next_attempt_at TEXT NOT NULL,
  last_error TEXT,
  updated_at TEXT NOT NULL,
  FOREIGN KEY (reminder_id) REFERENCES worker_reminders(id) ON DELETE CASCADE
))";
// The first gives reminders in the order they fall due, those with equal times in the order they
// were made. The second finds those of one worker. The attempts need no index, as their key is the
// reminder's id.
constexpr std::array worker_reminders_indexes{
    Index{"idx_worker_reminders_due_at",
          "CREATE INDEX IF NOT EXISTS idx_worker_reminders_due_at ON worker_reminders(due_at ASC, created_at ASC)"},
    Index{
        "idx_worker_reminders_actor",
        "CREATE INDEX IF NOT EXISTS idx_worker_reminders_actor ON worker_reminders(actor_type, actor_id, due_at ASC)"},
};

// ---- sessions, skills, messaging, remote access, model limits ----

constexpr std::string_view session_list_entries_sql = R"(CREATE TABLE IF NOT EXISTS session_list_entries (
  session_id TEXT PRIMARY KEY,
  dismissed_at TEXT,
  hidden_reason TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))";
// SQLite sorts nulls first, so sessions without a dismissal stand together at the front, followed
// by the dismissed ones, earliest first.
constexpr std::array session_list_entries_indexes{
    Index{"idx_session_list_entries_dismissed_at",
          "CREATE INDEX IF NOT EXISTS idx_session_list_entries_dismissed_at ON session_list_entries(dismissed_at ASC)"},
};

// What is known of a session file. Size and modification time let an indexer tell whether the file
// has changed since last_indexed_at without reading it. The project is named by its slug and
// without a foreign key, so the rows of a renamed or deleted project stay as they are.
constexpr std::string_view session_catalog_sql = R"(CREATE TABLE IF NOT EXISTS session_catalog (
  session_id TEXT PRIMARY KEY,
  project_slug TEXT NOT NULL,
  session_path TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  title TEXT NOT NULL,
  status TEXT NOT NULL,
  file_size INTEGER NOT NULL,
  file_mtime_ms INTEGER NOT NULL,
  last_indexed_at TEXT NOT NULL
))";
// A path belongs to one session: when a file turns up under a new session id, the old row has to
// go first or the insert fails. The other two stay within a project, one for the latest sessions,
// one for a search by path.
constexpr std::array session_catalog_indexes{
    Index{"idx_session_catalog_project_updated",
          "CREATE INDEX IF NOT EXISTS idx_session_catalog_project_updated ON session_catalog(project_slug, updated_at "
          "DESC)"},
    Index{"idx_session_catalog_path",
          "CREATE UNIQUE INDEX IF NOT EXISTS idx_session_catalog_path ON session_catalog(session_path)"},
    Index{"idx_session_catalog_project_path",
          "CREATE INDEX IF NOT EXISTS idx_session_catalog_project_path ON session_catalog(project_slug, session_path)"},
};

// A session outlives what it worked on: its foreign keys are all SET NULL, so deleting a task,
// agent, role or project keeps the row. Workflow and lane form one key, so deleting a lane nulls
// both columns, and likewise for the primary_ pair. SQLite does not check a pair with a null in
// it, so a lane without a workflow is stored unchecked. The links to the older and the newer
// session are independent and have to be written on both rows. The indexes are in
// migration_index_list, apart from those made for the primary key and the unique path.
constexpr std::string_view sessions_sql = R"(CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  project_id TEXT,
  session_path TEXT NOT NULL UNIQUE,
  transcript_path TEXT,
  title TEXT NOT NULL,
  session_kind TEXT NOT NULL,
  session_status TEXT NOT NULL DEFAULT 'active',
  list_visibility TEXT NOT NULL DEFAULT 'active',
  hidden_reason TEXT,
  dismissed_at TEXT,
  first_seen_at TEXT NOT NULL DEFAULT '',
  last_seen_at TEXT NOT NULL DEFAULT '',
  owner_worker_type TEXT,
  owner_worker_id TEXT,
  agent_id TEXT,
  role_id TEXT,
  role_instance_id TEXT,
  task_id TEXT,
  workflow_id TEXT,
  lane_id TEXT,
  assignment_id TEXT,
  primary_task_id TEXT,
  primary_workflow_id TEXT,
  primary_lane_id TEXT,
  primary_assignment_id TEXT,
  worker_type TEXT,
  worker_id TEXT,
  runtime_cwd TEXT,
  transcript_cwd TEXT,
  transcript_exists INTEGER NOT NULL DEFAULT 1,
  file_size INTEGER,
  file_mtime_ms INTEGER,
  last_indexed_at TEXT,
  lifecycle_state TEXT NOT NULL DEFAULT 'active',
  supersedes_session_id TEXT,
  superseded_by_session_id TEXT,
  closed_at TEXT,
  archived_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  FOREIGN KEY (project_id) REFERENCES projects(id) ON DELETE SET NULL,
  FOREIGN KEY (agent_id) REFERENCES agents(id) ON DELETE SET NULL,
  FOREIGN KEY (role_id) REFERENCES roles(id) ON DELETE SET NULL,
  FOREIGN KEY (role_instance_id) REFERENCES role_instances(id) ON DELETE SET NULL,
  FOREIGN KEY (task_id) REFERENCES tasks(id) ON DELETE SET NULL,
  FOREIGN KEY (workflow_id) REFERENCES workflows(id) ON DELETE SET NULL,
  FOREIGN KEY (assignment_id) REFERENCES task_lane_assignments(id) ON DELETE SET NULL,
  FOREIGN KEY (workflow_id, lane_id) REFERENCES workflow_lanes(workflow_id, id) ON DELETE SET NULL,
  FOREIGN KEY (primary_task_id) REFERENCES tasks(id) ON DELETE SET NULL,
  FOREIGN KEY (primary_workflow_id) REFERENCES workflows(id) ON DELETE SET NULL,
  FOREIGN KEY (primary_assignment_id) REFERENCES task_lane_assignments(id) ON DELETE SET NULL,
  FOREIGN KEY (primary_workflow_id, primary_lane_id) REFERENCES workflow_lanes(workflow_id, id) ON DELETE SET NULL,
  FOREIGN KEY (supersedes_session_id) REFERENCES sessions(id) ON DELETE SET NULL,
  FOREIGN KEY (superseded_by_session_id) REFERENCES sessions(id) ON DELETE SET NULL
))";

// One row per session, so a change of model overwrites the former one and no history is kept.
// There is no foreign key to `sessions`, so a row can come before its session is stored and stay
// after it was deleted.
constexpr std::string_view session_model_snapshots_sql = R"(CREATE TABLE IF NOT EXISTS session_model_snapshots (
  session_id TEXT PRIMARY KEY,
  provider TEXT NOT NULL,
  model_id TEXT NOT NULL,
  api TEXT,
  source TEXT NOT NULL,
  updated_at TEXT NOT NULL
))";
// Finds the sessions of a given model, latest first. A model id may occur under two providers, so
// an exact search gives both columns.
constexpr std::array session_model_snapshots_indexes{
    Index{"idx_session_model_snapshots_provider_model",
          "CREATE INDEX IF NOT EXISTS idx_session_model_snapshots_provider_model ON session_model_snapshots(provider, "
          "model_id, updated_at DESC)"},
};

// Remembers what started a run. The channel may be null, for a run that did not come from one.
// Deleting the channel deletes the origin, while deleting the activity entry only nulls that
// column, so the origin still tells the channel.
constexpr std::string_view session_run_origins_sql = R"(CREATE TABLE IF NOT EXISTS session_run_origins (
  run_id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  source_type TEXT NOT NULL,
  channel_id TEXT,
  channel_activity_id TEXT,
  project_id TEXT,
  created_at TEXT NOT NULL,
  FOREIGN KEY (channel_id) REFERENCES channels(id) ON DELETE CASCADE,
  FOREIGN KEY (channel_activity_id) REFERENCES channel_activity(id) ON DELETE SET NULL,
  FOREIGN KEY (project_id) REFERENCES projects(id) ON DELETE SET NULL
))";
// The key finds the origin of one run; this finds the runs of a session, newest first.
constexpr std::array session_run_origins_indexes{
    Index{"idx_session_run_origins_session_id",
          "CREATE INDEX IF NOT EXISTS idx_session_run_origins_session_id ON session_run_origins(session_id, created_at "
          "DESC)"},
};

// Skills of different sources share this table, told apart by source_kind, and the slug may be
// missing. A skill that another one hides names it in shadowed_by_skill_id. Deleting the hiding
// skill nulls that column but leaves status and status_reason as they were, so they have to be
// worked out again.
constexpr std::string_view skills_sql = R"(CREATE TABLE IF NOT EXISTS skills (
  id TEXT PRIMARY KEY,
  slug TEXT,
  name TEXT NOT NULL,
  description TEXT,
  source_kind TEXT NOT NULL,
  source_path TEXT NOT NULL,
  content_path TEXT NOT NULL,
  relative_source_path TEXT,
  archived INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL,
  status_reason TEXT,
  shadowed_by_skill_id TEXT,
  last_seen_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  FOREIGN KEY (shadowed_by_skill_id) REFERENCES skills(id) ON DELETE SET NULL
))";
// The first covers local skills only: a local `review` can stand next to a `review` of another
// kind, but not next to a second local one, and null slugs do not clash. The unique pair of kind
// and path keeps a repeated scan from adding a skill twice. The last finds the skills hidden by a
// given one, also when that one is deleted.
constexpr std::array skills_indexes{
    Index{"idx_skills_local_slug_unique",
          "CREATE UNIQUE INDEX IF NOT EXISTS idx_skills_local_slug_unique ON skills(slug) WHERE source_kind = 'local'"},
    Index{"idx_skills_source_kind_source_path",
          "CREATE UNIQUE INDEX IF NOT EXISTS idx_skills_source_kind_source_path ON skills(source_kind, source_path)"},
    Index{"idx_skills_slug_source_kind",
          "CREATE INDEX IF NOT EXISTS idx_skills_slug_source_kind ON skills(slug, source_kind)"},
    Index{"idx_skills_status_archived",
          "CREATE INDEX IF NOT EXISTS idx_skills_status_archived ON skills(status, archived, updated_at DESC)"},
    Index{"idx_skills_shadowed_by_skill_id",
          "CREATE INDEX IF NOT EXISTS idx_skills_shadowed_by_skill_id ON skills(shadowed_by_skill_id)"},
};

// Says where a skill applies. SQLite does not check that the id columns filled fit the scope_kind,
// so the writer has to. Only skill_id is a foreign key: a binding to a deleted project, role,
// agent or workflow stays until it is removed by hand.
constexpr std::string_view skill_scope_bindings_sql = R"(CREATE TABLE IF NOT EXISTS skill_scope_bindings (
  id TEXT PRIMARY KEY,
  skill_id TEXT NOT NULL,
  scope_kind TEXT NOT NULL,
  project_id TEXT,
  role_id TEXT,
  agent_id TEXT,
  workflow_id TEXT,
  workflow_lane_id TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  FOREIGN KEY (skill_id) REFERENCES skills(id) ON DELETE CASCADE
))";
// SQLite takes two nulls as different in a unique index, so without IFNULL the same binding could
// be stored twice whenever one of its ids is null, and here most are. IFNULL gives all nulls one
// fixed value, and the second insert fails. An upsert has to repeat these very expressions as its
// conflict target. The partial indexes leave out rows without the id; a condition such as `role_id
// = ?1` rules out null and so can use them. The lane index carries the workflow too, as a lane id
// alone is not unique.
constexpr std::array skill_scope_bindings_indexes{
    Index{"idx_skill_scope_bindings_unique_scope",
          "CREATE UNIQUE INDEX IF NOT EXISTS idx_skill_scope_bindings_unique_scope ON skill_scope_bindings(skill_id, "
          "scope_kind, IFNULL(project_id, ''), IFNULL(role_id, ''), IFNULL(agent_id, ''), IFNULL(workflow_id, ''), "
          "IFNULL(workflow_lane_id, ''))"},
    Index{"idx_skill_scope_bindings_skill_id",
          "CREATE INDEX IF NOT EXISTS idx_skill_scope_bindings_skill_id ON skill_scope_bindings(skill_id, scope_kind)"},
    Index{"idx_skill_scope_bindings_project_id",
          "CREATE INDEX IF NOT EXISTS idx_skill_scope_bindings_project_id ON skill_scope_bindings(project_id) WHERE "
          "project_id IS NOT NULL"},
    Index{"idx_skill_scope_bindings_role_id",
          "CREATE INDEX IF NOT EXISTS idx_skill_scope_bindings_role_id ON skill_scope_bindings(role_id) WHERE role_id "
          "IS NOT NULL"},
    Index{"idx_skill_scope_bindings_agent_id",
          "CREATE INDEX IF NOT EXISTS idx_skill_scope_bindings_agent_id ON skill_scope_bindings(agent_id) WHERE "
          "agent_id IS NOT NULL"},
    Index{"idx_skill_scope_bindings_workflow_id",
          "CREATE INDEX IF NOT EXISTS idx_skill_scope_bindings_workflow_id ON skill_scope_bindings(workflow_id) WHERE "
          "workflow_id IS NOT NULL"},
    Index{"idx_skill_scope_bindings_workflow_lane_id",
          "CREATE INDEX IF NOT EXISTS idx_skill_scope_bindings_workflow_lane_id ON skill_scope_bindings("
          "workflow_lane_id, workflow_id) WHERE workflow_lane_id IS NOT NULL"},
};

// The text of a message is stored once, and who gets it stands in mailbox_message_deliveries. The
// sender's id may be null but its label may not, so there is always something to show. Deleting a
// task deletes its messages and through them their deliveries; a message without a task is not
// touched.
constexpr std::string_view mailbox_messages_sql = R"(CREATE TABLE IF NOT EXISTS mailbox_messages (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  task_id TEXT,
  sender_type TEXT NOT NULL,
  sender_id TEXT,
  sender_label TEXT NOT NULL,
  body TEXT NOT NULL,
  priority TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  FOREIGN KEY (task_id) REFERENCES tasks(id) ON DELETE CASCADE
))";
// Newest first within a project or a task. The second also serves the cascade when a task is
// deleted.
constexpr std::array mailbox_messages_indexes{
    Index{
        "idx_mailbox_messages_project_id",
        "CREATE INDEX IF NOT EXISTS idx_mailbox_messages_project_id ON mailbox_messages(project_id, created_at DESC)"},
    Index{"idx_mailbox_messages_task_id",
          "CREATE INDEX IF NOT EXISTS idx_mailbox_messages_task_id ON mailbox_messages(task_id, created_at DESC)"},
};

// Reading, archiving and notifying are kept per recipient, so one recipient's state does not
// change another's. There is no unique key over message and recipient: a repeated insert makes a
// second delivery. A delivery tied to a lane assignment goes with it, while the message stays.
constexpr std::string_view mailbox_message_deliveries_sql = R"(CREATE TABLE IF NOT EXISTS mailbox_message_deliveries (
  id TEXT PRIMARY KEY,
  message_id TEXT NOT NULL,
  recipient_type TEXT NOT NULL,
  recipient_id TEXT,
  recipient_label TEXT NOT NULL,
  assignment_id TEXT,
  read_at TEXT,
  read_session_id TEXT,
  archived_at TEXT,
  last_notified_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  FOREIGN KEY (message_id) REFERENCES mailbox_messages(id) ON DELETE CASCADE,
  FOREIGN KEY (assignment_id) REFERENCES task_lane_assignments(id) ON DELETE CASCADE
))";
// Ascending read_at puts nulls first, so unread deliveries lead, the newest of them in front. A
// recipient without an id must be searched with IS NULL, as `=` does not match a null. The third
// serves the cascade from a deleted message.
constexpr std::array mailbox_message_deliveries_indexes{
    Index{"idx_mailbox_message_deliveries_recipient",
          "CREATE INDEX IF NOT EXISTS idx_mailbox_message_deliveries_recipient ON mailbox_message_deliveries("
          "recipient_type, recipient_id, read_at ASC, created_at DESC)"},
    Index{"idx_mailbox_message_deliveries_assignment",
          "CREATE INDEX IF NOT EXISTS idx_mailbox_message_deliveries_assignment ON mailbox_message_deliveries("
          "assignment_id, read_at ASC, created_at DESC)"},
    Index{
        "idx_mailbox_message_deliveries_message",
        "CREATE INDEX IF NOT EXISTS idx_mailbox_message_deliveries_message ON mailbox_message_deliveries(message_id)"},
};

// The target agent is required, so deleting it deletes the channel and with it the channel's
// secret and activity rows; the default project is optional and only nulled. A channel is off
// until enabled is set. The JSON columns start as an empty object, so a reader can parse them in a
// new row.
constexpr std::string_view channels_sql = R"(CREATE TABLE IF NOT EXISTS channels (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  name TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL,
  target_agent_id TEXT NOT NULL,
  default_project_id TEXT,
  config_json TEXT NOT NULL DEFAULT '{}',
  state_json TEXT NOT NULL DEFAULT '{}',
  last_error TEXT,
  last_activity_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  FOREIGN KEY (default_project_id) REFERENCES projects(id) ON DELETE SET NULL,
  FOREIGN KEY (target_agent_id) REFERENCES agents(id) ON DELETE CASCADE
))";

// Apart from `channels`, so that reading a channel's row does not bring its secret along. At most
// one row per channel, deleted with it; a channel without a row has none stored.
constexpr std::string_view channel_secrets_sql = R"(CREATE TABLE IF NOT EXISTS channel_secrets (
  channel_id TEXT PRIMARY KEY,
  secret_json TEXT NOT NULL DEFAULT '{}',
  updated_at TEXT NOT NULL,
  FOREIGN KEY (channel_id) REFERENCES channels(id) ON DELETE CASCADE
))";

// A log of what came in and went out over a channel, told apart by `direction`. Session, run and
// outside ids may be null, as they need not be known at the insert. idx_channel_activity_update in
// migration_index_list makes update_id unique per channel: if update 7 arrives twice, the second
// insert fails. Both counters start at 0 and have to be raised by the code that sends.
constexpr std::string_view channel_activity_sql = R"(CREATE TABLE IF NOT EXISTS channel_activity (
  id TEXT PRIMARY KEY,
  channel_id TEXT NOT NULL,
  direction TEXT NOT NULL,
  message_kind TEXT NOT NULL,
  external_message_id TEXT,
  chat_id TEXT,
  session_id TEXT,
  run_id TEXT,
  body TEXT NOT NULL,
  status TEXT NOT NULL,
  error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  held_until TEXT,
  unconfirmed_sends INTEGER NOT NULL DEFAULT 0,
  update_id INTEGER,
  confirmed_pieces INTEGER NOT NULL DEFAULT 0,
  FOREIGN KEY (channel_id) REFERENCES channels(id) ON DELETE CASCADE
))";
// The first shows a channel's log, newest entry first. The second runs the other way, so that
// entries waiting in one status come out in the order they were made.
constexpr std::array channel_activity_indexes{
    Index{
        "idx_channel_activity_channel_id",
        "CREATE INDEX IF NOT EXISTS idx_channel_activity_channel_id ON channel_activity(channel_id, created_at DESC)"},
    Index{"idx_channel_activity_status",
          "CREATE INDEX IF NOT EXISTS idx_channel_activity_status ON channel_activity(channel_id, status, created_at "
          "ASC)"},
};

// There is no CHECK as in source_control_settings, so a writer must use one fixed id to stay with
// a single row. Both switches are off in a row that does not set them. The two VAPID keys form a
// pair and have to be replaced together; browser push subscriptions are bound to the public key
// they were made with.
constexpr std::string_view remote_access_settings_sql = R"(CREATE TABLE IF NOT EXISTS remote_access_settings (
  id TEXT PRIMARY KEY,
  enabled INTEGER NOT NULL DEFAULT 0,
  use_tailscale INTEGER NOT NULL DEFAULT 0,
  bind_host TEXT NOT NULL DEFAULT '0.0.0.0',
  port INTEGER NOT NULL DEFAULT 49500,
  vapid_public_key TEXT,
  vapid_private_key TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))";

// Using a code fills consumed_at and keeps the row, so the row alone does not make a code valid:
// consumed_at has to be null and expires_at still ahead.
constexpr std::string_view remote_pairing_codes_sql = R"(CREATE TABLE IF NOT EXISTS remote_pairing_codes (
  id TEXT PRIMARY KEY,
  code_hash TEXT NOT NULL,
  display_code TEXT NOT NULL,
  created_at TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  consumed_at TEXT
))";
// Finds the codes past a given time; consumed_at comes along, so used and unused ones can be told
// apart from the index.
constexpr std::array remote_pairing_codes_indexes{
    Index{"idx_remote_pairing_codes_expires",
          "CREATE INDEX IF NOT EXISTS idx_remote_pairing_codes_expires ON remote_pairing_codes(expires_at ASC, "
          "consumed_at ASC)"},
};

// Revoking fills revoked_at and keeps the device in the table, while deleting the row deletes its
// tokens as well. The number of open connections is not a column:
// RemoteState::with_remote_device_client_counts adds it from the clients in memory.
constexpr std::string_view remote_devices_sql = R"(CREATE TABLE IF NOT EXISTS remote_devices (
  id TEXT PRIMARY KEY,
  label TEXT NOT NULL,
  platform TEXT NOT NULL,
  push_token TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  last_seen_at TEXT,
  revoked_at TEXT
))";
// Nulls sort first, so devices that are not revoked lead, those changed last in front.
constexpr std::array remote_devices_indexes{
    Index{"idx_remote_devices_revoked",
          "CREATE INDEX IF NOT EXISTS idx_remote_devices_revoked ON remote_devices(revoked_at ASC, updated_at DESC)"},
};

// The table has the hash of a token and not the token, so a presented token must be hashed the
// same way to be found. A device can have several tokens, each revoked for itself. Revoking the
// device does not touch its tokens' rows, so a check has to look at revoked_at in both tables.
constexpr std::string_view remote_device_tokens_sql = R"(CREATE TABLE IF NOT EXISTS remote_device_tokens (
  id TEXT PRIMARY KEY,
  device_id TEXT NOT NULL,
  token_hash TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  last_used_at TEXT,
  revoked_at TEXT,
  FOREIGN KEY (device_id) REFERENCES remote_devices(id) ON DELETE CASCADE
))";
// The unique hash leads from a token to one row, and so to one device, without a scan. The second
// lists a device's tokens with those not revoked first.
constexpr std::array remote_device_tokens_indexes{
    Index{"idx_remote_device_tokens_hash",
          "CREATE UNIQUE INDEX IF NOT EXISTS idx_remote_device_tokens_hash ON remote_device_tokens(token_hash)"},
    Index{"idx_remote_device_tokens_device",
          "CREATE INDEX IF NOT EXISTS idx_remote_device_tokens_device ON remote_device_tokens(device_id, revoked_at "
          "ASC, updated_at DESC)"},
};

// Keeps the last result per adapter and scope: each poll overwrites the one before. The raw answer
// and the error may both be null, so a failed poll can be stored as well. next_poll_after is
// required even then, so a writer always has to say when to ask again.
constexpr std::string_view provider_usage_snapshots_sql = R"(CREATE TABLE IF NOT EXISTS provider_usage_snapshots (
  adapter TEXT NOT NULL,
  scope_key TEXT NOT NULL,
  checked_at TEXT NOT NULL,
  status TEXT NOT NULL,
  raw_json TEXT,
  error_message TEXT,
  next_poll_after TEXT NOT NULL,
  PRIMARY KEY (adapter, scope_key)
))";

// One state per model. adapter and scope_key are named like the key of provider_usage_snapshots
// but have no foreign key, and several models may carry the same pair. is_capped, capped_at and
// cleared_at are independent columns, so a change of the flag has to write the matching time as
// well.
constexpr std::string_view model_limit_states_sql = R"(CREATE TABLE IF NOT EXISTS model_limit_states (
  model_key TEXT PRIMARY KEY,
  provider TEXT NOT NULL,
  model_id TEXT NOT NULL,
  api TEXT,
  adapter TEXT NOT NULL,
  scope_key TEXT NOT NULL,
  is_capped INTEGER NOT NULL DEFAULT 0,
  last_checked_at TEXT,
  capped_at TEXT,
  cleared_at TEXT,
  last_error TEXT,
  reason TEXT,
  metrics_json TEXT,
  updated_at TEXT NOT NULL
))";
// Answers by provider and model id whether a model is capped, where the model_key is not at hand;
// is_capped is part of the index, so the row itself need not be read.
constexpr std::array model_limit_states_indexes{
    Index{"idx_model_limit_states_provider_model",
          "CREATE INDEX IF NOT EXISTS idx_model_limit_states_provider_model ON model_limit_states(provider, model_id, "
          "is_capped)"},
};

// For tables without indexes in the batch; the inner loop of schema_batch then adds nothing. Some
// of them, such as agents and sessions, still get indexes from migration_index_list.
constexpr std::span<const Index> none{};

// Batch order.
constexpr std::array<Table, 56> all_tables{
    Table{"projects", projects_sql, none},
    Table{"installation_bootstrap_state", installation_bootstrap_state_sql, none},
    Table{"repositories", repositories_sql, repositories_indexes},
    Table{"agents", agents_sql, none},
    Table{"roles", roles_sql, none},
    Table{"skills", skills_sql, skills_indexes},
    Table{"skill_scope_bindings", skill_scope_bindings_sql, skill_scope_bindings_indexes},
    Table{"policies", policies_sql, none},
    Table{"role_policy_assignments", role_policy_assignments_sql, role_policy_assignments_indexes},
    Table{"agent_policy_assignments", agent_policy_assignments_sql, agent_policy_assignments_indexes},
    Table{"role_instances", role_instances_sql, role_instances_indexes},
    Table{"role_queue_entries", role_queue_entries_sql, role_queue_entries_indexes},
    Table{"agent_runtime_states", agent_runtime_states_sql, agent_runtime_states_indexes},
    Table{"agent_queue_entries", agent_queue_entries_sql, agent_queue_entries_indexes},
    Table{"session_list_entries", session_list_entries_sql, session_list_entries_indexes},
    Table{"session_catalog", session_catalog_sql, session_catalog_indexes},
    Table{"sessions", sessions_sql, none},
    Table{"provider_usage_snapshots", provider_usage_snapshots_sql, none},
    Table{"model_limit_states", model_limit_states_sql, model_limit_states_indexes},
    Table{"session_model_snapshots", session_model_snapshots_sql, session_model_snapshots_indexes},
    Table{"worker_reminders", worker_reminders_sql, worker_reminders_indexes},
    Table{"worker_reminder_attempts", worker_reminder_attempts_sql, none},
    Table{"remote_access_settings", remote_access_settings_sql, none},
    Table{"source_control_settings", source_control_settings_sql, none},
    Table{"project_runtime_settings", project_runtime_settings_sql, none},
    Table{"project_secret_metadata", project_secret_metadata_sql, project_secret_metadata_indexes},
    Table{"remote_pairing_codes", remote_pairing_codes_sql, remote_pairing_codes_indexes},
    Table{"remote_devices", remote_devices_sql, remote_devices_indexes},
    Table{"remote_device_tokens", remote_device_tokens_sql, remote_device_tokens_indexes},
    Table{"tasks", tasks_sql, tasks_indexes},
    Table{"task_number_counters", task_number_counters_sql, none},
    Table{"deleted_task_workspace_cleanups", deleted_task_workspace_cleanups_sql,
          deleted_task_workspace_cleanups_indexes},
    Table{"task_tags", task_tags_sql, task_tags_indexes},
    Table{"task_comments", task_comments_sql, task_comments_indexes},
    Table{"task_comment_receipts", task_comment_receipts_sql, task_comment_receipts_indexes},
    Table{"task_comment_user_receipts", task_comment_user_receipts_sql, task_comment_user_receipts_indexes},
    Table{"task_browser_sessions", task_browser_sessions_sql, task_browser_sessions_indexes},
    Table{"mailbox_messages", mailbox_messages_sql, mailbox_messages_indexes},
    Table{"mailbox_message_deliveries", mailbox_message_deliveries_sql, mailbox_message_deliveries_indexes},
    Table{"channels", channels_sql, none},
    Table{"channel_secrets", channel_secrets_sql, none},
    Table{"channel_activity", channel_activity_sql, channel_activity_indexes},
    Table{"session_run_origins", session_run_origins_sql, session_run_origins_indexes},
    Table{"task_lane_runs", task_lane_runs_sql, task_lane_runs_indexes},
    Table{"task_dependencies", task_dependencies_sql, task_dependencies_indexes},
    Table{"task_attachments", task_attachments_sql, task_attachments_indexes},
    Table{"task_todos", task_todos_sql, task_todos_indexes},
    Table{"task_repositories", task_repositories_sql, task_repositories_indexes},
    Table{"task_file_references", task_file_references_sql, task_file_references_indexes},
    Table{"task_lane_assignments", task_lane_assignments_sql, task_lane_assignments_indexes},
    Table{"workflows", workflows_sql, none},
    Table{"workflow_lanes", workflow_lanes_sql, workflow_lanes_indexes},
    Table{"domain_events", domain_events_sql, domain_events_indexes},
    Table{"task_schedules", task_schedules_sql, task_schedules_indexes},
    Table{"task_schedule_occurrences", task_schedule_occurrences_sql, task_schedule_occurrences_indexes},
    Table{"task_schedule_event_cursors", task_schedule_event_cursors_sql, none},
};

// These columns are missing from the CREATE TABLE texts above, so a new database needs them added
// just as an old one does. SQLite has no IF NOT EXISTS for a column and fails on a duplicate, so
// each must be looked for first. A NOT NULL column can be added only with a default that is not
// null; the rows already there then read it: existing repositories get mode 'existing', existing
// file references is_default 0.
constexpr std::array added_columns{
    AddedColumn{"repositories", "mode", "TEXT NOT NULL DEFAULT 'existing'"},
    AddedColumn{"task_comments", "anchor_kind", "TEXT"},
    AddedColumn{"task_comments", "anchor_payload_json", "TEXT"},
    AddedColumn{"task_file_references", "is_default", "INTEGER NOT NULL DEFAULT 0"},
};

// Indexes that schema_batch leaves out, each with its table. A unique index cannot be built while
// rows clash, so duplicates in an old database make that one statement fail and not the batch.
// UPPER makes task prefixes unique whatever their ASCII case: with `abc` stored, `ABC` is refused.
// The partial indexes skip rows with a null: many sessions may have no transcript_path, but no two
// can share one. Names must stay unique in this list, because migration_index returns the first
// match.
constexpr std::array migration_index_list{
    MigrationIndex{
        "projects",
        {"idx_projects_task_prefix_unique",
         "CREATE UNIQUE INDEX IF NOT EXISTS idx_projects_task_prefix_unique ON projects(UPPER(task_prefix))"}},
    MigrationIndex{"agents", {"idx_agents_slug", "CREATE UNIQUE INDEX IF NOT EXISTS idx_agents_slug ON agents(slug)"}},
    MigrationIndex{"roles", {"idx_roles_slug", "CREATE UNIQUE INDEX IF NOT EXISTS idx_roles_slug ON roles(slug)"}},
    MigrationIndex{"tasks",
                   {"idx_tasks_source_schedule_id",
                    "CREATE INDEX IF NOT EXISTS idx_tasks_source_schedule_id ON tasks(source_schedule_id, created_at "
                    "DESC)"}},
    MigrationIndex{"tasks",
                   {"idx_tasks_worktree_cleanup_due",
                    "CREATE INDEX IF NOT EXISTS idx_tasks_worktree_cleanup_due ON tasks(status, "
                    "worktree_cleanup_completed_at, worktree_cleanup_due_at)"}},
    MigrationIndex{"sessions",
                   {"idx_sessions_transcript_path",
                    "CREATE UNIQUE INDEX IF NOT EXISTS idx_sessions_transcript_path ON sessions(transcript_path) WHERE "
                    "transcript_path IS NOT NULL"}},
    MigrationIndex{
        "sessions",
        {"idx_sessions_project_updated",
         "CREATE INDEX IF NOT EXISTS idx_sessions_project_updated ON sessions(project_id, updated_at DESC)"}},
    MigrationIndex{"sessions",
                   {"idx_sessions_project_visibility",
                    "CREATE INDEX IF NOT EXISTS idx_sessions_project_visibility ON sessions(project_id, "
                    "list_visibility, updated_at DESC)"}},
    MigrationIndex{"sessions",
                   {"idx_sessions_task_updated",
                    "CREATE INDEX IF NOT EXISTS idx_sessions_task_updated ON sessions(task_id, updated_at DESC) WHERE "
                    "task_id IS NOT NULL"}},
    MigrationIndex{
        "sessions",
        {"idx_sessions_primary_task",
         "CREATE INDEX IF NOT EXISTS idx_sessions_primary_task ON sessions(primary_task_id, updated_at DESC) "
         "WHERE primary_task_id IS NOT NULL"}},
    MigrationIndex{"sessions",
                   {"idx_sessions_primary_task_lane",
                    "CREATE INDEX IF NOT EXISTS idx_sessions_primary_task_lane ON sessions(primary_task_id, "
                    "primary_lane_id, list_visibility, updated_at DESC) WHERE primary_task_id IS NOT NULL AND "
                    "primary_lane_id IS NOT NULL"}},
    MigrationIndex{"sessions",
                   {"idx_sessions_assignment",
                    "CREATE INDEX IF NOT EXISTS idx_sessions_assignment ON sessions(assignment_id) WHERE assignment_id "
                    "IS NOT NULL"}},
    MigrationIndex{"sessions",
                   {"idx_sessions_agent",
                    "CREATE INDEX IF NOT EXISTS idx_sessions_agent ON sessions(agent_id, updated_at DESC) WHERE "
                    "agent_id IS NOT NULL"}},
    MigrationIndex{"sessions",
                   {"idx_sessions_agent_main",
                    "CREATE INDEX IF NOT EXISTS idx_sessions_agent_main ON sessions(project_id, agent_id, updated_at "
                    "DESC) WHERE agent_id IS NOT NULL"}},
    MigrationIndex{"sessions",
                   {"idx_sessions_role_instance",
                    "CREATE INDEX IF NOT EXISTS idx_sessions_role_instance ON sessions(role_instance_id, updated_at "
                    "DESC) WHERE role_instance_id IS NOT NULL"}},
    MigrationIndex{"sessions",
                   {"idx_sessions_owner_worker",
                    "CREATE INDEX IF NOT EXISTS idx_sessions_owner_worker ON sessions(owner_worker_type, "
                    "owner_worker_id, updated_at DESC) WHERE owner_worker_type IS NOT NULL AND owner_worker_id IS NOT "
                    "NULL"}},
    MigrationIndex{"sessions",
                   {"idx_sessions_lifecycle_updated",
                    "CREATE INDEX IF NOT EXISTS idx_sessions_lifecycle_updated ON sessions(lifecycle_state, updated_at "
                    "DESC)"}},
    MigrationIndex{"task_comments",
                   {"idx_task_comments_parent_comment_id",
                    "CREATE INDEX IF NOT EXISTS idx_task_comments_parent_comment_id ON task_comments(task_id, "
                    "parent_comment_id, created_at ASC)"}},
    MigrationIndex{"task_comments",
                   {"idx_task_comments_anchor",
                    "CREATE INDEX IF NOT EXISTS idx_task_comments_anchor ON task_comments(task_id, repository_id, "
                    "relative_path, line_start, created_at ASC)"}},
    MigrationIndex{"channel_activity",
                   {"idx_channel_activity_update",
                    "CREATE UNIQUE INDEX IF NOT EXISTS idx_channel_activity_update ON channel_activity(channel_id, "
                    "update_id) WHERE update_id IS NOT NULL"}},
};

}  // namespace

// In the order schema_batch uses. The span looks at a constant of static lifetime, so it stays
// valid for the whole run.
std::span<const Table> tables() {
  return all_tables;
}

// Finds a table by its exact name, case included. The pointer leads into all_tables, so the caller
// does not own it, and it is null for a name that is not in the list.
const Table* find_table(std::string_view name) {
  for (const auto& table : all_tables) {
    if (table.name == name) return &table;
  }
  return nullptr;
}

// Never destroyed: a store may be created on a thread that outlives the statics' destructors at exit.
const std::string& schema_batch() {
  // Built on the first call only. C++ makes other threads that arrive meanwhile wait for the
  // result, so no lock is needed here.
  static const auto* batch = new std::string([] {
    // SQLite normally opens a connection with foreign keys off, and the setting holds for that
    // connection alone: where it is not made, the ON DELETE rules above do nothing. It is ignored
    // inside a transaction, so the batch must not be started within one.
    std::string text = "PRAGMA foreign_keys = ON;\n";
    // A table may refer to one that comes later, as `tasks` does to `workflows`: SQLite looks for
    // the other table when rows are written, not at CREATE TABLE. The declared size of all_tables
    // has to match its entries; a larger one would compile and add empty tables at the end.
    for (const auto& table : all_tables) {
      text.append(table.create_sql);
      text += ";\n";
      // Right after their table, because CREATE INDEX fails when the table is missing. For
      // `repositories` this gives the table statement and then two index statements, each closed
      // by the semicolon its text lacks.
      for (const auto& index : table.batch_indexes) {
        text.append(index.sql);
        text += ";\n";
      }
    }
    return text;
  }());
  return *batch;
}

// To be added after schema_batch has run, since a column needs its table, and with a check for
// each whether it is already there.
std::span<const AddedColumn> migration_only_columns() {
  return added_columns;
}

// Each entry names its table, so a caller can see what must exist before the statement runs. The
// statements themselves may be repeated, as they say IF NOT EXISTS.
std::span<const MigrationIndex> migration_indexes() {
  return migration_index_list;
}

// Picks a single index by name: `idx_agents_slug` gives the entry whose SQL makes agent slugs
// unique. The reference points into the constant list and stays valid. An unknown name throws,
// where find_table returns null, so a renamed index shows up when the call runs and not when it is
// compiled.
const Index& migration_index(std::string_view name) {
  for (const auto& entry : migration_index_list) {
    if (entry.index.name == name) return entry.index;
  }
  // Only ever called with the fixed names above.
  throw std::logic_error("unknown migration index " + std::string(name));
}

}  // namespace tessellar::core::schema
