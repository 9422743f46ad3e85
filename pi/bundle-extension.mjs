// Prebuilds one Pi extension entry into a single ES module that Bun loads natively, so that no Pi start compiles the
// extension's TypeScript: Pi's loader otherwise transpiles every file of it (and Pi's own modules it imports) with
// Babel into a cache in its temporary folder, which took 8-20 s on each fresh one. The bundle is written beside the
// entry as <name>.bundle.mjs and the entry becomes a link to it: Pi loads an extension from its resolved path, so it
// imports the bundle directly and the path it is given stays the same.
// Run under the packaged Bun:  bun bundle-extension.mjs <entry, replaced in place> <pi package dir> [<front entry>]
//
// With a front entry (a file beside the entry that registers the extension's surface and imports the entry on first
// use), both are bundled with the code they share split into chunks beside them, so that the two see one instance of
// every module; the entry becomes a link to the front's bundle, and what the entry registers besides its tools is
// recorded into tessellar-surface.json beside it for the front to read (record-extension-surface.mjs).
//
// - The modules Pi provides to extensions (its own packages and TypeBox) are not bundled: the bundle takes them from
//   the module table of Pi's loader, imported from Pi's own chunk file, so it gets the very instances Pi hands a
//   compiled extension and state shared with Pi stays shared.
// - `import.meta.url` (and `dirname`/`filename`) of each bundled file keep naming that file where it is installed:
//   the packages find their prompts, agents, workers and child scripts beside their sources.
import * as fs from "node:fs";
import * as path from "node:path";

const [entry, piPackageDir, front] = process.argv.slice(2);
if (!entry || !piPackageDir) {
  console.error("usage: bundle-extension.mjs <entry> <pi package dir>");
  process.exit(2);
}
const fail = (message) => {
  console.error(`bundle-extension: ${message}`);
  process.exit(1);
};
const entryPath = path.resolve(entry);
const outDir = path.dirname(entryPath);
const bundleName = (file) => `${path.basename(file).replace(/\.[^.]+$/, "")}.bundle.mjs`;
const frontPath = front ? path.resolve(front) : undefined;
if (frontPath && path.dirname(frontPath) !== outDir) fail(`the front entry ${front} must sit beside ${entry}`);

