// What a provider's sign-in card says, from the provider and the host's one sign-in flow.
import type { PiOAuthFlowState, PiOAuthMethod, PiProviderState } from "./harnessRecords";

const finished = new Set(["succeeded", "failed", "cancelled"]);

export const flowFinished = (flow: PiOAuthFlowState | null | undefined) => Boolean(flow && finished.has(flow.status));

export const signsIn = (provider: PiProviderState) => (provider.authModes ?? []).includes("oauth") || (provider.oauthMethods ?? []).length > 0;

export function defaultMethod(provider: PiProviderState): PiOAuthMethod | null {
  const methods = provider.oauthMethods ?? [];
  return methods.find((m) => m.isDefault) ?? methods[0] ?? null;
}

export interface SignInCard {
  title: string;
  text: string;
  // The flow's own badge, while this provider has one.
  badge: string | null;
  connectLabel: string;
}

export function signInCard(provider: PiProviderState, flow: PiOAuthFlowState | null): SignInCard {
  const own = flow && flow.providerId === provider.id ? flow : null;
  const methods = provider.oauthMethods ?? [];
  const kinds = new Set(methods.map((m) => m.kind));
  let title: string;
  if (own?.status === "succeeded") title = "Connected";
  else if (own?.status === "failed") title = "Sign-in needs attention";
  else if (own?.status === "cancelled") title = "Sign-in cancelled";
  else if (own) title = own.methodKind === "device_code" ? "Connecting with a device code" : "Connecting";
  else if (provider.connected) title = provider.usingOauth ? "Connected" : "Connected via API key";
  // Pi already serves its models (through models.json): it is not signed in, but sessions work.
  else if ((provider.modelCount ?? 0) > 0) title = "Configured in models.json";
  else title = "Not connected";
  let text: string;
  if (own?.status === "succeeded") text = "Connected. Finishing setup…";
  else if (kinds.has("browser") && kinds.has("device_code")) text = "Choose a browser sign-in flow or use a device code on the verification page.";
  else if (kinds.has("device_code")) text = "Use the verification page and device code to connect this provider.";
  else if (provider.usesCallbackServer) text = "Finish sign-in in your browser. If needed, you can paste the redirect URL back here.";
  else text = "Finish sign-in in your browser to connect this provider.";
  const badge = !own
    ? null
    : own.status === "awaiting_input"
      ? "Waiting for input"
      : own.status === "succeeded"
        ? "Connected"
        : own.status === "failed"
          ? "Couldn’t connect"
          : own.status === "cancelled"
            ? "Cancelled"
            : "Connecting";
  const method = defaultMethod(provider);
  const connectLabel = provider.id === "anthropic" && method?.kind === "browser" ? "Connect subscription" : "Connect";
  return { title, text, badge, connectLabel };
}

// The popup's address for an auth step: this application's launcher page, which forwards itself to the provider.
export function launcherAddress(origin: string, authUrl: string): string {
  return `${origin}/?view=pi-oauth-launcher#${new URLSearchParams({ authUrl }).toString()}`;
}

// One auth step of one flow: the popup is sent on once per step.
export const authStepKey = (flow: PiOAuthFlowState | null) =>
  flow?.authStep?.url ? [flow.providerId, flow.methodId, flow.startedAt, flow.authStep.kind, flow.authStep.url].join("|") : null;

// A command's answer can arrive after the flow's own later news (its event, or the poll): a flow that ended never
// runs again, so a stale answer does not bring it back.
export function laterFlow(held: PiOAuthFlowState | null, next: PiOAuthFlowState | null): PiOAuthFlowState | null {
  const same = held && next && held.providerId === next.providerId && held.methodId === next.methodId && held.startedAt === next.startedAt;
  return same && flowFinished(held) && !flowFinished(next) ? held : next;
}
