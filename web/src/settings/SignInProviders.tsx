// Subscription and OAuth-backed providers: one card per provider that signs in, driving the host's one sign-in flow
// (start, the device code or browser step, input asked for, cancel, try again, dismiss).
import { useCallback, useEffect, useRef, useState } from "react";
import type { TessellarClient } from "../client/clientShape";
import type { PiOAuthFlowState, PiProviderState } from "../harness/harnessRecords";
import { authStepKey, defaultMethod, flowFinished, laterFlow, launcherAddress, signInCard, signsIn } from "../harness/signInModel";
import { buildErrorView } from "../shell/errorView";
import { Menu } from "../shell/Menu";

type Harness = TessellarClient["hostAdmin"]["harness"];

const popupName = "tessellar-pi-oauth";
const popupFeatures = "popup=yes,width=980,height=760,resizable=yes,scrollbars=yes";
const popupRefused = "Tessellar couldn’t open the sign-in browser automatically. Use the link below, or allow popups and try again.";

export function SignInProviders({ client, providers, clientManaged, onSetupChanged }: {
  client: TessellarClient;
  providers: PiProviderState[];
  // A paired browser opens the sign-in page itself; the desktop's back end opens it on this computer.
  clientManaged: boolean;
  // Resolves once the setup is read again.
  onSetupChanged: () => Promise<unknown>;
}) {
  const harness: Harness = client.hostAdmin.harness;
  const [flow, setHeldFlow] = useState<PiOAuthFlowState | null>(null);
  // Events, polls and command answers race one another: every arrival goes through laterFlow.
  const setFlow = useCallback((next: PiOAuthFlowState | null) => setHeldFlow((held) => laterFlow(held, next)), []);
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [launchError, setLaunchError] = useState<string | null>(null);
  const [input, setInput] = useState("");
  const popup = useRef<{ window: Window | null; navigated: boolean; step: string | null }>({ window: null, navigated: false, step: null });

  useEffect(() => {
    let live = true;
    harness.getOAuthFlowState().then(
      (state) => live && setFlow(state ?? null),
      (raw: unknown) => live && setError(buildErrorView(raw, "Unable to load Pi OAuth flow state.").message),
    );
    const onChange = (event: Event) => setFlow(((event as CustomEvent).detail as PiOAuthFlowState | null) ?? null);
    window.addEventListener("tessellar:pi-oauth-flow-change", onChange);
    return () => {
      live = false;
      window.removeEventListener("tessellar:pi-oauth-flow-change", onChange);
    };
  }, [harness, setFlow]);

  // A paired browser hears no flow events: while a flow runs its state is read every second.
  const running = Boolean(flow && !flowFinished(flow));
  useEffect(() => {
    if (!clientManaged || !running) return;
    const timer = setInterval(() => {
      harness.getOAuthFlowState().then(
        (state) => setFlow(state ?? null),
        (raw: unknown) => setError(buildErrorView(raw, "Unable to refresh Pi OAuth flow state.").message),
      );
    }, 1000);
    return () => clearInterval(timer);
  }, [harness, clientManaged, running, setFlow]);

  // A flow that ended (or left the slot after its success) changes the setup: connected providers, models. The host
  // lets a succeeded flow go at once; the card lets it go once the setup is read again, and the provider then reads
  // as connected.
  const lastStatus = useRef<string | null>(null);
  useEffect(() => {
    const status = flow?.status ?? null;
    const ended = Boolean(lastStatus.current && lastStatus.current !== status && (status === null || flowFinished(flow)));
    lastStatus.current = status;
    if (!ended) return;
    const succeeded = flow?.status === "succeeded" ? flow : null;
    void onSetupChanged().then(() => {
      if (succeeded) setHeldFlow((held) => (held?.status === "succeeded" && held.providerId === succeeded.providerId && held.startedAt === succeeded.startedAt ? null : held));
    });
  }, [flow, onSetupChanged]);

  // The reserved popup follows the flow: sent to the launcher page once per auth step, closed when the flow ends
  // before it went anywhere.
  const stepKey = authStepKey(flow);
  useEffect(() => {
    const held = popup.current;
    if (!clientManaged || !held.window) return;
    if (stepKey && flow?.authStep?.url && held.step !== stepKey) {
      held.step = stepKey;
      if (held.window.closed) {
        setLaunchError(popupRefused);
        return;
      }
      held.window.location.href = launcherAddress(window.location.origin, flow.authStep.url);
      held.navigated = true;
    } else if ((!flow || flowFinished(flow)) && !held.navigated) {
      held.window.close();
      held.window = null;
    }
  }, [clientManaged, stepKey, flow]);

  const reservePopup = () => {
    if (!clientManaged) return;
    setLaunchError(null);
    const opened = window.open("", popupName, popupFeatures);
    popup.current = { window: opened, navigated: false, step: null };
    if (!opened) setLaunchError(popupRefused);
  };

  const act = async (name: string, action: () => Promise<unknown>, operation: string, fallback: string) => {
    setBusy(name);
    setError(null);
    try {
      await action();
    } catch (raw) {
      setError(buildErrorView(raw, fallback).message);
      void client.app.reportError(operation, raw, fallback).catch(() => console.error(`[${operation}] Unable to report UI error`));
    } finally {
      setBusy(null);
    }
  };
  const start = (provider: PiProviderState, methodId: string | null) => {
    reservePopup();
    setInput("");
    void act(`start:${provider.id}`, async () => setFlow(await harness.startOAuthFlow(provider.id, methodId)), "ui.pi.oauth.start", "Unable to start sign-in.");
  };
  const submit = () => {
    if (!flow?.prompt) return;
    if (!input.trim() && !flow.prompt.allowEmpty) return setError("Enter a value before continuing.");
    reservePopup();
    void act("input", async () => {
      setFlow(await harness.submitOAuthFlowInput(input));
      setInput("");
    }, "ui.pi.oauth.input", "Unable to continue sign-in.");
  };
  const cancel = () => void act("cancel", async () => setFlow((await harness.cancelOAuthFlow()) ?? null), "ui.pi.oauth.cancel", "Unable to cancel sign-in.");
  const dismiss = () => void act("dismiss", async () => (await harness.dismissOAuthFlow(), setFlow(null)), "ui.pi.oauth.dismiss", "Unable to dismiss the sign-in state.");
  const reset = (provider: PiProviderState) =>
    void act(`reset:${provider.id}`, async () => (await harness.removeProviderCredential(provider.id), onSetupChanged()), "ui.pi.oauth.reset", "Unable to reset the provider connection.");

  const shown = providers.filter(signsIn);
  if (!shown.length) return null;
  return (
    <section className="panel stack" aria-label="OAuth providers">
      <div className="section-header">
        <p className="eyebrow">OAuth providers</p>
        <h2>Subscription and OAuth-backed providers</h2>
      </div>
      {error ? <p className="notice notice-danger" role="alert">{error}</p> : null}
      <div className="card-grid">
        {shown.map((provider) => {
          const own = flow && flow.providerId === provider.id ? flow : null;
          const card = signInCard(provider, flow);
          const method = defaultMethod(provider);
          const others = (provider.oauthMethods ?? []).filter((m) => m.id !== method?.id);
          const ended = flowFinished(own);
          return (
            <div className="card sign-in-card" key={provider.id} role="group" aria-label={`${provider.name} sign-in`}>
              <span className="item-title">{provider.name}</span>
              <strong>{card.title}</strong>
              <span className="muted small">{card.text}</span>
              {card.badge ? <span className={`badge ${own?.status === "succeeded" ? "success" : own?.status === "failed" ? "error" : own?.status === "awaiting_input" ? "warning" : "neutral"}`}>{card.badge}</span> : null}
              {own?.authStep?.url ? (
                <a href={own.authStep.url} target="_blank" rel="noreferrer noopener">{own.authStep.linkLabel || "Open sign-in page"}</a>
              ) : null}
              {own?.authStep?.userCode ? (
                <p className="sign-in-code">
                  Device code: <strong className="mono">{own.authStep.userCode}</strong>
                </p>
              ) : null}
              {own?.authStep?.instructions ? <p className="muted small">{own.authStep.instructions}</p> : null}
              {own?.browserOpenError ? <p className="field-error">{own.browserOpenError}</p> : null}
              {own && launchError ? <p className="field-error">{launchError}</p> : null}
              {/* A progress line ("Starting … sign-in…") is news of a running flow: an ended one says its end instead. */}
              {own?.latestProgressMessage && !ended ? <p className="muted small">{own.latestProgressMessage}</p> : null}
              {own?.status === "awaiting_input" && own.prompt ? (
                <form
                  className="stack"
                  onSubmit={(event) => {
                    event.preventDefault();
                    submit();
                  }}
                >
                  <label className="field">
                    <span className="field-label">{own.prompt.kind === "manual_code" ? "Authorization code or redirect URL" : "Input"}</span>
                    <input value={input} placeholder={own.prompt.placeholder ?? undefined} autoComplete="off" onChange={(e) => setInput(e.target.value)} />
                    {own.prompt.message ? <span className="muted small">{own.prompt.message}</span> : null}
                  </label>
                  <div className="toolbar-buttons">
                    <button type="submit" className="primary" disabled={busy !== null}>{busy === "input" ? "Submitting…" : "Continue"}</button>
                  </div>
                </form>
              ) : null}
              {own?.error ? <p className="field-error" role="alert">{own.error}</p> : null}
              <div className="toolbar-buttons">
                {!own ? (
                  provider.connected && provider.usingOauth ? (
                    <button type="button" disabled={busy !== null} onClick={() => reset(provider)}>Reset</button>
                  ) : (
                    <>
                      <button type="button" className="primary" disabled={busy !== null || running} onClick={() => start(provider, method?.id ?? null)}>
                        {busy === `start:${provider.id}` ? "Starting…" : card.connectLabel}
                      </button>
                      {others.length ? (
                        <Menu label={`More ways to connect ${provider.name}`} button="▾" buttonClassName="primary" disabled={busy !== null || running}>
                          {(close) =>
                            others.map((m) => (
                              <button key={m.id} type="button" role="menuitem" onClick={() => (close(), start(provider, m.id))}>
                                <strong>{m.label ?? m.id}</strong>
                                <span className="muted small">{m.kind === "device_code" ? "Use the verification page and device code." : "Finish sign-in in your browser."}</span>
                              </button>
                            ))
                          }
                        </Menu>
                      ) : null}
                    </>
                  )
                ) : !ended ? (
                  <button type="button" disabled={busy === "cancel"} onClick={cancel}>{busy === "cancel" ? "Cancelling…" : "Cancel"}</button>
                ) : own.status !== "succeeded" ? (
                  <>
                    <button type="button" className="primary" disabled={busy !== null} onClick={() => start(provider, own.methodId ?? method?.id ?? null)}>Try again</button>
                    <button type="button" disabled={busy !== null} onClick={() => reset(provider)}>Reset</button>
                    <button type="button" disabled={busy !== null} onClick={dismiss}>{busy === "dismiss" ? "Dismissing…" : "Dismiss"}</button>
                  </>
                ) : null}
              </div>
            </div>
          );
        })}
      </div>
    </section>
  );
}
