import type { ComponentType } from "react";
import { bridge } from "../bridge/bridge";
import { LOGO_ON } from "../logos";
import { ChatGlyph, EnvelopeGlyph, GlobeGlyph } from "../shell/icons";
import { CONTACTS } from "./contacts";
import { DarkPage } from "./DarkPage";

const ROWS: { testId: string; Glyph: ComponentType<{ size?: number }>; text: string; link: string }[] = [
  { testId: "contact-site", Glyph: GlobeGlyph, ...CONTACTS.site },
  { testId: "contact-whatsapp", Glyph: ChatGlyph, ...CONTACTS.whatsApp },
  { testId: "contact-email", Glyph: EnvelopeGlyph, ...CONTACTS.email },
];

/** The service in a few words, and three ways to reach it, each opened in the system's browser. */
export function About() {
  return (
    <DarkPage testId="page-about" name="درباره ما" title="درباره ما">
      <div className="mt-10 flex flex-col items-center gap-3">
        <img src={LOGO_ON} alt="" data-testid="about-logo" />
        <p dir="rtl" data-testid="about-text" className="text-right text-sm leading-[25px] text-[#cbcbcb]">
          تاورین سرویسی قانونی برای عبور از تحریم‌هاست. با تاورین، بدون نیاز به ابزارهای ناقض حریم خصوصی
          مانند فیلترشکن، وی‌پی‌ان و پروکسی، به آسانی به وب‌سایت‌ها و سرویس‌های تحریم‌شده دسترسی دارید.
          استفاده از تاورین برای مصارف شخصی رایگان است.
        </p>
        <div className="mt-5 flex flex-col gap-2">
          {ROWS.map(({ testId, Glyph, text, link }) => (
            <div key={testId} dir="ltr" className="flex items-center gap-2">
              <span className="shrink-0 text-[#cbcbcb]">
                <Glyph size={18} />
              </span>
              <button
                type="button"
                data-testid={testId}
                className="text-[#a55535] underline"
                onClick={() => bridge.openURL(link)}
              >
                {text}
              </button>
            </div>
          ))}
        </div>
      </div>
    </DarkPage>
  );
}
