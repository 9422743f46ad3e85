// The name each operation goes by in failures, where the facade's own grouping differs from the shared operation
// list that the hosted routes and the back end's logs use: a page calls `client.agents.get`, and its failure names
// `workers.getAgent`. Members not listed keep "{group}.{member}".
export const operationNames: Readonly<Record<string, string>> = {
  "agents.get": "workers.getAgent",
  "agents.create": "workers.createAgent",
  "agents.update": "workers.updateAgent",
  "agents.archive": "workers.archiveAgent",
  "agents.validate": "workers.validateAgent",
  "agents.memoryInfo": "workers.getAgentMemoryInfo",
  "roles.get": "workers.getRole",
  "roles.create": "workers.createRole",
  "roles.update": "workers.updateRole",
  "roles.archive": "workers.archiveRole",
  "roles.validate": "workers.validateRole",
  "policies.list": "policies.listPolicies",
  "policies.get": "policies.getPolicy",
  "workflows.get": "catalog.getWorkflow",
  "workflows.create": "workflows.createWorkflow",
  "workflows.update": "workflows.updateWorkflow",
  "workflows.validate": "workflows.validateWorkflow",
  "workflows.duplicate": "workflows.duplicateWorkflow",
  "workflows.archive": "workflows.archiveWorkflow",
  "workflows.deleteImpact": "workflows.getWorkflowDeleteImpact",
  "workflows.remove": "workflows.deleteWorkflow",
  "pi.listModels": "settings.listPiModels",
  "skills.list": "skills.listSkills",
  "skills.get": "skills.getSkill",
  "skills.diagnostics": "skills.getCatalogDiagnostics",
  "skills.createLocal": "skills.createLocalSkill",
  "skills.updateLocal": "skills.updateLocalSkill",
  "skills.archiveLocal": "skills.archiveLocalSkill",
  "skills.unarchiveLocal": "skills.unarchiveLocalSkill",
  "skills.deleteLocal": "skills.deleteLocalSkill",
  "skills.refreshExternal": "skills.refreshExternalSkills",
  "skills.setBindings": "skills.setSkillBindings",
  "projects.setDefaultRepository": "projects.setProjectDefaultRepository",
  "projects.getSecrets": "settings.getProjectSecrets",
  "projects.createSecret": "settings.createProjectSecret",
  "projects.updateSecret": "settings.updateProjectSecret",
  "projects.deleteSecret": "settings.deleteProjectSecret",
  "channels.list": "channels.listChannels",
  "channels.get": "channels.getChannel",
  "channels.create": "channels.createChannel",
  "channels.update": "channels.updateChannel",
  "channels.remove": "channels.deleteChannel",
  "channels.listActivity": "channels.listChannelActivity",
  "hostAdmin.harness.importLegacySetup": "hostAdmin.harness.importLegacyConfig",
};

export function operationName(group: string, member: string): string {
  const own = `${group}.${member}`;
  return operationNames[own] ?? own;
}
