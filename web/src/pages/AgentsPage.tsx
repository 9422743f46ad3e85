import { useTessellarBootstrap } from "../client/tessellarClient";
import { CapabilityPage } from "./CapabilityPage";

export default function AgentsPage() {
  const bootstrap = useTessellarBootstrap();
  return (
    <CapabilityPage
      icon="agents"
      eyebrow="Workforce"
      title="Agents"
      text="The agents and roles that work on this project."
      capability={bootstrap.capabilities.catalog.agents}
      emptyTitle="No agents yet"
      emptyText="Create an agent in Settings to give it work."
    />
  );
}
