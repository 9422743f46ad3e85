import { useState } from "react";
import { canOpenLogsWindow, canReadRuntimeLogs, useTessellarBootstrap, useTessellarClient } from "../client/tessellarClient";
import { LogViewerPanel } from "../logs/LogViewerPanel";
import { useTheme } from "../shell/preferences";
import { themeById, themes } from "../shell/theme";
import { PageHeader } from "../shell/ui";
import { SectionTabs } from "./SectionTabs";

export default function GeneralPanel() {
  const client = useTessellarClient();
  const bootstrap = useTessellarBootstrap();
  const { theme, setTheme, tooltips, setTooltips } = useTheme();
  const [tab, setTab] = useState("appearance");
  const logs = canReadRuntimeLogs(client, bootstrap) ? client.hostAdmin.logs : null;
  const info = bootstrap.appInfo as { version?: string } | null;
  return (
    <div className="page">
      <PageHeader
        eyebrow="General settings"
        title="Client preferences and diagnostics"
        text="Use the floating dock to move between appearance, notifications, diagnostics, and logs."
        actions={
          <div className="version-badge">
            <span className="field-label">Tessellar version</span>
            <span>{info?.version ?? "0.1.0"}</span>
          </div>
        }
      />
      <SectionTabs
        label="General"
        active={tab}
        onSelect={setTab}
        tabs={[
          { id: "appearance", label: "Appearance" },
          { id: "logs", label: "Logs", hidden: !logs },
        ]}
      >
        {tab === "logs" && logs ? (
          <section className="panel">
            {canOpenLogsWindow(client, bootstrap) ? (
              <div className="panel-actions">
                <button type="button" onClick={() => void client.shell.openLogsWindow()}>
                  Open logs window
                </button>
              </div>
            ) : null}
            <LogViewerPanel logs={logs} autoRefresh={false} />
          </section>
        ) : (
          <section className="panel stack">
            <label className="field">
              <span className="field-label">Current theme</span>
              <select value={theme} onChange={(e) => setTheme(e.target.value)}>
                {themes.map((t) => (
                  <option key={t.id} value={t.id}>
                    {t.label}
                  </option>
                ))}
              </select>
              <span className="muted">Mode: {themeById(theme).kind.replace(/-/g, " ")}</span>
            </label>
            <label className="checkbox">
              <input type="checkbox" checked={tooltips} onChange={(e) => setTooltips(e.target.checked)} />
              <span>
                Show explanatory tooltips
                <span className="muted block">Hover supported controls to see brief help.</span>
              </span>
            </label>
          </section>
        )}
      </SectionTabs>
    </div>
  );
}
