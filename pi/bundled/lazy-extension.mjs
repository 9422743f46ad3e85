// What a front entry uses to stand in for a packaged extension until its first use: it registers what Pi shows of
// the package (its tools with the package's own schemas, their texts, its commands and shortcuts, as the package
// registered them when the runtime was built: tessellar-surface.json beside the front) and loads the package the first
// time any of them is used, or another extension sends it an event on the bus between extensions. Loaded, the package
// registers itself through a view of `pi` that gives its tools, commands and shortcuts to these stand-ins and the rest
// to Pi, and it is handed the session_start it missed.
//
// registerOnFirstUse(pi, { name, surface, schemas, loadPackage }): `name` names the package in errors, `schemas` holds
// the parameters of each recorded tool by its name, `loadPackage()` resolves to the package's default export.
export function registerOnFirstUse(pi, { name, surface, schemas, loadPackage }) {
  const tools = new Map(); // name -> the package's definition, once loaded
  const commands = new Map();
  const shortcuts = new Map();
  const busRequests = new Map(); // event -> the package's handlers, for the request that loads it
  const startHandlers = [];
  let sessionStart; // the last session_start, { event, ctx }
  let loading;
  let loaded = false;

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
  const view = new Proxy(pi, {
    get(target, key) {
      if (key === "registerTool") return (definition) => void tools.set(definition.name, definition);
      if (key === "registerCommand") return (command, options) => void commands.set(command, options);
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
    if (!parameters) throw new Error(`${name} registers a tool ${recorded.name} its front entry does not know`);
    pi.registerTool({
      ...recorded,
      parameters,
      async execute(id, params, signal, onUpdate, ctx) {
        await load(ctx);
        const definition = tools.get(recorded.name);
        if (!definition) throw new Error(`${name} did not register its ${recorded.name} tool`);
        return definition.execute(id, params, signal, onUpdate, ctx);
      },
      renderCall: (...args) => tools.get(recorded.name)?.renderCall?.(...args),
      renderResult: (...args) => tools.get(recorded.name)?.renderResult?.(...args),
    });
  }
  for (const { name: command, description, completes } of surface.commands) {
    pi.registerCommand(command, {
      description,
      ...(completes
        ? {
            async getArgumentCompletions(prefix) {
              await load();
              return commands.get(command)?.getArgumentCompletions?.(prefix) ?? null;
            },
          }
        : {}),
      async handler(args, ctx) {
        await load(ctx);
        return commands.get(command).handler(args, ctx);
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
