// A list that draws only the rows in view (plus a margin), for lanes and tables that can hold thousands of tasks.
// Rows have one fixed height, so the scroll range is known without measuring.
import { useEffect, useRef, useState, type ReactNode } from "react";

export function visibleRange(count: number, rowHeight: number, scrollTop: number, viewport: number, overscan = 4) {
  const first = Math.max(0, Math.floor(scrollTop / rowHeight) - overscan);
  const last = Math.min(count, Math.ceil((scrollTop + viewport) / rowHeight) + overscan);
  return { first, last };
}

export function VirtualList<T>({ items, rowHeight, maxHeight, render, className = "", label }: {
  items: readonly T[];
  rowHeight: number;
  maxHeight: number;
  render: (item: T, index: number) => ReactNode;
  className?: string;
  label?: string;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const height = Math.min(maxHeight, items.length * rowHeight);
  useEffect(() => {
    if (ref.current && ref.current.scrollTop > items.length * rowHeight) ref.current.scrollTop = 0;
  }, [items.length, rowHeight]);
  const { first, last } = visibleRange(items.length, rowHeight, scrollTop, maxHeight);
  return (
    <div ref={ref} className={`virtual-list ${className}`} style={{ height }} onScroll={(e) => setScrollTop(e.currentTarget.scrollTop)} role="list" aria-label={label}>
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
