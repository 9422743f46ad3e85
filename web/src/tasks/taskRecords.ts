// Task records as the task commands answer them (the fields the pages read).

export type TaskStatus = "draft" | "ready" | "in_progress" | "blocked" | "in_review" | "completed" | "canceled";

export interface TaskSummary {
  id: string;
  projectId: string;
  number: string;
  title: string;
  description?: string | null;
  type: string;
  tags: string[];
  status: string;
  priority: string;
  workflowId: string | null;
  currentLaneId: string | null;
  assigneeType: string;
  assigneeId: string | null;
  parentTaskId?: string | null;
  commentCount: number;
  unreadCommentCount: number;
  dependencyBlocked: boolean;
  activeLaneAssignmentStatus: string | null;
  readyForDispatch: boolean;
  createdAt: string;
  updatedAt: string;
}

export interface TaskComment {
  id: string;
  taskId: string;
  author: string;
  origin?: string | null;
  message: string;
  parentCommentId?: string | null;
  createdAt: string;
}

export interface TaskLaneAssignment {
  id: string;
  laneId: string;
  status: string;
  sessionId: string | null;
  pendingOutcome?: string | null;
}

export interface TaskLaneRun {
  id: string;
  laneId: string;
  result: string | null;
  notes: string | null;
  startedAt: string;
  endedAt: string | null;
}

export interface TaskDetail extends TaskSummary {
  description: string | null;
  repositoryId?: string | null;
  comments: TaskComment[];
  laneRuns: TaskLaneRun[];
  activeLaneAssignment: TaskLaneAssignment | null;
  children?: TaskSummary[];
  blockedBy?: { blocker: TaskSummary }[];
  blocking?: { blocked: TaskSummary }[];
}

export type TaskUpsertInput = Pick<
  TaskSummary,
  "title" | "type" | "tags" | "status" | "priority" | "workflowId" | "currentLaneId" | "assigneeType" | "assigneeId"
> & { description: string | null; parentTaskId: string | null };
