// An in-memory stand-in for the desktop bridge: records calls, holds a store,
// and lets a test fire back-end events.
import { vi } from "vitest";
import type { BackendEvent, Bridge, FrontService, ResumeRequest } from "../src/bridge/bridge";
import type { ServiceStartReq } from "../src/state/types";

export function fakeBridge(
  options: { failStore?: boolean; failLoad?: boolean; resume?: ResumeRequest | null; failResume?: boolean } = {},
) {
  const stored = new Map<string, string>();
  const listeners = new Map<BackendEvent, Set<() => void>>();
  const front = {
    GetHomePage: vi.fn(async () => null),
    LoadString: vi.fn(async (key: string, fallback: string | null) => {
      if (options.failLoad) throw "load failed";
      return stored.get(key) ?? fallback ?? "";
    }),
    StoreString: vi.fn(async (key: string, value: string) => {
      if (options.failStore) throw "store failed";
      stored.set(key, value);
    }),
    // Start stays open for the whole run, as the back end's does.
    Start: vi.fn((_req: ServiceStartReq) => new Promise<void>(() => {})),
    Stop: vi.fn(async () => {}),
    SetDev: vi.fn(async () => {}),
    Quit: vi.fn(async () => {}),
    ClearStorage: vi.fn(async () => {}),
    ReadLogs: vi.fn(async (_limit: number) => ({ lines: [] as string[], cursor: "", reset: true })),
    FollowLogs: vi.fn(async (_cursor: string, _limit: number) => ({ lines: [] as string[], cursor: "", reset: false })),
    ClearLogs: vi.fn(async () => {}),
    DownloadLogs: vi.fn(async () => ""),
    GetSettings: vi.fn(async () => ({
      ShowNotifications: false,
      StartAtSignIn: false,
      ProtectOnStart: false,
      DebugOutput: false,
    })),
    SetShowNotifications: vi.fn(async (_on: boolean) => {}),
    SetStartAtSignIn: vi.fn(async (on: boolean) => on),
    SetProtectOnStart: vi.fn(async (_on: boolean) => {}),
    TakeResume: vi.fn(async () => {
      if (options.failResume) throw "resume failed";
      return options.resume ?? null;
    }),
  } satisfies FrontService;
  const bridge: Bridge = {
    front,
    on(event, callback) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(callback);
      return () => set.delete(callback);
    },
    hide: vi.fn(),
    openURL: vi.fn(),
  };
  return {
    bridge,
    front,
    /** Can be changed during a test. */
    options,
    stored,
    fire(event: BackendEvent) {
      for (const callback of [...(listeners.get(event) ?? [])]) callback();
    },
    listenerCount: (event: BackendEvent) => listeners.get(event)?.size ?? 0,
  };
}

/** Lets pending promise callbacks run. */
export const settle = () => new Promise<void>((resolve) => setTimeout(resolve, 0));
