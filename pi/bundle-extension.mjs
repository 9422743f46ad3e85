// Prebuilds one Pi extension entry into a single ES module that Bun loads natively, so that no Pi start compiles the
// extension's TypeScript: Pi's loader otherwise transpiles every file of it (and Pi's own modules it imports) with
// Babel into a cache in its temporary folder, which took 8-20 s on each fresh one. The bundle is written beside the
// entry as <name>.bundle.mjs and the entry becomes a link to it: Pi loads an extension from its resolved path, so it
// imports the bundle directly and the path it is given stays the same.
// Run under the packaged Bun:  bun bundle-extension.mjs <entry, replaced in place> <pi package dir>
//
// - The modules Pi provides to extensions (its own packages and TypeBox) are not bundled: the bundle takes them from
//   the module table of Pi's loader, imported from Pi's own chunk file, so it gets the very instances Pi hands a
//   compiled extension and state shared with Pi stays shared.
// - `import.meta.url` (and `dirname`/`filename`) of each bundled file keep naming that file where it is installed:
//   the packages find their prompts, agents, workers and child scripts beside their sources.
import * as fs from "node:fs";
import * as path from "node:path";

const [entry, piPackageDir] = process.argv.slice(2);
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
const outFile = path.join(outDir, `${path.basename(entryPath).replace(/\.[^.]+$/, "")}.bundle.mjs`);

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
  entrypoints: [entryPath],
  target: "bun",
  format: "esm",
  splitting: false,
  packages: "bundle",
  plugins: [piHost],
});
if (!result.success) {
  for (const log of result.logs) console.error(log);
  fail(`bundling ${entry} failed`);
}
if (result.outputs.length !== 1) fail(`expected one output for ${entry}, got ${result.outputs.length}`);
// Pi's table comes first, after Bun's own marker line (which tells Bun the file needs no transpiling).
const text = await result.outputs[0].text();
const tableLine = `import { VIRTUAL_MODULES as ${tableBinding} } from ${JSON.stringify(tableImport)};\n`;
const marker = text.match(/^\/\/ @bun[^\n]*\n/);
fs.writeFileSync(outFile, marker ? marker[0] + tableLine + text.slice(marker[0].length) : tableLine + text);
fs.rmSync(entryPath);
fs.symlinkSync(path.basename(outFile), entryPath);
