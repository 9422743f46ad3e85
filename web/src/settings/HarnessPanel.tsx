// The harness settings: runtime defaults, Pi setup with API keys, model limit policies and the raw models file.
import { useUnsavedGuard } from "../shell/unsavedGuard";
import { useEffect, useMemo, useState } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import type { RuntimeSettingsInput } from "../client/client";
import { appInfoQuery, fetchAfterChange, harnessSettingsQuery, piDiagnosticsQuery, piModelLimitsQuery, piModelsFileQuery, piSetupStateQuery } from "../client/queries";
import { useTessellarBootstrap, useTessellarClient } from "../client/tessellarClient";
import type { PiRuntimeSettings, PiSetupState } from "../harness/harnessRecords";
import { mergeRows, rowMessages, saveRequests, type LimitRow, type LimitsSnapshot } from "../harness/modelLimits";
import { buildErrorView } from "../shell/errorView";
import { keepMaskedSecrets, showMaskedSecrets } from "../harness/maskedSecrets";
import { definesNoProvider, localProviderExample } from "../harness/modelsExample";
import type { OpenRequest } from "../shell/navigation";
import { PageHeader } from "../shell/ui";
import { NextStep } from "../shell/NextStep";
import { SectionTabs } from "./SectionTabs";
import { useQueryDraft } from "./useDraft";
import { SignInProviders } from "./SignInProviders";
import "../styles/settings.css";

const noModels: NonNullable<PiSetupState["availableModels"]> = [];
const noLimits: LimitsSnapshot = { policies: [], states: [] };

const settingsDraft = (value: PiRuntimeSettings): RuntimeSettingsInput & { extensionsText: string; foldersText: string } => ({
  enableBundledSubagents: Boolean(value.enableBundledSubagents),
  enableBundledProcesses: Boolean(value.enableBundledProcesses),
  extraExtensions: value.extraExtensions ?? [],
  defaultCompactionWindow: value.defaultCompactionWindow ?? "",
  extensionsText: (value.extraExtensions ?? []).join("\n"),
  foldersText: (value.laneReadableFolders ?? []).join("\n"),
});

const lines = (text: string) => text.split(/\r?\n/).map((l) => l.trim()).filter(Boolean);

const setupBadges: Record<string, [string, string]> = {
  ready: ["Ready", "success"],
  invalid: ["Invalid", "danger"],
  legacy_import_available: ["Legacy import available", ""],
  needs_setup: ["Needs setup", "warning"],
};

function Line({ label, value, loading = false }: { label: string; value: unknown; loading?: boolean }) {
  return (
    <p className="small detail-line">
      <span className="muted">{label}</span>
      <span className="mono">{loading ? "Loading…" : value === null || value === undefined || value === "" ? "Unavailable" : String(value)}</span>
    </p>
  );
}

// A list of paths, one a line, with what is saved of it.
function PathsSection(props: {
  label: string;
  eyebrow: string;
  summary: string;
  rows: number;
  placeholder: string;
  value: string;
  onChange: (text: string) => void;
  hint: string;
}) {
  return (
    <section className="subsection stack" aria-label={props.label}>
      <div className="section-header">
        <p className="eyebrow">{props.eyebrow}</p>
        <h3>{props.label}</h3>
        <p className="muted small">{props.summary}</p>
      </div>
      <label className="field">
        <textarea
          aria-label={props.label}
          rows={props.rows}
          className="mono"
          spellCheck={false}
          placeholder={props.placeholder}
          value={props.value}
          onChange={(e) => props.onChange(e.target.value)}
        />
        <span className="muted small">{props.hint}</span>
      </label>
    </section>
  );
}

const harnessTabs = ["runtime", "setup", "models"];

