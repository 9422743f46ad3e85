// Failures of the hosted web: the server's texts are sorted by their words first and by the HTTP status only when
// no word says what they are.
import { TessellarClientError, type ClientErrorCode, type ClientErrorSource } from "../client/errors";

const wordLists: ReadonlyArray<[ClientErrorCode, readonly string[]]> = [
  ["offline", ["offline", "network is unreachable", "failed to fetch", "internet connection"]],
  ["timeout", ["timeout", "timed out"]],
  ["unauthorized", ["unauthorized", "authentication", "not authenticated", "login required", "bearer token"]],
  ["forbidden", ["forbidden", "permission denied", "access denied"]],
  ["unsupported", ["unsupported", "not implemented", "unavailable in this host"]],
  ["validation", ["validation", "invalid ", "must be "]],
  ["conflict", ["conflict", "already exists"]],
  ["not_found", ["not found", "missing"]],
  ["rate_limited", ["rate limit", "too many requests"]],
  ["cancelled", ["cancel", "aborted"]],
  ["unavailable", ["unavailable", "temporarily unavailable", "service unavailable"]],
  ["transport", ["network", "socket", "websocket", "transport"]],
];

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

export function classifyRemoteMessage(message: string, status?: number | null): ClientErrorCode {
  const lower = message.toLowerCase();
  if (lower) {
    for (const [code, words] of wordLists) if (words.some((word) => lower.includes(word))) return code;
  }
  return codeForStatus(status);
}

// The socket's own, shorter rule, for reconnect failures and error frames.
export function classifySocketMessage(message: string): ClientErrorCode {
  const lower = message.toLowerCase();
  if (["offline", "failed to fetch", "network"].some((w) => lower.includes(w))) return "offline";
  if (lower.includes("timeout") || lower.includes("timed out")) return "timeout";
  if (lower.includes("forbidden")) return "forbidden";
  if (["unauthorized", "authentication", "auth"].some((w) => lower.includes(w))) return "unauthorized";
  return "transport";
}

export interface RemoteErrorInit {
  message: string;
  operation: string;
  code?: ClientErrorCode;
  source?: ClientErrorSource;
  status?: number | null;
  retryable?: boolean;
  details?: unknown;
}

export function remoteError(init: RemoteErrorInit): TessellarClientError {
  return new TessellarClientError({
    message: init.message,
    code: init.code ?? classifyRemoteMessage(init.message, init.status),
    source: init.source ?? "remote_api",
    operation: init.operation,
    status: init.status ?? null,
    retryable: init.retryable,
    details: init.details ?? null,
  });
}
