// The Tessellar tool extension: one Pi tool per bridge command this session was allowed at spawn, each with the JSON
// Schema of its payload as the bridge wrote it, each call posted to the application's tool bridge with the session's
// own secret and ids, and the `/reload-runtime` command the live runtime sends to re-read extensions and skills
// without a restart.
import { readFileSync, unlinkSync } from "node:fs";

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

// Held by the process, not by this module: a reload evaluates the module afresh, and the file is gone by then.
const bindingSlot = Symbol.for("tessellar.bridge.binding");

// The session's bridge binding. Pi's tools start programs with Pi's environment, so the secret is never there: the
// application hands it over in a file that only this process's first load reads, and removes, before any tool runs.
function binding(): Binding | null {
  const holder = globalThis as Record<symbol, Binding | null | undefined>;
  if (holder[bindingSlot] !== undefined) return holder[bindingSlot] ?? null;
  const path = env("TESSELLAR_BRIDGE_HANDOFF_PATH");
  delete process.env.TESSELLAR_BRIDGE_HANDOFF_PATH;
  let read: Binding | null = null;
  if (path) {
    try {
      const parsed = JSON.parse(readFileSync(path, "utf8"));
      if (parsed && typeof parsed === "object" && typeof parsed.url === "string") read = parsed;
    } catch {
      read = null;
    }
    try {
      unlinkSync(path);
    } catch {
      // Already gone: the application removes it too once Pi answers.
    }
  }
  Object.defineProperty(holder, bindingSlot, { value: read, enumerable: false, writable: false, configurable: false });
  return read;
}

async function invoke(command: string, payload: unknown, requestId: string, signal?: AbortSignal): Promise<unknown> {
  const bound = binding();
  if (!bound?.url) throw new Error("Tessellar tool bridge is not available in this session");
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

export default function tessellarTools(pi: any) {
  // Taken at load, before Pi runs any tool.
  binding();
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
