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
  };
}
