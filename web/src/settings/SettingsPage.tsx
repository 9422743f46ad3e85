import type { OpenRequest } from "../shell/navigation";
import { lazy, Suspense } from "react";
import { settingsSections, type SettingsSectionId } from "../shell/navigation";
import { EmptyState, LoadingPlaceholder, PageHeader } from "../shell/ui";

const GeneralPanel = lazy(() => import("./GeneralPanel"));
const ProjectsPanel = lazy(() => import("./ProjectsPanel"));
const AgentsPanel = lazy(() => import("./WorkerPanel").then((m) => ({ default: m.AgentsPanel })));
const RolesPanel = lazy(() => import("./WorkerPanel").then((m) => ({ default: m.RolesPanel })));
const WorkflowsPanel = lazy(() => import("./WorkflowsPanel"));
const HarnessPanel = lazy(() => import("./HarnessPanel"));
const SkillsPanel = lazy(() => import("./SkillsPanel"));
const SourceControlPanel = lazy(() => import("./SourceControlPanel"));
const PromptingPanel = lazy(() => import("./PromptingPanel"));
const RemotePanel = lazy(() => import("./RemotePanel"));
const ChannelsPanel = lazy(() => import("./ChannelsPanel"));

export interface SettingsPageProps {
  section: SettingsSectionId;
  activeProjectId: string | null;
  openRequest?: OpenRequest | null;
  onSelectProject: (projectId: string) => void;
}

export default function SettingsPage({ section, activeProjectId, openRequest = null, onSelectProject }: SettingsPageProps) {
  const meta = settingsSections.find((s) => s.id === section) ?? settingsSections[settingsSections.length - 1];
  let panel;
  if (section === "general") panel = <GeneralPanel />;
  else if (section === "projects") panel = <ProjectsPanel activeProjectId={activeProjectId} request={openRequest?.kind === "repositories" ? openRequest : null} onSelectProject={onSelectProject} />;
  else if (section === "agents") panel = <AgentsPanel key={activeProjectId ?? "global"} activeProjectId={activeProjectId} />;
  else if (section === "roles") panel = <RolesPanel activeProjectId={activeProjectId} request={openRequest?.kind === "role" ? openRequest : null} />;
  else if (section === "harness") panel = <HarnessPanel activeProjectId={activeProjectId} request={openRequest?.kind === "harness" ? openRequest : null} />;
  else if (section === "skills") panel = <SkillsPanel />;
  else if (section === "workflows") panel = <WorkflowsPanel activeProjectId={activeProjectId} request={openRequest?.kind === "workflow" ? openRequest : null} />;
  else if (section === "source_control") panel = <SourceControlPanel />;
  else if (section === "prompting") panel = <PromptingPanel activeProjectId={activeProjectId} onSelectProject={onSelectProject} />;
  else if (section === "remote") panel = <RemotePanel />;
  else if (section === "channels") panel = <ChannelsPanel />;
  else
    panel = (
      <div className="page">
        <PageHeader eyebrow="Settings" title={meta.label} text={meta.subtitle} />
        <section className="panel">
          <EmptyState
            title={`${meta.label} settings are not available yet`}
            text="This section of the settings is not part of this build. Its definitions stay untouched in the back end."
          />
        </section>
      </div>
    );
  return <Suspense fallback={<LoadingPlaceholder text="Loading page…" />}>{panel}</Suspense>;
}
