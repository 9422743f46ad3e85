// Why tasks may not dispatch: the runtime-health banners, read from the application information on mount, every
// 10 seconds and on window focus.
import { useEffect, useEffectEvent } from "react";
import { useQuery } from "@tanstack/react-query";
import type { TessellarClient } from "../client/clientShape";
import { appInfoQuery } from "../client/queries";
import { runtimeHealthBanners, type AppInfoView } from "./runtimeHealth";

export function RuntimeHealthBanners({ client, onOpenHarness }: { client: TessellarClient; onOpenHarness: ((tab: "setup" | "runtime") => void) | null }) {
  // The check can wait on a Pi discovery: a tick while one is under way joins it, and the next tick is its retry.
  const read = useQuery({ ...appInfoQuery(client), refetchInterval: 10_000, refetchOnWindowFocus: true, retry: false });
  // An unreadable answer leaves the last banners as they were.
  const info = (read.data ?? null) as AppInfoView | null;
  // A failure is reported when it begins, not again on every tick while it lasts.
  const failing = read.isError;
  const report = useEffectEvent(() =>
    void client.app.reportError("ui.app.info", read.error, "Unable to load app info.").catch(() => console.error("[ui.app.info] Unable to report UI error")),
  );
  useEffect(() => {
    if (failing) report();
  }, [failing]);
  const { refetch } = read;
  const load = () => void refetch({ cancelRefetch: false });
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
