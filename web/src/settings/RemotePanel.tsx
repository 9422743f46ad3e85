import { useCallback, useEffect, useEffectEvent, useState } from "react";
import { queryOptions, useQuery, useQueryClient } from "@tanstack/react-query";
import QRCode from "react-qr-code";
import { isCapabilityAvailable } from "../client/capabilities";
import type { PairingCode, RemoteAccessStatus } from "../client/settingsRecords";
import type { TessellarClient } from "../client/clientShape";
import { useTessellarBootstrap, useTessellarClient } from "../client/tessellarClient";
import { useReportedFailure } from "../client/useReportedFailure";
import { useConfirm } from "../shell/ConfirmDialog";
import { DataTable, EmptyState, PageHeader } from "../shell/ui";
import { SectionTabs } from "./SectionTabs";
import { useDraft } from "./useDraft";

const formOf = ({ settings: s }: RemoteAccessStatus) => ({ enabled: s.enabled, useTailscale: s.useTailscale, bindHost: s.bindHost, port: String(s.port) });

const remoteStatusQuery = (client: TessellarClient) =>
  queryOptions({
    queryKey: ["remote", "status"],
    queryFn: () => client.hostAdmin.remoteAccess.getStatus(),
  });

const when = (value: string | null | undefined) => (value ? new Date(value).toLocaleString() : "—");

