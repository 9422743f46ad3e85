// The rules the Secrets tab applies before anything reaches the host's secure store.

declare global {
  var __TESSELLAR_PROJECT_SECRETS_LOAD_TIMEOUT_MS__: number | undefined;
}

export function normalizeSecretKey(text: string): string {
  return text.trim().toUpperCase();
}

// These names steer the agent runtime's own processes; a secret must not shadow them.
const reservedNames = ["PATH", "HOME", "SHELL", "TERM"];
const reservedPrefixes = ["TESSELLAR_", "PI_", "NPM_", "NPM_CONFIG_", "NPM_PACKAGE_", "NPM_LIFECYCLE_"];

export function validateSecretKey(text: string): string | null {
  const key = normalizeSecretKey(text);
  if (!key) return "Secret key is required.";
  if (!/^[A-Z][A-Z0-9_]*$/.test(key)) return "Secret keys must start with a letter and use only A-Z, 0-9, and _.";
  if (reservedNames.includes(key) || reservedPrefixes.some((prefix) => key.startsWith(prefix))) {
    return `Secret key ${key} uses a reserved name or prefix.`;
  }
  return null;
}

export const defaultSecretsLoadTimeoutMs = 10_000;

export function secretsLoadTimeoutMs(): number {
  const set = globalThis.__TESSELLAR_PROJECT_SECRETS_LOAD_TIMEOUT_MS__;
  return typeof set === "number" && Number.isFinite(set) && set > 0 ? set : defaultSecretsLoadTimeoutMs;
}

export type Tone = "success" | "warning" | "danger" | "neutral";

export function storeStatusBadge(status: string): { label: string; tone: Tone } {
  if (status === "available") return { label: "Available", tone: "success" };
  if (status === "locked") return { label: "Locked", tone: "warning" };
  if (status === "unsupported") return { label: "Unsupported", tone: "danger" };
  return { label: "Error", tone: "danger" };
}

const valueStates: Record<string, { label: string; tone: Tone }> = {
  ready: { label: "Ready", tone: "success" },
  missing_value: { label: "Missing value", tone: "warning" },
  store_locked: { label: "Store locked", tone: "warning" },
  store_error: { label: "Store error", tone: "danger" },
};

export function valueStateBadge(state: string): { label: string; tone: Tone } {
  return valueStates[state] ?? { label: state, tone: "neutral" };
}
