import { useState } from "react";
import { Sidebar } from "./Sidebar";
import { TitleBar } from "./TitleBar";

/** Title bar and navigation panel; each page draws its own, so every page opens with the panel closed. */
export function PageChrome() {
  const [open, setOpen] = useState(false);
  return (
    <>
      <TitleBar onMenu={() => setOpen((was) => !was)} />
      <Sidebar open={open} onClose={() => setOpen(false)} />
    </>
  );
}
