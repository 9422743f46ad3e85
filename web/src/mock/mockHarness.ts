// The mock's harness: runtime defaults, a Pi setup with sample providers and models, the models file, the model
// limit policies and provider sign-in flows that finish on their own.
import type { LimitsSnapshot } from "../harness/modelLimits";
import { desktopOnlyDiagnostic } from "../data/workerSettings";
import type { PiOAuthFlowState, PiOAuthMethod, PiSetupState } from "../harness/harnessRecords";
import type { MockStore } from "./mockCatalog";
import { mockModels } from "./mockSessions";
import { now, type Handler } from "./mockShared";

const root = "/mock/tessellar/runtime/pi/agent";
const browserSignIn = [{ id: "browser_oauth", label: "Browser sign-in", kind: "browser", isDefault: true }];

function seedSetup(): PiSetupState {
  const provider = (id: string, name: string, authModes: string[], connected: boolean, oauthMethods: PiOAuthMethod[]) => ({
    id, name, authModes, connected, usingOauth: connected && authModes.includes("oauth") && !authModes.includes("api_key"), modelCount: mockModels.filter((m) => m.provider === id).length, oauthMethods, usesCallbackServer: false,
  });
  return {
    status: "ready", agentDir: root, authPath: `${root}/auth.json`, modelsPath: `${root}/models.json`, settingsPath: `${root}/settings.json`, legacyAgentDir: null,
    availableProviders: [
      provider("anthropic", "Anthropic", ["api_key", "oauth"], true, browserSignIn),
      provider("openai", "OpenAI", ["api_key"], true, []),
      provider("openai-codex", "OpenAI Codex", ["oauth"], false, browserSignIn),
      provider("github-copilot", "GitHub Copilot", ["oauth"], false, [{ id: "device_code", label: "Device code auth", kind: "device_code", isDefault: true }]),
    ],
    availableModels: mockModels.map(({ provider, id, name, api }) => ({ provider, id, name, api })),
    issues: [], warnings: [], importState: { canImportLegacy: false },
    packageDiagnostics: { bun: { message: "Bun is not used in the mock host." }, sources: [], message: "No package sources in the mock host." },
  };
}

export const harnessKeys = {
  settings: "tessellar.mock.harness-settings",
  setup: "tessellar.mock.pi-setup",
  oauthFlow: "tessellar.mock.pi-oauth-flow",
  modelsJson: "tessellar.mock.pi-models-json",
};

// Where a model's usage is read from: the provider's shared quota for Z.ai's models, none the others.
export function modelUsageSource(ref: { provider: string; modelId: string }): { adapter: string; scopeKey: string } {
  return ref.provider.trim().toLowerCase() === "zai" ? { adapter: "zai_quota", scopeKey: "shared_supported_models" } : { adapter: "unsupported", scopeKey: `${ref.provider}:${ref.modelId}` };
}

