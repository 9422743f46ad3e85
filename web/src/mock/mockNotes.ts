// The mock's notes: markdown files and directories under docs/ of a project or of one of its repositories, kept per
// location with the path rules of the back end.
import type { NoteLocation, NoteTreeNode, NotesRoot, ProjectDetail } from "../client/records";
import type { MockStore } from "./mockCatalog";
import type { Handler } from "./mockShared";

interface NotesPlace {
  notes: Record<string, string>;
  directories: string[];
}
type Places = Record<string, NotesPlace>;

const notesKey = "tessellar.mock.notes";
const welcome = (): NotesPlace => ({ notes: { "welcome.md": "# Welcome\n\nNotes of the starter workspace." }, directories: [] });

// The checked, slash-separated path of a note or directory.
export function notePath(raw: unknown, file: boolean): string {
  const text = String(raw ?? "").trim().replace(/\\/g, "/");
  if (!text) throw "path: Path is required.";
  if (text.startsWith("/") || /^[A-Za-z]:/.test(text)) throw "path: Note paths must stay relative to docs/.";
  const parts = text.split("/").filter((p) => p && p !== ".");
  if (!parts.length) throw "path: Path is required.";
  if (parts.includes("..")) throw "path: Note paths must stay inside docs/.";
  const path = parts.join("/");
  if (file && !path.toLowerCase().endsWith(".md")) throw "path: Note files must end with .md.";
  return path;
}

// Directories before notes, each by name.
function treeOf(place: NotesPlace): NoteTreeNode[] {
  const root: NoteTreeNode[] = [];
  const directory = (path: string): NoteTreeNode[] => {
    let level = root;
    const parts = path.split("/");
    parts.forEach((name, i) => {
      const at = parts.slice(0, i + 1).join("/");
      let node = level.find((n) => n.kind === "directory" && n.path === at);
      if (!node) level.push((node = { kind: "directory", name, path: at, children: [] }));
      level = node.children!;
    });
    return level;
  };
  for (const path of place.directories) directory(path);
  for (const path of Object.keys(place.notes)) {
    const cut = path.lastIndexOf("/");
    (cut < 0 ? root : directory(path.slice(0, cut))).push({ kind: "note", name: path.slice(cut + 1), path });
  }
  const order = (nodes: NoteTreeNode[]) => {
    nodes.sort((a, b) => (a.kind === b.kind ? a.name.localeCompare(b.name) : a.kind === "directory" ? -1 : 1));
    for (const n of nodes) if (n.children) order(n.children);
  };
  order(root);
  return root;
}

