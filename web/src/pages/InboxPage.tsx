import { useTessellarBootstrap } from "../client/tessellarClient";
import { CapabilityPage } from "./CapabilityPage";

export default function InboxPage() {
  const bootstrap = useTessellarBootstrap();
  return (
    <CapabilityPage
      icon="inbox"
      eyebrow="Mailbox"
      title="Inbox"
      text="Messages from agents, channels and the system."
      capability={bootstrap.capabilities.inbox.read}
      emptyTitle="Inbox zero"
      emptyText="New messages from agents and channels arrive here."
    />
  );
}
