import { useEffect, useRef, useState, type RefObject } from "react";
import { bridge } from "../bridge/bridge";
import { TITLE_BAR_HEIGHT } from "../home/scale";
import { CrossGlyph, ListGlyph } from "./icons";

/** Whether the pointer is over the strip; the strip itself lets the pointer through to what lies below. */
function usePointerOver(strip: RefObject<HTMLElement | null>): boolean {
  const [over, setOver] = useState(false);
  useEffect(() => {
    const onMove = (event: PointerEvent) => {
      const box = strip.current?.getBoundingClientRect();
      setOver(!!box && event.clientY >= box.top && event.clientY < box.bottom);
    };
    const onLeave = () => setOver(false);
    window.addEventListener("pointermove", onMove);
    document.documentElement.addEventListener("pointerleave", onLeave);
    return () => {
      window.removeEventListener("pointermove", onMove);
      document.documentElement.removeEventListener("pointerleave", onLeave);
    };
  }, [strip]);
  return over;
}

/**
 * The strip over the top of every page. Its text colour equals the hide
 * button's fill, so the cross shows only while the pointer is over the strip.
 * Over a light picture (`onLight`: the Home page's running picture) the
 * controls keep at least 3:1 against it: the hide circle gets a dark red rim
 * and the menu glyph turns #333, as the logo word does on that picture.
 * Only its two buttons take the pointer: a click anywhere else on the strip
 * reaches the page (and the window's drag area) below it.
 */
export function TitleBar({
  onMenu,
  menuOpen,
  panelId,
  onLight = false,
}: {
  onMenu: () => void;
  menuOpen: boolean;
  panelId: string;
  onLight?: boolean;
}) {
  const strip = useRef<HTMLElement>(null);
  const over = usePointerOver(strip);
  return (
    <header
      ref={strip}
      dir="ltr"
      data-testid="titlebar"
      className={`pointer-events-none fixed inset-x-0 top-0 z-10 flex items-center justify-between px-3 py-2 ${
        over ? "text-[#980000]" : "text-[#ff5f57]"
      }`}
      style={{ height: TITLE_BAR_HEIGHT }}
    >
      <button
        type="button"
        aria-label="پنهان کردن پنجره"
        data-testid="hide-button"
        className={`pointer-events-auto flex size-[13px] items-center justify-center rounded-full bg-[#ff5f57] ${
          onLight ? "shadow-[0_0_0_1.5px_#7a1c18]" : ""
        }`}
        onClick={() => bridge.hide()}
      >
        <CrossGlyph size={12} weight={2} />
      </button>
      <button
        type="button"
        aria-label="منو"
        aria-expanded={menuOpen}
        aria-controls={panelId}
        data-testid="menu-button"
        className={`pointer-events-auto ${onLight ? "text-[#333]" : "text-[#c3c3c3]"}`}
        onClick={onMenu}
      >
        <ListGlyph size={24} />
      </button>
    </header>
  );
}
