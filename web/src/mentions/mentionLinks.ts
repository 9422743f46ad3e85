// Mentions written in comment text, resolved against what the page knows: tasks, agents, roles, projects and the
// task's file references. Pure, so the precedence rules are tested without a page.

export type MentionTarget =
  | { kind: "task"; id: string; label: string }
  | { kind: "agent"; id: string; label: string }
  | { kind: "role"; id: string; label: string }
  | { kind: "project"; id: string; label: string }
  | { kind: "file"; id: string; label: string };

export interface MentionLinkCatalog {
  projects: readonly { id: string; slug: string; name: string; taskPrefix?: string | null }[];
  tasks: readonly { id: string; number: string; title: string }[];
  agents: readonly { id: string; slug: string; name: string }[];
  roles: readonly { id: string; slug: string; name: string }[];
  files: readonly { id: string; repositorySlug: string; relativePath: string }[];
}

// One mention written in the text, without the trigger; answers its target or null.
export type MentionResolver = (trigger: "@" | "$", key: string) => MentionTarget | null;

export function mentionResolver(catalog: MentionLinkCatalog): MentionResolver {
  const named = new Map<string, MentionTarget>();
  const setAll = (entries: [string, MentionTarget][]) => entries.forEach(([key, target]) => key && named.set(key.toLowerCase(), target));
  // Later sets win: task numbers, then agents, roles and project slugs; a task prefix only fills a free key.
  setAll(catalog.tasks.map((t) => [t.number, { kind: "task", id: t.id, label: `${t.number} ${t.title}` }]));
  setAll(catalog.agents.map((a) => [a.slug, { kind: "agent", id: a.id, label: a.name }]));
  setAll(catalog.roles.map((r) => [r.slug, { kind: "role", id: r.id, label: r.name }]));
  const project = (p: MentionLinkCatalog["projects"][number]): MentionTarget => ({ kind: "project", id: p.id, label: p.name || p.slug });
  setAll(catalog.projects.map((p) => [p.slug, project(p)]));
  for (const p of catalog.projects) {
    const prefix = (p.taskPrefix ?? "").toLowerCase();
    if (prefix && !named.has(prefix)) named.set(prefix, project(p));
  }

  const files = new Map<string, MentionTarget>();
  const pathCount = new Map<string, number>();
  for (const f of catalog.files) pathCount.set(f.relativePath.toLowerCase(), (pathCount.get(f.relativePath.toLowerCase()) ?? 0) + 1);
  for (const f of catalog.files) {
    const path = f.relativePath.toLowerCase();
    files.set(`${f.repositorySlug.toLowerCase()}:${path}`, { kind: "file", id: f.id, label: `${f.repositorySlug}:${f.relativePath}` });
    if (pathCount.get(path) === 1) files.set(path, { kind: "file", id: f.id, label: f.relativePath });
  }

  return (trigger, raw) => {
    const key = raw.toLowerCase();
    return (trigger === "@" ? named.get(key) : undefined) ?? files.get(key) ?? null;
  };
}

export type MentionPiece = string | { text: string; target: MentionTarget };

const mentionPattern = /[@$](?:[a-z0-9._-]+:)?[a-z0-9._/-]+/gi;
const trailing = /[),.!?;:]+$/;

// A text run cut into plain text and resolved mentions; trailing punctuation stays text after the link.
export function splitMentions(text: string, resolve: MentionResolver): MentionPiece[] {
  const pieces: MentionPiece[] = [];
  let plain = "";
  let at = 0;
  for (const match of text.matchAll(mentionPattern)) {
    const written = match[0].replace(trailing, "");
    const target = written.length > 1 ? resolve(written[0] as "@" | "$", written.slice(1)) : null;
    if (!target) continue;
    plain += text.slice(at, match.index);
    if (plain) pieces.push(plain);
    plain = "";
    pieces.push({ text: written, target });
    at = match.index + written.length;
  }
  plain += text.slice(at);
  if (plain) pieces.push(plain);
  return pieces;
}
