import { useEffect, useState } from "react";
import type { ProjectDetail } from "../client/records";
import type { SessionPromptSettings } from "../client/settingsRecords";
import { useTessellarClient } from "../client/tessellarClient";
import { buildErrorView, type ErrorView } from "../shell/errorView";
import { DataTable, ErrorBlock, LoadingPlaceholder, PageHeader } from "../shell/ui";
import { useDraft } from "./useDraft";

export default function PromptingPanel({ activeProjectId, onSelectProject }: { activeProjectId: string | null; onSelectProject: (id: string) => void }) {
  const client = useTessellarClient();
  const [projects, setProjects] = useState<ProjectDetail[] | null>(null);
  const [settings, setSettings] = useState<SessionPromptSettings | null>(null);
  const { draft: { template: draft }, edit, beginRead } = useDraft({ template: "" });
  const [error, setError] = useState<ErrorView | null>(null);
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState(false);
  const project = projects?.find((p) => p.id === activeProjectId) ?? null;

  useEffect(() => {
    client.catalog.listProjects().then(setProjects, (e) => setError(buildErrorView(e, "Unable to load projects.")));
  }, [client]);
  const slug = project?.slug ?? null;
  useEffect(() => {
    setSettings(null);
    setSaved(false);
    if (!slug) return;
    let current = true;
    const fill = beginRead();
    client.settings.getSessionPromptSettings(slug).then(
      (loaded) => {
        if (!current || loaded.projectSlug !== slug) return;
        setSettings(loaded);
        fill({ template: loaded.template });
      },
      (e) => current && setError(buildErrorView(e, "Unable to load prompting settings.")),
    );
    return () => {
      current = false;
    };
  }, [client, slug, beginRead]);

  const save = async () => {
    if (!project) return;
    setSaving(true);
    setError(null);
    const fill = beginRead();
    try {
      const stored = await client.settings.updateSessionPromptSettings(project.slug, draft);
      setSettings(stored);
      fill({ template: stored.template });
      setSaved(true);
    } catch (e) {
      setError(buildErrorView(e, "Unable to save prompting settings."));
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
              <textarea aria-label="Prompt template" className="mono" rows={14} value={draft} onChange={(e) => { edit({ template: e.target.value }); setSaved(false); }} spellCheck={false} />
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
