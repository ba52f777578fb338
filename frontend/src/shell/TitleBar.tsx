import { bridge } from "../bridge/bridge";
import { CrossGlyph, ListGlyph } from "./icons";

/**
 * The strip over the top of every page. Its text colour equals the hide
 * button's fill, so the cross shows only while the pointer is over the strip.
 * Over a light picture (`onLight`: the Home page's running picture) the
 * controls keep at least 3:1 against it: the hide circle gets a dark red rim
 * and the menu glyph turns #333, as the logo word does on that picture.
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
  return (
    <header
      dir="ltr"
      data-testid="titlebar"
      className="group fixed inset-x-0 top-0 z-10 flex items-center justify-between px-3 py-2 text-[#ff5f57] hover:text-[#980000]"
    >
      <button
        type="button"
        aria-label="پنهان کردن پنجره"
        data-testid="hide-button"
        className={`flex size-[13px] items-center justify-center rounded-full bg-[#ff5f57] ${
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
        className={onLight ? "text-[#333]" : "text-[#c3c3c3]"}
        onClick={onMenu}
      >
        <ListGlyph size={24} />
      </button>
    </header>
  );
}
