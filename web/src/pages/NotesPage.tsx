import { useEffect, useEffectEvent, useLayoutEffect, useRef, useState } from "react";
import { useSidebarWidth, type WidthLimits } from "../shell/ResizableSidebarLayout";

import { useQuery, useQueryClient } from "@tanstack/react-query";
import { isCapabilityAvailable } from "../client/capabilities";
import { fetchAfterChange, noteQuery, notesTreeQuery } from "../client/queries";
import type { NoteDetail, NoteLocation, NotesRoot, NotesTree, NoteTreeNode } from "../client/records";
import { useEachAnswer } from "../client/useEachAnswer";
import { useTessellarBootstrap, useTessellarClient } from "../client/tessellarClient";
import { readActiveProjectId } from "../data/desktop";
import { createPath, destinationPath, destinationScope, existingNoteMessage } from "../data/notePaths";
import { Markdown } from "../markdown/Markdown";
import { useNarrow } from "../shell/media";
import { Icon } from "../shell/icons";
import { Menu } from "../shell/Menu";
import { useConfirm } from "../shell/ConfirmDialog";
import { EmptyState } from "../shell/ui";
import { useDraft } from "../settings/useDraft";
import { scrollPageToTop, useScrollReveal } from "../settings/useScrollReveal";
import "../styles/settings.css";

// The notes tree starts wider than other lists.
const notesListWidth: WidthLimits = { min: 240, max: 420, initial: 280 };

interface Selection {
  kind: "root" | "directory" | "note";
  location: NoteLocation;
}

const rootKey = (r: { scope: string; repositoryId: string | null }) => (r.scope === "project" ? "root:project" : `root:repository:${r.repositoryId}`);
const sameRoot = (a: { scope: string; repositoryId: string | null }, b: { scope: string; repositoryId: string | null }) =>
  a.scope === b.scope && (a.repositoryId ?? null) === (b.repositoryId ?? null);
const message = (error: unknown) => (error instanceof Error ? error.message : String(error));

function exists(tree: NotesTree, s: Selection): boolean {
  const root = tree.roots.find((r) => sameRoot(r, s.location));
  if (!root) return false;
  if (s.kind === "root") return true;
  const walk = (nodes: NoteTreeNode[]): boolean =>
    nodes.some((n) => (n.path === s.location.path && (n.kind === "note") === (s.kind === "note")) || walk(n.children ?? []));
  return walk(root.children);
}

const selectionKey = (s: Selection) => `${s.kind}:${rootKey(s.location)}:${s.location.path}`;

function folders(nodes: NoteTreeNode[]): string[] {
  return nodes.flatMap((n) => (n.kind === "directory" ? [n.path, ...folders(n.children ?? [])] : []));
}

