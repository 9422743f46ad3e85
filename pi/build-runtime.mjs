#!/usr/bin/env node
// Assembles the packaged `pi-runtime` folder from pi/node_modules and writes its manifest.json:
//   bin/pi      launcher that runs Pi under the packaged Bun (never fetching packages at run time)
//   bun/bun     the Bun program
//   package/    the Pi package with its dependencies, plus the asset layout the runtime check expects
//   extensions/ the Tessellar tool extension and, in bundled/, the packaged Pi extensions pi-processes and
//               pi-subagents with their own dependencies (linked from <output dir>/../extensions); each entry Pi
//               is given is prebuilt into one bundle (bundle-extension.mjs), pi-subagents' and pi-processes'
//               behind front entries that load the rest on first use
//               (pi-subagents with its default run changed: see packagePatches)
//   transpiler-cache/  Bun's transpiled modules of Pi and those extensions, filled by one start of Pi
// Usage: node build-runtime.mjs <output dir>
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import * as fs from "node:fs";
import * as path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const modules = path.join(here, "node_modules");
const out = process.argv[2];
if (!out) {
  console.error("usage: build-runtime.mjs <output dir>");
  process.exit(2);
}
const piScope = "@earendil-works";
const piPackage = path.join(modules, piScope, "pi-coding-agent");
// The packaged extension packages, by the folder name under extensions/bundled/.
const bundledExtensions = { "pi-processes": "@aliou/pi-processes", "pi-subagents": "pi-subagents" };
const bunBinary = path.join(modules, "bun", "bin", "bun.exe");
// The extension entries Pi is given, relative to the runtime folder (the paths the application resolves).
const extensionEntries = [
  "extensions/tessellar-tools.ts",
  "extensions/bundled/pi-processes/dist/tessellar-extension.mjs",
  "extensions/bundled/pi-subagents/src/extension/index.ts",
];
// pi-subagents and pi-processes are loaded through front entries of ours beside their entries, which load the package
// on first use (bundled/pi-subagents-entry.mjs, bundled/pi-processes-front.mjs), each with the code of
// bundled/lazy-extension.mjs beside it.
const extensionFronts = {
  "extensions/bundled/pi-subagents/src/extension/index.ts": {
    front: "extensions/bundled/pi-subagents/src/extension/tessellar-entry.mjs",
    source: "pi-subagents-entry.mjs",
  },
  "extensions/bundled/pi-processes/dist/tessellar-extension.mjs": {
    front: "extensions/bundled/pi-processes/dist/tessellar-front.mjs",
    source: "pi-processes-front.mjs",
  },
};
const lazyHelper = "tessellar-lazy-extension.mjs";
for (const required of [piPackage, bunBinary, ...Object.values(bundledExtensions).map((n) => path.join(modules, n))]) {
  if (!fs.existsSync(required)) {
    console.error(`build-runtime: ${required} is missing: run scripts/setup (npm ci in pi/)`);
    process.exit(1);
  }
}
const bunSize = fs.statSync(bunBinary).size;
if (bunSize < 1024 * 1024) {
  // An install with --ignore-scripts leaves a placeholder instead of the real program.
  console.error(`build-runtime: ${bunBinary} is a placeholder (${bunSize} bytes): reinstall without --ignore-scripts`);
  process.exit(1);
}

const staging = `${out}.tmp-${process.pid}`;
fs.rmSync(staging, { recursive: true, force: true });
fs.mkdirSync(staging, { recursive: true });

// TypeScript declarations and source maps are left out: neither Bun nor Pi opens them (traced over Pi's RPC starts, with
// and without the extensions, and sessions that run tools), and they were 13,364 of the runtime's 23,271 files and 100
// of its 354 MB, every one hashed at build and checked at a process's first start.
const unused = /\.d\.[cm]?ts$|\.[cm]?[jt]s\.map$/;
const copy = (from, to) =>
  fs.cpSync(from, to, {
    recursive: true,
    dereference: true,
    preserveTimestamps: true,
    filter: (source) => !unused.test(source),
  });
const pkgDir = path.join(staging, "package");
copy(piPackage, pkgDir);
// Dependencies beside the package, where module resolution from package/dist finds them.
const lock = JSON.parse(fs.readFileSync(path.join(here, "package-lock.json"), "utf8"));

