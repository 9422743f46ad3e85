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
