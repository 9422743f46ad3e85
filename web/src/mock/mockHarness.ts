// The mock's harness: runtime defaults, an empty Pi setup, the models file and the model limit policies.
import type { LimitsSnapshot } from "../harness/modelLimits";
import type { MockStore } from "./mockCatalog";

type Handler = (args: Record<string, unknown>) => unknown;
const now = () => new Date().toISOString();

export function harnessHandlers(store: MockStore): Record<string, Handler> {
  const key = (name: string) => `tessellar.mock.harness.${name}`;
  const settings = () =>
    store.read(key("runtime"), () => ({
      enableBundledSubagents: true, enableBundledProcesses: true, extraExtensions: [] as string[], defaultCompactionWindow: "10%", updatedAt: null as string | null,
    }));
  const limits = () => store.read<LimitsSnapshot>(key("limits"), () => ({ policies: [], states: [] }));
  const setup = () => ({
    status: "needs_setup", agentDir: "~/.tessellar/pi/agent", authPath: "~/.tessellar/pi/agent/auth.json",
    modelsPath: "~/.tessellar/pi/agent/models.json", settingsPath: "~/.tessellar/pi/agent/settings.json", legacyAgentDir: null,
    issues: [], warnings: [], importState: { canImportLegacy: false },
    availableProviders: [
      { id: "anthropic", name: "Anthropic", authModes: ["api_key", "oauth"], connected: false, usingOauth: false, modelCount: 0, oauthMethods: [], usesCallbackServer: false },
      { id: "openai", name: "OpenAI", authModes: ["api_key"], connected: false, usingOauth: false, modelCount: 0, oauthMethods: [], usesCallbackServer: false },
    ],
    availableModels: [], packageDiagnostics: { bun: { available: false, message: "Bun is not used in the mock host." }, sources: [], message: "No package sources in the mock host." },
  });
  return {
    get_pi_runtime_settings: () => settings(),
    update_pi_runtime_settings: (input) => {
      const next = { ...settings(), ...input, updatedAt: now() };
      store.write(key("runtime"), next);
      return next;
    },
    get_pi_setup_state: () => setup(),
    get_pi_runtime_diagnostics: () => ({
      runtime: { message: "The mock host runs no Pi runtime." },
      auth: { message: "No credentials in the mock host.", agentDir: setup().agentDir, settingsPath: setup().settingsPath, legacyAuthAvailable: false, legacyModelsAvailable: false },
      addOns: { blockedExtensions: [], message: "All add-ons allowed." },
    }),
    get_pi_models_json: () => store.read(key("models"), () => '{\n  "providers": {}\n}\n'),
    save_pi_models_json: ({ content }) => {
      JSON.parse(String(content));
      store.write(key("models"), String(content));
      return setup();
    },
    get_harness_model_limits_snapshot: () => limits(),
    save_harness_model_limit_policy: ({ modelRef, rolling5hPercent, weeklyPercent }) => {
      const ref = modelRef as LimitsSnapshot["policies"][number]["modelRef"];
      const same = (p: { modelRef: typeof ref }) => p.modelRef.provider === ref.provider && p.modelRef.modelId === ref.modelId && (p.modelRef.api ?? null) === (ref.api ?? null);
      const rules = [
        ...(rolling5hPercent != null ? [{ metricKey: "rolling_5h_percent", thresholdValue: Number(rolling5hPercent) }] : []),
        ...(weeklyPercent != null ? [{ metricKey: "weekly_percent", thresholdValue: Number(weeklyPercent) }] : []),
      ];
      const current = limits();
      const policies = [...current.policies.filter((p) => !same(p)), ...(rules.length ? [{ modelRef: ref, rules, usageSource: { adapter: "unsupported" } }] : [])];
      const next = { policies, states: current.states.filter((s) => !same(s)) };
      store.write(key("limits"), next);
      return next;
    },
    set_pi_provider_api_key: ({ apiKey }) => {
      if (!String(apiKey ?? "").trim()) throw "API key is required.";
      return setup();
    },
    remove_pi_provider_credential: () => setup(),
    // The mock's sign-in asks for a code and accepts any; there is no provider behind it.
    get_pi_oauth_flow_state: () => store.read(key("oauth"), () => null),
    start_pi_oauth_flow: ({ providerId, methodId }) => {
      const flow = {
        providerId, providerName: String(providerId), methodId: methodId ?? "browser_oauth", methodKind: methodId === "device_code" ? "device_code" : "browser",
        usesCallbackServer: false, status: "awaiting_input", startedAt: now(), finishedAt: null, browserOpened: false, browserOpenError: null,
        authStep: null, prompt: { kind: "prompt", message: "The mock host has no provider: enter any code.", placeholder: "code", allowEmpty: false },
        latestProgressMessage: null, error: null,
      };
      store.write(key("oauth"), flow);
      return flow;
    },
    submit_pi_oauth_flow_input: () => {
      const flow = { ...store.read<Record<string, unknown>>(key("oauth"), () => ({})), status: "succeeded", prompt: null, finishedAt: now() };
      store.write(key("oauth"), null);
      return flow;
    },
    cancel_pi_oauth_flow: () => {
      const flow = store.read<Record<string, unknown> | null>(key("oauth"), () => null);
      const next = flow ? { ...flow, status: "cancelled", prompt: null, finishedAt: now() } : null;
      store.write(key("oauth"), next);
      return next;
    },
    dismiss_pi_oauth_flow: () => {
      store.write(key("oauth"), null);
      return null;
    },
  };
}
