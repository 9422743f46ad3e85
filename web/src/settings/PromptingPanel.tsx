import { useState } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useTessellarClient } from "../client/tessellarClient";
import { useProjectList } from "../client/useProjectList";
import { buildErrorView, type ErrorView } from "../shell/errorView";
import { DataTable, ErrorBlock, LoadingPlaceholder, PageHeader } from "../shell/ui";
import { promptSettingsQuery } from "./settingsQueries";
import { useQueryDraft } from "./useDraft";

export default function PromptingPanel({ activeProjectId, onSelectProject }: { activeProjectId: string | null; onSelectProject: (id: string) => void }) {
  const client = useTessellarClient();
  const queries = useQueryClient();
  const projectsRead = useProjectList();
  const projects = projectsRead.data ?? null;
  const project = projects?.find((p) => p.id === activeProjectId) ?? null;
  const slug = project?.slug ?? null;
  const read = useQuery({ ...promptSettingsQuery(client, slug ?? ""), enabled: slug !== null });
  const settings = slug !== null ? (read.data ?? null) : null;
  const { draft: { template: draft }, edit, beginRead } = useQueryDraft(read, (loaded) => ({ template: loaded.template }), { template: "" });
  const [actionError, setActionError] = useState<ErrorView | null>(null);
  const [saving, setSaving] = useState(false);
  // "Template saved" holds for the project it was saved in.
  const [savedSlug, setSavedSlug] = useState<string | null>(null);
  const saved = savedSlug !== null && savedSlug === slug;
  const error =
    actionError ??
    (projectsRead.error ? buildErrorView(projectsRead.error, "Unable to load projects.") : read.error ? buildErrorView(read.error, "Unable to load prompting settings.") : null);

  const save = async () => {
    if (!project) return;
    setSaving(true);
    setActionError(null);
    const fill = beginRead();
    try {
      const stored = await client.settings.updateSessionPromptSettings(project.slug, draft);
      queries.setQueryData(promptSettingsQuery(client, project.slug).queryKey, stored);
      fill({ template: stored.template });
      setSavedSlug(project.slug);
    } catch (e) {
      setActionError(buildErrorView(e, "Unable to save prompting settings."));
    } finally {
      setSaving(false);
    }
  };

  const hint = !projects?.length
    ? "Create a project to edit prompting settings."
    : project
      ? `Prompting settings are saved per project. Switch projects here to edit ${project.name} or another project's task-session prompt.`
      : "Prompting settings are saved per project. Select a project here to load its task-session prompt.";

  return (
    <div className="page">
      <PageHeader eyebrow="Prompting" title="Task session context prompt" text="The context that every task session of the project starts with." />
      {error ? <ErrorBlock view={error} /> : null}
      <section className="panel stack">
        <h2>Project scope</h2>
        <label className="field">
          <span className="field-label">Project</span>
          <select value={project?.id ?? ""} onChange={(e) => e.target.value && onSelectProject(e.target.value)} disabled={!projects?.length}>
            {!project ? <option value="">Select a project</option> : null}
            {(projects ?? []).map((p) => (
              <option key={p.id} value={p.id}>
                {p.name}
              </option>
            ))}
          </select>
          <span className="muted">{hint}</span>
        </label>
      </section>
      <section className="panel stack">
        <div className="section-title-row">
          <h2>Prompt template</h2>
          <div className="header-actions">
            <button type="button" disabled={!settings} onClick={() => settings && edit({ template: settings.defaultTemplate })}>
              Reset draft to default
            </button>
            <button type="button" className="primary" disabled={!settings || saving} onClick={() => void save()}>
              {saving ? "Saving…" : "Save template"}
            </button>
          </div>
        </div>
        {settings ? (
          <>
            <label className="field wide">
              <span className="field-label">Template</span>
              <textarea aria-label="Prompt template" className="mono" rows={14} value={draft} onChange={(e) => { edit({ template: e.target.value }); setSavedSlug(null); }} spellCheck={false} />
            </label>
            <p className="muted small">
              {saved ? "Template saved. " : ""}Last updated: {settings.updatedAt ? new Date(settings.updatedAt).toLocaleString() : "never"}
            </p>
            <DataTable
              empty="No tokens."
              headings={["Token", "Description"]}
              rows={settings.availableTokens.map((t) => ({ key: t.token, cells: [<span className="mono">{t.token}</span>, t.description] }))}
            />
          </>
        ) : project ? (
          <LoadingPlaceholder text={`Loading prompting settings for ${project.name}.`} />
        ) : (
          <p className="muted">{projects?.length ? "Select a project to edit prompting settings." : "Create a project to edit prompting settings."}</p>
        )}
      </section>
    </div>
  );
}
