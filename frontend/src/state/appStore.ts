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

  const changeLinkUpdater = async (link: string) => {
    try {
      await bridge.front.StoreString(UPDATE_LINK_KEY, link);
    } catch (error) {
      log.error("storing the update link failed:", error);
      return;
    }
    set({ linkUpdater: link });
  };

  return {
    getState: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    async changeMode(mode) {
      if (mode === "PRO_MODE") {
        let stored: string;
        try {
          stored = await bridge.front.LoadString(UPDATE_LINK_KEY, "");
        } catch (error) {
          log.error("loading the update link failed:", error);
          return;
        }
        // Stores the same text again and shows it in the link field.
        void changeLinkUpdater(stored);
      }
      set({ mode });
    },
    changeIPType(type) {
      set({ IP_Type: type });
    },
    changeLinkUpdater,
    toggleIsRunning() {
      apply("toggle");
    },
  };
}
