// The task editor's tags: a chip per tag and an input that commits what is typed on Enter, a comma or leaving it.
// The keyboard moves between the input and the chips as in a text: left from the input's start reaches the last
// chip, and Backspace on a chip removes it.
import { useId, useRef, useState, type ClipboardEvent, type KeyboardEvent } from "react";
import { mergeTaskTags, normalizeTaskTags, splitTagInput } from "../data/taskTags";

export function TagField({ tags, onTags }: { tags: readonly string[]; onTags: (tags: string[]) => void }) {
  const shown = normalizeTaskTags(tags);
  const [text, setText] = useState("");
  const [error, setError] = useState<string | null>(null);
  const input = useRef<HTMLInputElement>(null);
  const chips = useRef<(HTMLSpanElement | null)[]>([]);
  const id = useId();

  // Every piece of the text is a tag: a refused entry keeps its text and says why, an accepted one empties the input.
  const commit = (raw: string) => {
    const merged = mergeTaskTags(shown, splitTagInput(raw));
    if (!merged.ok) {
      setError(merged.error);
      setText(raw);
      return;
    }
    setError(null);
    setText("");
    if (merged.added.length) onTags(merged.tags);
  };
  const focusChip = (index: number) => {
    if (index >= 0 && index < shown.length) chips.current[index]?.focus();
    else input.current?.focus();
  };
  const remove = (index: number) => {
    onTags(shown.filter((_, i) => i !== index));
    // The chip before it, else the first that is left, else the input.
    const next = index > 0 ? index - 1 : shown.length > 1 ? 0 : -1;
    requestAnimationFrame(() => focusChip(next));
  };

  const onInputKey = (e: KeyboardEvent<HTMLInputElement>) => {
    const atStart = e.currentTarget.selectionStart === 0 && e.currentTarget.selectionEnd === 0;
    if (e.key === "Enter") {
      e.preventDefault();
      if (text.trim()) commit(text);
    } else if (e.key === "," && text.trim()) {
      e.preventDefault();
      commit(text);
    } else if (e.key === "Escape" && error) {
      e.preventDefault();
      setError(null);
    } else if ((e.key === "Backspace" && !text) || (e.key === "ArrowLeft" && atStart)) {
      if (!shown.length) return;
      e.preventDefault();
      focusChip(shown.length - 1);
    }
  };
  const onPaste = (e: ClipboardEvent<HTMLInputElement>) => {
    const pasted = e.clipboardData.getData("text");
    if (!/[\r\n,]/.test(pasted)) return;
    e.preventDefault();
    const { selectionStart, selectionEnd } = e.currentTarget;
    const whole = text.slice(0, selectionStart ?? text.length) + pasted + text.slice(selectionEnd ?? text.length);
    commit(whole);
  };
  const onChipKey = (index: number) => (e: KeyboardEvent<HTMLSpanElement>) => {
    if (e.key === "ArrowLeft") {
      e.preventDefault();
      focusChip(Math.max(0, index - 1));
    } else if (e.key === "ArrowRight") {
      e.preventDefault();
      focusChip(index + 1);
    } else if (e.key === "Backspace" || e.key === "Delete") {
      e.preventDefault();
      remove(index);
    }
  };

  return (
    <div className="field wide tag-field">
      <label className="field-label" htmlFor={`${id}-input`}>Tags</label>
      <div className={error ? "tag-input invalid" : "tag-input"} onClick={(e) => e.target === e.currentTarget && input.current?.focus()}>
        {shown.map((tag, index) => (
          <span
            key={tag}
            ref={(node) => {
              chips.current[index] = node;
            }}
            className="chip tag-chip editable"
            tabIndex={0}
            aria-label={`Tag ${tag}`}
            onKeyDown={onChipKey(index)}
          >
            {tag}
            <button type="button" className="tag-remove" tabIndex={-1} aria-label={`Remove tag ${tag}`} onClick={() => remove(index)}>
              ×
            </button>
          </span>
        ))}
        <input
          id={`${id}-input`}
          ref={input}
          value={text}
          placeholder="Add a tag and press Enter"
          aria-invalid={error ? true : undefined}
          aria-describedby={`${id}-help`}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={onInputKey}
          onPaste={onPaste}
          onBlur={() => text.trim() && commit(text)}
        />
      </div>
      {error ? (
        <span className="field-error" role="alert" id={`${id}-help`}>{error}</span>
      ) : (
        <span className="muted small" id={`${id}-help`}>Lower-case tags only. Use letters, numbers, - and _. Up to 20 tags.</span>
      )}
    </div>
  );
}
