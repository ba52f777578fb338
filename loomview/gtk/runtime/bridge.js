// Runs in loomview's own script world, in the top frame of the application's
// pages only: the one place that can reach the native message handler. The
// page's runtime hands it JSON text through a DOM event, which frames of other
// origins cannot dispatch on this window.
(() => {
  const handler = window.webkit.messageHandlers.loomview;
  window.addEventListener("loomview:post", (event) => {
    if (typeof event.detail === "string") handler.postMessage(event.detail);
  });
})();