// The top-level packages a package needs at run time, itself included, found the way Node resolves from its folder
// (its own nested node_modules first, then the top level). `keepPeer` says which peer dependencies count: an
// extension's peers on Pi's own packages are Pi's to provide.
function dependencyClosure(name, keepPeer) {
  const found = new Set();
  const pending = [name];
  while (pending.length > 0) {
    const next = pending.pop();
    if (found.has(next)) continue;
    found.add(next);
    const entry = lock.packages?.[`node_modules/${next}`];
    const peers = Object.keys(entry?.peerDependencies ?? {}).filter(keepPeer);
    for (const dep of [...Object.keys({ ...entry?.dependencies, ...entry?.optionalDependencies }), ...peers]) {
      if (lock.packages?.[`node_modules/${next}/node_modules/${dep}`]) continue;
      // Optional packages for other platforms are in the lock but not installed.
      if (lock.packages?.[`node_modules/${dep}`] && fs.existsSync(path.join(modules, dep))) pending.push(dep);
    }
  }
  return found;
}
const piNeeds = dependencyClosure(`${piScope}/pi-coding-agent`, () => true);
const extensionNeeds = new Map(
  Object.entries(bundledExtensions).map(([dir, name]) => [
    dir,
    dependencyClosure(name, (peer) => !peer.startsWith(`${piScope}/`)),
  ]),
);

const skip = new Set([".bin", ".package-lock.json", "bun", "@oven"]);
for (const entry of fs.readdirSync(modules)) {
  if (skip.has(entry)) continue;
  if (entry.startsWith("@")) {
    for (const scoped of fs.readdirSync(path.join(modules, entry))) {
      if (entry === piScope && scoped === "pi-coding-agent") continue;
      if (piNeeds.has(`${entry}/${scoped}`)) copy(path.join(modules, entry, scoped), path.join(pkgDir, "node_modules", entry, scoped));
    }
  } else if (piNeeds.has(entry)) {
    copy(path.join(modules, entry), path.join(pkgDir, "node_modules", entry));
  }
}
fs.rmSync(path.join(pkgDir, "node_modules", ".bin"), { recursive: true, force: true });
// Pi's extension loader goes through jiti even for the prebuilt extensions, which jiti only imports natively: jiti's
// entry gets a front that does that without loading jiti (bundled/jiti-front.cjs), and keeps jiti for the rest.
{
  const jitiDir = path.join(pkgDir, "node_modules", "jiti");
  const entry = JSON.parse(fs.readFileSync(path.join(jitiDir, "package.json"), "utf8")).exports?.["."]?.require?.default;
  if (entry !== "./lib/jiti.cjs") {
    console.error(`build-runtime: jiti's require entry is ${entry}, not ./lib/jiti.cjs: the jiti package changed`);
    process.exit(1);
  }
  fs.renameSync(path.join(jitiDir, "lib", "jiti.cjs"), path.join(jitiDir, "lib", "jiti-full.cjs"));
  fs.copyFileSync(path.join(here, "bundled", "jiti-front.cjs"), path.join(jitiDir, "lib", "jiti.cjs"));
}
// The asset layout of Pi's own standalone builds (theme/, export-html/), which the runtime check requires.
copy(path.join(pkgDir, "dist", "modes", "interactive", "theme"), path.join(pkgDir, "theme"));
copy(path.join(pkgDir, "dist", "core", "export-html"), path.join(pkgDir, "export-html"));

