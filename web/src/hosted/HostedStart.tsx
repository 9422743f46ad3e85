// The start of the interface in a paired browser: the host's bootstrap decides between the pairing gate and the
// application, which then talks only to the REST routes and the WebSocket.
import { useCallback, useEffect, useState, type ReactNode } from "react";
import type { ClientBinding, TessellarClientBootstrap } from "../client/clientShape";
import { localNotificationsEnabled } from "../notifications/localDelivery";
import { completeBrowserPairing, createHostedWebClient, fetchHostedBootstrap } from "./hostedClient";
import { BootstrapFailure, ConnectingGate, PairingGate } from "./PairingGate";
import { browserPushEnvironment, isPairedBrowser, syncWebPush, type WebPushState } from "./webPush";
import { startMending } from "../shell/mending";
import "./hosted.css";

// A pairing link carries its code in the fragment (`#pair=ABCDEFGH`), which no server or log sees. It is read once
// and taken out of the address bar at once, so that neither a reload nor a shared address carries it on.
function takePairingCode(): string | null {
  const found = /(?:^#|&)pair=([0-9A-Za-z-]+)/.exec(window.location.hash);
  if (!found) return null;
  const rest = window.location.hash.slice(1).split("&").filter((part) => !part.startsWith("pair=")).join("&");
  window.history.replaceState(window.history.state, "", `${window.location.pathname}${window.location.search}${rest ? `#${rest}` : ""}`);
  const code = found[1].replace(/-/g, "").toUpperCase();
  return code.length === 8 ? `${code.slice(0, 4)}-${code.slice(4)}` : code;
}
const linkedCode = takePairingCode();

type Phase = { kind: "loading" } | { kind: "pairing"; error: string | null; disconnected?: boolean } | { kind: "ready"; binding: ClientBinding } | { kind: "failed"; message: string };

let pushState: WebPushState | null = null;
const pushListeners = new Set<(state: WebPushState) => void>();

// The last web push registration state, for the settings that show it.
export function subscribeWebPushState(listener: (state: WebPushState) => void): () => void {
  pushListeners.add(listener);
  if (pushState) listener(pushState);
  return () => pushListeners.delete(listener);
}

// Registration is recomputed when the page starts, comes to the front, or the notification permission changes.
function keepWebPushInStep(bootstrap: TessellarClientBootstrap): () => void {
  if (!isPairedBrowser(bootstrap)) return () => {};
  let running = false;
  let again = false;
  const sync = async () => {
    if (running) {
      again = true;
      return;
    }
    running = true;
    do {
      again = false;
      const next = await syncWebPush(bootstrap, localNotificationsEnabled(window.localStorage), browserPushEnvironment());
      if (next.status !== pushState?.status || next.detail !== pushState.detail) console.info(`[tessellar][web-push] status=${next.status} detail=${next.detail}`);
      pushState = next;
      for (const listener of pushListeners) listener(pushState);
    } while (again);
    running = false;
  };
  void sync();
  const onFocus = () => void sync();
  const onStorage = (event: StorageEvent) => {
    if (event.key === "tessellar.preferences.local-notifications-enabled") void sync();
  };
  window.addEventListener("focus", onFocus);
  window.addEventListener("storage", onStorage);
  let permission: PermissionStatus | null = null;
  navigator.permissions
    ?.query({ name: "notifications" })
    .then((status) => {
      permission = status;
      status.onchange = onFocus;
    })
    .catch(() => {});
  return () => {
    window.removeEventListener("focus", onFocus);
    window.removeEventListener("storage", onStorage);
    if (permission) permission.onchange = null;
  };
}

export function HostedStart({ start }: { start: (binding: ClientBinding) => ReactNode }) {
  const [phase, setPhase] = useState<Phase>({ kind: "loading" });
  // A device revoked on the desktop hears of it from its next refused call, and pairs again from the gate.
  const begin = useCallback((bootstrap: TessellarClientBootstrap) => {
    const onDeviceRefused = () => setPhase({ kind: "pairing", error: null, disconnected: true });
    setPhase({ kind: "ready", binding: createHostedWebClient(bootstrap, { onDeviceRefused }) });
  }, []);
  // A failed start is tried again on the user's Retry and by itself, a few seconds apart, until the host answers.
  const [attempt, setAttempt] = useState(0);
  useEffect(() => {
    let live = true;
    fetchHostedBootstrap()
      .then((bootstrap) => {
        if (!live) return;
        if (bootstrap.authMode === "none") setPhase({ kind: "pairing", error: null });
        else begin(bootstrap);
      })
      .catch((error: unknown) => {
        console.error("[tessellar-client.bootstrap] Unable to initialize Tessellar frontend.", error);
        if (live) setPhase({ kind: "failed", message: error instanceof Error && error.message ? error.message : "Unable to initialize the Tessellar frontend." });
      });
    return () => {
      live = false;
    };
  }, [begin, attempt]);
  const failed = phase.kind === "failed";
  useEffect(() => (failed ? startMending(null, () => setAttempt((n) => n + 1)) : undefined), [failed]);
  const binding = phase.kind === "ready" ? phase.binding : null;
  useEffect(() => (binding ? keepWebPushInStep(binding.bootstrap) : undefined), [binding]);

  const pair = async (code: string, label: string | null) => {
    try {
      await completeBrowserPairing({ code, label, platform: "browser", pushToken: null });
      const bootstrap = await fetchHostedBootstrap();
      if (bootstrap.authMode === "none") throw new Error("The hosted Tessellar web app did not receive its browser session cookie after pairing.");
      begin(bootstrap);
    } catch (error) {
      console.error("[tessellar-client.bootstrap] Unable to complete hosted-web pairing.", error);
      setPhase({ kind: "pairing", error: error instanceof Error && error.message ? error.message : "Unable to pair this browser with Tessellar." });
    }
  };

  // The host's answer can take a moment on a first visit: the page says what it is waiting for meanwhile.
  if (phase.kind === "loading") return <ConnectingGate />;
  if (phase.kind === "failed") return <BootstrapFailure message={phase.message} onRetry={() => setAttempt((n) => n + 1)} />;
  if (phase.kind === "pairing") return <PairingGate onPair={pair} linkedCode={linkedCode} error={phase.error} disconnected={phase.disconnected ?? false} />;
  return <>{start(phase.binding)}</>;
}
