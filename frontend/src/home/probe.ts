import { IPType, type ErrorMode, type ModeName } from "../state/types";

export const PROBE_PERIOD_MS = 5000;

/** The failure kind a failed probe reports, from the mode and IP type of the run being checked. */
export function failureKind(mode: ModeName, ipType: IPType): Exclude<ErrorMode, ""> {
  if (mode === "FREE_MODE") return "Fail";
  return ipType === IPType.DYNAMIC_IP_TYPE ? "Dynamic-Fail" : "Static-Fail";
}

/** The check host answers "0" or "2" when our DNS serves this machine; the text is taken exactly as sent. */
export function judgeProbeBody(body: string, mode: ModeName, ipType: IPType): ErrorMode {
  return body === "0" || body === "2" ? "" : failureKind(mode, ipType);
}

export interface ProbeOptions {
  /** Scheme, host and port of the check host, e.g. "https://check.example". */
  origin: string;
  mode: ModeName;
  ipType: IPType;
  fetch?: typeof fetch;
  log?: Pick<Console, "log" | "error">;
  random?: () => number;
}

/** One connectivity probe; never rejects. */
export async function runProbe(options: ProbeOptions): Promise<ErrorMode> {
  const { origin, mode, ipType, fetch: doFetch = fetch, log = console, random = Math.random } = options;
  // A fresh random query, so that no cache on the way can answer.
  const url = `${origin}/?${random()}`;
  try {
    const response = await doFetch(url);
    const body = await response.text();
    log.log("check result is:", body);
    return judgeProbeBody(body, mode, ipType);
  } catch (error) {
    log.error(`connectivity check to ${origin} failed:`, error);
    return "Fail";
  }
}
