import type { ReactNode } from "react";
import { DarkPage } from "./DarkPage";
import { LimitField } from "./LimitField";
import { Switch } from "./Switch";
import { useSettings } from "./useSettings";

const Divider = () => <hr className="my-2 h-px border-0 bg-[#484848]" />;

function Heading({ className = "", children }: { className?: string; children: ReactNode }) {
  return <h2 className={`mb-4 text-xs text-[#ac5734] ${className}`}>{children}</h2>;
}

function SwitchRow({
  label,
  testId,
  dimmed,
  children,
}: {
  label: string;
  testId?: string;
  /** Drawn at half strength: the switch cannot be used. */
  dimmed?: boolean;
  children: ReactNode;
}) {
  return (
    <div data-testid={testId} className={`flex items-center justify-between ${dimmed ? "opacity-50" : ""}`}>
      <span className="text-xs text-[#ececec]">{label}</span>
      {children}
    </div>
  );
}

/** The agent has no such setting: the switch says so rather than pretending. */
const TCP_UNAVAILABLE = "در دسترس نیست: سرویس DNS تاورین این گزینه را ندارد.";

/**
 * The switches show and change what the back end has (useSettings); the TCP
 * switch is unavailable. The record limit is stored (LimitField).
 */
export function Settings() {
  const settings = useSettings();
  const { values } = settings;

  return (
    <DarkPage testId="page-settings" name="تنظیمات" title="تنظیمات">
      <div dir="rtl" data-testid="settings-rows" className="mt-10 flex flex-col gap-2">
        <Heading>تنظیمات سیستم</Heading>
        <Divider />
        <SwitchRow label="نمایش آگاه سازی">
          <Switch
            testId="switch-notifications"
            label="نمایش آگاه سازی"
            checked={values.ShowNotifications}
            onChange={(event) => settings.setShowNotifications(event.target.checked)}
          />
        </SwitchRow>
        <Divider />
        <SwitchRow label="اجرا هنگام ورود به سیستم">
          <Switch
            testId="switch-sign-in"
            label="اجرا هنگام ورود به سیستم"
            checked={values.StartAtSignIn}
            onChange={(event) => settings.setStartAtSignIn(event.target.checked)}
          />
        </SwitchRow>
        <Divider />
        <SwitchRow label="روشن کردن محافظت هنگام اجرا">
          <Switch
            testId="switch-resume"
            label="روشن کردن محافظت هنگام اجرا"
            checked={values.ProtectOnStart}
            onChange={(event) => settings.setProtectOnStart(event.target.checked)}
          />
        </SwitchRow>
        <Divider />
        <label htmlFor="limit" className="text-xs text-[#ececec]">
          محدودیت تعداد رکورد رخداد
        </label>
        <LimitField />
        <Heading className="mt-8">تنظیمات پیشرفته سیستم</Heading>
        <SwitchRow label="درخواست DNS بر بستر TCP" testId="row-tcp" dimmed>
          <Switch testId="switch-tcp" label="درخواست DNS بر بستر TCP" checked={false} unavailable={TCP_UNAVAILABLE} />
        </SwitchRow>
        <Divider />
        <SwitchRow label="تولید خروجی ایرادیابی">
          <Switch
            testId="switch-debug"
            label="تولید خروجی ایرادیابی"
            checked={values.DebugOutput}
            onChange={(event) => settings.setDebugOutput(event.target.checked)}
          />
        </SwitchRow>
      </div>
    </DarkPage>
  );
}
