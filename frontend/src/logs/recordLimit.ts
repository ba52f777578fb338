// The limit on the records the Logs page shows: set on the Settings page,
// kept in the local store under a key of its own.
import type { FrontService } from "../bridge/bridge";
import { toLatinDigits } from "../digits";

export const RECORD_LIMIT_KEY = "LogRecordLimit";
export const DEFAULT_RECORD_LIMIT = 1000;
export const MAX_RECORD_LIMIT = 100000;
/** Shown beside the field for anything else. */
export const RECORD_LIMIT_MESSAGE = "یک عدد از ۱ تا ۱۰۰٬۰۰۰ وارد کنید";

export type LimitCheck = { ok: true; value: number } | { ok: false; message: string };

/** The typed text (Latin, Persian or Arabic-Indic digits) as a limit, or why not. */
export function checkRecordLimit(text: string): LimitCheck {
  const latin = toLatinDigits(text.trim());
  if (!/^[0-9]+$/.test(latin)) return { ok: false, message: RECORD_LIMIT_MESSAGE };
  const value = Number(latin);
  if (value < 1 || value > MAX_RECORD_LIMIT) return { ok: false, message: RECORD_LIMIT_MESSAGE };
  return { ok: true, value };
}

/** The stored text as a limit: the default when nothing, or nothing valid, is stored. */
export function storedRecordLimit(text: string): number {
  const check = checkRecordLimit(text);
  return check.ok ? check.value : DEFAULT_RECORD_LIMIT;
}

/** The limit in the store; the default when it cannot be read. */
export async function loadRecordLimit(front: FrontService): Promise<number> {
  try {
    return storedRecordLimit(await front.LoadString(RECORD_LIMIT_KEY, ""));
  } catch {
    return DEFAULT_RECORD_LIMIT;
  }
}
