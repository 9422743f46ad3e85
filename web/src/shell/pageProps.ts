import type { ProjectDetail } from "../client/records";
import type { FromTask } from "../sessions/panelModel";
import type { WorkerRef } from "./navigation";

// What the shell hands every page it shows.
export interface PageProps {
  activeProjectId: string | null;
  projects: ProjectDetail[];
  selectedTaskId: string | null;
  selectedSessionId: string | null;
  onSelectTask: (taskId: string | null) => void;
  onSelectSession: (sessionId: string | null) => void;
  // Shows a session on the Sessions page, opened from a task's page when `fromTask` is given.
  onOpenSession?: (sessionId: string, fromTask?: FromTask) => void;
  // The task whose page last opened a session, and that session.
  sessionFromTask?: (FromTask & { sessionId: string }) | null;
  // The agent the shell asked the Chat page to show.
  chatAgentRequest?: { agentId: string; token: number } | null;
  // The worker the shell asked the Workforce page to select.
  workerRequest?: (WorkerRef & { token: number }) | null;
  // The task the palette asked the Tasks page to open: a new token reaches the page even when the address already
  // names that task.
  taskRequest?: { taskId: string; token: number } | null;
  // Grows each time the operator asks for the tasks overview: the Tasks page leaves an open task for its board.
  overviewToken?: number;
}
