// Typed access to the desktop layer: the front service's operations, the
// back end's events and the system browser. The names and types come from the
// page's API (api.json, generated into api.gen.ts).
import type { LoomviewRuntime, Unsubscribe } from "./runtime";
import { SERVICE, type BackendEvent, type FrontService, type Operation, type PageEvent } from "./api.gen";
import { toDownloadedPath, toLogsView } from "../logs/logsView";
import { toResumeRequest, toSettingsState } from "./settings";

export type { BackendEvent, FrontService } from "./api.gen";
export type { ResumeRequest, SettingsState } from "./settings";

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
  const call = async <K extends Operation>(operation: K, ...args: Parameters<FrontService[K]>): Promise<unknown> => {
    const runtime = getRuntime();
    if (!runtime) throw NO_RUNTIME;
    return runtime.call(`${SERVICE}.${operation}`, ...args);
  };
  const done = async <K extends Operation>(operation: K, ...args: Parameters<FrontService[K]>): Promise<void> => {
    await call(operation, ...args);
  };
  const emit = (event: PageEvent, data: unknown) => getRuntime()?.events.emit(event, data);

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
    GetSettings: async () => toSettingsState(await call("GetSettings")),
    SetShowNotifications: (on) => done("SetShowNotifications", on),
    SetStartAtSignIn: async (on) => (await call("SetStartAtSignIn", on)) === true,
    SetProtectOnStart: (on) => done("SetProtectOnStart", on),
    TakeResume: async () => toResumeRequest(await call("TakeResume")),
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
      emit("hide", {});
    },
    openURL(url) {
      getRuntime()?.openURL(url);
    },
  };
}

/** The bridge of the running page. */
export const bridge: Bridge = createBridge(() => (typeof window === "undefined" ? undefined : window.loomview));
