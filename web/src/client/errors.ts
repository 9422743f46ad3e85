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

// The back end answers with plain texts; their shape says what kind of failure it was.
const textRules: ReadonlyArray<[RegExp, ClientErrorCode]> = [
  [/^Command \S+ not found$/, "not_found"],
  [/^invalid args `/, "validation"],
  [/\b(permission denied|not permitted|forbidden|lacks permission)\b/i, "forbidden"],
  [/\bunauthori[sz]ed\b/i, "unauthorized"],
  [/\btimed out\b|\btimeout\b/i, "timeout"],
  [/\brate.?limit/i, "rate_limited"],
  [/\b(already exists|already used|conflict|changed underneath)\b/i, "conflict"],
  [/\bnot found\b|\bno such\b|\bdoes not exist\b/i, "not_found"],
  [/\b(is required|must be|must start|must not|invalid|cannot be empty)\b/i, "validation"],
  [/\b(unavailable|not available|busy)\b/i, "unavailable"],
  [/\bFailed to fetch\b|\bNetworkError\b|\bnetwork\b/i, "network"],
];

export function classifyErrorText(text: string): ClientErrorCode {
  for (const [pattern, code] of textRules) {
    if (pattern.test(text)) return code;
  }
  return "unknown";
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
  const message = messageOf(value) ?? context.fallbackMessage;
  let code = context.code;
  if (!code) {
    if (value instanceof DOMException && value.name === "AbortError") code = "cancelled";
    else if (value instanceof TypeError && /fetch/i.test(message)) code = "network";
    else code = classifyErrorText(message);
  }
  return new TessellarClientError({
    message,
    code,
    source: context.source,
    operation: context.operation,
    userMessage: context.userMessage,
    retryable: context.retryable,
    status: context.status,
    details: context.details,
  });
}

export interface ReadRetryOptions {
  maxAttempts?: number;
  baseDelayMs?: number;
  maxDelayMs?: number;
  jitterRatio?: number;
  sleep?: (ms: number) => Promise<void>;
  random?: () => number;
}

// The wait before retry number `attempt` (1 for the first retry): doubling from the base, capped, then spread by
// the jitter ratio either way so that many windows do not retry in step.
export function retryDelayMs(attempt: number, options: ReadRetryOptions = {}, random = Math.random): number {
  const base = options.baseDelayMs ?? 250;
  const cap = options.maxDelayMs ?? 2000;
  const jitter = options.jitterRatio ?? 0.2;
  const plain = Math.min(cap, base * 2 ** (attempt - 1));
  const spread = plain * jitter * (random() * 2 - 1);
  return Math.max(0, Math.round(plain + spread));
}

// How many times a read is tried before its failure is shown.
export const readAttempts = 3;

// Whether a read that failed `failures` times is tried again: transient failures only, up to the attempts.
export function retriesRead(failures: number, raw: unknown, attempts = readAttempts): boolean {
  if (failures >= attempts) return false;
  return toClientError(raw, { operation: "ui.read", source: "frontend", fallbackMessage: "Read failed." }).retryable;
}

export async function withReadRetry<T>(operation: () => Promise<T>, options: ReadRetryOptions = {}): Promise<T> {
  const attempts = Math.max(1, options.maxAttempts ?? readAttempts);
  const sleep = options.sleep ?? ((ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms)));
  const random = options.random ?? Math.random;
  for (let attempt = 1; ; attempt += 1) {
    try {
      return await operation();
    } catch (raw) {
      if (!retriesRead(attempt, raw, attempts)) throw toClientError(raw, { operation: "ui.read", source: "frontend", fallbackMessage: "Read failed." });
      await sleep(retryDelayMs(attempt, options, random));
    }
  }
}