export default function NotesPage() {
  const listWidth = useSidebarWidth("tessellar.notes.secondary-nav-width", notesListWidth);
  const client = useTessellarClient();
  const bootstrap = useTessellarBootstrap();
  const writable = isCapabilityAvailable(bootstrap.capabilities.notes.write);
  const projectId = readActiveProjectId();
  const queries = useQueryClient();
  const treeRead = useQuery({ ...notesTreeQuery(client, projectId ?? ""), enabled: Boolean(projectId) });
  const tree = treeRead.data ?? null;
  const loading = treeRead.isFetching;
  const [selection, setSelection] = useState<Selection | null>(null);
  const [expanded, setExpanded] = useState<Set<string>>(() => new Set(["root:project"]));
  // The note shown: the selected one's last answer, or the one before it while that is read.
  const [note, setNote] = useState<NoteDetail | null>(null);
  const { draft: { text }, edit, beginRead } = useDraft({ text: "" });
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [status, setStatus] = useState<string | null>(null);
  const [dialog, setDialog] = useState<"note" | "directory" | null>(null);
  const [preview, setPreview] = useState(false);
  const narrow = useNarrow();
  const header = useRef<HTMLElement>(null);
  const editor = useRef<HTMLTextAreaElement>(null);
  // On a phone the editor grows with its text, so the page scrolls rather than a box inside it.
  useLayoutEffect(() => {
    const area = editor.current;
    if (!area) return;
    area.style.height = "";
    if (narrow) area.style.height = `${Math.max(288, area.scrollHeight + 2)}px`;
  }, [narrow, text, preview, note]);
  const floating = useScrollReveal(header, narrow, 120);
  // On a phone every change of selection starts the page at its top, where the header and chooser are.
  const selected = selection ? selectionKey(selection) : "";
  useEffect(() => {
    if (narrow) scrollPageToTop(header.current);
  }, [narrow, selected]);

  const dirty = note !== null && text !== note.markdown;
  // Another note is on its way: the one still shown is not typed into, or its text would pass to the other.
  const switching = note !== null && !(selection?.kind === "note" && sameRoot(note.location, selection.location) && note.location.path === selection.location.path);

  // Each tree read opens the roots, and the folders down to the selection it was asked for; the selection stays
  // while the tree has it, else the first root is shown.
  const settleTree = (loaded: NotesTree, want?: Selection) => {
    setExpanded((keys) => {
      const next = new Set(keys);
      for (const r of loaded.roots) next.add(rootKey(r));
      const path = want?.location.path.split("/") ?? [];
      for (let i = 1; i < path.length; i += 1) next.add(`node:${path.slice(0, i).join("/")}`);
      return next;
    });
    setSelection((current) => {
      const first = loaded.roots[0];
      const fallback: Selection | null = first ? { kind: "root", location: { scope: first.scope, repositoryId: first.repositoryId, path: "" } } : null;
      const chosen = want ?? current;
      return chosen && exists(loaded, chosen) ? chosen : fallback;
    });
    setError(null);
  };
  useEachAnswer(treeRead, () => (loaded) => settleTree(loaded));
  const treeError = treeRead.error ? message(treeRead.error) : null;
  // After a change made here: the tree as it is now, showing the selection the change asks for.
  const load = async (want?: Selection) => {
    if (!projectId) return;
    try {
      settleTree(await fetchAfterChange(queries, notesTreeQuery(client, projectId)), want);
    } catch (failure) {
      setError(message(failure));
    }
  };

  const noteAt = projectId && selection?.kind === "note" ? selection.location : null;
  const noteOptions = noteQuery(client, projectId ?? "", noteAt ?? { scope: "project", repositoryId: null, path: "" });
  // A note opened again is read again before it can be typed into, as the first time.
  const noteRead = useQuery({ ...noteOptions, enabled: noteAt !== null, gcTime: 0 });
  const noteKey = noteAt ? JSON.stringify(noteOptions.queryKey) : "";
  useEachAnswer(noteRead, () => {
    const fill = beginRead();
    return (detail) => {
      setNote(detail);
      fill({ text: detail.markdown });
    };
  });
  // A root or folder chosen shows no note, so that the next note opened does not show this one while it is read.
  const shownKey = useRef("");
  const leaveNote = useEffectEvent(() => {
    shownKey.current = noteKey;
    if (noteAt) return;
    setNote(null);
    beginRead()({ text: "" });
  });
  useLayoutEffect(() => leaveNote(), [noteKey]);
  const noteError = noteRead.error ? message(noteRead.error) : null;

  const { confirm, dialog: question } = useConfirm();
  const discardAsked = () => !dirty || confirm({ title: "Unsaved note", question: "Discard unsaved note changes?", confirmLabel: "Discard changes" });
  const select = async (next: Selection) => {
    if (!(await discardAsked())) return;
    setSelection(next);
  };
  const toggle = (key: string) =>
    setExpanded((keys) => {
      const next = new Set(keys);
      if (next.has(key)) next.delete(key);
      else next.add(key);
      return next;
    });

  const save = async () => {
    if (!projectId || !note) return;
    setSaving(true);
    const fill = beginRead();
    const target = noteQuery(client, projectId, note.location);
    try {
      // A read of the note under way would answer with the text before the save.
      await queries.cancelQueries({ queryKey: target.queryKey });
      const saved = await client.notes.update(projectId, note.location, text);
      // Unless another note was opened meanwhile.
      if (shownKey.current === JSON.stringify(target.queryKey)) {
        queries.setQueryData(target.queryKey, saved);
        setNote(saved);
        fill({ text: saved.markdown });
      }
      setStatus("Note saved.");
      await load(selection ?? undefined);
    } catch (failure) {
      setError(message(failure));
    } finally {
      setSaving(false);
    }
  };

  const remove = async () => {
    if (!projectId || !selection || selection.kind === "root") return;
    const path = selection.location.path;
    const isNote = selection.kind === "note";
    const asked = isNote
      ? { title: "Delete note", question: `Delete note ${path}?`, confirmLabel: "Delete note" }
      : { title: "Delete directory", question: `Delete directory ${path} and everything under it?`, confirmLabel: "Delete directory" };
    if (!(await confirm(asked))) return;
    try {
      if (isNote) await client.notes.delete(projectId, selection.location);
      else await client.notes.deleteDirectory(projectId, selection.location);
      setStatus(isNote ? `Deleted note ${path}.` : `Deleted directory ${path}.`);
      const parent = path.split("/").slice(0, -1).join("/");
      await load(isNote && parent ? { kind: "directory", location: { ...selection.location, path: parent } } : { kind: "root", location: { ...selection.location, path: "" } });
    } catch (failure) {
      setError(message(failure));
    }
  };

  const relocate = async (copy: boolean) => {
    if (!projectId || !selection || selection.kind === "root") return;
    const source = selection.location;
    const scopeText = window.prompt("Destination scope (project or repository:<repositoryId>)", source.scope === "project" ? "project" : `repository:${source.repositoryId}`);
    if (scopeText === null) return;
    const scope = destinationScope(scopeText, source.repositoryId);
    if (!scope.ok) return setError(scope.error);
    const pathText = window.prompt("Destination path relative to docs/", source.path);
    if (pathText === null) return;
    const path = destinationPath(pathText, source.path);
    if (!path.ok) return setError(path.error);
    const destination: NoteLocation = { scope: scope.scope, repositoryId: scope.repositoryId, path: path.path };
    const isNote = selection.kind === "note";
    try {
      if (isNote) await (copy ? client.notes.copy : client.notes.move)(projectId, source, destination);
      else await (copy ? client.notes.copyDirectory : client.notes.moveDirectory)(projectId, source, destination);
      // A moved note is the one being edited under its new name: it stays open to typing while the tree reloads.
      if (isNote && !copy) {
        setNote((n) => n && { ...n, location: destination });
        setSelection({ kind: "note", location: destination });
      }
      setStatus(`${copy ? "Copied" : "Moved"} ${isNote ? "note" : "directory"} to ${path.path}.`);
      await load({ kind: selection.kind, location: destination });
    } catch (failure) {
      setError(message(failure));
    }
  };

  if (!projectId) {
    return (
      <div className="page">
        <EmptyState icon="notes" title="Notes" text="Select a project to browse project and repository notes." />
      </div>
    );
  }

  const selectedRoot = tree?.roots.find((r) => selection && sameRoot(r, selection.location)) ?? null;
  const title = !selection
    ? "Notes"
    : selection.kind === "note"
      ? selection.location.path.split("/").pop() || "Untitled note"
      : selection.kind === "directory"
        ? selection.location.path.split("/").pop() || "Folder"
        : (selectedRoot?.label ?? "Notes");
  const eyebrow = !selectedRoot ? "Notes" : selectedRoot.scope === "project" ? "Project" : `Repository · ${selectedRoot.repositoryId}`;
  const busy = saving;
  const shownError = error ?? noteError ?? treeError;
  const noSelection = busy || !selection || selection.kind === "root";
  const noteActions = [
    ...(writable
      ? [
          { label: "New note", disabled: busy || !tree?.roots.length, run: () => setDialog("note"), danger: false },
          { label: "New folder", disabled: busy || !tree?.roots.length, run: () => setDialog("directory"), danger: false },
          { label: "Move / rename", disabled: noSelection, run: () => void relocate(false), danger: false },
          { label: "Copy", disabled: noSelection, run: () => void relocate(true), danger: false },
          { label: "Delete", disabled: noSelection, run: () => void remove(), danger: true },
        ]
      : []),
    { label: loading ? "Refreshing…" : "Refresh", disabled: loading, run: () => void load(), danger: false },
  ];
  // The phone's location chooser: every root, folder and note of the tree.
  const locations = (tree?.roots ?? []).flatMap((root) => {
    const at = (kind: Selection["kind"], path: string): Selection => ({ kind, location: { scope: root.scope, repositoryId: root.repositoryId, path } });
    const walk = (nodes: NoteTreeNode[]): { key: string; label: string; selection: Selection }[] =>
      nodes.flatMap((n) => {
        const kind = n.kind === "note" ? "note" : "directory";
        const here = { key: selectionKey(at(kind, n.path)), label: `${root.label} · ${kind === "note" ? "Note" : "Folder"} · ${n.path}`, selection: at(kind, n.path) };
        return [here, ...(n.kind === "directory" ? walk(n.children ?? []) : [])];
      });
    return [{ key: selectionKey(at("root", "")), label: `${root.label} · Root`, selection: at("root", "") }, ...walk(root.children)];
  });

  const actionItems = (close: () => void) =>
    noteActions.map((a) => (
      <button type="button" role="menuitem" key={a.label} className={a.danger ? "danger" : undefined} disabled={a.disabled} onClick={() => { close(); a.run(); }}>{a.label}</button>
    ));
  const kindLabel = !selection ? "Notes" : selection.kind === "note" ? "Note" : selection.kind === "directory" ? "Folder" : "Root";

  const renderNodes = (root: NotesRoot, nodes: NoteTreeNode[]) => (
    <ul className="tree">
      {nodes.map((n) => {
        const key = `node:${n.path}`;
        const open = expanded.has(key);
        const chosen = selection && sameRoot(selection.location, root) && selection.location.path === n.path && (selection.kind === "note") === (n.kind === "note");
        return (
          <li key={n.path}>
            <div className="tree-row">
              {n.kind === "directory" ? (
                <button type="button" className="tree-toggle" aria-label={open ? "Collapse directory" : "Expand directory"} onClick={() => toggle(key)}>
                  {open ? "▾" : "▸"}
                </button>
              ) : (
                <span className="tree-toggle" aria-hidden="true" />
              )}
              <button
                type="button"
                className={chosen ? "tree-item selected" : "tree-item"}
                onClick={() => {
                  if (n.kind === "directory" && !open) toggle(key);
                  void select({ kind: n.kind === "note" ? "note" : "directory", location: { scope: root.scope, repositoryId: root.repositoryId, path: n.path } });
                }}
              >
                <Icon name={n.kind === "directory" ? "folder" : "note"} />
                <span>{n.name}</span>
              </button>
            </div>
            {n.kind === "directory" && open && n.children?.length ? renderNodes(root, n.children) : null}
          </li>
        );
      })}
    </ul>
  );

  return (
    <div className="split-layout resizable-list" style={listWidth.style}>
      <nav className="list-column" aria-label="Notes tree">
        <div className="list-column-header">
          <div>
            <p className="eyebrow">Project notes</p>
            <h2>Notes</h2>
          </div>
        </div>
        {!tree ? <p className="muted">Loading notes…</p> : tree.roots.length === 0 ? <p className="muted">No project selected.</p> : null}
        {tree?.roots.map((root) => {
          const key = rootKey(root);
          const open = expanded.has(key);
          return (
            <div key={key} className="tree-root">
              <div className="tree-row">
                <button type="button" className="tree-toggle" aria-label={open ? "Collapse section" : "Expand section"} onClick={() => toggle(key)}>
                  {open ? "▾" : "▸"}
                </button>
                <button
                  type="button"
                  className={selection?.kind === "root" && sameRoot(selection.location, root) ? "tree-item root selected" : "tree-item root"}
                  onClick={() => {
                    if (!open) toggle(key);
                    void select({ kind: "root", location: { scope: root.scope, repositoryId: root.repositoryId, path: "" } });
                  }}
                >
                  {root.label}
                </button>
              </div>
              {open ? root.children.length ? renderNodes(root, root.children) : <p className="muted small tree-empty">No notes yet under docs/.</p> : null}
            </div>
          );
        })}
        {listWidth.handle}
      </nav>
      <section className="detail-column">
        {narrow ? (
          <div className="floating-header-anchor">
            {floating ? (
              <div className="floating-header note-floating" role="region" aria-label="Floating note header">
                <div className="note-floating-copy">
                  <span className="eyebrow">{kindLabel}</span>
                  <strong>{title}</strong>
                  <span className="note-floating-items">
                    {selection ? <span className="mono">docs/{selection.location.path}</span> : null}
                    {note ? <span>{preview ? "Preview" : "Editing"}</span> : null}
                    {note ? <span className={dirty ? "badge warning" : "badge success"}>{dirty ? "Unsaved" : "Saved"}</span> : null}
                  </span>
                </div>
                <Menu label="Sticky note actions" button="☰" buttonClassName="icon-button subnav-menu-button">
                  {actionItems}
                </Menu>
              </div>
            ) : null}
          </div>
        ) : null}
        <header className="detail-header" ref={header}>
          <div className="stack-tight">
            <p className="eyebrow">{eyebrow}</p>
            <h1>{title}</h1>
            {selection ? <p className="muted mono small">docs/{selection.location.path}</p> : null}
          </div>
          {narrow ? (
            <Menu label="Note actions" button="☰" buttonClassName="icon-button subnav-menu-button">
              {actionItems}
            </Menu>
          ) : (
            <div className="header-actions">
              {noteActions.map((a) => (
                <button type="button" key={a.label} className={a.danger ? "danger" : undefined} disabled={a.disabled} onClick={a.run}>{a.label}</button>
              ))}
            </div>
          )}
        </header>
        {narrow ? (
          <label className="field">
            <span className="field-label">Location</span>
            <select aria-label="Note location" value={selection ? selectionKey(selection) : ""} onChange={(e) => { const chosen = locations.find((l) => l.key === e.target.value); if (chosen) void select(chosen.selection); }}>
              <option value="">{!tree ? "Loading notes…" : locations.length ? "Select note location" : "No notes available"}</option>
              {locations.map((l) => <option key={l.key} value={l.key}>{l.label}</option>)}
            </select>
          </label>
        ) : null}
        {shownError ? <p className="notice notice-danger" role="alert">{shownError}</p> : null}
        {status ? <p className="muted" role="status">{status}</p> : null}
        {note ? (
          <section className="panel stack">
            <div className="list-column-header">
              <span className={dirty ? "badge warning" : "badge success"}>{dirty ? "Unsaved" : "Saved"}</span>
              <div className="toolbar-buttons">
                <button type="button" aria-pressed={preview} onClick={() => setPreview((p) => !p)}>{preview ? "Edit note" : "Show preview"}</button>
                <button type="button" disabled={!dirty || saving || switching} onClick={() => { edit({ text: note.markdown }); setStatus("Reverted unsaved changes."); }}>Revert</button>
                <button type="button" className="primary" disabled={!writable || !dirty || saving || switching} onClick={() => void save()}>{saving ? "Saving…" : "Save"}</button>
              </div>
            </div>
            {preview ? (
              <section className="note-preview" aria-label="Preview">
                {text.trim() ? <Markdown text={text} /> : <p className="muted">Nothing to preview yet.</p>}
              </section>
            ) : (
              <label className="field wide">
                <span className="field-label">Markdown</span>
                <textarea ref={editor} className="note-editor mono" spellCheck={false} readOnly={!writable || switching} rows={18} value={text} onChange={(e) => edit({ text: e.target.value })}
                  onKeyDown={(e) => {
                    // Ctrl+S or ⌘+S saves, as the Save button does, instead of the browser's own page save.
                    if (e.key.toLowerCase() !== "s" || !(e.ctrlKey || e.metaKey) || e.altKey || e.shiftKey) return;
                    e.preventDefault();
                    if (writable && dirty && !saving && !switching) void save();
                  }}
                />
              </label>
            )}
          </section>
        ) : (
          <section className="panel">
            <EmptyState icon="notes" title="No note selected" text="Select a note to edit its markdown content, or use the actions above to create a note or folder." />
          </section>
        )}
      </section>
      {dialog && tree ? (
        <CreateDialog
          kind={dialog}
          roots={tree.roots}
          selection={selection}
          onClose={() => setDialog(null)}
          onCreate={async (root, path) => {
            if (!(await discardAsked())) return null;
            const location: NoteLocation = { scope: root.scope, repositoryId: root.repositoryId, path };
            if (dialog === "note") {
              const present = await client.notes.get(projectId, location);
              if (present.exists) return existingNoteMessage(path);
              await client.notes.update(projectId, location, "");
              setStatus(`Created note ${path}.`);
            } else {
              await client.notes.createDirectory(projectId, location);
              setStatus(`Created directory ${path}.`);
            }
            setDialog(null);
            await load({ kind: dialog === "note" ? "note" : "directory", location });
            return null;
          }}
        />
      ) : null}
      {question}
    </div>
  );
}

