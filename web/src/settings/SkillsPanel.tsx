// The managed skills catalogue: the list with its filters and diagnostics, the local skill editor, the read-only
// view of an external skill, and the scope bindings that assign a skill.
import { useUnsavedGuard } from "../shell/unsavedGuard";
import { useCallback, useEffect, useEffectEvent, useMemo, useState } from "react";
import { useSidebarWidth } from "../shell/ResizableSidebarLayout";
import { queryOptions, useQuery, useQueryClient, type QueryClient } from "@tanstack/react-query";
import { isCapabilityAvailable } from "../client/capabilities";
import type { TessellarClient } from "../client/client";
import { projectListQuery } from "../client/queries";
import { useTessellarBootstrap, useTessellarClient } from "../client/tessellarClient";
import {
  assignmentsChanged,
  bindingsFromDraft,
  draftFromBindings,
  draftProblem,
  filterSkills,
  normaliseLineEndings,
  previewDescription,
  scopeNames,
  slugHint,
  type AssignmentDraft,
  type SkillBinding,
  type SkillDetail,
  type SkillDraft,
  type SkillFilters,
  type SkillsCatalogDiagnostics,
  type SkillSummary,
} from "../skills/skillModel";
import { useConfirm } from "../shell/ConfirmDialog";
import { buildErrorView } from "../shell/errorView";
import { useNarrow } from "../shell/media";
import { EmptyState, LoadingPlaceholder } from "../shell/ui";
import { SettingsMobileSubnavHeader, type SubnavAction } from "./MobileSubnavHeader";
import { SectionTabs } from "./SectionTabs";
import { forgetSkillRequest, pendingSkillRequest } from "./skillRequest";
import { useQuerySelection } from "./useListSelection";

interface Target {
  id: string;
  name: string;
  slug: string;
}
interface WorkflowTarget extends Target {
  lanes: { id: string; name: string; key: string }[];
}
interface Targets {
  projects: Target[];
  roles: Target[];
  agents: Target[];
  workflows: WorkflowTarget[];
}

const emptyDraft: SkillDraft = { name: "", slug: "", markdownBody: "" };
const noAssignments: AssignmentDraft = { global: false, projectIds: [], roleIds: [], agentIds: [], workflowIds: [], workflowLaneBindings: [] };
const statusBadges: Record<string, [string, string]> = {
  active: ["Active", "success"],
  shadowed: ["Shadowed", "warning"],
  missing: ["Missing", "warning"],
  invalid: ["Invalid", "danger"],
  unloadable: ["Unloadable", "danger"],
};
const filterChoices: ["source" | "status", string, [string, string][]][] = [
  ["source", "Source", [["all", "All sources"], ["local", "Local"], ["external", "External"]]],
  ["status", "Status", [["all", "All statuses"], ["active", "Active"], ["archived", "Archived"], ["shadowed", "Shadowed"], ["missing", "Missing"], ["invalid", "Invalid"]]],
];
const plural = (count: number, word: string) => `${count} ${word}${count === 1 ? "" : "s"}`;

function StatusBadges({ skill }: { skill: SkillSummary }) {
  const [label, tone] = statusBadges[skill.status] ?? [skill.status, "neutral"];
  return (
    <div className="badge-row">
      <span className="badge neutral">{skill.sourceKind === "local" ? "Local" : "External"}</span>
      {skill.sourceKind !== "local" ? <span className="badge neutral">Read-only</span> : null}
      {skill.archived ? <span className="badge warning">Archived</span> : null}
      <span className={`badge ${tone}`}>{label}</span>
      {skill.runtimeWarnings.length ? <span className="badge warning">Conflict</span> : null}
    </div>
  );
}

function Warnings({ skill }: { skill: SkillSummary }) {
  return (
    <>
      {skill.runtimeWarnings.map((w) => (
        <p key={w.code} className={w.tone === "error" ? "notice danger small" : "notice small"}>
          <strong>{w.title}</strong> {w.message}
        </p>
      ))}
    </>
  );
}

function bindingTarget(b: SkillBinding): string {
  const pick = (name?: string | null, slug?: string | null, id?: string | null, missing = "") => name || slug || id || missing;
  switch (b.scopeKind) {
    case "global":
      return "All sessions";
    case "project":
      return pick(b.projectName, b.projectSlug, b.projectId, "Missing project");
    case "role":
      return pick(b.roleName, b.roleSlug, b.roleId, "Missing role");
    case "agent":
      return pick(b.agentName, b.agentSlug, b.agentId, "Missing agent");
    case "workflow":
      return pick(b.workflowName, b.workflowSlug, b.workflowId, "Missing workflow");
    default:
      return `${pick(b.workflowName, b.workflowSlug, b.workflowId, "Missing workflow")} → ${pick(b.workflowLaneName, b.workflowLaneKey, b.workflowLaneId, "Missing lane")}`;
  }
}

