import type { OpenRequest } from "../shell/navigation";
import { useUnsavedGuard } from "../shell/unsavedGuard";
import { useSidebarWidth } from "../shell/ResizableSidebarLayout";
import { useCallback, useEffect, useEffectEvent, useMemo, useState } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { agentListQuery, agentsKey, roleListQuery, workflowListQuery, workflowQuery } from "../client/queries";
import type { AgentRecord, RoleRecord, WorkflowDeleteImpact, WorkflowRecord, WorkflowSummary } from "../client/records";
import { isCapabilityAvailable } from "../client/capabilities";
import { useTessellarBootstrap, useTessellarClient } from "../client/tessellarClient";
import { laneWorkerWarning, missingLaneWorkerPermissions } from "../data/policies";
import type { SkillLink, WorkflowSkillLinks } from "../data/workerSettings";
import { plural } from "../tasks/CommentDeleteDialog";
import {
  baselineOf,
  laneLabel,
  moveLane,
  newLane,
  newWorkflowDraft,
  normaliseDraft,
  renameLane,
  setOwnerType,
  validationPlace,
  workflowInput,
  type LaneBaseline,
  type LaneDraft,
  type OwnerType,
  type WorkflowDraft,
} from "../data/workflowDraft";
import { buildErrorView, type ErrorView } from "../shell/errorView";
import { ErrorBlock, LoadingPlaceholder } from "../shell/ui";
import { NextStep } from "../shell/NextStep";
import { useNarrow } from "../shell/media";
import { SettingsMobileSubnavHeader } from "./MobileSubnavHeader";
import { saveBlockedText, useLiveValidation } from "./liveValidation";
import { SectionTabs } from "./SectionTabs";
import { SkillChips } from "./SkillChips";
import { useQuerySelection } from "./useListSelection";

const impactLabels: [keyof WorkflowDeleteImpact["referenceCounts"], string][] = [
  ["tasks", "Tasks"],
  ["taskSchedules", "Task schedules"],
  ["taskLaneAssignments", "Task lane assignments"],
  ["roleQueueEntries", "Role queue entries"],
  ["agentQueueEntries", "Agent queue entries"],
];

const noAgents: AgentRecord[] = [];
const noRoles: RoleRecord[] = [];

