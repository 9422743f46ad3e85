import { piNotReady, toClientError, type ClientErrorCode, type TessellarClientError } from "../client/errors";

// The back end's texts for a model that cannot run: a sign-in record behind this marker, or a request failure
// record in the error's details.
export const modelAuthErrorMarker = "__TESSELLAR_MODEL_AUTH_ERROR__:";

export interface ErrorView {
  kind: string;
  title: string;
  message: string;
  detail: string | null;
  retryable: boolean;
  code: ClientErrorCode;
}

const fixed: Partial<Record<ClientErrorCode, [kind: string, title: string, message: string | null]>> = {
  offline: [
    "offline",
    "Offline",
    "Tessellar is offline right now. You can keep any cached content open and retry when connectivity returns.",
  ],
  unsupported: ["unsupported", "Unsupported in this host", null],
  unauthorized: ["authorization", "Sign-in required", "You need to sign in again before this action can continue."],
  forbidden: ["authorization", "Access denied", "This action is not available with the current permissions."],
  validation: ["validation", "Check the request", null],
  not_found: ["not_found", "Not found", null],
  conflict: ["conflict", "Refresh and try again", "The data changed underneath you. Refresh the page data and try again."],
  timeout: ["timeout", "Request timed out", "The request took too long to complete. Retry when the connection is stable."],
  network: ["transport", "Connection issue", null],
  transport: ["transport", "Connection issue", null],
  unavailable: ["transport", "Connection issue", null],
  rate_limited: ["transport", "Connection issue", null],
};

type Fields = Record<string, unknown>;
const isRecord = (value: unknown): value is Fields => Boolean(value) && typeof value === "object" && !Array.isArray(value);
const texts = (record: Fields, names: readonly string[]) => names.every((name) => typeof record[name] === "string");

const isAuthRecord = (record: unknown): record is Fields =>
  isRecord(record) &&
  record.kind === "model_auth_required" &&
  record.code === "model_auth_required" &&
  texts(record, ["message", "detail", "settingsTab", "settingsDetailTab", "rawMessage"]);

function modelAuthRecord(error: TessellarClientError): Fields | null {
  if (isAuthRecord(error.details)) return error.details;
  if (!error.message.startsWith(modelAuthErrorMarker)) return null;
  try {
    const record: unknown = JSON.parse(error.message.slice(modelAuthErrorMarker.length));
    return isAuthRecord(record) ? record : null;
  } catch {
    return null;
  }
}

function modelRequestRecord(error: TessellarClientError): Fields | null {
  const record = error.details;
  if (!isRecord(record) || record.kind !== "model_request_failure" || typeof record.retryable !== "boolean") return null;
  return texts(record, ["code", "message", "rawMessage"]) ? record : null;
}

const requestCodes: Readonly<Record<string, ClientErrorCode>> = {
  offline: "offline",
  timeout: "timeout",
  rate_limited: "rate_limited",
  service_unavailable: "unavailable",
  transport: "transport",
  unsupported: "unsupported",
  validation: "validation",
  session_busy: "conflict",
};

const detailOf = (record: Fields) => (typeof record.detail === "string" && record.detail ? record.detail : null);

export function buildErrorView(raw: unknown, fallback: string): ErrorView {
  const error: TessellarClientError = toClientError(raw, {
    operation: "ui.unknown",
    source: "frontend",
    fallbackMessage: fallback,
  });
  const auth = modelAuthRecord(error);
  if (auth) {
    return { kind: "setup_required", title: "Harness setup required", message: String(auth.message), detail: detailOf(auth), retryable: false, code: "unauthorized" };
  }
  const request = modelRequestRecord(error);
  if (request) {
    const code = requestCodes[String(request.code)] ?? "unknown";
    const title = request.code === "session_busy" ? "Session already busy" : (fixed[code]?.[1] ?? "Something went wrong");
    return { kind: fixed[code]?.[0] ?? "unknown", title, message: String(request.message), detail: detailOf(request), retryable: Boolean(request.retryable), code };
  }
  const own = error.message || fallback;
  if (piNotReady(own.toLowerCase())) {
    return { kind: "setup_required", title: "Harness setup required", message: own, detail: null, retryable: false, code: error.code };
  }
  const [kind, title, message] = fixed[error.code] ?? ["unknown", "Something went wrong", null];
  return {
    kind,
    title,
    message: error.userMessage?.trim() || message || own,
    detail: error.code === "unsupported" && error.message && error.message !== fallback ? error.message : null,
    // A server that failed to answer may answer the next time, whatever its text says.
    retryable: error.retryable || (error.status ?? 0) >= 500,
    code: error.code,
  };
}

const lastErrorMark = " Last error: ";
const manualHint = " Retry manually once the underlying issue is resolved.";

// A failed model turn's text, "<what happened> Last error: <the provider's raw answer>.", as its words (with the
// closing hint, when it is the plain one) and the raw answer; the raw answer is null when there is none.
export function splitLastError(message: string): [words: string, raw: string | null] {
  const at = message.indexOf(lastErrorMark);
  if (at < 0) return [message, null];
  let words = message.slice(0, at);
  let raw = message.slice(at + lastErrorMark.length);
  if (raw.endsWith(manualHint)) {
    raw = raw.slice(0, -manualHint.length);
    words += manualHint;
  }
  raw = raw.trim().replace(/\.$/, "");
  return [words, raw || null];
}
