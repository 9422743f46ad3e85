// The agents and roles editors: one list-and-detail layout over the two kinds of worker definition.
import type { OpenRequest } from "../shell/navigation";
import { useSidebarWidth } from "../shell/ResizableSidebarLayout";
import { useUnsavedGuard } from "../shell/unsavedGuard";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useCallback, useEffect, useEffectEvent, useMemo, useState } from "react";
import { isCapabilityAvailable } from "../client/capabilities";
import type { AgentMemoryInfo, AgentRecord, PiModel, PolicyRecord, RoleRecord } from "../client/records";
import { agentsKey, piModelsQuery, piSetupStateQuery, roleListQuery } from "../client/queries";
import { useTessellarBootstrap, useTessellarClient } from "../client/tessellarClient";
import { useProjectList } from "../client/useProjectList";
import { useReportedFailure } from "../client/useReportedFailure";
import { laneWorkerWarning, missingLaneWorkerPermissions } from "../data/policies";
import {
  piRuntimeHealth,
  runtimeLine,
  setupBannerText,
  type AgentSkillLinks,
  type PiRuntimeHealth,
  type RoleSkillLinks,
  type WorkerOverlay,
} from "../data/workerSettings";
import type { PiSetupState } from "../harness/harnessRecords";
import { useNarrow } from "../shell/media";
import { buildErrorView, type ErrorView } from "../shell/errorView";
import { requestNavigation } from "../shell/navigation";
import { EmptyState, ErrorBlock, LoadingPlaceholder } from "../shell/ui";
import { NextStep } from "../shell/NextStep";
import { visibleName } from "../shell/visibleText";
import { AccessEditor, draftAccess } from "./AccessEditor";
import { SettingsMobileSubnavHeader } from "./MobileSubnavHeader";
import { saveBlockedText, useLiveValidation } from "./liveValidation";
import { SectionTabs } from "./SectionTabs";
import { SkillChips } from "./SkillChips";
import { useQuerySelection } from "./useListSelection";

type Kind = "agent" | "role";
type Worker = AgentRecord | RoleRecord;

interface Draft {
  name: string;
  description: string;
  systemPrompt: string;
  provider: string;
  model: string;
  thinkingLevel: string;
  scope: string;
  roleId: string | null;
  capacity: string;
  compactionWindow: string;
  policyIds: string[];
  directPermissions: string[];
}

const noPolicies: PolicyRecord[] = [];
const noRoles: RoleRecord[] = [];
const noModels: PiModel[] = [];
const thinkingLevels = ["off", "minimal", "low", "medium", "high", "xhigh"];
const thinkingLabel = (level: string) => (level === "xhigh" ? "XHigh" : level.charAt(0).toUpperCase() + level.slice(1));
const blankDraft: Draft = {
  name: "", description: "", systemPrompt: "", provider: "", model: "", thinkingLevel: "off", scope: "global",
  roleId: null, capacity: "1", compactionWindow: "", policyIds: [], directPermissions: [],
};

function draftOf(worker: Worker): Draft {
  return {
    name: worker.name,
    description: worker.description ?? "",
    systemPrompt: worker.systemPrompt ?? "",
    provider: worker.provider ?? "",
    model: worker.model ?? "",
    thinkingLevel: worker.thinkingLevel ?? "off",
    scope: "scope" in worker ? worker.scope : "global",
    roleId: "roleId" in worker ? worker.roleId : null,
    capacity: "capacity" in worker ? String(worker.capacity) : "1",
    compactionWindow: worker.compactionWindow ?? "",
    policyIds: worker.policyIds ?? [],
    directPermissions: worker.directPermissions ?? [],
  };
}

// What the validate, create and update commands take from a draft; an emptied capacity counts as 0.
function workerInput(kind: Kind, draft: Draft, activeProjectId: string | null) {
  const common = {
    name: draft.name.trim(),
    description: draft.description.trim() || null,
    systemPrompt: draft.systemPrompt.trim() || null,
    provider: draft.provider || null,
    model: draft.model || null,
    thinkingLevel: draft.thinkingLevel,
    compactionWindow: draft.compactionWindow.trim() || null,
    policyIds: draft.policyIds,
    directPermissions: draft.directPermissions,
  };
  if (kind === "role") return { ...common, capacity: Number.parseInt(draft.capacity, 10) || 0 };
  return { ...common, roleId: draft.roleId, scope: draft.scope, projectId: draft.scope === "project" ? activeProjectId : null };
}

