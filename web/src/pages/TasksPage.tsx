import { useTessellarBootstrap } from "../client/tessellarClient";
import { CapabilityPage } from "./CapabilityPage";

export default function TasksPage() {
  const bootstrap = useTessellarBootstrap();
  return (
    <CapabilityPage
      icon="tasks"
      eyebrow="Task board"
      title="Tasks"
      text="Plan, dispatch and review the work of this project."
      capability={bootstrap.capabilities.tasks.read}
      emptyTitle="No tasks yet"
      emptyText="Create a task to start planning work for this project."
    />
  );
}
