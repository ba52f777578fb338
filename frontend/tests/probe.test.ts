import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { judgeProbeBody, runProbe } from "../src/home/probe";
import { IPType } from "../src/state/types";

const { STATIC_IP_TYPE, DYNAMIC_IP_TYPE } = IPType;

describe("probe body", () => {
  it.each([
    ["0", "FREE_MODE", DYNAMIC_IP_TYPE, ""],
    ["2", "PRO_MODE", STATIC_IP_TYPE, ""],
    ["1", "FREE_MODE", STATIC_IP_TYPE, "Fail"],
    ["", "PRO_MODE", DYNAMIC_IP_TYPE, "Dynamic-Fail"],
    ["0\n", "PRO_MODE", STATIC_IP_TYPE, "Static-Fail"],
    [" 2", "PRO_MODE", DYNAMIC_IP_TYPE, "Dynamic-Fail"],
  ] as const)("%j in %s with IP type %i -> %j", (body, mode, ip, expected) => {
    expect(judgeProbeBody(body, mode, ip)).toBe(expected);
  });
});

describe("probe request", () => {
  let server: Server;
  let origin: string;
  const seen: string[] = [];
  let answer = { status: 200, body: "0" };

  beforeAll(async () => {
    server = createServer((req, res) => {
      seen.push(req.url ?? "");
      res.writeHead(answer.status, { "content-type": "text/plain" });
      res.end(answer.body);
    });
    await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
    origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  });
  afterAll(() => new Promise<void>((resolve) => server.close(() => resolve())));

  const log = { log: vi.fn(), error: vi.fn() };

  it("asks for / with a fresh random number as the whole query", async () => {
    seen.length = 0;
    answer = { status: 200, body: "0" };
    await runProbe({ origin, mode: "FREE_MODE", ipType: DYNAMIC_IP_TYPE, log });
    await runProbe({ origin, mode: "FREE_MODE", ipType: DYNAMIC_IP_TYPE, log });
    expect(seen).toHaveLength(2);
    for (const url of seen) expect(url).toMatch(/^\/\?0\.\d+$/);
    expect(seen[0]).not.toBe(seen[1]);
  });

  it.each([
    [500, "2", ""],
    [200, "1", "Static-Fail"],
    [404, "", "Static-Fail"],
  ])("reads the body whatever the status (%i, %j -> %j)", async (status, body, expected) => {
    answer = { status, body };
    log.log.mockClear();
    expect(await runProbe({ origin, mode: "PRO_MODE", ipType: STATIC_IP_TYPE, log })).toBe(expected);
    expect(log.log).toHaveBeenCalledWith("check result is:", body);
  });

  it("reports Fail, whatever the mode, when the host cannot be reached", async () => {
    const closed = createServer();
    await new Promise<void>((resolve) => closed.listen(0, "127.0.0.1", resolve));
    const port = (closed.address() as AddressInfo).port;
    await new Promise<void>((resolve) => closed.close(() => resolve()));
    log.error.mockClear();
    const result = await runProbe({ origin: `http://127.0.0.1:${port}`, mode: "PRO_MODE", ipType: DYNAMIC_IP_TYPE, log });
    expect(result).toBe("Fail");
    expect(String(log.error.mock.calls[0][0])).toContain(`127.0.0.1:${port}`);
  });
});
