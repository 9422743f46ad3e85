// The browser tests on the test runner: tests spread over workers, each on a storage root of its own (harness.mjs).
import { availableParallelism } from "node:os";
import { join } from "node:path";
import { buildDir } from "./harness.mjs";
import { launchOptions } from "./launch.mjs";

// A worker per core, at least two (a test spends most of its time waiting on the program, Pi and the page) and at
// most four (each runs the program, Pi and a browser of its own).
const workers = Number(process.env.E2E_WORKERS) || Math.max(2, Math.min(4, availableParallelism()));

export default {
  testDir: "suites",
  testMatch: "*.mjs",
  fullyParallel: true,
  workers,
  // A failed test runs once more; one that passes then is reported as flaky by name (summary.mjs), not hidden.
  retries: process.env.E2E_RETRIES === undefined ? 1 : Number(process.env.E2E_RETRIES),
  forbidOnly: true,
  // A test opens several pages and may start Pi on a fresh root, which takes a minute or more on a busy machine.
  timeout: 8 * 60 * 1000,
  // What a failed run leaves: its trace, e2e-results/<test>/trace.zip, whose path summary.mjs prints at the end.
  outputDir: join(buildDir, "e2e-results"),
  // A page's assertion waits as long as a test's own waits did; a retried block is tried again every 50 ms.
  expect: { timeout: 15000, toPass: { intervals: [50] } },
  reporter: [["list"], ["./summary.mjs"]],
  use: {
    launchOptions,
    actionTimeout: 30000,
    navigationTimeout: 30000,
    // Every test records its actions with their call logs, the pages' console, network and errors, kept only when it
    // fails. The page's DOM at each action and the film of the screen are left out: snapshots of a page of 2,500 rows
    // doubled such a test's time and slowed a page enough to change what it raced, and the harness keeps a
    // screenshot of the last page.
    trace: { mode: "retain-on-failure", screenshots: false, snapshots: false, sources: true },
    screenshot: "off",
    video: "off",
  },
};