export default function WorkflowsPanel({ activeProjectId, request = null }: { activeProjectId: string | null; request?: OpenRequest | null }) {
  const listWidth = useSidebarWidth("tessellar.layout.workflows.secondary-nav-width");
  const client = useTessellarClient();
  const skillsReadable = isCapabilityAvailable(useTessellarBootstrap().capabilities.skills.read);
  const queries = useQueryClient();
  const [showArchived, setShowArchived] = useState(false);
  const listRead = useQuery(workflowListQuery(client, showArchived));
  const items: WorkflowSummary[] | null = listRead.data ?? null;
  const { selectedId, creating, choose, startNew: startDraft, beginRead } = useQuerySelection(listRead, request?.id ?? null);
  useEffect(() => {
    if (request) choose(request.id);
  }, [request, choose]);
  const [loaded, setLoaded] = useState<WorkflowRecord | null>(null);
  const [draft, setDraft] = useState<WorkflowDraft>(() => newWorkflowDraft());
  const [baseline, setBaseline] = useState<LaneBaseline>(new Map());
  const [laneId, setLaneId] = useState<string | null>(null);
  const agents: AgentRecord[] = useQuery(agentListQuery(client, activeProjectId)).data ?? noAgents;
  const roles: RoleRecord[] = useQuery(roleListQuery(client)).data ?? noRoles;
  const [actionError, setError] = useState<ErrorView | null>(null);
  // A new workflow is checked from its first change on; the save that found errors says so until they are gone.
  const [pristine, setPristine] = useState(true);
  const [blocked, setBlocked] = useState(false);
  // The linked skills of the workflow and its lanes.
  const linksRead = useQuery({
    queryKey: ["skills", "workflow-links", selectedId],
    queryFn: (): Promise<WorkflowSkillLinks> => client.skills.getWorkflowSkillLinks(selectedId!),
    enabled: selectedId !== null && skillsReadable,
  });
  const skillLinks = selectedId && skillsReadable ? (linksRead.data ?? null) : null;
  const skillLinksError = selectedId && skillsReadable && linksRead.error ? buildErrorView(linksRead.error, "Unable to load linked skills.").message : null;
  const [busy, setBusy] = useState(false);
  const [tab, setTab] = useState("basics");
  const [impact, setImpact] = useState<WorkflowDeleteImpact | "loading" | null>(null);
  const narrow = useNarrow();

  // A change reads the list again, preferring the workflow it worked on unless the user chose another meanwhile.
  const { refetch } = listRead;
  const load = useCallback(async (prefer?: string | null) => {
    setError(null);
    const settle = beginRead();
    const answer = await refetch();
    if (answer.data) settle(answer.data, prefer);
  }, [refetch, beginRead]);

  const open = (workflow: WorkflowRecord | null) => {
    const lanes = workflow ? [...workflow.lanes].sort((a, b) => a.order - b.order) : null;
    const next = workflow ? { name: workflow.name, description: workflow.description ?? "", lanes: lanes! } : newWorkflowDraft();
    setLoaded(workflow);
    setBaseline(workflow ? baselineOf(lanes!) : new Map());
    setDraft(next);
    setLaneId(next.lanes[0]?.id ?? null);
    setPristine(true);
    setBlocked(false);
  };

  // Each answer for the chosen workflow opens it in the form.
  const detailRead = useQuery({ ...workflowQuery(client, selectedId ?? ""), enabled: selectedId !== null });
  const detail = selectedId ? detailRead.data : undefined;
  const opened = useEffectEvent((workflow: WorkflowRecord) => open(workflow));
  useEffect(() => {
    if (detail) opened(detail);
  }, [detail]);
  const readFailure = listRead.error
    ? buildErrorView(listRead.error, "Unable to load workflows.")
    : selectedId && detailRead.error
      ? buildErrorView(detailRead.error, "Unable to load workflow.")
      : null;
  const error = actionError ?? readFailure;

  const edit = (next: WorkflowDraft) => {
    setDraft(next);
    setPristine(false);
    // The form shown before any workflow opens is a new one too, once the user writes in it.
    if (!loaded && !creating) startDraft();
  };
  const change = (next: WorkflowDraft) => edit(normaliseDraft(next, baseline));
  const checking = loaded !== null || !pristine;
  useUnsavedGuard(!pristine, loaded ? `the workflow ${loaded.name}` : "the new workflow");
  const validator = useMemo(() => (checking ? (input: ReturnType<typeof workflowInput>) => client.workflows.validate(input) : null), [checking, client]);
  const [validation, setValidation] = useLiveValidation(validator, workflowInput(draft), (failure) => setError(buildErrorView(failure, "Unable to validate workflow.")));
  const invalid = validation !== null && !validation.valid;
  const lanes = draft.lanes;
  const laneIndex = Math.max(0, lanes.findIndex((l) => l.id === laneId));
  const lane = lanes[laneIndex];
  const ownerWarning = useLaneOwnerWarning(lane, agents, roles);
  const label = (id: string | null) => {
    const index = lanes.findIndex((l) => l.id === id);
    return index < 0 ? null : laneLabel(lanes[index], index + 1);
  };
  const updateLane = (patch: Partial<LaneDraft> | ((l: LaneDraft) => LaneDraft)) =>
    change({ ...draft, lanes: lanes.map((l, i) => (i === laneIndex ? (typeof patch === "function" ? patch(l) : { ...l, ...patch }) : l)) });
  const options = (type: OwnerType) => (type === "agent" ? agents : type === "role" ? roles : []).map((o) => ({ value: o.slug, label: o.name }));
  const ownerText = (l: LaneDraft) => {
    if (l.assignedEntityType === "user") return "Owner: User";
    const kind = l.assignedEntityType === "agent" ? "Agent" : "Role";
    if (!l.assignedEntityId) return `No ${kind.toLowerCase()} selected`;
    const found = options(l.assignedEntityType).find((o) => o.value === l.assignedEntityId);
    return found ? `Owner: ${kind} ${found.label}` : `Missing ${kind.toLowerCase()}: ${l.assignedEntityId}`;
  };
  const successText = (l: LaneDraft) =>
    l.successTransitionType === "lane" ? label(l.successTargetLaneId) ?? "End" : l.successTransitionType === "user_intervention" ? "Requires user intervention" : "End";
  const failureText = (l: LaneDraft) =>
    l.failureTransitionType === "lane" ? label(l.failureTargetLaneId) ?? "Go to lane" : l.failureTransitionType === "user_intervention" ? "Requires user intervention" : "Ends workflow";
  const errorAt = (path: string) => validation?.errors.find((e) => e.path === path)?.message;
  const laneError = (field: string) => errorAt(`lanes[${laneIndex}].${field}`);

  const save = async () => {
    setBusy(true);
    setError(null);
    try {
      const input = workflowInput(draft);
      const checked = await client.workflows.validate(input);
      setValidation(checked);
      if (!checked.valid) {
        setBlocked(true);
        setTab("validation");
        return;
      }
      const saved = loaded ? await client.workflows.update(loaded.id, input) : await client.workflows.create(input);
      queries.setQueryData(workflowQuery(client, saved.id).queryKey, saved);
      await load(saved.id);
      open(saved);
      choose(saved.id);
    } catch (failure) {
      setError(buildErrorView(failure, "Unable to save workflow."));
    } finally {
      setBusy(false);
    }
  };
  const act = async (what: () => Promise<string | null>, fallback: string) => {
    setBusy(true);
    setError(null);
    try {
      const id = await what();
      await load(id);
    } catch (failure) {
      setError(buildErrorView(failure, fallback));
    } finally {
      setBusy(false);
    }
  };
  const askDelete = async () => {
    if (!loaded) return;
    setImpact("loading");
    try {
      setImpact(await client.workflows.deleteImpact(loaded.id));
    } catch (failure) {
      setImpact(null);
      setError(buildErrorView(failure, "Unable to inspect workflow delete impact."));
    }
  };
  const laneOwners = lane ? options(lane.assignedEntityType) : [];
  const startNew = () => {
    startDraft();
    open(null);
    setTab("basics");
  };
  const duplicate = (id: string) => void act(async () => (await client.workflows.duplicate(id)).id, "Unable to duplicate workflow.");
  const archive = (id: string) => void act(async () => (await client.workflows.archive(id)).id, "Unable to archive workflow.");
  const saveLabel = busy ? "Saving…" : loaded ? "Save changes" : "Create workflow";

  return (
    <div className="split-layout split-early resizable-list" style={listWidth.style}>
      {narrow ? null : <nav className="list-column" aria-label="Workflows">
        <div className="list-column-header">
          <div>
            <p className="eyebrow">Workflow library</p>
            <h2>Workflows</h2>
          </div>
          <button type="button" onClick={startNew}>
            New workflow
          </button>
        </div>
        <div className="toolbar-buttons">
          <label className="checkbox small">
            <input type="checkbox" checked={showArchived} onChange={(e) => setShowArchived(e.target.checked)} />
            <span>Show archived</span>
          </label>
          <button type="button" className="small-button" onClick={() => void load()}>Refresh</button>
        </div>
        {error ? <ErrorBlock view={error} mend={actionError === null} onRetry={() => void load()} /> : null}
        {!items ? <LoadingPlaceholder text="Loading workflows…" /> : null}
        <ul className="item-list">
          {(items ?? []).map((w) => (
            <li key={w.id}>
              <button type="button" className={w.id === loaded?.id ? "item selected" : "item"} onClick={() => choose(w.id)}>
                <span className="item-title">{w.name}</span>
                <span className="muted small">{plural(w.laneCount, "lane", "lanes")}{w.archived ? " · Archived" : ""}</span>
              </button>
            </li>
          ))}
        </ul>
        {listWidth.handle}
      </nav>}
      <section className="detail-column">
        {narrow ? (
          <>
            <SettingsMobileSubnavHeader
              label="Workflow"
              emptyLabel={loaded ? "Select workflow" : "New workflow"}
              options={(items ?? []).map((w) => ({ id: w.id, label: w.archived ? `${w.name} (archived)` : w.name }))}
              value={loaded?.id ?? null}
              onSelect={choose}
              actionsLabel="Workflow actions"
              actions={[
                { id: "archived", label: showArchived ? "Hide archived workflows" : "Show archived workflows", onClick: () => setShowArchived((v) => !v) },
                { id: "refresh", label: "Refresh workflows", onClick: () => void load() },
                { id: "new", label: "New workflow", onClick: startNew },
                ...(loaded
                  ? [
                      { id: "duplicate", label: "Duplicate", onClick: () => duplicate(loaded.id), disabled: busy },
                      { id: "archive", label: "Archive", onClick: () => archive(loaded.id), disabled: busy || loaded.archived },
                      { id: "delete", label: "Delete", onClick: () => void askDelete(), disabled: busy, variant: "danger" as const },
                    ]
                  : []),
                { id: "save", label: saveLabel, onClick: () => void save(), disabled: busy, variant: "primary" as const },
              ]}
            />
            {error ? <ErrorBlock view={error} mend={actionError === null} onRetry={() => void load()} /> : null}
            {!items ? <LoadingPlaceholder text="Loading workflows…" /> : null}
          </>
        ) : null}
        <NextStep projectId={activeProjectId} after="lane" revision={loaded?.updatedAt} />
        <header className="detail-header">
          <div className="stack-tight">
            <p className="eyebrow">Workflow editor</p>
            <h1>{loaded ? draft.name.trim() || loaded.name : "New workflow"}</h1>
            <div className="badge-row">
              {loaded ? <span className="badge neutral mono">{loaded.slug}</span> : null}
              <span className="badge neutral">{plural(lanes.length, "lane", "lanes")}</span>
              <span className={loaded?.archived ? "badge warning" : "badge"}>{loaded ? (loaded.archived ? "Archived" : "Editable") : "Structured workflow editor"}</span>
            </div>
          </div>
          {narrow ? null : <div className="header-actions">
            {loaded ? (
              <>
                <button type="button" disabled={busy} onClick={() => duplicate(loaded.id)}>Duplicate</button>
                <button type="button" disabled={busy || loaded.archived} onClick={() => archive(loaded.id)}>Archive</button>
                <button type="button" className="danger" disabled={busy} onClick={() => void askDelete()}>Delete</button>
              </>
            ) : null}
            <button type="button" className="primary" disabled={busy} onClick={save}>
              {saveLabel}
            </button>
          </div>}
        </header>
        <section className="panel stack">
          <div className="list-column-header">
            <div>
              <p className="eyebrow">Workflow preview</p>
              <h3>Lane board</h3>
            </div>
            <button type="button" onClick={() => { const added = newLane(lanes.length, undefined, lanes.map((l) => l.key)); change({ ...draft, lanes: [...lanes, added] }); setLaneId(added.id); setTab("lane"); }}>
              Add lane
            </button>
          </div>
          {errorAt("lanes") ? <p className="field-error">{errorAt("lanes")}</p> : null}
          <div className="lane-board">
            {lanes.map((l, i) => (
              <button type="button" key={l.id} className={i === laneIndex ? "lane-card selected" : "lane-card"} onClick={() => { setLaneId(l.id); setTab("lane"); }}>
                <span className="eyebrow">Lane {i + 1}</span>
                <strong>{laneLabel(l, i + 1)}</strong>
                <span className="muted small">{ownerText(l)}</span>
                <span className="small">Success → {successText(l)}</span>
                <span className="small">Failure → {failureText(l)}</span>
                {l.requireUserApprovalOnSuccess ? (
                  <>
                    <span className="small">Success requires user approval</span>
                    <span className="small">Needs Work → {label(l.needsWorkTargetLaneId) ?? "Resume current lane/session"}</span>
                  </>
                ) : null}
              </button>
            ))}
          </div>
        </section>
        {blocked && invalid ? <p className="notice notice-danger" role="alert">{saveBlockedText("workflow")}</p> : null}
        <SectionTabs
          label="Workflow"
          active={tab}
          onSelect={setTab}
          tabs={[
            { id: "basics", label: "Basics" },
            { id: "skills", label: "Skills", hidden: !loaded },
            { id: "lane", label: "Lane" },
            { id: "validation", label: "Validation" },
          ]}
        >
          {tab === "lane" && lane ? (
            <section className="panel stack">
              <div className="list-column-header">
                <div>
                  <p className="eyebrow">Selected lane</p>
                  <h3>{laneLabel(lane, laneIndex + 1)}</h3>
                </div>
                <div className="toolbar-buttons">
                  <button type="button" disabled={laneIndex === 0} onClick={() => change(moveLane(draft, laneIndex, -1))}>Move left</button>
                  <button type="button" disabled={laneIndex === lanes.length - 1} onClick={() => change(moveLane(draft, laneIndex, 1))}>Move right</button>
                  <button
                    type="button"
                    className="danger"
                    disabled={lanes.length === 1}
                    onClick={() => { const rest = lanes.filter((l) => l.id !== lane.id); change({ ...draft, lanes: rest }); setLaneId(rest[0]?.id ?? null); }}
                  >
                    Remove lane
                  </button>
                </div>
              </div>
              {loaded ? (
                <LinkedSkills
                  readable={skillsReadable}
                  error={skillLinksError}
                  links={skillLinks ? (skillLinks.workflowLaneSkills.find((l) => l.workflowLaneId === lane.id)?.skills ?? []) : null}
                  empty="No lane-scoped skills are linked to this lane. Edit assignments in Settings → Skills."
                />
              ) : null}
              <div className="form-grid">
                <label className="field">
                  <span className="field-label">Lane name</span>
                  <input value={lane.name} onChange={(e) => change({ ...draft, lanes: renameLane(lanes, laneIndex, e.target.value, baseline.has(lane.id)) })} />
                  {laneError("name") ? <span className="field-error">{laneError("name")}</span> : null}
                </label>
                <label className="field">
                  <span className="field-label">Lane key</span>
                  <input value={lane.key} onChange={(e) => updateLane({ key: e.target.value })} />
                  {laneError("key") ? <span className="field-error">{laneError("key")}</span> : null}
                </label>
                <label className="field">
                  <span className="field-label">Owner type</span>
                  <select value={lane.assignedEntityType} onChange={(e) => { const type = e.target.value as OwnerType; updateLane((l) => setOwnerType(l, type, options(type)[0]?.value ?? null)); }}>
                    <option value="user">User</option>
                    <option value="agent">Agent</option>
                    <option value="role">Role</option>
                  </select>
                  {laneError("assignedEntityType") ? <span className="field-error">{laneError("assignedEntityType")}</span> : null}
                </label>
                <label className="field">
                  <span className="field-label">Owner reference</span>
                  {lane.assignedEntityType === "user" ? (
                    <input disabled value="Not used for user lanes" />
                  ) : (
                    <select value={lane.assignedEntityId ?? ""} onChange={(e) => updateLane({ assignedEntityId: e.target.value || null })}>
                      <option value="">
                        {laneOwners.length ? `Select ${lane.assignedEntityType === "agent" ? "an agent" : "a role"}` : `No active ${lane.assignedEntityType}s available`}
                      </option>
                      {laneOwners.map((o) => <option key={o.value} value={o.value}>{o.label}</option>)}
                      {lane.assignedEntityId && !laneOwners.some((o) => o.value === lane.assignedEntityId) ? (
                        <option value={lane.assignedEntityId}>Missing {lane.assignedEntityType}: {lane.assignedEntityId}</option>
                      ) : null}
                    </select>
                  )}
                  {lane.assignedEntityType !== "user" && !laneOwners.length ? (
                    <span className="muted">{lane.assignedEntityType === "role" ? "Create a role in Settings → Roles before assigning this lane." : "No active agents are available to own this lane yet."}</span>
                  ) : null}
                  {ownerWarning ? <span className="notice notice-warning small" role="note">{ownerWarning}</span> : null}
                  {laneError("assignedEntityId") ? <span className="field-error">{laneError("assignedEntityId")}</span> : null}
                </label>
              </div>
              <label className="field">
                <span className="field-label">Entry prompt template</span>
                <textarea rows={3} value={lane.entryPromptTemplate ?? ""} onChange={(e) => updateLane({ entryPromptTemplate: e.target.value })} />
              </label>
              <label className="checkbox">
                <input type="checkbox" disabled={lane.assignedEntityType === "user"} checked={lane.useSeparateWorktree} onChange={(e) => updateLane({ useSeparateWorktree: e.target.checked })} />
                <span>
                  Use a separate worker-specific worktree instead of the shared task worktree.
                  <span className="muted small block">
                    {lane.assignedEntityType === "user" ? "User-owned lanes always operate without a dedicated worker worktree." : "When off, agent and role lanes share the task worktree by default."}
                  </span>
                </span>
              </label>
              <label className="checkbox">
                <input type="checkbox" disabled={lane.assignedEntityType === "user"} checked={lane.requireUserApprovalOnSuccess} onChange={(e) => updateLane({ requireUserApprovalOnSuccess: e.target.checked })} />
                <span>
                  Require user approval after success before the workflow continues.
                  {lane.assignedEntityType === "user" ? <span className="muted small block">User-owned lanes do not support an extra approval gate.</span> : null}
                </span>
              </label>
              <div>
                <p className="field-label">On success</p>
                <p>{lane.successTransitionType === "lane" ? `Automatically continues to ${successText(lane)}` : lane.successTransitionType === "user_intervention" ? "Requires user intervention" : "Ends the workflow"}</p>
                <p className="muted small">Success always leads to the next lane in board order. Move this lane left or right to change where success leads.</p>
              </div>
              <div className="form-grid">
                {lane.requireUserApprovalOnSuccess ? (
                  <label className="field">
                    <span className="field-label">Needs Work target lane</span>
                    <select value={lane.needsWorkTargetLaneId ?? ""} onChange={(e) => updateLane({ needsWorkTargetLaneId: e.target.value || null })}>
                      <option value="">Resume current lane/session (legacy default)</option>
                      {lanes.filter((l) => l.id !== lane.id).map((l) => <option key={l.id} value={l.id}>{label(l.id)}</option>)}
                    </select>
                    <span className="muted small">When review sends work back, this lane is used instead of the legacy same-session resume behavior.</span>
                    {laneError("needsWorkTargetLaneId") ? <span className="field-error">{laneError("needsWorkTargetLaneId")}</span> : null}
                  </label>
                ) : null}
                <label className="field">
                  <span className="field-label">On failure</span>
                  <select value={lane.failureTransitionType} onChange={(e) => { const type = e.target.value as LaneDraft["failureTransitionType"]; updateLane({ failureTransitionType: type, failureTargetLaneId: type === "lane" ? lane.failureTargetLaneId : null }); }}>
                    <option value="end">End workflow</option>
                    <option value="lane">Go to lane</option>
                    <option value="user_intervention">Require user intervention</option>
                  </select>
                </label>
                <label className="field">
                  <span className="field-label">Failure target lane</span>
                  <select disabled={lane.failureTransitionType !== "lane"} value={lane.failureTargetLaneId ?? ""} onChange={(e) => updateLane({ failureTargetLaneId: e.target.value || null })}>
                    <option value="">Choose lane</option>
                    {lanes.filter((l) => l.id !== lane.id).map((l) => <option key={l.id} value={l.id}>{label(l.id)}</option>)}
                  </select>
                  {laneError("failureTargetLaneId") ? <span className="field-error">{laneError("failureTargetLaneId")}</span> : null}
                </label>
              </div>
            </section>
          ) : tab === "validation" ? (
            <section className="panel stack">
              <div className="section-header">
                <p className="eyebrow">Validation</p>
                <h3>Save readiness</h3>
              </div>
              {invalid ? (
                <ul className="validation-list">
                  {validation.errors.map((e) => {
                    const place = validationPlace(e.path, lanes);
                    const text = `${place.text}: ${e.message}`;
                    const at = place.laneIndex;
                    return (
                      <li className="field-error" key={e.path + e.message}>
                        {at !== null ? (
                          <button type="button" className="link-button" onClick={() => { setLaneId(lanes[at].id); setTab("lane"); }}>{text}</button>
                        ) : text}
                      </li>
                    );
                  })}
                </ul>
              ) : <p className="muted">No validation issues right now.</p>}
            </section>
          ) : tab === "skills" && loaded ? (
            <section className="panel stack" aria-label="Workflow-linked skills">
              <div className="section-header">
                <p className="eyebrow">Skills</p>
                <h3>Workflow-linked skills</h3>
              </div>
              <LinkedSkills
                readable={skillsReadable}
                error={skillLinksError}
                links={skillLinks?.workflowSkills ?? null}
                empty="No workflow-scoped skills are linked here. Edit assignments in Settings → Skills."
              />
            </section>
          ) : (
            <section className="panel stack">
              <div className="section-header">
                <p className="eyebrow">Basics</p>
                <h3>Workflow metadata</h3>
              </div>
              <label className="field">
                <span className="field-label">Workflow name</span>
                <input value={draft.name} onChange={(e) => edit({ ...draft, name: e.target.value })} />
                {errorAt("name") ? <span className="field-error">{errorAt("name")}</span> : null}
              </label>
              <label className="field">
                <span className="field-label">Description</span>
                <textarea rows={2} value={draft.description} onChange={(e) => edit({ ...draft, description: e.target.value })} />
              </label>
            </section>
          )}
        </SectionTabs>
      </section>
      {impact ? (
        <div className="dialog-backdrop" onClick={() => !busy && setImpact(null)}>
          <div className="dialog" role="dialog" aria-modal="true" aria-label="Delete workflow" onClick={(e) => e.stopPropagation()}>
            <p className="eyebrow">Delete workflow</p>
            <h2>Delete {loaded?.name}?</h2>
            {impact === "loading" ? (
              <LoadingPlaceholder text="Loading delete impact…" />
            ) : impact.canDelete ? (
              <>
                <p>This permanently deletes the workflow definition and its lanes. This cannot be undone.</p>
                <p className="muted">No tasks, schedules, or runtime records currently block this delete.</p>
              </>
            ) : (
              <>
                <p>This workflow is still referenced and cannot be permanently deleted safely.</p>
                <ul>
                  {impactLabels.filter(([key]) => impact.referenceCounts[key] > 0).map(([key, text]) => <li key={key}>{text}: {impact.referenceCounts[key]}</li>)}
                </ul>
                <p className="muted">Archive the workflow instead if you want it out of normal use while keeping its historical references intact.</p>
              </>
            )}
            <div className="dialog-actions">
              <button type="button" disabled={busy} onClick={() => setImpact(null)}>Cancel</button>
              {impact !== "loading" && impact.canDelete && loaded ? (
                <button
                  type="button"
                  className="danger"
                  disabled={busy}
                  onClick={() => void act(async () => { await client.workflows.remove(loaded.id); setImpact(null); return null; }, "Unable to delete workflow.")}
                >
                  {busy ? "Deleting…" : "Delete workflow"}
                </button>
              ) : null}
            </div>
          </div>
        </div>
      ) : null}
    </div>
  );
}

