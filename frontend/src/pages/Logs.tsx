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
    <DarkPage testId="page-logs" name="رخدادها">
      {/*
        Stays at the top while the sample scrolls. The title keeps its place
        at the right; where both do not fit on one line (a zoomed window) the
        buttons go to a line of their own below it rather than over it.
      */}
      <header
        data-testid="logs-header"
        dir="ltr"
        className="sticky top-0 -mx-4 -mt-4 flex flex-row-reverse flex-wrap items-start justify-between gap-y-2 bg-[#303030] pb-2"
      >
        <PageTitle className="pt-3 pr-14">رخداد ها</PageTitle>
        <div className="mt-4 mr-3 ml-10 flex gap-6 text-white">
          {ACTIONS.map(({ testId, label, line, Glyph }) => (
            <button key={testId} type="button" data-testid={testId} aria-label={label} onClick={() => console.log(line)}>
              <Glyph size={18} />
            </button>
          ))}
        </div>
      </header>
      {/* The sample's messages are English. */}
      <p data-testid="logs-text" lang="en" className="text-xs leading-[30px] text-[#cbcbcb]">
        {LOG_SAMPLE.join(" ")}
      </p>
    </DarkPage>
  );
}
