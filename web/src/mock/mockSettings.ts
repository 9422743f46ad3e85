// The mock's git identity defaults, session prompts, remote access (nothing listens) and channels (no Telegram).
import type { ChannelActivity, ChannelInput, ChannelRecord, RemoteAccessStatus } from "../client/settingsRecords";
import type { MockStore } from "./mockCatalog";
import { findOrFail, mockKeys, now, type Handler } from "./mockShared";

const key = (name: string) => `tessellar.mock.${name}`;
const text = (value: unknown) => (typeof value === "string" && value.trim() ? value.trim() : null);

export const defaultSessionPrompt =
  "You are working on {{task.key}}: {{task.title}} in project {{project.name}}.\n\n{{task.description}}\n\nLane: {{lane.name}}.";
const promptTokens = [
  { token: "{{task.key}}", description: "The task's key, for example TSL-12." },
  { token: "{{task.title}}", description: "The task's title." },
  { token: "{{task.description}}", description: "The task's description in Markdown." },
  { token: "{{project.name}}", description: "The project's name." },
  { token: "{{lane.name}}", description: "The lane the session works in." },
];

export function settingsHandlers(store: MockStore): Record<string, Handler> {
  const identity = () => store.read(key("source-control-settings"), () => ({ gitUserNameTemplate: null, gitEmailTemplate: null, updatedAt: null }));
  const projectIdentity = () =>
    store.read<Record<string, { gitUserNameTemplate: string | null; gitEmailTemplate: string | null; updatedAt: string }>>(key("project-source-control"), () => ({}));
  const prompts = () => store.read<Record<string, { template: string; updatedAt: string }>>(key("session-prompts"), () => ({}));
  const remote = () =>
    store.read<RemoteAccessStatus>(key("remote-access"), () => ({
      settings: {
        enabled: false, useTailscale: false, bindHost: "0.0.0.0", port: 49500, baseUrl: null, websocketUrl: null, lanBaseUrl: null,
        webUrl: null, tailscaleUrl: null, tailscaleWebUrl: null, startedAt: null, lastError: null, warning: null, webPushWarning: null,
      },
      pairingCodes: [], devices: [], activeClients: [],
    }));
  const channels = () => store.read<ChannelRecord[]>(mockKeys.channels, () => []);
  const activity = () => store.read<(ChannelActivity & { channelId: string; createdAt: string })[]>(mockKeys.channelActivity, () => []);
  const overlays = () => store.read<Record<string, { prompt: string | null; updatedAt: string }>>(key("worker-overlays"), () => ({}));
  const overlayOf = (slug: string, workerType: unknown, workerSlug: unknown) => {
    const stored = overlays()[`${slug}/${String(workerType)}/${String(workerSlug)}`];
    return { projectSlug: slug, workerType: String(workerType), workerSlug: String(workerSlug), prompt: stored?.prompt ?? null, updatedAt: stored?.updatedAt ?? null };
  };
  const slugOf = (args: Record<string, unknown>) => text(args.projectSlug) ?? "tessellar";
  const promptOf = (slug: string) => {
    const stored = prompts()[slug];
    return { projectSlug: slug, template: stored?.template ?? defaultSessionPrompt, defaultTemplate: defaultSessionPrompt, availableTokens: promptTokens, updatedAt: stored?.updatedAt ?? null };
  };
  // Ready once it has a bot token and a chat; the token itself is never kept.
  const channelFrom = (input: unknown, id: string, before: ChannelRecord | null): ChannelRecord => {
    const fields = input as ChannelInput;
    if (!fields?.name?.trim()) throw "Channel name is required.";
    const secretConfigured = Boolean(fields.telegram?.botToken?.trim()) || Boolean(before?.secretConfigured);
    const at = now();
    return {
      ...fields, id, name: fields.name.trim(), telegram: { ...fields.telegram, botToken: "" }, secretConfigured,
      status: secretConfigured && fields.telegram?.chatId?.trim() ? "ready" : "needs_setup", lastError: null, createdAt: before?.createdAt ?? at, updatedAt: at,
    };
  };
  const record = (channelId: string, messageKind: string, body: string) =>
    store.write(mockKeys.channelActivity, [{ id: store.id("channel-activity"), channelId, direction: "internal", messageKind, status: "recorded", body, createdAt: now() }, ...activity()].slice(0, 200));
  return {
    get_source_control_settings: () => identity(),
    update_source_control_settings: (args) => {
      const next = { gitUserNameTemplate: text(args.gitUserNameTemplate), gitEmailTemplate: text(args.gitEmailTemplate), updatedAt: now() };
      store.write(key("source-control-settings"), next);
      return next;
    },
    get_project_source_control_settings: (args) => {
      const slug = slugOf(args);
      return { projectSlug: slug, ...(projectIdentity()[slug] ?? { gitUserNameTemplate: null, gitEmailTemplate: null, updatedAt: null }) };
    },
    update_project_source_control_settings: (args) => {
      const slug = slugOf(args);
      const value = { gitUserNameTemplate: text(args.gitUserNameTemplate), gitEmailTemplate: text(args.gitEmailTemplate), updatedAt: now() };
      store.write(key("project-source-control"), { ...projectIdentity(), [slug]: value });
      return { projectSlug: slug, ...value };
    },
    get_worker_overlay: (args) => overlayOf(slugOf(args), args.workerType, args.workerSlug),
    update_worker_overlay: (args) => {
      const slug = slugOf(args);
      store.write(key("worker-overlays"), { ...overlays(), [`${slug}/${String(args.workerType)}/${String(args.workerSlug)}`]: { prompt: text(args.prompt), updatedAt: now() } });
      return overlayOf(slug, args.workerType, args.workerSlug);
    },
    get_session_prompt_settings: (args) => promptOf(slugOf(args)),
    update_session_prompt_settings: (args) => {
      const slug = slugOf(args);
      store.write(key("session-prompts"), { ...prompts(), [slug]: { template: String(args.template ?? ""), updatedAt: now() } });
      return promptOf(slug);
    },
    get_remote_access_status: () => remote(),
    update_remote_access_settings: ({ input }) => {
      const status = remote();
      const fields = input as RemoteAccessStatus["settings"];
      status.settings = { ...status.settings, enabled: fields.enabled, useTailscale: fields.useTailscale, bindHost: fields.bindHost, port: fields.port };
      store.write(key("remote-access"), status);
      return status;
    },
    create_remote_pairing_code: () => {
      const status = remote();
      const raw = Math.random().toString(36).slice(2, 10).toUpperCase().padEnd(8, "X");
      const code = { id: store.id("pairing"), code: raw, displayCode: `${raw.slice(0, 4)}-${raw.slice(4)}`, createdAt: now(), expiresAt: new Date(Date.now() + 15 * 60_000).toISOString(), consumedAt: null };
      status.pairingCodes = [code, ...status.pairingCodes];
      store.write(key("remote-access"), status);
      return code;
    },
    revoke_remote_device: ({ deviceId }) => {
      const status = remote();
      if (!status.devices.some((d) => d.id === deviceId)) throw `Remote device ${String(deviceId)} was not found.`;
      status.devices = status.devices.map((d) => (d.id === deviceId ? { ...d, revokedAt: now() } : d));
      store.write(key("remote-access"), status);
      return null;
    },
    list_channels: () => channels(),
    get_channel: ({ channelId }) => findOrFail(channels(), channelId, "Channel"),
    create_channel: ({ input }) => {
      const channel = channelFrom(input, store.id("channel"), null);
      store.write(mockKeys.channels, [...channels(), channel]);
      record(channel.id, "channel_created", `Channel ${channel.name} created (${channel.status}).`);
      return channel;
    },
    update_channel: ({ channelId, input }) => {
      const channel = channelFrom(input, String(channelId), findOrFail(channels(), channelId, "Channel"));
      store.write(mockKeys.channels, channels().map((c) => (c.id === channelId ? channel : c)));
      record(channel.id, "channel_updated", `Channel ${channel.name} updated (${channel.status}).`);
      return channel;
    },
    delete_channel: ({ channelId }) => {
      findOrFail(channels(), channelId, "Channel");
      store.write(mockKeys.channels, channels().filter((c) => c.id !== channelId));
      store.write(mockKeys.channelActivity, activity().filter((a) => a.channelId !== channelId));
      return null;
    },
    list_channel_activity: ({ channelId, limit }) => {
      findOrFail(channels(), channelId, "Channel");
      return activity().filter((a) => a.channelId === channelId).slice(0, Number(limit) || 50);
    },
    // Sample answers: the mock reaches no Telegram.
    validate_telegram_bot: ({ botToken }) => {
      if (!String(botToken ?? "").trim()) throw "Telegram bot token is required.";
      return { botId: "100000001", username: "tessellar_mock_bot", displayName: "Tessellar Mock Bot" };
    },
    list_telegram_chat_candidates: ({ botToken }) => {
      if (!String(botToken ?? "").trim()) throw "Telegram bot token is required.";
      return [{ chatId: "200000001", title: "Mock operator chat", chatType: "private", username: "mock_operator", lastMessageText: "/start", lastMessageAt: now(), fromUserId: "300000001" }];
    },
  };
}
