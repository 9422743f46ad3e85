// The request layer of a paired browser: every hosted-web operation reaches its REST route through here, so the
// bootstrap, authentication, capability and failure rules hold alike for all of them.
import { contractVersion, type TessellarClientBootstrap } from "../client/clientShape";
import type { CapabilityDescriptor } from "../client/capabilities";
import { isClientError, type TessellarClientError } from "../client/errors";
import type { ConnectionController } from "./connectionController";
import { remoteError } from "./remoteErrors";

export type QueryValue = string | number | boolean | null | undefined | ReadonlyArray<string | number | boolean>;

export interface RequestOptions {
  path: string;
  query?: Record<string, QueryValue>;
  method?: "GET" | "POST" | "PATCH" | "DELETE";
  body?: unknown;
  rawBody?: BodyInit;
  contentType?: string;
  accept?: string;
  allowAnonymous?: boolean;
  signal?: AbortSignal;
}

export interface HostedClientOptions {
  fetchImpl?: typeof fetch;
  getBearerToken?: () => string | null | undefined;
  webSocketFactory?: (url: string, protocols?: string | string[]) => WebSocket;
  // Called once when the host no longer accepts this device's own token (it was revoked).
  onDeviceRefused?: () => void;
}

export interface BlobAnswer {
  blob: Blob;
  fileName: string | null;
  mediaType: string | null;
}

type ParseAs = "json" | "text" | "blob" | "none";

// A bootstrap this adapter can serve, else the failure that says why not.
export function bootstrapProblem(bootstrap: TessellarClientBootstrap, operation: string): TessellarClientError | null {
  if (bootstrap.hostKind !== "remote_api") {
    return remoteError({
      message: `Hosted-web remote adapter requires hostKind "remote_api", but received "${bootstrap.hostKind}".`,
      operation,
      code: "unsupported",
      source: "adapter",
      retryable: false,
    });
  }
  if (bootstrap.contractVersion !== contractVersion) {
    return remoteError({
      message: `Remote TessellarClient contract mismatch. Expected ${contractVersion} but received ${bootstrap.contractVersion}.`,
      operation,
      code: "unsupported",
      source: "adapter",
      retryable: false,
    });
  }
  return null;
}

// Lists are joined with commas (an empty one is left out), nulls are skipped, the rest becomes text.
export function queryText(query: Record<string, QueryValue> | undefined): string {
  const params = new URLSearchParams();
  for (const [key, value] of Object.entries(query ?? {})) {
    if (value === null || value === undefined) continue;
    if (Array.isArray(value)) {
      if (value.length) params.append(key, value.join(","));
      continue;
    }
    params.append(key, String(value));
  }
  const text = params.toString();
  return text ? `?${text}` : "";
}

export function fileNameFromDisposition(header: string | null): string | null {
  if (!header) return null;
  const star = /filename\*\s*=\s*UTF-8''([^;]+)/i.exec(header);
  if (star) {
    const raw = star[1].trim();
    try {
      return decodeURIComponent(raw);
    } catch {
      return raw;
    }
  }
  const quoted = /filename\s*=\s*"([^"]*)"/i.exec(header);
  if (quoted) return quoted[1];
  const plain = /filename\s*=\s*([^;]*)/i.exec(header);
  if (plain) return plain[1].trim() || null;
  return null;
}

function messageOfAnswer(text: string, fallback: string): { message: string; response: unknown } {
  if (!text) return { message: fallback, response: null };
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return { message: text, response: null };
  }
  if (parsed && typeof parsed === "object" && !Array.isArray(parsed)) {
    const record = parsed as Record<string, unknown>;
    const message = typeof record.error === "string" ? record.error : typeof record.message === "string" ? record.message : fallback;
    return { message, response: parsed };
  }
  return { message: typeof parsed === "string" ? parsed : fallback, response: null };
}

// What a failed answer says when its body does not: the texts a user reads name no operation of the client, whose
// name stays in the failure's own fields for the log.
function statusText(status: number): string {
  return status >= 500 ? `The Tessellar host could not answer (${status}).` : `The Tessellar host turned the request down (${status}).`;
}

