// The transcript's auto-scroll and wrap toggles: a chip row above the transcript on wide screens, and on narrow
// ones the "Transcript controls" menu beside the page's session switcher, with Open task for a session on a task.
import { useEffect, useMemo, useState } from "react";
import { useMediaQuery } from "../shell/media";
import { Menu } from "../shell/Menu";

export interface TranscriptToggles {
  follow: boolean;
  wrap: boolean;
  onFollowChange: (follow: boolean) => void;
  onWrapChange: (wrap: boolean) => void;
}

// The session pages are narrow up to 1100 pixels, and on touch screens.
export const useNarrowSessions = () => useMediaQuery("(max-width: 1100px), (hover: none), (pointer: coarse)");

// Follow and wrap of a page's transcript; following starts again for every session shown.
export function useTranscriptToggles(sessionId: string | null): TranscriptToggles {
  const [follow, setFollow] = useState(true);
  const [wrap, setWrap] = useState(true);
  useEffect(() => setFollow(true), [sessionId]);
  return useMemo(() => ({ follow, wrap, onFollowChange: setFollow, onWrapChange: setWrap }), [follow, wrap]);
}

const texts = (t: Pick<TranscriptToggles, "follow" | "wrap">) => ({
  follow: {
    text: t.follow ? "↓ Auto-scroll on" : "⏸ Auto-scroll off",
    label: t.follow ? "Disable auto-scroll" : "Enable auto-scroll and jump to latest",
    title: t.follow ? "Follow the live transcript and keep the latest output in view." : "Pause transcript following so you can inspect earlier output.",
  },
  wrap: {
    text: t.wrap ? "↩ Wrap" : "↔ No wrap",
    label: t.wrap ? "Disable transcript line wrapping" : "Enable transcript line wrapping",
    title: t.wrap ? "Wrap long transcript lines so they stay inside the panel." : "Show each transcript line without wrapping.",
  },
});

export function TranscriptControlChips(t: TranscriptToggles) {
  const shown = texts(t);
  return (
    <div className="transcript-controls">
      <button type="button" className="chip neutral" aria-pressed={t.follow} aria-label={shown.follow.label} title={shown.follow.title} onClick={() => t.onFollowChange(!t.follow)}>
        {shown.follow.text}
      </button>
      <button type="button" className="chip neutral" aria-pressed={t.wrap} aria-label={shown.wrap.label} title={shown.wrap.title} onClick={() => t.onWrapChange(!t.wrap)}>
        {shown.wrap.text}
      </button>
    </div>
  );
}

export function SessionTranscriptMobileControlsMenu({ onOpenTask, ...t }: TranscriptToggles & { onOpenTask?: (() => void) | null }) {
  const shown = texts(t);
  return (
    <Menu label="Transcript controls" title="Transcript controls" button="⋮" buttonClassName="icon-button transcript-controls-button">
      {(close) => (
        <>
          {onOpenTask ? (
            <button type="button" role="menuitem" onClick={() => { close(); onOpenTask(); }}>
              Open task
            </button>
          ) : null}
          <button type="button" role="menuitemcheckbox" aria-checked={t.follow} aria-label={shown.follow.label} title={shown.follow.title} onClick={() => { close(); t.onFollowChange(!t.follow); }}>
            {shown.follow.text}
          </button>
          <button type="button" role="menuitemcheckbox" aria-checked={t.wrap} aria-label={shown.wrap.label} title={shown.wrap.title} onClick={() => { close(); t.onWrapChange(!t.wrap); }}>
            {shown.wrap.text}
          </button>
        </>
      )}
    </Menu>
  );
}
