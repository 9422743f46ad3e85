import { useTessellarBootstrap } from "../client/tessellarClient";
import { CapabilityPage } from "./CapabilityPage";

export default function ChatPage() {
  const bootstrap = useTessellarBootstrap();
  return (
    <CapabilityPage
      icon="chat"
      eyebrow="Conversations"
      title="Chat"
      text="Talk to an agent directly."
      capability={bootstrap.capabilities.sessions.write}
      emptyTitle="No conversation selected"
      emptyText="Pick an agent to start a conversation."
    />
  );
}
