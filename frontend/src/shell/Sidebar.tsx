import { Fragment, useRef, type ComponentType } from "react";
import { useLocation, useNavigate } from "react-router";
import { useModal } from "../a11y/useModal";
import { ClipboardGlyph, GearGlyph, HouseGlyph, InfoGlyph, ShieldCheckGlyph } from "./icons";

export const PANEL_ITEMS: { label: string; path: string; Glyph: ComponentType<{ size?: number }> }[] = [
  { label: "خانه", path: "/", Glyph: HouseGlyph },
  { label: "بررسی DNS", path: "/check-dns", Glyph: ShieldCheckGlyph },
  { label: "رخدادها", path: "/logs", Glyph: ClipboardGlyph },
  { label: "تنظیمات", path: "/settings", Glyph: GearGlyph },
  { label: "درباره ما", path: "/about", Glyph: InfoGlyph },
];

/**
 * The navigation panel and its veil. It never closes itself: another page
 * opens with its own panel closed, and the current page's item keeps it open.
 * Open, it is modal: the focus moves in and stays, the page behind is inert,
 * and Escape or the veil close it and give the focus back to the menu button.
 * Closed, it is inert (no focus, no clicks) while it still slides out.
 */
export function Sidebar({ id, open, onClose }: { id: string; open: boolean; onClose: () => void }) {
  const { pathname } = useLocation();
  const navigate = useNavigate();
  const layer = useRef<HTMLDivElement>(null);
  useModal(layer, {
    active: open,
    isPanel: true,
    onEscape: onClose,
    initialFocus: () =>
      layer.current?.querySelector<HTMLElement>("[aria-current=page]") ?? layer.current?.querySelector("button") ?? null,
    returnFocus: () => document.querySelector<HTMLElement>(`[aria-controls="${CSS.escape(id)}"]`),
  });
  return (
    <div ref={layer} data-testid="panel-layer">
      {open && <div data-testid="panel-veil" className="fixed inset-0 z-20 bg-black/60" onClick={onClose} />}
      <nav
        id={id}
        dir="rtl"
        aria-label="منو"
        data-testid="panel"
        data-open={open}
        aria-hidden={!open}
        inert={open ? undefined : ""}
        className="fixed top-0 z-40 flex h-full w-[70%] flex-col gap-5 overflow-y-auto bg-[#303030] p-5 transition-[right] duration-[400ms] ease-[cubic-bezier(0.4,0,0.2,1)] motion-reduce:transition-none"
        style={{ right: open ? "0" : "-70%" }}
      >
        {PANEL_ITEMS.map(({ label, path, Glyph }, index) => (
          <Fragment key={path}>
            {index === 2 && <hr className="my-1 h-px shrink-0 border-0 bg-[#484848]" />}
            <button
              type="button"
              data-testid={`panel-item-${path}`}
              aria-current={pathname === path ? "page" : undefined}
              className={`flex shrink-0 items-center gap-5 ${
                pathname === path ? "text-[#21af72] forced-colors:underline forced-colors:decoration-2" : "text-[#c3c3c3]"
              }`}
              onClick={() => navigate(path)}
            >
              <Glyph size={24} />
              <span className="text-sm">{label}</span>
            </button>
          </Fragment>
        ))}
      </nav>
    </div>
  );
}
