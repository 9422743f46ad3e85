// Failures of the hosted web: the server's texts go through the same table as the desktop's, and the HTTP status
// decides only when no row says what they are.
import { toClientError, type ClientErrorCode, type ClientErrorSource, type TessellarClientError } from "../client/errors";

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
  return toClientError(init.message, {
    operation: init.operation,
    source: init.source ?? "remote_api",
    fallbackMessage: init.message,
    code: init.code,
    status: init.status,
    retryable: init.retryable,
    details: init.details,
  });
}
