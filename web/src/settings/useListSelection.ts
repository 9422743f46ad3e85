import { useCallback, useRef, useState } from "react";
import { useEachAnswer } from "../client/useEachAnswer";

// The record a settings panel shows from its list, or the new one the user started. A list read answers which record
// to show only when nothing was chosen since it began: a record the user chose (or a link opened) meanwhile stays
// while it is listed, and a new record stays open. Otherwise the read's preferred record wins when listed, then the
// one shown, then the first.
export function useListSelection(initial: string | null | (() => string | null) = null) {
  // While a new record is open, `id` keeps the record shown before it, for a panel that goes back to it.
  const [choice, setChoice] = useState(() => ({ id: typeof initial === "function" ? initial() : initial, creating: false }));
  const choices = useRef(0);
  const choose = useCallback((id: string | null) => {
    choices.current += 1;
    setChoice({ id, creating: false });
  }, []);
  const startNew = useCallback(() => {
    choices.current += 1;
    setChoice((c) => ({ id: c.id, creating: true }));
  }, []);
  const leaveNew = useCallback(() => {
    choices.current += 1;
    setChoice((c) => (c.creating ? { id: c.id, creating: false } : c));
  }, []);
  // Called as a list read begins; what it returns takes the list when it comes in.
  const beginRead = useCallback(() => {
    const began = choices.current;
    return (listed: readonly { id: string }[], prefer?: string | null) => {
      const overtaken = choices.current !== began;
      const has = (id: string | null | undefined) => id != null && listed.some((item) => item.id === id);
      setChoice((c) => {
        if (!overtaken && has(prefer)) return { id: prefer!, creating: false };
        return has(c.id) ? c : { id: listed[0]?.id ?? null, creating: c.creating };
      });
    };
  }, []);
  return { selectedId: choice.creating ? null : choice.id, creating: choice.creating, choose, startNew, leaveNew, beginRead };
}

// The same over a list query: each answer settles the selection as a list read does.
export function useQuerySelection(read: { data: readonly { id: string }[] | undefined; isFetching: boolean }, initial: string | null | (() => string | null) = null) {
  const selection = useListSelection(initial);
  useEachAnswer(read, selection.beginRead);
  return selection;
}
