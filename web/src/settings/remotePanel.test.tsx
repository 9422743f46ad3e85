// @vitest-environment jsdom
import { expect, it } from "vitest";
import type { RemoteAccessStatus } from "../client/settingsRecords";
import { host, panelFrame } from "../testing/panelHost";
import RemotePanel from "./RemotePanel";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
window.matchMedia = (() => ({ matches: false, addEventListener: () => {}, removeEventListener: () => {} })) as never;

const { frame, show, button, press, until } = panelFrame();
const notes = () => [...frame().querySelectorAll('[role="note"]')].map((n) => n.textContent);

const advice = "A push service refused notifications for a paired browser because they name no contact (HTTP 403: BadJwtToken).";

it("tells on the server and devices tabs that pushes are refused for want of a contact, and only then", async () => {
  let webPushWarning: string | null = advice;
  const lastError = "Unable to enable Tailscale Serve on HTTPS port 49500: It said: visit https://login.example/a";
  const at = host({
    get_remote_access_status: async () => {
      const stored = (await at.mock.invoke("get_remote_access_status")) as RemoteAccessStatus;
      return { ...stored, settings: { ...stored.settings, enabled: true, lastError, webPushWarning } };
    },
  });
  await show(at, <RemotePanel />);
  await until(() => notes().length > 0);
  expect(notes()).toEqual([advice]);
  // The CLI's own words stand as the last error, address and all.
  expect(frame().textContent).toContain(lastError);
  await press(button("Devices"));
  await until(() => frame().textContent?.includes("Trusted remote devices"));
  expect(notes()).toEqual([advice]);

  webPushWarning = null;
  await press(button("Server"));
  await press(button("Refresh"));
  await until(() => at.calls.filter((c) => c === "get_remote_access_status").length >= 2 && notes().length === 0);
});
