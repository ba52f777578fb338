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
    <div dir="ltr" data-testid="main-logo" className="flex flex-wrap items-center justify-center gap-3">
      {/* The page's one heading: the product's name, as drawn. */}
      <h1 tabIndex={-1} className={`text-[55px] font-bold outline-none ${running ? "text-[#333]" : "text-white"}`}>
        تاورین
      </h1>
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
  // Under forced colours the fill would be dropped: the dot takes the text colour.
  return (
    <span
      className="size-[17px] shrink-0 rounded-full forced-colors:bg-[CanvasText]! forced-colors:[forced-color-adjust:none]"
      style={{ backgroundColor: colour }}
    />
  );
}

/** The state line that screen readers announce and that describes the toggle. */
const STATE_LINE_ID = "connection-state";
const WAITING_TEXT = "شما در حال اتصال هستید. این فرآیند ممکن است زمان بر باشد";
const IDLE_TEXT = "تاورین فعال نیست";
/** Only for screen readers: a failed run looks like an idle one on the page. */
const ERROR_TEXT = "اتصال با خطا پایان یافت. تاورین فعال نیست";

function stateText(state: ConnectionState, mode: string): string {
  if (state === ConnectionState.WAITING) return WAITING_TEXT;
  if (state === ConnectionState.RUNNING) return mode === "PRO_MODE" ? "تاورین حرفه ای فعال شد" : "تاورین رایگان فعال شد";
  return state === ConnectionState.ERROR ? ERROR_TEXT : IDLE_TEXT;
}

export function Status({ timer }: { timer: number }) {
  const { connectingState, mode } = useApp();
  let content;
  if (connectingState === ConnectionState.WAITING) {
    content = (
      <div className="flex flex-col items-center gap-3 text-center font-bold text-[#9b0000]">
        <span aria-hidden="true">{WAITING_TEXT}</span>
        <span data-testid="countdown">{formatCountdown(timer)}</span>
      </div>
    );
  } else if (connectingState === ConnectionState.RUNNING) {
    content = (
      <>
        <span aria-hidden="true" className="font-bold text-[#48a390]">
          {mode === "PRO_MODE" ? "تاورین حرفه ای فعال شد" : "تاورین رایگان فعال شد"}
        </span>
        <Dot colour="#48a390" />
      </>
    );
  } else {
    content = (
      <>
        <span aria-hidden="true" className="font-bold text-[#9b0000]">
          {IDLE_TEXT}
        </span>
        <Dot colour="#9b0000" />
      </>
    );
  }
  return (
    <div
      data-testid="status"
      className="mt-8 flex items-center justify-center gap-2 rounded-[30px] bg-white px-5 py-3 shadow-md"
    >
      {/*
        The state as screen readers get it: one polite announcement for each
        change of state (the countdown ticking beside it is not announced).
      */}
      <span id={STATE_LINE_ID} role="status" data-testid="state-line" className="sr-only">
        {stateText(connectingState, mode)}
      </span>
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
      aria-describedby={STATE_LINE_ID}
      data-image={failed ? "fail" : "success"}
      className={`mt-5 flex size-[180px] shrink-0 items-center justify-center rounded-full bg-white shadow-2xl ${
        // Under forced colours the page's pictures say nothing: a running toggle wears a thick ring.
        running ? "forced-colors:outline-8 forced-colors:outline-offset-2 forced-colors:outline-solid" : ""
      }`}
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
