import { bridge } from "../bridge/bridge";
import { CrossGlyph, ListGlyph } from "./icons";

/**
 * The strip over the top of every page. Its text colour equals the hide
 * button's fill, so the cross shows only while the pointer is over the strip.
 */
export function TitleBar({ onMenu }: { onMenu: () => void }) {
  return (
    <header
      dir="ltr"
      data-testid="titlebar"
      className="group fixed inset-x-0 top-0 z-10 flex items-center justify-between px-3 py-2 text-[#ff5f57] hover:text-[#980000]"
    >
      <button
        type="button"
        aria-label="hide"
        data-testid="hide-button"
        className="flex size-[13px] items-center justify-center rounded-full bg-[#ff5f57]"
        onClick={() => bridge.hide()}
      >
        <CrossGlyph size={12} weight={2} />
      </button>
      <button
        type="button"
        aria-label="menu"
        data-testid="menu-button"
        className="text-[#c3c3c3]"
        onClick={onMenu}
      >
        <ListGlyph size={24} />
      </button>
    </header>
  );
}
