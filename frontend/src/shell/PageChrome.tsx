import { useEffect, useId, useState } from "react";
import { closeOnDialog } from "../a11y/useModal";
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
  // A dialog always stands above everything: the panel closes for it.
  useEffect(() => closeOnDialog(() => setOpen(false)), []);
  return (
    <>
      <TitleBar onMenu={() => setOpen((was) => !was)} menuOpen={open} panelId={panelId} onLight={onLight} />
      <Sidebar id={panelId} open={open} onClose={() => setOpen(false)} />
    </>
  );
}
