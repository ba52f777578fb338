import { useEffect, useRef, useState } from "react";
import { useApp } from "../state/AppProvider";
import { ConnectionState, IPType, type ModeName } from "../state/types";
import { bridge } from "../bridge/bridge";
import type { RemoteConfig } from "../bridge/remoteConfig";
import { hasNonAsciiDigits } from "../digits";

/** Told when the typed link holds Persian or other non-Latin digits, which the link cannot work with. */
const DIGITS_WARNING = "لینک بروزرسان باید با ارقام انگلیسی نوشته شود؛ این لینک ارقام فارسی یا عربی دارد و ذخیره نشد.";
const WARNING_ID = "update-link-warning";
/** The room the warning takes below the field. */
const WARNING_HEIGHT = 40;

const MODES: { mode: ModeName; label: string }[] = [
  { mode: "PRO_MODE", label: "تاورین حرفه ای" },
  { mode: "FREE_MODE", label: "تاورین رایگان" },
];

/**
 * Under forced colours (high-contrast themes) fills are dropped: the chosen
 * button takes the system's highlight colours instead.
 */
const CHOSEN_FORCED = "forced-colors:[forced-color-adjust:none] forced-colors:bg-[Highlight] forced-colors:text-[HighlightText]";

/**
 * What a static IP does to the link block: transparent as before, and also out
 * of the focus order and of what screen readers get.
 */
const HIDDEN = "invisible opacity-0";

const IP_TYPES: { type: IPType; label: string }[] = [
  { type: IPType.DYNAMIC_IP_TYPE, label: "آی پی متغیر" },
  { type: IPType.STATIC_IP_TYPE, label: "آی پی ثابت" },
];

/** The mode card: free or paid, and for the paid mode the IP type and the update link. */
export function ToggleMenu({
  data,
  compact,
  setCompact,
}: {
  data: RemoteConfig | null;
  compact: boolean;
  setCompact: (compact: boolean) => void;
}) {
  const { mode, IP_Type, connectingState, changeMode, changeIPType } = useApp();
  // What the pointer cannot reach during a run (the card ignores it), the keyboard cannot either.
  const running = connectingState === ConnectionState.RUNNING;
  const dynamic = IP_Type === IPType.DYNAMIC_IP_TYPE;
  const [badDigits, setBadDigits] = useState(false);
  const height = compact ? 60 : dynamic ? 200 + (badDigits ? WARNING_HEIGHT : 0) : 120;

  return (
    <section
      data-testid="mode-card"
      className={`flex flex-col gap-5 overflow-hidden rounded-[30px] bg-white px-3 py-1.5 shadow-md transition-all motion-reduce:transition-none ${
        running ? "pointer-events-none opacity-75" : ""
      }`}
      style={{ height, minHeight: height }}
    >
      <div dir="ltr" className="flex gap-5">
        {MODES.map(({ mode: m, label }) => (
          <button
            key={m}
            type="button"
            data-testid={`mode-${m}`}
            aria-pressed={mode === m}
            disabled={running}
            className={`h-[47px] flex-1 rounded-full text-sm font-bold transition-all motion-reduce:transition-none ${
              mode === m ? `bg-[#1e9264] text-white shadow-md ${CHOSEN_FORCED}` : "bg-transparent text-[#333]"
            }`}
            onClick={() => {
              void changeMode(m);
              setCompact(m === "FREE_MODE");
            }}
          >
            {label}
          </button>
        ))}
      </div>

      <div
        data-testid="mode-details"
        aria-hidden={compact}
        className={`flex shrink-0 flex-col gap-3 overflow-hidden transition-all motion-reduce:transition-none ${compact ? "invisible max-h-0" : "max-h-[200px]"}`}
      >
        <div dir="rtl" className="flex gap-5">
          {IP_TYPES.map(({ type, label }) => (
            <button
              key={type}
              type="button"
              data-testid={`ip-${type}`}
              aria-pressed={IP_Type === type}
              disabled={running}
              className="flex items-center gap-2"
              onClick={() => changeIPType(type)}
            >
              <span
                className={`size-5 shrink-0 rounded-full border-2 border-[#1e9264] forced-colors:border-[CanvasText] forced-colors:[forced-color-adjust:none] ${
                  IP_Type === type ? "bg-[#1e9264] forced-colors:bg-[Highlight]" : ""
                }`}
              />
              <span className="text-sm font-bold text-[#333]">{label}</span>
            </button>
          ))}
        </div>

        <div dir="rtl" className="relative flex flex-col gap-2">
          <label
            htmlFor="update-link"
            className={`text-xs font-bold text-[#333] transition-all motion-reduce:transition-none ${dynamic ? "" : HIDDEN}`}
          >
            لینک بروزرسان را وارد کنید.
          </label>
          <button
            type="button"
            data-testid="guide"
            disabled={running}
            className={`absolute -top-[3px] left-0 text-xs font-medium text-red-500 transition-all motion-reduce:transition-none ${
              dynamic ? "" : HIDDEN
            }`}
            onClick={() => bridge.openURL(data?.dynamic_ip_guide_link || "#")}
          >
            راهنما
          </button>
          <LinkField dynamic={dynamic} disabled={running || !dynamic} onBadDigits={setBadDigits} />
        </div>
      </div>
    </section>
  );
}

/**
 * The update-link field. It holds exactly what is typed (its own state, so the
 * caret stays where the user types) and hands each change to the store, which
 * saves in order. A link that changes from elsewhere, the stored one loaded
 * when the paid mode is chosen, is shown; while the field's own saves are
 * under way, what it holds is newer than what the store has.
 */
function LinkField({
  dynamic,
  disabled,
  onBadDigits,
}: {
  dynamic: boolean;
  disabled: boolean;
  onBadDigits: (bad: boolean) => void;
}) {
  const { linkUpdater, changeLinkUpdater } = useApp();
  const [text, setText] = useState(linkUpdater);
  const saving = useRef(0);
  useEffect(() => {
    if (saving.current === 0) setText(linkUpdater);
  }, [linkUpdater]);
  // A link with digits outside ASCII is not stored, and the user is told why.
  const badDigits = dynamic && hasNonAsciiDigits(text);
  useEffect(() => onBadDigits(badDigits), [badDigits, onBadDigits]);

  return (
    <>
      <input
        id="update-link"
        data-testid="update-link"
        data-loomview-drag="false"
        type="text"
        dir="ltr"
        disabled={disabled}
        value={text}
        aria-invalid={badDigits || undefined}
        aria-describedby={badDigits ? WARNING_ID : undefined}
        onChange={(event) => {
          const link = event.target.value;
          setText(link);
          if (hasNonAsciiDigits(link)) return;
          saving.current += 1;
          void changeLinkUpdater(link).finally(() => (saving.current -= 1));
        }}
        className={`mb-1 w-full rounded-full px-3 outline-none transition-all focus-visible:ring-2 focus-visible:ring-[#1e9264] focus-visible:ring-offset-2 motion-reduce:transition-none ${
          dynamic ? "h-10 border-2 border-[#1e9264]" : `h-0 border-0 ${HIDDEN}`
        }`}
      />
      {/* Announced as soon as it shows. */}
      <p id={WARNING_ID} role="alert" data-testid="update-link-warning" className="text-xs font-bold text-[#9b0000] empty:hidden">
        {badDigits ? DIGITS_WARNING : ""}
      </p>
    </>
  );
}
