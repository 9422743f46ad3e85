// One transcript entry: the agent's and the user's text as sanitised Markdown; system entries (folded to a preview
// until expanded) drawn by the kind of their content, as Markdown or a highlighted code block, never as HTML. The
// content rules are for tool and runtime text: read over prose, a "with" or an "update" would make a message SQL.
// Mentions in Markdown text link to what they name when the view provides the mention links.
import { memo, useContext, useMemo, useState } from "react";
import { highlightCode } from "../markdown/Markdown";
import { MentionLinksContext, MentionMarkdown } from "../mentions/MentionMarkdown";
import { collapsedPreview, contentKind, shownMessage, thinkingPreview } from "./panelModel";
import type { SessionEvent } from "./sessionStream";
import { clockTime } from "../shell/dates";
import { withTaskNumbers } from "./useTranscriptMentionLinks";
import { copyText } from "../shell/clipboard";

function CodeBlock({ text, language }: { text: string; language: string | null }) {
  const drawn = useMemo(() => highlightCode(text, language), [text, language]);
  return (
    <figure className="transcript-code">
      <figcaption className="muted small mono">{drawn.language}</figcaption>
      {/* highlight.js escapes the text it is given; the fallback is plain text. */}
      {drawn.html === null ? <pre><code>{text}</code></pre> : <pre><code className="hljs" dangerouslySetInnerHTML={{ __html: drawn.html }} /></pre>}
    </figure>
  );
}

function EntryText({ text }: { text: string }) {
  const kind = useMemo(() => contentKind(text), [text]);
  if (kind.kind === "code") return <CodeBlock text={text} language={kind.language} />;
  return <MentionMarkdown text={text} className={kind.kind === "plain" ? "transcript-plain" : undefined} />;
}

export const TranscriptEntryCard = memo(function TranscriptEntryCard({ event, measureKey, measureIndex, measureRef, expanded: shownExpanded, onToggle }: {
  event: SessionEvent;
  // A windowed transcript measures each drawn entry; the key names the entry, the index its place.
  measureKey?: string;
  measureIndex?: number;
  measureRef?: (el: HTMLLIElement | null) => void;
  // Given by a list that keeps a system entry's unfolding while the entry is out of its window.
  expanded?: boolean;
  onToggle?: (id: string, expanded: boolean) => void;
}) {
  const system = event.kind !== "user" && event.kind !== "assistant";
  const [ownExpanded, setOwnExpanded] = useState(!system);
  const expanded = !system || (shownExpanded ?? ownExpanded);
  const setExpanded = (value: boolean) => (onToggle ? onToggle(event.id, value) : setOwnExpanded(value));
  const [copied, setCopied] = useState(false);
  // A tool call names tasks by their ids; the user knows them by their numbers.
  const taskNumber = useContext(MentionLinksContext)?.taskNumber;
  const named = (text: string) => (system ? withTaskNumbers(text, taskNumber) : text);
  const message = named(shownMessage(event));
  const label = event.label ? named(event.label) : null;
  const thinking = event.kind === "assistant" ? thinkingPreview(event) : null;
  const stamp = clockTime(event.timestamp);
  const copy = () => {
    void copyText(message).then(() => {
      setCopied(true);
      setTimeout(() => setCopied(false), 1500);
    });
  };
  const kindName = system ? "system" : event.kind;
  return (
    <li ref={measureRef} data-key={measureKey} data-index={measureIndex} className={`transcript-entry ${kindName}${event.pending ? " pending" : ""}`} aria-label={event.kind === "user" ? "Your message" : event.kind === "assistant" ? "Agent reply" : label ?? "System entry"}>
      <div className="transcript-meta">
        <span className="transcript-kind">{kindName}</span>
        {event.thinking ? <span className="badge accent">Thinking</span> : null}
        {event.pending ? <span className="badge neutral">Pending</span> : null}
        {label ? <code className="transcript-label">{label}</code> : null}
        <span className="transcript-tools">
          {system ? (
            <button type="button" className="link-button small" aria-expanded={expanded} onClick={() => setExpanded(!expanded)}>
              {expanded ? "Collapse" : "Expand"}
            </button>
          ) : null}
          <button type="button" className="link-button small" onClick={copy}>
            {copied ? "Copied" : "Copy"}
          </button>
        </span>
      </div>
      {thinking ? <p className="transcript-thinking muted small">{thinking}</p> : null}
      {system && !expanded ? (
        <p className="transcript-preview mono small">{named(collapsedPreview(event))}</p>
      ) : event.kind === "assistant" ? (
        message ? <MentionMarkdown text={message} /> : null
      ) : event.kind === "user" ? (
        <MentionMarkdown text={message} className="transcript-user-text" />
      ) : (
        <EntryText text={message} />
      )}
      <time className="transcript-time muted small" dateTime={event.timestamp}>{stamp}</time>
    </li>
  );
});
