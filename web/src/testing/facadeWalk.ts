// Every operation of a local binding called once (the ones that choose their command by an argument once per
// choice), over an invoke that records the command and fails: tests read which command each operation sends and the
// name its failure carries.
import { createLocalBinding } from "../client/client";
import { isClientError } from "../client/errors";

export interface WalkedCall {
  // Where the operation sits in the client, such as "tasks.complete" or "hostAdmin.logs.clear".
  path: string;
  command: string;
  args: Record<string, unknown>;
  // The operation named by the failure, or null when the failure did not reach the caller as a client error.
  operation: string | null;
}

// Operations whose command depends on an argument: each argument list is walked.
const choices: Readonly<Record<string, unknown[][]>> = {
  "tasks.complete": [["t", "success", "s"], ["t", "failure", "s"], ["t", "needs_user", "s"]],
};

// The parts of the client that are not operations over commands: the window's own state and events, and the
// notifications, which speak to the browser's own API outside the desktop.
const skipped = new Set(["contractVersion", "getBootstrap", "events", "connection", "notifications", "shell.getInitialWindowState", "shell.getWindowState", "shell.openLogsWindow", "hostAdmin.notifications"]);

export async function walkFacade(hostKind: "desktop" | "mock" = "mock"): Promise<WalkedCall[]> {
  const calls: WalkedCall[] = [];
  let pending: Omit<WalkedCall, "operation">[] = [];
  const invoke = async (command: string, args: Record<string, unknown> = {}) => {
    pending.push({ path: "", command, args });
    throw `walked ${command}`;
  };
  const { client } = createLocalBinding(hostKind, invoke);
  const visit = async (node: Record<string, unknown>, prefix: string) => {
    for (const [name, member] of Object.entries(node)) {
      const path = prefix ? `${prefix}.${name}` : name;
      if (skipped.has(path) || member === null) continue;
      if (typeof member === "object") {
        await visit(member as Record<string, unknown>, path);
        continue;
      }
      if (typeof member !== "function") continue;
      for (const args of choices[path] ?? [["x", "y", "z", "w"]]) {
        pending = [];
        let operation: string | null = null;
        try {
          await (member as (...a: unknown[]) => Promise<unknown>)(...args);
        } catch (error) {
          operation = isClientError(error) ? error.operation : null;
        }
        for (const call of pending) calls.push({ ...call, path, operation });
      }
    }
  };
  await visit(client as unknown as Record<string, unknown>, "");
  return calls;
}
