// Start-up is measured in the console: each stage once per page, with the milliseconds since the shell mounted
// (except the count stages, which run when the shell is idle) and, for loads, their duration.
export type StartupStage =
  | "frontend.app.mounted"
  | "frontend.aux_hydration.ready"
  | "frontend.rpc.get_app_info"
  | "frontend.rpc.list_projects"
  | "frontend.rpc.list_sessions"
  | "frontend.project_unread_counts";

const countStages: ReadonlySet<StartupStage> = new Set(["frontend.project_unread_counts"]);
let mountedAt: number | null = null;
const written = new Set<StartupStage>();

export function startupLine(stage: StartupStage, sinceMount: number | null, duration?: number): string {
  const since = sinceMount === null ? "" : ` since_mount_ms=${Math.round(sinceMount)}`;
  const took = duration === undefined ? "" : ` duration_ms=${Math.round(duration)}`;
  return `[tessellar][startup.timing] stage=${stage}${since}${took}`;
}

// The shell's first render started at `renderedAt`; its mount is the first stage.
export function markShellMounted(renderedAt: number): void {
  mountedAt ??= renderedAt;
  startupTiming("frontend.app.mounted");
}

export function startupTiming(stage: StartupStage, duration?: number, now = performance.now()): void {
  if (written.has(stage)) return;
  written.add(stage);
  const since = countStages.has(stage) || mountedAt === null ? null : now - mountedAt;
  console.info(startupLine(stage, since, duration));
}

// A load timed from its start: the stage is written when it succeeds.
export async function timedStartupLoad<T>(stage: StartupStage, load: () => Promise<T>): Promise<T> {
  const started = performance.now();
  const value = await load();
  startupTiming(stage, performance.now() - started);
  return value;
}
