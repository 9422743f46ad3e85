import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import type { ProjectSecretMetadata, ProjectSecretsState } from "../client/records";
import { projectsKey } from "../client/queries";
import { detectHostMode, useTessellarClient } from "../client/tessellarClient";
import type { TessellarClient } from "../client/client";
import { normalizeSecretKey, secretsLoadTimeoutMs, storeStatusBadge, validateSecretKey, valueStateBadge } from "../data/projectSecrets";
import { useConfirm } from "../shell/ConfirmDialog";
import { buildErrorView } from "../shell/errorView";
import { ErrorBlock, LoadingPlaceholder } from "../shell/ui";
import { usePanelChange } from "./usePanelChange";

interface SecretDraft {
  secretKey: string;
  description: string;
  value: string;
}
const emptySecret: SecretDraft = { secretKey: "", description: "", value: "" };

class SecretsTimeout extends Error {
  override name = "TimeoutError";
}

let loads = 0;

// A store that never answers must not leave the tab loading forever: the load gives up after the host's limit and
// reports what it knew, so a stuck store shows up in the client error log.
async function loadSecrets(client: TessellarClient, projectSlug: string): Promise<ProjectSecretsState> {
  const hostMode = detectHostMode();
  const requestId = `secrets-${Date.now().toString(36)}-${++loads}`;
  const timeoutMs = secretsLoadTimeoutMs();
  const started = performance.now();
  let timer: ReturnType<typeof setTimeout> | undefined;
  try {
    const limit = new Promise<never>((_, reject) => {
      timer = setTimeout(() => {
        reject(
          new SecretsTimeout(
            hostMode === "hosted_web"
              ? "Timed out while loading project secrets from the remote host. Retry to continue."
              : "Timed out while loading project secrets. Retry to continue.",
          ),
        );
      }, timeoutMs);
    });
    return await Promise.race([client.projects.getSecrets(projectSlug), limit]);
  } catch (error) {
    const elapsedMs = Math.round(performance.now() - started);
    const errorName = error instanceof Error ? error.name : typeof error;
    const message = error instanceof Error ? error.message : String(error);
    const pairs = `projectSlug=${projectSlug} hostMode=${hostMode} requestId=${requestId} elapsedMs=${elapsedMs} timeoutMs=${timeoutMs} errorName=${errorName}`;
    await client.app.reportError("ui.project_secrets.load", new Error(`Project secrets load failed (${pairs}): ${message}`), "Unable to load project secrets.").catch(() => undefined);
    throw error;
  } finally {
    clearTimeout(timer);
  }
}

