// The mock's git identity defaults, session prompts, remote access (nothing listens) and channels (no Telegram).
import type { ChannelInput, ChannelRecord, RemoteAccessStatus } from "../client/settingsRecords";
import type { MockStore } from "./mockCatalog";

type Handler = (args: Record<string, unknown>) => unknown;
const now = () => new Date().toISOString();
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
  const channels = () => store.read<ChannelRecord[]>(key("channels"), () => []);
  const slugOf = (args: Record<string, unknown>) => text(args.projectSlug) ?? "tessellar";
  const promptOf = (slug: string) => {
    const stored = prompts()[slug];
    return { projectSlug: slug, template: stored?.template ?? defaultSessionPrompt, defaultTemplate: defaultSessionPrompt, availableTokens: promptTokens, updatedAt: stored?.updatedAt ?? null };
  };
  const channelFrom = (input: unknown, id: string): ChannelRecord => {
    const fields = input as ChannelInput;
    if (!fields?.name?.trim()) throw "Channel name is required.";
    return { ...fields, id, name: fields.name.trim(), telegram: { ...fields.telegram, botToken: "" }, updatedAt: now() };
  };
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
      const code = { id: store.id("pairing"), code: raw, displayCode: `${raw.slice(0, 4)}-${raw.slice(4)}`, createdAt: now(), expiresAt: new Date(Date.now() + 600000).toISOString(), consumedAt: null };
      status.pairingCodes = [code, ...status.pairingCodes];
      store.write(key("remote-access"), status);
      return code;
    },
    revoke_remote_device: ({ deviceId }) => {
      const status = remote();
      status.devices = status.devices.map((d) => (d.id === deviceId ? { ...d, revokedAt: now() } : d));
      store.write(key("remote-access"), status);
      return null;
    },
    list_channels: () => channels(),
    get_channel: ({ channelId }) => {
      const found = channels().find((c) => c.id === channelId);
      if (!found) throw `Channel ${String(channelId)} not found`;
      return found;
    },
    create_channel: ({ input }) => {
      const channel = channelFrom(input, store.id("channel"));
      store.write(key("channels"), [...channels(), channel]);
      return channel;
    },
    update_channel: ({ channelId, input }) => {
      const channel = channelFrom(input, String(channelId));
      store.write(key("channels"), channels().map((c) => (c.id === channelId ? channel : c)));
      return channel;
    },
    delete_channel: ({ channelId }) => {
      store.write(key("channels"), channels().filter((c) => c.id !== channelId));
      return null;
    },
    list_channel_activity: () => [],
    validate_telegram_bot: () => {
      throw "Telegram cannot be reached from the mock host.";
    },
    list_telegram_chat_candidates: () => {
      throw "Telegram cannot be reached from the mock host.";
    },
  };
}
