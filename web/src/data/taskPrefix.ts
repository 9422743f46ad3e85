export function normalizeTaskPrefix(text: string): string {
  return text.trim().toUpperCase();
}

// 2 to 8 characters, a letter first: the back end refuses anything else on save, so it fails as it is typed.
export function validateTaskPrefix(text: string): string | null {
  const prefix = normalizeTaskPrefix(text);
  if (!prefix) return "Task prefix is required.";
  if (!/^[A-Z][A-Z0-9]{1,7}$/.test(prefix)) return "Task prefix must start with a letter and contain only A-Z or 0-9.";
  return null;
}

function shape(text: string): string {
  let out = text.toUpperCase().replace(/[^A-Z0-9]/g, "");
  if (!out) out = "PR";
  if (!/^[A-Z]/.test(out)) out = `P${out}`;
  if (out.length < 2) out += "X";
  return out.slice(0, 8);
}

// A unique, valid prefix from a project's name: initials of several words, else the name's first characters.
export function suggestTaskPrefix(name: string, existing: readonly string[]): string {
  const words = name
    .trim()
    .split(/[^A-Za-z0-9]+/)
    .map((w) => w.toUpperCase().replace(/[^A-Z0-9]/g, ""))
    .filter(Boolean);
  const compact = name.toUpperCase().replace(/[^A-Z0-9]/g, "");
  let letters = words.length > 1 ? words.map((w) => w[0]).join("") : compact.slice(0, 3);
  if (letters.length < 2) letters = compact;
  const base = shape(letters);
  const taken = new Set(existing.map(normalizeTaskPrefix).filter(Boolean));
  let candidate = base;
  for (let n = 2; taken.has(candidate); n += 1) {
    const suffix = String(n);
    candidate = shape(base.slice(0, Math.max(1, 8 - suffix.length)) + suffix);
  }
  return candidate;
}
