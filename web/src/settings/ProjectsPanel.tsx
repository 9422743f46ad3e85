import { useCallback, useEffect, useEffectEvent, useMemo, useState } from "react";
import { useSidebarWidth } from "../shell/ResizableSidebarLayout";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import type { ProjectDetail, TaskAutomationSettings } from "../client/records";
import { useTessellarClient } from "../client/tessellarClient";
import { useProjectList } from "../client/useProjectList";
import { suggestTaskPrefix, validateTaskPrefix } from "../data/taskPrefix";
import { buildErrorView, type ErrorView } from "../shell/errorView";
import { useNarrow } from "../shell/media";
import type { OpenRequest } from "../shell/navigation";
import { useTooltip } from "../shell/preferences";
import { useConfirm } from "../shell/ConfirmDialog";
import { useUnsavedGuard } from "../shell/unsavedGuard";
import { ErrorBlock, LoadingPlaceholder } from "../shell/ui";
import { RepositoriesTab } from "./ProjectRepositories";
import { SecretsTab } from "./ProjectSecrets";
import { SettingsMobileSubnavHeader } from "./MobileSubnavHeader";
import { SectionTabs } from "./SectionTabs";
import { useQuerySelection } from "./useListSelection";
import { ProjectIdentityTab } from "./SourceControlPanel";
import { taskAutomationQuery } from "./settingsQueries";

interface Draft {
  name: string;
  description: string;
  taskPrefix: string;
}
const emptyDraft: Draft = { name: "", description: "", taskPrefix: "" };

function draftOf(project: ProjectDetail): Draft {
  return { name: project.name, description: project.description ?? "", taskPrefix: project.taskPrefix };
}