export function SecretsTab({ projectSlug }: { projectSlug: string | null }) {
  const client = useTessellarClient();
  const queries = useQueryClient();
  const key = [...projectsKey, "secrets", projectSlug] as const;
  // Retrying a timed-out load would only hold the tab longer; the reader retries.
  const read = useQuery({
    queryKey: key,
    queryFn: () => loadSecrets(client, projectSlug!),
    enabled: projectSlug !== null,
    retry: false,
  });
  const [draft, setDraft] = useState<SecretDraft>(emptySecret);
  const [editing, setEditing] = useState<string | null>(null);
  const { busy, error, run: change } = usePanelChange();
  const { confirm, dialog } = useConfirm();

  if (!projectSlug) return <p className="muted">Create the project before adding project-scoped secrets.</p>;
  const shown = read.data ?? null;

  const keyError = editing ? null : validateSecretKey(draft.secretKey);
  const available = shown?.availability.status === "available";
  const canSave = !busy && !keyError && (editing !== null || draft.value !== "") && available;

  const reset = () => {
    setDraft(emptySecret);
    setEditing(null);
  };

  // Each change answers with the whole state, which stands in for a reload.
  const run = (work: () => Promise<ProjectSecretsState>, failure: string) =>
    change(async () => {
      queries.setQueryData(key, await work());
    }, failure);

  const save = async () => {
    const input = {
      secretKey: normalizeSecretKey(editing ?? draft.secretKey),
      description: draft.description.trim() || null,
      value: draft.value === "" ? null : draft.value,
    };
    const saved = await run(
      () => (editing ? client.projects.updateSecret(projectSlug, input) : client.projects.createSecret(projectSlug, input)),
      "Unable to save project secret.",
    );
    if (saved) reset();
  };

  const remove = async (secret: ProjectSecretMetadata) => {
    const asked = { title: "Delete project secret", question: `Delete project secret ${secret.secretKey}?`, detail: "This removes both the metadata and the secure-store value.", confirmLabel: "Delete secret" };
    if (!(await confirm(asked))) return;
    void run(() => client.projects.deleteSecret(projectSlug, secret.secretKey), "Unable to delete project secret.").then((done) => {
      if (done && editing === secret.secretKey) reset();
    });
  };

  const store = shown ? storeStatusBadge(shown.availability.status) : null;
  return (
    <div className="stack">
      {dialog}
      <div className="panel stack">
        <div className="detail-header">
          <div>
            <h3>Project-scoped secrets</h3>
            <p className="supporting">
              Define secure project-level secrets once, then let authorized agent sessions load them into environment variables for safe tool use.
            </p>
          </div>
          <div className="header-actions">
            <button
              type="button"
              disabled={read.isFetching}
              onClick={() => void read.refetch()}
            >
              Refresh secrets
            </button>
          </div>
        </div>
        {read.error && !read.isFetching ? (
          <ErrorBlock view={buildErrorView(read.error, "Unable to load project secrets.")} onRetry={() => void read.refetch()} retryLabel="Retry load" />
        ) : null}
        {shown && store ? (
          <div className="stack-tight">
            <p>
              <strong>Secure-store status</strong> <span className={`badge ${store.tone}`}>{store.label}</span>
            </p>
            <p className="muted small">
              Values are stored in the host secure store rather than ordinary Tessellar app data. Secret values are never shown again after save.
            </p>
            {shown.availability.message ? <p className="muted small">{shown.availability.message}</p> : null}
          </div>
        ) : null}
      </div>
      {error ? <ErrorBlock view={error} /> : null}
      <form
        className="panel stack"
        aria-label={editing ? `Edit ${editing}` : "Add project secret"}
        onSubmit={(e) => {
          e.preventDefault();
          if (canSave) void save();
        }}
      >
        <div className="detail-header">
          <h3>{editing ? `Edit ${editing}` : "Add project secret"}</h3>
          {editing ? (
            <button type="button" onClick={reset}>
              Cancel edit
            </button>
          ) : null}
        </div>
        <label className="field">
          <span className="field-label">Secret key</span>
          <input
            className="mono"
            value={editing ?? draft.secretKey}
            readOnly={editing !== null}
            autoComplete="off"
            onChange={(e) => setDraft((d) => ({ ...d, secretKey: e.target.value.toUpperCase() }))}
          />
          <span className={keyError && draft.secretKey ? "field-error" : "muted"}>
            {keyError && draft.secretKey ? keyError : "Use env-var shaped names like OPENAI_API_KEY."}
          </span>
        </label>
        <label className="field">
          <span className="field-label">Description</span>
          <input value={draft.description} onChange={(e) => setDraft((d) => ({ ...d, description: e.target.value }))} />
        </label>
        <label className="field">
          <span className="field-label">Secret value</span>
          <textarea rows={3} autoComplete="off" spellCheck={false} value={draft.value} onChange={(e) => setDraft((d) => ({ ...d, value: e.target.value }))} />
          <span className="muted">
            {editing
              ? "Leave blank to keep the current stored value. Enter a new value to rotate it."
              : "The value is stored securely and will not be shown again after save."}
          </span>
        </label>
        <div>
          <button type="submit" className="primary" disabled={!canSave}>
            {busy ? "Saving…" : editing ? "Save secret" : "Create secret"}
          </button>
        </div>
      </form>
      {!shown ? (
        read.isFetching ? <LoadingPlaceholder text="Loading project secrets…" /> : null
      ) : shown.secrets.length === 0 ? (
        <p className="muted">No project secrets yet.</p>
      ) : (
        <div className="card-grid">
          {shown.secrets.map((secret) => {
            const badge = valueStateBadge(secret.valueState);
            return (
              <article className="card" key={secret.id} aria-label={`Secret ${secret.secretKey}`}>
                <h3 className="mono">{secret.secretKey}</h3>
                <div className="badge-row">
                  <span className={`badge ${badge.tone}`}>{badge.label}</span>
                </div>
                <p>{secret.description ?? "No description"}</p>
                <p className="muted small">
                  Last rotated: {secret.lastRotatedAt}
                  <br />
                  Updated: {secret.updatedAt}
                </p>
                {secret.valueStateMessage ? <p className="muted small">{secret.valueStateMessage}</p> : null}
                <div className="toolbar-buttons">
                  <button
                    type="button"
                    disabled={busy}
                    onClick={() => {
                      setEditing(secret.secretKey);
                      setDraft({ secretKey: secret.secretKey, description: secret.description ?? "", value: "" });
                    }}
                  >
                    Edit / rotate
                  </button>
                  <button type="button" className="danger" disabled={busy} onClick={() => remove(secret)}>
                    Delete secret
                  </button>
                </div>
              </article>
            );
          })}
        </div>
      )}
    </div>
  );
}
