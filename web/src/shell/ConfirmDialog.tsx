// A question before a change that cannot be taken back, asked in the interface's own dialog: the browser's native
// one is titled with the page's address and clipped in the window.
import { useEffect, useRef, useState, type ReactNode } from "react";

export interface ConfirmRequest {
  // The dialog's eyebrow and accessible name, such as "Delete repository".
  title: string;
  question: string;
  detail?: string;
  confirmLabel: string;
}

export function ConfirmDialog({ request, onAnswer }: { request: ConfirmRequest; onAnswer: (confirmed: boolean) => void }) {
  const cancel = useRef<HTMLButtonElement>(null);
  useEffect(() => cancel.current?.focus(), []);
  return (
    <div className="dialog-backdrop" onClick={() => onAnswer(false)}>
      <div
        className="dialog"
        role="alertdialog"
        aria-modal="true"
        aria-label={request.title}
        onClick={(e) => e.stopPropagation()}
        onKeyDown={(e) => {
          if (e.key !== "Escape") return;
          e.stopPropagation();
          onAnswer(false);
        }}
      >
        <p className="eyebrow">{request.title}</p>
        <h2>{request.question}</h2>
        {request.detail ? <p className="muted">{request.detail}</p> : null}
        <div className="dialog-actions">
          <button type="button" ref={cancel} onClick={() => onAnswer(false)}>
            Cancel
          </button>
          <button type="button" className="danger" onClick={() => onAnswer(true)}>
            {request.confirmLabel}
          </button>
        </div>
      </div>
    </div>
  );
}

// `confirm` shows the dialog and answers whether the user confirmed; the caller renders `dialog`.
export function useConfirm(): { confirm: (request: ConfirmRequest) => Promise<boolean>; dialog: ReactNode } {
  const [open, setOpen] = useState<{ request: ConfirmRequest; answer: (confirmed: boolean) => void } | null>(null);
  const confirm = (request: ConfirmRequest) =>
    new Promise<boolean>((resolve) => {
      setOpen((before) => {
        before?.answer(false);
        return { request, answer: resolve };
      });
    });
  const dialog = open ? (
    <ConfirmDialog
      request={open.request}
      onAnswer={(confirmed) => {
        setOpen(null);
        open.answer(confirmed);
      }}
    />
  ) : null;
  return { confirm, dialog };
}
