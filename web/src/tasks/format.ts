// A byte count as the detail shows sizes: whole numbers from 10 up and for bytes, one decimal below.
const units = ["B", "KB", "MB", "GB", "TB"];
export function formatBytes(n: number): string {
  if (!Number.isFinite(n) || n <= 0) return "0 B";
  let value = n;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const shown = unit === 0 || value >= 10 ? String(Math.round(value)) : String(Math.round(value * 10) / 10);
  return `${shown} ${units[unit]}`;
}

export const localTime = (at: string | null | undefined) => (at ? new Date(at).toLocaleString() : "—");

// A runtime directory from its project on (a workspace or a worktree), rather than the storage root's whole path.
export function shortRuntimePath(path: string): string {
  const parts = path.split("/").filter(Boolean);
  const holder = parts.findIndex((part) => part === "worktrees" || part === "workspaces" || part === "workspace");
  if (holder > 0) return parts.slice(holder - 1).join("/");
  return parts.slice(-2).join("/") || path;
}
