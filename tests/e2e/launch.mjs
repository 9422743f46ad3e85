// Starting the real program on a storage root and Debian's chromium, shared by the browser tests and the benchmarks.
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import { dirname, join, resolve } from "node:path";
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

// Debian's chromium with no sandbox, GPU or background traffic: the options of every launch, the test runner's too.
export const launchOptions = {
  executablePath: "/usr/bin/chromium",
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
// `extraArgs` serve a test that needs more of the browser, such as a trusted self-signed certificate.
export function launchBrowser(extraArgs = []) {
  return chromium.launch({ ...launchOptions, args: [...launchOptions.args, ...extraArgs] });
}
