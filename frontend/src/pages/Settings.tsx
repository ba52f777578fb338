import { useState, type ReactNode } from "react";
import { bridge } from "../bridge/bridge";
import { DarkPage } from "./DarkPage";
import { LimitField } from "./LimitField";
import { Switch } from "./Switch";

const Divider = () => <hr className="my-2 h-px border-0 bg-[#484848]" />;

function Heading({ className = "", children }: { className?: string; children: ReactNode }) {
  return <h2 className={`mb-4 text-xs text-[#ac5734] ${className}`}>{children}</h2>;
}

function SwitchRow({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="flex items-center justify-between">
      <span className="text-xs text-[#ececec]">{label}</span>
      {children}
    </div>
  );
}

/**
 * The debug-output switch reaches the back end and the record limit is
 * stored. The other controls are placeholders that forget their values when
 * the page closes.
 */
export function Settings() {
  // Not read from the back end: off at every opening.
  const [debugMode, setDebugMode] = useState(false);

  const onDebug = (on: boolean) => {
    bridge.front.SetDev(on).catch((error: unknown) => console.error("SetDev failed:", error));
    setDebugMode(on);
    console.log("Debug output setting changed to:", on);
  };

  return (
    <DarkPage testId="page-settings" name="تنظیمات" title="تنظیمات">
      <div dir="rtl" data-testid="settings-rows" className="mt-10 flex flex-col gap-2">
        <Heading>تنظیمات سیستم</Heading>
        <Divider />
        <SwitchRow label="نمایش آگاه سازی">
          <Switch testId="switch-notifications" label="نمایش آگاه سازی" />
        </SwitchRow>
        <Divider />
        <label htmlFor="limit" className="text-xs text-[#ececec]">
          محدودیت تعداد رکورد رخداد
        </label>
        <LimitField />
        <Heading className="mt-8">تنظیمات پیشرفته سیستم</Heading>
        <SwitchRow label="درخواست DNS بر بستر TCP">
          <Switch testId="switch-tcp" label="درخواست DNS بر بستر TCP" />
        </SwitchRow>
        <Divider />
        <SwitchRow label="تولید خروجی ایرادیابی">
          <Switch
            testId="switch-debug"
            label="تولید خروجی ایرادیابی"
            checked={debugMode}
            onChange={(event) => onDebug(event.target.checked)}
          />
        </SwitchRow>
      </div>
    </DarkPage>
  );
}
