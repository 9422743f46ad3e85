// Names and paths the notes page accepts, always relative to a docs/ folder and never leaving it.
export type PathResult = { ok: true; path: string } | { ok: false; error: string };

export function normalisePath(text: string): string {
  return text.trim().replace(/\\/g, "/").replace(/^\/+|\/+$/g, "");
}

export function createPath(folder: string, name: string, kind: "note" | "directory"): PathResult {
  const dir = normalisePath(folder);
  if (dir.split("/").some((s) => s === "." || s === "..")) return { ok: false, error: "Folder paths must stay inside docs/." };
  let leaf = normalisePath(name);
  if (!leaf) return { ok: false, error: kind === "note" ? "A note name is required." : "A folder name is required." };
  if (leaf.includes("/")) return { ok: false, error: "Name must not include path separators. Choose the parent folder separately." };
  if (leaf === "." || leaf === "..") return { ok: false, error: "Name must stay inside docs/." };
  if (kind === "note" && !leaf.toLowerCase().endsWith(".md")) leaf = `${leaf}.md`;
  return { ok: true, path: dir ? `${dir}/${leaf}` : leaf };
}

export function destinationPath(text: string, sourcePath: string): PathResult {
  let path = normalisePath(text);
  if (!path) return { ok: false, error: "A path is required." };
  if (path.split("/").some((s) => s === "." || s === "..")) return { ok: false, error: "Paths must stay inside docs/." };
  if (sourcePath.toLowerCase().endsWith(".md") && !path.toLowerCase().endsWith(".md")) path = `${path}.md`;
  return { ok: true, path };
}

export type ScopeResult = { ok: true; scope: "project" | "repository"; repositoryId: string | null } | { ok: false; error: string };

export function destinationScope(text: string, sourceRepositoryId: string | null): ScopeResult {
  const value = text.trim();
  if (!value || value === "project") return { ok: true, scope: "project", repositoryId: null };
  if (value === "repository" && sourceRepositoryId) return { ok: true, scope: "repository", repositoryId: sourceRepositoryId };
  if (value.startsWith("repository:")) {
    const id = value.slice("repository:".length).trim();
    if (!id) return { ok: false, error: "Repository destinations must include a repository id, e.g. repository:repo-123." };
    return { ok: true, scope: "repository", repositoryId: id };
  }
  return { ok: false, error: "Destination scope must be project or repository:<repositoryId>." };
}

// A note may only be created where none exists yet: writing empty text over an existing note would lose it.
export function existingNoteMessage(path: string): string {
  return `A note named docs/${path} already exists. Choose another name or open the existing note.`;
}