// Skills bound to the workflow or one of its lanes; they are assigned in the Skills panel only.
function LinkedSkills({ readable, error, links, empty }: { readable: boolean; error: string | null; links: SkillLink[] | null; empty: string }) {
  if (!readable) return <p className="muted">Managed skill links are unavailable with the current permissions.</p>;
  if (error) return <p className="notice notice-danger" role="alert">{error}</p>;
  if (!links) return <LoadingPlaceholder text="Loading linked skills…" />;
  return <SkillChips links={links} empty={empty} />;
}

// Whether the chosen agent or role can work the lane: its resolved permissions, read again for each owner chosen.
function useLaneOwnerWarning(lane: LaneDraft | undefined, agents: AgentRecord[], roles: RoleRecord[]): string | null {
  const client = useTessellarClient();
  const type = lane?.assignedEntityType;
  const owner = (type === "agent" ? agents : type === "role" ? roles : []).find((o) => o.slug === lane?.assignedEntityId) ?? null;
  // Under the agents' key: a change of the agent or role catalog reads it again. A read that fails warns of nothing.
  const access = useQuery({
    queryKey: [...agentsKey, "permissions", type ?? null, owner?.id ?? null],
    queryFn: () => (type === "agent" ? client.workers.getAgentPermissions(owner!.id) : client.workers.getRolePermissions(owner!.id)),
    enabled: owner !== null,
  });
  if (!owner || !access.data || access.isError) return null;
  return laneWorkerWarning(`${type === "agent" ? "Agent" : "Role"} ${owner.name}`, missingLaneWorkerPermissions(access.data));
}
