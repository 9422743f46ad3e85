import { describe, expect, it } from "vitest";
import type { WorkflowRecord, WorkflowSummary } from "../client/records";
import { MockBackend } from "./mockBackend";
import { memoryStorage } from "../testing/memoryStorage";

describe("the browser mock's workflows", () => {
  it("duplicates a workflow as a record of its own", async () => {
    const mock = new MockBackend(memoryStorage(), null);
    const call = <T>(command: string, args: Record<string, unknown>) => mock.invoke(command, args) as Promise<T>;
    const [source] = await call<WorkflowSummary[]>("list_workflows", { includeArchived: false });
    const copy = await call<WorkflowRecord>("duplicate_workflow", { workflowId: source.id, newName: null });
    expect(copy.id).toBeTruthy();
    expect([copy.id === source.id, copy.slug === source.slug, copy.name]).toEqual([false, false, `${source.name} Copy`]);
    const listed = await call<WorkflowSummary[]>("list_workflows", { includeArchived: false });
    expect(listed.filter((w) => w.id === copy.id)).toHaveLength(1);
  });
});
