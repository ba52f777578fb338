import { toPersianDigits } from "../digits";
import { ConnectionState, IPType, type ModeName } from "../state/types";

/** Where the count starts when the page opens while a start is already pending. */
export const COUNTDOWN_START = 5;

/** Seconds to wait for "started" before the start request is sent again. */
export function countdownBudget(mode: ModeName, ipType: IPType): number {
  // A paid run with a dynamic IP registers the IP first, which takes longer.
  return mode === "PRO_MODE" && ipType === IPType.DYNAMIC_IP_TYPE ? 90 : 15;
}

/** Minutes, a colon and two digits of seconds, in Persian digits like the rest of the page. */
export function formatCountdown(seconds: number): string {
  return toPersianDigits(`${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`);
}

/**
 * The status pill's countdown. Outside WAITING it rests at the budget; in
 * WAITING it ticks each second from wherever it stands and, once at 0, calls
 * `expire` on every tick (which sends the start request again).
 */
export class Countdown {
  private value: number;
  private interval: ReturnType<typeof setInterval> | undefined;

  constructor(
    private readonly onChange: (seconds: number) => void,
    private readonly expire: () => void,
    initial = COUNTDOWN_START,
  ) {
    this.value = initial;
  }

  get seconds(): number {
    return this.value;
  }

  /** Call when the page opens and whenever the state, the mode or the IP type changes. */
  update(state: ConnectionState, mode: ModeName, ipType: IPType): void {
    this.stop();
    if (state !== ConnectionState.WAITING) {
      this.set(countdownBudget(mode, ipType));
      return;
    }
    this.interval = setInterval(() => this.tick(), 1000);
  }

  stop(): void {
    if (this.interval !== undefined) clearInterval(this.interval);
    this.interval = undefined;
  }

  private tick(): void {
    if (this.value === 0) this.expire();
    else this.set(this.value - 1);
  }

  private set(seconds: number): void {
    if (seconds === this.value) return;
    this.value = seconds;
    this.onChange(seconds);
  }
}