// The project's own extension, which offers the bridge's tools to each session; listed and hashed below like the
// rest of the runtime, and linked as the resources' extensions/ folder, where the runtime resolution looks.
copy(path.join(here, "extensions"), path.join(staging, "extensions"));
// Each packaged extension with the packages it needs beside it; pi-processes is loaded through our own entry file,
// which loads all of its extension entries (the package lists several).
for (const [dir, name] of Object.entries(bundledExtensions)) {
  const root = path.join(staging, "extensions", "bundled", dir);
  copy(path.join(modules, name), root);
  for (const dep of extensionNeeds.get(dir)) {
    if (dep !== name) copy(path.join(modules, dep), path.join(root, "node_modules", dep));
  }
}
// pi-subagents' background runs start its runner under Node against Pi's npm package with its dependencies beside it,
// which this runtime (Pi prebuilt, under Bun) does not have, while its foreground runs work: its default becomes the
// foreground unless a user's own config asks for the background, and the texts the model reads say so. Each edit
// must find its text, so that an upgrade that changes one stops the build instead of shipping a tool that fails.
const packagePatches = {
  "pi-subagents": [
    ["src/extension/config.ts", "return config.asyncByDefault !== false;", "return config.asyncByDefault === true;"],
    [
      "src/extension/tool-description.ts",
      "Multi-step/parallel work: exactly one top-level subagent workflow call with async:true; children launch only inside it.",
      "Multi-step/parallel work: exactly one top-level subagent workflow call; children launch only inside it.",
    ],
    [
      "src/extension/tool-description.ts",
      "Async follows asyncByDefault (normally true); async:false only to block the parent, not for final reviews/gates. Consume results at dependency barriers. Native async completion wakes this session: return control, no sleep/poll or bg_wait merely for a wake. bg_wait is for provider/detached work without native notification needing a same-turn result.",
      "Runs in the foreground: the call returns when the children are done, with their results. Background runs (async:true) are not available in this runtime and fail.",
    ],
    [
      "src/extension/schemas.ts",
      'description: "Background; default asyncByDefault. false only to block parent."',
      'description: "Background run: not available in this runtime (it fails). Omit it: the call runs in the foreground and returns the result."',
    ],
  ],
};
for (const [dir, edits] of Object.entries(packagePatches)) {
  for (const [file, from, to] of edits) {
    const target = path.join(staging, "extensions", "bundled", dir, file);
    const text = fs.readFileSync(target, "utf8");
    if (text.split(from).length !== 2) {
      console.error(`build-runtime: ${dir}/${file} no longer holds, once, the text to change: ${from.slice(0, 80)}`);
      process.exit(1);
    }
    fs.writeFileSync(target, text.replace(from, to));
  }
}
copy(path.join(here, "bundled", "pi-processes-entry.mjs"),
     path.join(staging, "extensions", "bundled", "pi-processes", "dist", "tessellar-extension.mjs"));
for (const { front, source } of Object.values(extensionFronts)) {
  copy(path.join(here, "bundled", source), path.join(staging, front));
  copy(path.join(here, "bundled", "lazy-extension.mjs"), path.join(staging, path.dirname(front), lazyHelper));
}

// Each extension Pi is given ships prebuilt: its entry becomes a link to one bundle that Bun loads natively, so no start
// compiles the extensions' TypeScript (bundle-extension.mjs).
for (const entry of extensionEntries) {
  const front = extensionFronts[entry] ? [path.join(staging, extensionFronts[entry].front)] : [];
  const args = [path.join(here, "bundle-extension.mjs"), path.join(staging, entry), pkgDir, ...front];
  execFileSync(bunBinary, ["--no-install", ...args], {
    stdio: "inherit",
    env: { ...process.env, BUN_RUNTIME_TRANSPILER_CACHE_PATH: "0" },
  });
  // Bundled into the front, as the front's own source was.
  if (front.length > 0) fs.rmSync(path.join(path.dirname(front[0]), lazyHelper));
}

fs.mkdirSync(path.join(staging, "bun"));
fs.copyFileSync(bunBinary, path.join(staging, "bun", "bun"));
fs.chmodSync(path.join(staging, "bun", "bun"), 0o755);

fs.mkdirSync(path.join(staging, "bin"));
const piEntry = JSON.parse(fs.readFileSync(path.join(pkgDir, "package.json"), "utf8")).bin.pi;
const launcher = `#!/bin/sh
# Runs the packaged Pi under the packaged Bun. --no-install: Bun never fetches packages at run time. Bun reads the
# transpiled modules from the runtime's own cache, filled when the runtime was built, and writes nothing under the
# user's home.
here=$(CDPATH= cd -- "$(dirname -- "$0")" && pwd -P)
BUN_RUNTIME_TRANSPILER_CACHE_PATH="$here/../transpiler-cache"
export BUN_RUNTIME_TRANSPILER_CACHE_PATH
# JavaScriptCore's optimising compiler takes a function after about a thousand runs, which Pi's start-up code reaches
# and never repeats: compiling it was a fifth of a start's CPU time. Twenty times that still finds a long session's
# hot code. A value set by the user is kept.
: "\${BUN_JSC_thresholdForOptimizeAfterWarmUp:=20000}" "\${BUN_JSC_thresholdForOptimizeSoon:=20000}"
export BUN_JSC_thresholdForOptimizeAfterWarmUp BUN_JSC_thresholdForOptimizeSoon
exec "$here/../bun/bun" --no-install "$here/../package/${piEntry}" "$@"
`;
fs.writeFileSync(path.join(staging, "bin", "pi"), launcher, { mode: 0o755 });

