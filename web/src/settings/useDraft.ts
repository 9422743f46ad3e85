import { useCallback, useRef, useState } from "react";
import { useEachAnswer } from "../client/useEachAnswer";

// A form filled from reads of its record. A read's answer fills the fields the user has not changed since the read
// began: what was typed while the first load, a refresh or a save was on its way stays.
export function useDraft<T extends object>(initial: T) {
  const [draft, setDraft] = useState(initial);
  const clock = useRef(0);
  const editedAt = useRef(new Map<keyof T, number>());
  const edit = useCallback((patch: Partial<T>) => {
    clock.current += 1;
    for (const key of Object.keys(patch) as (keyof T)[]) editedAt.current.set(key, clock.current);
    setDraft((d) => ({ ...d, ...patch }));
  }, []);
  // Called as a read begins; what it returns takes the record when it comes in.
  const beginRead = useCallback(() => {
    const began = clock.current;
    return (loaded: T) => {
      const kept = [...editedAt.current].filter(([, at]) => at > began).map(([key]) => key);
      setDraft((d) => {
        const next = { ...loaded };
        for (const key of kept) next[key] = d[key];
        return next;
      });
    };
  }, []);
  return { draft, edit, beginRead };
}

// A form filled from a query: each answer fills the fields the user has not changed since its read began.
export function useQueryDraft<T extends object, D>(read: { data: D | undefined; isFetching: boolean }, toDraft: (data: D) => T, initial: T) {
  const form = useDraft(initial);
  useEachAnswer(read, () => {
    const fill = form.beginRead();
    return (data) => fill(toDraft(data));
  });
  return form;
}
