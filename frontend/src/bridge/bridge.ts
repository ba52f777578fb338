// Typed access to the desktop layer: the front service's operations, the
// back end's events and the system browser.
import type { LoomviewRuntime, Unsubscribe } from "./runtime";
import type { ServiceStartReq } from "../state/types";
import { IPType, Mode } from "../state/types";

/** Events the back end sends to the page. */
export type BackendEvent = "started" | "stopped" | "error";

/** The Settings page's switches as the back end has them. */
export interface SettingsState {
  ShowNotifications: boolean;
  StartAtSignIn: boolean;
  ProtectOnStart: boolean;
  /** The program logs at debug level: started with --dev, or switched on in this run. */
  DebugOutput: boolean;
}

/** What protection resumes with at the program's start. */
export type ResumeRequest = Pick<ServiceStartReq, "IpMode" | "TavrinMode">;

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
  /** Each switch off that the back end did not answer for. */
  GetSettings(): Promise<SettingsState>;
  SetShowNotifications(on: boolean): Promise<void>;
  /** Whether the sign-in entry is there afterwards. */
  SetStartAtSignIn(on: boolean): Promise<boolean>;
  SetProtectOnStart(on: boolean): Promise<void>;
  /** Once per program start: the mode and IP type to turn protection on with, or null. */
  TakeResume(): Promise<ResumeRequest | null>;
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
    GetSettings: async () => {
      const value = await call("GetSettings");
      const got = typeof value === "object" && value !== null ? (value as Record<string, unknown>) : {};
      const on = (key: keyof SettingsState) => got[key] === true;
      return {
        ShowNotifications: on("ShowNotifications"),
        StartAtSignIn: on("StartAtSignIn"),
        ProtectOnStart: on("ProtectOnStart"),
        DebugOutput: on("DebugOutput"),
      };
    },
    SetShowNotifications: (on) => done("SetShowNotifications", on),
    SetStartAtSignIn: async (on) => (await call("SetStartAtSignIn", on)) === true,
    SetProtectOnStart: (on) => done("SetProtectOnStart", on),
    TakeResume: async () => {
      const value = await call("TakeResume");
      if (typeof value !== "object" || value === null) return null;
      const { IpMode, TavrinMode } = value as Record<string, unknown>;
      const ipModes: unknown[] = Object.values(IPType);
      const modes: unknown[] = Object.values(Mode);
      if (!ipModes.includes(IpMode) || !modes.includes(TavrinMode)) return null;
      return { IpMode, TavrinMode } as ResumeRequest;
    },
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
