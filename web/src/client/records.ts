// The records the pages read, as the back end writes them (camelCase JSON).
export interface RepositoryRecord {
  id: string;
  projectId: string;
  slug: string;
  name: string;
  repositoryPath: string | null;
  sourcePath: string | null;
  sourceKind: string;
  mode: string;
  defaultBranch: string;
  createdAt: string;
  updatedAt: string;
}

export interface ProjectDetail {
  id: string;
  slug: string;
  name: string;
  description: string | null;
  taskPrefix: string;
  defaultRepositoryId: string | null;
  repositories: RepositoryRecord[];
  createdAt: string;
  updatedAt: string;
}

export interface ProjectInput {
  name: string;
  description: string | null;
  taskPrefix: string;
}

export interface TaskAutomationSettings {
  projectSlug?: string;
  autoDispatchOnBlockerCompletion: boolean;
  updatedAt: string | null;
}

export interface LogEntry {
  id: string;
  level: string;
  target: string;
  message: string;
  timestamp: string;
}

export interface LogViewerSource {
  id: string;
  kind: string;
  label: string;
  description: string | null;
  path: string | null;
  updatedAt: string | null;
  supportsClear: boolean;
  supportsOpenFile: boolean;
  supportsOpenDirectory: boolean;
  availability: string;
  unavailableReason: string | null;
}

export interface LogViewerEntry {
  id: string;
  sourceId: string;
  sourceKind: string;
  timestamp: string;
  level: string;
  category: string;
  message: string;
  sessionId: string | null;
  runId: string | null;
  detailsPreview: string | null;
  detailsText: string | null;
}

export interface LogViewerQueryResult {
  source: LogViewerSource | null;
  entries: LogViewerEntry[];
  nextOffset: number | null;
  totalCount: number;
}
