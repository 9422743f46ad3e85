// The client facade: one client shape whatever the host, built here for the desktop and mock hosts over one
// invoke function (the shell's bridge or the mock back end). Each group of operations has its own module.
import { normalise, type BindingContext } from "./binding";
import { buildLocalBootstrap } from "./bootstrap";
import { contractVersion, type ClientBinding, type ConnectionSnapshot, type LogQuery, type RuntimeSettingsInput, type TessellarClient } from "./clientShape";
import { catalogGroup, agentsGroup, rolesGroup, policiesGroup, workflowsGroup, piGroup, workersGroup } from "./workforceGroups";
import { sessionsGroup } from "./sessionGroups";
import { notesGroup, skillsGroup, inboxGroup, projectsGroup } from "./contentGroups";
import { settingsGroup, channelsGroup } from "./settingsGroups";
import { tasksGroup } from "./taskGroups";
import { landedCommands } from "./capabilities";
import { toClientError, type ClientErrorSource } from "./errors";
import { browserNotifications, desktopNotifications } from "../notifications/notificationsGroup";
import type { PiOAuthFlowState, PiRuntimeDiagnostics, PiRuntimeSettings, PiSetupState } from "../harness/harnessRecords";
import type { LimitsSnapshot, PolicySave } from "../harness/modelLimits";
import { openLogsWindow, subscribeWindowEvents, windowStateFrom, type Invoke } from "../data/desktop";
import type { LogEntry, LogViewerQueryResult, LogViewerSource } from "./records";
import type { BridgeCleanupEvent, BridgeDiagnostics, PairingCode, RemoteAccessInput, RemoteAccessStatus } from "./settingsRecords";

export * from "./clientShape";
export { buildLocalBootstrap } from "./bootstrap";
export { queryRuntimeLog, rankOfLevel } from "./runtimeLog";

export function createLocalBinding(
  hostKind: "desktop" | "mock",
  invoke: Invoke,
  commands: ReadonlySet<string> = landedCommands,
): ClientBinding {
  const source: ClientErrorSource = hostKind;
  const bootstrap = buildLocalBootstrap(hostKind, commands);
  const has = (command: string) => hostKind === "mock" || commands.has(command);
  const call = <T>(command: string, args: Record<string, unknown> = {}) => invoke(command, args) as Promise<T>;
  const context: BindingContext = { hostKind, source, has, call };

  const app = normalise("app", source, {
    getInfo: () => call<unknown>("get_app_info"),
    reportError: async (target: string, error: unknown, fallback: string) => {
      const message = toClientError(error, { operation: "app.reportError", source, fallbackMessage: fallback }).message;
      // A warning rather than an error: the page has handled the failure and shows it.
      console.warn(`[${target}] ${message}`, error);
      if (has("report_client_error")) {
        await call("report_client_error", { target, message }).catch((failure: unknown) => console.warn(`[report_client_error.failed] ${target}`, failure));
      }
      return message;
    },
  });

  const notifications = hostKind === "desktop" ? desktopNotifications(invoke) : browserNotifications();
  const snapshot: ConnectionSnapshot = {
    hostState: "online",
    liveState: "connected",
    degraded: false,
    retrying: false,
    retryAttempt: 0,
    lastTransitionAt: bootstrap.bootstrappedAt,
    lastError: null,
  };

  const client: TessellarClient = {
    contractVersion,
    async getBootstrap() {
      const fresh = buildLocalBootstrap(hostKind, commands);
      if (!has("get_app_info")) return fresh;
      try {
        return { ...fresh, appInfo: await app.getInfo() };
      } catch {
        return fresh;
      }
    },
    app,
    ...operationGroups(context),
    notifications,
    events: {
      async subscribe(handler) {
        const remove = subscribeWindowEvents(handler);
        return async () => remove();
      },
    },
    connection: {
      getSnapshot: () => snapshot,
      subscribe(handler) {
        handler(snapshot);
        return () => {};
      },
    },
    shell: {
      agentTerminal: has("get_agent_terminal_buffer")
        ? normalise("shell.agentTerminal", source, {
            openSession: (agentId: string, projectId: string | null) => call<unknown>("open_agent_session_terminal", { agentId, projectId }),
            writeInput: async (sessionId: string, data: string) => {
              await call("write_agent_terminal_input", { sessionId, data });
            },
            resize: async (sessionId: string, cols: number, rows: number) => {
              await call("resize_agent_terminal", { sessionId, cols, rows });
            },
            getBuffer: (sessionId: string) => call<string>("get_agent_terminal_buffer", { sessionId }),
            shutdown: async (sessionId: string) => {
              await call("shutdown_agent_terminal_session", { sessionId });
            },
          })
        : null,
      getInitialWindowState: () => windowStateFrom(window.location.search),
      getWindowState: async () => windowStateFrom(window.location.search),
      openLogsWindow: () => openLogsWindow(),
    },
    hostAdmin: {
      harness: harnessGroup(context),
      notifications,
      remoteAccess: normalise("hostAdmin.remoteAccess", source, {
        getStatus: () => call<RemoteAccessStatus>("get_remote_access_status"),
        updateSettings: (input: RemoteAccessInput) => call<RemoteAccessStatus>("update_remote_access_settings", { input }),
        createPairingCode: () => call<PairingCode>("create_remote_pairing_code", { input: {} }),
        revokeDevice: (deviceId: string) => call<unknown>("revoke_remote_device", { deviceId }),
      }),
      bridge: normalise("hostAdmin.bridge", source, {
        getDiagnostics: () => call<BridgeDiagnostics>("get_bridge_diagnostics"),
        cleanupStaleInstances: () => call<BridgeCleanupEvent[]>("cleanup_stale_bridge_instances"),
      }),
      logs: normalise("hostAdmin.logs", source, {
        list: () => call<LogEntry[]>("get_logs"),
        listSources: () => call<LogViewerSource[]>("list_log_viewer_sources"),
        query: (query: LogQuery) =>
          call<LogViewerQueryResult>("query_log_viewer_entries", {
            sourceId: query.sourceId,
            minimumLevel: query.minimumLevel ?? null,
            textFilter: query.textFilter ?? null,
            offset: query.offset ?? null,
            limit: query.limit ?? null,
          }),
        openPath: (sourceId: string, openDirectory: boolean) =>
          call<string>("open_log_viewer_source_path", { sourceId, openDirectory }),
        clear: async () => {
          await call("clear_logs");
        },
        exportBundle: (includeRelatedSessionSnapshot: boolean) =>
          call<string>("export_logs_bundle", { includeRelatedSessionSnapshot }),
      }),
    },
  };
  return { client, bootstrap };
}

