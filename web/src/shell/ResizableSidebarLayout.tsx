// A list beside its detail, the list's width dragged by a handle and kept per page.
import { useRef, useState, type ReactNode } from "react";

export const sidebarWidth = { min: 220, max: 420, initial: 248 };

export function readSidebarWidth(key: string): number {
  let stored: string | null = null;
  try {
    stored = window.localStorage.getItem(key);
  } catch {
    // Unreadable storage: the default width.
  }
  const value = stored === null ? Number.NaN : Number.parseInt(stored, 10);
  if (!Number.isFinite(value)) return sidebarWidth.initial;
  return Math.min(sidebarWidth.max, Math.max(sidebarWidth.min, value));
}

function storeWidth(key: string, width: number) {
  try {
    window.localStorage.setItem(key, String(width));
  } catch {
    // Not kept; the layout still works.
  }
}

export function ResizableSidebarLayout({ storageKey, sidebar, children, className = "", label }: { storageKey: string; sidebar: ReactNode; children: ReactNode; className?: string; label?: string }) {
  const [width, setWidth] = useState(() => readSidebarWidth(storageKey));
  const drag = useRef<{ x: number; width: number } | null>(null);
  const apply = (next: number) => {
    const clamped = Math.min(sidebarWidth.max, Math.max(sidebarWidth.min, Math.round(next)));
    setWidth(clamped);
    storeWidth(storageKey, clamped);
  };
  return (
    <div className={`resizable-layout ${className}`.trim()} style={{ ["--sidebar-width" as string]: `${width}px` }}>
      <aside className="list-column resizable-sidebar" aria-label={label}>{sidebar}</aside>
      <div
        className="resize-handle"
        role="separator"
        aria-orientation="vertical"
        aria-label="Resize navigation"
        aria-valuemin={sidebarWidth.min}
        aria-valuemax={sidebarWidth.max}
        aria-valuenow={width}
        tabIndex={0}
        onPointerDown={(e) => {
          drag.current = { x: e.clientX, width };
          e.currentTarget.setPointerCapture(e.pointerId);
        }}
        onPointerMove={(e) => drag.current && apply(drag.current.width + e.clientX - drag.current.x)}
        onPointerUp={() => (drag.current = null)}
        onDoubleClick={() => apply(sidebarWidth.initial)}
        onKeyDown={(e) => {
          if (e.key === "ArrowLeft") apply(width - 16);
          if (e.key === "ArrowRight") apply(width + 16);
        }}
      />
      <div className="resizable-detail">{children}</div>
    </div>
  );
}
