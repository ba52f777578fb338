import type { ReactNode } from "react";
import { PageChrome } from "../shell/PageChrome";

/**
 * The frame of the dark pages (DNS check, logs, settings, about): a column at
 * most 500 px wide, centred, on #303030, which fills the whole window however
 * wide it is; the title bar and navigation panel; and the page title tucked in
 * beside the menu button.
 */
export function DarkPage({ testId, title, children }: { testId: string; title?: string; children: ReactNode }) {
  return (
    <div className="min-h-screen w-full bg-[#303030]">
      <div data-testid={testId} className="mx-auto min-h-screen w-full max-w-[500px] bg-[#303030] p-4">
        {title !== undefined && <PageTitle className="-mt-1 mr-10">{title}</PageTitle>}
        {children}
        <PageChrome />
      </div>
    </div>
  );
}

export function PageTitle({ className, children }: { className: string; children: ReactNode }) {
  return (
    <h1 dir="rtl" data-testid="page-title" className={`text-right text-lg text-[#ececec] ${className}`}>
      {children}
    </h1>
  );
}