// Bun transpiles every large module again at each start unless it finds it in its cache, keyed by the module's
// content: one RPC start with the extensions a lane loads fills the runtime's cache, which is listed and hashed
// below with the rest. Without it each Pi start spent about a third of its CPU time on Pi's own modules.
{
  const scratch = fs.mkdtempSync(path.join(path.dirname(staging), "pi-cache-fill-"));
  try {
    fs.writeFileSync(path.join(scratch, "auth.json"), "{}");
    const cache = path.join(staging, "transpiler-cache");
    fs.mkdirSync(cache);
    const extensionArgs = extensionEntries.flatMap((entry) => ["-e", path.join(staging, entry)]);
    const answer = execFileSync(
      path.join(staging, "bun", "bun"),
      ["--no-install", path.join(pkgDir, piEntry), "--mode", "rpc", "--no-session", ...extensionArgs],
      {
        cwd: scratch,
        input: `${JSON.stringify({ type: "get_state", id: "fill" })}\n`,
        stdio: ["pipe", "pipe", "ignore"],
        timeout: 120000,
        env: { ...process.env, HOME: scratch, PI_CODING_AGENT_DIR: scratch, PI_OFFLINE: "1", PI_TELEMETRY: "0",
               BUN_RUNTIME_TRANSPILER_CACHE_PATH: cache },
      },
    ).toString();
    if (!answer.includes('"id":"fill"') || fs.readdirSync(cache).length === 0) {
      throw new Error(`build-runtime: Pi did not start to fill its module cache: ${answer.slice(0, 400)}`);
    }
  } finally {
    fs.rmSync(scratch, { recursive: true, force: true });
  }
}

function walk(dir, rel, files) {
  for (const entry of fs.readdirSync(dir, { withFileTypes: true }).sort((a, b) => (a.name < b.name ? -1 : 1))) {
    const full = path.join(dir, entry.name);
    const relPath = rel ? `${rel}/${entry.name}` : entry.name;
    if (entry.isDirectory()) {
      walk(full, relPath, files);
    } else if (entry.isFile() || entry.isSymbolicLink()) {
      // A link (an extension entry naming its bundle) is listed with what it leads to, as the runtime check reads it.
      const mode = fs.statSync(full).mode;
      const sha256 = createHash("sha256").update(fs.readFileSync(full)).digest("hex");
      files.push({ path: relPath, sha256, executable: (mode & 0o111) !== 0 });
    }
  }
  return files;
}

const piManifest = JSON.parse(fs.readFileSync(path.join(pkgDir, "package.json"), "utf8"));
const bunVersion = lock.packages?.["node_modules/bun"]?.version ?? "unknown";
const manifest = {
  schemaVersion: 1,
  source: "npm",
  platform: process.platform,
  arch: process.arch,
  packageName: piManifest.name,
  packageVersion: piManifest.version,
  runtimeVersion: piManifest.version,
  tessellarPackVersion: 1,
  executableRelativePath: "bin/pi",
  packageDirRelativePath: "package",
  bundledBunRelativePath: "bun/bun",
  files: walk(staging, "", []),
  notes: `bun ${bunVersion}`,
};
fs.writeFileSync(path.join(staging, "manifest.json"), JSON.stringify(manifest, null, 2) + "\n");

fs.rmSync(out, { recursive: true, force: true });
fs.renameSync(staging, out);
const link = path.join(path.dirname(out), "extensions");
fs.rmSync(link, { recursive: true, force: true });
fs.symlinkSync(path.join(path.basename(out), "extensions"), link);
console.log(`build-runtime: ${out} (${manifest.files.length} files, Pi ${manifest.packageVersion}, Bun ${bunVersion})`);
