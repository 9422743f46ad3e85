import { useTessellarBootstrap } from "../client/tessellarClient";
import { CapabilityPage } from "./CapabilityPage";

export default function NotesPage() {
  const bootstrap = useTessellarBootstrap();
  return (
    <CapabilityPage
      eyebrow="Project notes"
      title="Notes"
      text="Markdown notes kept with the project."
      capability={bootstrap.capabilities.notes.read}
      emptyTitle="No notes yet"
      emptyText="Create a note to keep context with the project."
    />
  );
}
