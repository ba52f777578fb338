// What makes a dialog modal for the keyboard as well as for the pointer: the
// focus moves into it and stays there, everything else in the document is
// inert while it is open, and Escape closes it when it may be closed.
import { useEffect, useRef, type RefObject } from "react";

const FOCUSABLE = [
  "button:not(:disabled)",
  "[href]",
  "input:not(:disabled)",
  "select:not(:disabled)",
  "textarea:not(:disabled)",
  "[tabindex]:not([tabindex='-1'])",
].join(", ");
/** Marks the elements made inert here, so that only they are let go again. */
const MARK = "data-modal-inert";

/** The open dialogs, the topmost last. */
const open: HTMLElement[] = [];

/** Makes inert every element outside the topmost open dialog: the siblings of it and of each of its ancestors. */
function updateInert() {
  for (const element of document.querySelectorAll(`[${MARK}]`)) {
    element.removeAttribute("inert");
    element.removeAttribute(MARK);
  }
  for (let node = open.at(-1); node?.parentElement && node !== document.body; node = node.parentElement) {
    for (const sibling of node.parentElement.children) {
      if (sibling === node || sibling.hasAttribute("inert")) continue;
      sibling.setAttribute("inert", "");
      sibling.setAttribute(MARK, "");
    }
  }
}

/**
 * Makes the element `ref` points at (a dialog's veil, holding the element
 * with role "dialog", which should take focus: tabindex -1) modal while it is
 * mounted. `onEscape` is what Escape does; without it Escape does nothing.
 */
export function useModal(ref: RefObject<HTMLElement | null>, onEscape?: () => void) {
  const escape = useRef(onEscape);
  escape.current = onEscape;

  useEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    const before = document.activeElement;
    open.push(dialog);
    updateInert();
    // The box itself takes the focus, so that a screen reader reads its label
    // first and no button is pressed by an Enter meant for the page.
    (dialog.querySelector<HTMLElement>("[role=dialog]") ?? dialog).focus();

    const onKeyDown = (event: KeyboardEvent) => {
      if (open.at(-1) !== dialog) return;
      if (event.key === "Escape") {
        event.preventDefault();
        escape.current?.();
      } else if (event.key === "Tab") {
        // Round and round the dialog's own controls.
        const items = [...dialog.querySelectorAll<HTMLElement>(FOCUSABLE)];
        const at = items.indexOf(document.activeElement as HTMLElement);
        const next = event.shiftKey ? (at <= 0 ? items.length - 1 : at - 1) : (at + 1) % items.length;
        event.preventDefault();
        items[next]?.focus();
      }
    };
    document.addEventListener("keydown", onKeyDown);
    return () => {
      document.removeEventListener("keydown", onKeyDown);
      open.splice(open.indexOf(dialog), 1);
      updateInert();
      // Back where the user was, when that can still take the focus.
      if (before instanceof HTMLElement && before.isConnected) before.focus();
    };
  }, [ref]);
}
