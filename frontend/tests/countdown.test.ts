import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Countdown, countdownBudget, formatCountdown } from "../src/home/countdown";
import { ConnectionState, IPType } from "../src/state/types";

const { RUNNING, WAITING, IDLE, ERROR } = ConnectionState;
const { STATIC_IP_TYPE, DYNAMIC_IP_TYPE } = IPType;

describe("countdown budget and format", () => {
  it.each([
    ["FREE_MODE", DYNAMIC_IP_TYPE, 15, "۰:۱۵"],
    ["FREE_MODE", STATIC_IP_TYPE, 15, "۰:۱۵"],
    ["PRO_MODE", DYNAMIC_IP_TYPE, 90, "۱:۳۰"],
    ["PRO_MODE", STATIC_IP_TYPE, 15, "۰:۱۵"],
  ] as const)("%s with IP type %i: %i s, shown as %s", (mode, ip, seconds, shown) => {
    expect(countdownBudget(mode, ip)).toBe(seconds);
    expect(formatCountdown(seconds)).toBe(shown);
  });

  it.each([
    [0, "۰:۰۰"],
    [5, "۰:۰۵"],
    [60, "۱:۰۰"],
    [61, "۱:۰۱"],
  ])("%i s shows as %s", (seconds, shown) => expect(formatCountdown(seconds)).toBe(shown));
});

describe("countdown", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const make = () => {
    const expire = vi.fn();
    const countdown = new Countdown(() => {}, expire);
    return { countdown, expire };
  };

  it("rests at the budget outside WAITING", () => {
    const { countdown, expire } = make();
    for (const state of [IDLE, ERROR, RUNNING]) {
      countdown.update(state, "PRO_MODE", DYNAMIC_IP_TYPE);
      vi.advanceTimersByTime(5000);
      expect(countdown.seconds).toBe(90);
    }
    expect(expire).not.toHaveBeenCalled();
  });

  it("counts down from 5 when the page opens while waiting", () => {
    const { countdown } = make();
    countdown.update(WAITING, "FREE_MODE", DYNAMIC_IP_TYPE);
    expect(countdown.seconds).toBe(5);
    vi.advanceTimersByTime(2000);
    expect(countdown.seconds).toBe(3);
  });

  it("repeats the start every second once at 0:00, staying there", () => {
    const { countdown, expire } = make();
    countdown.update(IDLE, "FREE_MODE", DYNAMIC_IP_TYPE);
    countdown.update(WAITING, "FREE_MODE", DYNAMIC_IP_TYPE);
    vi.advanceTimersByTime(15_000);
    expect(countdown.seconds).toBe(0);
    expect(expire).not.toHaveBeenCalled();
    vi.advanceTimersByTime(3000);
    expect(expire).toHaveBeenCalledTimes(3);
    expect(countdown.seconds).toBe(0);
  });

  it("neither resets nor stops when the IP type changes while waiting", () => {
    const { countdown } = make();
    countdown.update(IDLE, "PRO_MODE", DYNAMIC_IP_TYPE);
    countdown.update(WAITING, "PRO_MODE", DYNAMIC_IP_TYPE);
    vi.advanceTimersByTime(10_000);
    countdown.update(WAITING, "PRO_MODE", STATIC_IP_TYPE);
    expect(countdown.seconds).toBe(80);
    vi.advanceTimersByTime(1000);
    expect(countdown.seconds).toBe(79);
  });

  it("goes back to the budget when waiting ends, and stops ticking", () => {
    const onChange = vi.fn();
    const countdown = new Countdown(onChange, () => {});
    countdown.update(WAITING, "FREE_MODE", DYNAMIC_IP_TYPE);
    vi.advanceTimersByTime(2000);
    countdown.update(RUNNING, "FREE_MODE", DYNAMIC_IP_TYPE);
    expect(countdown.seconds).toBe(15);
    vi.advanceTimersByTime(5000);
    expect(onChange.mock.calls.map(([s]) => s)).toEqual([4, 3, 15]);
  });

  it("stops ticking when stopped (the page closed)", () => {
    const { countdown, expire } = make();
    countdown.update(WAITING, "FREE_MODE", DYNAMIC_IP_TYPE);
    countdown.stop();
    vi.advanceTimersByTime(60_000);
    expect(countdown.seconds).toBe(5);
    expect(expire).not.toHaveBeenCalled();
  });
});
