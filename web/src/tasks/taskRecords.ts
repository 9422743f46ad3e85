// Task records as the task commands answer them (the fields the pages read).
import type { TaskCommentAnchor, TaskDiffCommentAnchor } from "../review/reviewRecords";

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
  // The stored status as it stands when it names no task status; `status` then reads "draft".
  unknownStatus?: string;
}

export interface TaskComment {
  id: string;
  taskId: string;
  author: string;
  origin?: string | null;
  originType?: string | null;
  message: string;
  interruptAgent?: boolean;
  parentCommentId?: string | null;
  selectedText?: string | null;
  repositoryId?: string | null;
  relativePath?: string | null;
  lineStart?: number | null;
  lineEnd?: number | null;
  columnStart?: number | null;
  columnEnd?: number | null;
  anchor?: TaskCommentAnchor | null;
  diffAnchor?: TaskDiffCommentAnchor | null;
  activeAssignmentReadAt?: string | null;
  createdAt: string;
  updatedAt?: string;
}

export interface TaskLaneAssignment {
  id: string;
  laneId: string;
  status: string;
  sessionId: string | null;
  pendingOutcome?: string | null;
  workerType?: string | null;
  workerId?: string | null;
  runtimeCwd?: string | null;
  completionSummary?: string | null;
  completionNotes?: string | null;
  whipCount?: number;
  unansweredWhipCount?: number;
  lastWhipAt?: string | null;
}

export interface TaskLaneRun {
  id: string;
  laneId: string;
  sessionId?: string | null;
  result: string | null;
  summary?: string | null;
  notes: string | null;
  startedAt: string;
  completedAt: string | null;
}

export interface TaskLaneSummary {
  laneId: string;
  laneName?: string | null;
  summary: string;
  outcome?: string | null;
  pending?: boolean;
  sessionId?: string | null;
  updatedAt: string;
}

export interface TaskRepository {
  taskId: string;
  repositoryId: string;
  repositoryName: string;
  repositorySlug: string;
  managedRepositoryPath?: string | null;
  defaultBranch?: string | null;
  sourcePath?: string | null;
  sourceKind?: string | null;
  taskWorktreePath?: string | null;
}

export interface TaskFileReference {
  id: string;
  taskId: string;
  repositoryId: string;
  repositoryName: string;
  repositorySlug: string;
  relativePath: string;
  absolutePath: string;
  exists: boolean;
  isDefault: boolean;
  createdAt: string;
}

export interface TaskDomainEvent {
  id: string;
  topic: string;
  payload?: Record<string, unknown> | null;
  createdAt: string;
}

// Task mail as `list_task_messages` answers it.
export interface MailboxMessage {
  deliveryId: string;
  messageId?: string;
  senderLabel?: string | null;
  senderType?: string;
  recipientLabel?: string | null;
  recipientType?: string;
  body: string;
  priority: string;
  readAt?: string | null;
  createdAt?: string;
  // Why mail for an agent has not gone out to it yet.
  heldReason?: string | null;
}

export interface TaskTodo {
  id: string;
  taskId: string;
  laneId: string;
  description: string;
  completed: boolean;
  createdAt: string;
  updatedAt: string;
}

export interface TaskDependency {
  id: string;
  blockerTaskId: string;
  blockedTaskId: string;
  blocker: TaskSummary;
  blocked: TaskSummary;
  createdAt: string;
}

export interface TaskAttachment {
  id: string;
  taskId: string;
  fileName: string;
  mediaType: string;
  byteSize: number;
  caption?: string | null;
  previewText?: string | null;
  imageDataUrl?: string | null;
  createdAt: string;
}

export interface TaskAttachmentContent {
  fileName: string;
  mediaType: string;
  base64Data: string;
}

export interface TaskDetail extends TaskSummary {
  description: string | null;
  repositoryId?: string | null;
  repositoryIds?: string[];
  whipMaxAttempts?: number | null;
  archived?: boolean;
  comments: TaskComment[];
  laneRuns: TaskLaneRun[];
  activeLaneAssignment: TaskLaneAssignment | null;
  parent?: TaskSummary | null;
  lineage?: TaskSummary[];
  children?: TaskSummary[];
  taskRepositories?: TaskRepository[];
  fileReferences?: TaskFileReference[];
  laneSummaries?: TaskLaneSummary[];
  domainEvents?: TaskDomainEvent[];
  blockedBy?: TaskDependency[];
  blocking?: TaskDependency[];
  todos?: TaskTodo[];
  attachments?: TaskAttachment[];
}

export type TaskUpsertInput = Pick<
  TaskSummary,
  "title" | "type" | "tags" | "status" | "priority" | "workflowId" | "currentLaneId" | "assigneeType" | "assigneeId"
> & {
  description: string | null;
  parentTaskId: string | null;
  repositoryId?: string | null;
  repositoryIds?: string[];
  whipMaxAttempts?: number | null;
  archived?: boolean;
};

// The editable values of a saved task, so that an update keeps what the form does not show.
export function upsertInputOf(task: TaskDetail): TaskUpsertInput {
  return {
    title: task.title, description: task.description, type: task.type, tags: task.tags, status: task.status, priority: task.priority,
    workflowId: task.workflowId, currentLaneId: task.currentLaneId, assigneeType: task.assigneeType, assigneeId: task.assigneeId,
    parentTaskId: task.parentTaskId ?? null, repositoryId: task.repositoryId ?? null, repositoryIds: task.repositoryIds ?? [],
    whipMaxAttempts: task.whipMaxAttempts ?? 10, archived: task.archived ?? false,
  };
}