export default function HarnessPanel({ activeProjectId = null, request = null }: { activeProjectId?: string | null; request?: OpenRequest | null }) {
  const client = useTessellarClient();
  const bootstrap = useTessellarBootstrap();
  const harness = client.hostAdmin.harness;
  const [tab, setTab] = useState(() => (request && harnessTabs.includes(request.id) ? request.id : "runtime"));
  // A page's set-up notice asks for a tab: each request selects it once, also while the panel shows.
  useEffect(() => {
    if (request && harnessTabs.includes(request.id)) setTab(request.id);
  }, [request]);
  const queries = useQueryClient();
  const settingsRead = useQuery(harnessSettingsQuery(client));
  const settings = settingsRead.data ?? null;
  const { draft, edit: editDraft, beginRead } = useQueryDraft(settingsRead, settingsDraft, {
    enableBundledSubagents: true, enableBundledProcesses: true, extraExtensions: [], defaultCompactionWindow: "10%", extensionsText: "", foldersText: "",
  });
  const diagnosticsRead = useQuery(piDiagnosticsQuery(client));
  // Undefined while the first answer is on its way; null when it could not be read.
  const diagnostics = diagnosticsRead.isError ? null : diagnosticsRead.data;
  const setupRead = useQuery(piSetupStateQuery(client));
  const setup = setupRead.data ?? null;
  const setupError = setupRead.error ? buildErrorView(setupRead.error, "Unable to load Pi setup state.").message : null;
  const limitsRead = useQuery(piModelLimitsQuery(client));
  const limits = limitsRead.data ?? noLimits;
  const setLimits = (latest: LimitsSnapshot) => queries.setQueryData(piModelLimitsQuery(client).queryKey, latest);
  const [drafts, setDrafts] = useState<LimitRow[]>([]);
  const [edits, setEdits] = useState<Record<string, LimitRow>>({});
  const modelsRead = useQuery(piModelsFileQuery(client));
  const modelsLoaded = modelsRead.data ?? null;
  const modelsDraft = useQueryDraft(modelsRead, (text) => ({ text: showMaskedSecrets(text) }), { text: "" });
  const [keys, setKeys] = useState<Record<string, string>>({});
  const [busy, setBusy] = useState<string | null>(null);
  const [message, setMessage] = useState<{ tone: "danger" | "success"; text: string } | null>(null);
  // A read that failed is named until a read of it answers.
  const failedRead = [
    [settingsRead.error, "Unable to load PI runtime settings."],
    [limitsRead.error, "Unable to load Harness model limits."],
    [modelsRead.error, "Unable to load models.json."],
  ].find(([error]) => error);
  const shownMessage = message ?? (failedRead ? { tone: "danger" as const, text: buildErrorView(failedRead[0], failedRead[1] as string).message } : null);
  // The models file's save answer stays beside its editor and Save button, not at the top of the page.
  const [modelsNotice, setModelsNotice] = useState<{ tone: "danger" | "success"; text: string } | null>(null);
  const modelsError = modelsNotice?.tone === "danger" ? modelsNotice.text : null;
  const [nextDraft, setNextDraft] = useState(1);
  // What the shell's navigation would take away: the runtime defaults, the models file, the limits and keys typed.
  const settingsChanged = settings !== null && JSON.stringify(draft) !== JSON.stringify(settingsDraft(settings));
  const modelsChanged = modelsLoaded !== null && modelsDraft.draft.text !== showMaskedSecrets(modelsLoaded);
  const limitsChanged = drafts.length > 0 || Object.keys(edits).length > 0;
  const keysTyped = Object.values(keys).some((key) => key.trim() !== "");
  useUnsavedGuard(settingsChanged || modelsChanged || limitsChanged || keysTyped, "the Harness settings");

  const fail = (fallback: string) => (raw: unknown) => setMessage({ tone: "danger", text: buildErrorView(raw, fallback).message });
  // The setup and all that is read with it, after a change made here: a read under way may not answer for the change,
  // and is left to end rather than begun again, which a slow Pi discovery would make the user wait for twice. A read
  // that fails says so where it shows.
  const loadSetup = () =>
    Promise.all([
      fetchAfterChange(queries, piSetupStateQuery(client)),
      fetchAfterChange(queries, piDiagnosticsQuery(client)),
      fetchAfterChange(queries, piModelLimitsQuery(client)),
      fetchAfterChange(queries, piModelsFileQuery(client)),
      // Whether tasks may dispatch follows the setup: its banner goes with the change, not at the next check.
      fetchAfterChange(queries, appInfoQuery(client)),
    ].map((read) => read.catch(() => undefined)));

  const run = async (name: string, action: () => Promise<unknown>, fallback: string, done?: string) => {
    setBusy(name);
    setMessage(null);
    try {
      await action();
      if (done) setMessage({ tone: "success", text: done });
    } catch (raw) {
      fail(fallback)(raw);
    } finally {
      setBusy(null);
    }
  };

  const saveSettings = () =>
    run(
      "settings",
      async () => {
        const input: RuntimeSettingsInput = {
          enableBundledSubagents: draft.enableBundledSubagents,
          enableBundledProcesses: draft.enableBundledProcesses,
          extraExtensions: lines(draft.extensionsText),
          defaultCompactionWindow: draft.defaultCompactionWindow?.trim() || null,
          laneReadableFolders: lines(draft.foldersText),
        };
        const fill = beginRead();
        const saved = await harness.updateRuntimeSettings(input);
        queries.setQueryData(harnessSettingsQuery(client).queryKey, saved);
        fill(settingsDraft(saved));
        // The diagnostics' add-on policy follows the saved extensions.
        void fetchAfterChange(queries, piDiagnosticsQuery(client)).catch(() => undefined);
      },
      "Unable to save PI runtime settings.",
      "Harness settings saved.",
    );

  // Model limits
  const models = setup?.availableModels ?? noModels;
  const rows = useMemo(
    () => mergeRows(limits, drafts).map((row) => edits[row.id] ?? row),
    [limits, drafts, edits],
  );
  const providers = useMemo(
    () => [...new Set([...models.map((m) => m.provider), ...rows.map((r) => r.provider), ...limits.policies.map((p) => p.modelRef.provider)].filter(Boolean))].sort(),
    [models, rows, limits],
  );
  const edit = (row: LimitRow, change: Partial<LimitRow>) => {
    const next = { ...row, ...change };
    if (row.persisted) setEdits((e) => ({ ...e, [row.id]: next }));
    else setDrafts((d) => d.map((r) => (r.id === row.id ? next : r)));
  };
  const stateOf = (row: LimitRow) =>
    limits.states.find((s) => s.modelRef.provider === row.provider && s.modelRef.modelId === row.modelId && (s.modelRef.api ?? "") === row.api);
  const saveRow = (row: LimitRow) =>
    run(
      `row:${row.id}`,
      async () => {
        let latest = limits;
        for (const request of saveRequests(row)) latest = await harness.saveModelLimitPolicy(request);
        setLimits(latest);
        setDrafts((d) => d.filter((r) => r.id !== row.id));
        setEdits((e) => {
          const { [row.id]: _dropped, ...rest } = e;
          return rest;
        });
      },
      "Unable to save Harness model limits.",
    );
  const removeRow = (row: LimitRow) => {
    if (!row.persisted || !row.persistedModelRef) {
      setDrafts((d) => d.filter((r) => r.id !== row.id));
      return;
    }
    const ref = row.persistedModelRef;
    void run(
      `row:${row.id}`,
      async () => setLimits(await harness.saveModelLimitPolicy({ modelRef: ref, rolling5hPercent: null, weeklyPercent: null })),
      "Unable to save Harness model limits.",
    );
  };
  const metric = (row: LimitRow, key: string) => {
    const value = stateOf(row)?.metrics?.find((m) => m.metricKey === key)?.value;
    return value === undefined ? "—" : `${value}%`;
  };

  const providersWithKeys = (setup?.availableProviders ?? []).filter((p) => (p.authModes ?? []).includes("api_key"));
  const [badgeText, badgeTone] = setup ? (setupBadges[setup.status] ?? ["Loading", "neutral"]) : ["Loading", "neutral"];
  // Without Pi the advice to connect a provider leads nowhere: the setup says what is missing instead.
  const piMissing = diagnostics?.runtime?.available === false;
  const capped = limits.states.filter((s) => s.capped).length;
  const unsupported = limits.policies.filter((p) => p.usageSource?.adapter === "unsupported").length;

  const runtimeTab = (
    <div className="stack">
      <section className="panel stack">
        <div className="section-header">
          <p className="eyebrow">Harness configuration</p>
          <h2>Runtime defaults</h2>
          <p className="supporting">Extra extensions apply to new harness sessions only. Existing sessions keep their current extension set.</p>
        </div>
        {(["Subagents", "Processes"] as const).map((kind) => {
          const flag = `enableBundled${kind}` as const;
          const field = (name: string) => settings?.[`bundled${kind}${name}`];
          return (
            <label className="checkbox" key={kind}>
              <input type="checkbox" checked={draft[flag]} onChange={(e) => editDraft({ [flag]: e.target.checked })} />
              <span className="stack-tight">
                <span>Enable bundled {kind.toLowerCase()}</span>
                <span className="muted small">The packaged pi-{kind.toLowerCase()} extension is loaded by default for new Pi sessions.</span>
                <Line label="Version: " value={field("Version")} />
                <Line label="Package root: " value={field("PackageRoot")} />
                <Line label="Extension path: " value={field("ExtensionPath")} />
                <Line label="Skills path: " value={field("SkillsPath")} />
                {kind === "Subagents" ? <Line label="Prompts path: " value={field("PromptsPath")} /> : null}
                <Line label="Managed global agent root: " value={field("AgentRoot")} />
              </span>
            </label>
          );
        })}
        <label className="field">
          <span className="field-label">Default compaction window</span>
          <input
            placeholder="10%"
            value={draft.defaultCompactionWindow ?? ""}
            onChange={(e) => editDraft({ defaultCompactionWindow: e.target.value })}
          />
          <span className="muted small">Use `10%`, a token reserve like `16000`, or `off` to disable Tessellar-managed auto-compaction by default.</span>
        </label>
        <PathsSection
          label="Extra runtime extensions"
          eyebrow="Runtime extensions"
          summary={
            (settings?.extraExtensions ?? []).length
              ? `${(settings?.extraExtensions ?? []).length} saved: loaded into new harness sessions after the packaged extensions.`
              : "None saved: new harness sessions load only the packaged extensions."
          }
          rows={6}
          placeholder={"/path/to/extension.ts\n~/pi-extensions/review"}
          value={draft.extensionsText}
          onChange={(extensionsText) => editDraft({ extensionsText })}
          hint="One path per line: an absolute path, a ./ or ../ relative path, or a ~/ path to a local file or directory."
        />
        <PathsSection
          label="Folders for lanes"
          eyebrow="Confinement"
          summary={
            "Of your home a confined lane reads only the toolchains installed there, git's and ssh's settings without keys and its " +
            "project's repositories. Folders named here are readable by every lane too; never name one that holds keys or sign-ins."
          }
          rows={3}
          placeholder="/home/me/tools/bin"
          value={draft.foldersText}
          onChange={(foldersText) => editDraft({ foldersText })}
          hint="One absolute path per line; not your home folder itself, nor one that holds it."
        />
        <p className="muted small">Last updated: {settings?.updatedAt ? new Date(settings.updatedAt).toLocaleString() : "never"}</p>
        <div className="dialog-actions">
          <button
            type="button"
            onClick={() =>
              editDraft({ enableBundledSubagents: true, enableBundledProcesses: true, extraExtensions: [], defaultCompactionWindow: "10%", extensionsText: "", foldersText: "" })
            }
          >
            Reset to built-in defaults
          </button>
          {/* Until the stored settings are read, the form holds defaults: saving them would replace what is stored. */}
          <button type="button" className="primary" disabled={busy === "settings" || settings === null} onClick={() => void saveSettings()}>
            {busy === "settings" ? "Saving…" : "Save Harness settings"}
          </button>
        </div>
      </section>
      <section className="panel stack">
        <div className="section-header">
          <p className="eyebrow">Diagnostics</p>
          <h2>Runtime diagnostics</h2>
        </div>
        <Line label="Runtime: " value={diagnostics?.runtime?.message} loading={diagnostics === undefined} />
        <Line label="Auth: " value={diagnostics?.auth?.message} loading={diagnostics === undefined} />
        <Line label="Agent dir: " value={diagnostics?.auth?.agentDir} loading={diagnostics === undefined} />
        <Line label="Settings file: " value={diagnostics?.auth?.settingsPath} loading={diagnostics === undefined} />
        {diagnostics?.addOns?.blockedExtensions?.length ? (
          <Line label="Blocked packaged-mode add-ons: " value={diagnostics.addOns.blockedExtensions.join(", ")} />
        ) : (
          <Line label="Add-on policy: " value={diagnostics?.addOns?.message} loading={diagnostics === undefined} />
        )}
        {diagnostics?.auth?.legacyAuthAvailable || diagnostics?.auth?.legacyModelsAvailable ? (
          <div className="toolbar-buttons">
            {[
              ["Import legacy auth.json", true, false, diagnostics.auth.legacyAuthAvailable],
              ["Import legacy models.json", false, true, diagnostics.auth.legacyModelsAvailable],
              ["Import both", true, true, diagnostics.auth.legacyAuthAvailable && diagnostics.auth.legacyModelsAvailable],
            ]
              .filter(([, , , shown]) => shown)
              .map(([label, auth, modelsFile]) => (
                <button
                  type="button"
                  key={String(label)}
                  disabled={busy !== null}
                  onClick={() =>
                    void run("legacy", async () => {
                      await harness.importLegacyConfiguration(Boolean(auth), Boolean(modelsFile));
                      await loadSetup();
                      await fetchAfterChange(queries, harnessSettingsQuery(client)).catch(() => undefined);
                    }, "Unable to import legacy PI configuration.")
                  }
                >
                  {String(label)}
                </button>
              ))}
          </div>
        ) : null}
        <p className="field-label">Package source + Bun status</p>
        <Line label="Bun: " value={setup?.packageDiagnostics?.bun?.message} loading={!setup && !setupError} />
        <Line label="Status: " value={setup?.packageDiagnostics?.message} loading={!setup && !setupError} />
        {!setup ? (
          <p className="muted small">{setupError ? "Unavailable" : "Loading…"}</p>
        ) : (setup.packageDiagnostics?.sources ?? []).length === 0 ? (
          <p className="muted small">No package-based Pi sources are currently detected.</p>
        ) : (
          (setup?.packageDiagnostics?.sources ?? []).map((source) => (
            <p className="small mono" key={source.sourcePath}>
              {source.active ? "Active" : "Legacy"} {source.sourcePath}: {(source.entries ?? []).join(", ")}
            </p>
          ))
        )}
      </section>
    </div>
  );

  const setupTab = (
    <div className="stack">
      <section className="panel stack">
        <div className="detail-header">
          <div className="section-header">
            <p className="eyebrow">Harness setup</p>
            <h2>Harness auth and models</h2>
            <p className="supporting">
              Tessellar keeps provider credentials and model definitions under its own runtime directory instead of a personal ~/.pi/agent setup.
            </p>
          </div>
          <div className="toolbar-buttons">
            <span className={`badge ${badgeTone} badge-centered`}>{busy === "refresh" ? "Refreshing…" : badgeText}</span>
            <button type="button" disabled={busy !== null} onClick={() => void run("refresh", loadSetup, "Unable to load Pi setup state.")}>
              Refresh
            </button>
          </div>
        </div>
        {setupError ? (
          <p className="notice notice-danger small" role="alert">
            {setupError}
          </p>
        ) : null}
        <p className="field-label">Storage · Runtime paths</p>
        {[
          ["Agent dir: ", setup?.agentDir],
          ["Auth file: ", setup?.authPath],
          ["Models file: ", setup?.modelsPath],
          ["Settings file: ", setup?.settingsPath],
          ["Legacy import source: ", setup?.legacyAgentDir],
        ].map(([label, value]) => (
          <p className="small detail-line" key={String(label)}>
            <span className="muted">{String(label)}</span>
            <span className="mono">{setup ? String(value ?? "None") : setupError ? "Unavailable" : "Loading…"}</span>
          </p>
        ))}
        {piMissing ? (
          <p className="notice notice-danger small" role="alert">
            Pi is not available, so no provider can be connected or used yet. {diagnostics?.runtime?.message ?? ""}
          </p>
        ) : null}
        {[...(setup?.issues ?? []), ...(setup?.warnings ?? [])].filter((item) => !piMissing || item.code !== "no_available_models").map((item) => (
          <p className="notice small" key={`${item.code}:${item.message}`}>
            {item.message}
          </p>
        ))}
        {setup?.importState?.canImportLegacy ? (
          <div className="notice">
            <p>
              <strong>Legacy import.</strong> Import an existing Pi setup
            </p>
            <div className="toolbar-buttons">
              <button type="button" disabled={busy !== null} onClick={() => void run("import", async () => (await harness.importLegacySetup(), loadSetup()), "Unable to import the legacy Pi configuration.")}>
                Import legacy setup
              </button>
              <button type="button" disabled={busy !== null} onClick={() => void run("dismiss", async () => (await harness.dismissLegacyImport(), loadSetup()), "Unable to dismiss the legacy import prompt.")}>
                Dismiss for now
              </button>
            </div>
          </div>
        ) : null}
        <NextStep projectId={activeProjectId} after="provider" revision={setup?.status} />
      </section>
      <section className="panel stack">
        <div className="section-header">
          <p className="eyebrow">Providers</p>
          <h2>API-key connections</h2>
        </div>
        {!setup ? (
          <p className="muted">{setupError ? "Unavailable" : "Loading…"}</p>
        ) : providersWithKeys.length === 0 ? (
          <p className="muted">No API-key providers are available in the current Pi runtime catalog.</p>
        ) : (
          <div className="card-grid">
            {providersWithKeys.map((p) => (
              <div className="card" key={p.id}>
                <span className="item-title">{p.name}</span>
                <span className={p.connected || (p.modelCount ?? 0) > 0 ? "badge success" : "badge neutral"}>
                  {p.connected ? (p.usingOauth ? "Connected via OAuth" : "Connected via API key") : (p.modelCount ?? 0) > 0 ? "Configured in models.json" : "Not connected"}
                </span>
                <span className="muted small">Available models right now: {p.modelCount ?? 0}</span>
                <label className="field">
                  <span className="field-label">API key</span>
                  <input
                    type="password"
                    autoComplete="off"
                    placeholder={`Save ${/^[aeiou]/i.test(p.name) ? "an" : "a"} ${p.name} API key`}
                    value={keys[p.id] ?? ""}
                    onChange={(e) => setKeys((k) => ({ ...k, [p.id]: e.target.value }))}
                  />
                </label>
                <div className="toolbar-buttons">
                  <button
                    type="button"
                    className="primary"
                    disabled={busy !== null}
                    onClick={() => {
                      const key = (keys[p.id] ?? "").trim();
                      if (!key) return setMessage({ tone: "danger", text: "Enter an API key before saving." });
                      void run(`key:${p.id}`, async () => {
                        await harness.setProviderApiKey(p.id, key);
                        setKeys((k) => ({ ...k, [p.id]: "" }));
                        await loadSetup();
                      }, "Unable to save the API key.", `Saved the ${p.name} API key.`);
                    }}
                  >
                    Save API key
                  </button>
                  {p.connected ? (
                    <button
                      type="button"
                      disabled={busy !== null}
                      onClick={() => void run(`reset:${p.id}`, async () => (await harness.removeProviderCredential(p.id), loadSetup()), "Unable to reset the provider connection.")}
                    >
                      Reset
                    </button>
                  ) : null}
                </div>
              </div>
            ))}
          </div>
        )}
      </section>
      {setup ? (
        <SignInProviders client={client} providers={setup.availableProviders ?? []} clientManaged={bootstrap.hostKind === "remote_api"} onSetupChanged={loadSetup} />
      ) : null}
    </div>
  );

  const modelsTab = (
    <div className="stack">
      <section className="panel stack">
        <div className="detail-header">
          <div className="section-header">
            <p className="eyebrow">Harness models</p>
            <h2>Structured model policies</h2>
            <p className="supporting">
              Start with an empty table, add the provider/model rows you want to govern, and set 5-hour and/or weekly pause thresholds for each one.
            </p>
          </div>
          <button
            type="button"
            disabled={providers.length === 0}
            onClick={() => {
              setDrafts((d) => [...d, { id: `draft-${nextDraft}`, persisted: false, persistedModelRef: null, provider: "", modelId: "", api: "", rolling5hPercent: "", weeklyPercent: "" }]);
              setNextDraft((n) => n + 1);
            }}
          >
            Add limit row
          </button>
        </div>
        <div className="badge-row">
          <span className="badge neutral">Configured models in Pi: {setup ? models.length : "…"}</span>
          <span className="badge neutral">Models with saved policies: {limits.policies.length}</span>
          <span className="badge neutral">Capped right now: {capped}</span>
          <span className="badge neutral">Unsupported usage adapters: {unsupported}</span>
        </div>
        {rows.length === 0 && setup && providers.length === 0 ? (
          <div className="notice">
            <p>No configured models are currently available. Connect a provider or import a Pi setup in Setup before adding model-limit policies.</p>
            <button type="button" className="small primary" onClick={() => setTab("setup")}>
              Open Setup
            </button>
          </div>
        ) : rows.length === 0 ? (
          <p className="muted">
            {!setup ? (setupError ? "Unavailable" : "Loading…") : "No model limit rows yet. Add a row to choose a provider/model and set limits."}
          </p>
        ) : (
          <div className="table-scroll">
            <table className="limits-table">
              <thead>
                <tr>
                  <th>Provider</th>
                  <th>Model</th>
                  <th>5-hour limit (%)</th>
                  <th>Weekly limit (%)</th>
                  <th>Status</th>
                  <th>Actions</th>
                </tr>
              </thead>
              <tbody>
                {rows.map((row) => {
                  const messages = rowMessages(row, rows);
                  const state = stateOf(row);
                  const choices = models.filter((m) => m.provider === row.provider);
                  const known = choices.some((m) => m.id === row.modelId && (m.api ?? "") === row.api);
                  const status = state?.capped
                    ? ["Paused by cap", "danger"]
                    : state?.usageSource?.adapter === "unsupported" || limits.policies.some((p) => p.modelRef.modelId === row.modelId && p.usageSource?.adapter === "unsupported")
                      ? ["Unsupported", "warning"]
                      : row.persisted
                        ? ["Policy configured", "success"]
                        : ["Draft", "neutral"];
                  return (
                    <tr key={row.id}>
                      <td>
                        <select aria-label="Provider" value={row.provider} onChange={(e) => edit(row, { provider: e.target.value, modelId: "", api: "" })}>
                          <option value="">Choose…</option>
                          {providers.map((p) => (
                            <option key={p} value={p}>
                              {p}
                            </option>
                          ))}
                        </select>
                      </td>
                      <td>
                        <select
                          aria-label="Model"
                          value={`${row.modelId}::${row.api}`}
                          onChange={(e) => {
                            const [modelId, api] = e.target.value.split("::");
                            edit(row, { modelId, api });
                          }}
                        >
                          <option value="::">Choose…</option>
                          {choices.map((m) => (
                            <option key={`${m.id}::${m.api ?? ""}`} value={`${m.id}::${m.api ?? ""}`}>
                              {`${m.name ?? m.id} (${m.id}${m.api ? ` · ${m.api}` : ""})`}
                            </option>
                          ))}
                          {row.modelId && !known ? (
                            <option value={`${row.modelId}::${row.api}`}>{`${row.modelId}${row.api ? ` · ${row.api}` : ""} (configured, currently unavailable)`}</option>
                          ) : null}
                        </select>
                        {row.modelId && !known ? <p className="muted small">Configured model not currently available in Pi.</p> : null}
                      </td>
                      <td>
                        <input aria-label="5-hour limit (%)" inputMode="numeric" placeholder="90" title="Pause at or above this rolling 5-hour percentage." value={row.rolling5hPercent} onChange={(e) => edit(row, { rolling5hPercent: e.target.value })} />
                      </td>
                      <td>
                        <input aria-label="Weekly limit (%)" inputMode="numeric" placeholder="80" title="Pause at or above this weekly percentage." value={row.weeklyPercent} onChange={(e) => edit(row, { weeklyPercent: e.target.value })} />
                      </td>
                      <td>
                        <span className={`badge ${status[1]}`}>{status[0]}</span>
                        <p className="muted small">5h usage: {metric(row, "rolling_5h_percent")} · Weekly usage: {metric(row, "weekly_percent")}</p>
                        {state?.lastCheckedAt ? <p className="muted small">Last checked: {new Date(state.lastCheckedAt).toLocaleString()}</p> : null}
                        {state?.reason ? <p className="muted small">{state.reason}</p> : null}
                        {state?.lastError ? <p className="field-error">{state.lastError}</p> : null}
                        {messages.map((m) => (
                          <p className="field-error" key={m}>
                            {m}
                          </p>
                        ))}
                      </td>
                      <td>
                        <div className="toolbar-buttons">
                          <button type="button" className="primary" disabled={messages.length > 0 || busy !== null} onClick={() => void saveRow(row)}>
                            {busy === `row:${row.id}` ? "Saving…" : "Save"}
                          </button>
                          <button type="button" disabled={busy !== null} onClick={() => removeRow(row)}>
                            Remove row
                          </button>
                        </div>
                      </td>
                    </tr>
                  );
                })}
              </tbody>
            </table>
          </div>
        )}
      </section>
      <section className="panel stack">
        <div className="section-header">
          <p className="eyebrow">Models</p>
          <h2>Advanced models.json editor</h2>
          <p className="supporting">
            Raw provider and model definitions that the Pi runtime reads. A model server on this machine is a provider with its base URL, the API kind it speaks (
            <code>openai-completions</code> for the OpenAI chat completions API) and the ids of its models.
          </p>
        </div>
        {modelsLoaded !== null && definesNoProvider(modelsDraft.draft.text) ? (
          <div className="notice small stack-tight models-example" role="region" aria-label="Example provider">
            <p>
              <strong>No providers yet.</strong> To use a model server on this machine, start from this example and change its base URL, key and model ids to
              your server's:
            </p>
            <pre className="mono">{localProviderExample}</pre>
            <div>
              <button type="button" onClick={() => modelsDraft.edit({ text: localProviderExample })}>Start from this example</button>
            </div>
          </div>
        ) : null}
        <label className="field">
          <span className="field-label">models.json</span>
          <textarea
            rows={18}
            className="mono"
            spellCheck={false}
            disabled={modelsLoaded === null}
            value={modelsDraft.draft.text}
            aria-invalid={modelsError ? true : undefined}
            aria-describedby={modelsError ? "models-json-error" : undefined}
            onChange={(e) => modelsDraft.edit({ text: e.target.value })}
          />
        </label>
        {modelsNotice ? (
          <p className={`notice notice-${modelsNotice.tone} small`} id="models-json-error" role={modelsError ? "alert" : "status"}>
            {modelsNotice.text}
          </p>
        ) : null}
        <div className="dialog-actions">
          <button type="button" disabled={modelsLoaded === null} onClick={() => modelsLoaded !== null && modelsDraft.edit({ text: showMaskedSecrets(modelsLoaded) })}>
            Reset draft
          </button>
          <button
            type="button"
            className="primary"
            disabled={modelsLoaded === null || busy !== null}
            onClick={() => {
              setModelsNotice(null);
              void run("models", async () => {
                try {
                  await harness.saveModelsJson(keepMaskedSecrets(modelsDraft.draft.text));
                } catch (raw) {
                  setModelsNotice({ tone: "danger", text: buildErrorView(raw, "Unable to save models.json.").message });
                  return;
                }
                await loadSetup();
                setModelsNotice({ tone: "success", text: "Saved models.json." });
              }, "Unable to save models.json.");
            }}
          >
            {busy === "models" ? "Saving…" : "Save models.json"}
          </button>
        </div>
      </section>
    </div>
  );

  return (
    <div className="page">
      <PageHeader eyebrow="Settings" title="Harness settings" text="Manage Tessellar-owned runtime, provider auth, and model-governance settings." />
      {shownMessage ? (
        <p className={`notice notice-${shownMessage.tone}`} role={shownMessage.tone === "danger" ? "alert" : "status"}>
          {shownMessage.text}
        </p>
      ) : null}
      <SectionTabs
        label="Harness"
        active={tab}
        onSelect={setTab}
        tabs={[
          { id: "runtime", label: "Runtime" },
          { id: "setup", label: "Setup" },
          { id: "models", label: "Models" },
        ]}
      >
        {tab === "setup" ? setupTab : tab === "models" ? modelsTab : runtimeTab}
      </SectionTabs>
    </div>
  );
}
