import type { ComponentType } from "react";
import { RefreshGlyph, TrashGlyph, UpDownGlyph } from "../shell/icons";
import { DarkPage, PageTitle } from "./DarkPage";
import { LOG_SAMPLE } from "./logSample";

const ACTIONS: { testId: string; label: string; line: string; Glyph: ComponentType<{ size?: number }> }[] = [
  { testId: "logs-refresh", label: "تازه کردن رخدادها", line: "refresh logs", Glyph: RefreshGlyph },
  { testId: "logs-clear", label: "پاک کردن رخدادها", line: "clear logs", Glyph: TrashGlyph },
  { testId: "logs-download", label: "دریافت رخدادها", line: "download logs", Glyph: UpDownGlyph },
];

/** A fixed sample of log entries under a header whose three buttons only write to the console. */
export function Logs() {
  return (
    <DarkPage testId="page-logs">
      <header data-testid="logs-header" className="fixed inset-x-0 top-0 bg-[#303030] pb-4">
        <PageTitle className="pt-3 pr-14">رخداد ها</PageTitle>
      </header>
      {/*
        Part of the header, but stacked over the title bar's strip (and under
        the panel's veil) so that clicks reach them; clear of the hide button
        at the strip's left end.
      */}
      <div dir="ltr" className="fixed top-4 left-10 z-[15] flex gap-6 text-white">
        {ACTIONS.map(({ testId, label, line, Glyph }) => (
          <button key={testId} type="button" data-testid={testId} aria-label={label} onClick={() => console.log(line)}>
            <Glyph size={18} />
          </button>
        ))}
      </div>
      {/* The sample's messages are English. */}
      <p data-testid="logs-text" lang="en" className="mt-8 text-xs leading-[30px] text-[#cbcbcb]">
        {LOG_SAMPLE.join(" ")}
      </p>
    </DarkPage>
  );
}
