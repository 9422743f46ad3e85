// The mock host's log viewer: its in-memory app log as the one runtime source, filtered and paged like the desktop's.
import type { LogQuery } from "./clientShape";
import type { LogEntry, LogViewerQueryResult, LogViewerSource } from "./records";

const levelRank: Record<string, number> = { debug: 10, info: 20, warn: 30, error: 40 };
export function rankOfLevel(level: string): number {
  return levelRank[level.toLowerCase()] ?? levelRank.info;
}

export const runtimeSource: LogViewerSource = {
  id: "runtime",
  kind: "runtime",
  label: "Runtime log",
  description: "Recent application log entries of this Tessellar process.",
  path: null,
  updatedAt: null,
  supportsClear: true,
  supportsOpenFile: false,
  supportsOpenDirectory: false,
  availability: "available",
  unavailableReason: null,
};

// The entries (newest first) filtered by level and text and paged.
export function queryRuntimeLog(entries: LogEntry[], query: LogQuery): LogViewerQueryResult {
  const minimum = rankOfLevel(query.minimumLevel ?? "debug");
  const needle = query.textFilter?.trim().toLowerCase() ?? "";
  const matching = entries.filter(
    (entry) =>
      rankOfLevel(entry.level) >= minimum &&
      (!needle || entry.message.toLowerCase().includes(needle) || entry.target.toLowerCase().includes(needle)),
  );
  const offset = Math.max(0, query.offset ?? 0);
  const limit = Math.max(1, query.limit ?? 100);
  const page = matching.slice(offset, offset + limit);
  return {
    source: runtimeSource,
    entries: page.map((entry) => ({
      id: entry.id,
      sourceId: "runtime",
      sourceKind: "runtime",
      timestamp: entry.timestamp,
      level: entry.level,
      category: entry.target,
      message: entry.message,
      sessionId: null,
      runId: null,
      detailsPreview: null,
      detailsText: null,
    })),
    nextOffset: offset + page.length < matching.length ? offset + page.length : null,
    totalCount: matching.length,
  };
}
