import { useEffect, useRef, useState } from "react";
import { bridge, type SettingsState } from "../bridge/bridge";

const OFF: SettingsState = { ShowNotifications: false, StartAtSignIn: false, ProtectOnStart: false, DebugOutput: false };
const KEYS = Object.keys(OFF) as (keyof SettingsState)[];

/**
 * The switches as the back end has them, read at each opening of the page
 * (off until the answer comes; a switch flipped before it keeps the flip),
 * and their changes. A change shows at once and goes back when the back end
 * refuses it; the sign-in switch then shows whether the entry is there.
 */
export function useSettings() {
  const [values, setValues] = useState<SettingsState>(OFF);
  const touched = useRef(new Set<keyof SettingsState>());

  useEffect(() => {
    let live = true;
    bridge.front
      .GetSettings()
      .then((got) => {
        if (!live) return;
        setValues((now) => {
          const next = { ...now };
          for (const key of KEYS) if (!touched.current.has(key)) next[key] = got[key];
          return next;
        });
      })
      .catch((error: unknown) => console.error("GetSettings failed:", error));
    return () => {
      live = false;
    };
  }, []);

  const show = (key: keyof SettingsState, on: boolean) => setValues((now) => ({ ...now, [key]: on }));
  const change = (key: keyof SettingsState, on: boolean, send: (on: boolean) => Promise<boolean | void>) => {
    touched.current.add(key);
    show(key, on);
    send(on)
      .then((now) => {
        if (typeof now === "boolean") show(key, now);
      })
      .catch((error: unknown) => {
        console.error(`changing ${key} failed:`, error);
        show(key, !on);
      });
  };

  return {
    values,
    setShowNotifications: (on: boolean) => change("ShowNotifications", on, bridge.front.SetShowNotifications),
    setStartAtSignIn: (on: boolean) => change("StartAtSignIn", on, bridge.front.SetStartAtSignIn),
    setProtectOnStart: (on: boolean) => change("ProtectOnStart", on, bridge.front.SetProtectOnStart),
    /** Not awaited and its failure not shown, as before. */
    setDebugOutput: (on: boolean) => {
      touched.current.add("DebugOutput");
      bridge.front.SetDev(on).catch((error: unknown) => console.error("SetDev failed:", error));
      show("DebugOutput", on);
      console.log("Debug output setting changed to:", on);
    },
  };
}
