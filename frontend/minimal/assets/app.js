// A stand-in page until the real interface lands: one toggle, the state in
// words, and the hide control.
"use strict";

const state = document.getElementById("state");
const logo = document.getElementById("logo");
let running = false;

function show(on, text) {
  running = on;
  state.textContent = text;
  logo.src = on ? "/assets/logoOn-CnohwuaP.png" : "/assets/logoOff-vRh5y0YK.png";
}

loomview.events.on("started", () => show(true, "روشن"));
loomview.events.on("stopped", () => show(false, "خاموش"));
loomview.events.on("error", () => show(false, "خطا"));

document.getElementById("hide").addEventListener("click", () => loomview.events.emit("hide", {}));
document.getElementById("toggle").addEventListener("click", async () => {
  if (running) {
    loomview.call("FrontService.Stop");
    return;
  }
  state.textContent = "…";
  const link = await loomview.call("FrontService.LoadString", "UpdateLink", "");
  loomview.call("FrontService.Start", { IpMode: link ? 1 : 0, TavrinMode: link ? 1 : 0, UpdateLink: link });
});

loomview.call("FrontService.LoadString", "UpdateLink", "").then((link) => {
  document.getElementById("link").textContent = link ? "لینک به‌روزرسانی ذخیره شده است" : "";
});
