// The one extension entry Tessellar loads for pi-processes: its package lists several entry files (the process
// tool and commands, the log viewer, the dock), and Pi is given one path per package.
import processes from "../extensions/processes/index.ts";
import processesLogs from "../extensions/processes-logs/index.ts";
import processesDock from "../extensions/processes-dock/index.ts";

export default async function tessellarProcessesExtension(pi) {
  await processes(pi);
  await processesLogs(pi);
  await processesDock(pi);
}
