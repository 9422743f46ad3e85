// Git identity templates: which template applies, how it renders for a worker, and what looks wrong with it.

export interface SourceControlSettings {
  gitUserNameTemplate: string | null;
  gitEmailTemplate: string | null;
  updatedAt: string | null;
}
export interface ProjectSourceControlSettings extends SourceControlSettings {
  projectSlug: string;
}

export type TemplateOrigin = "project_override" | "global_default" | "unset";
export const originLabels: Record<TemplateOrigin, string> = {
  project_override: "Project override",
  global_default: "Global default",
  unset: "Unset",
};

export const previewRows = [
  { key: "role", label: "Role preview", role: "architect", agent: "" },
  { key: "agent", label: "Agent preview", role: "", agent: "reviewer" },
  { key: "no_worker", label: "No-worker preview", role: "", agent: "" },
] as const;

type Templates = { gitUserNameTemplate?: string | null; gitEmailTemplate?: string | null } | null | undefined;

export function templateOf(field: "gitUserNameTemplate" | "gitEmailTemplate", global: Templates, project: Templates) {
  const own = project?.[field];
  if (own && own.trim()) return { template: own, origin: "project_override" as TemplateOrigin };
  const fallback = global?.[field];
  if (fallback && fallback.trim()) return { template: fallback, origin: "global_default" as TemplateOrigin };
  return { template: null, origin: "unset" as TemplateOrigin };
}

export function renderTemplate(template: string | null, role: string, agent: string): string | null {
  if (template === null) return null;
  const rendered = template.replaceAll("{role}", role).replaceAll("{agent}", agent).trim();
  return rendered || null;
}

export function unknownTokens(template: string | null | undefined): string[] {
  const found: string[] = [];
  for (const match of (template ?? "").matchAll(/\{([^{}]*)\}/g)) {
    const name = match[1].trim();
    if (name === "role" || name === "agent") continue;
    const token = `{${name}}`;
    if (!found.includes(token)) found.push(token);
  }
  return found;
}

export function identityWarnings(name: string | null, email: string | null): string[] {
  const warnings: string[] = [];
  if (name === null) warnings.push("git user.name resolves to empty");
  if (email === null) warnings.push("git user.email resolves to empty");
  else if (!/.+@.+\..+/.test(email)) warnings.push("git user.email does not look like an email");
  return warnings;
}

export function identityPreview(global: Templates, project: Templates) {
  const name = templateOf("gitUserNameTemplate", global, project);
  const email = templateOf("gitEmailTemplate", global, project);
  return previewRows.map((row) => {
    const resolvedName = renderTemplate(name.template, row.role, row.agent);
    const resolvedEmail = renderTemplate(email.template, row.role, row.agent);
    return {
      key: row.key,
      label: row.label,
      gitUserName: { ...name, resolved: resolvedName },
      gitEmail: { ...email, resolved: resolvedEmail },
      warnings: identityWarnings(resolvedName, resolvedEmail),
    };
  });
}
