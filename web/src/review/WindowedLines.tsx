// The numbered lines of a file, drawn only where the viewer shows them: a file of tens of thousands of lines opens
// and scrolls as quickly as a short one. Every line keeps its comment button once it scrolls into view.
import { memo, useLayoutEffect, useMemo, useReducer, useRef, useState, type RefObject } from "react";
import { Icon } from "../shell/icons";
import { estimateLineHeight, LineHeights, lineRange } from "./lineWindow";

const overscan = 400;
const fallbackRow = 20;
const gutter = 88;

interface Props {
  lines: readonly string[];
  counts: ReadonlyMap<number, number>;
  wrap: boolean;
  body: RefObject<HTMLDivElement | null>;
  // Bumped by "Bottom": the view goes to the end and stays there while the last lines settle.
  bottom: number;
  onLine: (line: number, button: HTMLElement) => void;
}

const Line = memo(function Line({ n, text, count, onLine }: { n: number; text: string; count: number; onLine: Props["onLine"] }) {
  return (
    <li data-line={n} className={count ? "commented" : ""}>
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
  const heights = useMemo(
    () => new LineHeights(lines.length, (i) => estimateLineHeight(lines[i].length, metrics.row, wrap ? metrics.perRow : null)),
    [lines, wrap, metrics],
  );
  const [range, setRange] = useState({ first: 0, last: Math.min(lines.length, 60) });
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const toBottom = useRef(0);
  const longest = useMemo(() => lines.reduce((most, line) => Math.max(most, line.length), 0), [lines]);

  const follow = () => {
    const el = body.current;
    if (!el) return;
    const next = lineRange(heights, el.scrollTop, el.clientHeight || 560, overscan);
    setRange((r) => (r.first === next.first && r.last === next.last ? r : next));
  };

  useLayoutEffect(() => {
    const el = body.current;
    if (!el) return;
    el.addEventListener("scroll", follow, { passive: true });
    follow();
    return () => el.removeEventListener("scroll", follow);
  }, [heights]);

  useLayoutEffect(() => {
    if (bottom) toBottom.current = performance.now() + 400;
  }, [bottom]);

  // After each draw: measure the drawn lines, keep the line at the top of the view where it was, and follow.
  useLayoutEffect(() => {
    const el = body.current;
    const ol = list.current;
    if (!el || !ol) return;
    const topLine = heights.indexAt(el.scrollTop);
    const within = el.scrollTop - heights.offsetOf(topLine);
    let changed = false;
    let row = Infinity;
    for (const li of ol.children as HTMLCollectionOf<HTMLElement>) {
      const n = Number(li.dataset.line);
      const h = li.getBoundingClientRect().height;
      if (h > 0) row = Math.min(row, h);
      if (heights.set(n - 1, h)) changed = true;
    }
    const width = el.clientWidth;
    if (row !== Infinity && (Math.abs(row - metrics.row) >= 0.5 || width !== metrics.width)) {
      const code = ol.querySelector<HTMLElement>(".line-text");
      const charWidth = code ? measureChar(code) : 0;
      const perRow = charWidth ? Math.max(8, Math.floor((width - gutter) / charWidth)) : null;
      setMetrics({ row, perRow, width });
      return;
    }
    if (changed) {
      el.scrollTop = heights.offsetOf(topLine) + within;
      redraw();
    }
    if (performance.now() < toBottom.current) el.scrollTop = el.scrollHeight;
    follow();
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
  }, [wrap, metrics.width]);

  const first = Math.min(range.first, lines.length);
  const last = Math.min(range.last, lines.length);
  const drawn = [];
  for (let i = first; i < last; i += 1) drawn.push(<Line key={i} n={i + 1} text={lines[i]} count={counts.get(i + 1) ?? 0} onLine={onLine} />);
  return (
    <>
      <div aria-hidden="true" style={{ height: heights.offsetOf(first) }} />
      <ol ref={list} className="file-lines" style={wrap ? undefined : { minWidth: `max(100%, calc(${gutter}px + ${longest + 2}ch))` }}>{drawn}</ol>
      <div aria-hidden="true" style={{ height: heights.total - heights.offsetOf(last) }} />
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
