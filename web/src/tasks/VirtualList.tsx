// A list that draws only the rows in view (plus a margin), for lanes and tables that can hold thousands of tasks.
// Rows have one fixed height, so the scroll range is known without measuring.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";

export function visibleRange(count: number, rowHeight: number, scrollTop: number, viewport: number, overscan = 4) {
  const first = Math.max(0, Math.floor(scrollTop / rowHeight) - overscan);
  const last = Math.min(count, Math.ceil((scrollTop + viewport) / rowHeight) + overscan);
  return { first, last };
}

export type RowRange = { first: number; last: number };

// The rows to draw for a scroll offset. The drawn range stays while it still covers the view with a quarter of its
// margin to spare, and is then drawn again reaching `overscan` rows past the view on each side: a step of the
// range changes several rows at once, every few rows scrolled, rather than one row at nearly every frame (each
// change of a list's rows costs the browser a raster of the area around the list, however few rows change).
export function followRange(drawn: RowRange, count: number, rowHeight: number, scrollTop: number, viewport: number, overscan: number): RowRange {
  const view = visibleRange(count, rowHeight, scrollTop, viewport, 0);
  const spare = Math.max(1, Math.ceil(overscan / 4));
  const covers = drawn.last <= count && drawn.first <= Math.max(0, view.first - spare) && drawn.last >= Math.min(count, view.last + spare);
  return covers ? drawn : visibleRange(count, rowHeight, scrollTop, viewport, overscan);
}

const nothingDrawn: RowRange = { first: 0, last: 0 };

// Scroll offsets of keyed lists, so that a lane shows the same cards when the board is drawn again.
const remembered = new Map<string, number>();

export function VirtualList<T>({ items, rowHeight, maxHeight, render, className = "", label, memoryKey, overscan = 4 }: {
  items: readonly T[];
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
  const start = memoryKey ? remembered.get(memoryKey) ?? 0 : 0;
  // Only the drawn range is state: scrolling inside it draws nothing, and a step past it draws the rows that enter.
  const [range, setRange] = useState(() => followRange(nothingDrawn, items.length, rowHeight, start, maxHeight, overscan));
  const follow = (top: number) => {
    setRange((r) => {
      const next = followRange(r, items.length, rowHeight, top, maxHeight, overscan);
      return r.first === next.first && r.last === next.last ? r : next;
    });
  };
  useLayoutEffect(() => {
    if (ref.current && start) ref.current.scrollTop = start;
  }, []);
  const height = Math.min(maxHeight, items.length * rowHeight);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    if (el.scrollTop > items.length * rowHeight) el.scrollTop = 0;
    follow(el.scrollTop);
  }, [items.length, rowHeight, maxHeight, overscan]);
  const first = Math.min(range.first, items.length);
  const last = Math.min(range.last, items.length);
  const rows: ReactNode[] = [];
  for (let i = first; i < last; i += 1) {
    rows.push(
      <div role="listitem" key={i} className="virtual-row" style={{ position: "absolute", top: i * rowHeight, left: 0, right: 0, height: rowHeight }}>
        {render(items[i], i)}
      </div>,
    );
  }
  return (
    <div ref={ref} className={`virtual-list ${className}`} style={{ height }} onScroll={(e) => {
        const top = e.currentTarget.scrollTop;
        if (memoryKey) remembered.set(memoryKey, top);
        follow(top);
      }} role="list" aria-label={label}>
      <div style={{ height: items.length * rowHeight, position: "relative" }}>{rows}</div>
    </div>
  );
}

// A grid of fixed-size cards drawn through a virtual list of rows; the column count follows the grid's width.
export function VirtualGrid<T>({ items, minWidth, rowHeight, gap, maxRows, render, label, memoryKey }: {
  items: readonly T[];
  minWidth: number;
  rowHeight: number;
  gap: number;
  maxRows: number;
  render: (item: T) => ReactNode;
  label?: string;
  memoryKey?: string;
}) {
  const box = useRef<HTMLDivElement>(null);
  const [columns, setColumns] = useState(1);
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const measure = () => setColumns(Math.max(1, Math.floor((el.clientWidth + gap) / (minWidth + gap))));
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, [minWidth, gap]);
  const rows: T[][] = [];
  for (let i = 0; i < items.length; i += columns) rows.push(items.slice(i, i + columns));
  return (
    <div ref={box} className="virtual-grid">
      <VirtualList
        items={rows}
        rowHeight={rowHeight + gap}
        maxHeight={(rowHeight + gap) * maxRows}
        label={label}
        memoryKey={memoryKey}
        render={(row) => (
          <div className="virtual-grid-row" style={{ gridTemplateColumns: `repeat(${columns}, minmax(0, 1fr))`, gap, height: rowHeight }}>
            {row.map((item, i) => <div key={i}>{render(item)}</div>)}
          </div>
        )}
      />
    </div>
  );
}
