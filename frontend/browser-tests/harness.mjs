// Shared set-up of the browser tests: the built UI on a loopback server,
// Chromium with a fresh profile, the mock runtime, and no traffic beyond loopback.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { launch } from "./chromium.mjs";
import { startCheckServer } from "./check-server.mjs";
import { installMockRuntime } from "./mock-runtime.js";
import { serve } from "./server.mjs";
import { readApi } from "../scripts/page-api.mjs";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
// The page's API, the same declaration the back end's table and the bridge are made from.
const api = readApi(readFileSync(join(root, "src/bridge/api.json"), "utf8"));
const operations = new Set(api.operations.map((op) => `${api.service}.${op.name}`));
const dist = join(root, "dist");
export const artifacts = join(root, "test-artifacts");

// A probe request: any outside host asked for "/" with a number as the query.
const PROBE = /^https:\/\/[^/]+\/\?[0-9.e-]+$/;
// The URL check on the service's web host, whichever host the build names.
const CHECK_URL = /^https:\/\/[^/]+\/api\/check-url$/;

export async function startHarness() {
  assert.ok(existsSync(join(dist, "index.html")), "dist/ is missing: run `npm run build` first");
  mkdirSync(artifacts, { recursive: true });
  const server = await serve(dist);
  const check = await startCheckServer();
  const browser = await launch({ viewport: { width: 350, height: 650 } });
  const state = { probeBody: "0", probes: [], checkOrigins: [], outside: [] };

  // Everything not served by our loopback server is answered or refused here.
  await browser.context.route(
    (url) => !url.href.startsWith(server.origin),
    async (route) => {
      const url = route.request().url();
      if (PROBE.test(url)) {
        state.probes.push(url);
        await route.fulfill({
          status: 200,
          contentType: "text/plain",
          headers: { "access-control-allow-origin": "*" },
          body: state.probeBody,
        });
      } else if (CHECK_URL.test(url)) {
        // Relayed as it is (method, headers, body) to the loopback stand-in.
        state.checkOrigins.push(new URL(url).origin);
        let response;
        try {
          response = await route.fetch({ url: check.origin + "/api/check-url" });
        } catch {
          await route.abort().catch(() => {});
          return;
        }
        // The page may be gone by the time a held answer comes.
        await route.fulfill({ response }).catch(() => {});
      } else {
        state.outside.push(url);
        await route.abort();
      }
    },
  );

  return {
    state,
    check,
    /** The browser context: a route added here is asked before the harness's own. */
    context: browser.context,
    async open(config = {}, { clock = false, path = "/", height = 650 } = {}) {
      // Pages left open by a failed test would otherwise sit in front of the new one.
      for (const old of browser.context.pages()) await old.close();
      const page = await browser.context.newPage();
      const errors = [];
      const lines = [];
      page.on("pageerror", (error) => errors.push(String(error)));
      page.on("console", (message) => {
        lines.push(message.text());
        if (message.text().includes("Content Security Policy")) errors.push(message.text());
      });
      await page.setViewportSize({ width: 350, height });
      if (clock) await page.clock.install();
      await page.addInitScript(installMockRuntime, { ...config, api });
      // The window only ever loads "/"; other pages are reached inside it.
      await page.goto(server.origin + "/");
      if (path !== "/") {
        await page.evaluate((to) => {
          history.pushState(null, "", to);
          dispatchEvent(new PopStateEvent("popstate"));
        }, path);
      }
      return new HomePage(page, errors, lines);
    },
    async close() {
      await browser.close();
      await check.close();
      await server.close();
    },
  };
}

