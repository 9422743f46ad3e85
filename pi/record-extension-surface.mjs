// Records what an extension registers: its tools' names and texts (not their schemas or functions), its commands
// (and whether they complete arguments), its shortcuts, and the events it listens to on the bus between extensions. Run under the packaged Bun on a bundled
// extension, with its own HOME, agent dir and TMPDIR (the extension makes its folders there as it registers):
//   bun record-extension-surface.mjs <bundled extension> <output json>
import * as fs from "node:fs";

const [bundle, output] = process.argv.slice(2);
const surface = { tools: [], commands: [], shortcuts: [], busEvents: [] };
const noop = () => () => {};
const events = {
  on(event) {
    if (!surface.busEvents.includes(event)) surface.busEvents.push(event);
    return () => {};
  },
  emit() {},
};
const recorded = {
  events,
  registerTool(tool) {
    // The front entry stands in for these fields alone: a tool with more stops the build.
    const known = ["name", "label", "description", "promptSnippet", "promptGuidelines", "parameters", "execute",
                   "renderCall", "renderResult"];
    const unknown = Object.keys(tool).filter((key) => !known.includes(key));
    if (unknown.length > 0) throw new Error(`tool ${tool.name} has fields the front entry does not pass: ${unknown}`);
    const { name, label, description, promptSnippet, promptGuidelines } = tool;
    surface.tools.push({ name, label, description, promptSnippet, promptGuidelines });
  },
  registerCommand(name, options) {
    const completes = typeof options.getArgumentCompletions === "function";
    surface.commands.push({ name, description: options.description, completes });
  },
  registerShortcut(shortcut, options) {
    surface.shortcuts.push({ shortcut, description: options.description });
  },
  getActiveTools: () => [],
  getAllTools: () => [],
  getCommands: () => [],
};
// Everything else it may call while registering does nothing here.
const pi = new Proxy(recorded, { get: (target, key) => (key in target ? target[key] : noop) });
await (await import(bundle)).default(pi);
if (surface.commands.length === 0) throw new Error(`${bundle} registered no command: not the extension expected`);
fs.writeFileSync(output, JSON.stringify(surface, null, 2) + "\n");
process.exit(0);