function CreateDialog({ kind, roots, selection, onClose, onCreate }: {
  kind: "note" | "directory";
  roots: NotesRoot[];
  selection: Selection | null;
  onClose: () => void;
  onCreate: (root: NotesRoot, path: string) => Promise<string | null>;
}) {
  const startRoot = Math.max(0, roots.findIndex((r) => selection && sameRoot(r, selection.location)));
  const startFolder = !selection || selection.kind === "root" ? "" : selection.kind === "directory" ? selection.location.path : selection.location.path.split("/").slice(0, -1).join("/");
  const [rootIndex, setRootIndex] = useState(startRoot);
  const [folder, setFolder] = useState(startFolder);
  const [name, setName] = useState(kind === "note" ? "new-note.md" : "new-folder");
  const [submitting, setSubmitting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const root = roots[rootIndex];
  const planned = createPath(folder, name, kind);
  const submit = async () => {
    if (!planned.ok) return setError(planned.error);
    setSubmitting(true);
    setError(null);
    try {
      const refused = await onCreate(root, planned.path);
      if (refused) setError(refused);
    } catch (failure) {
      setError(message(failure));
    } finally {
      setSubmitting(false);
    }
  };
  const word = kind === "note" ? "note" : "folder";
  // Escape closes the dialog wherever the focus is (a button that was pressed may have let it go).
  const closeOnEscape = useEffectEvent((e: KeyboardEvent) => {
    if (e.key !== "Escape" || submitting) return;
    e.preventDefault();
    onClose();
  });
  useEffect(() => {
    const listener = (e: KeyboardEvent) => closeOnEscape(e);
    window.addEventListener("keydown", listener);
    return () => window.removeEventListener("keydown", listener);
  }, []);
  return (
    <div className="dialog-backdrop" onClick={() => !submitting && onClose()}>
      <div
        className="dialog"
        role="dialog"
        aria-modal="true"
        aria-label={`Create ${word}`}
        onClick={(e) => e.stopPropagation()}
      >
        <p className="eyebrow">Notes</p>
        <h2>Create {word}</h2>
        <p className="supporting">Choose the destination under a project or repository docs/ tree, then enter a note or folder name.</p>
        <label className="field">
          <span className="field-label">Root</span>
          <select value={rootIndex} onChange={(e) => { setRootIndex(Number(e.target.value)); setFolder(""); }}>
            {roots.map((r, i) => <option key={rootKey(r)} value={i}>{r.label}</option>)}
          </select>
        </label>
        <label className="field">
          <span className="field-label">Folder under docs/</span>
          <input list="note-folders" placeholder="(root)" value={folder} onChange={(e) => setFolder(e.target.value)} />
          <datalist id="note-folders">{folders(root?.children ?? []).sort().map((f) => <option key={f} value={f} />)}</datalist>
          <span className="muted">Leave blank to create directly under docs/. Suggestions come from the current notes tree.</span>
        </label>
        <label className="field">
          <span className="field-label">{kind === "note" ? "Note name" : "Folder name"}</span>
          <input autoFocus value={name} onChange={(e) => setName(e.target.value)} />
        </label>
        <p className="small">
          <span className="field-label">Will create</span>{" "}
          {planned.ok ? `${root?.label} · docs/${planned.path}` : "Enter a valid destination."}
        </p>
        {error ? <p className="notice notice-danger" role="alert">{error}</p> : null}
        <div className="dialog-actions">
          <button type="button" disabled={submitting} onClick={onClose}>Cancel</button>
          <button type="button" className="primary" disabled={submitting} onClick={() => void submit()}>
            {submitting ? (kind === "note" ? "Creating note…" : "Creating folder…") : kind === "note" ? "Create note" : "Create folder"}
          </button>
        </div>
      </div>
    </div>
  );
}
