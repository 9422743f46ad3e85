// The transcript as a live log that stays at its end while followed. A long session draws only the entries near the
// view; entries drawn once keep their measured height, so the spacers standing in for the rest keep the scroll range.
import { memo, useCallback, useLayoutEffect, useMemo, useRef, useState } from "react";
import type { SessionEvent } from "./sessionStream";
import { TranscriptEntryCard } from "./TranscriptEntryCard";
import { entryHeights, entryKeys, transcriptWindow } from "./transcriptWindow";

// How close to the end (pixels) counts as being at the end.
const lockDistance = 24;

export const TranscriptList = memo(function TranscriptList({ events, className, follow, resetKey, stick = false }: {
  events: readonly SessionEvent[];
  className: string;
  // Keep the latest entry in view while the user has not scrolled away from the end.
  follow: boolean;
  // Another transcript on screen: jump to its end.
  resetKey: string | null;
  // Jump to the end on every change of the events, even after the user scrolled away.
  stick?: boolean;
}) {
  const list = useRef<HTMLOListElement>(null);
  const locked = useRef(true);
  const measured = useRef(new Map<string, number>());
  const gap = useRef(0);
  const [view, setView] = useState({ top: 0, height: 600 });
  const [, setMeasures] = useState(0);
  const keys = useMemo(() => entryKeys(events), [events]);
  // Unfolded system entries by id: a card leaving the window forgets its own state, the list does not.
  const [unfolded, setUnfolded] = useState<ReadonlySet<string>>(() => new Set());
  const toggle = useCallback((id: string, open: boolean) => {
    setUnfolded((before) => {
      const next = new Set(before);
      if (open) next.add(id);
      else next.delete(id);
      return next;
    });
  }, []);

  const observer = useRef<ResizeObserver | null>(null);
  const observe = useCallback((el: HTMLLIElement | null) => {
    if (!el || typeof ResizeObserver === "undefined") return;
    observer.current ??= new ResizeObserver((entries) => {
      let changed = false;
      for (const entry of entries) {
        const key = (entry.target as HTMLElement).dataset.key;
        if (!key) continue;
        const slot = (entry.borderBoxSize?.[0]?.blockSize ?? entry.target.getBoundingClientRect().height) + gap.current;
        if (Math.abs((measured.current.get(key) ?? -1) - slot) > 0.5) {
          measured.current.set(key, slot);
          changed = true;
        }
      }
      if (changed) setMeasures((n) => n + 1);
    });
    observer.current.observe(el);
    return () => observer.current?.unobserve(el);
  }, []);

  useLayoutEffect(() => {
    const el = list.current;
    if (!el) return;
    gap.current = parseFloat(getComputedStyle(el).rowGap) || 0;
    const resized = () => {
      setView({ top: el.scrollTop, height: el.clientHeight });
      locked.current = el.scrollHeight - el.scrollTop - el.clientHeight <= lockDistance || locked.current;
    };
    resized();
    if (typeof ResizeObserver === "undefined") return;
    const box = new ResizeObserver(resized);
    box.observe(el);
    return () => {
      box.disconnect();
      observer.current?.disconnect();
      observer.current = null;
    };
  }, []);

  useLayoutEffect(() => {
    locked.current = true;
    measured.current = new Map();
    setUnfolded(new Set());
  }, [resetKey]);
  useLayoutEffect(() => {
    if (follow) locked.current = true;
  }, [follow]);
  // The transcript scrolls itself: moving an entry into view would also move the page around it.
  useLayoutEffect(() => {
    const el = list.current;
    if (el && ((follow && locked.current) || stick)) el.scrollTop = el.scrollHeight;
  });

  const onScroll = () => {
    const el = list.current;
    if (!el) return;
    locked.current = el.scrollHeight - el.scrollTop - el.clientHeight <= lockDistance;
    setView({ top: el.scrollTop, height: el.clientHeight });
  };

  const win = transcriptWindow(entryHeights(keys, measured.current), view.top, view.height, (follow && locked.current) || stick);
  return (
    <ol className={className} ref={list} aria-label="Transcript" role="log" aria-live="polite" onScroll={onScroll}>
      {win.first > 0 ? <li aria-hidden="true" className="transcript-spacer" style={{ height: Math.max(0, win.before - gap.current) }} /> : null}
      {keys.slice(win.first, win.last).map((key, i) => (
        <TranscriptEntryCard key={key} event={events[win.first + i]} measureKey={key} measureRef={observe} expanded={unfolded.has(events[win.first + i].id)} onToggle={toggle} />
      ))}
      {win.last < keys.length ? <li aria-hidden="true" className="transcript-spacer" style={{ height: Math.max(0, win.after - gap.current) }} /> : null}
    </ol>
  );
});
