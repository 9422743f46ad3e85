// A list that draws only the rows in view (plus a margin), for lanes and tables that can hold thousands of tasks.
// Rows have one fixed height, so the scroll range is known without measuring.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type Key, type ReactNode, type RefObject } from "react";
import { useVirtualizer, type Range } from "@tanstack/react-virtual";
import { pageScroller } from "./scrollRestore";
// The list scrolls by its own style, wherever it is used.
import "../styles/tasks.css";

export function visibleRange(count: number, rowHeight: number, scrollTop: number, viewport: number, overscan = 4) {
  const first = Math.max(0, Math.floor(scrollTop / rowHeight) - overscan);
  const last = Math.min(count, Math.ceil((scrollTop + viewport) / rowHeight) + overscan);
  return { first, last };
}

export type RowRange = { first: number; last: number };

// The rows to draw for the rows in view. The drawn range stays while it still covers the view with a quarter of its
// margin to spare, and is then drawn again reaching `overscan` rows past the view on each side: a step of the
// range changes several rows at once, every few rows scrolled, rather than one row at nearly every frame (each
// change of a list's rows costs the browser a raster of the area around the list, however few rows change).
export function followRows(drawn: RowRange, view: RowRange, count: number, overscan: number): RowRange {
  const spare = Math.max(1, Math.ceil(overscan / 4));
  const covers = drawn.last <= count && drawn.first <= Math.max(0, view.first - spare) && drawn.last >= Math.min(count, view.last + spare);
  return covers ? drawn : { first: Math.max(0, view.first - overscan), last: Math.min(count, view.last + overscan) };
}

// The same for a scroll offset.
export function followRange(drawn: RowRange, count: number, rowHeight: number, scrollTop: number, viewport: number, overscan: number): RowRange {
  return followRows(drawn, visibleRange(count, rowHeight, scrollTop, viewport, 0), count, overscan);
}

// How far the page takes a wheel step over a list before the list does: the page scrolls until the list is wholly in
// view in that direction (a list taller than the page's view: until its edge ahead is), and again once the list has
// reached its end, so that a lane as tall as the window never holds the wheel while the board around it waits.
export function pageShare(delta: number, list: { top: number; bottom: number; canScroll: boolean }, page: { top: number; bottom: number; room: number }) {
  const unseen = delta > 0 ? list.bottom - page.bottom : page.top - list.top;
  if (page.room <= 0) return 0;
  if (!list.canScroll) return Math.min(Math.abs(delta), page.room);
  return unseen > 1 ? Math.min(Math.abs(delta), unseen, page.room) : 0;
}

const wheelPixels = (e: WheelEvent, page: HTMLElement) => e.deltaY * (e.deltaMode === 1 ? 16 : e.deltaMode === 2 ? page.clientHeight : 1);

function useWheelForPage(ref: RefObject<HTMLDivElement | null>) {
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const onWheel = (e: WheelEvent) => {
      if (e.ctrlKey || !e.deltaY || Math.abs(e.deltaX) > Math.abs(e.deltaY)) return;
      const page = pageScroller(el);
      if (!page) return;
      const delta = wheelPixels(e, page);
      const own = el.getBoundingClientRect();
      const view = page.getBoundingClientRect();
      const down = delta > 0;
      const canScroll = down ? el.scrollTop + el.clientHeight < el.scrollHeight - 1 : el.scrollTop > 0;
      const room = down ? page.scrollHeight - page.clientHeight - page.scrollTop : page.scrollTop;
      const share = pageShare(delta, { top: own.top, bottom: own.bottom, canScroll }, { top: view.top, bottom: view.bottom, room });
      if (!share) return;
      e.preventDefault();
      page.scrollBy({ top: down ? share : -share });
    };
    el.addEventListener("wheel", onWheel, { passive: false });
    return () => el.removeEventListener("wheel", onWheel);
  }, [ref]);
}

// Scroll offsets of keyed lists, so that a lane shows the same cards when the board is drawn again.
const remembered = new Map<string, number>();

export function VirtualList<T>({ items, itemKey, rowHeight, maxHeight, render, className = "", label, memoryKey, overscan = 4 }: {
  items: readonly T[];
  // A row keeps its element while its item stays in the list, wherever the item moves to.
  itemKey: (item: T) => Key;
  rowHeight: number;
  maxHeight: number;
  render: (item: T, index: number) => ReactNode;
  className?: string;
  label?: string;
  memoryKey?: string;
  // Rows drawn beyond the view on each side.
  overscan?: number;
}) {
  const ref = useRef<HTMLDivElement>(null);
  useWheelForPage(ref);
  const [start] = useState(() => (memoryKey ? remembered.get(memoryKey) ?? 0 : 0));
  // The drawn range only steps when the view nears its edge; scrolling inside it draws nothing new.
  const drawn = useRef<RowRange>({ first: 0, last: 0 });
  const extract = useCallback(
    (range: Range) => {
      drawn.current = followRows(drawn.current, { first: range.startIndex, last: range.endIndex + 1 }, range.count, overscan);
      const rows: number[] = [];
      for (let i = drawn.current.first; i < drawn.current.last; i += 1) rows.push(i);
      return rows;
    },
    [overscan],
  );
  const virtual = useVirtualizer({
    count: items.length,
    getScrollElement: () => ref.current,
    estimateSize: () => rowHeight,
    initialOffset: start,
    initialRect: { width: 0, height: maxHeight },
    rangeExtractor: extract,
    useFlushSync: false,
  });
  // A new row height moves every row.
  const measuredHeight = useRef(rowHeight);
  useLayoutEffect(() => {
    if (measuredHeight.current === rowHeight) return;
    measuredHeight.current = rowHeight;
    virtual.measure();
  }, [virtual, rowHeight]);
  const shown = virtual.getVirtualItems();
  const first = shown[0]?.index ?? 0;
  const last = first + shown.length;
  // The rows are drawn again only when the range steps or the items change, not at every scroll.
  const rows = useMemo(() => {
    const out: ReactNode[] = [];
    for (let i = first; i < last; i += 1) {
      out.push(
        <div role="listitem" key={itemKey(items[i])} className="virtual-row" style={{ position: "absolute", top: i * rowHeight, left: 0, right: 0, height: rowHeight }}>
          {render(items[i], i)}
        </div>,
      );
    }
    return out;
  }, [first, last, items, itemKey, rowHeight, render]);
  const height = Math.min(maxHeight, items.length * rowHeight);
  return (
    <div ref={ref} className={`virtual-list ${className}`} style={{ height }} onScroll={(e) => {
        if (memoryKey) remembered.set(memoryKey, e.currentTarget.scrollTop);
      }} role="list" aria-label={label}>
      <div style={{ height: items.length * rowHeight, position: "relative" }}>{rows}</div>
    </div>
  );
}
