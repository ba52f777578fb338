// Stands in for the desktop layer's window.loomview inside the page. Installed
// before the page's own scripts run; `config` is plain data from the test.
// window.__mock lets the test read what the page called and fire events.
export function installMockRuntime(config) {
  const calls = [];
  const emitted = [];
  const opened = [];
  const listeners = new Map();
  const store = new Map(Object.entries(config.store ?? {}));
  const held = [];
  let holding = false;
  // The back end's switches; SetDev moves the debug one as the logger's level does.
  const settings = {
    ShowNotifications: false,
    StartAtSignIn: false,
    ProtectOnStart: false,
    DebugOutput: false,
    ...(config.settings ?? {}),
  };
  let resume = config.resume ?? null;

  const answer = (name, args) => {
    switch (name) {
      case "FrontService.GetHomePage":
        if (config.homePage === "pending") return new Promise(() => {});
        if (config.homePage === "fail") return Promise.reject("remote configuration not loaded");
        return Promise.resolve(config.homePage ?? null);
      case "FrontService.LoadString":
        return Promise.resolve(store.has(args[0]) ? store.get(args[0]) : (args[1] ?? ""));
      case "FrontService.StoreString": {
        const save = () => {
          store.set(args[0], args[1]);
          return null;
        };
        // Held back (a slow disk) until the test releases it.
        if (holding) return new Promise((resolve) => held.push(() => resolve(save())));
        return Promise.resolve(save());
      }
      case "FrontService.Start":
        // The back end keeps Start open for the whole run.
        return new Promise(() => {});
      case "FrontService.GetSettings":
        if (config.settingsFail) return Promise.reject("store not readable");
        return Promise.resolve({ ...settings });
      case "FrontService.SetShowNotifications":
        settings.ShowNotifications = args[0];
        return Promise.resolve(null);
      case "FrontService.SetProtectOnStart":
        settings.ProtectOnStart = args[0];
        return Promise.resolve(null);
      case "FrontService.SetStartAtSignIn":
        // A refused change answers with what is there.
        if (!config.signInRefused) settings.StartAtSignIn = args[0];
        return Promise.resolve(settings.StartAtSignIn);
      case "FrontService.SetDev":
        settings.DebugOutput = args[0];
        return Promise.resolve(null);
      case "FrontService.TakeResume": {
        // Once per program start.
        const answer = resume;
        resume = null;
        return Promise.resolve(answer);
      }
      default:
        return Promise.resolve(null);
    }
  };

  window.__mock = {
    calls,
    emitted,
    opened,
    store,
    settings,
    fire(name) {
      for (const listener of [...(listeners.get(name) ?? [])]) listener([]);
    },
    listenerCount: (name) => listeners.get(name)?.size ?? 0,
    /** From now on StoreString answers only when released (true), or at once again (false). */
    holdStores(on) {
      holding = on;
    },
    /** How many StoreString calls wait for their answer. */
    heldStores: () => held.length,
    /** Answers the oldest StoreString call held back. */
    releaseStore() {
      held.shift()?.();
    },
  };

  Object.defineProperty(window, "loomview", {
    value: {
      call(name, ...args) {
        calls.push({ name, args: JSON.parse(JSON.stringify(args)) });
        return answer(name, args);
      },
      events: {
        on(name, callback) {
          if (!listeners.has(name)) listeners.set(name, new Set());
          const entry = (data) => callback(data);
          listeners.get(name).add(entry);
          return () => listeners.get(name).delete(entry);
        },
        off(name) {
          listeners.delete(name);
        },
        emit(name, data) {
          emitted.push({ name, data });
        },
      },
      openURL(url) {
        opened.push(url);
      },
    },
  });
}
