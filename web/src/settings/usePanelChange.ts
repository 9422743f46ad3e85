import { useState } from "react";
import { buildErrorView, type ErrorView } from "../shell/errorView";

// One change of a settings tab at a time: busy while it runs, its failure shown as an error view with the tab's
// own words. `run` answers whether the change went through.
export function usePanelChange() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<ErrorView | null>(null);
  const run = async (work: () => Promise<unknown>, failure: string): Promise<boolean> => {
    setBusy(true);
    setError(null);
    try {
      await work();
      return true;
    } catch (failed) {
      setError(buildErrorView(failed, failure));
      return false;
    } finally {
      setBusy(false);
    }
  };
  return { busy, error, run };
}
