// The extension entry Tessellar gives Pi for pi-processes, placed beside our entry of its package's extensions
// (tessellar-extension.mjs). Evaluating the package (its process manager, tool, commands, log viewer and dock) took
// about 45 ms of every Pi start, though most sessions never start a background process: so this entry stands in for it
// until its first use (tessellar-lazy-extension.mjs, from lazy-extension.mjs). Before then the package would only
// clear its two widgets, which no session has yet.
//
// Where the package has settings to act on before its first use (its settings file in the agent dir, the file of an
// older version there, or one in a project's .pi folder from the working folder up), it is loaded at once, as before.
import * as fs from "node:fs";
import * as os from "node:os";
import * as path from "node:path";
import { getAgentDir } from "@earendil-works/pi-coding-agent";
import { ProcessesParams } from "../extensions/processes/tools/schema.ts";
import { registerOnFirstUse } from "./tessellar-lazy-extension.mjs";

// What the package registers, read from it with no settings when the runtime was built (bundle-extension.mjs).
const surface = JSON.parse(fs.readFileSync(new URL("./tessellar-surface.json", import.meta.url), "utf8"));

// The package's settings files, where its settings loader looks: the agent dir's, and the nearest project .pi folder
// from the working folder up to the home folder.
function hasSettings(cwd) {
  const global = path.join(getAgentDir(), "extensions");
  if (["processes.json", "process.json"].some((name) => fs.existsSync(path.join(global, name)))) return true;
  const home = os.homedir();
  for (let dir = path.resolve(cwd); dir !== home; dir = path.dirname(dir)) {
    const project = path.join(dir, ".pi");
    if (fs.statSync(project, { throwIfNoEntry: false })?.isDirectory())
      return fs.existsSync(path.join(project, "extensions", "processes.json"));
    if (path.dirname(dir) === dir) return false;
  }
  return false;
}

export default async function tessellarProcessesFront(pi) {
  const loadPackage = async () => (await import("./tessellar-extension.mjs")).default;
  if (process.platform === "win32" || hasSettings(process.cwd())) return (await loadPackage())(pi);
  registerOnFirstUse(pi, { name: "pi-processes", surface, schemas: { process: ProcessesParams }, loadPackage });
}
