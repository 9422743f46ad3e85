// The candidates of each trigger, ranked: exact hits on the identifying texts first, then the palette's fuzzy
// matching. Pure over the lists it is given.
import { scoreText } from "../palette/paletteModel";
import type { MentionCandidate } from "./mentionText";

export const mentionLimit = 12;

export interface MentionProject { id: string; slug: string; name: string; taskPrefix?: string | null }
export interface MentionTask { id: string; number: string; title: string }
export interface MentionNamed { id: string; slug: string; name: string }
export interface MentionFile { repositoryId: string; repositoryName: string; relativePath: string; insertText: string }

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });
const byTexts = (...pairs: [string, string][]) => pairs.reduce((order, [a, b]) => order || collator.compare(a, b), 0);

// Where the query sits in a text: equal, at the start, after a blank, anywhere, elsewhere (fuzzy only).
function placeRank(query: string, raw: string): number {
  const text = raw.toLowerCase();
  if (text === query) return 0;
  if (text.startsWith(query)) return 1;
  if (text.includes(` ${query}`)) return 2;
  if (text.includes(query)) return 3;
  return 4;
}

function bestScore(query: string, texts: string[]): number | null {
  let best: number | null = null;
  for (const t of texts) {
    const s = scoreText(query, t);
    if (s !== null && (best === null || s > best)) best = s;
  }
  return best;
}

// Direct hits by the first matching rule, then fuzzy hits of the rest; `tie` orders equal ranks.
function ranked<T>(
  items: T[],
  query: string,
  direct: (item: T) => number | null,
  fuzzy: { texts: (item: T) => string[]; place: (item: T) => string },
  tie: (a: T, b: T) => number,
): T[] {
  const hits: { item: T; rank: number }[] = [];
  const rest: { item: T; place: number; score: number }[] = [];
  for (const item of items) {
    const rank = direct(item);
    if (rank !== null) {
      hits.push({ item, rank });
      continue;
    }
    const score = bestScore(query, fuzzy.texts(item));
    if (score !== null) rest.push({ item, place: placeRank(query, fuzzy.place(item)), score });
  }
  hits.sort((a, b) => a.rank - b.rank || tie(a.item, b.item));
  rest.sort((a, b) => a.place - b.place || b.score - a.score || tie(a.item, b.item));
  return [...hits.map((h) => h.item), ...rest.slice(0, mentionLimit).map((r) => r.item)];
}

const firstRule = (checks: boolean[]) => {
  const at = checks.indexOf(true);
  return at < 0 ? null : at;
};

export function projectMentions(projects: MentionProject[], rawQuery: string): MentionCandidate[] {
  const q = rawQuery.trim().toLowerCase();
  if (!q || q.includes("-")) return [];
  const prefix = (p: MentionProject) => (p.taskPrefix ?? "").toLowerCase();
  const label = (p: MentionProject) => p.name || p.slug;
  return ranked(
    projects,
    q,
    (p) => {
      const slug = p.slug.toLowerCase();
      const name = p.name.toLowerCase();
      return firstRule([prefix(p) === q, slug === q, name === q, prefix(p).startsWith(q), slug.startsWith(q), name.startsWith(q)]);
    },
    { texts: (p) => [label(p), p.slug, p.name, p.taskPrefix ?? ""], place: (p) => p.name },
    (a, b) => byTexts([prefix(a), prefix(b)], [label(a), label(b)], [a.id, b.id]),
  )
    .slice(0, mentionLimit)
    .map((p) => ({ id: `project:${p.id}`, label: label(p), detail: `Project · ${p.slug} · ${p.taskPrefix ?? ""}`, insertText: `@${p.slug}` }));
}

const titleSlug = (title: string) => title.toLowerCase().replace(/[^a-z0-9]+/g, "-");

export function taskMentions(tasks: MentionTask[], rawQuery: string): MentionCandidate[] {
  const q = rawQuery.trim().toLowerCase();
  if (!q) return [];
  return ranked(
    tasks,
    q,
    (t) => {
      const number = t.number.toLowerCase();
      const tail = number.split("-").pop() ?? "";
      const slug = titleSlug(t.title);
      return firstRule([number === q, tail === q, slug === q, number.startsWith(q), tail.startsWith(q), slug.startsWith(q)]);
    },
    { texts: (t) => [`${t.number} ${t.title}`, t.number, t.title], place: (t) => t.title },
    (a, b) => byTexts([a.number, b.number], [a.title, b.title], [a.id, b.id]),
  )
    .slice(0, mentionLimit)
    .map((t) => ({ id: `task:${t.id}`, label: `${t.number} ${t.title}`, detail: "Task", insertText: `@${t.number}` }));
}

export function agentRoleMentions(agents: MentionNamed[], roles: MentionNamed[], rawQuery: string): MentionCandidate[] {
  const q = rawQuery.trim().toLowerCase();
  if (!q) return [];
  const all = [
    ...agents.map((a) => ({ item: a, kind: "Agent", key: "agent" })),
    ...roles.map((r) => ({ item: r, kind: "Role", key: "role" })),
  ];
  return all
    .map((entry) => ({ entry, score: bestScore(q, [entry.item.name, entry.item.slug]) }))
    .filter((s): s is { entry: (typeof all)[number]; score: number } => s.score !== null)
    .sort((a, b) => b.score - a.score || collator.compare(a.entry.item.name, b.entry.item.name))
    .slice(0, mentionLimit)
    .map(({ entry: { item, kind, key } }) => ({ id: `${key}:${item.id}`, label: item.name, detail: `${kind} · ${item.slug}`, insertText: `@${item.slug}` }));
}

// The normalised form of a tag list: trimmed, lower case, no empties or duplicates, in locale order.
export function normalizeTags(tags: readonly (string | null | undefined)[]): string[] {
  const kept = tags.map((t) => (t ?? "").trim().toLowerCase()).filter(Boolean);
  return [...new Set(kept)].sort((a, b) => a.localeCompare(b));
}

export function tagMentions(currentTags: readonly string[], projectTags: readonly string[], rawQuery: string): MentionCandidate[] {
  const current = normalizeTags(currentTags);
  const own = new Set(current);
  const tags = [...current, ...normalizeTags(projectTags).filter((t) => !own.has(t))];
  const candidate = (tag: string) => ({ id: `tag:${tag}`, label: `#${tag}`, detail: "Tag", insertText: `#${tag}` });
  const q = rawQuery.trim().toLowerCase();
  if (!q) return tags.slice(0, mentionLimit).map(candidate);
  return tags
    .map((tag) => ({ tag, score: bestScore(q, [tag, `#${tag}`]) }))
    .filter((s): s is { tag: string; score: number } => s.score !== null)
    .sort((a, b) => Number(own.has(b.tag)) - Number(own.has(a.tag)) || b.score - a.score || a.tag.localeCompare(b.tag))
    .slice(0, mentionLimit)
    .map((s) => candidate(s.tag));
}

export function fileMentions(files: MentionFile[]): MentionCandidate[] {
  return files.map((f) => ({ id: `file:${f.repositoryId}:${f.relativePath}`, label: f.relativePath, detail: f.repositoryName, insertText: f.insertText }));
}
