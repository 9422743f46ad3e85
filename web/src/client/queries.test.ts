import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createLocalBinding } from "./client";
import { createQueryClient, taskListQuery, watchTaskChanges } from "./queries";
import { raiseWindowEvent } from "../data/desktop";

// The desktop client over a host that answers every list and counts the reads.
function host(answer: (command: string, call: number) => Promise<unknown> = async () => []) {
  const calls: string[] = [];
  const { client } = createLocalBinding("desktop", (command) => {
    calls.push(command);
    return answer(command, calls.length);
  });
  return { client, calls };
}

describe("the query cache", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.stubGlobal("window", new EventTarget());
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it("shares a task list read within its age, and a change notice sends the next read to the host", async () => {
    const { client, calls } = host();
    const queries = createQueryClient();
    const off = await watchTaskChanges(client, queries);
    await Promise.all([queries.fetchQuery(taskListQuery(client, "p")), queries.fetchQuery(taskListQuery(client, "p"))]);
    await queries.fetchQuery(taskListQuery(client, "p"));
    expect(calls).toEqual(["list_tasks"]);
    raiseWindowEvent("tessellar:task-change", { taskIds: ["t"], reason: "task.updated" }, window);
    await queries.fetchQuery(taskListQuery(client, "p"));
    await vi.advanceTimersByTimeAsync(1500);
    await queries.fetchQuery(taskListQuery(client, "p"));
    expect(calls).toEqual(["list_tasks", "list_tasks", "list_tasks"]);
    await off();
  });

  it.each([
    // what the host answers on each read, how many reads are made, and whether the read ends with the list
    ["transient failures, then the list", ["database is temporarily unavailable", "timed out", null], 3, true],
    ["transient failures on every attempt", ["database is temporarily unavailable", "database is temporarily unavailable", "database is temporarily unavailable", null], 3, false],
    ["a failure that no retry mends", ["Command list_tasks not found", null], 1, false],
  ])("retries a read on %s", async (_, answers, reads, succeeds) => {
    const { client, calls } = host(async (_command, call) => {
      const failure = answers[call - 1];
      if (failure) throw failure;
      return [];
    });
    const read = createQueryClient().fetchQuery(taskListQuery(client, null)).then(
      () => true,
      () => false,
    );
    await vi.advanceTimersByTimeAsync(5000);
    expect([await read, calls.length]).toEqual([succeeds, reads]);
  });
});