export function harnessHandlers(store: MockStore, emit: (name: string, detail: unknown) => void = () => {}): Record<string, Handler> {
  // The runtime settings and the model limits in one record, as the program's harness settings file keeps them.
  const harness = () =>
    store.read(harnessKeys.settings, () => ({
      runtime: { enableBundledSubagents: true, enableBundledProcesses: true, extraExtensions: [] as string[], defaultCompactionWindow: "10%", updatedAt: null as string | null },
      modelLimits: { policies: [], states: [] } as LimitsSnapshot,
    }));
  const settings = () => harness().runtime;
  const limits = () => harness().modelLimits;
  const setup = () => store.read<PiSetupState>(harnessKeys.setup, seedSetup);
  const flow = () => store.read<PiOAuthFlowState | null>(harnessKeys.oauthFlow, () => null);
  const saveFlow = (next: PiOAuthFlowState | null) => store.write(harnessKeys.oauthFlow, next);
  const connect = (providerId: string, connected: boolean) => {
    const state = setup();
    state.availableProviders = (state.availableProviders ?? []).map((p) => (p.id === providerId ? { ...p, connected } : p));
    store.write(harnessKeys.setup, state);
    return state;
  };
  const finish = (reason: string) => emit("tessellar:pi-setup-change", { reason });
  const legacyImport = () => ({ imported: [], skipped: ["auth.json", "models.json"], diagnostics: diagnostics() });
  const diagnostics = () => ({
    runtime: { available: true, source: "mock", packagedMode: true, resolvedPath: null, error: null, message: "The browser mock answers in place of the Pi runtime." },
    auth: { configured: true, message: "Sample providers are connected in the browser mock.", agentDir: root, authPath: `${root}/auth.json`, modelsPath: `${root}/models.json`, settingsPath: `${root}/settings.json`, legacyAuthAvailable: false, legacyModelsAvailable: false },
    addOns: { packagedMode: true, allowed: true, extraExtensions: [], blockedExtensions: [], message: "All add-ons allowed." },
  });
  // Sign-in flows run a timer each; only the current one may change the stored flow.
  let flowTimer: ReturnType<typeof setTimeout> | null = null;

  return {
    get_pi_runtime_settings: () => settings(),
    update_pi_runtime_settings: (input) => {
      const next = { ...settings(), ...input, updatedAt: now() };
      store.write(harnessKeys.settings, { ...harness(), runtime: next });
      return next;
    },
    get_pi_setup_state: () => setup(),
    get_pi_runtime_diagnostics: () => diagnostics(),
    list_pi_models: () => mockModels.map(({ provider, id, name }) => ({ provider, id, name })),
    // A browser page has no Pi executable to inspect.
    get_pi_executable_diagnostic: () => ({ ...desktopOnlyDiagnostic, source: "mock" }),
    get_pi_models_json: () => store.read(harnessKeys.modelsJson, () => '{\n  "providers": {}\n}\n'),
    save_pi_models_json: ({ content }) => {
      JSON.parse(String(content));
      store.write(harnessKeys.modelsJson, String(content));
      return setup();
    },
    get_harness_model_limits_snapshot: () => limits(),
    save_harness_model_limit_policy: ({ modelRef, rolling5hPercent, weeklyPercent }) => {
      const ref = modelRef as LimitsSnapshot["policies"][number]["modelRef"];
      const same = (p: { modelRef: typeof ref }) => p.modelRef.provider === ref.provider && p.modelRef.modelId === ref.modelId && (p.modelRef.api ?? null) === (ref.api ?? null);
      const rule = (metricKey: string, value: unknown) => (value != null ? [{ metricKey, thresholdKind: "percent", thresholdValue: Number(value), action: "pause" }] : []);
      const rules = [...rule("rolling_5h_percent", rolling5hPercent), ...rule("weekly_percent", weeklyPercent)];
      const current = limits();
      const policies = [...current.policies.filter((p) => !same(p)), ...(rules.length ? [{ modelRef: ref, usageSource: modelUsageSource(ref), rules, updatedAt: now() }] : [])];
      const next = { policies, states: current.states.filter((s) => !same(s)) };
      store.write(harnessKeys.settings, { ...harness(), modelLimits: next });
      return next;
    },
    set_pi_provider_api_key: ({ providerId, apiKey }) => {
      if (!String(apiKey ?? "").trim()) throw "API key is required.";
      return connect(String(providerId), true);
    },
    remove_pi_provider_credential: ({ providerId }) => connect(String(providerId), false),
    import_pi_legacy_config: () => legacyImport(),
    import_legacy_pi_configuration: () => legacyImport(),
    dismiss_pi_legacy_import: () => setup(),
    get_pi_oauth_flow_state: () => flow(),
    // A browser sign-in is connected 200 ms after it starts; a device code waits for the user, and GitHub Copilot
    // first asks for its domain.
    start_pi_oauth_flow: ({ providerId, methodId }) => {
      const provider = (setup().availableProviders ?? []).find((p) => p.id === providerId);
      if (!provider) throw `Pi provider ${String(providerId)} was not found`;
      const method = (provider.oauthMethods ?? []).find((m) => m.id === methodId) ?? provider.oauthMethods?.[0];
      const deviceCode = method?.kind === "device_code";
      if (flowTimer) clearTimeout(flowTimer);
      const started: PiOAuthFlowState = {
        providerId: provider.id, providerName: provider.name, methodId: method?.id ?? null, methodKind: method?.kind ?? "browser", usesCallbackServer: false,
        status: "running", startedAt: now(), finishedAt: null, browserOpened: !deviceCode, browserOpenError: null, error: null, latestProgressMessage: null,
        authStep: deviceCode ? { kind: "device_code", url: "https://example.invalid/device", linkLabel: "Open the verification page", userCode: "MOCK-CODE", instructions: "Enter the code on the verification page." } : null,
        prompt: deviceCode && provider.id === "github-copilot" ? { kind: "prompt", message: "GitHub Enterprise URL/domain (blank for github.com)", placeholder: "github.com", allowEmpty: true } : null,
      };
      if (started.prompt) started.status = "awaiting_input";
      saveFlow(started);
      if (!deviceCode) {
        flowTimer = setTimeout(() => {
          flowTimer = null;
          connect(provider.id, true);
          saveFlow({ ...started, status: "succeeded", latestProgressMessage: "Connected.", finishedAt: now() });
          finish("pi.oauth.succeeded");
        }, 200);
      }
      return started;
    },
    submit_pi_oauth_flow_input: () => {
      const current = flow();
      if (!current) throw "No active Pi OAuth flow is waiting for input.";
      if (current.status !== "awaiting_input") throw "The current Pi OAuth flow is not waiting for input.";
      const next = { ...current, status: "running", prompt: null };
      saveFlow(next);
      return next;
    },
    cancel_pi_oauth_flow: () => {
      const current = flow();
      if (flowTimer) clearTimeout(flowTimer);
      flowTimer = null;
      const next = current ? { ...current, status: "cancelled", prompt: null, error: "Login cancelled", finishedAt: now() } : null;
      saveFlow(next);
      return next;
    },
    dismiss_pi_oauth_flow: () => {
      const current = flow();
      if (current && !current.finishedAt) throw "Active Pi OAuth flows must be cancelled before they can be dismissed.";
      saveFlow(null);
      return null;
    },
  };
}
