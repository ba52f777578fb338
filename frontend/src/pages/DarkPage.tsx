import { PageChrome } from "../shell/PageChrome";

/**
 * The frame of the dark pages (DNS check, logs, settings, about): their
 * background, title bar and navigation panel. Their content is still to come.
 */
export function DarkPage({ testId }: { testId: string }) {
  return (
    <div data-testid={testId} className="relative h-screen w-full overflow-hidden bg-[#303030]">
      <PageChrome />
    </div>
  );
}
