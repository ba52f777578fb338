// The frame every Home page dialog shares: a veil over the whole window and a
// centred white box with a message and a column of link buttons.
import type { ReactNode } from "react";
import { bridge } from "../bridge/bridge";

export function Dialog({
  testId,
  message,
  onVeilClick,
  children,
}: {
  testId: string;
  message: string;
  /** Clicks anywhere, the box and its buttons included, end up here after the button's own action. */
  onVeilClick: () => void;
  children: ReactNode;
}) {
  return (
    <div
      data-testid={testId}
      role="dialog"
      className="fixed inset-0 z-30 flex items-center justify-center bg-black/60"
      onClick={onVeilClick}
    >
      <div className="flex w-[350px] flex-col gap-3 rounded-2xl bg-white p-5 shadow-2xl">
        <p dir="rtl" className="text-center text-[13px] text-rose-500">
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
