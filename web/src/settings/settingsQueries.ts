// The settings panels' reads. A panel shows what it read last while it reads again, and a change it makes writes
// its answer into the read.
import { queryOptions } from "@tanstack/react-query";
import type { TessellarClient } from "../client/client";

export const settingsKey = ["settings"] as const;

export const promptSettingsQuery = (client: TessellarClient, projectSlug: string) =>
  queryOptions({
    queryKey: [...settingsKey, "prompting", projectSlug],
    queryFn: () => client.settings.getSessionPromptSettings(projectSlug),
  });

export const taskAutomationQuery = (client: TessellarClient, projectSlug: string) =>
  queryOptions({
    queryKey: [...settingsKey, "task-automation", projectSlug],
    queryFn: () => client.settings.getTaskAutomationSettings(projectSlug),
  });

export const channelListQuery = (client: TessellarClient) =>
  queryOptions({
    queryKey: [...settingsKey, "channels", "list"],
    queryFn: () => client.channels.list(),
  });

// A channel with its latest activity.
export const channelDetailQuery = (client: TessellarClient, channelId: string) =>
  queryOptions({
    queryKey: [...settingsKey, "channels", "detail", channelId],
    queryFn: async () => {
      const [channel, activity] = await Promise.all([client.channels.get(channelId), client.channels.listActivity(channelId)]);
      return { channel, activity };
    },
  });

export const sourceControlQuery = (client: TessellarClient) =>
  queryOptions({
    queryKey: [...settingsKey, "source-control"],
    queryFn: () => client.settings.getSourceControlSettings(),
  });

export const projectSourceControlQuery = (client: TessellarClient, projectSlug: string) =>
  queryOptions({
    queryKey: [...settingsKey, "source-control", "project", projectSlug],
    queryFn: () => client.settings.getProjectSourceControlSettings(projectSlug),
  });
