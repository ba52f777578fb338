import { createRoot } from "react-dom/client";
import { BrowserRouter } from "react-router";
import { App } from "./App";
import { bridge } from "./bridge/bridge";
import { installFont } from "./font";
import { AppProvider } from "./state/AppProvider";
import { createAppStore } from "./state/appStore";
import "./index.css";

installFont();

// One store for the page's whole life: it holds the back-end event subscriptions.
const store = createAppStore(bridge);
// Protection comes back on by itself when it was on as the program last ended.
void store.resumeProtection();

createRoot(document.getElementById("root")!).render(
  <AppProvider store={store}>
    <BrowserRouter>
      <App />
    </BrowserRouter>
  </AppProvider>,
);
