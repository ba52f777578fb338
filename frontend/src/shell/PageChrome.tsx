import { useId, useState } from "react";
import { Sidebar } from "./Sidebar";
import { TitleBar } from "./TitleBar";

/**
 * Title bar and navigation panel; each page draws its own, so every page opens
 * with the panel closed. `onLight`: the page lies under the title bar as a
 * light picture (see TitleBar).
 */
export function PageChrome({ onLight = false }: { onLight?: boolean }) {
  const [open, setOpen] = useState(false);
  const panelId = useId();
  return (
    <>
      <TitleBar onMenu={() => setOpen((was) => !was)} menuOpen={open} panelId={panelId} onLight={onLight} />
      <Sidebar id={panelId} open={open} onClose={() => setOpen(false)} />
    </>
  );
}
