import { useTessellarBootstrap } from "../client/tessellarClient";
import { CapabilityPage } from "./CapabilityPage";

export default function SessionsPage() {
  const bootstrap = useTessellarBootstrap();
  return (
    <CapabilityPage
      icon="sessions"
      eyebrow="Agent sessions"
      title="Sessions"
      text="Every session of this project, live and finished."
      capability={bootstrap.capabilities.sessions.read}
      emptyTitle="No sessions yet"
      emptyText="Sessions appear here when an agent starts working."
    />
  );
}
