import { createContext, useContext, useSyncExternalStore, type ReactNode } from "react";
import type { AppState, AppStore } from "./appStore";

const AppContext = createContext<AppStore | null>(null);

export function AppProvider({ store, children }: { store: AppStore; children: ReactNode }) {
  return <AppContext.Provider value={store}>{children}</AppContext.Provider>;
}

export type AppApi = AppState & Omit<AppStore, "getState" | "subscribe" | "resumeProtection">;

/** The shared state and its operations, for any component under AppProvider. */
export function useApp(): AppApi {
  const store = useContext(AppContext);
  if (!store) throw new Error("useApp outside AppProvider");
  const state = useSyncExternalStore(store.subscribe, store.getState);
  return {
    ...state,
    changeMode: store.changeMode,
    changeIPType: store.changeIPType,
    changeLinkUpdater: store.changeLinkUpdater,
    toggleIsRunning: store.toggleIsRunning,
  };
}