// The list is the window's one project list: a change here reads it again for the shell's switcher as well.
export default function ProjectsPanel({ activeProjectId, request = null, onSelectProject }: {
  activeProjectId: string | null;
  request?: OpenRequest | null;
  onSelectProject?: (projectId: string) => void;
}) {
  const listWidth = useSidebarWidth("tessellar.layout.projects.secondary-nav-width");
  const client = useTessellarClient();
  const tip = useTooltip();
  const listRead = useProjectList();
  const projects = listRead.data ?? null;
  const { selectedId, creating, choose, startNew: startDraft, leaveNew } = useQuerySelection(listRead, activeProjectId);
  const [draft, setDraft] = useState<Draft>(emptyDraft);
  const [prefixTyped, setPrefixTyped] = useState(false);
  const [busy, setBusy] = useState(false);
  const [armed, setArmed] = useState(false);
  const [actionError, setActionError] = useState<ErrorView | null>(null);
  const [tab, setTab] = useState("general");
  const narrow = useNarrow();
  // A link to a project's repositories (from a new task of a project without one) lands on that tab.
  useEffect(() => {
    if (!request) return;
    if (request.id) choose(request.id);
    else leaveNew();
    setTab("repositories");
  }, [request, choose, leaveNew]);

  const { refetch } = listRead;
  const reload = useCallback(() => refetch().then(() => undefined), [refetch]);

  const selected = creating ? null : (projects?.find((p) => p.id === selectedId) ?? null);
  const saved = creating ? emptyDraft : selected ? draftOf(selected) : null;
  const unsaved = saved !== null && (draft.name !== saved.name || draft.description !== saved.description || draft.taskPrefix !== saved.taskPrefix);
  const releaseGuard = useUnsavedGuard(unsaved, creating ? "the new project" : `the project ${selected?.name ?? ""}`.trim());
  const { confirm, dialog } = useConfirm();
  // Another project or a new one replaces the draft: edits not saved yet are given up only when the user says so.
  const leaveDraft = async () =>
    !unsaved ||
    confirm({ title: "Unsaved changes", question: `Discard the changes to ${creating ? "the new project" : (selected?.name ?? "this project")}?`, detail: "They have not been saved.", confirmLabel: "Discard changes" });
  const chooseProject = async (id: string) => {
    if (await leaveDraft()) choose(id);
  };

  const selectionChanged = useEffectEvent(() => {
    if (selected) setDraft(draftOf(selected));
    setArmed(false);
    setActionError(null);
  });
  useEffect(() => selectionChanged(), [selected?.id, selected?.updatedAt]);

  const prefixError = useMemo(() => {
    const invalid = validateTaskPrefix(draft.taskPrefix);
    if (invalid) return invalid;
    const prefix = draft.taskPrefix.trim().toUpperCase();
    const clash = projects?.some((p) => p.id !== selected?.id && p.taskPrefix.trim().toUpperCase() === prefix);
    return clash ? `Task prefix ${prefix} is already used by another project.` : null;
  }, [draft.taskPrefix, projects, selected?.id]);

  const startNew = async () => {
    if (!(await leaveDraft())) return;
    startDraft();
    setDraft(emptyDraft);
    setPrefixTyped(false);
    setTab("general");
  };

  const changeName = (name: string) => {
    setDraft((d) => ({
      ...d,
      name,
      taskPrefix:
        creating && !prefixTyped ? (name.trim() ? suggestTaskPrefix(name, (projects ?? []).map((p) => p.taskPrefix)) : "") : d.taskPrefix,
    }));
  };

  const save = async () => {
    setBusy(true);
    setActionError(null);
    const input = {
      name: draft.name.trim(),
      description: draft.description.trim() || null,
      taskPrefix: draft.taskPrefix.trim().toUpperCase(),
    };
    try {
      const saved = creating ? await client.projects.createProject(input) : await client.projects.updateProject(selected!.id, input);
      // Leaving the new-project form and showing the new project's repositories happen in one render, so the
      // General tab is never shown as active on the way.
      await reload();
      choose(saved.id);
      if (creating) setTab("repositories");
      // A project just made is the one the operator goes on with.
      if (creating) {
        releaseGuard();
        onSelectProject?.(saved.id);
      }
    } catch (error) {
      setActionError(buildErrorView(error, "Unable to save project."));
    } finally {
      setBusy(false);
    }
  };

  const remove = async () => {
    if (!selected) return;
    if (!armed) return setArmed(true);
    setBusy(true);
    try {
      await client.projects.deleteProject(selected.id);
      choose(null);
      await reload();
    } catch (error) {
      setActionError(buildErrorView(error, "Unable to delete project."));
    } finally {
      setBusy(false);
      setArmed(false);
    }
  };

  if (listRead.error && !projects) return <div className="page"><ErrorBlock view={buildErrorView(listRead.error, "Unable to load projects.")} onRetry={() => void reload()} /></div>;
  if (!projects) return <LoadingPlaceholder text="Loading projects…" />;

  const shownPrefix = creating ? draft.taskPrefix.trim().toUpperCase() || "—" : (selected?.taskPrefix ?? "—");
  const canSave = !busy && draft.name.trim() !== "" && !prefixError;
  const saveLabel = busy ? "Saving…" : creating || !selected ? "Create project" : "Save project";

  return (
    <div className="split-layout resizable-list" style={listWidth.style}>
      {narrow ? null : <nav className="list-column" aria-label="Projects">
        <div className="list-column-header">
          <h2>Projects</h2>
          <button type="button" onClick={() => void startNew()}>
            New project
          </button>
        </div>
        <ul className="item-list">
          {projects.map((project) => (
            <li key={project.id}>
              <button
                type="button"
                className={!creating && project.id === selected?.id ? "item selected" : "item"}
                onClick={() => void chooseProject(project.id)}
              >
                <span className="muted small mono">
                  {project.slug} · {project.taskPrefix}
                </span>
                <span className="item-title">{project.name}</span>
              </button>
            </li>
          ))}
        </ul>
        {listWidth.handle}
      </nav>}
      <section className="detail-column">
        {narrow ? (
          <SettingsMobileSubnavHeader
            label="Project"
            emptyLabel={creating ? "New project" : "Select project"}
            options={projects.map((p) => ({ id: p.id, label: p.name }))}
            value={creating ? null : (selected?.id ?? null)}
            onSelect={(id) => void chooseProject(id)}
            actionsLabel="Project actions"
            actions={[{ id: "new", label: "New project", onClick: () => void startNew(), disabled: busy }]}
          />
        ) : null}
        <header className="detail-header">
          <div>
            <p className="eyebrow">Project detail</p>
            <h1>{creating ? "New project" : (selected?.name ?? "New project")}</h1>
            <p className="muted">Task prefix: {shownPrefix}</p>
          </div>
          {/* Save and Delete stand in the header on a phone as well: in a menu they were out of sight. */}
          <div className="header-actions">
            {!creating && selected ? (
              <>
                <button type="button" className="danger" disabled={busy} onClick={remove}>
                  {armed ? "Confirm delete" : "Delete project"}
                </button>
                {armed ? (
                  <button type="button" onClick={() => setArmed(false)}>
                    Cancel
                  </button>
                ) : null}
              </>
            ) : null}
            <button type="button" className="primary" disabled={!canSave} onClick={save}>
              {saveLabel}
            </button>
            {unsaved ? <span className="muted small unsaved-mark" role="status">Unsaved changes</span> : null}
          </div>
        </header>
        {dialog}
        {actionError ? <ErrorBlock view={actionError} /> : null}
        <SectionTabs
          label="Project"
          active={tab}
          onSelect={setTab}
          tabs={[
            { id: "general", label: "General" },
            { id: "repositories", label: "Repositories", hidden: creating || !selected },
            { id: "automation", label: "Automation", hidden: creating || !selected },
            { id: "source_control", label: "Source Control", hidden: creating || !selected },
            { id: "secrets", label: "Secrets", hidden: creating || !selected },
          ]}
        >
          {tab === "repositories" && selected && !creating ? (
            <RepositoriesTab
              project={selected}
              // The list read keeps the project shown, or the one the user chose while the change ran.
              onChanged={reload}
            />
          ) : tab === "automation" && selected && !creating ? (
            <AutomationTab project={selected} />
          ) : tab === "source_control" && selected && !creating ? (
            <ProjectIdentityTab projectSlug={selected.slug} />
          ) : tab === "secrets" && selected && !creating ? (
            <SecretsTab projectSlug={selected.slug} />
          ) : (
            <div className="panel stack">
              <label className="field">
                <span className="field-label">Name</span>
                <input value={draft.name} onChange={(e) => changeName(e.target.value)} />
              </label>
              <label className="field" {...tip("Choose the prefix used for new task numbers in this project.")}>
                <span className="field-label">Task prefix</span>
                <input
                  value={draft.taskPrefix}
                  onChange={(e) => {
                    setPrefixTyped(true);
                    setDraft((d) => ({ ...d, taskPrefix: e.target.value }));
                  }}
                />
                <span className={prefixError && draft.taskPrefix ? "field-error" : "muted"}>
                  {prefixError && draft.taskPrefix
                    ? prefixError
                    : `Used for new task numbers such as ${draft.taskPrefix.trim().toUpperCase() || "APP"}-42. Existing task numbers stay the same.`}
                </span>
              </label>
              <label className="field">
                <span className="field-label">Description</span>
                <textarea rows={4} value={draft.description} onChange={(e) => setDraft((d) => ({ ...d, description: e.target.value }))} />
              </label>
            </div>
          )}
        </SectionTabs>
      </section>
    </div>
  );
}

