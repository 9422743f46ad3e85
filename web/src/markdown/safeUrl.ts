// Addresses that agent text and sign-in flows may hand to the page. Anything else (javascript:, data:, file:,
// relative paths that would resolve against the app's own origin) is dropped.

function parsed(url: string): URL | null {
  const trimmed = url.trim();
  // Only absolute addresses: a relative one would point into the app itself.
  if (!/^[a-z][a-z0-9+.-]*:/i.test(trimmed)) return null;
  try {
    return new URL(trimmed);
  } catch {
    return null;
  }
}

const markdownSchemes = new Set(["http:", "https:", "mailto:"]);

// The address a Markdown link or image may use, or null when it must not be followed.
export function safeMarkdownUrl(url: string | null | undefined): string | null {
  if (!url) return null;
  const address = parsed(url);
  return address && markdownSchemes.has(address.protocol) ? address.href : null;
}

// The provider sign-in page is opened only over https.
export function safeSignInUrl(url: string | null | undefined): string | null {
  if (!url) return null;
  const address = parsed(url);
  return address && address.protocol === "https:" ? address.href : null;
}
