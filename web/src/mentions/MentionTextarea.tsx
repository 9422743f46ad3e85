// A text area that completes "@", "#" and "$" mentions from a search the caller gives.
import "./mentions.css";
import { useEffect, useId, useLayoutEffect, useRef, useState, type KeyboardEvent, type Ref } from "react";
import { applyMention, findMentionAt, mentionSearchable, visibleCandidates, type ActiveMention, type MentionCandidate, type MentionSearch } from "./mentionText";

export interface MentionTextareaProps {
  label: string;
  value: string;
  onChange: (value: string) => void;
  search: MentionSearch;
  rows?: number;
  placeholder?: string;
  disabled?: boolean;
  autoFocus?: boolean;
  // Ctrl+Enter or ⌘+Enter.
  onSubmit?: () => void;
  inputRef?: Ref<HTMLTextAreaElement>;
}

const searchDelayMs = 120;
const keyOf = (m: ActiveMention) => `${m.trigger}${m.start}:${m.query}`;

export function MentionTextarea({ label, value, onChange, search, rows = 4, placeholder, disabled, autoFocus, onSubmit, inputRef }: MentionTextareaProps) {
  const own = useRef<HTMLTextAreaElement | null>(null);
  const box = useRef<HTMLDivElement | null>(null);
  const [mention, setMention] = useState<ActiveMention | null>(null);
  const [items, setItems] = useState<MentionCandidate[]>([]);
  const [active, setActive] = useState(0);
  const generation = useRef(0);
  const lastKey = useRef("");
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const cursorAfter = useRef<number | null>(null);
  const listId = useId();
  const open = mention !== null && items.length > 0;

  const close = () => {
    generation.current += 1;
    clearTimeout(timer.current);
    setMention(null);
    setItems([]);
  };

  const recompute = (text: string, cursor: number) => {
    const found = findMentionAt(text, cursor);
    const key = found && mentionSearchable(found) ? keyOf(found) : "";
    if (key === lastKey.current) return;
    lastKey.current = key;
    if (!found || !key) return close();
    const mine = ++generation.current;
    clearTimeout(timer.current);
    setMention(found);
    timer.current = setTimeout(() => {
      search(found.trigger, found.query).then(
        (list) => {
          if (mine !== generation.current) return;
          setItems(visibleCandidates(found, list));
          setActive(0);
        },
        () => mine === generation.current && setItems([]),
      );
    }, searchDelayMs);
  };

  const take = (candidate: MentionCandidate) => {
    if (!mention) return;
    const next = applyMention(value, mention, candidate.insertText);
    cursorAfter.current = next.cursor;
    lastKey.current = "";
    close();
    onChange(next.text);
  };

  useLayoutEffect(() => {
    const input = own.current;
    if (cursorAfter.current === null || !input) return;
    input.focus({ preventScroll: true });
    input.setSelectionRange(cursorAfter.current, cursorAfter.current);
    cursorAfter.current = null;
  }, [value]);

  useEffect(() => {
    if (!open) return;
    const outside = (e: PointerEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) close();
    };
    document.addEventListener("pointerdown", outside);
    return () => document.removeEventListener("pointerdown", outside);
  }, [open]);

  useEffect(() => () => clearTimeout(timer.current), []);

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      close();
      onSubmit?.();
      return;
    }
    if (!open) return;
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      const step = e.key === "ArrowDown" ? 1 : -1;
      setActive((i) => (i + step + items.length) % items.length);
    } else if ((e.key === "Enter" && !e.shiftKey) || e.key === "Tab") {
      e.preventDefault();
      take(items[Math.min(active, items.length - 1)]);
    } else if (e.key === "Escape") {
      e.preventDefault();
      close();
    }
  };

  const setRefs = (node: HTMLTextAreaElement | null) => {
    own.current = node;
    if (typeof inputRef === "function") inputRef(node);
    else if (inputRef) (inputRef as { current: HTMLTextAreaElement | null }).current = node;
  };
  const caret = () => own.current?.selectionStart ?? value.length;

  return (
    <div className="mention-input" ref={box}>
      <textarea
        ref={setRefs}
        aria-label={label}
        rows={rows}
        value={value}
        placeholder={placeholder}
        disabled={disabled}
        autoFocus={autoFocus}
        role="combobox"
        aria-autocomplete="list"
        aria-expanded={open}
        aria-controls={open ? listId : undefined}
        aria-activedescendant={open ? `${listId}-${active}` : undefined}
        onChange={(e) => {
          onChange(e.target.value);
          recompute(e.target.value, e.target.selectionStart ?? e.target.value.length);
        }}
        onSelect={() => recompute(value, caret())}
        onClick={() => recompute(value, caret())}
        onKeyDown={onKeyDown}
        onBlur={() => setTimeout(() => {
          if (document.activeElement === own.current) return;
          lastKey.current = "";
          close();
        }, searchDelayMs)}
      />
      {open ? (
        <ul className="mention-list" role="listbox" id={listId} aria-label="Mention suggestions">
          {items.map((item, i) => (
            <li
              key={item.id}
              id={`${listId}-${i}`}
              role="option"
              aria-selected={i === active}
              className={i === active ? "active" : ""}
              onMouseDown={(e) => e.preventDefault()}
              onMouseEnter={() => setActive(i)}
              onClick={() => take(item)}
            >
              <span className="mention-label">{item.label}</span>
              <span className="mention-detail">{item.detail}</span>
            </li>
          ))}
        </ul>
      ) : null}
    </div>
  );
}
