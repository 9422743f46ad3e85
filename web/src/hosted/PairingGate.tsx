// What an unpaired browser sees: a one-time code from the desktop host starts a same-origin session.
import { useEffect, useRef, useState, type FormEvent } from "react";

function browserPlatform(): string {
  const reported = (navigator as Navigator & { userAgentData?: { platform?: string } }).userAgentData?.platform || navigator.platform;
  return reported?.trim() || "Browser";
}

// A code from a pairing link (or a scanned QR code) is sent once at once; a refused one stays in the field to edit.
export function PairingGate({ onPair, linkedCode = null, error, disconnected = false }: { onPair: (code: string, label: string | null) => Promise<void>; linkedCode?: string | null; error: string | null; disconnected?: boolean }) {
  const [code, setCode] = useState(() => (disconnected ? "" : (linkedCode ?? "")));
  const [label, setLabel] = useState(() => `Tessellar Browser (${browserPlatform()})`);
  const [pending, setPending] = useState(false);
  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (!code.trim() || pending) return;
    setPending(true);
    try {
      await onPair(code.trim(), label.trim() || null);
    } finally {
      setPending(false);
    }
  };
  const linkedSent = useRef(false);
  useEffect(() => {
    if (linkedSent.current || disconnected || !linkedCode) return;
    linkedSent.current = true;
    setPending(true);
    void onPair(linkedCode, label.trim() || null).finally(() => setPending(false));
  }, [disconnected, label, linkedCode, onPair]);
  return (
    <div className="fullscreen-gate pairing-gate">
      <div className="fullscreen-gate-card">
        <p className="eyebrow">Hosted Tessellar web app</p>
        <h1>Connect this browser to Tessellar</h1>
        {disconnected ? (
          <p className="pairing-gate-notice" role="status">
            This device was disconnected. Enter a new pairing code from the desktop host to connect it again.
          </p>
        ) : null}
        <p>
          Enter the one-time pairing code shown in Tessellar on your computer (Settings &gt; Remote) to use Tessellar from this browser at{" "}
          <span className="pairing-gate-origin">{window.location.origin}</span>.
        </p>
        <form className="pairing-gate-form" onSubmit={(event) => void submit(event)} aria-labelledby="pairing-gate-title">
          <p className="eyebrow">Sign in</p>
          <h2 id="pairing-gate-title">Pair browser session</h2>
          <p>After pairing, this browser stays signed in until the device is revoked on the computer, and the page reloads into Tessellar.</p>
          <label>
            Pairing code
            <input
              name="code"
              value={code}
              onChange={(event) => setCode(event.target.value.toUpperCase())}
              placeholder="ABCD-EFGH"
              autoComplete="one-time-code"
              autoCapitalize="characters"
              spellCheck={false}
              required
            />
          </label>
          <label>
            Browser label
            <input name="label" value={label} onChange={(event) => setLabel(event.target.value)} placeholder="Tessellar Browser" />
          </label>
          {error ? (
            <p className="pairing-gate-error" role="alert">
              {error}
            </p>
          ) : null}
          <button type="submit" className="primary" disabled={pending || !code.trim()}>
            {pending ? "Pairing…" : "Pair browser"}
          </button>
        </form>
      </div>
    </div>
  );
}

export function BootstrapFailure({ message, onRetry }: { message: string; onRetry: () => void }) {
  return (
    <div className="fullscreen-gate">
      <div className="fullscreen-gate-card">
        <h1>Tessellar frontend bootstrap failed</h1>
        <p>This page could not load its settings from Tessellar on your computer. It tries again by itself every few seconds; check that Tessellar is running.</p>
        <pre>{message}</pre>
        <button type="button" className="primary" onClick={onRetry}>
          Retry
        </button>
      </div>
    </div>
  );
}

export function ConnectingGate() {
  return (
    <div className="fullscreen-gate">
      <div className="fullscreen-gate-card" role="status">
        <p className="eyebrow">Tessellar</p>
        <h1>Connecting to Tessellar…</h1>
      </div>
    </div>
  );
}
