import { useState } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import type { TemplatePair } from "../client/client";
import { useTessellarClient } from "../client/tessellarClient";
import { identityPreview, originLabels, unknownTokens } from "../data/sourceControl";
import { buildErrorView, type ErrorView } from "../shell/errorView";
import { DataTable, ErrorBlock, LoadingPlaceholder, PageHeader } from "../shell/ui";
import { SectionTabs } from "./SectionTabs";
import { projectSourceControlQuery, sourceControlQuery } from "./settingsQueries";
import { useQueryDraft } from "./useDraft";

type Templates = Partial<TemplatePair> | null;

export function IdentityPreviewTable({ global, project }: { global: Templates; project: Templates }) {
  const rows = identityPreview(global, project);
  return (
    <div className="table-scroll">
      <table className="data-table">
        <caption className="muted">Resolved git identity preview</caption>
        <thead>
          <tr>
            <th>Scenario</th>
            <th>git user.name</th>
            <th>Name origin</th>
            <th>git user.email</th>
            <th>Email origin</th>
            <th>Warnings</th>
          </tr>
        </thead>
        <tbody>
          {rows.map((row) => (
            <tr key={row.key}>
              <td>{row.label}</td>
              <td className="mono">{row.gitUserName.resolved ?? "unset"}</td>
              <td>{originLabels[row.gitUserName.origin]}</td>
              <td className="mono">{row.gitEmail.resolved ?? "unset"}</td>
              <td>{originLabels[row.gitEmail.origin]}</td>
              <td className={row.warnings.length ? "warning-text" : "muted"}>{row.warnings.join(" · ") || "—"}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

export function TemplateField({ label, hint, value, onChange }: { label: string; hint?: string; value: string; onChange: (v: string) => void }) {
  const unknown = unknownTokens(value);
  return (
    <label className="field">
      <span className="field-label">{label}</span>
      <input value={value} onChange={(e) => onChange(e.target.value)} spellCheck={false} />
      {hint ? <span className="muted">{hint}</span> : null}
      {unknown.length ? <span className="field-error">Unknown variables: {unknown.join(", ")}</span> : null}
    </label>
  );
}

const templatesOf = (loaded: { gitUserNameTemplate?: string | null; gitEmailTemplate?: string | null }) => ({
  gitUserNameTemplate: loaded.gitUserNameTemplate ?? "",
  gitEmailTemplate: loaded.gitEmailTemplate ?? "",
});

export default function SourceControlPanel() {
  const client = useTessellarClient();
  const queries = useQueryClient();
  const read = useQuery(sourceControlQuery(client));
  const settings = read.data ?? null;
  // The draft takes each answer, except what the user changed while it was read.
  const { draft, edit, beginRead } = useQueryDraft(read, templatesOf, { gitUserNameTemplate: "", gitEmailTemplate: "" });
  const [actionError, setError] = useState<ErrorView | null>(null);
  const error = actionError ?? (read.error ? buildErrorView(read.error, "Unable to load source control settings.") : null);
  const [saving, setSaving] = useState(false);
  const [tab, setTab] = useState("defaults");

  const blocked = unknownTokens(draft.gitUserNameTemplate).length > 0 || unknownTokens(draft.gitEmailTemplate).length > 0;
  const save = async () => {
    setSaving(true);
    setError(null);
    try {
      const fill = beginRead();
      const stored = await client.settings.updateSourceControlSettings(draft);
      queries.setQueryData(sourceControlQuery(client).queryKey, stored);
      fill(templatesOf(stored));
    } catch (e) {
      setError(buildErrorView(e, "Unable to save source control settings."));
    } finally {
      setSaving(false);
    }
  };

  return (
    <div className="page">
      <PageHeader
        eyebrow="Source control"
        title="Global git identity defaults"
        text="Templates for the git identity that agent sessions commit with. Projects can override them in Settings → Projects."
        actions={
          <button type="button" className="primary" disabled={!settings || saving || blocked} onClick={() => void save()}>
            {saving ? "Saving…" : "Save source control settings"}
          </button>
        }
      />
      {error ? <ErrorBlock view={error} /> : null}
      {!settings && !error ? <LoadingPlaceholder text="Loading source control settings…" /> : null}
      {settings ? (
        <SectionTabs
          label="Source Control"
          active={tab}
          onSelect={setTab}
          tabs={[
            { id: "defaults", label: "Defaults" },
            { id: "variables", label: "Variables" },
            { id: "preview", label: "Preview" },
          ]}
        >
          <section className="panel stack">
            {tab === "defaults" ? (
              <>
                <TemplateField
                  label="Default git user.name template"
                  hint='For example "Tessellar {role}" or "Client reviewer".'
                  value={draft.gitUserNameTemplate}
                  onChange={(v) => edit({ gitUserNameTemplate: v })}
                />
                <TemplateField
                  label="Default git user.email template"
                  hint="For example bots+{role}-{agent}@example.com."
                  value={draft.gitEmailTemplate}
                  onChange={(v) => edit({ gitEmailTemplate: v })}
                />
              </>
            ) : tab === "variables" ? (
              <DataTable
                empty=""
                headings={["Variable", "Meaning"]}
                rows={[
                  { key: "role", cells: [<span className="mono">{"{role}"}</span>, "Current role slug in role-owned worker contexts; empty otherwise."] },
                  { key: "agent", cells: [<span className="mono">{"{agent}"}</span>, "Current agent slug in agent-owned worker contexts; empty otherwise."] },
                ]}
              />
            ) : (
              <>
                <IdentityPreviewTable global={draft} project={null} />
                <p className="muted small">Last updated: {settings.updatedAt ? new Date(settings.updatedAt).toLocaleString() : "never"}</p>
              </>
            )}
          </section>
        </SectionTabs>
      ) : null}
    </div>
  );
}

// The Source Control tab of a project: overrides over the global defaults, previewed together.
export function ProjectIdentityTab({ projectSlug }: { projectSlug: string }) {
  const client = useTessellarClient();
  const queries = useQueryClient();
  const globalRead = useQuery(sourceControlQuery(client));
  const projectRead = useQuery(projectSourceControlQuery(client, projectSlug));
  const global = globalRead.data ?? null;
  const loaded = globalRead.data !== undefined && projectRead.data !== undefined ? projectRead.data : undefined;
  const updatedAt = loaded?.updatedAt ?? null;
  // The form starts from each answer for the project.
  const [edited, setDraft] = useState<{ for: unknown; draft: ReturnType<typeof templatesOf> } | null>(null);
  const draft = loaded ? (edited?.for === loaded ? edited.draft : templatesOf(loaded)) : null;
  const editDraft = (patch: Partial<ReturnType<typeof templatesOf>>) => loaded && draft && setDraft({ for: loaded, draft: { ...draft, ...patch } });
  const [actionError, setError] = useState<ErrorView | null>(null);
  const readFailure = globalRead.error ?? projectRead.error;
  const error = actionError ?? (readFailure ? buildErrorView(readFailure, "Unable to load project source control settings.") : null);
  const [saving, setSaving] = useState(false);
  const load = () => {
    setError(null);
    void globalRead.refetch();
    void projectRead.refetch();
  };
  if (error && !draft) return <ErrorBlock view={error} onRetry={load} retryLabel="Retry load" />;
  if (!draft) return <LoadingPlaceholder text="Loading source control settings…" />;
  const blocked = unknownTokens(draft.gitUserNameTemplate).length > 0 || unknownTokens(draft.gitEmailTemplate).length > 0;
  const save = async () => {
    setSaving(true);
    setError(null);
    try {
      const stored = await client.settings.updateProjectSourceControlSettings(projectSlug, draft);
      // The form keeps what was typed; the record it stands for is the stored one.
      const key = projectSourceControlQuery(client, projectSlug).queryKey;
      queries.setQueryData(key, stored);
      setDraft({ for: queries.getQueryData(key), draft });
      await globalRead.refetch();
    } catch (e) {
      setError(buildErrorView(e, "Unable to update project source control settings."));
    } finally {
      setSaving(false);
    }
  };
  return (
    <div className="panel stack">
      <h2>Project git identity overrides</h2>
      <p className="muted">Leave a field blank to inherit the global default from Settings → Source Control.</p>
      {error ? <ErrorBlock view={error} /> : null}
      <TemplateField label="Git user.name override" value={draft.gitUserNameTemplate} onChange={(v) => editDraft({ gitUserNameTemplate: v })} />
      <TemplateField label="Git user.email override" value={draft.gitEmailTemplate} onChange={(v) => editDraft({ gitEmailTemplate: v })} />
      <IdentityPreviewTable global={global} project={draft} />
      <p className="muted small">Last updated: {updatedAt ? new Date(updatedAt).toLocaleString() : "never"}</p>
      <div>
        <button type="button" className="primary" disabled={saving || blocked} onClick={() => void save()}>
          {saving ? "Saving…" : "Save source control overrides"}
        </button>
      </div>
    </div>
  );
}
