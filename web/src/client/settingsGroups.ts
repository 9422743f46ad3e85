// Settings and channels of a local binding.
import { normalise, type BindingContext } from "./binding";
import type { TessellarClient } from "./clientShape";
import { readActiveProjectSlug } from "../data/desktop";
import type { TaskAutomationSettings } from "./records";
import type { ChannelActivity, ChannelInput, ChannelRecord, SessionPromptSettings, TelegramBot, TelegramChat } from "./settingsRecords";
import type { ProjectSourceControlSettings, SourceControlSettings } from "../data/sourceControl";
import type { TemplatePair } from "./clientShape";
import type { PiRuntimeHealth, WorkerOverlay } from "../data/workerSettings";

export function settingsGroup({ source, call }: BindingContext): TessellarClient["settings"] {
  const defaultSlug = (slug?: string | null) => slug?.trim() || readActiveProjectSlug() || "tessellar";
  return normalise("settings", source, {
    getTaskAutomationSettings: (projectSlug?: string | null) =>
      call<TaskAutomationSettings>("get_task_automation_settings", { projectSlug: defaultSlug(projectSlug) }),
    updateTaskAutomationSettings: (on: boolean, projectSlug?: string | null) =>
      call<TaskAutomationSettings>("update_task_automation_settings", {
        projectSlug: defaultSlug(projectSlug),
        autoDispatchOnBlockerCompletion: on,
      }),
    getSourceControlSettings: () => call<SourceControlSettings>("get_source_control_settings"),
    updateSourceControlSettings: (input: TemplatePair) => call<SourceControlSettings>("update_source_control_settings", { ...input }),
    getProjectSourceControlSettings: (projectSlug: string) =>
      call<ProjectSourceControlSettings>("get_project_source_control_settings", { projectSlug }),
    updateProjectSourceControlSettings: (projectSlug: string, input: TemplatePair) =>
      call<ProjectSourceControlSettings>("update_project_source_control_settings", { projectSlug, ...input }),
    getSessionPromptSettings: (projectSlug: string) => call<SessionPromptSettings>("get_session_prompt_settings", { projectSlug }),
    updateSessionPromptSettings: (projectSlug: string, template: string) =>
      call<SessionPromptSettings>("update_session_prompt_settings", { projectSlug, template }),
    getPiExecutableDiagnostic: () => call<PiRuntimeHealth>("get_pi_executable_diagnostic"),
    getWorkerOverlay: (workerType: "agent" | "role", workerSlug: string, projectSlug?: string | null) =>
      call<WorkerOverlay>("get_worker_overlay", { projectSlug: defaultSlug(projectSlug), workerType, workerSlug }),
    updateWorkerOverlay: (workerType: "agent" | "role", workerSlug: string, prompt: string | null, projectSlug?: string | null) =>
      call<WorkerOverlay>("update_worker_overlay", { projectSlug: defaultSlug(projectSlug), workerType, workerSlug, prompt }),
  });
}

export function channelsGroup({ source, call }: BindingContext): TessellarClient["channels"] {
  return normalise("channels", source, {
    list: () => call<ChannelRecord[]>("list_channels"),
    get: (channelId: string) => call<ChannelRecord>("get_channel", { channelId }),
    create: (input: ChannelInput) => call<ChannelRecord>("create_channel", { input }),
    update: (channelId: string, input: ChannelInput) => call<ChannelRecord>("update_channel", { channelId, input }),
    remove: async (channelId: string) => {
      await call("delete_channel", { channelId });
    },
    listActivity: (channelId: string) => call<ChannelActivity[]>("list_channel_activity", { channelId, limit: 25 }),
    validateTelegramBot: (botToken: string, apiBaseUrl: string) =>
      call<TelegramBot>("validate_telegram_bot", { botToken, apiBaseUrl: apiBaseUrl.trim() || null }),
    listTelegramChatCandidates: (botToken: string, apiBaseUrl: string) =>
      call<TelegramChat[]>("list_telegram_chat_candidates", { botToken, apiBaseUrl: apiBaseUrl.trim() || null }),
  });
}
