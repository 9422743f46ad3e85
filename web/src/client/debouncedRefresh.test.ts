import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { debouncedRefresh } from "./debouncedRefresh";

// A reload that stays open until the test ends it, counting how many ran and how many ran at once.
function reloads() {
  const ends: (() => void)[] = [];
  let open = 0;
  const seen = { started: 0, most: 0 };
  const run = () => {
    seen.started += 1;
    open += 1;
    seen.most = Math.max(seen.most, open);
    return new Promise<void>((resolve) => ends.push(() => {
      open -= 1;
      resolve();
    }));
  };
  const finish = async () => {
    ends.shift()?.();
    await vi.advanceTimersByTimeAsync(0);
  };
  return { run, seen, finish };
}

describe("debounced refresh", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("turns a burst of triggers into one reload 200 ms after the first, even while the burst goes on", async () => {
    const r = reloads();
    const refresh = debouncedRefresh(r.run);
    for (let i = 0; i < 4; i += 1) {
      refresh.trigger();
      await vi.advanceTimersByTimeAsync(49);
    }
    expect(r.seen.started).toBe(0);
    // The timer is not pushed back by later triggers: a steady stream of notices still reloads.
    await vi.advanceTimersByTimeAsync(4);
    expect(r.seen.started).toBe(1);
    await r.finish();
    await vi.advanceTimersByTimeAsync(1000);
    expect(r.seen.started).toBe(1);
  });

  it("answers any number of triggers during a reload with exactly one more reload after it, never two at once", async () => {
    const r = reloads();
    const refresh = debouncedRefresh(r.run);
    refresh.trigger();
    await vi.advanceTimersByTimeAsync(200);
    for (let i = 0; i < 10; i += 1) refresh.trigger();
    void refresh.now();
    await vi.advanceTimersByTimeAsync(1000);
    expect(r.seen.started).toBe(1);
    await r.finish();
    expect(r.seen.started).toBe(2);
    await r.finish();
    await vi.advanceTimersByTimeAsync(1000);
    expect(r.seen).toEqual({ started: 2, most: 1 });
  });

  it("resolves now() only after a reload that started after the call, so a caller sees data newer than its change", async () => {
    const r = reloads();
    const refresh = debouncedRefresh(r.run);
    void refresh.now();
    let done = false;
    void refresh.now().then(() => (done = true));
    await r.finish();
    // The first reload may have read before the caller's change: the caller waits for the rerun.
    expect(done).toBe(false);
    await r.finish();
    expect(done).toBe(true);
  });

  it("runs now() at once in place of a pending timer", async () => {
    const r = reloads();
    const refresh = debouncedRefresh(r.run);
    refresh.trigger();
    void refresh.now();
    expect(r.seen.started).toBe(1);
    await r.finish();
    await vi.advanceTimersByTimeAsync(1000);
    expect(r.seen.started).toBe(1);
  });

  it("drops the pending timer and the rerun when cancelled, and hands failures to the error callback", async () => {
    const r = reloads();
    const errors: unknown[] = [];
    const failing = debouncedRefresh(() => Promise.reject(new Error("offline")), (e) => errors.push(e));
    await failing.now();
    expect(String(errors[0])).toContain("offline");

    const refresh = debouncedRefresh(r.run);
    refresh.trigger();
    refresh.cancel();
    await vi.advanceTimersByTimeAsync(1000);
    expect(r.seen.started).toBe(0);
    void refresh.now();
    refresh.trigger();
    expect(r.seen.started).toBe(0);
  });

  it("keeps working after a failed reload", async () => {
    let calls = 0;
    const refresh = debouncedRefresh(async () => {
      calls += 1;
      if (calls === 1) throw new Error("once");
    });
    await refresh.now();
    await refresh.now();
    expect(calls).toBe(2);
  });
});
