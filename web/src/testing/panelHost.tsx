import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, expect } from "vitest";
import { createLocalBinding } from "../client/client";
import { watchChanges } from "../client/queries";
import { TessellarClientProvider } from "../client/tessellarClient";
import { MockBackend } from "../mock/mockBackend";
import { PreferencesProvider } from "../shell/preferences";
import { memoryStorage } from "./memoryStorage";

type Handler = (args: Record<string, unknown>) => unknown;

// The mock host's records behind the desktop's commands; the answers to one command can be held back until the test
// lets them go.
export function host(extra: Record<string, Handler> = {}) {
  const mock = new MockBackend(memoryStorage(), null);
  const calls: string[] = [];
  let held: { command: string; gate: Promise<void> } | null = null;
  const invoke = async (command: string, args: Record<string, unknown> = {}) => {
    calls.push(command);
    if (held?.command === command) await held.gate;
    return command in extra ? extra[command](args) : mock.invoke(command, args);
  };
  return {
    mock,
    calls,
    binding: createLocalBinding("desktop", invoke),
    hold(command: string): () => void {
      let release = () => {};
      held = { command, gate: new Promise<void>((resolve) => (release = resolve)) };
      return () => {
        held = null;
        release();
      };
    },
  };
}
export type Host = ReturnType<typeof host>;

// A page rendered into the document for each test, with the ways a user reaches into it. Its query cache follows
// the change notices and window events as the window's does.
export function panelFrame() {
  let root: Root;
  let frame: HTMLElement;
  let unwatch: Promise<() => Promise<void>> | null = null;
  beforeEach(() => {
    window.localStorage.clear();
    frame = document.createElement("div");
    document.body.append(frame);
    root = createRoot(frame);
  });
  afterEach(async () => {
    await act(async () => root.unmount());
    await (await unwatch)?.();
    unwatch = null;
    frame.remove();
  });

  const settle = () => act(async () => {
    for (let i = 0; i < 10; i += 1) await new Promise((resolve) => setTimeout(resolve, 0));
  });
  const show = async (at: Host, panel: ReactNode) => {
    const queries = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    unwatch = watchChanges(at.binding.client, queries);
    await act(async () =>
      root.render(
        <QueryClientProvider client={queries}>
          <PreferencesProvider>
            <TessellarClientProvider binding={at.binding}>{panel}</TessellarClientProvider>
          </PreferencesProvider>
        </QueryClientProvider>,
      ),
    );
  };
  const button = (name: string, within: ParentNode = frame) => {
    const found = [...within.querySelectorAll("button")].find((b) => b.textContent?.trim() === name);
    if (!found) throw new Error(`no button ${name}`);
    return found;
  };
  const press = (target: HTMLElement) => act(async () => target.click());
  // A field by its label's words, or a checkbox by the words beside it.
  const field = (label: string) => {
    const found = [...frame.querySelectorAll("label")].find((l) => (l.querySelector(".field-label")?.textContent ?? l.querySelector("span")?.firstChild?.textContent) === label);
    if (!found) throw new Error(`no field ${label}`);
    return found.querySelector<HTMLInputElement | HTMLTextAreaElement>("input, textarea")!;
  };
  const type = (input: HTMLInputElement | HTMLTextAreaElement, value: string) =>
    act(async () => {
      Object.getOwnPropertyDescriptor(Object.getPrototypeOf(input), "value")!.set!.call(input, value);
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
  const until = async (check: () => unknown) => {
    for (let i = 0; i < 50 && !check(); i += 1) await settle();
    expect(check()).toBeTruthy();
  };
  return { frame: () => frame, settle, show, button, press, field, type, until };
}
