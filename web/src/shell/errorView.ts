import { toClientError, type ClientErrorCode, type TessellarClientError } from "../client/errors";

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

export function buildErrorView(raw: unknown, fallback: string): ErrorView {
  const error: TessellarClientError = toClientError(raw, {
    operation: "ui.unknown",
    source: "frontend",
    fallbackMessage: fallback,
  });
  const [kind, title, message] = fixed[error.code] ?? ["unknown", "Something went wrong", null];
  const own = error.message || fallback;
  return {
    kind,
    title,
    message: error.userMessage?.trim() || message || own,
    detail: error.code === "unsupported" && error.message && error.message !== fallback ? error.message : null,
    retryable: error.retryable,
    code: error.code,
  };
}
