// Markdown whose mentions of tasks, agents, roles, projects and tracked files are links to them. The view around
// it provides what mentions resolve against and where they lead; without that the text renders plain.
import { createContext, useContext, useMemo, type MouseEvent } from "react";
import { Markdown, type TextLinker } from "../markdown/Markdown";
import { splitMentions, type MentionResolver, type MentionTarget } from "./mentionLinks";
import "./mentions.css";

export interface MentionLinkHost {
  resolve: MentionResolver;
  href: (target: MentionTarget) => string;
  open: (target: MentionTarget) => void;
  // The number a task id stands for, for text that names tasks by their ids (a tool call's arguments).
  taskNumber?: (id: string) => string | null;
}

export const MentionLinksContext = createContext<MentionLinkHost | null>(null);

const titles: Record<MentionTarget["kind"], string> = {
  task: "Open task",
  agent: "Open agent",
  role: "Open role",
  project: "Switch to project",
  file: "Open in Repo files",
};

export function MentionMarkdown({ text, className }: { text: string; className?: string }) {
  const host = useContext(MentionLinksContext);
  const linker = useMemo<TextLinker<MentionTarget> | undefined>(
    () =>
      host
        ? {
            split: (text) => splitMentions(text, host.resolve),
            render: (target) => (
              <a
                className={`mention-link mention-${target.kind}`}
                href={host.href(target)}
                title={`${titles[target.kind]} ${target.label}`}
                onClick={(e: MouseEvent) => {
                  // A modified click keeps the browser's own meaning (a new tab or window).
                  if (e.button !== 0 || e.ctrlKey || e.metaKey || e.shiftKey || e.altKey) return;
                  e.preventDefault();
                  host.open(target);
                }}
              >
                {target.label}
              </a>
            ),
          }
        : undefined,
    [host],
  );
  return <Markdown text={text} linker={linker} className={className} />;
}
