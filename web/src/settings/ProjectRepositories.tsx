import { useQuery } from "@tanstack/react-query";
import { CopyPath } from "../shell/CopyPath";
import { useState } from "react";
import type { ProjectDetail, RepositoryInput, RepositoryRecord } from "../client/records";
import { projectDetailQuery } from "../client/queries";
import { useTessellarClient } from "../client/tessellarClient";
import { useConfirm } from "../shell/ConfirmDialog";
import { buildErrorView } from "../shell/errorView";
import { NextStep } from "../shell/NextStep";
import { ErrorBlock, LoadingPlaceholder } from "../shell/ui";
import { usePanelChange } from "./usePanelChange";

interface RepositoryDraft {
  name: string;
  mode: RepositoryInput["mode"];
  repositoryPath: string;
  defaultBranch: string;
}
const emptyRepository: RepositoryDraft = { name: "", mode: "existing", repositoryPath: "", defaultBranch: "main" };

// The list's records carry no repositories; the tab reads the project's detail. `onChanged` reloads the panel's list
// and the shell's projects, so that the task form offers a repository as soon as it is added.
export function RepositoriesTab({ project: listed, onChanged }: { project: ProjectDetail; onChanged: () => Promise<void> | void }) {
  const client = useTessellarClient();
  const detail = useQuery(projectDetailQuery(client, listed.id));
  const [draft, setDraft] = useState<RepositoryDraft>(emptyRepository);
  const { busy, error, run } = usePanelChange();
  const { confirm, dialog } = useConfirm();
  // A refused addition is shown in the form, beside the path the user typed; a card's failure above the cards.
  const [changing, setChanging] = useState<"add" | "card">("card");
  // Each change is followed by a reload of the project and the list.
  const change = (work: () => Promise<unknown>, failure: string, from: "add" | "card" = "card") =>
    run(async () => {
      setChanging(from);
      await work();
      await Promise.all([detail.refetch(), onChanged()]);
    }, failure);

  if (detail.error && !detail.data) return <ErrorBlock view={buildErrorView(detail.error, "Unable to load project detail.")} onRetry={() => void detail.refetch()} />;
  if (!detail.data) return <LoadingPlaceholder text="Loading repositories…" />;
  const project = detail.data;
  const repositories = project.repositories ?? [];
  const localNew = draft.mode === "local_new";
  const canAdd = !busy && draft.name.trim() !== "" && draft.defaultBranch.trim() !== "" && (localNew || draft.repositoryPath.trim() !== "");

  const add = async () => {
    const input: RepositoryInput = {
      name: draft.name.trim(),
      mode: draft.mode,
      repositoryPath: localNew ? null : draft.repositoryPath.trim(),
      defaultBranch: draft.defaultBranch.trim(),
    };
    if (await change(() => client.projects.createRepository(project.id, input), "Unable to add repository.", "add")) setDraft(emptyRepository);
  };

  return (
    <div className="stack">
      {dialog}
      {error && changing === "card" ? <ErrorBlock view={error} /> : null}
      <NextStep projectId={project.id} after="repository" revision={repositories.length} />
      {repositories.length === 0 ? (
        <div className="panel">
          <p className="muted">No repositories yet. Add the project's first repository below.</p>
        </div>
      ) : (
        <div className="card-grid">
          {repositories.map((repo) => (
            <RepositoryCard
              key={repo.id}
              repo={repo}
              project={project}
              busy={busy}
              onMakeDefault={() => change(() => client.projects.setDefaultRepository(project.id, repo.id), "Unable to update default repository.")}
              onRemote={(remoteUrl) =>
                change(() => client.projects.attachRepositoryRemote(repo.id, { remoteUrl, remoteName: "origin" }), "Unable to attach repository remote.")
              }
              onDelete={() =>
                void confirm({ title: "Delete repository", question: `Delete repository "${repo.name}" from project "${project.name}"?`, confirmLabel: "Delete repository" }).then(
                  (confirmed) => confirmed && change(() => client.projects.deleteRepository(repo.id), "Unable to delete repository."),
                )
              }
            />
          ))}
        </div>
      )}
      <form
        className="panel stack"
        aria-label="Add repository"
        onSubmit={(e) => {
          e.preventDefault();
          if (canAdd) void add();
        }}
      >
        <h3>Add repository</h3>
        <div className="chip-row" role="group" aria-label="Repository mode">
          {(
            [
              ["local_new", "New local repository"],
              ["existing", "Existing repository"],
            ] as const
          ).map(([mode, label]) => (
            <button
              type="button"
              key={mode}
              className={draft.mode === mode ? "chip active" : "chip neutral"}
              aria-pressed={draft.mode === mode}
              onClick={() => setDraft((d) => ({ ...d, mode }))}
            >
              {label}
            </button>
          ))}
        </div>
        <label className="field">
          <span className="field-label">Repository name</span>
          <input value={draft.name} onChange={(e) => setDraft((d) => ({ ...d, name: e.target.value }))} />
        </label>
        {localNew ? (
          <p className="muted">
            Tessellar will create and manage a new git repository for this project. The managed repository directory becomes the main repository
            directory immediately.
          </p>
        ) : (
          <label className="field">
            <span className="field-label">Repository Path</span>
            <input className="mono" value={draft.repositoryPath} onChange={(e) => setDraft((d) => ({ ...d, repositoryPath: e.target.value }))} />
          </label>
        )}
        <label className="field">
          <span className="field-label">Default branch</span>
          <input value={draft.defaultBranch} onChange={(e) => setDraft((d) => ({ ...d, defaultBranch: e.target.value }))} />
          <span className="muted">Merge/mainline branch used for task worktrees. Tessellar keeps the managed checkout on a separate workspace branch.</span>
        </label>
        {error && changing === "add" ? <ErrorBlock view={error} /> : null}
        <div>
          <button type="submit" className="primary" disabled={!canAdd}>
            {busy ? "Saving…" : "Add repository"}
          </button>
        </div>
      </form>
    </div>
  );
}

