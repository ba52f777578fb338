// What the back end answers about the Settings page's switches and the resume
// at the program's start, as the page keeps it.
import { IPType, Mode, type ServiceStartReq } from "../state/types";

/** The Settings page's switches as the back end has them. */
export interface SettingsState {
  ShowNotifications: boolean;
  StartAtSignIn: boolean;
  ProtectOnStart: boolean;
  /** The program logs at debug level: started with --dev, or switched on in this run. */
  DebugOutput: boolean;
}

/** What protection resumes with at the program's start. */
export type ResumeRequest = Pick<ServiceStartReq, "IpMode" | "TavrinMode">;

/** The back end's record; anything but true reads as off. */
export function toSettingsState(raw: unknown): SettingsState {
  const got = typeof raw === "object" && raw !== null ? (raw as Record<string, unknown>) : {};
  const on = (key: keyof SettingsState) => got[key] === true;
  return {
    ShowNotifications: on("ShowNotifications"),
    StartAtSignIn: on("StartAtSignIn"),
    ProtectOnStart: on("ProtectOnStart"),
    DebugOutput: on("DebugOutput"),
  };
}

/** The back end's request, or null for none or one of modes the page does not know. */
export function toResumeRequest(raw: unknown): ResumeRequest | null {
  if (typeof raw !== "object" || raw === null) return null;
  const { IpMode, TavrinMode } = raw as Record<string, unknown>;
  const ipModes: unknown[] = Object.values(IPType);
  const modes: unknown[] = Object.values(Mode);
  if (!ipModes.includes(IpMode) || !modes.includes(TavrinMode)) return null;
  return { IpMode, TavrinMode } as ResumeRequest;
}
