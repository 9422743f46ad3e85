import { describe, expect, it } from "vitest";
import { windowStateFrom } from "./desktop";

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