export function noteHandlers(store: MockStore, projects: () => ProjectDetail[]): Record<string, Handler> {
  const places = (): Places => {
    const stored = store.read<Places>(notesKey, () => ({ "tessellar::project": welcome() }));
    return stored && typeof stored === "object" && !Array.isArray(stored) ? stored : { "tessellar::project": welcome() };
  };
  const projectOf = (projectId: unknown): ProjectDetail => {
    const found = projects().find((p) => p.id === projectId);
    if (!found) throw `Project ${String(projectId)} was not found`;
    return found;
  };
  // The store key of a location, after checking that a repository location names a repository of the project.
  const placeOf = (projectId: unknown, location: unknown): string => {
    const l = (location ?? {}) as Partial<NoteLocation>;
    const project = projectOf(projectId);
    if (l.scope !== "repository") return `${project.id}::project`;
    if (!l.repositoryId) throw "repositoryId: Repository note locations require repositoryId.";
    if (!project.repositories.some((r) => r.id === l.repositoryId)) throw `Repository ${l.repositoryId} does not belong to project ${project.id}.`;
    return `${project.id}::repository:${l.repositoryId}`;
  };
  const edit = (key: string, change: (place: NotesPlace) => void) => {
    const all = places();
    const place = all[key] ?? { notes: {}, directories: [] };
    change(place);
    place.directories = [...new Set(place.directories)].sort();
    store.write(notesKey, { ...all, [key]: place });
  };
  const locationOf = (location: unknown, path: string): NoteLocation => {
    const l = location as Partial<NoteLocation>;
    return { scope: l.scope === "repository" ? "repository" : "project", repositoryId: l.scope === "repository" ? l.repositoryId ?? null : null, path };
  };
  const detail = (projectId: unknown, location: unknown) => {
    const path = notePath((location as Partial<NoteLocation>)?.path, true);
    const markdown = places()[placeOf(projectId, location)]?.notes[path];
    return { location: locationOf(location, path), markdown: markdown ?? "", exists: markdown !== undefined };
  };
  const within = (path: string, directory: string) => path === directory || path.startsWith(`${directory}/`);
  const relocateNote = (args: Record<string, unknown>, keep: boolean) => {
    const from = placeOf(args.projectId, args.source);
    const to = placeOf(args.projectId, args.destination);
    const source = notePath((args.source as NoteLocation)?.path, true);
    const destination = notePath((args.destination as NoteLocation)?.path, true);
    const markdown = places()[from]?.notes[source];
    if (markdown === undefined) throw `Note ${source} was not found`;
    if (!keep) edit(from, (p) => delete p.notes[source]);
    edit(to, (p) => (p.notes[destination] = markdown));
    return detail(args.projectId, args.destination);
  };
  const relocateDirectory = (args: Record<string, unknown>, keep: boolean) => {
    const from = placeOf(args.projectId, args.source);
    const to = placeOf(args.projectId, args.destination);
    const source = notePath((args.source as NoteLocation)?.path, false);
    const destination = notePath((args.destination as NoteLocation)?.path, false);
    if (from === to && within(destination, source)) throw "Destination directory cannot be the same directory or a descendant of the source directory.";
    const place = places()[from] ?? { notes: {}, directories: [] };
    const notes = Object.entries(place.notes).filter(([path]) => within(path, source));
    const directories = place.directories.filter((path) => within(path, source));
    if (!notes.length && !directories.length) throw `Directory ${source} was not found`;
    const moved = (path: string) => destination + path.slice(source.length);
    if (!keep) edit(from, (p) => {
      for (const [path] of notes) delete p.notes[path];
      p.directories = p.directories.filter((path) => !within(path, source));
    });
    edit(to, (p) => {
      for (const [path, markdown] of notes) p.notes[moved(path)] = markdown;
      p.directories.push(destination, ...directories.map(moved));
    });
    return locationOf(args.destination, destination);
  };

  return {
    list_project_notes: ({ projectId }) => {
      const project = projectOf(projectId);
      const all = places();
      const root = (scope: NotesRoot["scope"], repositoryId: string | null, label: string, key: string): NotesRoot => ({
        scope, repositoryId, label, docsExists: true, children: treeOf(all[key] ?? { notes: {}, directories: [] }),
      });
      return {
        projectId: project.id,
        roots: [
          root("project", null, "Project docs", `${project.id}::project`),
          ...project.repositories.map((r) => root("repository", r.id, r.name, `${project.id}::repository:${r.id}`)),
        ],
      };
    },
    get_project_note: ({ projectId, location }) => detail(projectId, location),
    update_project_note: ({ projectId, location, markdown }) => {
      const path = notePath((location as Partial<NoteLocation>)?.path, true);
      edit(placeOf(projectId, location), (p) => (p.notes[path] = String(markdown ?? "")));
      return detail(projectId, location);
    },
    delete_project_note: ({ projectId, location }) => {
      const path = notePath((location as Partial<NoteLocation>)?.path, true);
      edit(placeOf(projectId, location), (p) => delete p.notes[path]);
      return null;
    },
    move_project_note: (args) => relocateNote(args, false),
    copy_project_note: (args) => relocateNote(args, true),
    create_project_notes_directory: ({ projectId, location }) => {
      const path = notePath((location as Partial<NoteLocation>)?.path, false);
      edit(placeOf(projectId, location), (p) => p.directories.push(path));
      return null;
    },
    delete_project_notes_directory: ({ projectId, location }) => {
      const path = notePath((location as Partial<NoteLocation>)?.path, false);
      edit(placeOf(projectId, location), (p) => {
        for (const note of Object.keys(p.notes)) if (within(note, path)) delete p.notes[note];
        p.directories = p.directories.filter((d) => !within(d, path));
      });
      return null;
    },
    move_project_notes_directory: (args) => relocateDirectory(args, false),
    copy_project_notes_directory: (args) => relocateDirectory(args, true),
  };
}
