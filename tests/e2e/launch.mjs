// Starting the real program on a storage root and Debian's chromium (its headless shell), shared by the browser
// tests and the benchmarks.
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import { existsSync } from "node:fs";
import { delimiter, dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const { chromium } = createRequire(join(root, "web/package.json"))("playwright-core");

export function startApp(home, buildDir, env = {}) {
  const child = spawn(join(buildDir, "src/app/tessellar"), ["--headless", "--tessellar-home", home], {
    stdio: ["ignore", "pipe", "pipe"],
    env: { ...process.env, ...env },
  });
  let stderr = "";
  child.stderr.on("data", (chunk) => (stderr += chunk));
  const url = new Promise((resolveUrl, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`no address printed within 20 s\n${stderr}`)), 20000);
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const found = /Tessellar listening at (\S+)/.exec(out);
      if (found) {
        clearTimeout(timer);
        resolveUrl(found[1]);
      }
    });
    child.on("exit", (code) => reject(new Error(`the program ended (${code}) before printing its address\n${stderr}`)));
  });
  return { child, url };
}

// Where a browser is installed: E2E_CHROMIUM when set, else the first of `names` on PATH.
function browserOnPath(names) {
  if (process.env.E2E_CHROMIUM) return process.env.E2E_CHROMIUM;
  const dirs = (process.env.PATH ?? "").split(delimiter).filter(Boolean);
  for (const name of names) {
    const found = dirs.map((dir) => join(dir, name)).find((path) => existsSync(path));
    if (found) return found;
  }
  return `/usr/bin/${names[names.length - 1]}`;
}

// The pages need the browser's engine, not its own windows: Debian's headless shell is that engine alone. The full
// chromium opens its browser interface in every window too (its address bar's pop-up is a page of its own, loaded
// and compiled for each one), and the suite took twice the CPU in it. A test that needs what only the full browser
// has (notification permission, so web push) asks for it with launchBrowser({ full: true }).
const shell = browserOnPath(["chromium-headless-shell", "chromium"]);
const full = browserOnPath(["chromium"]);

// No sandbox, GPU or background traffic: the options of every launch, the test runner's too.
export const launchOptions = {
  executablePath: shell,
  headless: true,
  args: [
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
  ],
};

// The driver gives every launch a fresh profile folder of its own (it refuses --user-data-dir for that reason).
// `args` serve a test that needs more of the browser, such as a trusted self-signed certificate; `full` asks for the
// full browser.
export function launchBrowser({ args: extraArgs = [], full: wantFull = false } = {}) {
  return chromium.launch({ ...launchOptions, executablePath: wantFull ? full : shell, args: [...launchOptions.args, ...extraArgs] });
}
