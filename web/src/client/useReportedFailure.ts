import { useEffect, useState } from "react";
import { useTessellarClient } from "./tessellarClient";

// A read's failure, written to the host's log once. Answers what the report gave back (its text), the failure
// itself when no report could be made, or null while there is no failure or its report is on its way.
export function useReportedFailure(error: unknown, target: string, fallback: string): unknown {
  const client = useTessellarClient();
  const [reported, setReported] = useState<{ error: unknown; answer: unknown } | null>(null);
  useEffect(() => {
    if (!error) return;
    let live = true;
    void client.app.reportError(target, error, fallback).then(
      (text) => live && setReported({ error, answer: text }),
      () => {
        console.error(`[${target}] Unable to report UI error`);
        if (live) setReported({ error, answer: error });
      },
    );
    return () => {
      live = false;
    };
  }, [client, error, target, fallback]);
  return error && reported?.error === error ? reported.answer : null;
}
