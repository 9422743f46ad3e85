import { lazy, StrictMode, Suspense } from "react";
import { createRoot } from "react-dom/client";
import "./styles/app.css";
import { createClientForHost, TessellarClientProvider, useTessellarClient } from "./client/tessellarClient";
import { LogViewerPanel } from "./logs/LogViewerPanel";
import { AppShell } from "./shell/AppShell";
import { PreferencesProvider } from "./shell/preferences";
import { SignInLauncher } from "./shell/SignInLauncher";

const binding = createClientForHost();
const windowState = binding.client.shell.getInitialWindowState();

function report(target: string, error: unknown, fallback: string) {
  binding.client.app.reportError(target, error, fallback).catch(() => console.error(`[${target}] Unable to report UI error`));
}
window.addEventListener("error", (event) => report("ui.unhandled_error", event.error ?? event.message, "Unhandled UI error."));
window.addEventListener("unhandledrejection", (event) =>
  report("ui.unhandled_rejection", event.reason, "Unhandled promise rejection."),
);

const AgentTerminalWindow = lazy(() => import("./terminal/AgentTerminalWindow"));

function LogsWindow() {
  const client = useTessellarClient();
  return (
    <div className="logs-window">
      <header className="logs-window-header">
        <p className="eyebrow">Tessellar diagnostics</p>
        <h1>Logs</h1>
      </header>
      <LogViewerPanel logs={client.hostAdmin.logs} autoRefresh />
    </div>
  );
}

const root = createRoot(document.getElementById("root")!);
if (new URLSearchParams(window.location.search).get("view") === "pi-oauth-launcher") {
  root.render(<SignInLauncher />);
} else root.render(
  <StrictMode>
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
  </StrictMode>,
);
