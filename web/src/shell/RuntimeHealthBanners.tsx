// Why tasks may not dispatch: the runtime-health banners, read from the application information on mount, every
// 10 seconds and on window focus.
import { useCallback, useEffect, useRef, useState } from "react";
import type { TessellarClient } from "../client/clientShape";
import { runtimeHealthBanners, type AppInfoView } from "./runtimeHealth";
import { timedStartupLoad } from "./startupTiming";

export function RuntimeHealthBanners({ client, onOpenHarness }: { client: TessellarClient; onOpenHarness: ((tab: "setup" | "runtime") => void) | null }) {
  const [info, setInfo] = useState<AppInfoView | null>(null);
  // The check can wait on a Pi discovery: a tick while one is under way asks nothing more.
  const inFlight = useRef(false);
  // A failure is reported when it begins, not again on every tick while it lasts.
  const failing = useRef(false);
  const load = useCallback(() => {
    if (inFlight.current) return;
    inFlight.current = true;
    timedStartupLoad("frontend.rpc.get_app_info", () => client.app.getInfo())
      .then(
        (value) => {
          failing.current = false;
          setInfo(value as AppInfoView);
        },
        (error: unknown) => {
          // An unreadable answer leaves the last banners as they were.
          if (failing.current) return;
          failing.current = true;
          void client.app.reportError("ui.app.info", error, "Unable to load app info.").catch(() => console.error("[ui.app.info] Unable to report UI error"));
        },
      )
      .finally(() => {
        inFlight.current = false;
      });
  }, [client]);
  useEffect(() => {
    load();
    const timer = setInterval(load, 10000);
    window.addEventListener("focus", load);
    return () => {
      clearInterval(timer);
      window.removeEventListener("focus", load);
    };
  }, [load]);
  const banners = runtimeHealthBanners(info);
  if (!banners.length) return null;
  return (
    <>
      {banners.map((banner) => (
        <div key={banner.kind} className="notice notice-warning health-banner" role="status">
          <p>
            <strong>{banner.title}</strong> {banner.text}
          </p>
          <div className="health-banner-actions">
            {onOpenHarness ? (
              // Dispatch and sign-in are set up where providers connect; the add-on policy is a runtime setting.
              <button type="button" className="small" onClick={() => onOpenHarness(banner.kind === "addOns" ? "runtime" : "setup")}>
                {banner.action}
              </button>
            ) : null}
            {banner.kind === "dispatch" ? (
              <button type="button" className="small" onClick={load}>
                Retry check
              </button>
            ) : null}
          </div>
        </div>
      ))}
    </>
  );
}
