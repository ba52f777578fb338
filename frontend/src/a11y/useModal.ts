// What makes a dialog (or the navigation panel) modal for the keyboard as
// well as for the pointer: the focus moves into it and stays there, everything
// else in the document is inert while it is open, and Escape closes it when
// it may be closed.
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

/** What a dialog opening does to the navigation panels: they close, so the dialog is never under one. */
const panelClosers = new Set<() => void>();

/** Registers how to close a navigation panel when a dialog opens; returns the unregistration. */
export function closeOnDialog(close: () => void): () => void {
  panelClosers.add(close);
  return () => panelClosers.delete(close);
}

export interface ModalOptions {
  /** What Escape does; without it Escape does nothing. */
  onEscape?: () => void;
  /** Modal only while true (an element that stays mounted when closed). */
  active?: boolean;
  /** Where the focus goes on opening; by default the element with role "dialog" (tabindex -1). */
  initialFocus?: () => HTMLElement | null;
  /** Where the focus goes back on closing; by default where it was before. */
  returnFocus?: () => HTMLElement | null;
  /** A dialog closes any open navigation panel; the panel itself does not. */
  isPanel?: boolean;
}

/** Makes the element `ref` points at (a dialog's veil holding its box, or the panel with its veil) modal. */
export function useModal(ref: RefObject<HTMLElement | null>, options: ModalOptions = {}) {
  const latest = useRef(options);
  latest.current = options;
  const active = options.active ?? true;

  useEffect(() => {
    const dialog = ref.current;
    if (!dialog || !active) return;
    const before = document.activeElement;
    if (!latest.current.isPanel) for (const close of [...panelClosers]) close();
    open.push(dialog);
    updateInert();
    // The box itself takes the focus, so that a screen reader reads its label
    // first and no button is pressed by an Enter meant for the page.
    const first = latest.current.initialFocus?.() ?? dialog.querySelector<HTMLElement>("[role=dialog]") ?? dialog;
    first.focus();

    const onKeyDown = (event: KeyboardEvent) => {
      if (open.at(-1) !== dialog) return;
      if (event.key === "Escape") {
        event.preventDefault();
        latest.current.onEscape?.();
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
      // Back where the user was, unless another dialog has the focus by now.
      const now = document.activeElement;
      if (now && now !== document.body && !dialog.contains(now) && now.isConnected) return;
      const back = latest.current.returnFocus?.() ?? before;
      if (back instanceof HTMLElement && back.isConnected) back.focus();
    };
  }, [ref, active]);
}