// The host's refusal of the device's own credential, as opposed to a refusal of one operation.
const refusesDevice = (status: number, message: string) => status === 401 && /remote device token/i.test(message);

export class RemoteTransport {
  private readonly fetchImpl: typeof fetch;
  private deviceRefused = false;

  constructor(
    private readonly boot: TessellarClientBootstrap,
    private readonly options: HostedClientOptions,
    private readonly connection: ConnectionController,
  ) {
    this.fetchImpl = options.fetchImpl ?? ((input, init) => globalThis.fetch(input, init));
  }

  bootstrap(): TessellarClientBootstrap {
    return this.boot;
  }

  get refused(): boolean {
    return this.deviceRefused;
  }

  private refuseDevice(): void {
    if (this.deviceRefused) return;
    this.deviceRefused = true;
    this.options.onDeviceRefused?.();
  }

  // A socket that cannot connect cannot say why; the bootstrap, which answers without authentication, tells whether
  // the host still knows this device. Any failure of the check says nothing.
  async checkDeviceAccepted(): Promise<void> {
    if (this.deviceRefused || this.boot.authMode === "none" || !this.boot.urls.apiBaseUrl) return;
    try {
      const headers: Record<string, string> = { Accept: "application/json" };
      if (this.boot.authMode === "bearer_token") headers.Authorization = `Bearer ${this.bearerToken("app.bootstrap")}`;
      const response = await this.fetchImpl(new URL("/api/v1/frontend/bootstrap", this.boot.urls.apiBaseUrl).toString(), {
        headers,
        credentials: this.boot.authMode === "same_origin_cookie" ? "same-origin" : "omit",
      });
      if (!response.ok) return;
      const answer = (await response.json()) as { authMode?: unknown };
      if (answer.authMode === "none") this.refuseDevice();
    } catch {
      // unreachable or unreadable: the reconnects go on
    }
  }

  // What every failure raised here carries about the host.
  details(extra: Record<string, unknown>): Record<string, unknown> {
    const { hostKind, authMode, contractVersion: version, urls } = this.boot;
    return { hostKind, authMode, contractVersion: version, urls: { apiBaseUrl: urls.apiBaseUrl, websocketUrl: urls.websocketUrl }, details: extra };
  }

  assertRemoteBootstrap(operation: string): void {
    const problem = bootstrapProblem(this.boot, operation);
    if (problem) throw problem;
  }

  assertCapability(operation: string, descriptor: CapabilityDescriptor | null | undefined, extra: Record<string, unknown> = {}): void {
    this.assertRemoteBootstrap(operation);
    if (descriptor?.availability === "available") return;
    throw remoteError({
      message: descriptor?.reason || `The remote API adapter does not support ${operation}.`,
      operation,
      code: "unsupported",
      source: "adapter",
      retryable: false,
      details: this.details({ ...extra, capability: { availability: descriptor?.availability ?? "unknown", reason: descriptor?.reason ?? null } }),
    });
  }

  bearerToken(operation: string): string {
    const token = this.options.getBearerToken?.()?.trim();
    if (!token) {
      throw remoteError({ message: `Remote bearer token is required for ${operation}.`, operation, code: "unauthorized", source: "adapter", retryable: false });
    }
    return token;
  }

  // The socket's address. The device token never goes into it: a paired browser's cookie travels with the
  // upgrade, and a bearer client names its token as a subprotocol entry (see `webSocketProtocols`).
  getWebSocketUrl(operation: string): string {
    this.assertRemoteBootstrap(operation);
    const url = this.boot.urls.websocketUrl;
    if (!url) {
      throw remoteError({ message: `Remote WebSocket URL is unavailable for ${operation}.`, operation, code: "unsupported", source: "adapter", retryable: false });
    }
    if (this.boot.authMode === "bearer_token") this.bearerToken(operation);
    return url;
  }

  webSocketProtocols(operation: string): string[] {
    const protocols = ["tessellar-remote"];
    if (this.boot.authMode === "bearer_token") protocols.push(`tessellar-token.${this.bearerToken(operation)}`);
    return protocols;
  }

