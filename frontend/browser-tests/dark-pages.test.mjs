import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { startHarness } from "./harness.mjs";

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.close();
});

async function openAt(path, testId) {
  const page = await harness.open({}, { path });
  await page.id(testId).waitFor();
  return page;
}

// Calls of the front service beyond the Home page's, which loads first.
const pageCalls = (page) =>
  page.mock("calls").then((calls) => calls.filter((c) => c.name !== "FrontService.GetHomePage"));

const goTo = async (page, path) => {
  await page.id("menu-button").click();
  await page.id(`panel-item-${path}`).click();
};

const style = (page, testId, pseudo) =>
  page.id(testId).evaluate((e, p) => {
    const s = getComputedStyle(e, p);
    return { background: s.backgroundColor, border: s.borderColor, shadow: s.boxShadow, right: s.right, top: s.top, translate: s.translate };
  }, pseudo ?? null);

const LIGHT_GREY = "oklch(0.928 0.006 264.531)";
const DARK_GREY = "oklch(0.373 0.034 259.733)";
const KNOB_BORDER = "oklch(0.872 0.01 258.338)";
const RING = "oklch(0.809 0.105 251.813) 0px 0px 0px 4px";
const ON = "rgb(218, 101, 54)";

describe("Settings page", () => {
  test("shows its rows in order under the title", async () => {
    const page = await openAt("/settings", "page-settings");
    assert.equal(await page.text("page-title"), "تنظیمات");
    const rows = (await page.id("settings-rows").innerText()).split(/\s*\n\s*/).filter(Boolean);
    assert.deepEqual(rows, [
      "تنظیمات سیستم",
      "نمایش آگاه سازی",
      "محدودیت تعداد رکورد رخداد",
      "تنظیمات پیشرفته سیستم",
      "درخواست DNS بر بستر TCP",
      "تولید خروجی ایرادیابی",
    ]);
    const limit = page.page.locator("#limit");
    assert.deepEqual(
      // A numeric text field: a number field would refuse Persian digits.
      await limit.evaluate((e) => [e.type, e.inputMode, e.placeholder, document.querySelector("label[for=limit]")?.textContent]),
      ["text", "numeric", "1000", "محدودیت تعداد رکورد رخداد"],
    );
    // A switch is 44 × 24 drawn at 85%.
    const box = await page.id("switch-debug-track").boundingBox();
    assert.deepEqual([box.width, box.height].map((n) => Math.round(n * 10) / 10), [37.4, 20.4]);
    await page.shot("settings");
    await page.close();
  });

  test("the debug switch starts off at every opening and sends each flip", async () => {
    const page = await openAt("/settings", "page-settings");
    const debug = page.id("switch-debug");
    assert.equal(await debug.isChecked(), false);
    await page.id("switch-debug-track").click();
    assert.equal(await debug.isChecked(), true);
    await page.eventually(async () => assert.deepEqual(await page.calls("FrontService.SetDev"), [[true]]));

    // Switched on, then the page opened again: off, and on sends true once more.
    await goTo(page, "/about");
    await goTo(page, "/settings");
    await page.id("page-settings").waitFor();
    assert.equal(await debug.isChecked(), false);
    await page.id("switch-debug-track").click();
    await page.id("switch-debug-track").click();
    assert.equal(await debug.isChecked(), false);
    await page.eventually(async () =>
      assert.deepEqual(await page.calls("FrontService.SetDev"), [[true], [true], [false]]),
    );
    assert.deepEqual(
      page.console.filter((line) => line.startsWith("Debug output")),
      ["Debug output setting changed to: true", "Debug output setting changed to: true", "Debug output setting changed to: false"],
    );
    await page.close();
  });

  test("the other switches flip but send nothing", async () => {
    const page = await openAt("/settings", "page-settings");
    await page.id("switch-notifications-track").click();
    await page.id("switch-tcp-track").click();
    assert.equal(await page.id("switch-notifications").isChecked(), true);
    assert.equal(await page.id("switch-tcp").isChecked(), true);
    // Only the limit field's read of its stored value.
    assert.deepEqual(await pageCalls(page), [{ name: "FrontService.LoadString", args: ["LogRecordLimit", ""] }]);
    assert.deepEqual(await page.mock("emitted"), []);
    await page.shot("settings-switched");
    await page.close();
  });

  test("a switch is drawn off, on and focused as the colour scheme asks", async () => {
    const page = await openAt("/settings", "page-settings");
    let off = await style(page, "switch-tcp-track");
    let knob = await style(page, "switch-tcp-track", "::after");
    assert.equal(off.background, LIGHT_GREY);
    // The knob at the starting (right) edge of the right-to-left row.
    assert.deepEqual([knob.background, knob.border, knob.right, knob.top, knob.translate], [
      "rgb(255, 255, 255)",
      KNOB_BORDER,
      "2px",
      "2px",
      "none",
    ]);
    await page.id("switch-tcp-track").click();
    const on = await style(page, "switch-tcp-track");
    assert.equal(on.background, ON);
    // Focused by the click: the light-blue ring.
    assert.ok(on.shadow.includes(RING), on.shadow);
    // The knob slides by its own width to the left (once its 150 ms are over).
    await page.eventually(async () => {
      knob = await style(page, "switch-tcp-track", "::after");
      assert.deepEqual([knob.border, knob.translate], ["rgb(255, 255, 255)", "-100%"]);
    });

    await page.page.emulateMedia({ colorScheme: "dark" });
    off = await style(page, "switch-notifications-track");
    assert.equal(off.background, DARK_GREY);
    assert.equal((await style(page, "switch-tcp-track")).background, ON);
    await page.id("switch-notifications").focus();
    assert.equal(await page.id("switch-notifications").evaluate((e) => e === document.activeElement), true);
    // A ring of no width.
    assert.doesNotMatch((await style(page, "switch-notifications-track")).shadow, / [1-9]\d*px(,|$)/);
    await page.shot("settings-dark-scheme");
    await page.close();
  });
});

