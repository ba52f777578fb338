import { describe, expect, it } from "vitest";
import { transition, type Trigger } from "../src/state/machine";
import { ConnectionState } from "../src/state/types";

const { RUNNING, WAITING, ERROR, IDLE } = ConnectionState;

describe("connection state machine", () => {
  it.each([
    [IDLE, "toggle", WAITING, "start"],
    [ERROR, "toggle", WAITING, "start"],
    [WAITING, "toggle", WAITING, "start"],
    [RUNNING, "toggle", RUNNING, "stop"],
    ...[RUNNING, WAITING, ERROR, IDLE].flatMap((from) => [
      [from, "started", RUNNING, "none"],
      [from, "stopped", IDLE, "none"],
      [from, "error", ERROR, "none"],
    ]),
  ] as [ConnectionState, Trigger, ConnectionState, string][])("%i on %s -> %i (%s)", (from, trigger, next, effect) => {
    expect(transition(from, trigger)).toEqual({ next, effect });
  });
});
