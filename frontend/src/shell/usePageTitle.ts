import { useEffect } from "react";
import { useLocation } from "react-router";

const APP_TITLE = "Tavrin Desktop";

/**
 * Names the page in the document's title and, when the page was reached by a
 * navigation (not the window's first load), moves the focus to its heading,
 * so that a screen reader starts reading the new page there.
 */
export function usePageTitle(name: string) {
  const { key } = useLocation();
  useEffect(() => {
    document.title = `${name} - ${APP_TITLE}`;
    if (key === "default") return;
    document.querySelector<HTMLElement>("main h1")?.focus({ preventScroll: false });
  }, [name, key]);
}
