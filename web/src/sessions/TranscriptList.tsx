// The transcript as a live log that stays at its end while followed. A long session draws only the entries near the
// view; entries drawn once keep their measured height, so the spacers standing in for the rest keep the scroll range.
import { memo, useCallback, useLayoutEffect, useMemo, useRef, useState } from "react";
import { measureElement, useVirtualizer, type Range, type Virtualizer } from "@tanstack/react-virtual";
import type { SessionEvent } from "./sessionStream";
import { TranscriptEntryCard } from "./TranscriptEntryCard";
import { entryKeys, transcriptWindow, transcriptWindowing } from "./transcriptWindow";

// How close to the end (pixels) counts as being at the end.
const lockDistance = 24;

const neverShift = () => false;

// Where a followed view was last put at its end: the scroll offset, and the last entry with its place in the view.
interface Pin {
  top: number;
  entry: Element | null;
  at: number;
}

const placeIn = (list: Element, entry: Element) => entry.getBoundingClientRect().top - list.getBoundingClientRect().top;

function pinOf(list: HTMLElement): Pin {
  const entry = list.lastElementChild;
  return { top: list.scrollTop, entry, at: entry ? placeIn(list, entry) : 0 };
}

// Whether the view was scrolled up since it was pinned, before the scroll's event has arrived (it comes with the
// next frame, and a render may come first). A scroll moves both the offset and the entries in the view; entries
// that grow or shrink, and the browser holding the view in place meanwhile, move at most one of them.
function scrolledUp(list: HTMLElement, pin: Pin | null): boolean {
  if (!pin?.entry || pin.entry.parentElement !== list) return false;
  const fromEnd = list.scrollHeight - list.scrollTop - list.clientHeight;
  return fromEnd > lockDistance && list.scrollTop < pin.top - lockDistance && placeIn(list, pin.entry) > pin.at + lockDistance;
}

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
  // Whether the view is locked to its end: the ref for what runs between renders, the state for choosing the window.
  const locked = useRef(true);
  const [lockedToEnd, setLockedToEnd] = useState(true);
  const lock = useCallback((value: boolean) => {
    locked.current = value;
    setLockedToEnd(value);
  }, []);
  const pinned = useRef<Pin | null>(null);
  const [gap, setGap] = useState(0);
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

  // Entries never drawn stand in at the mean height of those measured.
  const measured = useRef({ sizes: new Map<string, number>(), sum: 0 });
  const keyList = useRef(keys);
  keyList.current = keys;
  const measure = useCallback((el: HTMLLIElement, entry: ResizeObserverEntry | undefined, instance: Virtualizer<HTMLOListElement, HTMLLIElement>) => {
    const size = measureElement(el, entry, instance);
    const key = keyList.current[Number(el.dataset.index)];
    if (key !== undefined) {
      const m = measured.current;
      m.sum += size - (m.sizes.get(key) ?? 0);
      m.sizes.set(key, size);
    }
    return size;
  }, []);
  const estimate = useCallback(() => {
    const m = measured.current;
    return m.sizes.size ? m.sum / m.sizes.size : transcriptWindowing.estimate;
  }, []);
  const itemKey = useCallback((i: number) => keys[i], [keys]);

  const flags = useRef({ follow, stick });
  flags.current = { follow, stick };
  // Whether the view is kept at its end now: followed and not scrolled away, or stuck there.
  const keptAtEnd = useCallback(() => (flags.current.follow && locked.current) || flags.current.stick, []);
  const instance = useRef<Virtualizer<HTMLOListElement, HTMLLIElement> | null>(null);
  // The drawn entries: all of a short session, else those near the view, or the end while the end is followed.
  // The virtualizer chooses them again only when its range of entries in view or this function changes. It can hear
  // of a scroll before the list does (its end-of-scroll check reads the offset) and choose them while the view still
  // counts as at its end; the scroll event then changes nothing for it, and the view would stay on a spacer. So each
  // turn of the lock makes a new function.
  const extract = useCallback((range: Range) => {
    const v = instance.current;
    const heights = (v?.measurementsCache ?? []).slice(0, range.count).map((item) => item.size + (v?.options.gap ?? 0));
    if (heights.length < range.count) return Array.from({ length: range.count }, (_, i) => i);
    const win = transcriptWindow(heights, v?.scrollOffset ?? 0, v?.scrollRect?.height ?? 600, (follow && lockedToEnd) || stick);
    return Array.from({ length: win.last - win.first }, (_, i) => win.first + i);
  }, [follow, stick, lockedToEnd]);

  const virtual = useVirtualizer<HTMLOListElement, HTMLLIElement>({
    count: keys.length,
    getScrollElement: () => list.current,
    getItemKey: itemKey,
    estimateSize: estimate,
    measureElement: measure,
    rangeExtractor: extract,
    gap,
    initialRect: { width: 0, height: 600 },
    useFlushSync: false,
  });
  instance.current = virtual;
  // A view that follows its end is put there after every render. The virtualizer's own shift of the view for an entry
  // measured above it would then move the view up from the end, which reads as the user scrolling away: while the
  // end is followed it makes none; otherwise it keeps its own rule for holding the view in place.
  const hooked = useRef<Virtualizer<HTMLOListElement, HTMLLIElement> | null>(null);
  if (hooked.current !== virtual) {
    hooked.current = virtual;
    Object.defineProperty(virtual, "shouldAdjustScrollPositionOnItemSizeChange", {
      configurable: true,
      get: () => (keptAtEnd() ? neverShift : undefined),
    });
  }

  useLayoutEffect(() => {
    const el = list.current;
    if (el) setGap(parseFloat(getComputedStyle(el).rowGap) || 0);
  }, []);

  useLayoutEffect(() => {
    lock(true);
    pinned.current = null;
    measured.current = { sizes: new Map(), sum: 0 };
    setUnfolded(new Set());
  }, [resetKey, lock]);
  useLayoutEffect(() => {
    if (follow) lock(true);
  }, [follow, lock]);
  // The transcript scrolls itself: moving an entry into view would also move the page around it.
  useLayoutEffect(() => {
    const el = list.current;
    if (!el) return;
    if (follow && locked.current && !stick && scrolledUp(el, pinned.current)) lock(false);
    if (keptAtEnd()) {
      el.scrollTop = el.scrollHeight;
      pinned.current = pinOf(el);
    } else {
      pinned.current = null;
    }
  });

  const onScroll = () => {
    const el = list.current;
    if (!el) return;
    lock(el.scrollHeight - el.scrollTop - el.clientHeight <= lockDistance);
  };

  const shown = virtual.getVirtualItems();
  const total = virtual.getTotalSize();
  const first = shown[0];
  const last = shown[shown.length - 1];
  const before = first ? first.start : 0;
  const after = last ? total - last.end : 0;
  return (
    <ol className={className} ref={list} aria-label="Transcript" role="log" aria-live="polite" onScroll={onScroll}>
      {first && first.index > 0 ? <li aria-hidden="true" className="transcript-spacer" style={{ height: Math.max(0, before - gap) }} /> : null}
      {shown.map((item) => (
        <TranscriptEntryCard key={item.key} event={events[item.index]} measureKey={keys[item.index]} measureIndex={item.index} measureRef={virtual.measureElement} expanded={unfolded.has(events[item.index].id)} onToggle={toggle} />
      ))}
      {last && last.index < keys.length - 1 ? <li aria-hidden="true" className="transcript-spacer" style={{ height: Math.max(0, after - gap) }} /> : null}
    </ol>
  );
});