// The thirteen groups every binding builds over its `call`: desktop commands, the mock, or (in a paired browser)
// the REST route that serves each command.
export function operationGroups(context: BindingContext) {
  return {
    catalog: catalogGroup(context),
    agents: agentsGroup(context),
    roles: rolesGroup(context),
    policies: policiesGroup(context),
    workflows: workflowsGroup(context),
    pi: piGroup(context),
    workers: workersGroup(context),
    sessions: sessionsGroup(context),
    notes: notesGroup(context),
    skills: skillsGroup(context),
    inbox: inboxGroup(context),
    projects: projectsGroup(context),
    settings: settingsGroup(context),
    channels: channelsGroup(context),
    tasks: tasksGroup(context),
  };
}

export function harnessGroup(context: BindingContext): TessellarClient["hostAdmin"]["harness"] {
  const { source, call } = context;
  return normalise("hostAdmin.harness", source, {
    getRuntimeSettings: () => call<PiRuntimeSettings>("get_pi_runtime_settings"),
    updateRuntimeSettings: (input: RuntimeSettingsInput) => call<PiRuntimeSettings>("update_pi_runtime_settings", { ...input }),
    getSetupState: () => call<PiSetupState>("get_pi_setup_state"),
    getRuntimeDiagnostics: () => call<PiRuntimeDiagnostics>("get_pi_runtime_diagnostics"),
    getModelsJson: () => call<string>("get_pi_models_json"),
    saveModelsJson: (content: string) => call<unknown>("save_pi_models_json", { content }),
    getModelLimits: () => call<LimitsSnapshot>("get_harness_model_limits_snapshot"),
    saveModelLimitPolicy: (request: PolicySave) => call<LimitsSnapshot>("save_harness_model_limit_policy", { ...request }),
    setProviderApiKey: (providerId: string, apiKey: string) => call<unknown>("set_pi_provider_api_key", { providerId, apiKey }),
    removeProviderCredential: (providerId: string) => call<unknown>("remove_pi_provider_credential", { providerId }),
    importLegacySetup: () => call<unknown>("import_pi_legacy_config", { replaceExisting: false }),
    dismissLegacyImport: () => call<unknown>("dismiss_pi_legacy_import"),
    importLegacyConfiguration: (importAuth: boolean, importModels: boolean) =>
      call<unknown>("import_legacy_pi_configuration", { importAuth, importModels }),
    getOAuthFlowState: () => call<PiOAuthFlowState | null>("get_pi_oauth_flow_state"),
    startOAuthFlow: (providerId: string, methodId?: string | null) => call<PiOAuthFlowState>("start_pi_oauth_flow", { providerId, methodId: methodId ?? null }),
    submitOAuthFlowInput: (value: string) => call<PiOAuthFlowState>("submit_pi_oauth_flow_input", { value }),
    cancelOAuthFlow: () => call<PiOAuthFlowState | null>("cancel_pi_oauth_flow"),
    dismissOAuthFlow: () => call<unknown>("dismiss_pi_oauth_flow"),
  });
}
