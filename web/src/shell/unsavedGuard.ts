// The edits not saved yet of the editors on screen: the shell asks before any of its own navigation (a page, a
// settings section, a project, a step back in history) takes one away, as the browser asks before a reload does.
import { useEffect, useRef } from "react";
import { useLeaveWarning } from "./leaveWarning";

export interface UnsavedEdit {
  // What the question names, such as "the project Tessellar".
  what: string;
}

const held = new Set<{ current: UnsavedEdit }>();

// Registers the editor's unsaved edit while `unsaved` holds (and asks before a reload, too). The returned release
// lets go of it at once, for a navigation the editor makes itself right after a save.
export function useUnsavedGuard(unsaved: boolean, what: string): () => void {
  useLeaveWarning(unsaved);
  const entry = useRef<UnsavedEdit>({ what });
  useEffect(() => {
    entry.current = { what };
  });
  useEffect(() => {
    if (!unsaved) return;
    held.add(entry);
    return () => {
      held.delete(entry);
    };
  }, [unsaved]);
  return () => {
    held.delete(entry);
  };
}

export function unsavedEdits(): UnsavedEdit[] {
  return [...held].map((e) => e.current);
}

// The question the shell asks, or null when nothing would be lost.
export function leaveQuestion(): { title: string; question: string; detail: string; confirmLabel: string } | null {
  const edits = unsavedEdits();
  if (!edits.length) return null;
  const names = edits.map((e) => e.what);
  return {
    title: "Unsaved changes",
    question: `Discard the changes to ${names.join(" and ")}?`,
    detail: "They have not been saved. Cancel to stay and save them.",
    confirmLabel: "Discard changes",
  };
}
