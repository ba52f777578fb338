import { useEffect, useRef, useState, type RefObject } from "react";
import { bridge } from "../bridge/bridge";
import { toRemoteConfig, type RemoteConfig } from "../bridge/remoteConfig";
import { CHECK_HOST, UI_VERSION } from "../config";
import { PageChrome } from "../shell/PageChrome";
import { usePageTitle } from "../shell/usePageTitle";
import { useApp } from "../state/AppProvider";
import { ConnectionState, type ErrorMode } from "../state/types";
import { COUNTDOWN_START, Countdown } from "./countdown";
import { ChargeModal, FailModal, Modal, UpdateModal } from "./dialogs";
import { Banner, MainLogo, Status, StatusDescription, StatusToggle } from "./parts";
import { PROBE_PERIOD_MS, runProbe } from "./probe";
import { columnLayout, factorFor, TITLE_BAR_HEIGHT } from "./scale";
import { ToggleMenu } from "./ToggleMenu";
import { updateModeFor, type UpdateMode } from "./version";
import bgOn from "../assets/bgOn.png";
import bgOff from "../assets/bgOff.png";

type OpenDialog = "none" | "modal" | "fail" | "charge";

interface Layout {
  factor: number;
  width: number;
  inset: number;
  /** The column's least height, in its own pixels: the room below the title bar. */
  minHeight: number;
  /** The drawn column's height: what the scroll area holds. */
  drawnHeight: number;
}

function layoutFor(view: HTMLElement | null, content: HTMLElement | null): Layout {
  const last = content?.lastElementChild as HTMLElement | null | undefined;
  // The content's bottom edge, in the column's own (unscaled) pixels.
  const bottom = last ? last.offsetTop + last.offsetHeight : 0;
  const factor = factorFor(window.innerHeight, bottom);
  const { width, inset } = columnLayout(view?.clientWidth ?? window.innerWidth, factor);
  const minHeight = window.innerHeight - TITLE_BAR_HEIGHT;
  const height = Math.max(minHeight, content?.offsetHeight ?? 0);
  return { factor, width, inset, minHeight, drawnHeight: height * factor };
}

/** The column's layout (see factorFor), following the window's size and the content's own height. */
function useLayout(view: RefObject<HTMLElement | null>, column: RefObject<HTMLElement | null>): Layout {
  const [layout, setLayout] = useState(() => layoutFor(null, null));
  useEffect(() => {
    const content = column.current;
    const update = () =>
      setLayout((was) => {
        const next = layoutFor(view.current, content);
        return (Object.keys(next) as (keyof Layout)[]).every((key) => Math.abs(next[key] - was[key]) < 0.01) ? was : next;
      });
    window.addEventListener("resize", update);
    // The card opening and closing, the description coming and going, a scroll bar.
    const observer = new ResizeObserver(update);
    for (const child of content?.children ?? []) observer.observe(child);
    if (content) observer.observe(content);
    if (view.current) observer.observe(view.current);
    // The window may have changed between the first render and now.
    update();
    return () => {
      window.removeEventListener("resize", update);
      observer.disconnect();
    };
  }, [view, column]);
  return layout;
}