describe("Logs page", () => {
  test("has the title and the three buttons in a header over the whole width", async () => {
    const page = await openAt("/logs", "page-logs");
    assert.equal(await page.text("page-title"), "رخداد ها");
    const header = await page.id("logs-header").boundingBox();
    assert.deepEqual([header.x, header.y, header.width], [0, 0, 350]);
    for (const id of ["logs-refresh", "logs-clear", "logs-download"]) {
      // Clear of the title bar: the click reaches the button itself...
      const hit = await page.id(id).evaluate((e) => {
        const r = e.getBoundingClientRect();
        return e.contains(document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2));
      });
      assert.equal(hit, true, id);
      // ...and leaves the hide button uncovered.
      const hide = await page.id("hide-button").evaluate((e) => {
        const r = e.getBoundingClientRect();
        return e.contains(document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2));
      });
      assert.equal(hide, true);
    }
    await page.shot("logs");
    await page.close();
  });
});

describe("About page", () => {
  test("shows the logo, the text and three contact rows that open their links", async () => {
    const page = await openAt("/about", "page-about");
    assert.equal(await page.text("page-title"), "درباره ما");
    const logo = await page.id("about-logo").evaluate((e) => [e.getAttribute("src"), e.width, e.height]);
    assert.deepEqual(logo, ["/assets/logoOn-CnohwuaP.png", 128, 128]);
    const text = await page.id("about-text").evaluate((e) => {
      const s = getComputedStyle(e);
      return [s.direction, s.textAlign, s.fontSize, s.lineHeight, s.color];
    });
    assert.deepEqual(text, ["rtl", "right", "14px", "25px", "rgb(203, 203, 203)"]);

    const rows = ["contact-site", "contact-whatsapp", "contact-email"];
    const shown = [];
    for (const id of rows) {
      shown.push(await page.text(id));
      assert.equal(await page.id(id).evaluate((e) => getComputedStyle(e).color), "rgb(165, 85, 53)");
      await page.id(id).click();
    }
    assert.deepEqual(shown, ["tavrin.app", "ارسال پیام در واتس اپ", "support@tavrin.app"]);
    assert.deepEqual(await page.mock("opened"), [
      "https://tavrin.app",
      "https://api.whatsapp.com/send?phone=989100000000",
      "mailto:support@tavrin.app",
    ]);
    // The page itself stays.
    assert.equal(new URL(page.page.url()).pathname, "/about");
    assert.equal(await page.id("page-about").isVisible(), true);
    assert.deepEqual(harness.state.outside, []);
    await page.shot("about");
    await page.close();
  });
});
