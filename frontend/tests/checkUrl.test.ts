import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { checkUrl } from "../src/pages/checkUrl";
import { siteDomain, whatsAppLink } from "../src/pages/contacts";

describe("URL check", () => {
  let server: Server;
  let origin: string;
  let seen: { method?: string; path?: string; type?: string; body: string }[] = [];
  // What the next request gets; "drop" closes the connection unanswered.
  let answer: { status: number; body: string } | "drop" = { status: 200, body: "{}" };

  beforeAll(async () => {
    server = createServer((req, res) => {
      let body = "";
      req.on("data", (chunk) => (body += chunk));
      req.on("end", () => {
        seen.push({ method: req.method, path: req.url, type: req.headers["content-type"], body });
        if (answer === "drop") {
          req.socket.destroy();
          return;
        }
        res.writeHead(answer.status, { "content-type": "application/json" });
        res.end(answer.body);
      });
    });
    await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
    origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  });
  afterAll(() => new Promise<void>((resolve) => server.close(() => resolve())));

  it("gives up with an error when no answer comes in time", async () => {
    const log = { error: vi.fn() };
    // A fetch that never answers but, like the real one, ends when aborted.
    const hanging = ((_: unknown, init?: RequestInit) =>
      new Promise((_resolve, reject) => init?.signal?.addEventListener("abort", () => reject(init.signal?.reason)))) as typeof fetch;
    vi.useFakeTimers();
    try {
      const result = checkUrl(origin, "a.test", { fetch: hanging, log, timeoutMs: 15_000 });
      await vi.advanceTimersByTimeAsync(14_999);
      expect(log.error).not.toHaveBeenCalled();
      await vi.advanceTimersByTimeAsync(1);
      await expect(result).resolves.toBe("error");
      expect(log.error).toHaveBeenCalledWith("Error during API call:", expect.any(Error));
    } finally {
      vi.useRealTimers();
    }
  });

  it("posts the text exactly as typed, as JSON", async () => {
    seen = [];
    answer = { status: 200, body: '{"status":"supported"}' };
    for (const url of [" Example.com/a b ", ""]) await checkUrl(origin, url, { log: { error: vi.fn() } });
    expect(seen).toEqual([
      { method: "POST", path: "/api/check-url", type: "application/json", body: '{"url":" Example.com/a b "}' },
      { method: "POST", path: "/api/check-url", type: "application/json", body: '{"url":""}' },
    ]);
  });

  it.each([
    [200, '{"status":"blocked"}', "blocked", false],
    [200, '{"status":"supported","url":"x"}', "supported", false],
    [201, '{"status":"not_supported"}', "not_supported", false],
    [200, '{"status":"Blocked"}', "", false],
    [200, '{"status":""}', "", false],
    [200, "{}", "", false],
    [200, "null", "", false],
    [200, '["blocked"]', "", false],
    [500, '{"status":"supported"}', "error", false],
    [404, "not json", "error", false],
    [200, "not json", "error", true],
    [200, "", "error", true],
  ])("HTTP %i with %j -> %j", async (status, body, expected, logged) => {
    answer = { status, body };
    const log = { error: vi.fn() };
    expect(await checkUrl(origin, "example.com", { log })).toBe(expected);
    expect(log.error.mock.calls.map(([first]) => first)).toEqual(logged ? ["Error during API call:"] : []);
  });

  it("is an error, written to the console, when no answer comes", async () => {
    answer = "drop";
    const log = { error: vi.fn() };
    expect(await checkUrl(origin, "example.com", { log })).toBe("error");
    expect(log.error).toHaveBeenCalledWith("Error during API call:", expect.anything());
  });
});

describe("contact links", () => {
  it.each([
    ["https://tavrin.app", "tavrin.app"],
    ["https://127.0.0.9:8443/", "127.0.0.9:8443"],
    ["not a link", "not a link"],
  ])("%s is shown as %s", (link, shown) => expect(siteDomain(link)).toBe(shown));

  it("puts the number into WhatsApp's phone parameter", () => {
    expect(whatsAppLink("989100000000")).toBe("https://api.whatsapp.com/send?phone=989100000000");
  });
});
