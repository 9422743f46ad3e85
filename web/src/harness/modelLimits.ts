// The model limit rows of the Harness panel: saved policies followed by drafts, their checks and what a save sends.
export interface ModelRef { provider: string; modelId: string; api?: string | null }
export interface LimitPolicy { modelRef: ModelRef; rules: { metricKey: string; thresholdValue: number }[]; usageSource?: { adapter?: string | null } | null }
export interface LimitState {
  modelRef: ModelRef;
  capped: boolean;
  usageSource?: { adapter?: string | null } | null;
  metrics?: { metricKey: string; value: number }[];
  lastCheckedAt?: string | null;
  reason?: string | null;
  lastError?: string | null;
}
export interface LimitsSnapshot { policies: LimitPolicy[]; states: LimitState[] }

export interface LimitRow {
  id: string;
  persisted: boolean;
  persistedModelRef: ModelRef | null;
  provider: string;
  modelId: string;
  api: string;
  rolling5hPercent: string;
  weeklyPercent: string;
}

export const refKey = (ref: ModelRef) => `${ref.provider}::${ref.modelId}::${ref.api ?? ""}`;
const threshold = (policy: LimitPolicy, key: string) => policy.rules.find((r) => r.metricKey === key)?.thresholdValue;

export function persistedRows(snapshot: LimitsSnapshot): LimitRow[] {
  return snapshot.policies.map((p) => ({
    id: `persisted-${refKey(p.modelRef)}`,
    persisted: true,
    persistedModelRef: p.modelRef,
    provider: p.modelRef.provider,
    modelId: p.modelRef.modelId,
    api: p.modelRef.api ?? "",
    rolling5hPercent: String(threshold(p, "rolling_5h_percent") ?? ""),
    weeklyPercent: String(threshold(p, "weekly_percent") ?? ""),
  }));
}

// Saved rows, then the drafts whose model has no saved policy.
export function mergeRows(snapshot: LimitsSnapshot, drafts: LimitRow[]): LimitRow[] {
  const saved = persistedRows(snapshot);
  const savedKeys = new Set(saved.map((r) => refKey({ provider: r.provider, modelId: r.modelId, api: r.api || null })));
  return [...saved, ...drafts.filter((d) => !d.modelId || !savedKeys.has(refKey({ provider: d.provider, modelId: d.modelId, api: d.api || null })))];
}

export function limitError(label: string, text: string): string | null {
  const value = text.trim();
  if (!value) return null;
  if (!/^\d+$/.test(value)) return `${label} must be a whole-number percent.`;
  const n = Number(value);
  if (n < 1 || n > 100) return `${label} must be between 1 and 100.`;
  return null;
}

// The messages that keep a row from saving, first the model, then duplicates, then the limits.
export function rowMessages(row: LimitRow, rows: LimitRow[]): string[] {
  const messages: string[] = [];
  if (!row.provider || !row.modelId) messages.push("Choose a provider and model.");
  else if (rows.some((r) => r.id !== row.id && r.provider === row.provider && r.modelId === row.modelId && r.api === row.api)) {
    messages.push("This model already has a row.");
  }
  const five = limitError("5-hour limit", row.rolling5hPercent);
  const weekly = limitError("Weekly limit", row.weeklyPercent);
  if (five) messages.push(five);
  if (weekly) messages.push(weekly);
  if (!row.rolling5hPercent.trim() && !row.weeklyPercent.trim()) messages.push("Enter at least one limit to save this row.");
  return messages;
}

export interface PolicySave { modelRef: ModelRef; rolling5hPercent: number | null; weeklyPercent: number | null }

const percent = (text: string) => (text.trim() ? Number(text.trim()) : null);

// A saved row moved to another model first clears the old model's policy.
export function saveRequests(row: LimitRow): PolicySave[] {
  const modelRef = { provider: row.provider, modelId: row.modelId, api: row.api || null };
  const requests: PolicySave[] = [];
  if (row.persistedModelRef && refKey(row.persistedModelRef) !== refKey(modelRef)) {
    requests.push({ modelRef: row.persistedModelRef, rolling5hPercent: null, weeklyPercent: null });
  }
  requests.push({ modelRef, rolling5hPercent: percent(row.rolling5hPercent), weeklyPercent: percent(row.weeklyPercent) });
  return requests;
}
