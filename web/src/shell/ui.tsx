// Small pieces every page shares.
import type { ReactNode } from "react";
import type { ErrorView } from "./errorView";
import { Icon } from "./icons";
import { useHostOffline, useMending } from "./mending";
import { requestNavigation, settingsSections, type OpenRequest, type SettingsSectionId } from "./navigation";

// A link from an empty state to the settings section where the missing record is made, named as the palette names it.
export function SettingsLink({ section, open, className }: { section: SettingsSectionId; open?: Omit<OpenRequest, "token">; className?: string }) {
  const entry = settingsSections.find((s) => s.id === section)!;
  return (
    <button type="button" className={className} title={entry.subtitle} onClick={() => requestNavigation({ page: "settings", settingsTab: section, open })}>
      Open Settings → {entry.label}
    </button>
  );
}

export function PageHeader({ eyebrow, title, text, actions }: { eyebrow?: string; title: string; text?: string; actions?: ReactNode }) {
  return (
    <header className="page-header">
      <div className="page-header-copy">
        {eyebrow ? <p className="eyebrow">{eyebrow}</p> : null}
        <h1>{title}</h1>
        {text ? <p className="supporting">{text}</p> : null}
      </div>
      {actions ? <div className="page-header-actions">{actions}</div> : null}
    </header>
  );
}

// `stale`: the page still shows what it last loaded. A failed read with a retry is tried again by itself
// (mending.ts) unless `mend` is off (the failure of the user's own action, which is theirs to retry); one that says
// the host is offline while the shell's banner already says so only marks what is shown as old.
export function ErrorBlock({ view, onRetry, retryLabel = "Retry", stale = false, mend = true }: { view: ErrorView; onRetry?: () => void; retryLabel?: string; stale?: boolean; mend?: boolean }) {
  const retry = view.retryable && onRetry ? onRetry : null;
  useMending(retry, mend && retry !== null);
  const saidByBanner = useHostOffline() && view.code === "offline";
  const button = retry ? (
    <button type="button" onClick={retry}>
      {retryLabel}
    </button>
  ) : null;
  if (saidByBanner) {
    return (
      <div className="notice notice-stale" role="alert">
        <p>{stale ? "Showing the last loaded data while you retry." : "Not loaded yet: this page loads once Tessellar answers again."}</p>
        {button}
      </div>
    );
  }
  return (
    <div className="notice notice-danger" role="alert">
      <p>
        <strong>{view.title}.</strong> {view.message}
        {stale ? (view.retryable ? " Showing the last loaded data while you retry." : " Showing the last loaded data.") : null}
      </p>
      {view.detail ? <p className="muted">{view.detail}</p> : null}
      {button}
    </div>
  );
}

// A page's read: its failure with the retry, or, while it refreshes without one, the refreshing text for assistive
// technology only (a visible line would move the page under the pointer at every refresh).
export function ResourceStatus({ error, stale, refreshing, refreshingText = "Refreshing…", onRetry, retryLabel, mend = true }: {
  error: ErrorView | null;
  stale: boolean;
  refreshing: boolean;
  refreshingText?: string;
  onRetry?: () => void;
  retryLabel?: string;
  mend?: boolean;
}) {
  return (
    <>
      {error ? <ErrorBlock view={error} onRetry={onRetry} retryLabel={retryLabel} stale={stale} mend={mend} /> : null}
      <p className="sr-only" role="status" aria-live="polite">{refreshing && !error ? refreshingText : ""}</p>
    </>
  );
}

// `actions` are the links to what to do next, so that an empty page leads somewhere.
export function EmptyState({ title, text, icon = "settings", eyebrow, actions, children }: { title: string; text: string; icon?: string; eyebrow?: string; actions?: ReactNode; children?: ReactNode }) {
  return (
    <div className="empty-state">
      <div className="empty-state-mark" aria-hidden="true">
        <Icon name={icon} />
      </div>
      {eyebrow ? <p className="eyebrow">{eyebrow}</p> : null}
      <h2>{title}</h2>
      <p className="supporting">{text}</p>
      {actions ? <div className="empty-state-actions">{actions}</div> : null}
      {children}
    </div>
  );
}

export function LoadingPlaceholder({ text }: { text: string }) {
  return (
    <div className="loading-placeholder" role="status">
      <span className="spinner" aria-hidden="true" />
      {text}
    </div>
  );
}

// A plain table of records; the empty text stands in for a table without rows.
export function DataTable({ headings, rows, empty }: { headings: string[]; rows: { key: string; cells: ReactNode[] }[]; empty: string }) {
  if (!rows.length) return <p className="muted">{empty}</p>;
  return (
    <div className="table-scroll">
      <table className="data-table">
        <thead>
          <tr>{headings.map((h) => <th key={h}>{h}</th>)}</tr>
        </thead>
        <tbody>
          {rows.map((row) => (
            <tr key={row.key}>{row.cells.map((cell, i) => <td key={i}>{cell}</td>)}</tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

// The composer's hint: a keyboard shortcut where there is a keyboard, the button on a touch screen.
export function sendHint(): string {
  const touch = typeof window !== "undefined" && typeof window.matchMedia === "function" && window.matchMedia("(pointer: coarse)").matches;
  return touch ? "Tap the send button to send." : "Press Ctrl+Enter or ⌘+Enter to send.";
}
