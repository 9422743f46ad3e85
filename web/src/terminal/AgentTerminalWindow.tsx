// The agent terminal window: the terminal's output as it grows, the operator's keystrokes and the window's size
// sent back, and the terminal shut down when the window goes away.
import { useEffect, useRef, useState } from "react";
import "@xterm/xterm/css/xterm.css";
import "../styles/terminal.css";
import type { AgentTerminal } from "../client/client";

const pollMs = 500;

// The terminal draws on its own canvas: it takes the theme's terminal background when it starts.
function terminalTheme() {
  const background = getComputedStyle(document.documentElement).getPropertyValue("--color-terminal-background").trim();
  return { background: background || "#111318", foreground: "#e9ecf1" };
}

export default function AgentTerminalWindow({ sessionId, terminal }: { sessionId: string | null; terminal: AgentTerminal | null }) {
  const element = useRef<HTMLDivElement>(null);
  const [ready, setReady] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    if (!terminal || !sessionId || !element.current) return;
    let closed = false;
    let written = 0;
    let poll: ReturnType<typeof setInterval> | null = null;
    let dispose: (() => void) | null = null;
    const shutdown = () => void terminal.shutdown(sessionId).catch(() => {});
    const step = async <T,>(name: string, body: () => Promise<T> | T): Promise<T> => {
      try {
        return await body();
      } catch (e) {
        throw new Error(`${name}: ${e instanceof Error ? e.message : String(e)}`, { cause: e });
      }
    };
    const writeNew = (widget: { write(text: string): void }, text: string) => {
      if (closed || text.length <= written) return;
      widget.write(text.slice(written));
      written = text.length;
    };
    (async () => {
      const [{ Terminal }, { FitAddon }] = await step("loading the terminal engine", () => Promise.all([import("@xterm/xterm"), import("@xterm/addon-fit")]));
      if (closed) return;
      const widget = await step("mounting the terminal", () => {
        // A row a little taller than the font: at the font's own height its underscores fall below the row and are cut.
        const created = new Terminal({ cursorBlink: true, fontSize: 14, lineHeight: 1.2, theme: terminalTheme() });
        const fit = new FitAddon();
        created.loadAddon(fit);
        created.open(element.current!);
        fit.fit();
        const observer = new ResizeObserver(() => fit.fit());
        observer.observe(element.current!);
        dispose = () => {
          observer.disconnect();
          created.dispose();
        };
        return created;
      });
      await step("connecting its events", async () => {
        widget.onData((data) => void terminal.writeInput(sessionId, data));
        widget.onResize(({ cols, rows }) => void terminal.resize(sessionId, cols, rows));
        await terminal.resize(sessionId, widget.cols, widget.rows);
      });
      const first = await step("terminal buffer load failed", () => terminal.getBuffer(sessionId));
      writeNew(widget, first);
      poll = setInterval(() => {
        terminal.getBuffer(sessionId).then((text) => writeNew(widget, text), () => {});
      }, pollMs);
      if (!closed) setReady(true);
      widget.focus();
    })().catch((e: Error) => {
      console.error("Agent terminal init failed", e);
      if (!closed) setError(e.message || "Unable to initialize embedded terminal.");
    });
    window.addEventListener("beforeunload", shutdown);
    return () => {
      closed = true;
      window.removeEventListener("beforeunload", shutdown);
      if (poll) clearInterval(poll);
      dispose?.();
      shutdown();
    };
  }, [sessionId, terminal]);

  return (
    <div className="agent-terminal-window" data-ready={ready ? "true" : "false"} data-session-id={sessionId ?? ""}>
      <div className="agent-terminal" ref={element} />
      {!terminal ? (
        <div className="agent-terminal-error">Embedded terminal controls are unavailable in this client.</div>
      ) : !sessionId ? (
        <div className="agent-terminal-error">This terminal window names no session.</div>
      ) : error ? (
        <div className="agent-terminal-error">{error}</div>
      ) : null}
    </div>
  );
}
