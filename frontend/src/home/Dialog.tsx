// The frame every Home page dialog shares: a veil over the whole window and a
// centred white box with a message and a column of link buttons. It stands
// above everything, the navigation panel included (which it closes), and is
// modal for the keyboard as for the pointer (src/a11y/useModal.ts).
import { useId, useRef, type ReactNode } from "react";
import { useModal } from "../a11y/useModal";
import { bridge } from "../bridge/bridge";

export function Dialog({
  testId,
  message,
  onVeilClick,
  onEscape,
  children,
}: {
  testId: string;
  message: string;
  /** Clicks anywhere, the box and its buttons included, end up here after the button's own action. */
  onVeilClick: () => void;
  /** What Escape does; a dialog that cannot be dismissed has none. */
  onEscape?: () => void;
  children: ReactNode;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const messageId = useId();
  useModal(ref, { onEscape });
  return (
    <div
      ref={ref}
      data-testid={testId}
      className="fixed inset-0 z-50 flex items-center justify-center bg-black/60"
      onClick={onVeilClick}
    >
      <div
        role="dialog"
        aria-modal="true"
        aria-labelledby={messageId}
        tabIndex={-1}
        className="flex w-[350px] flex-col gap-3 rounded-2xl bg-white p-5 shadow-2xl outline-none"
      >
        <p id={messageId} dir="rtl" className="text-center text-[13px] text-rose-500">
          {message}
        </p>
        <div className="flex flex-col gap-2">{children}</div>
      </div>
    </div>
  );
}

/** Opens its link when the remote document gave one; otherwise the click only closes the dialog. */
export function LinkButton({ label, link, className = "" }: { label: string; link: string | undefined; className?: string }) {
  return (
    <button
      type="button"
      className={`rounded-full bg-[#41a88a] px-2 py-3 text-xs font-semibold text-white ${className}`}
      onClick={() => {
        if (link) bridge.openURL(link);
      }}
    >
      {label}
    </button>
  );
}