const isProtected = (worker: Worker | null) =>
  Boolean(worker && "system" in worker && (worker.system || worker.immutable || worker.slug === "supervisor"));

const words = {
  agent: { library: "Agent library", plural: "Agents", eyebrow: "Agent definition", create: "Create agent", untitled: "Untitled agent", archive: "Archive agent", nameLabel: "Agent name", noun: "agent" },
  role: { library: "Role library", plural: "Roles", eyebrow: "Role definition", create: "Create role", untitled: "Untitled role", archive: "Archive role", nameLabel: "Role name", noun: "role" },
} as const;

export function WorkerPanel({ kind, activeProjectId, request = null }: { kind: Kind; activeProjectId: string | null; request?: OpenRequest | null }) {
  const listWidth = useSidebarWidth(`tessellar.layout.${kind}s.secondary-nav-width`);
  const client = useTessellarClient();
  const bootstrap = useTessellarBootstrap();
  const skillsReadable = isCapabilityAvailable(bootstrap.capabilities.skills.read);
  const narrow = useNarrow();
  const w = words[kind];
  const selectionKey = `tessellar.settings.${kind}s.selected.${kind === "agent" ? (activeProjectId ?? "global") : "global"}`;
  const queries = useQueryClient();
  const [showArchived, setShowArchived] = useState(false);
  // The agents sit under the agents' key, so that a change of the agent catalog reads them again.
  const listRead = useQuery({
    queryKey: kind === "agent" ? [...agentsKey, "settings", activeProjectId, showArchived] : ["roles", "settings", showArchived],
    queryFn: (): Promise<Worker[]> => (kind === "agent" ? client.catalog.listAgents(showArchived, activeProjectId) : client.catalog.listRoles(showArchived)),
  });
  const items = listRead.data ?? null;
  const { selectedId, creating, choose, startNew: startDraft, beginRead } = useQuerySelection(listRead, () => window.localStorage.getItem(selectionKey));
  useEffect(() => {
    if (request) choose(request.id);
  }, [request, choose]);
  const [loaded, setLoaded] = useState<Worker | null>(null);
  const [draft, setDraft] = useState<Draft>(blankDraft);
  // What the editor offers: the policies in full, the roles an agent may take, Pi's models and the runtime's health.
  const policies = useQuery({
    queryKey: ["policies", "full"],
    queryFn: async (): Promise<PolicyRecord[]> => {
      const listed = await client.policies.list().catch(() => [] as PolicyRecord[]);
      return Promise.all(listed.map((p) => client.policies.get(p.id).catch(() => p)));
    },
  }).data ?? noPolicies;
  const roles = useQuery({ ...roleListQuery(client), enabled: kind === "agent" }).data ?? noRoles;
  const modelsRead = useQuery(piModelsQuery(client));
  useReportedFailure(modelsRead.error, `ui.${kind}s.pi_models.load`, "Unable to load PI models.");
  const models: PiModel[] | null = modelsRead.isError ? noModels : (modelsRead.data ?? null);
  const healthRead = useQuery({ queryKey: ["pi", "runtime-health", bootstrap.hostKind], queryFn: () => piRuntimeHealth(client, bootstrap.hostKind) });
  useReportedFailure(healthRead.error, `ui.${kind}s.pi_runtime.load`, "Unable to load Pi runtime diagnostics.");
  const health: PiRuntimeHealth | null | undefined = healthRead.isError ? null : healthRead.data;
  const [memory, setMemory] = useState<AgentMemoryInfo | null>(null);
  const [actionError, setError] = useState<ErrorView | null>(null);
  // A new draft is checked from its first change on; the save that found errors says so until they are gone.
  const [pristine, setPristine] = useState(false);
  const [blocked, setBlocked] = useState(false);
  const [busy, setBusy] = useState(false);
  const [tab, setTab] = useState("configuration");
  const setupRead = useQuery({ ...piSetupStateQuery(client), enabled: Boolean(client.hostAdmin?.harness) });
  const setup: PiSetupState | null = setupRead.data ?? null;
  const listedProjects = useProjectList().data;
  const activeProject = kind === "agent" && activeProjectId ? (listedProjects?.find((p) => p.id === activeProjectId) ?? null) : null;
  const projectSlug = activeProject?.slug ?? null;
  const [overlay, setOverlay] = useState<WorkerOverlay | null>(null);
  const [overlayText, setOverlayText] = useState("");
  const [overlaySaving, setOverlaySaving] = useState(false);
  const [overlayError, setOverlayError] = useState<string | null>(null);

  // A change reads the list again, preferring the worker it worked on unless the user chose another meanwhile.
  const { refetch } = listRead;
  const load = useCallback(async (prefer?: string) => {
    setError(null);
    const settle = beginRead();
    const answer = await refetch();
    if (answer.data) settle(answer.data, prefer);
  }, [refetch, beginRead]);
  const listFailure = listRead.error;

  // The chosen worker with its memory: each answer opens it in the form.
  const shown = !creating && selectedId !== null;
  const detailRead = useQuery({
    queryKey: ["settings", kind, "detail", selectedId],
    queryFn: async () => {
      const [worker, mem] = await Promise.all([
        kind === "agent" ? client.agents.get(selectedId!) : client.roles.get(selectedId!),
        kind === "agent" ? client.agents.memoryInfo(selectedId!).catch(() => null) : Promise.resolve(null),
      ]);
      return { worker: worker as Worker, memory: mem };
    },
    enabled: shown,
  });
  const detail = shown ? detailRead.data : undefined;
  const opened = useEffectEvent(({ worker, memory: mem }: { worker: Worker; memory: AgentMemoryInfo | null }) => {
    setLoaded(worker);
    setDraft(draftOf(worker));
    setMemory(mem);
    setBlocked(false);
  });
  useEffect(() => {
    if (detail) opened(detail);
  }, [detail]);
  useEffect(() => {
    setOverlayError(null);
    if (!shown) {
      setLoaded(null);
      setMemory(null);
      return;
    }
    window.localStorage.setItem(selectionKey, selectedId);
  }, [shown, selectedId, selectionKey]);
  const error = actionError ?? (listFailure ? buildErrorView(listFailure, `Unable to load ${kind}s.`) : shown && detailRead.error ? buildErrorView(detailRead.error, `Unable to load ${kind}.`) : null);

  // The agent's additions to its prompt in the active project, by the agent's slug.
  const overlaySlug = detail ? ((detail.memory?.slug as string | undefined) ?? detail.worker.slug) : null;
  const overlayRead = useQuery({
    queryKey: ["settings", "overlay", overlaySlug, projectSlug],
    queryFn: () => client.settings.getWorkerOverlay("agent", overlaySlug!, projectSlug!),
    enabled: kind === "agent" && shown && Boolean(overlaySlug) && Boolean(projectSlug),
  });
  const overlayAnswer = kind === "agent" && shown && overlaySlug && projectSlug ? overlayRead.data : undefined;
  useEffect(() => {
    setOverlay(overlayAnswer ?? null);
    setOverlayText(overlayAnswer?.prompt ?? "");
  }, [overlayAnswer]);
  const overlayFailure = overlayRead.error && overlayAnswer === undefined && kind === "agent" && shown ? buildErrorView(overlayRead.error, "Unable to load agent details.").message : null;

  // The linked skills of the worker.
  const linksRead = useQuery({
    queryKey: ["skills", `${kind}-links`, selectedId],
    queryFn: (): Promise<AgentSkillLinks | RoleSkillLinks> => (kind === "agent" ? client.skills.getAgentSkillLinks(selectedId!) : client.skills.getRoleSkillLinks(selectedId!)),
    enabled: shown && skillsReadable,
  });
  const skillLinks = shown && skillsReadable ? (linksRead.data ?? null) : null;
  const skillLinksError = shown && skillsReadable && linksRead.error ? buildErrorView(linksRead.error, "Unable to load linked skills.").message : null;

  const locked = !creating && isProtected(loaded);
  const setupBlocked = setup !== null && setup.status !== "ready";
  const banner = setupBannerText(setup, kind);
  const runtime = runtimeLine(health);
  const providers = useMemo(() => [...new Set((models ?? []).map((m) => m.provider))].sort(), [models]);
  const providerModels = (models ?? []).filter((m) => m.provider === draft.provider);
  const set = (patch: Partial<Draft>) => {
    setDraft((d) => ({ ...d, ...patch }));
    setPristine(false);
  };
  const input = () => workerInput(kind, draft, activeProjectId);
  const checking = (creating && !pristine) || (!creating && loaded !== null);
  const validator = useMemo(
    () => (checking ? (body: ReturnType<typeof workerInput>) => (kind === "agent" ? client.agents.validate(body as never) : client.roles.validate(body as never)) : null),
    [checking, client, kind],
  );
  const [validation, setValidation] = useLiveValidation(validator, input(), (failure) => setError(buildErrorView(failure, `Unable to validate ${kind}.`)));
  const invalid = validation !== null && !validation.valid;
  // What the shell's navigation would take away: the form's changes and the overlay's.
  const sameDraft = (a: Draft, b: Draft) => (Object.keys(a) as (keyof Draft)[]).every((key) => JSON.stringify(a[key]) === JSON.stringify(b[key]));
  const formChanged = creating ? !pristine && !sameDraft(draft, { ...blankDraft, scope: draft.scope }) : loaded !== null && !sameDraft(draft, draftOf(loaded));
  const overlayChanged = overlay !== null && overlayText !== (overlay.prompt ?? "");
  useUnsavedGuard(formChanged || overlayChanged, creating ? `the new ${kind}` : `the ${kind} ${loaded?.name ?? ""}`.trim());

  const save = async () => {
    setBusy(true);
    setError(null);
    try {
      const body = input();
      const checked =
        kind === "agent" ? await client.agents.validate(body as never) : await client.roles.validate(body as never);
      setValidation(checked);
      if (!checked.valid) {
        setBlocked(true);
        return;
      }
      setBlocked(false);
      const saved: Worker =
        kind === "agent"
          ? creating ? await client.agents.create(body as never) : await client.agents.update(loaded!.id, body as never)
          : creating ? await client.roles.create(body as never) : await client.roles.update(loaded!.id, body as never);
      await load(saved.id);
      choose(saved.id);
      setLoaded(saved);
      setDraft(draftOf(saved));
      queries.setQueryData(["settings", kind, "detail", saved.id], (held: { worker: Worker; memory: AgentMemoryInfo | null } | undefined) => ({ worker: saved, memory: held?.memory ?? null }));
    } catch (failure) {
      setError(buildErrorView(failure, `Unable to save ${kind}.`));
    } finally {
      setBusy(false);
    }
  };

  const saveOverlay = async () => {
    if (!projectSlug || !overlay) return;
    setOverlaySaving(true);
    setOverlayError(null);
    try {
      const saved = await client.settings.updateWorkerOverlay("agent", overlay.workerSlug, overlayText.trim() ? overlayText : null, projectSlug);
      queries.setQueryData(["settings", "overlay", overlaySlug, projectSlug], saved);
      setOverlay(saved);
      setOverlayText(saved.prompt ?? "");
    } catch (failure) {
      setOverlayError(buildErrorView(failure, "Unable to save project overlay.").message);
    } finally {
      setOverlaySaving(false);
    }
  };

  const archive = async () => {
    if (!loaded) return;
    setBusy(true);
    try {
      if (kind === "agent") await client.agents.archive(loaded.id);
      else await client.roles.archive(loaded.id);
      await load(loaded.id);
    } catch (failure) {
      setError(buildErrorView(failure, `Unable to archive ${kind}.`));
    } finally {
      setBusy(false);
    }
  };

  const fieldError = (path: string) => validation?.errors.find((e) => e.path === path)?.message;
  // A field's error stays out of its control's name (a label's text names the control it holds) and describes it.
  const errorOf = (paths: string[]) => paths.map(fieldError).find(Boolean);
  const errorId = (paths: string[]) => `${kind}-${paths[0]}-error`;
  const errorUnder = (...paths: string[]) => {
    const message = errorOf(paths);
    return message ? <span className="field-error" id={errorId(paths)} aria-hidden="true">{message}</span> : null;
  };
  const described = (...paths: string[]) => (errorOf(paths) ? { "aria-invalid": true, "aria-describedby": errorId(paths) } : {});
  const showDetail = creating || loaded;
  const inheritedRole = kind === "agent" ? roles.find((r) => r.id === draft.roleId) ?? null : null;
  const inheritedAccess = inheritedRole ? { source: inheritedRole.name, policies: policies.filter((p) => inheritedRole.policyIds.includes(p.id)), permissions: inheritedRole.directPermissions } : null;
  const access = { policyIds: draft.policyIds, directPermissions: draft.directPermissions };
  const laneWarning = laneWorkerWarning(`This ${kind}`, missingLaneWorkerPermissions(draftAccess(access, policies, inheritedAccess, locked).effective));

  const startNew = () => {
    startDraft();
    setLoaded(null);
    setDraft({ ...blankDraft, scope: "global" });
    setPristine(true);
    setBlocked(false);
    setValidation(null);
    window.localStorage.removeItem(selectionKey);
  };
  const saveLabel = busy ? "Saving…" : creating ? w.create : "Save changes";
  const canArchive = !creating && !!loaded && !locked;
  const archivedWord = showArchived ? `Hide archived ${w.noun}s` : `Show archived ${w.noun}s`;

  return (
    <div className="split-layout split-early resizable-list" style={listWidth.style}>
      {narrow ? null : <nav className="list-column" aria-label={w.plural}>
        <div className="list-column-header">
          <div>
            <p className="eyebrow">{w.library}</p>
            <h2>{w.plural}</h2>
          </div>
          <button type="button" onClick={startNew}>
            New {w.noun}
          </button>
        </div>
        <label className="checkbox small">
          <input type="checkbox" checked={showArchived} onChange={(e) => setShowArchived(e.target.checked)} />
          <span>Show archived</span>
        </label>
        {error ? <ErrorBlock view={error} mend={actionError === null} onRetry={() => void load()} /> : null}
        {!items ? <LoadingPlaceholder text={`Loading ${kind}s…`} /> : null}
        <ul className="item-list">
          {(items ?? []).map((item) => {
            const agent = kind === "agent" ? (item as AgentRecord) : null;
            return (
              <li key={item.id}>
                <button
                  type="button"
                  className={!creating && item.id === selectedId ? "item selected" : "item"}
                  onClick={() => choose(item.id)}
                >
                  <span className={agent && agent.scope === "global" ? "item-title global" : "item-title"}>{visibleName(item.name)}</span>
                  <span className="muted small">
                    {agent
                      ? agent.system ? "System global agent" : agent.scope === "global" ? "Global agent" : "Project agent"
                      : `Thinking: ${thinkingLabel(item.thinkingLevel ?? "off")}`}
                    {item.archived ? " · Archived" : ""}
                  </span>
                </button>
              </li>
            );
          })}
        </ul>
        {listWidth.handle}
      </nav>}
      <section className="detail-column">
        {narrow ? (
          <>
            <SettingsMobileSubnavHeader
              label={kind === "agent" ? "Agent" : "Role"}
              emptyLabel={creating ? `New ${w.noun}` : `Select ${w.noun}`}
              options={(items ?? []).map((i) => ({ id: i.id, label: i.archived ? `${i.name} (archived)` : i.name }))}
              value={creating ? null : selectedId}
              onSelect={choose}
              actionsLabel={kind === "agent" ? "Agent actions" : "Role actions"}
              actions={[
                { id: "archived", label: archivedWord, onClick: () => setShowArchived((v) => !v) },
                { id: "new", label: `New ${w.noun}`, onClick: startNew },
                ...(canArchive ? [{ id: "archive", label: w.archive, onClick: () => void archive(), disabled: busy || loaded?.archived, variant: "danger" as const }] : []),
                ...(showDetail ? [{ id: "save", label: saveLabel, onClick: () => void save(), disabled: busy, variant: "primary" as const }] : []),
              ]}
            />
            {error ? <ErrorBlock view={error} mend={actionError === null} onRetry={() => void load()} /> : null}
            {!items ? <LoadingPlaceholder text={`Loading ${kind}s…`} /> : null}
          </>
        ) : null}
        {kind === "agent" ? <NextStep projectId={activeProjectId} after="agent" revision={items?.length} /> : null}
        {!showDetail ? (
          <EmptyState
            icon="agents"
            eyebrow={`No ${w.noun} selected`}
            title={`Create or select ${kind === "agent" ? "an agent" : "a role"}`}
            text={kind === "agent"
              ? "Use the agent list to inspect an existing definition or create a persistent global or project-specific worker."
              : "Use the role list to inspect an existing definition or create a new role."}
          />
        ) : (
          <>
            <header className="detail-header">
              <div className="stack-tight">
                <p className="eyebrow">{w.eyebrow}</p>
                <h1>{creating ? w.create : draft.name.trim() || w.untitled}</h1>
                <div className="badge-row">
                  {loaded ? <span className="badge neutral mono">{memory?.slug as string ?? loaded.slug}</span> : null}
                  {locked ? <span className="badge">Protected</span> : null}
                  {kind === "agent" ? (
                    <span className="badge neutral">{locked || draft.scope === "global" ? "Global" : "Project specific"}</span>
                  ) : (
                    policies.filter((p) => draft.policyIds.includes(p.id)).map((p) => <span className="badge neutral" key={p.id}>{p.name}</span>)
                  )}
                  {loaded?.archived ? <span className="badge warning">Archived</span> : null}
                </div>
              </div>
              {narrow ? null : <div className="header-actions">
                {canArchive ? (
                  <button type="button" className="danger" disabled={busy || loaded?.archived} onClick={archive}>
                    {w.archive}
                  </button>
                ) : null}
                <button type="button" className="primary" disabled={busy} onClick={save}>
                  {saveLabel}
                </button>
              </div>}
            </header>
            {blocked && invalid ? <p className="notice notice-danger" role="alert">{saveBlockedText(kind)}</p> : null}
            {laneWarning ? (
              <div className="notice notice-warning" role="note" aria-label="Lane worker access">
                <p>{laneWarning}</p>
                {tab === "access" ? null : (
                  <button type="button" onClick={() => setTab("access")}>
                    Open Access
                  </button>
                )}
              </div>
            ) : null}
            <SectionTabs
              label={w.eyebrow}
              active={tab === "validation" && !invalid ? "configuration" : tab}
              onSelect={setTab}
              tabs={[
                { id: "configuration", label: "Configuration" },
                { id: "access", label: "Access" },
                { id: "skills", label: "Skills", hidden: creating },
                { id: "memory", label: "Memory", hidden: kind !== "agent" || !memory },
                { id: "overlay", label: "Overlay", hidden: kind !== "agent" || creating || !overlay },
                { id: "validation", label: "Validation", hidden: !invalid },
              ]}
            >
              {tab === "validation" && invalid ? (
                <section className="panel stack" aria-label="Validation">
                  <div className="section-header">
                    <p className="eyebrow">Validation</p>
                    <h3>Save readiness</h3>
                  </div>
                  <ul className="validation-list">
                    {validation.errors.map((e) => <li className="field-error" key={e.path + e.message}>{e.path}: {e.message}</li>)}
                  </ul>
                </section>
              ) : tab === "skills" && !creating ? (
                <section className="panel stack" aria-label="Linked skills">
                  <div className="section-header">
                    <p className="eyebrow">Skills</p>
                    <h3>Linked skills</h3>
                  </div>
                  {!skillsReadable ? (
                    <p className="muted">Managed skill links are unavailable with the current permissions.</p>
                  ) : skillLinksError ? (
                    <p className="notice notice-danger" role="alert">{skillLinksError}</p>
                  ) : !skillLinks ? (
                    <LoadingPlaceholder text="Loading linked skills…" />
                  ) : "directSkills" in skillLinks ? (
                    <>
                      <p className="field-label">Direct</p>
                      <SkillChips links={skillLinks.directSkills} empty="No direct agent bindings." />
                      <p className="field-label">Inherited from role{skillLinks.inheritedRoleName ? ` · ${skillLinks.inheritedRoleName}` : ""}</p>
                      <SkillChips links={skillLinks.inheritedRoleSkills} empty="No inherited role bindings." />
                      <p className="muted small">Assignments remain editable only in Settings → Skills.</p>
                    </>
                  ) : (
                    <>
                      <SkillChips links={skillLinks.skills} empty="No skills are directly bound to this role. Edit assignments in Settings → Skills." />
                      {skillLinks.skills.length ? <p className="muted small">Assignments remain editable only in Settings → Skills.</p> : null}
                    </>
                  )}
                </section>
              ) : tab === "overlay" && overlay ? (
                <section className="panel stack" aria-label="Project overlay">
                  <div className="section-header">
                    <p className="eyebrow">Project overlay</p>
                    <h3 className="mono">{overlay.projectSlug}</h3>
                  </div>
                  <label className="field">
                    <span className="field-label">Project prompt additions</span>
                    <textarea rows={5} value={overlayText} onChange={(e) => setOverlayText(e.target.value)} />
                  </label>
                  {overlayError ?? overlayFailure ? <p className="notice notice-danger" role="alert">{overlayError ?? overlayFailure}</p> : null}
                  <div className="section-title-row">
                    <span className="muted small">{overlay.updatedAt ? `Last updated ${new Date(overlay.updatedAt).toLocaleString()}` : ""}</span>
                    <button type="button" className="primary" disabled={overlaySaving || overlayText === (overlay.prompt ?? "")} onClick={() => void saveOverlay()}>
                      {overlaySaving ? "Saving…" : "Save overlay"}
                    </button>
                  </div>
                </section>
              ) : tab === "access" ? (
                <AccessEditor
                  actor={kind}
                  locked={locked}
                  policies={policies}
                  value={access}
                  onChange={(v) => set(v)}
                  inherited={inheritedAccess}
                  note={kind === "agent" ? "Permissions assigned here are combined with any inherited role access." : "Permissions assigned here are inherited by role instances spawned from this role."}
                />
              ) : tab === "memory" && memory ? (
                <section className="panel stack">
                  <div className="section-header">
                    <p className="eyebrow">Persistent files</p>
                    <h3>Memory bootstrap</h3>
                  </div>
                  <dl className="fields mono">
                    {([["Root", "rootDir"], ["AGENTS.md", "agentsPath"], ["IDENTITY.md", "identityPath"], ["SOUL.md", "soulPath"], ["MEMORY.md", "memoryPath"], ["TOOLS.md", "toolsPath"], ["Daily logs", "dailyMemoryDir"]] as const).map(([label, key]) => (
                      <div className="contents" key={key}>
                        <dt>{label}: </dt>
                        <dd>{String(memory[key] ?? "—")}</dd>
                      </div>
                    ))}
                  </dl>
                </section>
              ) : (
                <section className="panel stack">
                  <div className="section-header">
                    <p className="eyebrow">Configuration</p>
                    <h3>Execution defaults</h3>
                    {locked ? <p className="muted small">Supervisor identity fields are locked. Provider, model, thinking, and project overlay remain editable.</p> : null}
                  </div>
                  <div className="form-grid">
                    {kind === "agent" ? (
                      <>
                        <label className="field">
                          <span className="field-label">Scope</span>
                          <select value={draft.scope} disabled={locked} {...described("scope", "projectId")} onChange={(e) => set({ scope: e.target.value })}>
                            <option value="global">Global</option>
                            {activeProjectId ? <option value="project">Project specific</option> : null}
                          </select>
                          {errorUnder("scope", "projectId")}
                        </label>
                        <label className="field">
                          <span className="field-label">Owning project</span>
                          <input readOnly value={draft.scope === "project" ? (activeProject?.name ?? "This project") : "All projects"} />
                        </label>
                      </>
                    ) : null}
                    <label className="field">
                      <span className="field-label">{w.nameLabel}</span>
                      <input value={draft.name} disabled={locked} {...described("name")} onChange={(e) => set({ name: e.target.value })} />
                      {errorUnder("name")}
                    </label>
                    {kind === "role" ? (
                      <label className="field">
                        <span className="field-label">Capacity</span>
                        <input inputMode="numeric" value={draft.capacity} {...described("capacity")} onChange={(e) => set({ capacity: e.target.value })} />
                        {errorUnder("capacity")}
                      </label>
                    ) : (
                      <label className="field">
                        <span className="field-label">Role</span>
                        <select value={draft.roleId ?? ""} disabled={locked} {...described("roleId")} onChange={(e) => set({ roleId: e.target.value || null })}>
                          <option value="">No role</option>
                          {roles.map((r) => <option key={r.id} value={r.id}>{r.name}</option>)}
                        </select>
                        {errorUnder("roleId")}
                      </label>
                    )}
                    <label className="field">
                      <span className="field-label">Provider</span>
                      <select value={draft.provider} disabled={models === null || setupBlocked} {...described("provider")} onChange={(e) => set({ provider: e.target.value, model: "" })}>
                        <option value="">{models === null ? "Loading providers…" : providers.length ? "Select a provider" : "No providers available"}</option>
                        {providers.map((p) => <option key={p} value={p}>{p}</option>)}
                        {draft.provider && !providers.includes(draft.provider) ? <option value={draft.provider}>{draft.provider}</option> : null}
                      </select>
                      {errorUnder("provider")}
                    </label>
                    <label className="field">
                      <span className="field-label">Model</span>
                      <select value={draft.model} disabled={models === null || setupBlocked || !draft.provider} {...described("model")} onChange={(e) => set({ model: e.target.value })}>
                        <option value="">{models === null ? "Loading models…" : draft.provider ? "Select a model" : "Select a provider first"}</option>
                        {providerModels.map((m) => <option key={m.id} value={m.id}>{m.name || m.id}</option>)}
                        {draft.model && !providerModels.some((m) => m.id === draft.model) ? <option value={draft.model}>{draft.model}</option> : null}
                      </select>
                      {errorUnder("model")}
                    </label>
                    <label className="field">
                      <span className="field-label">Thinking</span>
                      <select value={draft.thinkingLevel} {...described("thinkingLevel")} onChange={(e) => set({ thinkingLevel: e.target.value })}>
                        {thinkingLevels.map((t) => <option key={t} value={t}>{thinkingLabel(t)}</option>)}
                      </select>
                      {errorUnder("thinkingLevel")}
                    </label>
                    <label className="field">
                      <span className="field-label">Compaction window</span>
                      <input
                        placeholder={kind === "agent" ? "Inherit global/role default" : "Inherit global default"}
                        value={draft.compactionWindow}
                        {...described("compactionWindow")}
                        onChange={(e) => set({ compactionWindow: e.target.value })}
                      />
                      <span className="muted">Optional. Use `10%`, a token reserve like `16000`, `off`, or leave blank to inherit.</span>
                      {errorUnder("compactionWindow")}
                    </label>
                  </div>
                  <p className={runtime.error ? "runtime-line error" : "runtime-line"} role="status">
                    <span className="field-label">Pi runtime: </span>
                    <span className={runtime.error || health?.errorKind === "desktop_only" ? undefined : "mono"}>{runtime.text}</span>
                  </p>
                  {banner ? (
                    <div className="notice notice-warning" role="alert">
                      <p>
                        <strong>Pi setup required.</strong> {banner}
                      </p>
                      <button type="button" onClick={() => requestNavigation({ page: "settings", settingsTab: "harness" })}>
                        Open Settings → Harness
                      </button>
                    </div>
                  ) : null}
                  <label className="field">
                    <span className="field-label">Description</span>
                    <textarea rows={3} value={draft.description} onChange={(e) => set({ description: e.target.value })} />
                  </label>
                  <label className="field">
                    <span className="field-label">System prompt</span>
                    <textarea rows={8} value={draft.systemPrompt} readOnly={locked} onChange={(e) => set({ systemPrompt: e.target.value })} />
                  </label>
                </section>
              )}
            </SectionTabs>
          </>
        )}
      </section>
    </div>
  );
}

export function AgentsPanel({ activeProjectId }: { activeProjectId: string | null }) {
  return <WorkerPanel kind="agent" activeProjectId={activeProjectId} />;
}
export function RolesPanel({ activeProjectId, request }: { activeProjectId: string | null; request?: OpenRequest | null }) {
  return <WorkerPanel kind="role" activeProjectId={activeProjectId} request={request} />;
}