function Picker({ title, eyebrow, noun, targets, chosen, disabled, onChange }: {
  title: string;
  eyebrow: string;
  noun: string;
  targets: Target[];
  chosen: string[];
  disabled: string | null;
  onChange: (ids: string[]) => void;
}) {
  const [query, setQuery] = useState("");
  const q = query.trim().toLowerCase();
  const matches = targets
    .filter((t) => !chosen.includes(t.id) && (!q || t.name.toLowerCase().includes(q) || t.slug.toLowerCase().includes(q)))
    .slice(0, 8);
  return (
    <section className="panel stack" aria-label={title}>
      <div className="section-header">
        <p className="eyebrow">{eyebrow}</p>
        <h3>{title}</h3>
      </div>
      {disabled ? (
        <p className="muted small">{disabled}</p>
      ) : (
        <>
          <label className="field">
            <span className="field-label">{`Search ${title.toLowerCase()}`}</span>
            <input value={query} onChange={(e) => setQuery(e.target.value)} />
          </label>
          <div className="chip-row">
            {chosen.length === 0 ? <span className="muted small">{`No ${noun} bindings selected.`}</span> : null}
            {chosen.map((id) => (
              <button type="button" key={id} className="chip" aria-label={`Remove ${targets.find((t) => t.id === id)?.name ?? id}`} onClick={() => onChange(chosen.filter((c) => c !== id))}>
                {targets.find((t) => t.id === id)?.name ?? id} ×
              </button>
            ))}
          </div>
          <div className="chip-row">
            {matches.length === 0 ? <span className="muted small">No matching targets.</span> : null}
            {matches.map((t) => (
              <button type="button" key={t.id} className="chip neutral" onClick={() => onChange([...chosen, t.id])}>
                Add {t.name}
              </button>
            ))}
          </div>
        </>
      )}
    </section>
  );
}

const noTargets: Targets = { projects: [], roles: [], agents: [], workflows: [] };

// What a skill can be bound to: every project, role, agent and workflow (with its lanes), archived ones included.
const bindingTargetsQuery = (queries: QueryClient, client: TessellarClient) =>
  queryOptions({
    queryKey: ["skills", "binding-targets"],
    queryFn: async (): Promise<Targets> => {
      const [projects, roles, agents, workflows] = await Promise.all([
        queries.fetchQuery(projectListQuery(client)),
        client.catalog.listRoles(true),
        client.catalog.listAgents(true),
        client.catalog.listWorkflows(true),
      ]);
      const full = await Promise.all(workflows.map((w) => client.workflows.get(w.id)));
      return {
        projects: projects.map(({ id, name, slug }) => ({ id, name, slug })),
        roles: roles.map(({ id, name, slug }) => ({ id, name, slug })),
        agents: agents.map(({ id, name, slug }) => ({ id, name, slug })),
        workflows: full.map((w) => ({
          id: w.id, name: w.name, slug: w.slug,
          lanes: [...w.lanes].sort((a, b) => a.order - b.order).map((l) => ({ id: l.id, name: l.name, key: l.key })),
        })),
      };
    },
  });

