// Stands in for the desktop layer's window.loomview inside the page. Installed
// before the page's own scripts run; `config` is plain data from the test, and
// `config.api` the page's API that the real back end serves (src/bridge/api.json
// as scripts/page-api.mjs reads it). window.__mock lets the test read what the
// page called and fire events; what the page did outside the API is kept in
// window.__mock.strays.
export function installMockRuntime(config) {
  const { api } = config;
  const calls = [];
  const emitted = [];
  const opened = [];
  const strays = [];
  const listeners = new Map();
  const store = new Map(Object.entries(config.store ?? {}));
  const held = [];
  let holding = false;
  // Qualified name ("FrontService.Start") to the number of arguments it takes.
  const arity = new Map(api.operations.map((op) => [`${api.service}.${op.name}`, op.args.length]));
  // The program's log as the back end reads it: one list of lines, a cursor
  // being the count of lines seen, and the clear as the count at its time.
  const log = config.log ?? {};
  const logLines = [...(log.lines ?? [])];
  let clearedAt = 0;
  const view = (from, limit, reset) => ({
    Lines: logLines.slice(Math.max(from, clearedAt, logLines.length - limit)),
    Cursor: String(logLines.length),
    Reset: reset,
  });
  // The back end's switches; SetDev moves the debug one as the logger's level does.
  const settings = {
    ShowNotifications: false,
    StartAtSignIn: false,
    ProtectOnStart: false,
    DebugOutput: false,
    ...(config.settings ?? {}),
  };
  let resume = config.resume ?? null;

  // The operations that answer more than null, by their declared names.
  const answers = {
    GetHomePage() {
      if (config.homePage === "pending") return new Promise(() => {});
      if (config.homePage === "fail") return Promise.reject("remote configuration not loaded");
      return Promise.resolve(config.homePage ?? null);
    },
    LoadString(args) {
      return Promise.resolve(store.has(args[0]) ? store.get(args[0]) : (args[1] ?? ""));
    },
    StoreString(args) {
      const save = () => {
        store.set(args[0], args[1]);
        return null;
      };
      // Held back (a slow disk) until the test releases it.
      if (holding) return new Promise((resolve) => held.push(() => resolve(save())));
      return Promise.resolve(save());
    },
    // The back end keeps Start open for the whole run.
    Start: () => new Promise(() => {}),
    ReadLogs(args) {
      return Promise.resolve(view(0, args[0], false));
    },
    FollowLogs(args) {
      const seen = /^[0-9]+$/.test(args[0]) ? Number(args[0]) : NaN;
      // A cursor of nothing known: the newest lines afresh.
      if (!(seen <= logLines.length)) return Promise.resolve(view(0, args[1], true));
      return Promise.resolve(view(seen, args[1], false));
    },
    ClearLogs() {
      clearedAt = logLines.length;
      return Promise.resolve(null);
    },
    DownloadLogs() {
      return Promise.resolve({
        Path: log.downloadFails ? "" : (log.downloadPath ?? "/home/user/Downloads/tavrin-logs-2025-03-01-13-50-30.txt"),
      });
    },
    GetSettings() {
      if (config.settingsFail) return Promise.reject("store not readable");
      return Promise.resolve({ ...settings });
    },
    SetShowNotifications(args) {
      settings.ShowNotifications = args[0];
      return Promise.resolve(null);
    },
    SetProtectOnStart(args) {
      settings.ProtectOnStart = args[0];
      return Promise.resolve(null);
    },
    SetStartAtSignIn(args) {
      // A refused change answers with what is there.
      if (!config.signInRefused) settings.StartAtSignIn = args[0];
      return Promise.resolve(settings.StartAtSignIn);
    },
    SetDev(args) {
      settings.DebugOutput = args[0];
      return Promise.resolve(null);
    },
    TakeResume() {
      // Once per program start.
      const answer = resume;
      resume = null;
      return Promise.resolve(answer);
    },
  };
  for (const op of Object.keys(answers)) {
    if (!arity.has(`${api.service}.${op}`)) throw new Error(`mock runtime: ${op} is not in the page's API`);
  }

  // As the back end answers: an unknown name or a wrong count is refused.
  const answer = (name, args) => {
    if (!arity.has(name)) {
      strays.push(`call of ${name}`);
      return Promise.reject(`unknown operation ${name}`);
    }
    const op = name.slice(api.service.length + 1);
    if (args.length !== arity.get(name)) {
      strays.push(`call of ${name} with ${args.length} arguments`);
      return Promise.reject(`${op}: received ${args.length} arguments, expected ${arity.get(name)}`);
    }
    return answers[op] ? answers[op](args) : Promise.resolve(null);
  };

  window.__mock = {
    calls,
    emitted,
    opened,
    store,
    strays,
    settings,
    fire(name) {
      if (!api.toPage.includes(name)) throw new Error(`the back end sends no event ${name}`);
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
    /** The program writes these lines to its log. */
    writeLog(lines) {
      logLines.push(...lines);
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
          if (!api.toPage.includes(name)) strays.push(`listener for ${name}`);
          if (!listeners.has(name)) listeners.set(name, new Set());
          const entry = (data) => callback(data);
          listeners.get(name).add(entry);
          return () => listeners.get(name).delete(entry);
        },
        off(name) {
          listeners.delete(name);
        },
        emit(name, data) {
          if (!api.fromPage.includes(name)) strays.push(`event ${name}`);
          emitted.push({ name, data });
        },
      },
      openURL(url) {
        opened.push(url);
      },
    },
  });
}
