// The numbered lines of a file, drawn only where the viewer shows them: a file of tens of thousands of lines opens
// and scrolls as quickly as a short one. Every line keeps its comment button once it scrolls into view.
import { memo, useLayoutEffect, useMemo, useRef, useState, type RefObject } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { Icon } from "../shell/icons";
import { estimateLineHeight } from "./lineWindow";

// Lines drawn beyond the view on each side (about 400 pixels of unwrapped lines).
const overscan = 20;
const fallbackRow = 20;
const gutter = 88;
// What a reader moves the lines with.
const handKinds = ["pointerdown", "wheel", "touchstart", "keydown"] as const;

interface Props {
  lines: readonly string[];
  counts: ReadonlyMap<number, number>;
  wrap: boolean;
  body: RefObject<HTMLDivElement | null>;
  // Bumped by "Bottom": the view goes to the end and stays there while the last lines settle.
  bottom: number;
  onLine: (line: number, button: HTMLElement) => void;
}

const Line = memo(function Line({ n, text, count, onLine, measure }: {
  n: number;
  text: string;
  count: number;
  onLine: Props["onLine"];
  measure: (el: HTMLLIElement | null) => void;
}) {
  return (
    <li ref={measure} data-index={n - 1} data-line={n} className={count ? "commented" : ""}>
      <button
        type="button"
        className="line-comment"
        aria-label={count ? `Show comments on line ${n}` : `Comment on line ${n}`}
        onClick={(e) => onLine(n, e.currentTarget)}
      >
        <Icon name="chat" />{count ? <span className="line-comment-count">{count}</span> : null}
      </button>
      <span className="line-number" aria-hidden="true">{n}</span>
      <code className="line-text">{text || "\u00a0"}</code>
    </li>
  );
});

export function WindowedLines({ lines, counts, wrap, body, bottom, onLine }: Props) {
  const list = useRef<HTMLOListElement>(null);
  // Row height and characters per wrapped row, measured from the drawn lines; the estimates follow them.
  const [metrics, setMetrics] = useState<{ row: number; perRow: number | null; width: number }>({ row: fallbackRow, perRow: null, width: 0 });
  const toBottom = useRef(0);
  const longest = useMemo(() => lines.reduce((most, line) => Math.max(most, line.length), 0), [lines]);

  const virtual = useVirtualizer({
    count: lines.length,
    getScrollElement: () => body.current,
    estimateSize: (i) => estimateLineHeight(lines[i].length, metrics.row, wrap ? metrics.perRow : null),
    overscan,
    initialRect: { width: 0, height: 560 },
    useFlushSync: false,
  });

  // New lines, wrapping or metrics: every line is estimated again and the drawn ones measured again.
  useLayoutEffect(() => {
    virtual.measure();
    for (const li of list.current?.children ?? []) virtual.measureElement(li as HTMLLIElement);
  }, [virtual, lines, wrap, metrics]);

  // "Bottom" goes to the end and stays there for a moment while the last lines settle. The reader's own hand on the
  // lines ends that stay: a drag of the scroll bar, a wheel, a touch or a key just after it was thrown back to the
  // end by the next draw. Each comes before the scroll it makes, and the lines' own settling comes with none of them.
  useLayoutEffect(() => {
    const el = body.current;
    if (!bottom || !el) return;
    toBottom.current = performance.now() + 400;
    el.scrollTop = el.scrollHeight;
    const release = () => (toBottom.current = 0);
    for (const kind of handKinds) el.addEventListener(kind, release, { capture: true, passive: true });
    return () => {
      for (const kind of handKinds) el.removeEventListener(kind, release, { capture: true });
    };
  }, [body, bottom]);

  // After each draw: take the row metrics from the drawn lines, and stay at the end for a moment after "Bottom".
  // It runs at every draw on purpose; it sets state only when a metric changed.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  useLayoutEffect(() => {
    const el = body.current;
    const ol = list.current;
    if (!el || !ol) return;
    let row = Infinity;
    for (const li of ol.children as HTMLCollectionOf<HTMLElement>) {
      const h = li.getBoundingClientRect().height;
      if (h > 0) row = Math.min(row, h);
    }
    const width = el.clientWidth;
    if (row !== Infinity && (Math.abs(row - metrics.row) >= 0.5 || width !== metrics.width)) {
      const code = ol.querySelector<HTMLElement>(".line-text");
      const charWidth = code ? measureChar(code) : 0;
      const perRow = charWidth ? Math.max(8, Math.floor((width - gutter) / charWidth)) : null;
      setMetrics({ row, perRow, width });
      return;
    }
    if (performance.now() < toBottom.current) el.scrollTop = el.scrollHeight;
  });

  // A width change re-wraps every line: the estimates start again from the new width.
  useLayoutEffect(() => {
    const el = body.current;
    if (!el || !wrap) return;
    const observer = new ResizeObserver(() => {
      if (Math.abs(el.clientWidth - metrics.width) > 1) setMetrics((m) => ({ ...m, width: -1 }));
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, [body, wrap, metrics.width]);

  const shown = virtual.getVirtualItems();
  const total = virtual.getTotalSize();
  const before = shown[0]?.start ?? 0;
  const after = shown.length ? total - shown[shown.length - 1].end : total;
  return (
    <>
      <div aria-hidden="true" style={{ height: before }} />
      <ol ref={list} className="file-lines" style={wrap ? undefined : { minWidth: `max(100%, calc(${gutter}px + ${longest + 2}ch))` }}>
        {shown.map((item) => (
          <Line key={item.index} n={item.index + 1} text={lines[item.index]} count={counts.get(item.index + 1) ?? 0} onLine={onLine} measure={virtual.measureElement} />
        ))}
      </ol>
      <div aria-hidden="true" style={{ height: after }} />
    </>
  );
}

function measureChar(code: HTMLElement): number {
  const probe = document.createElement("span");
  probe.textContent = "0".repeat(40);
  probe.style.cssText = "position:absolute;visibility:hidden;white-space:pre";
  code.appendChild(probe);
  const width = probe.getBoundingClientRect().width / 40;
  probe.remove();
  return width;
}
