// A task's tags: lower-case words of letters, digits, "-" and "_", at most 20 on a task. The editor, the board and
// the mock read them through these rules, so that a tag typed anywhere means the same.
export const maxTagLength = 32;
export const maxTaskTags = 20;
const tagPattern = /^[a-z0-9](?:[a-z0-9_-]{0,30}[a-z0-9])?$/;

const compare = (a: string, b: string) => a.localeCompare(b);

// Trimmed, lower case, without empty entries or repeats, in locale order.
export function normalizeTaskTags(tags: readonly (string | null | undefined)[] | null | undefined): string[] {
  const kept = (tags ?? []).map((t) => (typeof t === "string" ? t.trim().toLowerCase() : "")).filter(Boolean);
  return [...new Set(kept)].sort(compare);
}

// The fault of one tag, already trimmed and lower-cased; none for an empty or valid one.
export function validateTaskTag(tag: string): string | null {
  if (!tag) return null;
  if (tag.length > maxTagLength) return "Tags must be 32 characters or fewer.";
  if (!tagPattern.test(tag)) return "Tags must use lower-case letters, numbers, - or _, and must start and end with a letter or number.";
  return null;
}

// Typed or pasted text, cut at every run of line breaks and commas; a blank is part of the tag it is typed in.
export function splitTagInput(text: string): string[] {
  return text.split(/[\r\n,]+/);
}

export type TagMerge = { ok: true; tags: string[]; added: string[] } | { ok: false; error: string };

export function mergeTaskTags(current: readonly string[], entered: readonly string[]): TagMerge {
  const before = normalizeTaskTags(current);
  const valid: string[] = [];
  for (const raw of entered) {
    const tag = raw.trim().toLowerCase();
    if (!tag) continue;
    const error = validateTaskTag(tag);
    if (error) return { ok: false, error };
    valid.push(tag);
  }
  const tags = normalizeTaskTags([...before, ...valid]);
  if (tags.length > maxTaskTags) return { ok: false, error: "A task may not have more than 20 tags." };
  const held = new Set(before);
  return { ok: true, tags, added: tags.filter((t) => !held.has(t)) };
}