export function Home() {
  const app = useApp();
  usePageTitle("خانه");
  const { connectingState, mode, IP_Type, toggleIsRunning } = app;
  const view = useRef<HTMLElement>(null);
  const column = useRef<HTMLDivElement>(null);
  const layout = useLayout(view, column);

  const [homepageData, setHomepageData] = useState<RemoteConfig | null>(null);
  const [dialog, setDialog] = useState<OpenDialog>("none");
  const [updateMode, setUpdateMode] = useState<UpdateMode>("Optional");
  const [isUpdateAvailable, setUpdateAvailable] = useState(false);
  const [isCompact, setCompact] = useState(true);
  const [errorMode, setErrorMode] = useState<ErrorMode>("");

  // Timers call back into the latest render's values through these.
  const latest = useRef({ app, errorMode });
  latest.current = { app, errorMode };

  // Remote configuration and the update check, each time the page opens.
  useEffect(() => {
    let open = true;
    bridge.front
      .GetHomePage()
      .then((raw) => {
        if (!open) return;
        const data = toRemoteConfig(raw);
        if (!data) {
          setDialog("modal");
          return;
        }
        setHomepageData(data);
        const due = updateModeFor(data, UI_VERSION);
        if (due) {
          setUpdateMode(due);
          setUpdateAvailable(true);
        }
      })
      .catch((error: unknown) => console.error("loading the home page data failed:", error));
    return () => {
      open = false;
    };
  }, []);

  // The status pill's countdown.
  const [timer, setTimer] = useState(COUNTDOWN_START);
  const countdown = useRef<Countdown | null>(null);
  if (!countdown.current) countdown.current = new Countdown(setTimer, () => latest.current.app.toggleIsRunning());
  useEffect(() => {
    const c = countdown.current!;
    c.update(connectingState, mode, IP_Type);
    return () => c.stop();
  }, [connectingState, mode, IP_Type]);

  // The connectivity probe, restarted by each start or stop click.
  const probeTimer = useRef<ReturnType<typeof setInterval> | undefined>(undefined);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      clearInterval(probeTimer.current);
    };
  }, []);

  const onProbeResult = (next: ErrorMode) => {
    if (!mounted.current) return;
    const before = latest.current.errorMode;
    latest.current.errorMode = next;
    setErrorMode(next);
    // Tell the user once each time a running protection turns from healthy to failing.
    if (before === "" && next !== "" && latest.current.app.connectingState === ConnectionState.RUNNING) {
      setDialog(next === "Fail" ? "fail" : "charge");
    }
  };

  const onToggle = () => {
    if (connectingState === ConnectionState.WAITING) {
      toggleIsRunning();
      return;
    }
    toggleIsRunning();
    clearInterval(probeTimer.current);
    // The kind of a failure is judged by the settings of the run this click started.
    const settings = { mode, ipType: IP_Type };
    probeTimer.current = setInterval(() => {
      void runProbe({ origin: `https://${CHECK_HOST}`, ...settings }).then(onProbeResult);
    }, PROBE_PERIOD_MS);
  };

  const running = connectingState === ConnectionState.RUNNING;
  const close = () => setDialog("none");

  return (
    <div
      data-testid="home"
      className="relative h-screen w-full overflow-hidden bg-cover bg-bottom"
      style={{ backgroundImage: `url(${running ? bgOn : bgOff})` }}
    >
      {/*
        The content scrolls below the title bar, never under it; drawn at
        `factor`, shrinking towards its top centre, in a frame as tall as the
        drawn column, so that the scroll ends where the content does.
      */}
      <main
        ref={view}
        data-testid="home-scroll"
        className="absolute inset-x-0 bottom-0 overflow-x-hidden overflow-y-auto"
        style={{ top: TITLE_BAR_HEIGHT }}
      >
        <div className="flex items-start justify-center" style={{ height: layout.drawnHeight }}>
          <div
            ref={column}
            data-testid="home-column"
            className="relative flex shrink-0 flex-col justify-between pb-10"
            style={{
              width: layout.width,
              minHeight: layout.minHeight,
              paddingInline: layout.inset,
              transform: `scale(${layout.factor})`,
              transformOrigin: "top center",
            }}
          >
            <ToggleMenu data={homepageData} compact={isCompact} setCompact={setCompact} />
            <div className="mt-3 flex flex-col items-center">
              <MainLogo />
              <StatusDescription />
              <Status timer={timer} />
              <StatusToggle errorMode={errorMode} onClick={onToggle} />
              <Banner data={homepageData} />
            </div>
          </div>
        </div>
      </main>

      {/* The running picture is light where the title bar lies. */}
      <PageChrome onLight={running} />

      {dialog === "modal" && <Modal data={homepageData} onClose={close} />}
      {dialog === "fail" && <FailModal data={homepageData} onClose={close} />}
      {dialog === "charge" && <ChargeModal data={homepageData} onClose={close} />}
      {isUpdateAvailable && (
        <UpdateModal data={homepageData} mode={updateMode} onClose={() => setUpdateAvailable(false)} />
      )}
    </div>
  );
}