export class HomePage {
  constructor(page, errors, lines) {
    this.page = page;
    this.errors = errors;
    /** The page's console lines, in order. */
    this.console = lines;
  }
  id(testId) {
    return this.page.getByTestId(testId);
  }
  /** The text as drawn: what is there only for screen readers (.sr-only) left out. */
  text(testId) {
    return this.id(testId).evaluate((e) => {
      const hidden = [...e.querySelectorAll(".sr-only")];
      for (const h of hidden) h.style.display = "none";
      const text = e.innerText;
      for (const h of hidden) h.style.display = "";
      return text;
    });
  }
  /** The argument lists of the page's calls of `name` ("FrontService.Start"), which must be in the API. */
  calls(name) {
    assert.ok(operations.has(name), `${name} is not an operation of the page's API`);
    return this.page.evaluate((n) => window.__mock.calls.filter((c) => c.name === n).map((c) => c.args), name);
  }
  mock(key) {
    return this.page.evaluate((k) => window.__mock[k], key);
  }
  fire(event) {
    return this.page.evaluate((e) => window.__mock.fire(e), event);
  }
  /** The test id of the focused element, or of the nearest element around it that has one; "body" for none. */
  focused() {
    return this.page.evaluate(() => {
      const e = document.activeElement;
      if (!e || e === document.body) return "body";
      return e.closest("[data-testid]")?.getAttribute("data-testid") ?? e.tagName.toLowerCase();
    });
  }
  /** Where the focus goes on each of `count` presses of `key` (Tab, Shift+Tab). */
  async tabStops(count, key = "Tab") {
    const stops = [];
    for (let i = 0; i < count; i++) {
      await this.page.keyboard.press(key);
      stops.push(await this.focused());
    }
    return stops;
  }
  /** Presses Tab until `testId` has the focus; fails when it does not come within `max` presses. */
  async tabTo(testId, max = 30) {
    const seen = [];
    for (let i = 0; i < max; i++) {
      await this.page.keyboard.press("Tab");
      const now = await this.focused();
      if (now === testId) return;
      seen.push(now);
    }
    assert.fail(`Tab never reached ${testId}: ${seen.join(", ")}`);
  }
  /** The nodes of Chromium's accessibility tree that a screen reader gets (ignored ones left out). */
  async axNodes() {
    const cdp = await this.page.context().newCDPSession(this.page);
    const { nodes } = await cdp.send("Accessibility.getFullAXTree");
    await cdp.detach();
    return nodes
      .filter((node) => !node.ignored)
      .map((node) => ({
        role: node.role?.value ?? "",
        name: node.name?.value ?? "",
        description: node.description?.value ?? "",
        properties: Object.fromEntries((node.properties ?? []).map((p) => [p.name, p.value?.value])),
      }));
  }
  /** Whether a click at the centre of `testId` (scrolled into view first) reaches it. */
  async reaches(testId) {
    const locator = this.id(testId);
    await locator.scrollIntoViewIfNeeded();
    return locator.evaluate((e) => {
      const r = e.getBoundingClientRect();
      const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
      return e === hit || e.contains(hit) || (e.tagName === "INPUT" && e.labels?.[0]?.contains(hit));
    });
  }
  async shot(name) {
    await this.page.screenshot({ path: join(artifacts, `${name}.png`) });
  }
  /**
   * Waits until every transition and animation on the page has ended: what is
   * measured or clicked then sits where it stays, also on a loaded machine.
   */
  async settled() {
    await this.page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished.catch(() => {}))));
  }
  /** Retries an assertion until it holds or the time is up. */
  async eventually(check, timeout = 5000) {
    const end = Date.now() + timeout;
    for (;;) {
      try {
        return await check();
      } catch (error) {
        if (Date.now() > end) throw error;
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
    }
  }
  async close() {
    assert.deepEqual(this.errors, [], "the page reported errors");
    assert.deepEqual(await this.mock("strays"), [], "the page went outside its API");
    await this.page.close();
  }
}

export const remoteConfig = (patch = {}) => ({
  current_version: "1.1.0",
  min_version: "1.0.0",
  update_link: "https://tavrin.test/download",
  banner_image_url: "https://tavrin.test/banner.png",
  banner_link: "https://tavrin.test/offer",
  dynamic_ip_guide_link: "https://tavrin.test/guide",
  ticketing_link: "https://tavrin.test/ticket",
  purchase_link: "https://tavrin.test/buy",
  free_dns: ["https://dns.tavrin.test/dns-query"],
  ...patch,
});
