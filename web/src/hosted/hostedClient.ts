// The binding of a paired browser: the same groups as every host, each command answered by its REST route, the
// change events from the WebSocket and the connection status from the controller.
import type { BindingContext } from "../client/binding";
import { normalise } from "../client/binding";
import { harnessGroup, operationGroups } from "../client/client";
import { browserNotifications } from "../notifications/notificationsGroup";
import { contractVersion, type ClientBinding, type TessellarClient, type TessellarClientBootstrap } from "../client/clientShape";
import { capabilityCommands, type CapabilityDescriptor } from "../client/capabilities";
import { toClientError } from "../client/errors";
import { windowStateFrom } from "../data/desktop";
import { ConnectionController } from "./connectionController";
import { bodyOf, fillPath, hostedRefusals, hostedRoutes, projectRepositoriesRoute, type RouteSpec } from "./hostedRoutes";
import { remoteError } from "./remoteErrors";
import { RemoteEventSocket } from "./remoteEventSocket";
import { bootstrapProblem, RemoteTransport, type HostedClientOptions, type QueryValue } from "./remoteTransport";

export type { HostedClientOptions } from "./remoteTransport";

// The server's document names the capabilities of the shared contract; the pages also read lane control, which
// in a paired browser is the right to change tasks. A capability the host does not name is not offered.
export function completeCapabilities(bootstrap: TessellarClientBootstrap): TessellarClientBootstrap {
  const given = bootstrap.capabilities as unknown as Record<string, Record<string, CapabilityDescriptor> | undefined>;
  const groups: Record<string, Record<string, CapabilityDescriptor>> = {};
  for (const [group, members] of Object.entries(capabilityCommands)) {
    groups[group] = { ...given[group] };
    for (const member of Object.keys(members)) {
      if (groups[group][member]) continue;
      if (group === "tasks" && member === "laneControl") groups[group][member] = groups.tasks.write ?? { availability: "unknown" };
      else if (group === "tasks" && member === "pullRequests") groups[group][member] = { availability: "available" };
      else groups[group][member] = { availability: "unavailable", reason: "The Tessellar host does not offer this capability." };
    }
  }
  return { ...bootstrap, capabilities: groups as unknown as TessellarClientBootstrap["capabilities"] };
}

export function capabilityOf(bootstrap: TessellarClientBootstrap, name: string): CapabilityDescriptor | undefined {
  const [group, member] = name.split(".");
  const found = (bootstrap.capabilities as unknown as Record<string, Record<string, CapabilityDescriptor> | undefined>)[group]?.[member];
  // Older hosts say nothing of pull requests; they were always served.
  if (!found && name === "tasks.pullRequests") return { availability: "available" };
  return found;
}

