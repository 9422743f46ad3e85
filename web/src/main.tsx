import { lazy, StrictMode, Suspense } from "react";
import { createRoot } from "react-dom/client";
import { QueryClientProvider } from "@tanstack/react-query";
import "./styles/themes.css";
import "./styles/app.css";
import type { ClientBinding } from "./client/clientShape";
import { watchChanges, windowQueryClient } from "./client/queries";
import { createClientForHost, detectHostMode, TessellarClientProvider, useTessellarClient } from "./client/tessellarClient";
import { shellBridge } from "./data/desktop";
import { HostedStart } from "./hosted/HostedStart";
import { LogViewerPanel } from "./logs/LogViewerPanel";
import { startLocalNotificationDelivery } from "./notifications/localDelivery";
import { AppShell } from "./shell/AppShell";
import { PreferencesProvider } from "./shell/preferences";
import { SignInLauncher } from "./shell/SignInLauncher";

const queries = windowQueryClient();

// What a binding needs once it exists: the query cache's change feed, native notifications, error reports.
function prepare(binding: ClientBinding) {
  const windowState = binding.client.shell.getInitialWindowState();
  void watchChanges(binding.client, queries);
  // The native window shows the back end's notification intents through the system's notification service.
  const nativeBridge = shellBridge();
  if (nativeBridge?.transport === "window" && !windowState.isLogsWindow && !windowState.isAgentTerminalWindow) {
    startLocalNotificationDelivery(nativeBridge.invoke);
  }
  const report = (target: string, error: unknown, fallback: string) => {
    binding.client.app.reportError(target, error, fallback).catch(() => console.error(`[${target}] Unable to report UI error`));
  };
  window.addEventListener("error", (event) => report("ui.unhandled_error", event.error ?? event.message, "Unhandled UI error."));
  window.addEventListener("unhandledrejection", (event) => report("ui.unhandled_rejection", event.reason, "Unhandled promise rejection."));
  return windowState;
}

const AgentTerminalWindow = lazy(() => import("./terminal/AgentTerminalWindow"));

function LogsWindow() {
  const client = useTessellarClient();
  return (
    <div className="logs-window">
      <header className="logs-window-header">
        <p className="eyebrow">Tessellar diagnostics</p>
        <h1>Logs</h1>
      </header>
      <LogViewerPanel logs={client.hostAdmin.logs} autoRefresh framed />
    </div>
  );
}

function Application({ binding }: { binding: ClientBinding }) {
  const windowState = binding.client.shell.getInitialWindowState();
  return (
    <QueryClientProvider client={queries}>
      <TessellarClientProvider binding={binding}>
        <PreferencesProvider>
          {windowState.isLogsWindow ? (
            <LogsWindow />
          ) : windowState.isAgentTerminalWindow ? (
            <Suspense fallback={<p className="loading-placeholder">Loading terminal…</p>}>
              <AgentTerminalWindow sessionId={windowState.agentTerminalSessionId} terminal={binding.client.shell.agentTerminal} />
            </Suspense>
          ) : (
            <AppShell />
          )}
        </PreferencesProvider>
      </TessellarClientProvider>
    </QueryClientProvider>
  );
}

const prepared = new WeakSet<ClientBinding>();
function start(binding: ClientBinding) {
  if (!prepared.has(binding)) {
    prepared.add(binding);
    prepare(binding);
  }
  return <Application binding={binding} />;
}

const root = createRoot(document.getElementById("root")!);
if (new URLSearchParams(window.location.search).get("view") === "pi-oauth-launcher") {
  root.render(<SignInLauncher />);
} else if (detectHostMode() === "hosted_web" && !shellBridge()) {
  root.render(
    <StrictMode>
      <HostedStart start={start} />
    </StrictMode>,
  );
} else {
  root.render(<StrictMode>{start(createClientForHost())}</StrictMode>);
}
