// Every failure a page sees is one of these, whatever the host.
export const clientErrorCodes = [
  "validation",
  "unauthorized",
  "forbidden",
  "not_found",
  "conflict",
  "rate_limited",
  "timeout",
  "unsupported",
  "unavailable",
  "offline",
  "network",
  "transport",
  "cancelled",
  "unknown",
] as const;
export type ClientErrorCode = (typeof clientErrorCodes)[number];
export type ClientErrorSource = "desktop" | "mock" | "remote_api" | "adapter" | "frontend";

const retryableCodes: ReadonlySet<ClientErrorCode> = new Set([
  "offline",
  "rate_limited",
  "timeout",
  "unavailable",
  "network",
  "transport",
]);

export function isRetryableCode(code: ClientErrorCode): boolean {
  return retryableCodes.has(code);
}

export interface ClientErrorInit {
  message: string;
  code: ClientErrorCode;
  source: ClientErrorSource;
  operation: string;
  userMessage?: string | null;
  retryable?: boolean;
  status?: number | null;
  details?: unknown;
}

export class TessellarClientError extends Error {
  readonly code: ClientErrorCode;
  readonly userMessage: string | null;
  readonly retryable: boolean;
  readonly status: number | null;
  readonly source: ClientErrorSource;
  readonly operation: string;
  readonly details: unknown;

  constructor(init: ClientErrorInit) {
    super(init.message);
    this.name = "TessellarClientError";
    this.code = init.code;
    this.userMessage = init.userMessage ?? null;
    this.retryable = init.retryable ?? isRetryableCode(init.code);
    this.status = init.status ?? null;
    this.source = init.source;
    this.operation = init.operation;
    this.details = init.details ?? null;
  }
}

export function isClientError(value: unknown): value is TessellarClientError {
  return value instanceof TessellarClientError;
}

function messageOf(value: unknown): string | null {
  if (typeof value === "string") return value.trim() ? value : null;
  if (value instanceof Error) return value.message.trim() ? value.message : null;
  if (value && typeof value === "object" && "message" in value) {
    const text = (value as { message: unknown }).message;
    if (typeof text === "string" && text.trim()) return text;
  }
  return null;
}

// What a failure's text says it is, for every host and the hosted web's socket alike: the lower-cased text is
// tried row by row and the first row that matches gives the code, and a text to show when it has one.
export interface MessageRule {
  code: ClientErrorCode;
  matches: (lower: string, operation: string) => boolean;
  userMessage?: string;
}

const anyOf =
  (...words: string[]) =>
  (lower: string) =>
    words.some((word) => lower.includes(word));

export const sessionGoneText = "This session is no longer available. Refresh the session list or reopen the latest chat to continue.";

// A session that has gone away says so in one of the back end's own ways; only session operations read it so.
function sessionGone(lower: string, operation: string): boolean {
  const op = operation.trim();
  if (!op.startsWith("sessions.") && op !== "workers.ensureAgentSession") return false;
  if (!lower.includes("session")) return false;
  return (
    anyOf("canonical session row", "canonical session rows", "canonical transcript path", "unable to find session")(lower) ||
    /^session\s+[a-z0-9-]+\s+was not found/.test(lower)
  );
}

// A command refused because Pi cannot run says "because PI is unavailable: ..." with the runtime's own reason, which
// often says "missing" or "not found": that is the Pi setup, not a record that was looked for.
export const piNotReady = anyOf("because pi is unavailable", "because pi setup is incomplete");

export const messageRules: readonly MessageRule[] = [
  { code: "not_found", matches: sessionGone, userMessage: sessionGoneText },
  { code: "unavailable", matches: piNotReady },
  { code: "offline", matches: anyOf("offline", "network is unreachable", "failed to fetch", "internet connection") },
  { code: "timeout", matches: anyOf("timeout", "timed out") },
  { code: "unauthorized", matches: anyOf("unauthorized", "authentication", "not authenticated", "login required", "bearer token") },
  { code: "forbidden", matches: anyOf("forbidden", "permission denied", "access denied") },
  { code: "unsupported", matches: anyOf("unsupported", "not implemented", "unavailable in this host") },
  { code: "validation", matches: anyOf("validation", "invalid ", "must be ") },
  { code: "conflict", matches: anyOf("conflict", "already exists") },
  { code: "not_found", matches: anyOf("not found", "missing") },
  { code: "rate_limited", matches: anyOf("rate limit", "too many requests") },
  { code: "cancelled", matches: anyOf("cancel", "aborted") },
  { code: "unavailable", matches: anyOf("unavailable", "temporarily unavailable", "service unavailable") },
  { code: "transport", matches: anyOf("network", "socket", "websocket", "transport") },
];

export interface MessageClass {
  code: ClientErrorCode | null;
  userMessage: string | null;
}

// The row a text falls in; no code when none matches, so that each caller keeps its own default.
export function classifyMessage(message: string, operation = ""): MessageClass {
  const lower = message.toLowerCase();
  const rule = lower ? messageRules.find((r) => r.matches(lower, operation)) : undefined;
  return { code: rule?.code ?? null, userMessage: rule?.userMessage ?? null };
}

const statusCodes: Readonly<Record<number, ClientErrorCode>> = {
  400: "validation",
  422: "validation",
  401: "unauthorized",
  403: "forbidden",
  404: "not_found",
  408: "timeout",
  409: "conflict",
  429: "rate_limited",
  501: "unsupported",
  502: "unavailable",
  503: "unavailable",
  504: "unavailable",
};

export function codeForStatus(status: number | null | undefined): ClientErrorCode {
  return (status != null && statusCodes[status]) || "unknown";
}

export interface ToClientErrorContext {
  operation: string;
  source: ClientErrorSource;
  fallbackMessage: string;
  code?: ClientErrorCode;
  status?: number | null;
  retryable?: boolean;
  userMessage?: string | null;
  details?: unknown;
}

export function toClientError(value: unknown, context: ToClientErrorContext): TessellarClientError {
  if (isClientError(value)) return value;
  const own = messageOf(value);
  const found = classifyMessage(own ?? "", context.operation);
  return new TessellarClientError({
    message: own ?? context.fallbackMessage,
    code: context.code ?? found.code ?? codeForStatus(context.status),
    source: context.source,
    operation: context.operation,
    userMessage: context.userMessage ?? found.userMessage,
    retryable: context.retryable,
    status: context.status,
    details: context.details,
  });
}

// The wait before retry number `attempt` (1 for the first retry): doubling from 250 ms up to 2 s, then spread by a
// fifth either way so that many windows do not retry in step.
export function retryDelayMs(attempt: number, random = Math.random): number {
  const plain = Math.min(2000, 250 * 2 ** (attempt - 1));
  const spread = plain * 0.2 * (random() * 2 - 1);
  return Math.max(0, Math.round(plain + spread));
}

// How many times a read is tried before its failure is shown.
export const readAttempts = 3;

// Whether a read that failed `failures` times is tried again: transient failures only, up to the attempts.
export function retriesRead(failures: number, raw: unknown, attempts = readAttempts): boolean {
  if (failures >= attempts) return false;
  return toClientError(raw, { operation: "ui.read", source: "frontend", fallbackMessage: "Read failed." }).retryable;
}
