import { describe, expect, it, vi } from "vitest";
import { createAppStore } from "../src/state/appStore";
import { ConnectionState, IPType } from "../src/state/types";
import { fakeBridge, settle } from "./fakeBridge";

const quiet = { error: vi.fn() };

describe("application store", () => {
  it("starts in free mode, dynamic IP, no link, idle", () => {
    const store = createAppStore(fakeBridge().bridge, quiet);
    expect(store.getState()).toEqual({
      mode: "FREE_MODE",
      IP_Type: IPType.DYNAMIC_IP_TYPE,
      linkUpdater: "",
      connectingState: ConnectionState.IDLE,
    });
  });

  it("sends a start request with the numbers of the current settings and waits", async () => {
    const fake = fakeBridge();
    const store = createAppStore(fake.bridge, quiet);
    await store.changeMode("PRO_MODE");
    store.changeIPType(IPType.STATIC_IP_TYPE);
    await store.changeLinkUpdater("https://example.test/u/1");
    store.toggleIsRunning();
    expect(store.getState().connectingState).toBe(ConnectionState.WAITING);
    expect(fake.front.Start).toHaveBeenCalledWith({ IpMode: 0, TavrinMode: 1, UpdateLink: "https://example.test/u/1" });
    expect(Object.keys(fake.front.Start.mock.calls[0][0]).sort()).toEqual(["IpMode", "TavrinMode", "UpdateLink"]);
  });

  it("repeats the start request while waiting, and asks for a stop only when running", () => {
    const fake = fakeBridge();
    const store = createAppStore(fake.bridge, quiet);
    store.toggleIsRunning();
    store.toggleIsRunning();
    expect(fake.front.Start).toHaveBeenCalledTimes(2);
    expect(fake.front.Start).toHaveBeenLastCalledWith({ IpMode: 1, TavrinMode: 0, UpdateLink: "" });
    fake.fire("started");
    store.toggleIsRunning();
    expect(fake.front.Stop).toHaveBeenCalledTimes(1);
    expect(store.getState().connectingState).toBe(ConnectionState.RUNNING);
    fake.fire("stopped");
    expect(store.getState().connectingState).toBe(ConnectionState.IDLE);
  });

  it("follows the back end's events and subscribes once, at creation", () => {
    const fake = fakeBridge();
    const store = createAppStore(fake.bridge, quiet);
    expect(["started", "stopped", "error"].map((e) => fake.listenerCount(e as "started"))).toEqual([1, 1, 1]);
    store.toggleIsRunning();
    fake.fire("stopped");
    expect(store.getState().connectingState).toBe(ConnectionState.IDLE);
    fake.fire("error");
    expect(store.getState().connectingState).toBe(ConnectionState.ERROR);
    fake.fire("started");
    expect(store.getState().connectingState).toBe(ConnectionState.RUNNING);
  });

  it("does not surface a failing Start or Stop", async () => {
    const fake = fakeBridge();
    fake.front.Start.mockImplementation(() => Promise.reject("no agent"));
    const log = { error: vi.fn() };
    const store = createAppStore(fake.bridge, log);
    store.toggleIsRunning();
    await settle();
    expect(store.getState().connectingState).toBe(ConnectionState.WAITING);
    expect(log.error).toHaveBeenCalled();
  });

  it("loads the stored link when the paid mode is chosen, storing it again", async () => {
    const fake = fakeBridge();
    const store = createAppStore(fake.bridge, quiet);
    await store.changeMode("PRO_MODE");
    await settle();
    // The first start of the program: the empty default is stored.
    expect(fake.front.LoadString).toHaveBeenCalledWith("UpdateLink", "");
    expect(fake.front.StoreString).toHaveBeenCalledWith("UpdateLink", "");
    await store.changeLinkUpdater("https://example.test/a");
    await store.changeMode("FREE_MODE");
    expect(store.getState()).toMatchObject({ mode: "FREE_MODE", linkUpdater: "https://example.test/a" });
    fake.stored.set("UpdateLink", "https://example.test/b");
    await store.changeMode("PRO_MODE");
    await settle();
    expect(store.getState()).toMatchObject({ mode: "PRO_MODE", linkUpdater: "https://example.test/b" });
  });

  it("keeps the previous link when storing fails", async () => {
    const fake = fakeBridge();
    const log = { error: vi.fn() };
    const store = createAppStore(fake.bridge, log);
    await store.changeLinkUpdater("kept");
    fake.options.failStore = true;
    await store.changeLinkUpdater("lost");
    expect(store.getState().linkUpdater).toBe("kept");
    expect(fake.stored.get("UpdateLink")).toBe("kept");
    expect(log.error).toHaveBeenCalledTimes(1);
  });

  it("still switches to the paid mode when storing the loaded link fails", async () => {
    const fake = fakeBridge({ failStore: true });
    fake.stored.set("UpdateLink", "https://example.test/old");
    const store = createAppStore(fake.bridge, quiet);
    await store.changeMode("PRO_MODE");
    await settle();
    expect(store.getState()).toMatchObject({ mode: "PRO_MODE", linkUpdater: "" });
  });

  it("leaves the mode as it was when loading the link fails", async () => {
    const fake = fakeBridge({ failLoad: true });
    const store = createAppStore(fake.bridge, quiet);
    await store.changeMode("PRO_MODE");
    await settle();
    expect(store.getState().mode).toBe("FREE_MODE");
    expect(fake.front.StoreString).not.toHaveBeenCalled();
  });

  it("saves one link at a time, in order, the last text last", async () => {
    const fake = fakeBridge();
    const answers: (() => void)[] = [];
    fake.front.StoreString.mockImplementation(
      (key: string, value: string) =>
        new Promise<void>((resolve) =>
          answers.push(() => {
            fake.stored.set(key, value);
            resolve();
          }),
        ),
    );
    const store = createAppStore(fake.bridge, quiet);
    const typed = ["h", "ht", "htt", "http"];
    const done = typed.map((link) => store.changeLinkUpdater(link));
    // The first is under way; the others wait as one, the newest.
    expect(fake.front.StoreString.mock.calls).toEqual([["UpdateLink", "h"]]);
    answers.shift()!();
    await settle();
    expect(store.getState().linkUpdater).toBe("h");
    expect(fake.front.StoreString.mock.calls.map(([, link]) => link)).toEqual(["h", "http"]);
    answers.shift()!();
    await Promise.all(done);
    expect(store.getState().linkUpdater).toBe("http");
    expect(fake.stored.get("UpdateLink")).toBe("http");
    expect(answers).toEqual([]);
  });

  it("reads the stored link for the paid mode only once the saves under way have landed", async () => {
    const fake = fakeBridge();
    let answer = () => {};
    fake.front.StoreString.mockImplementationOnce(
      (key: string, value: string) =>
        new Promise<void>((resolve) => {
          answer = () => {
            fake.stored.set(key, value);
            resolve();
          };
        }),
    );
    const store = createAppStore(fake.bridge, quiet);
    void store.changeLinkUpdater("https://example.test/new");
    const chosen = store.changeMode("PRO_MODE");
    await settle();
    expect(fake.front.LoadString).not.toHaveBeenCalled();
    answer();
    await chosen;
    await settle();
    expect(fake.front.LoadString).toHaveBeenCalledTimes(1);
    expect(store.getState()).toMatchObject({ mode: "PRO_MODE", linkUpdater: "https://example.test/new" });
    expect(fake.stored.get("UpdateLink")).toBe("https://example.test/new");
  });

  it("does not store the loaded link over a text typed while it was being read", async () => {
    const fake = fakeBridge();
    fake.stored.set("UpdateLink", "https://example.test/old");
    let load = (_value: string) => {};
    fake.front.LoadString.mockImplementationOnce(() => new Promise<string>((resolve) => (load = resolve)));
    const store = createAppStore(fake.bridge, quiet);
    const chosen = store.changeMode("PRO_MODE");
    await settle();
    await store.changeLinkUpdater("https://example.test/typed");
    load("https://example.test/old");
    await chosen;
    await settle();
    expect(fake.front.StoreString.mock.calls.map(([, link]) => link)).toEqual(["https://example.test/typed"]);
    expect(store.getState()).toMatchObject({ mode: "PRO_MODE", linkUpdater: "https://example.test/typed" });
  });

  it("resumes protection with the mode and IP type the back end names and the stored link", async () => {
    const fake = fakeBridge({ resume: { IpMode: IPType.STATIC_IP_TYPE, TavrinMode: 1 } });
    fake.stored.set("UpdateLink", "https://example.test/u/9");
    const store = createAppStore(fake.bridge, quiet);
    await store.resumeProtection();
    expect(store.getState()).toMatchObject({
      mode: "PRO_MODE",
      IP_Type: IPType.STATIC_IP_TYPE,
      linkUpdater: "https://example.test/u/9",
      connectingState: ConnectionState.WAITING,
    });
    // The toggle's own start request.
    expect(fake.front.Start).toHaveBeenCalledWith({ IpMode: 0, TavrinMode: 1, UpdateLink: "https://example.test/u/9" });
    // A refused start then goes the way a failed click goes.
    fake.fire("error");
    expect(store.getState().connectingState).toBe(ConnectionState.ERROR);
  });

  it("resumes nothing when the back end says no, fails, or the user clicked first", async () => {
    for (const options of [{}, { failResume: true }]) {
      const fake = fakeBridge(options);
      const store = createAppStore(fake.bridge, quiet);
      await store.resumeProtection();
      expect(fake.front.Start).not.toHaveBeenCalled();
      expect(store.getState()).toMatchObject({ mode: "FREE_MODE", connectingState: ConnectionState.IDLE });
    }
    const fake = fakeBridge({ resume: { IpMode: IPType.DYNAMIC_IP_TYPE, TavrinMode: 1 } });
    let answer = () => {};
    fake.front.TakeResume.mockImplementationOnce(
      () => new Promise((resolve) => (answer = () => resolve({ IpMode: IPType.DYNAMIC_IP_TYPE, TavrinMode: 1 }))),
    );
    const store = createAppStore(fake.bridge, quiet);
    const resumed = store.resumeProtection();
    store.toggleIsRunning();
    answer();
    await resumed;
    expect(fake.front.Start).toHaveBeenCalledTimes(1);
    expect(store.getState().mode).toBe("FREE_MODE");
  });

  it("notifies subscribers only on a real change", () => {
    const store = createAppStore(fakeBridge().bridge, quiet);
    const listener = vi.fn();
    store.subscribe(listener);
    store.toggleIsRunning();
    store.toggleIsRunning();
    store.changeIPType(IPType.DYNAMIC_IP_TYPE);
    expect(listener).toHaveBeenCalledTimes(1);
  });
});
