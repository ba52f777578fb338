// The probe page: does what the probe asks through the "do" event and reports
// every outcome back as an event of its own.
const report = (name, data) => loomview.events.emit(name, data);

const calls = {
  echo: ["Echo.Ping", "hi", 42, { list: [1, 2] }],
  fail: ["Echo.Fail"],
  throw: ["Echo.Throw"],
  unknown: ["Nope.Missing"],
  "unknown-op": ["Echo.Missing"],
};

async function call(action) {
  try {
    const result = await loomview.call(...calls[action]);
    report("call-result", { action, result });
  } catch (error) {
    report("call-rejected", { action, error, type: typeof error });
  }
}

// How many pings each listener saw, reported with the marker: the page sees
// events in order, the probe's listeners each on a thread of their own.
const pings = { a: 0, b: 0 };
let offB = null;
function listen() {
  loomview.events.on("ping", (data) => {
    pings.a++;
    report("pong-a", data);
  });
  offB = loomview.events.on("ping", (data) => {
    pings.b++;
    report("pong-b", data);
  });
}

const actions = {
  navigate: () => {
    location.href = "http://127.0.0.1:8/away";
  },
  "new-window": () => document.getElementById("outside").click(),
  "open-file": () => loomview.openURL("file:///etc/hostname"),
  "open-mailto": () => loomview.openURL("mailto:probe@example.invalid"),
  "off-b": () => offB(),
  "off-ping": () => loomview.events.off("ping"),
  marker: () => report("marker", pings),
};

loomview.events.on("do", (action) => {
  if (action in calls) call(action);
  else if (action in actions) actions[action]();
  else report("unknown-action", action);
});

listen();
window.addEventListener("load", () => {
  const button = document.getElementById("button");
  button.addEventListener("click", () => report("clicked", null));
  report("page-loaded", {
    href: location.href,
    inlineRan: window.inlineRan === true,
    hasRuntime: typeof window.loomview === "object",
    // The native handler lives in loomview's own script world only.
    handlerVisible: !!(window.webkit && window.webkit.messageHandlers.loomview),
  });
});
