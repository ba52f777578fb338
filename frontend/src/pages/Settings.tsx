import { useState, type ReactNode } from "react";
import { digitsOnly, toLatinDigits } from "../digits";
import { DarkPage } from "./DarkPage";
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

/**
 * The limit on log records: a number typed in Latin, Persian or Arabic-Indic
 * digits, all read as the same number (a number input would refuse the last
 * two). What is typed is neither used nor stored.
 */
function LimitField() {
  const [text, setText] = useState("");
  const latin = toLatinDigits(text);
  return (
    <input
      id="limit"
      type="text"
      inputMode="numeric"
      placeholder="1000"
      data-loomview-drag="false"
      data-value={latin === "" ? "" : Number(latin)}
      value={text}
      onChange={(event) => setText(digitsOnly(event.target.value))}
      className="border-b-2 border-[#5e5e5e] bg-transparent pb-1 text-[#ececec] outline-none focus:border-[#de6737]"
    />
  );
}

/** The agent has no such setting: the switch says so rather than pretending. */
const TCP_UNAVAILABLE = "در دسترس نیست: سرویس DNS تاورین این گزینه را ندارد.";

/**
 * The switches show and change what the back end has (useSettings); the TCP
 * switch is unavailable. The limit field is a placeholder that forgets its
 * value when the page closes.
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
