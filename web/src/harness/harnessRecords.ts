// What the host answers about the Pi runtime: its setup, its diagnostics and the runtime defaults. Every field the
// host may leave out is optional; the panels show "Unavailable" for those.

export interface PiNotice {
  code?: string;
  message?: string;
}

export interface PiProviderState {
  id: string;
  name: string;
  authModes?: string[];
  connected?: boolean;
  usingOauth?: boolean;
  modelCount?: number;
  oauthMethods?: PiOAuthMethod[] | null;
  usesCallbackServer?: boolean;
}

export interface PiOAuthMethod {
  id: string;
  label?: string;
  kind?: "browser" | "device_code" | string;
  isDefault?: boolean;
}

// The one provider sign-in the host runs at a time, kept after it ends until dismissed.
export interface PiOAuthFlowState {
  providerId: string;
  providerName?: string | null;
  methodId?: string | null;
  methodKind?: string | null;
  usesCallbackServer?: boolean;
  status: string;
  authStep?: { kind?: string; url?: string | null; linkLabel?: string | null; userCode?: string | null; instructions?: string | null } | null;
  browserOpened?: boolean;
  browserOpenError?: string | null;
  prompt?: { kind?: string; message?: string | null; placeholder?: string | null; allowEmpty?: boolean } | null;
  latestProgressMessage?: string | null;
  error?: string | null;
  startedAt?: string | null;
  finishedAt?: string | null;
}

export interface PiSetupState {
  status: string;
  agentDir?: string | null;
  authPath?: string | null;
  modelsPath?: string | null;
  settingsPath?: string | null;
  legacyAgentDir?: string | null;
  availableProviders?: PiProviderState[];
  availableModels?: { provider: string; id: string; name?: string; api?: string }[];
  issues?: PiNotice[];
  warnings?: PiNotice[];
  importState?: { canImportLegacy?: boolean } | null;
  packageDiagnostics?: {
    message?: string;
    bun?: { message?: string } | null;
    sources?: { sourcePath: string; active?: boolean; entries?: string[] }[];
  } | null;
}

export interface PiRuntimeDiagnostics {
  runtime?: { available?: boolean; message?: string } | null;
  auth?: {
    message?: string;
    agentDir?: string | null;
    settingsPath?: string | null;
    legacyAuthAvailable?: boolean;
    legacyModelsAvailable?: boolean;
  } | null;
  addOns?: { message?: string; blockedExtensions?: string[] } | null;
}

// The bundled extensions' facts come as `bundled<Kind><Fact>` fields (version, package root, paths).
export interface PiRuntimeSettings {
  enableBundledSubagents?: boolean;
  enableBundledProcesses?: boolean;
  extraExtensions?: string[] | null;
  defaultCompactionWindow?: string | null;
  updatedAt?: string | null;
  // Whether agents run confined to their workspace: "confined", "off" (the switch) or "unavailable" (the system).
  confineAgents?: boolean;
  agentConfinement?: string;
  agentConfinementDetail?: string | null;
  // Folders of the user's home that confined lanes read beside the toolchains.
  laneReadableFolders?: string[];
  [bundled: `bundled${string}`]: string | null | undefined;
}
