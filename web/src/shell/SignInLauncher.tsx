// The page a sign-in popup shows: it sends itself on to the provider's authorisation address, taken from the
// fragment's `authUrl`, and only when that address is https.
import { useEffect, useState } from "react";
import { safeSignInUrl } from "../markdown/safeUrl";

export function signInAddressFrom(hash: string): { raw: string | null; safe: string | null } {
  const raw = new URLSearchParams(hash.replace(/^#/, "")).get("authUrl");
  return { raw, safe: safeSignInUrl(raw) };
}

export function SignInLauncher({ hash = window.location.hash }: { hash?: string }) {
  const { raw, safe } = signInAddressFrom(hash);
  const [failure, setFailure] = useState<string | null>(null);
  useEffect(() => {
    if (!safe) return;
    try {
      window.location.replace(safe);
    } catch (error) {
      setFailure(error instanceof Error && error.message ? error.message : "Unable to open the provider sign-in page automatically.");
    }
  }, [safe]);
  let body;
  if (!raw) {
    body = (
      <>
        <h1>Preparing sign-in…</h1>
        <p>Tessellar is preparing your provider sign-in window. This popup will continue automatically.</p>
      </>
    );
  } else if (!safe) {
    body = (
      <>
        <h1>Sign-in address refused</h1>
        <p>Tessellar opens provider sign-in pages only at https addresses. This address was not opened:</p>
        <pre>{raw}</pre>
      </>
    );
  } else {
    body = (
      <>
        <h1>Opening sign-in…</h1>
        <p>If your provider sign-in page does not appear automatically, use the link below to continue.</p>
        <a className="button-link" href={safe} rel="noopener noreferrer">
          Continue to sign-in
        </a>
        {failure ? <pre>{failure}</pre> : null}
      </>
    );
  }
  return (
    <main className="fullscreen-gate">
      <div className="fullscreen-gate-card">{body}</div>
    </main>
  );
}
