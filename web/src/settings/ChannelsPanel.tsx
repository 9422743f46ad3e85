import { useCallback, useEffect, useState } from "react";
import { useSidebarWidth } from "../shell/ResizableSidebarLayout";
import { useQuery } from "@tanstack/react-query";
import { isCapabilityAvailable } from "../client/capabilities";
import type { ProjectDetail } from "../client/records";
import type { ChannelActivity, ChannelInput, ChannelRecord, TelegramChat } from "../client/settingsRecords";
import { useTessellarBootstrap, useTessellarClient } from "../client/tessellarClient";
import { useProjectList } from "../client/useProjectList";
import { useReportedFailure } from "../client/useReportedFailure";
import { useConfirm } from "../shell/ConfirmDialog";
import { useNarrow } from "../shell/media";
import { EmptyState, PageHeader } from "../shell/ui";
import { SettingsMobileSubnavHeader } from "./MobileSubnavHeader";
import { SectionTabs } from "./SectionTabs";
import { channelDetailQuery, channelListQuery } from "./settingsQueries";
import { useQuerySelection } from "./useListSelection";

const noProjects: ProjectDetail[] = [];
const noChannels: ChannelRecord[] = [];
const noActivity: ChannelActivity[] = [];

function newDraft(projectId: string | null): ChannelInput {
  return {
    kind: "telegram", name: "Telegram", enabled: false, targetAgentId: "agent-supervisor", defaultProjectId: projectId,
    telegram: { botToken: "", apiBaseUrl: "", chatId: "", chatTitle: "", chatType: "private", commandsEnabled: true, notificationScope: "all_projects", ownerUserId: null },
  };
}

