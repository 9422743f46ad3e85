// Why tasks may not dispatch: the runtime-health banners, read from the application information on mount, every
// 10 seconds and on window focus.
import { useCallback, useEffect, useRef, useState } from "react";
import type { TessellarClient } from "../client/clientShape";
import { runtimeHealthBanners, type AppInfoView } from "./runtimeHealth";

export function RuntimeHealthBanners({ client, onOpenHarness }: { client: TessellarClient; onOpenHarness: (() => void) | null }) {
  const [info, setInfo] = useState<AppInfoView | null>(null);
  // The check can wait on a Pi discovery: a tick while one is under way asks nothing more.
  const inFlight = useRef(false);
  const load = useCallback(() => {
    if (inFlight.current) return;
    inFlight.current = true;
    client.app
      .getInfo()
      .then(
        (value) => setInfo(value as AppInfoView),
        () => {
          // An unreadable answer leaves the last banners as they were.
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
              <button type="button" className="small" onClick={onOpenHarness}>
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
