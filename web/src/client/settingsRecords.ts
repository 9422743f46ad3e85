// Records of the prompting, remote-access and channel settings, as their commands answer them.

export interface SessionPromptSettings {
  projectSlug: string;
  template: string;
  defaultTemplate: string;
  availableTokens: { token: string; description: string }[];
  updatedAt: string | null;
}

export interface RemoteAccessSettings {
  enabled: boolean;
  useTailscale: boolean;
  bindHost: string;
  port: number;
  baseUrl: string | null;
  websocketUrl: string | null;
  lanBaseUrl: string | null;
  webUrl: string | null;
  tailscaleUrl: string | null;
  tailscaleWebUrl: string | null;
  startedAt: string | null;
  lastError: string | null;
}
export interface PairingCode {
  id: string;
  code: string;
  displayCode: string;
  createdAt: string;
  expiresAt: string;
  consumedAt: string | null;
}
export interface RemoteDevice {
  id: string;
  label: string;
  platform: string;
  lastSeenAt: string | null;
  activeClientCount: number;
  pushTokenConfigured: boolean;
  revokedAt: string | null;
}
export interface RemoteClient {
  clientId: string;
  deviceLabel: string | null;
  connectedAt: string;
  lastSeenAt: string | null;
  foregrounded: boolean;
  activeProjectId: string | null;
  subscribedSessionCount: number;
}
export interface RemoteAccessStatus {
  settings: RemoteAccessSettings;
  pairingCodes: PairingCode[];
  devices: RemoteDevice[];
  activeClients: RemoteClient[];
}
export interface RemoteAccessInput {
  enabled: boolean;
  useTailscale: boolean;
  bindHost: string;
  port: number;
}

export interface TelegramSettings {
  botToken: string;
  apiBaseUrl: string;
  chatId: string;
  chatTitle: string;
  chatType: string;
  commandsEnabled: boolean;
  notificationScope: "all_projects" | "active_project";
  botUsername?: string | null;
}
export interface ChannelInput {
  kind: "telegram";
  name: string;
  enabled: boolean;
  targetAgentId: string;
  defaultProjectId: string | null;
  telegram: TelegramSettings;
}
export interface ChannelRecord extends ChannelInput {
  id: string;
  createdAt?: string;
  updatedAt?: string;
}
export interface ChannelActivity {
  id: string;
  direction: string;
  messageKind: string;
  status: string;
  body: string;
}
export interface TelegramBot {
  botId: string;
  username: string;
  displayName: string;
}
export interface TelegramChat {
  chatId: string;
  title: string;
  chatType: string;
  username: string | null;
  lastMessageText: string | null;
  lastMessageAt: string | null;
}
