import { afterEach, describe, expect, it, vi } from "vitest";
import { desktopInvoke, windowStateFrom } from "./desktop";

describe("windowStateFrom", () => {
  const cases: Array<[string, string, Parameters<typeof windowStateFrom>[1], ReturnType<typeof windowStateFrom>]> = [
    ["a plain tab is the main window", "", {}, { isLogsWindow: false, isAgentTerminalWindow: false, agentTerminalSessionId: null }],
    ["the native logs window by its label", "", { label: "logs" }, { isLogsWindow: true, isAgentTerminalWindow: false, agentTerminalSessionId: null }],
    ["the native logs window by its kind", "", { label: "main", kind: "logs" }, { isLogsWindow: true, isAgentTerminalWindow: false, agentTerminalSessionId: null }],
    ["a door tab's label", "?window=logs&view=logs", {}, { isLogsWindow: true, isAgentTerminalWindow: false, agentTerminalSessionId: null }],
    [
      "a terminal's session from its global first",
      "?sessionId=from-query",
      { label: "agent-terminal-from-label", kind: "agent-terminal", sessionId: "from-global" },
      { isLogsWindow: false, isAgentTerminalWindow: true, agentTerminalSessionId: "from-global" },
    ],
    [
      "then from its label",
      "",
      { label: "agent-terminal-from-label", sessionId: "" },
      { isLogsWindow: false, isAgentTerminalWindow: true, agentTerminalSessionId: "from-label" },
    ],
    [
      "then from the address",
      "?view=agent-terminal&sessionId=from-query",
      {},
      { isLogsWindow: false, isAgentTerminalWindow: true, agentTerminalSessionId: "from-query" },
    ],
    // The native label wins over a `window` parameter someone put in the address.
    ["the native label over the address", "?window=logs", { label: "main" }, { isLogsWindow: false, isAgentTerminalWindow: false, agentTerminalSessionId: null }],
  ];
  it.each(cases)("%s", (_name, search, globals, expected) => {
    expect(windowStateFrom(search, globals)).toEqual(expected);
  });
});

describe("desktopInvoke through the door", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
  });

  // A bridge whose answers the test gives out by hand, with the commands it has been sent so far.
  function heldBridge(transport: "door" | "window") {
    const sent: string[] = [];
    const answers: Array<{ command: string; settle: (fail: boolean) => void }> = [];
    const invoke = (command: string) =>
      new Promise((resolve, reject) => {
        sent.push(command);
        answers.push({ command, settle: (fail) => (fail ? reject(new Error(command)) : resolve(command)) });
      });
    vi.stubGlobal("window", { __TESSELLAR__: { transport, invoke } });
    const answer = async (command: string, fail = false) => {
      answers.find((a) => a.command === command)?.settle(fail);
      await new Promise((done) => setTimeout(done, 0));
    };
    return { sent, answer };
  }

  it("sends the Pi probes one after another, a failed one too, and other commands at once", async () => {
    const { sent, answer } = heldBridge("door");
    const setup = desktopInvoke("get_pi_setup_state");
    const models = desktopInvoke("list_pi_models");
    const health = desktopInvoke("get_pi_executable_diagnostic");
    const info = desktopInvoke("get_app_info");
    const role = desktopInvoke("get_role", { roleId: "r" });
    await new Promise((done) => setTimeout(done, 0));
    expect([...sent].sort()).toEqual(["get_pi_setup_state", "get_role"]);
    await answer("get_role");
    await expect(role).resolves.toBe("get_role");
    await answer("get_pi_setup_state", true);
    await expect(setup).rejects.toThrow("get_pi_setup_state");
    expect(sent.slice(2)).toEqual(["list_pi_models"]);
    await answer("list_pi_models");
    await answer("get_pi_executable_diagnostic");
    expect(sent.slice(4)).toEqual(["get_app_info"]);
    await answer("get_app_info");
    await expect(models).resolves.toBe("list_pi_models");
    await expect(health).resolves.toBe("get_pi_executable_diagnostic");
    await expect(info).resolves.toBe("get_app_info");
  });

  it("leaves the native window's calls as they come", async () => {
    const { sent } = heldBridge("window");
    void desktopInvoke("get_pi_setup_state");
    void desktopInvoke("list_pi_models");
    await new Promise((done) => setTimeout(done, 0));
    expect(sent).toEqual(["get_pi_setup_state", "list_pi_models"]);
  });
});
