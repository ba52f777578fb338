// The application state shared by every page, and its operations.
import type { Bridge } from "../bridge/bridge";
import { transition, type Trigger } from "./machine";
import { ConnectionState, IPType, Mode, type ModeName, type ServiceStartReq } from "./types";

export const UPDATE_LINK_KEY = "UpdateLink";

export interface AppState {
  mode: ModeName;
  IP_Type: IPType;
  linkUpdater: string;
  connectingState: ConnectionState;
}

export interface AppStore {
  getState(): AppState;
  subscribe(listener: () => void): () => void;
  changeMode(mode: ModeName): Promise<void>;
  changeIPType(type: IPType): void;
  changeLinkUpdater(link: string): Promise<void>;
  toggleIsRunning(): void;
  /**
   * Turns protection back on as it was when the program last ended, if the
   * back end says so (once per program start): the mode and IP type it names,
   * the stored link, then the toggle's own start.
   */
  resumeProtection(): Promise<void>;
}

export const initialAppState: AppState = {
  mode: "FREE_MODE",
  IP_Type: IPType.DYNAMIC_IP_TYPE,
  linkUpdater: "",
  connectingState: ConnectionState.IDLE,
};

/**
 * Creates the one store of the page. It subscribes to the back end's events
 * here, once, and keeps the subscriptions for the page's whole life.
 */
export function createAppStore(bridge: Bridge, log: Pick<Console, "error"> = console): AppStore {
  let state = initialAppState;
  const listeners = new Set<() => void>();

  const set = (patch: Partial<AppState>) => {
    const next = { ...state, ...patch };
    if ((Object.keys(patch) as (keyof AppState)[]).every((key) => next[key] === state[key])) return;
    state = next;
    for (const listener of [...listeners]) listener();
  };

  const apply = (trigger: Trigger) => {
    const { next, effect } = transition(state.connectingState, trigger);
    set({ connectingState: next });
    // Neither call is awaited: the outcome of a start or stop arrives as an event.
    if (effect === "start") {
      const req: ServiceStartReq = {
        IpMode: state.IP_Type,
        TavrinMode: Mode[state.mode],
        UpdateLink: state.linkUpdater,
      };
      bridge.front.Start(req).catch((error: unknown) => log.error("start failed:", error));
    } else if (effect === "stop") {
      bridge.front.Stop().catch((error: unknown) => log.error("stop failed:", error));
    }
  };

  for (const event of ["started", "stopped", "error"] as const) bridge.on(event, () => apply(event));

  const storeLink = async (link: string) => {
    try {
      await bridge.front.StoreString(UPDATE_LINK_KEY, link);
    } catch (error) {
      log.error("storing the update link failed:", error);
      return;
    }
    set({ linkUpdater: link });
  };

  // One StoreString at a time. A text asked for while one is under way waits,
  // and a newer text replaces a waiting one: the store ends with the last text
  // and never gets an older text after a newer one. The promise settles once
  // no save is left (a failed one included).
  let saving: Promise<void> | null = null;
  let waiting: { link: string } | null = null;
  let requests = 0;
  const changeLinkUpdater = (link: string): Promise<void> => {
    requests += 1;
    waiting = { link };
    saving ??= (async () => {
      while (waiting) {
        const { link: next } = waiting;
        waiting = null;
        await storeLink(next);
      }
      saving = null;
    })();
    return saving;
  };

  const changeMode = async (mode: ModeName) => {
    if (mode === "PRO_MODE") {
      // Read once the saves under way have landed, so the last text typed is what comes back.
      await saving;
      const before = requests;
      let stored: string;
      try {
        stored = await bridge.front.LoadString(UPDATE_LINK_KEY, "");
      } catch (error) {
        log.error("loading the update link failed:", error);
        return;
      }
      // Stores the same text again and shows it in the link field, unless
      // a text typed meanwhile (newer than the loaded one) is being saved.
      if (requests === before) void changeLinkUpdater(stored);
    }
    set({ mode });
  };

  return {
    getState: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    changeMode,
    changeIPType(type) {
      set({ IP_Type: type });
    },
    changeLinkUpdater,
    toggleIsRunning() {
      apply("toggle");
    },
    async resumeProtection() {
      let resume;
      try {
        resume = await bridge.front.TakeResume();
      } catch (error) {
        log.error("asking for the resume failed:", error);
        return;
      }
      // The user may have clicked meanwhile: their choice stands.
      if (!resume || state.connectingState !== ConnectionState.IDLE) return;
      await changeMode(resume.TavrinMode === Mode.PRO_MODE ? "PRO_MODE" : "FREE_MODE");
      set({ IP_Type: resume.IpMode });
      if (state.connectingState === ConnectionState.IDLE) apply("toggle");
    },
  };
}
