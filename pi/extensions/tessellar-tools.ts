// The Tessellar tool extension: one Pi tool per bridge command this session was allowed at spawn, each with the JSON
// Schema of its payload as the bridge wrote it, each call posted to the application's tool bridge with the session's
// own secret and ids, and the `/reload-runtime` command the live runtime sends to re-read extensions and skills
// without a restart.
import { closeSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";

type AllowedCommand = { name: string; description: string; requiredPermission?: string };

type Schema = Record<string, unknown>;

type BridgeAnswer = { success: boolean; data?: unknown; error?: string };

function env(name: string): string {
  return process.env[name] ?? "";
}

function allowedCommands(): AllowedCommand[] {
  try {
    const parsed = JSON.parse(env("TESSELLAR_ALLOWED_COMMANDS_JSON") || "[]");
    return Array.isArray(parsed) ? parsed.filter((c) => c && typeof c.name === "string") : [];
  } catch {
    return [];
  }
}

// The schemas by command name; a command without one (or a bridge that wrote none) takes any object.
function toolParameters(): Record<string, Schema> {
  const path = env("TESSELLAR_TOOL_PARAMETERS_PATH");
  if (!path) return {};
  try {
    const parsed = JSON.parse(readFileSync(path, "utf8"));
    return parsed && typeof parsed === "object" && !Array.isArray(parsed) ? parsed : {};
  } catch {
    return {};
  }
}

const anyArguments: Schema = {
  type: "object",
  description: "The command's arguments",
  properties: {},
  additionalProperties: true,
};

// The lane prompt documents some arguments in snake_case (`task_id`); the schemas, like the bridge, name them in
// camelCase. Pi checks a call against the schema after this, so a documented name is renamed first, as the bridge
// renames it (the bridge refuses the two names given different values).
function documentedArgumentNames(args: unknown): unknown {
  if (!args || typeof args !== "object" || Array.isArray(args)) return args;
  const renamed: Record<string, unknown> = { ...(args as Record<string, unknown>) };
  for (const [key, value] of Object.entries(args as Record<string, unknown>)) {
    const camel = key.replace(/_([a-z0-9])/g, (_match: string, next: string) => next.toUpperCase());
    if (camel === key || camel in renamed) continue;
    renamed[camel] = value;
    delete renamed[key];
  }
  return renamed;
}

type Binding = {
  url: string;
  token: string;
  instanceId: string;
  clientId: string;
  sessionId: string;
  authorization: unknown;
};

// Marks this process not dumpable, so that no other process of the user (its own tools included) can read its
// memory or environment through /proc or ptrace. Only Bun can ask the kernel from here; elsewhere the process stays
// as it was. Bun's own require loads its FFI module: the extension loader knows no "bun:", and a dynamic import from
// the code it evaluates has no loader behind it.
function refuseDumps(): void {
  if (!("Bun" in globalThis)) return;
  try {
    const ffi = createRequire(process.execPath)("bun:ffi");
    const libc = ffi.dlopen("libc.so.6", {
      prctl: { args: ["i32", "u64", "u64", "u64", "u64"], returns: "i32" },
    });
    const PR_GET_DUMPABLE = 3;
    const PR_SET_DUMPABLE = 4;
    libc.symbols.prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const dumpable = libc.symbols.prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    libc.close();
    if (dumpable !== 0) throw new Error("the process stays dumpable");
  } catch (error) {
    console.error(`Tessellar tools: unable to refuse dumps of this process: ${error}`);
  }
}

// The session's bridge binding, read once from the pipe the application handed Pi (the descriptor is closed, so no
// program a tool starts inherits it) and kept inside this closure. A reload evaluates this module afresh, so the
// process keeps, under a name of its own, only the function that calls the bridge: no code in the process can read
// the secret from it.
type BridgeCall = (command: string, payload: unknown, requestId: string, signal?: AbortSignal) => Promise<unknown>;
const bridgeCallSlot = Symbol.for("tessellar.bridge.call");

function takeBinding(): Binding | null {
  const fdText = env("TESSELLAR_BRIDGE_HANDOFF_FD");
  delete process.env.TESSELLAR_BRIDGE_HANDOFF_FD;
  const fd = /^[0-9]+$/.test(fdText) ? Number(fdText) : -1;
  if (fd < 0) return null;
  let read: Binding | null = null;
  try {
    const parsed = JSON.parse(readFileSync(fd, "utf8"));
    if (parsed && typeof parsed === "object" && typeof parsed.url === "string") read = parsed;
  } catch {
    read = null;
  }
  try {
    closeSync(fd);
  } catch {
    // Already closed.
  }
  return read;
}

function bridgeCall(): BridgeCall | null {
  const holder = globalThis as Record<symbol, BridgeCall | null | undefined>;
  if (holder[bridgeCallSlot] !== undefined) return holder[bridgeCallSlot] ?? null;
  const bound = takeBinding();
  const call: BridgeCall | null = bound?.url
    ? (command, payload, requestId, signal) => post(bound, command, payload, requestId, signal)
    : null;
  Object.defineProperty(holder, bridgeCallSlot, { value: call, enumerable: false, writable: false, configurable: false });
  return call;
}

async function post(
  bound: Binding,
  command: string,
  payload: unknown,
  requestId: string,
  signal?: AbortSignal,
): Promise<unknown> {
  const url = bound.url;
  const body = {
    token: bound.token,
    command,
    authorization: bound.authorization ?? null,
    payload: payload ?? null,
    requestId,
    clientId: bound.clientId || null,
    sessionId: bound.sessionId || null,
    bridgeInstanceId: bound.instanceId || null,
    sentAt: new Date().toISOString(),
  };
  const response = await fetch(`${url}/invoke`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify(body),
    signal,
  });
  const text = await response.text();
  let answer: BridgeAnswer;
  try {
    answer = JSON.parse(text);
  } catch {
    throw new Error(`Tessellar tool bridge answered ${response.status}: ${text}`);
  }
  if (!answer.success) throw new Error(answer.error ?? `Tessellar tool bridge answered ${response.status}`);
  return answer.data ?? null;
}

async function invoke(command: string, payload: unknown, requestId: string, signal?: AbortSignal): Promise<unknown> {
  const call = bridgeCall();
  if (!call) throw new Error("Tessellar tool bridge is not available in this session");
  return call(command, payload, requestId, signal);
}

export default async function tessellarTools(pi: any) {
  // Taken at load, before Pi runs any tool, and only once nothing else can read the process.
  refuseDumps();
  bridgeCall();
  const parameters = toolParameters();
  for (const command of allowedCommands()) {
    pi.registerTool({
      name: command.name,
      label: command.name,
      description: command.description,
      parameters: parameters[command.name] ?? anyArguments,
      prepareArguments: documentedArgumentNames,
      async execute(toolCallId: string, params: unknown, signal?: AbortSignal) {
        const data = await invoke(command.name, params, toolCallId, signal);
        return { content: [{ type: "text", text: JSON.stringify(data) }], details: {} };
      },
    });
  }

  pi.registerCommand("reload-runtime", {
    description: "Reload extensions, skills and prompts of this session",
    handler: async (_args: string, ctx: any) => {
      await ctx.reload();
    },
  });
}
