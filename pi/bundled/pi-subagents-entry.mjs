// The extension entry Tessellar gives Pi for pi-subagents, placed beside the package's own entry (src/extension). The
// package is one large module graph (its executors, workflows, TUI and YAML), and evaluating it took a fifth of every
// Pi start, though most sessions never delegate. So this entry registers what Pi shows of the extension (its tools
// with the package's own schemas, their texts, its commands and shortcuts, as the package registered them when the
// runtime was built: tessellar-surface.json) and loads the rest the first time any of them is used, or another
// extension sends it an event on the bus between extensions. Loaded, the package registers itself through a view of
// `pi` that gives its tools, commands and shortcuts to these stand-ins and the rest to Pi, and it is handed the
// session_start it missed.
//
// Where the package has something to act on before its first use, or would register itself otherwise (its config
// folder, runs or results left by an earlier process, missions, agent definitions, its settings, its environment
// variables), it is loaded at once, as before.
import * as fs from "node:fs";
import * as path from "node:path";
import { CONFIG_DIR_NAME, getAgentDir } from "@earendil-works/pi-coding-agent";
import { createSubagentParamsSchema, SubagentWaitParams } from "./schemas.ts";
import { SUBAGENT_CHILD_ENV } from "../runs/shared/child-runtime-config.ts";
import { DIRS } from "../shared/types.ts";

// What the package registers, read from it with no config when the runtime was built (bundle-extension.mjs).
const surface = JSON.parse(fs.readFileSync(new URL("./tessellar-surface.json", import.meta.url), "utf8"));
const schemas = { subagent: createSubagentParamsSchema(), bg_wait: SubagentWaitParams };
const settingVariables = ["PI_SUBAGENT_WAIT_TOOL_ENABLED", "PI_SUBAGENT_WAIT_TOOL_DEFAULT_TIMEOUT_MS"];

const nonEmptyDir = (dir) => {
  try {
    return fs.readdirSync(dir).length > 0;
  } catch {
    return false;
  }
};
const mentionsSubagents = (file) => {
  try {
    return fs.readFileSync(file, "utf8").includes('"subagents"');
  } catch {
    return false;
  }
};

// The project's config folders from the working folder up, as the package looks for them.
function projectConfigDirs(cwd) {
  const dirs = [];
  for (let dir = path.resolve(cwd); ; dir = path.dirname(dir)) {
    const candidate = path.join(dir, CONFIG_DIR_NAME);
    if (fs.existsSync(candidate)) dirs.push(candidate);
    if (path.dirname(dir) === dir) return dirs;
  }
}

function hasStateToActOn(cwd) {
  if (settingVariables.some((name) => process.env[name] !== undefined)) return true;
  const agentDir = getAgentDir();
  if (fs.existsSync(path.join(agentDir, "extensions", "subagent"))) return true;
  if (nonEmptyDir(DIRS.async) || nonEmptyDir(DIRS.results)) return true;
  if (fs.existsSync(path.join(agentDir, "missions")) || nonEmptyDir(path.join(agentDir, "agents"))) return true;
  if (mentionsSubagents(path.join(agentDir, "settings.json"))) return true;
  return projectConfigDirs(cwd).some(
    (dir) => nonEmptyDir(path.join(dir, "agents")) || mentionsSubagents(path.join(dir, "settings.json")),
  );
}

async function loadPackage() {
  return (await import("./index.ts")).default;
}

export default async function tessellarSubagentsExtension(pi) {
  if (process.env[SUBAGENT_CHILD_ENV] === "1") return;
  if (hasStateToActOn(process.cwd())) return (await loadPackage())(pi);

  const tools = new Map(); // name -> the package's definition, once loaded
  const commands = new Map();
  const shortcuts = new Map();
  const busRequests = new Map(); // event -> the package's handlers, for the request that loads it
  let sessionStart; // the last session_start, { event, ctx }
  let loading;
  let loaded = false;

  const view = new Proxy(pi, {
    get(target, key) {
      if (key === "registerTool") return (definition) => void tools.set(definition.name, definition);
      if (key === "registerCommand") return (name, options) => void commands.set(name, options);
      if (key === "registerShortcut") return (shortcut, options) => void shortcuts.set(shortcut, options);
      if (key === "on") {
        return (event, handler) => {
          if (event === "session_start") startHandlers.push(handler);
          return target.on(event, handler);
        };
      }
      if (key === "events") return events;
      const value = Reflect.get(target, key);
      return typeof value === "function" ? value.bind(target) : value;
    },
  });
  const startHandlers = [];
  const events = new Proxy(pi.events, {
    get(target, key) {
      if (key === "on") {
        return (event, handler) => {
          if (busRequests.has(event)) busRequests.get(event).push(handler);
          return target.on(event, handler);
        };
      }
      const value = Reflect.get(target, key);
      return typeof value === "function" ? value.bind(target) : value;
    },
  });

  const load = (ctx) => {
    loading ??= (async () => {
      const register = await loadPackage();
      await register(view);
      loaded = true;
      if (sessionStart) {
        for (const handler of startHandlers) await handler(sessionStart.event, ctx ?? sessionStart.ctx);
      }
    })();
    return loading;
  };

  pi.on("session_start", (event, ctx) => {
    sessionStart = { event, ctx };
  });

  for (const recorded of surface.tools) {
    const parameters = schemas[recorded.name];
    if (!parameters) throw new Error(`pi-subagents registers a tool ${recorded.name} its front entry does not know`);
    pi.registerTool({
      ...recorded,
      parameters,
      async execute(id, params, signal, onUpdate, ctx) {
        await load(ctx);
        const definition = tools.get(recorded.name);
        if (!definition) throw new Error(`pi-subagents did not register its ${recorded.name} tool`);
        return definition.execute(id, params, signal, onUpdate, ctx);
      },
      renderCall: (...args) => tools.get(recorded.name)?.renderCall?.(...args),
      renderResult: (...args) => tools.get(recorded.name)?.renderResult?.(...args),
    });
  }
  for (const { name, description, completes } of surface.commands) {
    pi.registerCommand(name, {
      description,
      ...(completes
        ? {
            async getArgumentCompletions(prefix) {
              await load();
              return commands.get(name)?.getArgumentCompletions?.(prefix) ?? null;
            },
          }
        : {}),
      async handler(args, ctx) {
        await load(ctx);
        return commands.get(name).handler(args, ctx);
      },
    });
  }
  for (const { shortcut, description } of surface.shortcuts) {
    pi.registerShortcut(shortcut, {
      description,
      async handler(ctx) {
        await load(ctx);
        return shortcuts.get(shortcut).handler(ctx);
      },
    });
  }
  // An event for the package on the bus between extensions (a slash bridge's request, an RPC host's) loads it and
  // is handed to it: its own handlers, subscribed while the event was being delivered, missed it.
  for (const event of surface.busEvents) {
    busRequests.set(event, []);
    pi.events.on(event, async (payload) => {
      if (loaded) return;
      await load();
      for (const handler of busRequests.get(event)) await handler(payload);
    });
  }
}
