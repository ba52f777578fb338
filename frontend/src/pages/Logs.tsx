import { memo, useCallback, useEffect, useLayoutEffect, useRef, useState, type ComponentType } from "react";
import { bridge } from "../bridge/bridge";
import { formatLine } from "../logs/logRecord";
import { nextLines, type LogsView, type ShownLine } from "../logs/logsView";
import { DEFAULT_RECORD_LIMIT, loadRecordLimit } from "../logs/recordLimit";
import { RefreshGlyph, TrashGlyph, UpDownGlyph } from "../shell/icons";
import { DarkPage, PageTitle } from "./DarkPage";

/** How often an open page looks for new records: a stat of the log file, nothing when none came. */
export const FOLLOW_INTERVAL_MS = 1000;
// Within this of the bottom the view keeps following new records.
const BOTTOM_SLACK_PX = 40;

type Action = "refresh" | "clear" | "download";

const ACTIONS: { action: Action; testId: string; label: string; Glyph: ComponentType<{ size?: number }> }[] = [
  { action: "refresh", testId: "logs-refresh", label: "تازه کردن رخدادها", Glyph: RefreshGlyph },
  { action: "clear", testId: "logs-clear", label: "پاک کردن رخدادها", Glyph: TrashGlyph },
  { action: "download", testId: "logs-download", label: "دریافت رخدادها", Glyph: UpDownGlyph },
];

type Download = { state: "saving" } | { state: "saved"; path: string } | { state: "failed" };

const LogLine = memo(function LogLine({ text }: { text: string }) {
  return (
    <p data-testid="log-line" className="[overflow-wrap:anywhere]">
      {formatLine(text)}
    </p>
  );
});

const atBottom = () =>
  window.innerHeight + window.scrollY >= document.documentElement.scrollHeight - BOTTOM_SLACK_PX;

/**
 * The program's own log, newest records at the bottom, following new ones
 * while the page is open. Refresh reads again; clear empties the view (the
 * back end remembers it until the program ends; the files stay); download
 * saves a copy of the files in the Downloads folder.
 */
export function Logs() {
  const [lines, setLines] = useState<ShownLine[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [download, setDownload] = useState<Download | null>(null);
  // What the reads share, outside React's state: the cursor changes with every look.
  const feed = useRef({ cursor: "", limit: DEFAULT_RECORD_LIMIT, generation: 0, nextId: 1, open: true });
  // Whether the next drawing scrolls to the bottom.
  const stick = useRef(true);

  const nextId = useCallback(() => feed.current.nextId++, []);

  /** Shows a look's answer, unless a refresh or a clear came after it was asked. */
  const apply = useCallback(
    (generation: number, view: LogsView) => {
      const f = feed.current;
      if (!f.open || generation !== f.generation) return;
      f.cursor = view.cursor;
      stick.current = view.reset || atBottom();
      setLines((shown) => nextLines(shown, view, f.limit, nextId));
    },
    [nextId],
  );

  const reload = useCallback(async () => {
    const f = feed.current;
    const generation = ++f.generation;
    try {
      const view = await bridge.front.ReadLogs(f.limit);
      apply(generation, { ...view, reset: true });
    } catch (error) {
      console.error("ReadLogs failed:", error);
    }
    if (f.open) setLoaded(true);
  }, [apply]);

  useEffect(() => {
    const f = feed.current;
    f.open = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let started = false;
    let busy = false;
    // The next look in a second; no timer at all while the window is hidden.
    const wait = () => {
      clearTimeout(timer);
      timer = undefined;
      if (f.open && started && !busy && !document.hidden) timer = setTimeout(look, FOLLOW_INTERVAL_MS);
    };
    const look = async () => {
      timer = undefined;
      if (busy) return;
      busy = true;
      const generation = f.generation;
      try {
        apply(generation, await bridge.front.FollowLogs(f.cursor, f.limit));
      } catch {
        // The next look tries again; what is shown stays.
      }
      busy = false;
      wait();
    };
    // Shown again: a look at once, for what came meanwhile.
    const onVisibility = () => {
      if (!started) return;
      if (document.hidden || timer !== undefined || busy) wait();
      else void look();
    };
    document.addEventListener("visibilitychange", onVisibility);
    void (async () => {
      f.limit = await loadRecordLimit(bridge.front);
      if (!f.open) return;
      await reload();
      started = true;
      wait();
    })();
    return () => {
      f.open = false;
      clearTimeout(timer);
      document.removeEventListener("visibilitychange", onVisibility);
    };
  }, [apply, reload]);

  // Newest at the bottom: opened, refreshed, or followed from the bottom.
  useLayoutEffect(() => {
    if (stick.current) window.scrollTo(0, document.documentElement.scrollHeight);
  }, [lines]);

  const onAction = async (action: Action) => {
    console.log(`${action} logs`);
    const f = feed.current;
    if (action === "refresh") {
      await reload();
    } else if (action === "clear") {
      // Whatever a look under way brings is from before the clear.
      f.generation++;
      setLines([]);
      try {
        await bridge.front.ClearLogs();
      } catch (error) {
        console.error("ClearLogs failed:", error);
      }
      await reload();
    } else {
      setDownload({ state: "saving" });
      let path = "";
      try {
        path = await bridge.front.DownloadLogs();
      } catch (error) {
        console.error("DownloadLogs failed:", error);
      }
      if (f.open) setDownload(path ? { state: "saved", path } : { state: "failed" });
    }
  };

  return (
    <DarkPage testId="page-logs" name="رخدادها">
      {/*
        Stays at the top while the records scroll. The title keeps its place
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
          {ACTIONS.map(({ action, testId, label, Glyph }) => (
            <button
              key={testId}
              type="button"
              data-testid={testId}
              aria-label={label}
              disabled={action === "download" && download?.state === "saving"}
              onClick={() => void onAction(action)}
            >
              <Glyph size={18} />
            </button>
          ))}
        </div>
        <p data-testid="logs-download-status" role="status" dir="rtl" className="w-full px-4 text-right text-xs text-[#cbcbcb]">
          {download?.state === "saved" && (
            <>
              رخدادها در این پرونده ذخیره شد:{" "}
              <bdi dir="ltr" className="[overflow-wrap:anywhere]">
                {download.path}
              </bdi>
            </>
          )}
          {download?.state === "failed" && "ذخیره رخدادها ممکن نشد"}
        </p>
      </header>
      {/* The records' messages are English. */}
      <div data-testid="logs-text" lang="en" className="text-xs leading-[30px] text-[#cbcbcb]">
        {lines.map((line) => (
          <LogLine key={line.id} text={line.text} />
        ))}
        {loaded && lines.length === 0 && (
          <p data-testid="logs-empty" lang="fa" dir="rtl" className="text-right">
            رخدادی برای نمایش نیست
          </p>
        )}
      </div>
    </DarkPage>
  );
}
