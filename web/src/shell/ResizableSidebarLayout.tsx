// A list beside its detail, the list's width dragged by a handle and kept per page.
import { useRef, useState, type CSSProperties, type ReactNode } from "react";

export interface WidthLimits {
  min: number;
  max: number;
  initial: number;
}

export const sidebarWidth: WidthLimits = { min: 220, max: 420, initial: 248 };

export function readSidebarWidth(key: string, limits: WidthLimits = sidebarWidth): number {
  let stored: string | null = null;
  try {
    stored = window.localStorage.getItem(key);
  } catch {
    // Unreadable storage: the default width.
  }
  const value = stored === null ? Number.NaN : Number.parseInt(stored, 10);
  if (!Number.isFinite(value)) return limits.initial;
  return Math.min(limits.max, Math.max(limits.min, value));
}

function storeWidth(key: string, width: number) {
  try {
    window.localStorage.setItem(key, String(width));
  } catch {
    // Not kept; the layout still works.
  }
}

// The stored width of a page's list, the style that gives it to the layout and the handle that drags it.
export function useSidebarWidth(storageKey: string, limits: WidthLimits = sidebarWidth): { width: number; style: CSSProperties; handle: ReactNode } {
  const [width, setWidth] = useState(() => readSidebarWidth(storageKey, limits));
  const drag = useRef<{ x: number; width: number } | null>(null);
  const apply = (next: number) => {
    const clamped = Math.min(limits.max, Math.max(limits.min, Math.round(next)));
    setWidth(clamped);
    storeWidth(storageKey, clamped);
  };
  const handle = (
    <div
      className="resize-handle"
      role="separator"
      aria-orientation="vertical"
      aria-label="Resize navigation"
      aria-valuemin={limits.min}
      aria-valuemax={limits.max}
      aria-valuenow={width}
      tabIndex={0}
      onPointerDown={(e) => {
        drag.current = { x: e.clientX, width };
        e.currentTarget.setPointerCapture(e.pointerId);
      }}
      onPointerMove={(e) => drag.current && apply(drag.current.width + e.clientX - drag.current.x)}
      onPointerUp={() => (drag.current = null)}
      onDoubleClick={() => apply(limits.initial)}
      onKeyDown={(e) => {
        if (e.key === "ArrowLeft") apply(width - 16);
        if (e.key === "ArrowRight") apply(width + 16);
      }}
    />
  );
  return { width, style: { ["--sidebar-width" as string]: `${width}px` }, handle };
}

export function ResizableSidebarLayout({ storageKey, sidebar, children, className = "", label }: { storageKey: string; sidebar: ReactNode; children: ReactNode; className?: string; label?: string }) {
  const { style, handle } = useSidebarWidth(storageKey);
  return (
    <div className={`resizable-layout ${className}`.trim()} style={style}>
      <aside className="list-column resizable-sidebar" aria-label={label}>{sidebar}</aside>
      {handle}
      <div className="resizable-detail">{children}</div>
    </div>
  );
}
