// A list that draws only the rows in view (plus a margin), for lanes and tables that can hold thousands of tasks.
// Rows have one fixed height, so the scroll range is known without measuring.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";

export function visibleRange(count: number, rowHeight: number, scrollTop: number, viewport: number, overscan = 4) {
  const first = Math.max(0, Math.floor(scrollTop / rowHeight) - overscan);
  const last = Math.min(count, Math.ceil((scrollTop + viewport) / rowHeight) + overscan);
  return { first, last };
}

// Scroll offsets of keyed lists, so that a lane shows the same cards when the board is drawn again.
const remembered = new Map<string, number>();

export function VirtualList<T>({ items, rowHeight, maxHeight, render, className = "", label, memoryKey }: {
  items: readonly T[];
  rowHeight: number;
  maxHeight: number;
  render: (item: T, index: number) => ReactNode;
  className?: string;
  label?: string;
  memoryKey?: string;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(() => (memoryKey ? remembered.get(memoryKey) ?? 0 : 0));
  useLayoutEffect(() => {
    if (ref.current && scrollTop) ref.current.scrollTop = scrollTop;
  }, []);
  const height = Math.min(maxHeight, items.length * rowHeight);
  useEffect(() => {
    if (ref.current && ref.current.scrollTop > items.length * rowHeight) ref.current.scrollTop = 0;
  }, [items.length, rowHeight]);
  const { first, last } = visibleRange(items.length, rowHeight, scrollTop, maxHeight);
  return (
    <div ref={ref} className={`virtual-list ${className}`} style={{ height }} onScroll={(e) => {
        const top = e.currentTarget.scrollTop;
        if (memoryKey) remembered.set(memoryKey, top);
        setScrollTop(top);
      }} role="list" aria-label={label}>
      <div style={{ height: items.length * rowHeight, position: "relative" }}>
        {items.slice(first, last).map((item, i) => (
          <div role="listitem" key={first + i} className="virtual-row" style={{ position: "absolute", top: (first + i) * rowHeight, left: 0, right: 0, height: rowHeight }}>
            {render(item, first + i)}
          </div>
        ))}
      </div>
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
