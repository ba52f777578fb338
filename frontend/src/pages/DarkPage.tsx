import type { ReactNode } from "react";
import { PageChrome } from "../shell/PageChrome";
import { usePageTitle } from "../shell/usePageTitle";

/**
 * The frame of the dark pages (DNS check, logs, settings, about): a column at
 * most 500 px wide, centred, on #303030, which fills the whole window however
 * wide it is; the title bar and navigation panel; and the page title tucked in
 * beside the menu button.
 */
export function DarkPage({
  testId,
  name,
  title,
  children,
}: {
  testId: string;
  /** The page's name in the document's title. */
  name: string;
  /** The heading drawn by the frame; a page that draws its own passes none. */
  title?: string;
  children: ReactNode;
}) {
  usePageTitle(name);
  return (
    <div className="min-h-screen w-full bg-[#303030]">
      <div data-testid={testId} className="mx-auto min-h-screen w-full max-w-[500px] bg-[#303030] p-4">
        <main>
          {title !== undefined && <PageTitle className="-mt-1 mr-10">{title}</PageTitle>}
          {children}
        </main>
        <PageChrome />
      </div>
    </div>
  );
}

export function PageTitle({ className, children }: { className: string; children: ReactNode }) {
  return (
    <h1 dir="rtl" tabIndex={-1} data-testid="page-title" className={`text-right text-lg text-[#ececec] outline-none ${className}`}>
      {children}
    </h1>
  );
}