function AutomationTab({ project }: { project: ProjectDetail }) {
  const client = useTessellarClient();
  const queries = useQueryClient();
  const tip = useTooltip();
  const read = useQuery(taskAutomationQuery(client, project.slug));
  const settings = read.data ?? null;
  // The switch starts from each answer; a change the user made before it came is kept.
  const [choice, setChoice] = useState<{ for: TaskAutomationSettings; on: boolean } | null>(null);
  const on = settings && choice?.for === settings ? choice.on : (settings?.autoDispatchOnBlockerCompletion ?? false);
  const [actionError, setActionError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const error = actionError ?? (read.error ? (read.error instanceof Error ? read.error.message : String(read.error)) : null);
  if (read.error && !settings) {
    return (
      <div className="notice notice-danger">
        <p>
          <strong>Unable to load task automation settings.</strong> {error} Retry to continue loading this project-scoped settings tab.
        </p>
        <button type="button" onClick={() => void read.refetch()}>
          Retry load
        </button>
      </div>
    );
  }
  if (!settings) return <LoadingPlaceholder text="Loading automation settings…" />;
  return (
    <div className="panel stack">
      <div>
        <h3>Task dispatch</h3>
        <p className="supporting">Dispatch tasks automatically when creation or unblocking makes them ready for work.</p>
      </div>
      <label className="checkbox" {...tip("Automatically dispatch tasks when creation, unblocking, or dependency changes make them ready for work.")}>
        <input type="checkbox" checked={on} onChange={(e) => settings && setChoice({ for: settings, on: e.target.checked })} />
        <span>Enable auto task dispatching for newly work-ready tasks</span>
      </label>
      <p className="muted small">Last updated: {settings.updatedAt ? new Date(settings.updatedAt).toLocaleString() : "never"}</p>
      {error ? <p className="notice notice-danger">{error}</p> : null}
      <div>
        <button
          type="button"
          className="primary"
          disabled={saving}
          onClick={async () => {
            setSaving(true);
            setActionError(null);
            try {
              const saved = await client.settings.updateTaskAutomationSettings(on, project.slug);
              queries.setQueryData(taskAutomationQuery(client, project.slug).queryKey, saved);
            } catch (failure) {
              setActionError(failure instanceof Error ? failure.message : "Unable to update automation settings.");
            } finally {
              setSaving(false);
            }
          }}
        >
          {saving ? "Saving…" : "Save automation settings"}
        </button>
      </div>
    </div>
  );
}
