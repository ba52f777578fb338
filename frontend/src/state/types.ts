// Enumerations shared with the back end; the numbers are what crosses the bridge.

export const Mode = { FREE_MODE: 0, PRO_MODE: 1 } as const;
/** The UI keeps the mode by its member name and turns it into a number only for a start request. */
export type ModeName = keyof typeof Mode;

export const IPType = { STATIC_IP_TYPE: 0, DYNAMIC_IP_TYPE: 1 } as const;
export type IPType = (typeof IPType)[keyof typeof IPType];

export const ConnectionState = { RUNNING: 0, WAITING: 1, ERROR: 2, IDLE: 3 } as const;
export type ConnectionState = (typeof ConnectionState)[keyof typeof ConnectionState];

/** The start request as the front service decodes it: exactly these three keys. */
export interface ServiceStartReq {
  IpMode: IPType;
  TavrinMode: (typeof Mode)[ModeName];
  UpdateLink: string;
}

/** Outcome of the last connectivity probe; empty means healthy. */
export type ErrorMode = "" | "Fail" | "Dynamic-Fail" | "Static-Fail";