  requestJson<T>(operation: string, options: RequestOptions): Promise<T> {
    return this.request(operation, options, "json") as Promise<T>;
  }

  requestText(operation: string, options: RequestOptions): Promise<string> {
    return this.request(operation, options, "text") as Promise<string>;
  }

  requestBlob(operation: string, options: RequestOptions): Promise<BlobAnswer> {
    return this.request(operation, options, "blob") as Promise<BlobAnswer>;
  }

  async requestVoid(operation: string, options: RequestOptions): Promise<void> {
    await this.request(operation, options, "none");
  }

  private async request(operation: string, options: RequestOptions, parseAs: ParseAs): Promise<unknown> {
    this.assertRemoteBootstrap(operation);
    const { authMode, urls } = this.boot;
    if (!options.allowAnonymous && authMode === "none") {
      throw remoteError({ message: `Remote authentication is required for ${operation}.`, operation, code: "unauthorized", retryable: false, details: this.details({ path: options.path }) });
    }
    if (!urls.apiBaseUrl) {
      throw remoteError({ message: `Remote API base URL is unavailable for ${operation}.`, operation, code: "unsupported", source: "adapter", retryable: false });
    }
    const url = new URL(`${options.path}${queryText(options.query)}`, urls.apiBaseUrl).toString();
    const method = options.method ?? "GET";
    const headers: Record<string, string> = { Accept: options.accept ?? "application/json" };
    let credentials: RequestCredentials = "omit";
    if (authMode === "same_origin_cookie") credentials = "same-origin";
    else if (authMode === "bearer_token") headers.Authorization = `Bearer ${this.bearerToken(operation)}`;
    if (options.body !== undefined && options.rawBody !== undefined) {
      throw remoteError({
        message: `Remote request for ${operation} cannot send both JSON and raw request bodies.`,
        operation,
        code: "transport",
        source: "adapter",
        retryable: false,
        details: this.details({ url, method, path: options.path }),
      });
    }
    let body: BodyInit | undefined;
    if (options.body !== undefined) {
      body = JSON.stringify(options.body);
      headers["Content-Type"] = "application/json";
    } else if (options.rawBody !== undefined) {
      body = options.rawBody;
      if (options.contentType) headers["Content-Type"] = options.contentType;
    }

    let response: Response;
    try {
      response = await this.fetchImpl(url, { method, headers, body, credentials, signal: options.signal });
    } catch (thrown) {
      if (isClientError(thrown)) {
        this.connection.markHostOffline(thrown);
        throw thrown;
      }
      if (thrown instanceof Error && thrown.name === "AbortError") {
        throw remoteError({ message: "The request was cancelled.", operation, code: "cancelled", retryable: false, details: this.details({ url, method }) });
      }
      const text = thrown instanceof Error && thrown.message.trim() ? thrown.message : "The Tessellar host could not be reached.";
      const error = remoteError({ message: text, operation, code: "offline", retryable: true, details: this.details({ url, method }) });
      this.connection.markHostOffline(error);
      throw error;
    }
    this.connection.markHostOnline();

    if (response.status < 200 || response.status > 299) {
      const text = await response.text().catch(() => "");
      const { message, response: answer } = messageOfAnswer(text, statusText(response.status));
      if (refusesDevice(response.status, message)) this.refuseDevice();
      throw remoteError({
        message,
        operation,
        status: response.status,
        details: this.details({ url, method, response: answer, responseText: text || null }),
      });
    }
    if (parseAs === "none") return undefined;
    if (parseAs === "blob") {
      return {
        blob: await response.blob(),
        fileName: fileNameFromDisposition(response.headers.get("Content-Disposition")),
        mediaType: response.headers.get("Content-Type"),
      } satisfies BlobAnswer;
    }
    const text = await response.text();
    if (parseAs === "text") return text;
    try {
      return JSON.parse(text);
    } catch {
      throw remoteError({
        message: "The Tessellar host's answer could not be read.",
        operation,
        code: "transport",
        retryable: true,
        details: this.details({ url, method, responseText: text }),
      });
    }
  }
}
