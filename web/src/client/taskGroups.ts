// The tasks of a local binding.
import { normalise, type BindingContext } from "./binding";
import type { TessellarClient } from "./clientShape";
import type { TaskCommentDomAnchor, TaskCommentFileMentionCandidate, TaskFileReference, TaskPullRequestDetail, TaskRepositoryLink } from "../review/reviewRecords";
import type { TaskAttachment, TaskAttachmentContent, TaskComment, TaskDependency, TaskDetail, TaskSummary, TaskTodo, TaskUpsertInput } from "../tasks/taskRecords";
import type { DeleteImpact } from "../tasks/TaskConversation";
import type { TaskBrowserSession } from "../tasks/browserModel";
import type { TaskScheduleDetail, TaskScheduleInput, TaskScheduleSummary } from "../tasks/scheduleModel";

export function tasksGroup({ source, call }: BindingContext): TessellarClient["tasks"] {
  const withNotes = (notes?: string | null) => (notes?.trim() ? { notes: notes.trim() } : {});
  return normalise("tasks", source, {
    list: (options: { projectId?: string | null; includeArchived?: boolean } = {}) =>
      call<TaskSummary[]>("list_tasks", { projectId: options.projectId ?? null, includeArchived: options.includeArchived ?? false }),
    get: (taskId: string) => call<TaskDetail>("get_task", { taskId }),
    create: (projectId: string | null, input: TaskUpsertInput) => call<TaskDetail>("create_task", { projectId, input }),
    update: (taskId: string, input: TaskUpsertInput) => call<TaskDetail>("update_task", { taskId, input }),
    remove: async (taskId: string) => {
      await call<unknown>("delete_task", { taskId });
    },
    setStatus: async (taskIds: string[], status: string) => {
      await call<unknown>("bulk_update_tasks", { input: { taskIds, input: { status } } });
    },
    listMessages: (taskId: string) => call<unknown[]>("list_task_messages", { taskId }),
    comment: (taskId: string, input: { author: string; message: string; parentCommentId?: string | null }) =>
      call<unknown>("comment_on_task", { taskId, input: { interruptAgent: false, ...input } }),
    dispatch: (taskId: string) => call<TaskDetail>("dispatch_task_lane", { taskId }),
    pause: (taskId: string) => call<TaskDetail>("pause_task_lane", { taskId }),
    resume: (taskId: string) => call<TaskDetail>("resume_task_lane", { taskId }),
    stopActivity: (taskId: string) => call<TaskDetail>("stop_task_activity", { taskId }),
    resetRuntime: (taskId: string) => call<TaskDetail>("reset_task_runtime", { taskId }),
    approveReview: (taskId: string) => call<TaskDetail>("approve_task_review", { taskId }),
    markNeedsWork: (taskId: string, notes?: string | null) => call<TaskDetail>("mark_task_needs_work", { taskId, ...withNotes(notes) }),
    complete: (taskId: string, outcome: "success" | "failure" | "needs_user", summary: string, notes?: string | null) => {
      if (outcome === "success") return call<TaskDetail>("complete_lane_as_success", { taskId, summary, ...withNotes(notes) });
      if (outcome === "failure") return call<TaskDetail>("complete_lane_as_failure", { taskId, summary, actuallyFailed: true, ...withNotes(notes) });
      return call<TaskDetail>("request_user_intervention", { taskId, summary, actuallyBlocked: true, ...withNotes(notes) });
    },
    manualWhip: (taskId: string) => call<TaskDetail>("manual_task_whip", { taskId }),
    reassign: (taskId: string, laneId: string, notes?: string | null) =>
      call<TaskDetail>("reassign_task_to_lane", { taskId, laneId, ...withNotes(notes) }),
    setDefaultFileReference: (referenceId: string) => call<unknown>("set_default_task_file_reference", { referenceId }),
    removeFileReference: async (referenceId: string) => {
      await call<unknown>("remove_task_file_reference", { referenceId });
    },
    downloadAttachment: (attachmentId: string) => call<string | null>("download_task_attachment", { attachmentId }),
    updateComment: (commentId: string, message: string) => call<unknown>("update_task_comment", { commentId, input: { message } }),
    getCommentDeleteImpact: (commentId: string) => call<DeleteImpact>("get_task_comment_delete_impact", { commentId }),
    deleteComment: async (commentId: string) => {
      await call<unknown>("delete_task_comment", { commentId });
    },
    markCommentsRead: (taskId: string) => call<unknown>("mark_task_comments_read_for_user", { taskId }),
    searchCommentFileMentions: (taskId: string, query: string, limit: number) =>
      call<TaskCommentFileMentionCandidate[]>("search_task_comment_file_mentions", { taskId, query, limit }),
    listRepositories: (taskId: string) => call<TaskRepositoryLink[]>("list_task_repositories", { taskId }),
    listFileReferences: (taskId: string) => call<TaskFileReference[]>("list_task_file_references", { taskId }),
    addFileReference: (taskId: string, input: { repositoryId: string; relativePath: string }) =>
      call<TaskFileReference>("add_task_file_reference", { taskId, input }),
    getFileContent: (absolutePath: string) => call<string>("get_task_file_content", { path: absolutePath }),
    getPullRequest: (taskId: string) => call<TaskPullRequestDetail>("get_task_pull_request", { taskId }),
    getBrowserState: (taskId: string) => call<TaskBrowserSession>("get_task_browser_state", { taskId }),
    showBrowser: (taskId: string) => call<TaskBrowserSession>("show_task_browser", { taskId }),
    navigateBrowser: (taskId: string, url: string) => call<TaskBrowserSession>("navigate_task_browser", { taskId, url }),
    setBrowserInspectMode: (taskId: string, enabled: boolean) =>
      call<TaskBrowserSession>("set_task_browser_inspect_mode", { taskId, enabled }),
    revealBrowserDomAnchor: (taskId: string, anchor: TaskCommentDomAnchor) =>
      call<TaskBrowserSession>("reveal_task_browser_dom_anchor", { taskId, anchor }),
    addTodo: (taskId: string, input: { description: string; laneId: string | null }) => call<TaskTodo>("add_task_todo", { taskId, input }),
    listUnfinishedTodos: (taskId: string, laneId?: string | null) =>
      call<TaskTodo[]>("list_unfinished_task_todos", { taskId, laneId: laneId ?? null }),
    markTodoFinished: (todoId: string) => call<TaskTodo>("mark_task_todo_finished", { todoId }),
    markTodoUnfinished: (todoId: string) => call<TaskTodo>("mark_task_todo_unfinished", { todoId }),
    deleteTodo: async (todoId: string) => {
      await call<unknown>("delete_task_todo", { todoId });
    },
    addDependency: (blockerTaskId: string, blockedTaskId: string) =>
      call<TaskDependency>("add_task_dependency", { blockerTaskId, blockedTaskId }),
    removeDependency: async (dependencyId: string) => {
      await call<unknown>("remove_task_dependency", { dependencyId });
    },
    addAttachment: (taskId: string, input: { fileName: string; mediaType: string; base64Data: string; caption: string | null }) =>
      call<TaskAttachment>("add_task_attachment", { taskId, input }),
    getAttachmentContent: (attachmentId: string) => call<TaskAttachmentContent>("get_task_attachment_content", { attachmentId }),
    removeAttachment: async (attachmentId: string) => {
      await call<unknown>("remove_task_attachment", { attachmentId });
    },
    listSchedules: (projectId: string | null) => call<TaskScheduleSummary[]>("list_task_schedules", { projectId }),
    getSchedule: (scheduleId: string) => call<TaskScheduleDetail>("get_task_schedule", { scheduleId }),
    createSchedule: (projectId: string | null, input: TaskScheduleInput) =>
      call<TaskScheduleDetail>("create_task_schedule", { projectId, input }),
    updateSchedule: (scheduleId: string, input: TaskScheduleInput) =>
      call<TaskScheduleDetail>("update_task_schedule", { scheduleId, input }),
    deleteSchedule: async (scheduleId: string) => {
      await call<unknown>("delete_task_schedule", { scheduleId });
    },
    listTodos: (taskId: string) => call<TaskTodo[]>("list_task_todos", { taskId }),
    listComments: (taskId: string) => call<TaskComment[]>("list_task_comments", { taskId }),
    approveCompletion: (taskId: string) => call<TaskDetail>("approve_lane_completion", { taskId }),
  });
}
