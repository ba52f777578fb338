// The Home page's column below the mode card: logo, description, status pill,
// toggle and banner.
import { useEffect } from "react";
import { bridge } from "../bridge/bridge";
import type { RemoteConfig } from "../bridge/remoteConfig";
import { useApp } from "../state/AppProvider";
import { ConnectionState, type ErrorMode } from "../state/types";
import { formatCountdown } from "./countdown";
import successImage from "../assets/success.png";
import failImage from "../assets/fail.png";
import { LOGO_OFF, LOGO_ON } from "../logos";

export function MainLogo() {
  const running = useApp().connectingState === ConnectionState.RUNNING;
  return (
    <div dir="ltr" data-testid="main-logo" className="flex items-center justify-center gap-3">
      <span className={`text-[55px] font-bold ${running ? "text-[#333]" : "text-white"}`}>تاورین</span>
      <img src={running ? LOGO_ON : LOGO_OFF} alt="" className="size-[90px]" />
    </div>
  );
}

export function StatusDescription() {
  if (useApp().connectingState !== ConnectionState.RUNNING) return null;
  return (
    <p dir="rtl" data-testid="status-description" className="mt-5 h-20 max-w-[80%] text-center text-[#333]">
      دسترسی شما به وبسایت ها و سرویس های تحریم شده برقرار شد.
    </p>
  );
}

function Dot({ colour }: { colour: string }) {
  return <span className="size-[17px] shrink-0 rounded-full" style={{ backgroundColor: colour }} />;
}

export function Status({ timer }: { timer: number }) {
  const { connectingState, mode } = useApp();
  let content;
  if (connectingState === ConnectionState.WAITING) {
    content = (
      <div className="flex flex-col items-center gap-3 text-center font-bold text-[#9b0000]">
        <span>شما در حال اتصال هستید. این فرآیند ممکن است زمان بر باشد</span>
        <span data-testid="countdown">{formatCountdown(timer)}</span>
      </div>
    );
  } else if (connectingState === ConnectionState.RUNNING) {
    content = (
      <>
        <span className="font-bold text-[#48a390]">
          {mode === "PRO_MODE" ? "تاورین حرفه ای فعال شد" : "تاورین رایگان فعال شد"}
        </span>
        <Dot colour="#48a390" />
      </>
    );
  } else {
    content = (
      <>
        <span className="font-bold text-[#9b0000]">تاورین فعال نیست</span>
        <Dot colour="#9b0000" />
      </>
    );
  }
  return (
    <div
      data-testid="status"
      className="mt-8 flex items-center justify-center gap-2 rounded-[30px] bg-white px-5 py-3 shadow-md"
    >
      {content}
    </div>
  );
}

export function StatusToggle({ errorMode, onClick }: { errorMode: ErrorMode; onClick: () => void }) {
  const running = useApp().connectingState === ConnectionState.RUNNING;

  // While the toggle is shown, an "error" from the back end also ends the run.
  // Only this listener is removed on the way out; the shell's stays.
  useEffect(
    () =>
      bridge.on("error", () => {
        bridge.front.Stop().catch((error: unknown) => console.error("stop failed:", error));
      }),
    [],
  );

  const failed = running && errorMode !== "";
  return (
    <button
      type="button"
      data-testid="toggle"
      aria-label="اتصال تاورین"
      aria-pressed={running}
      data-image={failed ? "fail" : "success"}
      className="mt-5 flex size-[180px] shrink-0 items-center justify-center rounded-full bg-white shadow-2xl"
      onClick={onClick}
    >
      <img src={failed ? failImage : successImage} alt="" className="size-20" />
    </button>
  );
}

export function Banner({ data }: { data: RemoteConfig | null }) {
  const image = data?.banner_image_url;
  const link = data?.banner_link;
  return (
    <button
      type="button"
      data-testid="banner"
      aria-label="بنر تاورین"
      className="mt-4 block h-[65px] w-full shrink-0 bg-black bg-cover bg-center"
      style={image ? { backgroundImage: `url(${JSON.stringify(image)})` } : undefined}
      onClick={() => {
        if (link) bridge.openURL(link);
      }}
    />
  );
}