async function base64Of(blob: Blob): Promise<string> {
  const bytes = new Uint8Array(await blob.arrayBuffer());
  let text = "";
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

// The browser keeps the bytes under the answer's name: a hidden link is clicked, then let go on the next turn.
function saveInBrowser(blob: Blob, fileName: string): void {
  const url = URL.createObjectURL(blob);
  const link = document.createElement("a");
  link.href = url;
  link.download = fileName;
  link.style.display = "none";
  document.body.appendChild(link);
  link.click();
  setTimeout(() => {
    link.remove();
    URL.revokeObjectURL(url);
  }, 0);
}

const desktopOnly = (feature: string) => `${feature} is only available in the desktop shell.`;

export function createHostedWebClient(given: TessellarClientBootstrap, options: HostedClientOptions = {}): ClientBinding {
  const problem = bootstrapProblem(given, "remoteApi.createClient");
  if (problem) throw problem;
  const bootstrap = completeCapabilities(given);
  const stream = capabilityOf(bootstrap, "sessions.stream");
  const connection = new ConnectionController({
    hostState: "online",
    liveState: stream?.availability === "available" ? "connected" : "unsupported",
    degraded: false,
    retrying: false,
    retryAttempt: 0,
    lastTransitionAt: bootstrap.bootstrappedAt,
    lastError: null,
  });
  const transport = new RemoteTransport(bootstrap, options, connection);
  const socket = new RemoteEventSocket(transport, connection, options.webSocketFactory);

  const request = (spec: RouteSpec, args: Record<string, unknown>) => {
    transport.assertCapability(spec.operation, capabilityOf(bootstrap, spec.capability ?? "app.bootstrap"));
    let path: string;
    try {
      path = fillPath(spec.path, args);
    } catch (error) {
      throw toClientError(error, { operation: spec.operation, source: "adapter", fallbackMessage: "Invalid arguments.", code: "validation" });
    }
    const query: Record<string, QueryValue> = {};
    for (const key of spec.query ?? []) query[key] = args[key] as QueryValue;
    const requestOptions = { path, method: spec.method, query, body: bodyOf(spec, args) };
    if (spec.read === "text") return transport.requestText(spec.operation, requestOptions);
    if (spec.read === "none") return transport.requestVoid(spec.operation, requestOptions).then(() => null);
    return transport.requestJson<unknown>(spec.operation, requestOptions);
  };
  const blobOf = (operation: string, attachmentId: unknown) => {
    transport.assertCapability(operation, capabilityOf(bootstrap, "tasks.attachments"));
    return transport.requestBlob(operation, {
      path: fillPath("/api/v1/task-attachments/:attachment_id/content", { attachmentId }),
      accept: "*/*",
    });
  };
  let limits: Promise<Record<string, (args: Record<string, unknown>) => unknown>> | null = null;
  // Model limit policies are the browser's own here, kept in its storage as the mock keeps them.
  const browserLimits = () =>
    (limits ??= import("../mock/mockHarness").then(({ harnessHandlers }) =>
      harnessHandlers({
        read: (key, fallback) => {
          try {
            const raw = window.localStorage.getItem(key);
            return raw ? JSON.parse(raw) : fallback();
          } catch {
            return fallback();
          }
        },
        write: (key, value) => window.localStorage.setItem(key, JSON.stringify(value)),
        id: (prefix) => `${prefix}-${crypto.randomUUID()}`,
      }),
    ));

  const special: Record<string, (args: Record<string, unknown>) => Promise<unknown>> = {
    async subscribe_session(args) {
      const answer = await request(hostedRoutes.subscribe_session, args);
      await socket.confirmSessionSubscription(String(args.sessionId), true);
      return answer;
    },
    async unsubscribe_session(args) {
      const answer = await request(hostedRoutes.unsubscribe_session, args);
      await socket.confirmSessionSubscription(String(args.sessionId), false);
      return answer;
    },
    async list_repositories(args) {
      return request(args.projectId ? projectRepositoriesRoute : hostedRoutes.list_repositories, args);
    },
    async get_task_attachment_content(args) {
      const answer = await blobOf("tasks.getAttachmentContent", args.attachmentId);
      return {
        fileName: answer.fileName ?? `attachment-${String(args.attachmentId)}`,
        mediaType: answer.mediaType ?? "application/octet-stream",
        base64Data: await base64Of(answer.blob),
      };
    },
    async download_task_attachment(args) {
      const answer = await blobOf("tasks.downloadAttachment", args.attachmentId);
      const name = answer.fileName ?? `attachment-${String(args.attachmentId)}`;
      saveInBrowser(answer.blob, name);
      return name;
    },
    async get_pi_runtime_diagnostics() {
      const info = (await appInfo()) as { piRuntimeDiagnostics?: unknown } | null;
      return info?.piRuntimeDiagnostics ?? null;
    },
    async get_harness_model_limits_snapshot(args) {
      return (await browserLimits()).get_harness_model_limits_snapshot(args);
    },
    async save_harness_model_limit_policy(args) {
      return (await browserLimits()).save_harness_model_limit_policy(args);
    },
  };

  const call = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
    const own = special[command];
    if (own) return (await own(args)) as T;
    const spec = hostedRoutes[command];
    if (spec) return (await request(spec, args)) as T;
    const refusal = hostedRefusals[command];
    if (refusal?.capability) transport.assertCapability(refusal.operation, capabilityOf(bootstrap, refusal.capability));
    throw remoteError({
      message: refusal?.message ?? `The remote API adapter does not support ${command}.`,
      operation: refusal?.operation ?? command,
      code: "unsupported",
      source: "adapter",
      retryable: false,
    });
  };
  const has = (command: string) => {
    const spec = hostedRoutes[command];
    return Boolean(spec) && capabilityOf(bootstrap, spec.capability ?? "app.bootstrap")?.availability === "available";
  };
  const context: BindingContext = { hostKind: "remote_api", source: "remote_api", has, call };

  const appInfo = () =>
    bootstrap.appInfo
      ? Promise.resolve(bootstrap.appInfo)
      : transport.requestJson<unknown>("app.getInfo", { path: "/api/v1/app-info", allowAnonymous: true });

  const failing = (feature: string, group: string, names: readonly string[]) =>
    Object.fromEntries(
      names.map((name) => [
        name,
        async () => {
          throw remoteError({ message: desktopOnly(feature), operation: `${group}.${name}`, code: "unsupported", source: "adapter", retryable: false });
        },
      ]),
    );

  const notifications = browserNotifications();
  const client: TessellarClient = {
    contractVersion,
    getBootstrap: async () => bootstrap,
    app: {
      getInfo: appInfo,
      async reportError(target, error, fallback) {
        const message = toClientError(error, { operation: "app.reportError", source: "remote_api", fallbackMessage: fallback }).message;
        console.error(`[${target}] ${message}`, error);
        if (has("report_client_error")) {
          await call("report_client_error", { target, message }).catch((failure: unknown) =>
            console.error("[tessellar-client.remote-api.reportError]", failure),
          );
        }
        return message;
      },
    },
    ...operationGroups(context),
    notifications,
    events: { subscribe: (handler) => socket.subscribe(handler) },
    connection: {
      getSnapshot: () => connection.getSnapshot(),
      subscribe: (handler) => connection.subscribe(handler),
      reconnect: () => socket.reconnectNow(),
      followsPerPage: true,
    },
    shell: {
      agentTerminal: null,
      getInitialWindowState: () => windowStateFrom(""),
      getWindowState: async () => windowStateFrom(""),
      openLogsWindow: async () => {
        throw remoteError({ message: desktopOnly("The logs window"), operation: "shell.openLogsWindow", code: "unsupported", source: "adapter", retryable: false });
      },
    },
    hostAdmin: {
      harness: harnessGroup(context),
      notifications,
      remoteAccess: normalise("hostAdmin.remoteAccess", "adapter", failing("Remote access administration", "hostAdmin.remoteAccess", ["getStatus", "updateSettings", "createPairingCode", "revokeDevice"])) as unknown as TessellarClient["hostAdmin"]["remoteAccess"],
      bridge: normalise("hostAdmin.bridge", "adapter", {
        ...failing("Bridge diagnostics", "hostAdmin.bridge", ["getDiagnostics"]),
        ...failing("Bridge cleanup", "hostAdmin.bridge", ["cleanupStaleInstances"]),
      }) as unknown as TessellarClient["hostAdmin"]["bridge"],
      logs: normalise("hostAdmin.logs", "adapter", {
        ...failing("Runtime logs", "hostAdmin.logs", ["list"]),
        ...failing("Runtime log sources", "hostAdmin.logs", ["listSources"]),
        ...failing("Runtime log queries", "hostAdmin.logs", ["query"]),
        ...failing("Runtime log file access", "hostAdmin.logs", ["openPath"]),
        ...failing("Runtime log clearing", "hostAdmin.logs", ["clear"]),
        ...failing("Runtime log export", "hostAdmin.logs", ["exportBundle"]),
      }) as unknown as TessellarClient["hostAdmin"]["logs"],
    },
  };
  return { client, bootstrap };
}

