import { isCapabilityAvailable, type CapabilityDescriptor } from "../client/capabilities";
import { EmptyState, PageHeader } from "../shell/ui";

// A page whose operations the host does not offer yet says so, with the host's own reason.
export function CapabilityPage(props: {
  eyebrow: string;
  title: string;
  text: string;
  capability: CapabilityDescriptor;
  emptyTitle: string;
  emptyText: string;
  icon?: string;
}) {
  const available = isCapabilityAvailable(props.capability);
  return (
    <div className="page">
      <PageHeader eyebrow={props.eyebrow} title={props.title} text={props.text} />
      <section className="panel">
        {available ? (
          <EmptyState icon={props.icon} title={props.emptyTitle} text={props.emptyText} />
        ) : (
          <EmptyState
            icon={props.icon}
            title={`${props.title}: not available in this host`}
            text="This Tessellar host does not offer these operations yet. They appear here as soon as it does."
          >
            <p className="muted mono">{props.capability.reason}</p>
          </EmptyState>
        )}
      </section>
    </div>
  );
}
