// Browser tests of the embedded interface against the real program, in Debian's chromium, on the test runner with
// its workers. Usage: node tests/e2e/run.mjs [build dir] [test runner arguments, such as --repeat-each 5].
// A failed test's last page goes to <build dir>/e2e-screenshots, and with E2E_SHOTS=1 the looks the tests show on the
// way; the traces of failed runs go to <build dir>/e2e-results.
// E2E_ONLY=<regular expression> runs only the tests whose names match; E2E_WORKERS sets the number of workers.
import { spawn } from "node:child_process";
import { mkdirSync, rmSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, "../..");
const buildDir = resolve(process.argv[2] ?? join(root, "build"));
const shots = join(buildDir, "e2e-screenshots");
rmSync(shots, { recursive: true, force: true });
mkdirSync(shots, { recursive: true });

const args = [join(root, "web/node_modules/@playwright/test/cli.js"), "test", "--config", join(here, "playwright.config.mjs")];
if (process.env.E2E_ONLY) args.push("--grep", process.env.E2E_ONLY);
args.push(...process.argv.slice(3));
const runner = spawn(process.execPath, args, { cwd: here, stdio: "inherit", env: { ...process.env, TESSELLAR_E2E_BUILD_DIR: buildDir } });
runner.on("exit", (code, signal) => process.exit(code ?? (signal ? 1 : 0)));
