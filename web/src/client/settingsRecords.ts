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
  // Set when the server listens off this machine over plain HTTP.
  warning?: string | null;
  // Set while push services refuse the notifications for paired browsers (a contact is needed).
  webPushWarning?: string | null;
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
  // In a group chat, the Telegram user id of who set the channel up: only they may prompt or act.
  ownerUserId?: string | null;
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
  status?: string;
  secretConfigured?: boolean;
  lastError?: string | null;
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
  fromUserId?: string | null;
}

// The tool bridge as get_bridge_diagnostics reports it.
export interface BridgeDiagnostics {
  instance: {
    instanceId: string; url: string | null; ownerPid: number | null; startedAt: string | null; heartbeatAt: string | null;
    metadataPath: string | null; activeClientCount: number; inFlightRequestCount: number;
  } | null;
  clients: {
    clientId: string; sessionId: string | null; actorType: string | null; actorId: string | null; requestCount: number;
    inFlightRequestCount: number; lastSeenAt: string | null; lastCommand: string | null; lastError: string | null; active: boolean;
  }[];
  recentRequests: {
    requestId: string; clientId: string | null; sessionId: string | null; command: string; startedAt: string | null;
    finishedAt: string | null; durationMs: number | null; success: boolean; error: string | null;
  }[];
  recentCleanupEvents: BridgeCleanupEvent[];
}

export interface BridgeCleanupEvent {
  id: string; instanceId: string | null; pid: number | null; action: string; reason: string | null; success: boolean; timestamp: string;
}
