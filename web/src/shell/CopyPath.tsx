// A folder or file of this machine as a reader sees it: a short name, the full path in its tooltip and one click from
// the clipboard.
import { useEffect, useState } from "react";
import { copyText } from "./clipboard";

export function CopyPath({ path, shown, what }: { path: string; shown: string; what: string }) {
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), 1500);
    return () => clearTimeout(timer);
  }, [copied]);
  return (
    <span className="copy-path">
      <span title={path}>{shown}</span>{" "}
      <button type="button" className="link-button small" aria-label={`Copy the full path of ${what}`} title={path} onClick={() => void copyText(path).then(() => setCopied(true))}>
        {copied ? "Copied" : "Copy path"}
      </button>
    </span>
  );
}
