// What screen readers and keyboard users get: the protection state announced
// once per change, the DNS check's button keeping the focus, a check that
// ends, no hidden control in the focus order, and focus shown where it lands.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { remoteConfig, startHarness } from "./harness.mjs";
import { decodePng } from "./png.mjs";

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.close();
  harness = undefined;
});

const WAITING = "شما در حال اتصال هستید. این فرآیند ممکن است زمان بر باشد";
const FREE_ON = "تاورین رایگان فعال شد";
const IDLE = "تاورین فعال نیست";
const ERROR_LINE = "خطایی رخ داده است لطفا مجددا تلاش کنید";

describe("the protection state announced", () => {
  test("on, off, waiting and failing are each announced once; the toggle tells error from idle", async () => {
    const home = await harness.open({ homePage: remoteConfig() }, { clock: true });
    // The polite live region and every change of its text.
    const live = home.page.locator("[role=status]").filter({ hasText: IDLE });
    assert.equal(await live.count(), 1);
    await live.evaluate((e) => {
      window.__said = [];
      new MutationObserver(() => window.__said.push(e.textContent)).observe(e, { subtree: true, childList: true, characterData: true });
    });
    const toggleDescription = async () =>
      (await home.axNodes()).find((n) => n.role === "button" && n.name === "اتصال تاورین").description;
    const idleDescription = await toggleDescription();

    await home.id("toggle").click();
    await home.page.clock.runFor(3000);
    await home.fire("started");
    await home.fire("error");
    const errorDescription = await toggleDescription();
    await home.fire("stopped");
    await home.eventually(async () => assert.equal(await toggleDescription(), idleDescription));
    const said = await home.page.evaluate(() => window.__said);
    assert.equal(said.length, 4, said.join(" | "));
    assert.deepEqual(said.slice(0, 2), [WAITING, FREE_ON]);
    assert.notEqual(said[2], IDLE);
    assert.match(said[2], /خطا/);
    assert.equal(said[3], IDLE);
    assert.notEqual(errorDescription, idleDescription);
    await home.close();
  });
});

describe("the DNS check for keyboard and screen reader", () => {
  test("the button keeps the focus through a check and the result is announced", async () => {
    harness.check.reset();
    const page = await harness.open({}, { path: "/check-dns" });
    await page.id("check-url-field").fill("example.com");
    const release = harness.check.hold();
    await page.id("check-url-field").focus();
    await page.tabTo("check-url-button");
    await page.page.keyboard.press("Enter");
    await page.eventually(async () => assert.equal(harness.check.requests.length, 1));
    assert.equal(await page.focused(), "check-url-button");
    // Refused while one runs.
    await page.page.keyboard.press("Enter");
    release();
    await page.eventually(async () => assert.equal(await page.text("check-url-result"), "این سایت توسط تاورین پشتیبانی میشود"));
    assert.equal(await page.focused(), "check-url-button");
    assert.equal(harness.check.requests.length, 1);
    assert.equal(await page.id("check-url-result").getAttribute("role"), "status");
    await page.close();
  });

  test("a check whose answer never comes ends after 15 s and can be tried again as typed", async () => {
    harness.check.reset();
    const page = await harness.open({}, { path: "/check-dns", clock: true });
    await page.id("check-url-field").fill("slow.example");
    const release = harness.check.hold();
    await page.id("check-url-button").click();
    await page.eventually(async () => assert.equal(harness.check.requests.length, 1));
    await page.page.clock.runFor(14_000);
    assert.equal(await page.text("check-url-result"), "");
    await page.page.clock.runFor(1_000);
    await page.eventually(async () => assert.equal(await page.text("check-url-result"), ERROR_LINE));
    release();
    harness.check.reset();
    assert.equal(await page.id("check-url-field").inputValue(), "slow.example");
    await page.id("check-url-button").click();
    await page.eventually(async () => assert.equal(await page.text("check-url-result"), "این سایت توسط تاورین پشتیبانی میشود"));
    assert.deepEqual(harness.check.requests.map((r) => JSON.parse(r.body).url), ["slow.example"]);
    await page.close();
  });
});

describe("focus you can see", () => {
  test("with a static IP the hidden guide is neither focusable nor exposed", async () => {
    const home = await harness.open({ homePage: remoteConfig() });
    await home.id("mode-PRO_MODE").click();
    await home.id("ip-0").click();
    await new Promise((resolve) => setTimeout(resolve, 300));
    await home.page.evaluate(() => document.activeElement?.blur());
    const stops = await home.tabStops(12);
    assert.ok(!stops.includes("guide"), stops.join(", "));
    const names = (await home.axNodes()).map((n) => n.name);
    assert.ok(!names.includes("راهنما"));
    await home.close();
  });

  /** The element (a switch: its track) with 6 px around it, as drawn. */
  const look = async (locator) => {
    await new Promise((resolve) => setTimeout(resolve, 200));
    const box = await locator.evaluate((e) => {
      const r = (e.type === "checkbox" ? e.nextElementSibling : e).getBoundingClientRect();
      return { x: r.x - 6, y: r.y - 6, width: r.width + 12, height: r.height + 12 };
    });
    return decodePng(await locator.page().screenshot({ clip: box }));
  };
  /** Whether the two looks differ clearly in more than a few pixels. */
  const shows = (a, b) => {
    let count = 0;
    for (let i = 0; i < a.rgba.length; i += 4) {
      if (Math.max(...[0, 1, 2].map((c) => Math.abs(a.rgba[i + c] - b.rgba[i + c]))) > 40) count++;
    }
    return count > 20;
  };

  test("the link field, the limit field and the switches in the dark scheme show the keyboard's focus", async () => {
    const home = await harness.open({ homePage: remoteConfig() });
    await home.id("mode-PRO_MODE").click();
    const field = home.id("update-link");
    const unfocused = await look(field);
    await home.page.evaluate(() => document.activeElement?.blur());
    await home.tabTo("update-link");
    assert.ok(shows(await look(field), unfocused), "link field");
    await home.close();

    for (const scheme of ["light", "dark"]) {
      const page = await harness.open({}, { path: "/settings" });
      await page.page.emulateMedia({ colorScheme: scheme });
      // Every control that takes focus; the unavailable TCP switch takes none.
      for (const id of ["limit", "switch-notifications", "switch-sign-in", "switch-resume", "switch-debug"]) {
        const locator = id === "limit" ? page.page.locator("#limit") : page.id(id);
        await page.page.evaluate(() => document.activeElement?.blur());
        const before = await look(locator);
        for (let i = 0; i < 12 && !(await locator.evaluate((e) => e === document.activeElement)); i++) await page.page.keyboard.press("Tab");
        assert.equal(await locator.evaluate((e) => e === document.activeElement), true, id);
        assert.ok(shows(await look(locator), before), `${scheme}: ${id} shows no focus`);
      }
      await page.close();
    }
  });
});
