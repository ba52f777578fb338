import { describe, expect, it, vi } from "vitest";
import { OPERATIONS, SERVICE, type Operation } from "../src/bridge/api.gen";
import { createBridge } from "../src/bridge/bridge";
import { toRemoteConfig } from "../src/bridge/remoteConfig";
import type { LoomviewRuntime } from "../src/bridge/runtime";

function mockRuntime() {
  const listeners = new Map<string, Set<(data: unknown) => void>>();
  const runtime = {
    call: vi.fn(async (name: string) => (name === "FrontService.LoadString" ? null : { ok: name })),
    events: {
      on: vi.fn((name: string, callback: (data: unknown) => void) => {
        let set = listeners.get(name);
        if (!set) listeners.set(name, (set = new Set()));
        const entry = (data: unknown) => callback(data);
        set.add(entry);
        return () => set.delete(entry);
      }),
      off: vi.fn((name: string) => listeners.delete(name)),
      emit: vi.fn(),
    },
    openURL: vi.fn(),
  } satisfies LoomviewRuntime;
  const fire = (name: string) => listeners.get(name)?.forEach((listener) => listener([]));
  return { runtime, fire };
}

describe("bridge", () => {
  it("calls the front service's operations by their qualified names", async () => {
    const { runtime } = mockRuntime();
    const bridge = createBridge(() => runtime);
    await bridge.front.Start({ IpMode: 1, TavrinMode: 0, UpdateLink: "" });
    await bridge.front.StoreString("UpdateLink", "x");
    await bridge.front.SetDev(true);
    await bridge.front.Stop();
    expect(runtime.call.mock.calls).toEqual([
      ["FrontService.Start", { IpMode: 1, TavrinMode: 0, UpdateLink: "" }],
      ["FrontService.StoreString", "UpdateLink", "x"],
      ["FrontService.SetDev", true],
      ["FrontService.Stop"],
    ]);
    expect(await bridge.front.GetHomePage()).toEqual({ ok: "FrontService.GetHomePage" });
    // A null answer still gives the page a text.
    expect(await bridge.front.LoadString("UpdateLink", "")).toBe("");
  });

  it("forwards every operation of the page's API by its own name with all its arguments", async () => {
    for (const operation of Object.keys(OPERATIONS) as Operation[]) {
      const { runtime } = mockRuntime();
      const args = Array.from({ length: OPERATIONS[operation] }, (_, i) => `argument ${i + 1}`);
      const forward = createBridge(() => runtime).front[operation] as (...args: unknown[]) => Promise<unknown>;
      await forward(...args);
      expect(runtime.call.mock.calls, operation).toEqual([[`${SERVICE}.${operation}`, ...args]]);
    }
  });

  it("reads the Logs page's answers from the back end's records", async () => {
    const { runtime } = mockRuntime();
    // Records of other shapes than the mock's usual answers.
    runtime.call.mockImplementation(
      async (name: string) =>
        (name === "FrontService.DownloadLogs" ? { Path: "/d/x.txt" } : { Lines: ["a"], Cursor: "c", Reset: false }) as never,
    );
    const bridge = createBridge(() => runtime);
    expect(await bridge.front.ReadLogs(1000)).toEqual({ lines: ["a"], cursor: "c", reset: false });
    expect(await bridge.front.FollowLogs("c", 5)).toEqual({ lines: ["a"], cursor: "c", reset: false });
    await bridge.front.ClearLogs();
    expect(await bridge.front.DownloadLogs()).toBe("/d/x.txt");
    expect(runtime.call.mock.calls).toEqual([
      ["FrontService.ReadLogs", 1000],
      ["FrontService.FollowLogs", "c", 5],
      ["FrontService.ClearLogs"],
      ["FrontService.DownloadLogs"],
    ]);
  });

  it("reads the settings and the resume defensively: anything but true is off, an odd request is none", async () => {
    const { runtime } = mockRuntime();
    const bridge = createBridge(() => runtime);
    const answers: Record<string, unknown> = {
      "FrontService.GetSettings": { ShowNotifications: true, StartAtSignIn: "yes", DebugOutput: 1 },
      "FrontService.SetStartAtSignIn": true,
      "FrontService.TakeResume": { IpMode: 1, TavrinMode: 0 },
    };
    runtime.call.mockImplementation(async (name: string) => (answers[name] ?? null) as { ok: string } | null);
    expect(await bridge.front.GetSettings()).toEqual({
      ShowNotifications: true,
      StartAtSignIn: false,
      ProtectOnStart: false,
      DebugOutput: false,
    });
    expect(await bridge.front.SetStartAtSignIn(true)).toBe(true);
    expect(await bridge.front.TakeResume()).toEqual({ IpMode: 1, TavrinMode: 0 });
    for (const odd of [null, "on", { IpMode: 2, TavrinMode: 0 }, { IpMode: 1 }]) {
      answers["FrontService.TakeResume"] = odd;
      expect(await bridge.front.TakeResume()).toBeNull();
    }
    answers["FrontService.GetSettings"] = null;
    expect(Object.values(await bridge.front.GetSettings())).toEqual([false, false, false, false]);
    await bridge.front.SetShowNotifications(true);
    await bridge.front.SetProtectOnStart(false);
    expect(runtime.call.mock.calls.slice(-2)).toEqual([
      ["FrontService.SetShowNotifications", true],
      ["FrontService.SetProtectOnStart", false],
    ]);
  });

  it("passes on the runtime's error text", async () => {
    const { runtime } = mockRuntime();
    runtime.call.mockImplementationOnce(() => Promise.reject("agent pipe not found"));
    await expect(createBridge(() => runtime).front.Stop()).rejects.toBe("agent pipe not found");
  });

  it("removes only its own listener, leaving others of the same event", () => {
    const { runtime, fire } = mockRuntime();
    const bridge = createBridge(() => runtime);
    const shell = vi.fn();
    const page = vi.fn();
    bridge.on("error", shell);
    const off = bridge.on("error", page);
    off();
    fire("error");
    expect(shell).toHaveBeenCalledTimes(1);
    expect(page).not.toHaveBeenCalled();
    expect(runtime.events.off).not.toHaveBeenCalled();
  });

  it("emits hide with an empty object and hands links to the opener", () => {
    const { runtime } = mockRuntime();
    const bridge = createBridge(() => runtime);
    bridge.hide();
    bridge.openURL("https://example.test/");
    expect(runtime.events.emit).toHaveBeenCalledWith("hide", {});
    expect(runtime.openURL).toHaveBeenCalledWith("https://example.test/");
  });

  it("fails calls cleanly where no runtime was injected", async () => {
    const bridge = createBridge(() => undefined);
    await expect(bridge.front.GetHomePage()).rejects.toMatch(/runtime/);
    expect(() => bridge.on("started", () => {})()).not.toThrow();
  });
});

describe("remote configuration model", () => {
  it("fills missing keys and null lists with empty values", () => {
    const config = toRemoteConfig({ min_version: "1.2.0", free_dns: null, pro_dns: ["https://a/dns-query"] });
    expect(config).toMatchObject({
      min_version: "1.2.0",
      current_version: "",
      banner_link: "",
      free_dns: [],
      pro_dns: ["https://a/dns-query"],
      version: {},
    });
  });

  it.each([null, undefined, "text", [1, 2]])("treats %j as no record", (raw) => {
    expect(toRemoteConfig(raw)).toBeNull();
  });
});
