// Typed access to the desktop layer: the front service's operations, the
// back end's events and the system browser.
import type { LoomviewRuntime, Unsubscribe } from "./runtime";
import { toDownloadedPath, toLogsView, type LogsView } from "../logs/logsView";
import type { ServiceStartReq } from "../state/types";

/** Events the back end sends to the page. */
export type BackendEvent = "started" | "stopped" | "error";

export interface FrontService {
  /** The remote configuration record, or null when the back end has none. */
  GetHomePage(): Promise<unknown>;
  LoadString(key: string, fallback: string | null): Promise<string>;
  StoreString(key: string, value: string): Promise<void>;
  /** Stays open for the whole run on the back end. */
  Start(req: ServiceStartReq): Promise<void>;
  Stop(): Promise<void>;
  SetDev(on: boolean): Promise<void>;
  Quit(): Promise<void>;
  ClearStorage(): Promise<void>;
  /** The newest `limit` records of the program's log (1 to 100 000). */
  ReadLogs(limit: number): Promise<LogsView>;
  /** The records written after the cursor, at most the newest `limit`. */
  FollowLogs(cursor: string, limit: number): Promise<LogsView>;
  /** Until the program ends, only records written after this are read. */
  ClearLogs(): Promise<void>;
  /** Copies the log files into the Downloads folder: the copy's path, "" when that failed. */
  DownloadLogs(): Promise<string>;
}

export interface Bridge {
  front: FrontService;
  on(event: BackendEvent, callback: () => void): Unsubscribe;
  /** Asks the back end to hide the window. */
  hide(): void;
  /** Hands a link to the system's default browser; the page never navigates away. */
  openURL(url: string): void;
}

const NO_RUNTIME = "desktop runtime not available";

/**
 * Builds the bridge over a runtime looked up at each use, so that the page
 * works (without a back end) even where the runtime was never injected.
 */
export function createBridge(getRuntime: () => LoomviewRuntime | undefined): Bridge {
  const call = async (operation: string, ...args: unknown[]): Promise<unknown> => {
    const runtime = getRuntime();
    if (!runtime) throw NO_RUNTIME;
    return runtime.call(`FrontService.${operation}`, ...args);
  };
  const done = async (operation: string, ...args: unknown[]): Promise<void> => {
    await call(operation, ...args);
  };

  const front: FrontService = {
    GetHomePage: () => call("GetHomePage"),
    LoadString: async (key, fallback) => {
      const value = await call("LoadString", key, fallback);
      return typeof value === "string" ? value : "";
    },
    StoreString: (key, value) => done("StoreString", key, value),
    Start: (req) => done("Start", req),
    Stop: () => done("Stop"),
    SetDev: (on) => done("SetDev", on),
    Quit: () => done("Quit"),
    ClearStorage: () => done("ClearStorage"),
    ReadLogs: async (limit) => toLogsView(await call("ReadLogs", limit)),
    FollowLogs: async (cursor, limit) => toLogsView(await call("FollowLogs", cursor, limit)),
    ClearLogs: () => done("ClearLogs"),
    DownloadLogs: async () => toDownloadedPath(await call("DownloadLogs")),
  };

  return {
    front,
    on(event, callback) {
      const runtime = getRuntime();
      if (!runtime) return () => {};
      // Each registration gets its own unsubscribe; events.off would drop every listener of the name.
      return runtime.events.on(event, () => callback());
    },
    hide() {
      getRuntime()?.events.emit("hide", {});
    },
    openURL(url) {
      getRuntime()?.openURL(url);
    },
  };
}

/** The bridge of the running page. */
export const bridge: Bridge = createBridge(() => (typeof window === "undefined" ? undefined : window.loomview));