function RepositoryCard({ repo, project, busy, onMakeDefault, onRemote, onDelete }: {
  repo: RepositoryRecord;
  project: ProjectDetail;
  busy: boolean;
  onMakeDefault: () => void;
  onRemote: (remoteUrl: string) => Promise<boolean>;
  onDelete: () => void;
}) {
  const remote = repo.sourceKind === "remote";
  const isDefault = repo.id === project.defaultRepositoryId;
  const [remoteUrl, setRemoteUrl] = useState<string | null>(null);
  return (
    <article className="card stack" aria-label={`Repository ${repo.name}`}>
      <h3>{repo.name}</h3>
      <div className="badge-row">
        {isDefault ? <span className="badge">Default</span> : null}
        <span className={remote ? "badge success" : "badge neutral"}>{remote ? "Remote attached" : "Local only"}</span>
      </div>
      {/* The managed path is long and says little: its short form, with the full path one click away. */}
      <p className="small">
        Managed copy: {repo.repositoryPath ? <CopyPath path={repo.repositoryPath} shown="Ready" what={`Tessellar's copy of ${repo.name}`} /> : "No repository path"}
      </p>
      <p className="muted small">
        Mode: {repo.mode === "local_new" ? "New local repository" : "Existing repository"}
        <br />
        Source: <span className="mono">{repo.sourcePath ?? "—"}</span>
        <br />
        Kind: {repo.sourceKind || "—"}
        <br />
        Default branch: {repo.defaultBranch}
      </p>
      {remoteUrl !== null ? (
        <form
          className="stack"
          onSubmit={async (e) => {
            e.preventDefault();
            if (remoteUrl.trim() && (await onRemote(remoteUrl.trim()))) setRemoteUrl(null);
          }}
        >
          <label className="field">
            <span className="field-label">Remote URL</span>
            <input className="mono" value={remoteUrl} onChange={(e) => setRemoteUrl(e.target.value)} />
          </label>
          <div className="toolbar-buttons">
            <button type="submit" className="primary" disabled={busy || !remoteUrl.trim()}>
              {remote ? "Update remote" : "Attach remote"}
            </button>
            <button type="button" onClick={() => setRemoteUrl(null)}>
              Cancel
            </button>
          </div>
        </form>
      ) : null}
      <div className="toolbar-buttons">
        {isDefault ? null : (
          <button type="button" disabled={busy} onClick={onMakeDefault}>
            Make default
          </button>
        )}
        {remoteUrl === null ? (
          <button type="button" disabled={busy} onClick={() => setRemoteUrl(remote ? (repo.sourcePath ?? "") : "")}>
            {remote ? "Update remote" : "Add remote"}
          </button>
        ) : null}
        <button type="button" className="danger" disabled={busy} onClick={onDelete}>
          Delete repository
        </button>
      </div>
    </article>
  );
}