export default function SkillsPanel() {
  const listWidth = useSidebarWidth("tessellar.layout.skills.secondary-nav-width");
  const client = useTessellarClient();
  const caps = useTessellarBootstrap().capabilities.skills;
  const can = {
    create: isCapabilityAvailable(caps.create),
    update: isCapabilityAvailable(caps.update),
    archive: isCapabilityAvailable(caps.archive),
    delete: isCapabilityAvailable(caps.delete),
    assign: isCapabilityAvailable(caps.assign),
  };
  // The catalog with its diagnostics, read as one.
  const listRead = useQuery({
    queryKey: ["skills", "list"],
    queryFn: async (): Promise<{ skills: SkillSummary[]; diagnostics: SkillsCatalogDiagnostics }> => {
      const [skills, diagnostics] = await Promise.all([client.skills.list(true), client.skills.diagnostics()]);
      return { skills, diagnostics };
    },
  });
  const skills = listRead.data?.skills ?? null;
  const diagnostics = listRead.data?.diagnostics ?? null;
  const queries = useQueryClient();
  const targetsRead = useQuery(bindingTargetsQuery(queries, client));
  const targets = targetsRead.data ?? noTargets;
  const listed = useMemo(() => ({ data: listRead.data?.skills, isFetching: listRead.isFetching }), [listRead.data, listRead.isFetching]);
  const { selectedId, creating, choose: select, startNew: startDraft, beginRead } = useQuerySelection(listed, pendingSkillRequest);
  useEffect(() => forgetSkillRequest(), []);
  const [detail, setDetail] = useState<SkillDetail | null>(null);
  const [draft, setDraft] = useState<SkillDraft>(emptyDraft);
  const [assign, setAssign] = useState<AssignmentDraft>(noAssignments);
  const [filters, setFilters] = useState<SkillFilters>({ search: "", source: "all", status: "all" });
  const [tab, setTab] = useState("editor");
  const [busy, setBusy] = useState<string | null>(null);
  const [armedDelete, setArmedDelete] = useState(false);
  const [message, setMessage] = useState<{ tone: "danger" | "success"; text: string } | null>(null);

  const fail = (fallback: string) => (raw: unknown) => setMessage({ tone: "danger", text: buildErrorView(raw, fallback).message });

  // A change reads the catalog again, preferring the skill it worked on unless the user chose another meanwhile.
  const { refetch } = listRead;
  const loadSkills = useCallback(async (prefer?: string) => {
    const settle = beginRead();
    const answer = await refetch();
    if (answer.data) settle(answer.data.skills, prefer);
  }, [refetch, beginRead]);

  // The editor takes the skill, and the cache holds it as the skill's latest answer.
  const showDetail = (skill: SkillDetail) => {
    queries.setQueryData(["skills", "detail", skill.id], skill);
    setDetail(skill);
    setDraft({ name: skill.name, slug: skill.slug ?? "", markdownBody: skill.markdownBody ?? "" });
    setAssign(draftFromBindings(skill.bindings));
  };

  // Each answer for the chosen skill opens it in the editor.
  const detailRead = useQuery({
    queryKey: ["skills", "detail", selectedId],
    queryFn: (): Promise<SkillDetail> => client.skills.get(selectedId!),
    enabled: !creating && selectedId !== null,
  });
  const answer = !creating && selectedId ? detailRead.data : undefined;
  const opened = useEffectEvent((skill: SkillDetail) => showDetail(skill));
  useEffect(() => {
    if (answer) opened(answer);
  }, [answer]);
  useEffect(() => {
    setArmedDelete(false);
    if (creating || !selectedId) setDetail(null);
  }, [creating, selectedId]);
  const loadingDetail = !creating && selectedId !== null && detailRead.isFetching && !answer;
  const readFailure: [unknown, string] | null = listRead.error
    ? [listRead.error, "Unable to load skills."]
    : !creating && selectedId && detailRead.error
      ? [detailRead.error, "Unable to load skill detail."]
      : targetsRead.error
        ? [targetsRead.error, "Unable to load binding targets."]
        : null;
  const shownMessage = message ?? (readFailure ? { tone: "danger" as const, text: buildErrorView(readFailure[0], readFailure[1]).message } : null);

  const isLocal = creating || detail?.sourceKind === "local";
  const skillChanged = creating
    ? Boolean(draft.name.trim() || draft.slug.trim() || draft.markdownBody.trim())
    : Boolean(detail && isLocal && (draft.name !== detail.name || draft.slug !== (detail.slug ?? "") ||
        normaliseLineEndings(draft.markdownBody) !== normaliseLineEndings(detail.markdownBody ?? "")));
  const assignChanged = Boolean(detail && assignmentsChanged(assign, detail.bindings));
  useUnsavedGuard(skillChanged || assignChanged, creating ? "the new skill" : `the skill ${detail?.name ?? ""}`.trim());
  const { confirm, dialog: question } = useConfirm();
  const leave = async () =>
    !(skillChanged || assignChanged) || (await confirm({ title: "Unsaved skill", question: "Discard unsaved skill or assignment changes?", confirmLabel: "Discard changes" }));

  const choose = async (id: string) => {
    if (id === selectedId && !creating) return;
    if (!(await leave())) return;
    setMessage(null);
    select(id);
    setTab("editor");
  };
  const startNew = async () => {
    if (!(await leave())) return;
    setMessage(null);
    startDraft();
    setDetail(null);
    setDraft(emptyDraft);
    setAssign(noAssignments);
    setTab("editor");
  };

  const run = async (key: string, body: () => Promise<void>, fallback: string) => {
    setBusy(key);
    setMessage(null);
    try {
      await body();
    } catch (raw) {
      fail(fallback)(raw);
    } finally {
      setBusy(null);
    }
  };

  const save = () => {
    if (!creating && !(detail && detail.sourceKind === "local")) {
      setMessage({ tone: "danger", text: "Select a local skill before saving changes." });
      return;
    }
    const problem = draftProblem(draft);
    if (problem) {
      setMessage({ tone: "danger", text: problem });
      return;
    }
    // Save changes keeps what the page shows: assignments picked but not yet saved go with the skill, rather than
    // being put back to the stored ones by the saved skill's answer.
    const bindings = !creating && assignChanged ? bindingsFromDraft(assign) : null;
    if (bindings && "error" in bindings) {
      setMessage({ tone: "danger", text: bindings.error });
      return;
    }
    const input = { name: draft.name.trim(), slug: draft.slug.trim() || null, markdownBody: normaliseLineEndings(draft.markdownBody) };
    void run("save", async () => {
      let saved = creating ? await client.skills.createLocal(input) : await client.skills.updateLocal(detail!.id, input);
      if (bindings) saved = await client.skills.setBindings(saved.id, bindings.bindings);
      select(saved.id);
      showDetail(saved);
      await loadSkills(saved.id);
      setMessage({ tone: "success", text: creating ? "Skill created." : bindings ? "Skill and assignments saved." : "Skill saved." });
    }, "Unable to save skill.");
  };
  const saveAssignments = () => {
    if (!detail) return;
    const wanted = bindingsFromDraft(assign);
    if ("error" in wanted) {
      setMessage({ tone: "danger", text: wanted.error });
      return;
    }
    void run("assign", async () => {
      showDetail(await client.skills.setBindings(detail.id, wanted.bindings));
      setMessage({ tone: "success", text: "Assignments saved." });
    }, "Unable to save skill assignments.");
  };
  const setGlobal = (on: boolean) => {
    const narrower = assign.projectIds.length + assign.roleIds.length + assign.agentIds.length + assign.workflowIds.length +
      assign.workflowLaneBindings.length;
    if (on && narrower > 0) {
      void confirm({
        title: "Global assignment",
        question: "Enabling the global assignment will clear the narrower scope bindings in this draft. Continue?",
        confirmLabel: "Clear and assign globally",
      }).then((yes) => yes && setAssign({ ...noAssignments, global: true }));
      return;
    }
    setAssign({ ...assign, global: on });
  };
  const archiveToggle = () => {
    if (!detail) return;
    const unarchive = detail.archived;
    void run("archive", async () => {
      const saved = unarchive ? await client.skills.unarchiveLocal(detail.id) : await client.skills.archiveLocal(detail.id);
      showDetail(saved);
      await loadSkills(saved.id);
    }, unarchive ? "Unable to unarchive skill." : "Unable to archive skill.");
  };
  const remove = () => {
    if (!detail) return;
    if (!armedDelete) {
      setArmedDelete(true);
      return;
    }
    void run("delete", async () => {
      await client.skills.deleteLocal(detail.id);
      setArmedDelete(false);
      setDetail(null);
      select(null);
      await loadSkills();
    }, "Unable to delete skill.");
  };

  const shown = useMemo(() => filterSkills(skills ?? [], filters), [skills, filters]);
  const summary = diagnostics?.externalStatusSummary ?? {};
  const conflicts = diagnostics?.scopedAmbientConflicts ?? [];
  const conflictCount = Number(diagnostics?.scopedAmbientConflictCount ?? 0);
  const callout = diagnostics?.migrationCallout;
  const permissionNote = !can.create && !can.update
    ? "You can inspect the managed skills catalog, but creating or editing skills requires additional permissions."
    : can.create && !can.update
      ? "Editing local skills and refreshing external discovery require skills.update."
      : !can.create && can.update
        ? "Creating local skills is unavailable with the current permissions."
        : null;
  const editable = creating ? can.create : can.update;
  const globalDisabled = assign.global ? "Disabled while the skill is globally assigned." : null;
  const readOnlyAssign = !can.assign;
  const preview = previewDescription(draft.markdownBody);
  const narrow = useNarrow();
  const refreshExternal = () => void run("refresh", async () => { await client.skills.refreshExternal(); await loadSkills(); }, "Unable to refresh external skills.");
  const bindingTotal = detail?.bindings.length ?? 0;
  const saveLabel = busy === "save" ? "Saving…" : creating ? "Create skill" : "Save changes";
  const narrowActions: SubnavAction[] = [
    { id: "refresh", label: busy === "refresh" ? "Refreshing…" : "Refresh external", onClick: refreshExternal, disabled: !can.update || busy !== null },
    { id: "new", label: "New local skill", onClick: startNew, disabled: !can.create },
    ...(detail && isLocal && !creating
      ? [
          { id: "archive", label: detail.archived ? "Unarchive" : "Archive", onClick: archiveToggle, disabled: !can.archive || busy !== null },
          { id: "delete", label: armedDelete ? "Confirm delete" : "Delete", onClick: remove, disabled: !can.delete || bindingTotal > 0 || busy !== null, variant: "danger" as const },
          ...(armedDelete ? [{ id: "cancel-delete", label: "Cancel delete", onClick: () => setArmedDelete(false) }] : []),
        ]
      : []),
    ...(isLocal || creating ? [{ id: "save", label: saveLabel, onClick: save, disabled: !editable || busy !== null, variant: "primary" as const }] : []),
  ];

  const list = (
    <nav className="list-column" aria-label="Skills">
      <div className="list-column-header">
        <div>
          <p className="eyebrow">Managed skills catalog</p>
          <h2>Skills</h2>
        </div>
        <div className="toolbar-buttons">
          <button
            type="button"
            disabled={!can.update || busy !== null}
            title={can.update ? undefined : "Refreshing external skills requires skills.update."}
            onClick={refreshExternal}
          >
            {busy === "refresh" ? "Refreshing…" : "Refresh external"}
          </button>
          <button type="button" disabled={!can.create} onClick={startNew}>New local skill</button>
        </div>
      </div>
      {permissionNote ? <p className="muted small">{permissionNote}</p> : null}
      {callout ? (
        <div className="notice small">
          <strong>{callout.title}</strong> {callout.message}
          <ul>{(callout.bullets ?? []).map((b) => <li key={b}>{b}</li>)}</ul>
        </div>
      ) : null}
      <div className="badge-row">
        {(["missing", "shadowed", "invalid", "unloadable"] as const).map((key) =>
          summary[key] ? <span key={key} className={key === "missing" || key === "shadowed" ? "badge warning" : "badge danger"}>{`${statusBadges[key][0]} · ${summary[key]}`}</span> : null,
        )}
        {conflictCount ? <span className="badge warning">{`Ambient conflicts · ${conflictCount}`}</span> : null}
      </div>
      {conflictCount ? (
        <div className="notice small">
          <strong>Scoped/ambient conflicts need operator review</strong>{" "}
          {`Tessellar found ${conflictCount} slug ${conflictCount === 1 ? "conflict" : "conflicts"} between ambient skill discovery and scoped managed bindings. Matching runtimes stay auditable by surfacing the collision instead of guessing load order.`}
          <ul>
            {conflicts.map((c) => (
              <li key={c.slug} className="mono">{`${c.slug} · ambient via ${(c.ambientSources ?? []).join(", ")} · scoped via ${(c.scopedScopes ?? []).join(", ")}`}</li>
            ))}
          </ul>
        </div>
      ) : null}
      <label className="field">
        <span className="field-label">Search</span>
        <input placeholder="Search by name or slug" value={filters.search} onChange={(e) => setFilters({ ...filters, search: e.target.value })} />
      </label>
      <div className="form-grid">
        {filterChoices.map(([key, label, choices]) => (
          <label key={key} className="field">
            <span className="field-label">{label}</span>
            <select value={filters[key]} onChange={(e) => setFilters({ ...filters, [key]: e.target.value })}>
              {choices.map(([value, text]) => <option key={value} value={value}>{text}</option>)}
            </select>
          </label>
        ))}
      </div>
      {!skills ? <LoadingPlaceholder text="Loading skills…" /> : null}
      {skills && shown.length === 0 ? <p className="muted small">No skills match the current filters.</p> : null}
      <ul className="item-list">
        {shown.map((s) => (
          <li key={s.id}>
            <button type="button" className={s.id === selectedId && !creating ? "item selected" : "item"} onClick={() => choose(s.id)}>
              <span className="muted small mono">
                {s.sourceKind === "local" ? (s.slug ? `Slug: ${s.slug}` : "Local skill") : s.relativeSourcePath ?? s.sourcePath}
              </span>
              <span className="item-title">{s.name}</span>
              <StatusBadges skill={s} />
              {s.description ? <span className="muted small">{s.description}</span> : null}
            </button>
          </li>
        ))}
      </ul>
      {listWidth.handle}
    </nav>
  );

  const assignments = detail ? (
    <section className="stack" aria-label="Assignments">
      <div className="list-column-header">
        <div>
          <p className="eyebrow">Assignments</p>
          <h3>Scope bindings</h3>
        </div>
        <button type="button" className="primary" disabled={readOnlyAssign || busy !== null} onClick={saveAssignments}>
          {busy === "assign" ? "Saving…" : "Save assignments"}
        </button>
      </div>
      <div className="badge-row">
        {detail.bindingSummary.totalCount ? (
          <>
            <span className="badge">{plural(detail.bindingSummary.totalCount, "binding")}</span>
            {detail.bindingSummary.scopeCounts.map((c) => (
              <span key={c.scopeKind} className="badge neutral">{`${scopeNames[c.scopeKind] ?? c.scopeKind} · ${c.count}`}</span>
            ))}
          </>
        ) : (
          <span className="muted small">No bindings yet.</span>
        )}
      </div>
      <Warnings skill={detail} />
      {readOnlyAssign ? (
        <p className="muted small">Skill assignments are inspect-only with the current permissions; editing bindings requires skills.assign.</p>
      ) : (
        <>
          <label className="checkbox">
            <input type="checkbox" checked={assign.global} onChange={(e) => setGlobal(e.target.checked)} />
            <span>Global assignment</span>
          </label>
          <p className="muted small">Global is mutually exclusive with project, role, agent, workflow, and lane bindings.</p>
          <div className="form-grid">
            <Picker title="Projects" eyebrow="Project scope" noun="project" targets={targets.projects} chosen={assign.projectIds} disabled={globalDisabled} onChange={(ids) => setAssign({ ...assign, projectIds: ids })} />
            <Picker title="Roles" eyebrow="Role scope" noun="role" targets={targets.roles} chosen={assign.roleIds} disabled={globalDisabled} onChange={(ids) => setAssign({ ...assign, roleIds: ids })} />
            <Picker title="Agents" eyebrow="Agent scope" noun="agent" targets={targets.agents} chosen={assign.agentIds} disabled={globalDisabled} onChange={(ids) => setAssign({ ...assign, agentIds: ids })} />
            <Picker title="Workflows" eyebrow="Workflow scope" noun="workflow" targets={targets.workflows} chosen={assign.workflowIds} disabled={globalDisabled} onChange={(ids) => setAssign({ ...assign, workflowIds: ids })} />
          </div>
          <section className="panel stack" aria-label="Workflow lanes">
            <div className="list-column-header">
              <div className="section-header">
                <p className="eyebrow">Lane scope</p>
                <h3>Workflow lanes</h3>
              </div>
              <button type="button" disabled={assign.global} onClick={() => setAssign({ ...assign, workflowLaneBindings: [...assign.workflowLaneBindings, { workflowId: "", workflowLaneId: "" }] })}>
                Add lane binding
              </button>
            </div>
            {globalDisabled ? <p className="muted small">{globalDisabled}</p> : null}
            {!globalDisabled && assign.workflowLaneBindings.length === 0 ? <p className="muted small">No lane bindings selected.</p> : null}
            {!globalDisabled
              ? assign.workflowLaneBindings.map((row, index) => {
                  const rows = assign.workflowLaneBindings;
                  const update = (next: { workflowId: string; workflowLaneId: string }) =>
                    setAssign({ ...assign, workflowLaneBindings: rows.map((r, i) => (i === index ? next : r)) });
                  const lanes = targets.workflows.find((w) => w.id === row.workflowId)?.lanes ?? [];
                  return (
                    <div key={index} className="form-grid">
                      <label className="field">
                        <span className="field-label">Workflow</span>
                        <select value={row.workflowId} onChange={(e) => update({ workflowId: e.target.value, workflowLaneId: "" })}>
                          <option value="">Select a workflow</option>
                          {targets.workflows.map((w) => <option key={w.id} value={w.id}>{w.name}</option>)}
                        </select>
                      </label>
                      <label className="field">
                        <span className="field-label">Lane</span>
                        <select value={row.workflowLaneId} onChange={(e) => update({ ...row, workflowLaneId: e.target.value })}>
                          <option value="">Select a lane</option>
                          {lanes.map((l) => <option key={l.id} value={l.id}>{l.name || l.key}</option>)}
                        </select>
                      </label>
                      <div>
                        <button type="button" onClick={() => setAssign({ ...assign, workflowLaneBindings: rows.filter((_, i) => i !== index) })}>Remove</button>
                      </div>
                    </div>
                  );
                })
              : null}
          </section>
        </>
      )}
      <section className="panel stack" aria-label="Saved direct bindings">
        <div className="section-header">
          <p className="eyebrow">Audit view</p>
          <h3>Saved direct bindings</h3>
        </div>
        {detail.bindings.length === 0 ? <p className="muted small">No persisted bindings yet.</p> : null}
        <ul className="stack-tight">
          {detail.bindings.map((b) => (
            <li key={b.id} className="small">{`${scopeNames[b.scopeKind] ?? b.scopeKind} · ${bindingTarget(b)}`}</li>
          ))}
        </ul>
      </section>
    </section>
  ) : null;

  let body;
  if (!creating && !detail) {
    body = loadingDetail ? (
      <EmptyState title="Loading skill" text="Fetching the selected skill details…" />
    ) : (
      <EmptyState title="Select a skill" text="Browse the catalog on the left to inspect an existing local or external skill, or create a new local skill." />
    );
  } else if (isLocal) {
    const reason = editable ? null : creating ? "Creating local skills requires skills.create." : "Editing local skills requires skills.update.";
    const bindingCount = detail?.bindings.length ?? 0;
    body = (
      <>
        <header className="detail-header">
          <div className="stack-tight">
            <p className="eyebrow">Local skill</p>
            <h1>{creating ? "Create skill" : detail!.name}</h1>
            {creating ? <div className="badge-row"><span className="badge">Local draft</span></div> : <StatusBadges skill={detail!} />}
          </div>
          {narrow ? null : <div className="header-actions">
            {detail ? (
              <>
                <button type="button" disabled={!can.archive || busy !== null} title={can.archive ? undefined : "Archiving skills requires skills.archive."} onClick={archiveToggle}>
                  {detail.archived ? "Unarchive" : "Archive"}
                </button>
                <button
                  type="button"
                  className="danger"
                  disabled={!can.delete || bindingCount > 0 || busy !== null}
                  title={!can.delete ? "Deleting skills requires skills.delete." : bindingCount > 0 ? "Clear all scope bindings before deleting this skill." : undefined}
                  onClick={remove}
                >
                  {armedDelete ? "Confirm delete" : "Delete"}
                </button>
                {armedDelete ? <button type="button" onClick={() => setArmedDelete(false)}>Cancel delete</button> : null}
              </>
            ) : null}
            <button type="button" className="primary" disabled={!editable || busy !== null} onClick={save}>
              {saveLabel}
            </button>
          </div>}
        </header>
        {detail && bindingCount > 0 ? <p className="muted small">Clear all scope bindings before deleting this skill.</p> : null}
        <SectionTabs
          label="Skill"
          active={tab}
          onSelect={setTab}
          tabs={[{ id: "editor", label: "Editor" }, { id: "preview", label: "Preview" }, { id: "assignments", label: "Assignments", hidden: creating }]}
        >
          {tab === "preview" ? (
            <section className="panel stack">
              <div className="section-header">
                <p className="eyebrow">Derived preview</p>
                <h3>Description</h3>
              </div>
              {preview ? (
                <>
                  <p className="field-label">First non-empty paragraph</p>
                  <p>{preview}</p>
                </>
              ) : (
                <EmptyState title="No description available yet" text="Add markdown content to preview the derived description that the catalog will store." />
              )}
            </section>
          ) : tab === "assignments" && detail ? (
            <section className="panel stack">{assignments}</section>
          ) : (
            <section className="panel stack">
              <div className="section-header">
                <p className="eyebrow">Skill</p>
                <h3>Name and markdown</h3>
              </div>
              {reason ? <p className="muted small">{reason}</p> : null}
              <div className="form-grid">
                <label className="field">
                  <span className="field-label">Skill name</span>
                  <input value={draft.name} readOnly={!editable} onChange={(e) => setDraft({ ...draft, name: e.target.value })} />
                </label>
                <div className="field">
                  <label className="field">
                    <span className="field-label">Slug</span>
                    <input value={draft.slug} readOnly={!editable} placeholder="Leave blank to derive from the name" onChange={(e) => setDraft({ ...draft, slug: e.target.value })} />
                  </label>
                  <span className="muted small">{slugHint(draft)}</span>
                </div>
              </div>
              <div className="field">
                <label className="field">
                  <span className="field-label">Markdown body</span>
                  <textarea rows={18} className="mono" value={draft.markdownBody} readOnly={!editable} onChange={(e) => setDraft({ ...draft, markdownBody: e.target.value })} />
                </label>
                <span className="muted small">Agents read this markdown as the skill's instructions; its first paragraph becomes the description.</span>
              </div>
            </section>
          )}
        </SectionTabs>
      </>
    );
  } else {
    const skill = detail!;
    const shadowedBy = skills?.find((s) => s.id === skill.shadowedBySkillId)?.name;
    body = (
      <>
        <header className="detail-header">
          <div className="stack-tight">
            <p className="eyebrow">External skill</p>
            <h1>{skill.name}</h1>
            <div className="badge-row">
              <span className="badge neutral">External</span>
              <span className="badge neutral">Read-only content</span>
              {skill.archived ? <span className="badge warning">Archived</span> : <span className={`badge ${statusBadges[skill.status]?.[1] ?? "neutral"}`}>{statusBadges[skill.status]?.[0] ?? skill.status}</span>}
            </div>
          </div>
        </header>
        <p className="notice small"><strong>Read-only external skill</strong> External skills come from ~/.agents/skills and cannot be edited in Tessellar Settings.</p>
        {skill.status === "shadowed" ? (
          <p className="notice small"><strong>Shadowed by another skill</strong> {shadowedBy ? `${shadowedBy} currently takes precedence for this slug.` : skill.statusReason ?? "Another skill currently takes precedence for this slug."}</p>
        ) : null}
        {skill.status === "missing" ? (
          <p className="notice small"><strong>Missing on disk</strong> This external skill directory was indexed previously but is no longer present on disk.</p>
        ) : null}
        {skill.status === "invalid" || skill.status === "unloadable" ? (
          <p className="notice danger small"><strong>{skill.status === "invalid" ? "Invalid external skill" : "Unreadable external skill"}</strong> {skill.statusReason ?? "Tessellar could not validate this external skill."}</p>
        ) : null}
        <Warnings skill={skill} />
        <SectionTabs label="Skill" active={tab === "editor" ? "source" : tab} onSelect={setTab} tabs={[{ id: "source", label: "Source" }, { id: "assignments", label: "Assignments" }, { id: "preview", label: "Preview" }]}>
          {tab === "assignments" ? (
            <section className="panel stack">{assignments}</section>
          ) : tab === "preview" ? (
            <section className="panel stack">
              <div className="section-header">
                <p className="eyebrow">SKILL.md preview</p>
                <h3>Read-only markdown</h3>
              </div>
              {skill.markdownBody ? (
                <pre className="mono small">{skill.markdownBody}</pre>
              ) : (
                <EmptyState title="Markdown preview unavailable" text="The SKILL.md file is currently unavailable, so Tessellar cannot render a read-only preview." />
              )}
            </section>
          ) : (
            <section className="panel stack">
              <div className="section-header">
                <p className="eyebrow">Source</p>
                <h3>Discovery paths</h3>
              </div>
              {([["Relative source", skill.relativeSourcePath], ["Source path", skill.sourcePath], ["Content path", skill.contentPath]] as const).map(([label, value]) => (
                <p key={label} className="small detail-line">
                  <span className="muted">{label}</span>
                  <span className="mono">{value ?? "Unavailable"}</span>
                </p>
              ))}
            </section>
          )}
        </SectionTabs>
      </>
    );
  }

  return (
    <div className="split-layout split-early resizable-list" style={listWidth.style}>
      {question}
      {narrow ? null : list}
      <section className="detail-column">
        {narrow ? (
          <SettingsMobileSubnavHeader
            label="Skill"
            emptyLabel={creating ? "New local skill" : "Select skill"}
            options={(skills ?? []).map((s) => ({ id: s.id, label: s.archived ? `${s.name} (archived)` : s.name }))}
            value={creating ? null : selectedId}
            onSelect={choose}
            actionsLabel="Skill actions"
            actions={narrowActions}
          />
        ) : null}
        {shownMessage ? <p className={shownMessage.tone === "danger" ? "notice danger small" : "notice success small"} role="status">{shownMessage.text}</p> : null}
        {body}
      </section>
    </div>
  );
}
