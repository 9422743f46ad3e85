import { useEffect, useState } from "react";
import { useTessellarClient } from "./tessellarClient";

// A read's failure, written to the host's log once. Answers the failure itself once its report is made or could not
// be (the report's own answer is only its text, which would lose what the failure is and whether a retry may help),
// or null while there is no failure or its report is on its way.
export function useReportedFailure(error: unknown, target: string, fallback: string): unknown {
  const client = useTessellarClient();
  const [reported, setReported] = useState<unknown>(null);
  useEffect(() => {
    if (!error) return;
    let live = true;
    void client.app.reportError(target, error, fallback).then(
      () => live && setReported(error),
      () => {
        console.error(`[${target}] Unable to report UI error`);
        if (live) setReported(error);
      },
    );
    return () => {
      live = false;
    };
  }, [client, error, target, fallback]);
  return error && reported === error ? error : null;
}