// ---- before a binding exists: the bootstrap and pairing -------------------------------------------------------

export async function fetchHostedBootstrap(fetchImpl: typeof fetch = (input, init) => globalThis.fetch(input, init)): Promise<TessellarClientBootstrap> {
  const response = await fetchImpl(new URL("/api/v1/frontend/bootstrap", window.location.origin).toString(), {
    credentials: "same-origin",
    headers: { Accept: "application/json" },
  });
  if (!response.ok) throw new Error(`Unable to load Tessellar hosted-web bootstrap (${response.status} ${response.statusText}).`);
  return (await response.json()) as TessellarClientBootstrap;
}

export interface PairingInput {
  code: string;
  label: string | null;
  platform: string;
  pushToken: string | null;
}

export async function completeBrowserPairing(input: PairingInput, fetchImpl: typeof fetch = (i, init) => globalThis.fetch(i, init)): Promise<unknown> {
  const response = await fetchImpl(new URL("/api/v1/pair/complete", window.location.origin).toString(), {
    method: "POST",
    credentials: "same-origin",
    headers: { Accept: "application/json", "Content-Type": "application/json" },
    body: JSON.stringify(input),
  });
  const text = await response.text();
  let parsed: unknown = null;
  try {
    parsed = text ? JSON.parse(text) : null;
  } catch {
    // an answer that is no JSON says nothing more than its status
  }
  if (!response.ok) {
    const record = parsed && typeof parsed === "object" ? (parsed as Record<string, unknown>) : {};
    const message = typeof record.error === "string" ? record.error : typeof record.message === "string" ? record.message : null;
    throw new Error(message ?? `Unable to complete Tessellar browser pairing (${response.status} ${response.statusText}).`);
  }
  return parsed;
}
