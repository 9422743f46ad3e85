import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createLocalBinding } from "./client";
import { QueryObserver } from "@tanstack/react-query";
import { createQueryClient, fetchAfterChange, projectListQuery, sessionRecordQuery, taskListQuery, tasksKey, watchChanges } from "./queries";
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
    const off = await watchChanges(client, queries);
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

  it("reads again what a view shows once a burst of change notices has passed, and nothing no view shows", async () => {
    const { client, calls } = host();
    const queries = createQueryClient();
    const off = await watchChanges(client, queries);
    const shown = new QueryObserver(queries, taskListQuery(client, "p"));
    const unsubscribe = shown.subscribe(() => {});
    await queries.fetchQuery(projectListQuery(client));
    await vi.advanceTimersByTimeAsync(0);
    expect(calls).toEqual(["list_tasks", "list_projects"]);
    for (const reason of ["task.created", "task.updated", "task.commented"]) raiseWindowEvent("tessellar:task-change", { taskIds: ["t"], reason }, window);
    raiseWindowEvent("tessellar:projects-changed", {}, window);
    await vi.advanceTimersByTimeAsync(1000);
    expect(calls).toEqual(["list_tasks", "list_projects", "list_tasks"]);
    // The list no view shows is read afresh when next asked for.
    await queries.fetchQuery(projectListQuery(client));
    expect(calls.at(-1)).toBe("list_projects");
    unsubscribe();
    await off();
  });

  it("reads the task list once for a notice when a shown view reads it through the shared list query", async () => {
    // The host holds each read open until the test answers it, so that reads under way at once show.
    const answers: (() => void)[] = [];
    let open = 0;
    let most = 0;
    const { client, calls } = host(
      (command) =>
        new Promise((done) => {
          if (command === "list_tasks") most = Math.max(most, ++open);
          answers.push(() => {
            if (command === "list_tasks") open -= 1;
            done([]);
          });
        }),
    );
    const queries = createQueryClient();
    const off = await watchChanges(client, queries);
    // The board reads the list through the list query, which the unread counts show too.
    const board = new QueryObserver(queries, {
      queryKey: [...tasksKey, "board", "p"],
      queryFn: () => queries.fetchQuery({ ...taskListQuery(client, "p"), staleTime: 0 }),
    });
    const list = new QueryObserver(queries, taskListQuery(client, "p"));
    const unsubscribe = [board.subscribe(() => {}), list.subscribe(() => {})];
    const answerAll = async () => {
      for (let i = 0; i < 10 && answers.length; i += 1) {
        for (const answer of answers.splice(0)) answer();
        await vi.advanceTimersByTimeAsync(0);
      }
    };
    await answerAll();
    const before = calls.length;
    most = 0;
    raiseWindowEvent("tessellar:task-change", { taskIds: ["t"], reason: "task.updated" }, window);
    await vi.advanceTimersByTimeAsync(1000);
    await answerAll();
    expect(calls.slice(before)).toEqual(["list_tasks"]);
    expect(most).toBe(1);
    for (const stop of unsubscribe) stop();
    await off();
  });

  it("answers a read after a change with a read begun after it, one for a burst of them", async () => {
    // The host answers each read with its number once the test lets it.
    const answers: ((n: number) => void)[] = [];
    const { client, calls } = host(() => new Promise((done) => answers.push(done)));
    const queries = createQueryClient();
    const record = sessionRecordQuery(client, "s1");
    const before = queries.fetchQuery(record);
    const after = [fetchAfterChange(queries, record), fetchAfterChange(queries, record), fetchAfterChange(queries, record)];
    await vi.advanceTimersByTimeAsync(0);
    expect(calls).toEqual(["get_session_record"]);
    answers[0](1);
    await vi.advanceTimersByTimeAsync(0);
    expect(calls).toEqual(["get_session_record", "get_session_record"]);
    answers[1](2);
    expect([await before, ...(await Promise.all(after))]).toEqual([1, 2, 2, 2]);
    // With nothing under way it is a plain read.
    const alone = fetchAfterChange(queries, record);
    await vi.advanceTimersByTimeAsync(0);
    answers[2](3);
    expect([await alone, calls.length]).toEqual([3, 3]);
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
