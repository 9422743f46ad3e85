// The session chat panel bound to the shell's session store for one session id.
import { useTessellarBootstrap } from "../client/tessellarClient";
import { SessionChatPanel, type SessionChatPanelProps } from "./SessionChatPanel";
import type { SessionStore } from "./sessionStore";
import type { SessionView } from "./sessionStream";
import { useSessionOnScreen } from "./useLiveSession";

type Extra = Pick<SessionChatPanelProps, "title" | "fromTask" | "empty" | "loading" | "onNewSession" | "onOpenHarness" | "onOpenTask" | "toggles" | "controlsInline" | "projectId">;

export function LiveSessionPanel({ store, sessionId, fallback = null, recover, quietWhenGone = false, ...extra }: { store: SessionStore; sessionId: string | null; fallback?: SessionChatPanelProps["session"]; recover?: (message: string) => Promise<SessionView>; quietWhenGone?: boolean } & Extra) {
  const bootstrap = useTessellarBootstrap();
  const live = useSessionOnScreen(store, sessionId, { quietWhenGone });
  const desktop = bootstrap.hostKind === "desktop";
  const session = live.session ?? fallback;
  const id = session?.id ?? null;
  return (
    <SessionChatPanel
      {...extra}
      session={session}
      error={live.error}
      onMend={live.mend}
      pending={live.pending}
      model={live.model}
      modelLoading={live.modelLoading}
      modelChanging={live.modelChanging}
      stats={live.stats}
      statsLoading={live.statsLoading}
      draft={live.draft}
      piSetup={live.piSetup}
      onDraftChange={(sid, text) => store.setDraft(sid, text)}
      onSend={(text, mode) => (id ? store.send(id, text, mode, recover) : false)}
      onStop={() => id && void store.stop(id)}
      onModelChange={(value) => id && void store.setModel(id, value)}
      onCompact={() => id && void store.control(id, "compact")}
      onReload={() => id && void store.control(id, "reload")}
      onOpenFile={desktop ? () => id && void store.openFile(id) : undefined}
    />
  );
}
