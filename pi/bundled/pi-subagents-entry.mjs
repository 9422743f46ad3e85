// The extension entry Tessellar gives Pi for pi-subagents, placed beside the package's own entry (src/extension). The
// package is one large module graph (its executors, workflows, TUI and YAML), and evaluating it took a fifth of every
// Pi start, though most sessions never delegate. So this entry stands in for it until its first use
// (tessellar-lazy-extension.mjs, from lazy-extension.mjs).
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
import { registerOnFirstUse } from "./tessellar-lazy-extension.mjs";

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

export default async function tessellarSubagentsExtension(pi) {
  if (process.env[SUBAGENT_CHILD_ENV] === "1") return;
  const loadPackage = async () => (await import("./index.ts")).default;
  if (hasStateToActOn(process.cwd())) return (await loadPackage())(pi);
  registerOnFirstUse(pi, { name: "pi-subagents", surface, schemas, loadPackage });
}