// The specifiers Pi's loader serves from its own modules, and the chunk of Pi's bundle that holds that table; both
// read from the Pi package, so that an upgrade that moves them stops the build instead of shipping a broken bundle.
const tableSource = fs.readFileSync(path.join(piPackageDir, "dist/core/extensions/virtual-modules.js"), "utf8");
const hostSpecifiers = [...tableSource.matchAll(/^\s*(?:"([^"]+)"|([A-Za-z_$][\w$]*))\s*:/gm)].map((m) => m[1] ?? m[2]);
if (!hostSpecifiers.includes("@earendil-works/pi-coding-agent") || !hostSpecifiers.includes("typebox")) {
  fail(`no extension module table in ${piPackageDir}: the Pi package changed its loader`);
}
const chunksDir = path.join(piPackageDir, "dist/bundle/chunks");
const tableChunks = fs
  .readdirSync(chunksDir)
  .filter((name) => /^virtual-modules-.*\.js$/.test(name))
  .filter((name) => /export\s*\{\s*VIRTUAL_MODULES\s*\}/.test(fs.readFileSync(path.join(chunksDir, name), "utf8")));
if (tableChunks.length !== 1) fail(`expected one chunk exporting VIRTUAL_MODULES in ${chunksDir}, found ${tableChunks.length}`);
const tableImport = path.relative(outDir, path.join(chunksDir, tableChunks[0])).split(path.sep).join("/");
const tableBinding = "__tessellarPiExtensionModules";

const escaped = hostSpecifiers.map((s) => s.replace(/[.*+?^${}()|[\]\\/]/g, "\\$&"));
const hostFilter = new RegExp(`^(${escaped.join("|")})$`);
const loaders = { ".ts": "ts", ".mts": "ts", ".cts": "ts", ".tsx": "tsx", ".js": "js", ".mjs": "js", ".cjs": "js", ".jsx": "jsx" };

const piHost = {
  name: "pi-host-modules",
  setup(build) {
    build.onResolve({ filter: hostFilter }, (args) => ({ path: args.path, namespace: "pi-host" }));
    build.onLoad({ filter: /.*/, namespace: "pi-host" }, (args) => ({
      contents: `if (!(${JSON.stringify(args.path)} in ${tableBinding})) throw new Error(${JSON.stringify(`Pi does not provide ${args.path} to extensions`)});
module.exports = ${tableBinding}[${JSON.stringify(args.path)}];`,
      loader: "js",
    }));
    build.onLoad({ filter: /\.[cm]?[jt]sx?$/ }, (args) => {
      const source = fs.readFileSync(args.path, "utf8");
      const loader = loaders[path.extname(args.path)] ?? "js";
      if (!source.includes("import.meta")) return { contents: source, loader };
      const relative = path.relative(outDir, args.path).split(path.sep).join("/");
      const url = `new URL(${JSON.stringify(relative)}, import.meta.url)`;
      const contents = source
        .replace(/\bimport\.meta\.url\b/g, `${url}.href`)
        .replace(/\bimport\.meta\.(?:filename|path)\b/g, `Bun.fileURLToPath(${url})`)
        .replace(/\bimport\.meta\.(?:dirname|dir)\b/g, `Bun.fileURLToPath(new URL(".", ${url}))`);
      return { contents, loader };
    });
  },
};

const result = await Bun.build({
  entrypoints: frontPath ? [entryPath, frontPath] : [entryPath],
  root: outDir,
  target: "bun",
  format: "esm",
  splitting: Boolean(frontPath),
  naming: { entry: "[name].bundle.mjs", chunk: "chunk-[hash].mjs" },
  packages: "bundle",
  plugins: [piHost],
});
if (!result.success) {
  for (const log of result.logs) console.error(log);
  fail(`bundling ${entry} failed`);
}
const entryOutputs = result.outputs.filter((o) => o.kind === "entry-point").map((o) => path.basename(o.path));
const expected = (frontPath ? [entryPath, frontPath] : [entryPath]).map(bundleName);
if (entryOutputs.length !== expected.length || !expected.every((name) => entryOutputs.includes(name))) {
  fail(`expected the outputs ${expected.join(", ")} for ${entry}, got ${entryOutputs.join(", ")}`);
}
if (!frontPath && result.outputs.length !== 1) fail(`expected one output for ${entry}, got ${result.outputs.length}`);
// Pi's table comes first in every output, after Bun's own marker line (which tells Bun the file needs no
// transpiling); a chunk that does not use it only imports Pi's chunk, which Pi has loaded already.
const tableLine = `import { VIRTUAL_MODULES as ${tableBinding} } from ${JSON.stringify(tableImport)};\n`;
for (const output of result.outputs) {
  const text = await output.text();
  const marker = text.match(/^\/\/ @bun[^\n]*\n/);
  fs.writeFileSync(path.join(outDir, path.basename(output.path)),
                   marker ? marker[0] + tableLine + text.slice(marker[0].length) : tableLine + text);
}
if (frontPath) {
  const scratch = fs.mkdtempSync(path.join(path.dirname(outDir), ".surface-"));
  try {
    const recorded = Bun.spawnSync(
      [process.execPath, "--no-install", path.join(import.meta.dir, "record-extension-surface.mjs"),
       path.join(outDir, bundleName(entryPath)), path.join(outDir, "tessellar-surface.json")],
      { cwd: scratch, stdio: ["ignore", "inherit", "inherit"],
        env: { PATH: process.env.PATH ?? "", HOME: scratch, PI_CODING_AGENT_DIR: scratch, TMPDIR: scratch,
               PI_OFFLINE: "1", BUN_RUNTIME_TRANSPILER_CACHE_PATH: "0" } },
    );
    if (recorded.exitCode !== 0) fail(`recording what ${entry} registers failed`);
  } finally {
    fs.rmSync(scratch, { recursive: true, force: true });
  }
  fs.rmSync(frontPath);
}
fs.rmSync(entryPath);
fs.symlinkSync(bundleName(frontPath ?? entryPath), entryPath);
