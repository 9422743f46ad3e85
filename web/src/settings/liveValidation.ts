// The editors check every change of their draft at once with the program's own validation, so the errors stand under
// their fields while the operator types; only the answer for the newest draft is kept.
import { useEffect, useRef, useState } from "react";
import type { ValidationResult } from "../client/records";

export function useLiveValidation<T>(validate: ((input: T) => Promise<ValidationResult>) | null, input: T, onError: (failure: unknown) => void) {
  const [result, setResult] = useState<ValidationResult | null>(null);
  const reportError = useRef(onError);
  useEffect(() => {
    reportError.current = onError;
  });
  // The draft as text: a redraw with an equal draft asks nothing again.
  const key = JSON.stringify(input);
  useEffect(() => {
    if (!validate) {
      setResult(null);
      return;
    }
    let live = true;
    validate(JSON.parse(key) as T).then(
      (checked) => live && setResult(checked),
      (failure) => live && reportError.current(failure),
    );
    return () => {
      live = false;
    };
  }, [validate, key]);
  return [result, setResult] as const;
}

// The notice a save shows when the draft it checked is not valid.
export const saveBlockedText = (noun: "agent" | "role" | "workflow") => `Fix the ${noun} validation errors before saving.`;
