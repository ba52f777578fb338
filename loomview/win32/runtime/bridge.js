// WebView2's side of the page runtime, in the app's own top document only
// (the native side wraps it so): runtime messages over chrome.webview, the
// context menu only where it helps, and the resize edges of a frameless
// window (loomviewResizeBorder, in CSS pixels; 0 for none).
(() => {
  const webview = window.chrome && window.chrome.webview;
  if (!webview) return;
  window.addEventListener("loomview:post", (event) => {
    if (typeof event.detail === "string") webview.postMessage(event.detail);
  });
  webview.addEventListener("message", (event) => {
    if (window.__loomview_receive) window.__loomview_receive(event.data);
  });

  // The web view's own menu, only over editable text and selections.
  window.addEventListener(
    "contextmenu",
    (event) => {
      const target = event.target instanceof Element ? event.target : null;
      const editable =
        target && (target.closest("input, textarea, select") || target.isContentEditable);
      const selected = String(window.getSelection ? window.getSelection() : "") !== "";
      if (!editable && !selected) event.preventDefault();
    },
    true,
  );

  const border = loomviewResizeBorder;
  if (!border) return;
  const cursors = {
    n: "ns-resize",
    s: "ns-resize",
    e: "ew-resize",
    w: "ew-resize",
    ne: "nesw-resize",
    sw: "nesw-resize",
    nw: "nwse-resize",
    se: "nwse-resize",
  };
  const edgeAt = (x, y) => {
    const north = y < border;
    const south = y >= window.innerHeight - border;
    const west = x < border;
    const east = x >= window.innerWidth - border;
    return (north ? "n" : south ? "s" : "") + (west ? "w" : east ? "e" : "");
  };
  let shownCursor = false;
  window.addEventListener(
    "mousemove",
    (event) => {
      const edge = edgeAt(event.clientX, event.clientY);
      if (edge) {
        document.documentElement.style.cursor = cursors[edge];
        shownCursor = true;
      } else if (shownCursor) {
        document.documentElement.style.cursor = "";
        shownCursor = false;
      }
    },
    true,
  );
  // A press on an edge sizes the window and never reaches the page.
  window.addEventListener(
    "mousedown",
    (event) => {
      if (event.button !== 0) return;
      const edge = edgeAt(event.clientX, event.clientY);
      if (!edge) return;
      event.preventDefault();
      event.stopImmediatePropagation();
      webview.postMessage(JSON.stringify({ kind: "resize", edge }));
    },
    true,
  );
})();
