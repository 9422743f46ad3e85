// Recording what a page asks of the program, and long session histories to pad its records with, for the
// transcript tests.
import { wrapBridge } from "./harness.mjs";

// Every command the page sends and what it answered, for checking what the composer asked of the back end. With
// pad, the records of that session get a long history in front of their own entries, of uneven height as a
// long-running session has (every pad.systemEvery-th entry a folded system entry), then pad.events, and the
// record's fields overridden by pad.fields.
export function recordInvokes(page, pad = null) {
  return wrapBridge(page, (pad) => {
    window.__invokes = [];
    const history = pad
      ? Array.from({ length: pad.count ?? 0 }, (_, i) => ({
          id: `history-${i}`,
          kind: pad.systemEvery && i % pad.systemEvery === 0 ? "system" : i % 2 ? "assistant" : "user",
          message: `History entry ${i}` + "\n\nline".repeat(i % 5),
          timestamp: new Date(Date.UTC(2026, 0, 1) + i * 1000).toISOString(),
          thinkingText: null,
          runId: null,
        })).concat(pad.events ?? [])
      : [];
    const padded = (value) => {
      if (Array.isArray(value)) return value.map(padded);
      if (!pad || value?.id !== pad.sessionId) return value;
      // A list's entry carries no events (the page keeps those it has): padding it would replace them all. Its
      // fields are overridden all the same, or a list read would take them back.
      if (Array.isArray(value.events) && value.events.length && !value.events.some((e) => e.id === history[0]?.id)) {
        return { ...value, ...pad.fields, events: [...history, ...value.events] };
      }
      return { ...value, ...pad.fields };
    };
    return async (command, args, invoke) => {
      const entry = { command, args };
      window.__invokes.push(entry);
      entry.result = padded(await invoke(command, args));
      return entry.result;
    };
  }, pad);
}
export const invokesOf = (page, command) => page.evaluate((name) => window.__invokes.filter((e) => e.command === name), command);

export const entryOf = (id, kind, message) => ({ id, kind, message, timestamp: "2026-01-01T00:00:00Z", thinkingText: null, runId: null });