export default function ChannelsPanel() {
  const listWidth = useSidebarWidth("tessellar.layout.channels.secondary-nav-width");
  const client = useTessellarClient();
  const capability = useTessellarBootstrap().capabilities.admin.channels;
  const available = isCapabilityAvailable(capability);
  const projectsRead = useProjectList();
  const projects = projectsRead.data ?? noProjects;
  const listRead = useQuery({ ...channelListQuery(client), enabled: available });
  const channels = listRead.data ?? noChannels;
  const { selectedId, creating, choose, startNew: startDraft } = useQuerySelection(listRead);
  const [draft, setDraft] = useState<ChannelInput>(newDraft(null));
  const [bot, setBot] = useState<string | null>(null);
  const [chats, setChats] = useState<TelegramChat[]>([]);
  const [actionError, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [tab, setTab] = useState("basics");
  const narrow = useNarrow();
  const { confirm, dialog } = useConfirm();

  const report = useCallback(async (target: string, e: unknown, fallback: string) => setError(await client.app.reportError(target, e, fallback).catch(() => fallback)), [client]);
  // A new channel's commands act on the first project until one is chosen.
  const firstProject = projects[0]?.id ?? null;
  useEffect(() => {
    if (firstProject) setDraft((d) => (d.defaultProjectId ? d : { ...d, defaultProjectId: firstProject }));
  }, [firstProject]);
  const reload = () => listRead.refetch();

  const detailRead = useQuery({ ...channelDetailQuery(client, selectedId ?? ""), enabled: available && !creating && selectedId !== null });
  const detail = !creating && selectedId ? detailRead.data : undefined;
  const stored = creating ? null : (detail?.channel ?? null);
  const activity = detail?.activity ?? noActivity;
  // Each answer for the channel shown fills the form; the bot token is never read back.
  useEffect(() => {
    if (!detail) return;
    const { channel } = detail;
    setDraft({ ...channel, telegram: { ...channel.telegram, botToken: "" } });
    setBot(channel.telegram.botUsername ?? null);
  }, [detail]);
  const listFailure = useReportedFailure(listRead.error, "ui.channels.catalog.load", "Unable to load channels.");
  const detailFailure = useReportedFailure(detailRead.error, "ui.channels.detail.load", "Unable to load channel detail.");
  const failureText = (failure: unknown, fallback: string) => (failure === null ? null : typeof failure === "string" ? failure : fallback);
  const error = actionError ?? failureText(detailFailure, "Unable to load channel detail.") ?? failureText(listFailure, "Unable to load channels.");

  if (!available) {
    return (
      <div className="page">
        <PageHeader eyebrow="External channels" title="Channels" text="Connect Telegram to the supervisor session for chat, commands, and notifications." />
        <section className="panel">
          <EmptyState icon="inbox" title="Channels are not available in this host" text="This Tessellar host does not offer channel integrations yet. They appear here as soon as it does.">
            <p className="muted mono">{capability.reason}</p>
          </EmptyState>
        </section>
      </div>
    );
  }

  const telegram = draft.telegram;
  const setTelegram = (patch: Partial<ChannelInput["telegram"]>) => setDraft((d) => ({ ...d, telegram: { ...d.telegram, ...patch } }));
  const run = async (name: string, body: () => Promise<void>) => {
    setBusy(name);
    setError(null);
    try {
      await body();
    } finally {
      setBusy(null);
    }
  };
  const validate = () =>
    run("validate", async () => {
      if (!telegram.botToken.trim()) return setError("Telegram bot token is required.");
      try {
        const found = await client.channels.validateTelegramBot(telegram.botToken, telegram.apiBaseUrl);
        setBot(found.username);
        if (!draft.name.trim()) setDraft((d) => ({ ...d, name: `Telegram · ${found.displayName}` }));
      } catch (e) {
        await report("ui.channels.telegram.validate_bot", e, "Unable to validate Telegram bot.");
      }
    });
  const detect = () =>
    run("detect", async () => {
      if (!telegram.botToken.trim()) return setError("Telegram bot token is required before detecting chats.");
      try {
        setChats(await client.channels.listTelegramChatCandidates(telegram.botToken, telegram.apiBaseUrl));
      } catch (e) {
        await report("ui.channels.telegram.detect_chats", e, "Unable to detect Telegram chats.");
      }
    });
  const save = () =>
    run("save", async () => {
      try {
        const stored = creating || !selectedId ? await client.channels.create(draft) : await client.channels.update(selectedId, draft);
        choose(stored.id);
        await reload();
      } catch (e) {
        await report("ui.channels.save", e, "Unable to save channel.");
      }
    });
  const remove = async () => {
    if (!selectedId || !(await confirm({ title: "Delete channel", question: `Delete channel "${draft.name}"?`, confirmLabel: "Delete channel" }))) return;
    await run("delete", async () => {
      try {
        await client.channels.remove(selectedId);
        await reload();
      } catch (e) {
        await report("ui.channels.delete", e, "Unable to delete channel.");
      }
    });
  };
  const startNew = () => {
    startDraft();
    setDraft(newDraft(projects[0]?.id ?? null));
    setBot(null);
    setTab("basics");
  };
  const shown = creating || selectedId;
  const saveLabel = busy === "save" ? "Saving…" : creating ? "Create channel" : "Save channel";

  return (
    <div className="split-layout resizable-list" style={listWidth.style}>
      {dialog}
      {narrow ? null : <aside className="list-column">
        <div className="list-column-header">
          <div>
            <p className="eyebrow">External channels</p>
            <h2>Channels</h2>
          </div>
          <button type="button" onClick={startNew}>Add channel</button>
        </div>
        {channels.length ? (
          <ul className="item-list">
            {channels.map((c) => (
              <li key={c.id}>
                <button type="button" className={!creating && c.id === selectedId ? "item selected" : "item"} onClick={() => choose(c.id)}>
                  <span className="eyebrow">{c.kind}</span>
                  <span className="item-title">{c.name}</span>
                </button>
              </li>
            ))}
          </ul>
        ) : (
          <p className="muted small">Connect Telegram to the supervisor session for chat, commands, and notifications.</p>
        )}
        {listWidth.handle}
      </aside>}
      <div className="detail-column">
        {narrow ? (
          <SettingsMobileSubnavHeader
            label="Channel"
            emptyLabel={creating ? "New channel" : "Select channel"}
            options={channels.map((c) => ({ id: c.id, label: c.name }))}
            value={creating ? null : selectedId}
            onSelect={choose}
            actionsLabel="Channel actions"
            actions={[
              { id: "new", label: "Add channel", onClick: startNew },
              ...(shown && !creating ? [{ id: "delete", label: "Delete channel", onClick: () => void remove(), disabled: busy !== null, variant: "danger" as const }] : []),
              ...(shown ? [{ id: "save", label: saveLabel, onClick: () => void save(), disabled: busy !== null, variant: "primary" as const }] : []),
            ]}
          />
        ) : null}
        <header className="detail-header">
          <div className="page-header-copy">
            <p className="eyebrow">{creating ? "New channel" : "Channel detail"}</p>
            <h1>{creating ? "New channel" : selectedId ? draft.name : "Select a channel"}</h1>
          </div>
          {shown && !narrow ? (
            <div className="header-actions">
              {!creating ? <button type="button" className="danger" disabled={busy !== null} onClick={() => void remove()}>Delete channel</button> : null}
              <button type="button" className="primary" disabled={busy !== null} onClick={() => void save()}>
                {saveLabel}
              </button>
            </div>
          ) : null}
        </header>
        {error ? <div className="notice notice-danger" role="alert"><p>{error}</p></div> : null}
        {!creating && stored ? (
          <div className="chip-row" aria-label="Channel state">
            <span className={stored.status === "ready" ? "badge success" : "badge neutral"}>{stored.status === "ready" ? "Ready" : "Needs setup"}</span>
            <span className={stored.enabled ? "badge success" : "badge neutral"}>{stored.enabled ? "Running" : "Stopped"}</span>
            {stored.lastError ? <span className="badge danger" title={stored.lastError}>Last error: {stored.lastError}</span> : null}
          </div>
        ) : null}
        {!shown ? (
          <section className="panel">
            <EmptyState icon="inbox" title="No channel selected" text="Add a channel to connect Telegram to the supervisor session." />
          </section>
        ) : (
          <SectionTabs
            label="Channel"
            active={tab}
            onSelect={setTab}
            tabs={[
              { id: "basics", label: "Basics" },
              { id: "bot", label: "Bot" },
              { id: "chat", label: "Chat" },
              { id: "behavior", label: "Behavior" },
              { id: "activity", label: "Activity", hidden: creating },
            ]}
          >
            <section className="panel stack">
              {tab === "basics" ? (
                <>
                  <p className="eyebrow">Step 1</p>
                  <h2>Choose channel type</h2>
                  <p className="muted">Telegram is currently the only available channel type.</p>
                  <div className="chip-row"><span className="chip active">Telegram</span></div>
                  <h3>Channel identity</h3>
                  <label className="field">
                    <span className="field-label">Channel name</span>
                    <input value={draft.name} onChange={(e) => setDraft((d) => ({ ...d, name: e.target.value }))} />
                  </label>
                  <label className="field">
                    <span className="field-label">Active project for commands</span>
                    <span className="muted">Choose which project Telegram commands should act on by default.</span>
                    <select value={draft.defaultProjectId ?? ""} onChange={(e) => setDraft((d) => ({ ...d, defaultProjectId: e.target.value || null }))}>
                      {projects.map((p) => <option key={p.id} value={p.id}>{p.name}</option>)}
                    </select>
                    <span className="muted">Commands like /tasks and /task use this project by default.</span>
                  </label>
                </>
              ) : tab === "bot" ? (
                <>
                  <p className="eyebrow">Step 2</p>
                  <h2>Create your Telegram bot</h2>
                  <p className="muted">Create a bot with @BotFather, then paste the token here.</p>
                  <label className="field">
                    <span className="field-label">Bot token</span>
                    <input type="password" autoComplete="off" value={telegram.botToken} onChange={(e) => setTelegram({ botToken: e.target.value })} />
                    {!creating && stored?.secretConfigured ? <span className="muted">A token is stored in the system's secret store. Leave this empty to keep it.</span> : null}
                  </label>
                  <label className="field">
                    <span className="field-label">API base URL (optional)</span>
                    <input value={telegram.apiBaseUrl} onChange={(e) => setTelegram({ apiBaseUrl: e.target.value })} />
                  </label>
                  <div className="header-actions">
                    <button type="button" disabled={busy !== null} onClick={() => void validate()}>{busy === "validate" ? "Validating…" : "Validate bot"}</button>
                    {bot ? <span className="badge success badge-centered">Validated bot: @{bot}</span> : null}
                  </div>
                </>
              ) : tab === "chat" ? (
                <>
                  <p className="eyebrow">Step 3</p>
                  <h2>Bind a chat</h2>
                  <p className="muted">Send /start to your bot, then detect recent chats.</p>
                  <div className="header-actions">
                    <button type="button" disabled={busy !== null} onClick={() => void detect()}>{busy === "detect" ? "Detecting…" : "Detect chats"}</button>
                  </div>
                  <label className="field">
                    <span className="field-label">Detected chat</span>
                    <select value={telegram.chatId} onChange={(e) => { const chat = chats.find((c) => c.chatId === e.target.value); if (chat) setTelegram({ chatId: chat.chatId, chatTitle: chat.title, chatType: chat.chatType, ownerUserId: chat.fromUserId ?? null }); }}>
                      <option value="">{telegram.chatTitle || "Select a chat"}</option>
                      {chats.map((c) => <option key={c.chatId} value={c.chatId}>{c.title}</option>)}
                    </select>
                  </label>
                  {telegram.chatType && telegram.chatType !== "private" ? (
                    <p className="muted">
                      In a group, only the member who wrote the detected message may talk to the supervisor or run acting commands; others can read.
                      {telegram.ownerUserId ? "" : " Detect the chat again after sending /start from your own account to set that member."}
                    </p>
                  ) : null}
                </>
              ) : tab === "behavior" ? (
                <>
                  <p className="eyebrow">Step 4</p>
                  <h2>Enable behavior</h2>
                  <label className="field">
                    <span className="field-label">Notification scope</span>
                    <select value={telegram.notificationScope} onChange={(e) => setTelegram({ notificationScope: e.target.value as "all_projects" | "active_project" })}>
                      <option value="all_projects">All projects</option>
                      <option value="active_project">Active project only</option>
                    </select>
                    <span className="muted">Select All projects to send task-attention notifications for every project. Select Active project only to limit them to the selected command project.</span>
                  </label>
                  <label className="checkbox">
                    <input type="checkbox" checked={telegram.commandsEnabled} onChange={(e) => setTelegram({ commandsEnabled: e.target.checked })} />
                    <span>Enable Telegram supervisor commands (/help, /status, /projects, /tasks, /task, /approve, /needs-work, /mail, /model, /stop, /resume)</span>
                  </label>
                  <label className="checkbox">
                    <input type="checkbox" checked={draft.enabled} onChange={(e) => setDraft((d) => ({ ...d, enabled: e.target.checked }))} />
                    <span>Enable channel runtime</span>
                  </label>
                </>
              ) : (
                <>
                  <h2>Recent channel activity</h2>
                  {activity.length ? (
                    <ul className="message-list">
                      {activity.map((a) => (
                        <li key={a.id} className="card">
                          <div className="message-head"><strong>{a.direction} · {a.messageKind}</strong><span className="badge neutral">{a.status}</span></div>
                          <p className="message-body">{a.body}</p>
                        </li>
                      ))}
                    </ul>
                  ) : (
                    <p className="muted">No activity yet.</p>
                  )}
                </>
              )}
            </section>
          </SectionTabs>
        )}
      </div>
    </div>
  );
}