export default function RemotePanel() {
  const client = useTessellarClient();
  const bootstrap = useTessellarBootstrap();
  const capability = bootstrap.capabilities.host.remoteAccess;
  const available = isCapabilityAvailable(capability);
  const queries = useQueryClient();
  const read = useQuery({ ...remoteStatusQuery(client), enabled: available });
  const status = read.data ?? null;
  const { draft: form, edit, beginRead } = useDraft({ enabled: false, useTailscale: false, bindHost: "127.0.0.1", port: "49500" });
  const [latest, setLatest] = useState<PairingCode | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [actionError, setError] = useState<string | null>(null);
  const readFailure = useReportedFailure(read.error, "ui.remote.status", "Unable to load remote access status.");
  const error = actionError ?? (readFailure === null ? null : typeof readFailure === "string" ? readFailure : "Unable to load remote access status.");
  const [busy, setBusy] = useState<string | null>(null);
  const [tab, setTab] = useState("server");
  const { confirm, dialog } = useConfirm();

  const fail = useCallback(
    (target: string, fallback: string) => async (e: unknown) => setError(await client.app.reportError(target, e, fallback).catch(() => fallback)),
    [client],
  );
  // The form takes the settings a read answers with, except what the user changed while it was read: the first
  // read, a refresh and a save fill it.
  const filling = (fill: (form: ReturnType<typeof formOf>) => void) => (loaded: RemoteAccessStatus | undefined) => loaded && fill(formOf(loaded));
  const [firstFill] = useState(() => filling(beginRead()));
  const first = useEffectEvent((loaded: RemoteAccessStatus) => firstFill(loaded));
  const answered = status !== null;
  useEffect(() => {
    if (answered) first(read.data!);
    // Only the first answer.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [answered]);
  // Opening a tab of codes, devices or clients shows them as they are now, and leaves the settings being edited.
  const load = (intoForm = true) => {
    setError(null);
    const fill = intoForm ? filling(beginRead()) : null;
    void read.refetch().then((r) => fill?.(r.data));
  };

  if (!isCapabilityAvailable(capability)) {
    return (
      <div className="page">
        <PageHeader eyebrow="Remote access" title="Hosted Tessellar web app + mobile pairing" />
        <section className="panel">
          <EmptyState icon="settings" eyebrow="Remote access unavailable" title="Host administration is not available in this client" text="This shared frontend host does not expose local remote-access controls.">
            <p className="muted mono">{capability.reason}</p>
          </EmptyState>
        </section>
      </div>
    );
  }

  const run = async (name: string, body: () => Promise<void>, target: string, fallback: string) => {
    setBusy(name);
    setError(null);
    try {
      await body();
    } catch (e) {
      await fail(target, fallback)(e);
    } finally {
      setBusy(null);
    }
  };
  const save = () =>
    run("save", async () => {
      const port = Number.parseInt(form.port, 10);
      const apply = filling(beginRead());
      const stored = await client.hostAdmin.remoteAccess.updateSettings({ enabled: form.enabled, useTailscale: form.useTailscale, bindHost: form.useTailscale ? "127.0.0.1" : form.bindHost, port: Number.isInteger(port) ? port : 49500 });
      queries.setQueryData(remoteStatusQuery(client).queryKey, stored);
      apply(stored);
      setMessage("Remote access settings saved.");
    }, "ui.remote.settings.save", "Unable to save remote access settings.");
  const pair = () =>
    run("pair", async () => {
      setLatest(await client.hostAdmin.remoteAccess.createPairingCode());
      load(false);
    }, "ui.remote.pairing.create", "Unable to create pairing code.");
  const revoke = async (device: { id: string; label: string }) =>
    (await confirm({
      title: "Revoke device",
      question: `Revoke remote device "${device.label}"?`,
      detail: "It is disconnected at once and must pair again with a new code.",
      confirmLabel: "Revoke",
    })) &&
    run("revoke", async () => {
      await client.hostAdmin.remoteAccess.revokeDevice(device.id);
      load(false);
    }, "ui.remote.device.revoke", "Unable to revoke remote device.");
  const copy = (label: string, url: string) =>
    navigator.clipboard.writeText(url).then(() => setMessage(`${label} copied.`), fail("ui.remote.endpoint.copy", `Unable to copy ${label}.`));

  const s = status?.settings;
  const endpoints = s
    ? [
        { label: "Pairing API URL", url: (s.useTailscale && s.tailscaleUrl) || s.lanBaseUrl || s.baseUrl, recommended: true, hint: "Paste this into the Android or iOS app." },
        { label: "Hosted Tessellar web app URL", url: (s.useTailscale && (s.tailscaleWebUrl || s.tailscaleUrl)) || s.lanBaseUrl || s.webUrl || s.baseUrl, recommended: true, hint: "Open this in a browser on another device." },
        { label: "Local API URL", url: s.baseUrl, recommended: false, hint: "The server's own address on this machine." },
        { label: "WebSocket URL", url: s.websocketUrl, recommended: false, hint: "Live updates for connected clients." },
      ]
    : [];
  const port = form.port || "49500";
  // Where a new device opens the hosted app; the code rides in the fragment, which no server or log sees.
  const pairingBase = s ? (s.useTailscale && (s.tailscaleWebUrl || s.tailscaleUrl)) || s.webUrl || s.baseUrl : null;
  const pairingAddress = latest && pairingBase ? `${pairingBase.replace(/\/$/, "")}/#pair=${latest.code.replace("-", "")}` : null;

  return (
    <div className="page">
      {dialog}
      <PageHeader
        eyebrow="Remote access"
        title="Hosted Tessellar web app + mobile pairing"
        actions={
          <div className="header-actions">
            <button type="button" onClick={() => load()}>Refresh</button>
            <button type="button" className="primary" disabled={!status || busy !== null} onClick={() => void save()}>
              {busy === "save" ? "Saving…" : "Save settings"}
            </button>
          </div>
        }
      />
      {error ? <div className="notice notice-danger" role="alert"><p>{error}</p></div> : null}
      {message ? <p className="muted" role="status">{message}</p> : null}
      <SectionTabs
        label="Remote"
        active={tab}
        onSelect={(id) => {
          setTab(id);
          if (id !== "server") load(false);
        }}
        tabs={[
          { id: "server", label: "Server" },
          { id: "pairing", label: "Pairing" },
          { id: "devices", label: "Devices" },
          { id: "clients", label: "Clients" },
          { id: "guide", label: "Guide" },
        ]}
      >
        <section className="panel stack">
          {tab === "server" ? (
            <>
              <label className="checkbox">
                <input type="checkbox" checked={form.enabled} onChange={(e) => edit({ enabled: e.target.checked })} />
                <span>Remote access enabled<span className="muted block">Start the Tessellar remote API so browsers and Android/iOS devices can pair and connect.</span></span>
              </label>
              <label className="checkbox">
                <input type="checkbox" checked={form.useTailscale} onChange={(e) => edit({ useTailscale: e.target.checked })} />
                <span>
                  Use Tailscale Serve
                  <span className="muted block">Automatically expose the hosted Tessellar web app and API together on HTTPS port {port} via Tailscale Serve.</span>
                  <span className="muted block">Tessellar stays completely idle with respect to Tailscale until remote access is enabled and this option is turned on.</span>
                </span>
              </label>
              <div className="form-grid">
                <label className="field">
                  <span className="field-label">Bind host</span>
                  <input value={form.useTailscale ? "127.0.0.1" : form.bindHost} disabled={form.useTailscale} onChange={(e) => edit({ bindHost: e.target.value })} />
                </label>
                <label className="field">
                  <span className="field-label">Port</span>
                  <input value={form.port} inputMode="numeric" onChange={(e) => edit({ port: e.target.value })} />
                </label>
              </div>
              <div className="card-grid">
                {endpoints.map((endpoint) => (
                  <div className="card" key={endpoint.label}>
                    <div className="badge-row">
                      <strong>{endpoint.label}</strong>
                      {endpoint.recommended ? <span className="badge success">Recommended</span> : null}
                    </div>
                    <span className="mono small">{endpoint.url ?? "Not running"}</span>
                    <span className="muted small">{endpoint.hint}</span>
                    <button type="button" disabled={!endpoint.url} onClick={() => endpoint.url && void copy(endpoint.label, endpoint.url)}>Copy URL</button>
                  </div>
                ))}
              </div>
              {[s?.warning, s?.webPushWarning].map((text) =>
                text ? (
                  <div className="notice notice-warning" role="note" key={text}>
                    <p>{text}</p>
                  </div>
                ) : null,
              )}
              {s ? (
                <dl className="fields">
                  <dt>Bind host:</dt><dd>{s.useTailscale ? "127.0.0.1 (managed by Tailscale)" : s.bindHost}</dd>
                  <dt>Configured port:</dt><dd>{s.port}</dd>
                  <dt>Started:</dt><dd>{when(s.startedAt)}</dd>
                  {s.lastError ? (<><dt>Last error:</dt><dd className="field-error">{s.lastError}</dd></>) : null}
                </dl>
              ) : null}
            </>
          ) : tab === "pairing" ? (
            <>
              <div className="section-title-row">
                <h2>One-time device codes</h2>
                <button type="button" className="primary" disabled={busy !== null} onClick={() => void pair()}>{busy === "pair" ? "Creating…" : "Create pairing code"}</button>
              </div>
              {latest ? (
                <div className="card pairing-code">
                  <p>
                    Code: <strong className="mono" data-testid="pairing-code">{latest.displayCode}</strong>
                    <span className="muted block">Single use; expires {when(latest.expiresAt)}.</span>
                  </p>
                  {pairingAddress ? (
                    <figure className="pairing-qr">
                      <div style={{ background: "#fff", padding: 12, display: "inline-block" }}>
                        <QRCode value={pairingAddress} size={168} aria-label="Pairing address QR code" />
                      </div>
                      <figcaption className="mono small">{pairingAddress}</figcaption>
                    </figure>
                  ) : (
                    <p className="muted">Turn remote access on to get an address to scan.</p>
                  )}
                </div>
              ) : null}
              <DataTable
                empty="No active pairing codes."
                headings={["Code", "Created", "Expires"]}
                rows={(status?.pairingCodes ?? []).filter((c) => !c.consumedAt).map((c) => ({ key: c.id, cells: [c.displayCode, when(c.createdAt), when(c.expiresAt)] }))}
              />
            </>
          ) : tab === "devices" ? (
            <>
              <h2>Trusted remote devices</h2>
              {s?.webPushWarning ? (
                <div className="notice notice-warning" role="note">
                  <p>{s.webPushWarning}</p>
                </div>
              ) : null}
              <DataTable
                empty="No paired devices yet."
                headings={["Device", "Platform", "Last seen", "Clients", "Push", "State", ""]}
                rows={(status?.devices ?? []).map((d) => ({
                  key: d.id,
                  cells: [d.label, d.platform, when(d.lastSeenAt), String(d.activeClientCount), d.pushTokenConfigured ? "Configured" : "Not configured", d.revokedAt ? `Revoked ${when(d.revokedAt)}` : "Trusted",
                    d.revokedAt ? "" : <button type="button" className="danger" disabled={busy !== null} onClick={() => void revoke(d)}>Revoke</button>],
                }))}
              />
            </>
          ) : tab === "clients" ? (
            <>
              <h2>Active remote connections</h2>
              <DataTable
                empty="No active remote clients."
                headings={["Device", "Connected", "Last seen", "Foreground", "Project", "Session subs"]}
                rows={(status?.activeClients ?? []).map((c) => ({
                  key: c.clientId,
                  cells: [c.deviceLabel ?? c.clientId, when(c.connectedAt), when(c.lastSeenAt), c.foregrounded ? "Foreground" : "Background", c.activeProjectId ?? "—", String(c.subscribedSessionCount)],
                }))}
              />
            </>
          ) : (
            <>
              <p className="eyebrow">How to connect</p>
              <h2>Browser + mobile pairing flow</h2>
              <ol className="guide-steps">
                <li>Turn on “Remote access enabled” and save the settings.</li>
                <li>Turn on Tailscale Serve to reach Tessellar over HTTPS from your tailnet: the recommended way off this machine. A LAN address carries everything in plain HTTP.</li>
                <li>Create a pairing code on the Pairing tab.</li>
                <li>Scan the QR code, or open the hosted web app URL on the other device and enter the code.</li>
                <li>Hosted-web notifications use Web Push once the browser has subscribed.</li>
                <li>Background notifications need HTTPS or localhost, and local notifications enabled in Settings → General; without a push subscription only live connected clients are notified.</li>
                <li>For Android or iOS, paste the Pairing API URL into the app and enter the code.</li>
              </ol>
            </>
          )}
        </section>
      </SectionTabs>
    </div>
  );
}

