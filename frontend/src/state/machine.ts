import { ConnectionState } from "./types";
import type { BackendEvent } from "../bridge/bridge";

export type Trigger = "toggle" | BackendEvent;
/** What a transition asks of the back end. */
export type Effect = "start" | "stop" | "none";

/**
 * The page's view of protection. A toggle while running only asks for a stop:
 * the state changes when the back end says so ("stopped").
 */
export function transition(state: ConnectionState, trigger: Trigger): { next: ConnectionState; effect: Effect } {
  switch (trigger) {
    case "toggle":
      return state === ConnectionState.RUNNING
        ? { next: ConnectionState.RUNNING, effect: "stop" }
        : { next: ConnectionState.WAITING, effect: "start" };
    case "started":
      return { next: ConnectionState.RUNNING, effect: "none" };
    case "stopped":
      return { next: ConnectionState.IDLE, effect: "none" };
    case "error":
      return { next: ConnectionState.ERROR, effect: "none" };
  }
}
