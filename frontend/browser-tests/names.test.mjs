// Every control has a Persian accessible name, and the document says it is
// Persian while keeping its left-to-right layout. The names are read from
// Chromium's accessibility tree, as a screen reader gets them.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { remoteConfig, startHarness } from "./harness.mjs";

const CONTROLS = new Set(["button", "link", "textbox", "checkbox", "switch", "spinbutton", "radio", "dialog", "navigation"]);
const PERSIAN = /[\u0600-\u06FF]/;
// Texts shown in Latin letters on the About page: the site's domain and the mail address.
const LATIN = new Set(["tavrin.app", "support@tavrin.app"]);

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.close();
});

/** Role and name of each control a screen reader can reach now (inert and hidden ones left out), sorted. */
async function controls(home) {
  const cdp = await home.page.context().newCDPSession(home.page);
  const { nodes } = await cdp.send("Accessibility.getFullAXTree");
  await cdp.detach();
  return nodes
    .filter((node) => !node.ignored && CONTROLS.has(node.role?.value))
    .map((node) => `${node.role.value}: ${node.name?.value ?? ""}`)
    .sort();
}

function assertPersianNames(list) {
  for (const entry of list) {
    const name = entry.slice(entry.indexOf(": ") + 2);
    assert.ok(PERSIAN.test(name) || LATIN.has(name), `no Persian name: ${entry}`);
  }
}

describe("accessible names", () => {
  test("the document is Persian and keeps its left-to-right layout", async () => {
    const home = await harness.open({ homePage: remoteConfig() });
    const doc = await home.page.evaluate(() => ({
      lang: document.documentElement.lang,
      direction: getComputedStyle(document.documentElement).direction,
    }));
    assert.deepEqual(doc, { lang: "fa", direction: "ltr" });
    // The title bar as ever: hide at the left end, menu at the right.
    const hide = await home.id("hide-button").boundingBox();
    const menu = await home.id("menu-button").boundingBox();
    assert.ok(hide.x < 20 && menu.x + menu.width > 330, `${hide.x} ${menu.x}`);
    await home.close();
  });

  test("the Home page's controls, card open, panel open and in a dialog", async () => {
    const home = await harness.open({ homePage: remoteConfig() });
    await home.id("toggle").waitFor();
    const idle = [
      "button: پنهان کردن پنجره",
      "button: منو",
      "button: تاورین حرفه ای",
      "button: تاورین رایگان",
      "button: اتصال تاورین",
      "button: بنر تاورین",
    ];
    assert.deepEqual(await controls(home), idle.sort());
    // By the keyboard: the paid card.
    await home.tabTo("mode-PRO_MODE");
    await home.page.keyboard.press("Enter");
    await home.eventually(async () => assert.equal((await controls(home)).length, 10));
    const card = await controls(home);
    const paid = ["button: آی پی متغیر", "button: آی پی ثابت", "button: راهنما", "textbox: لینک بروزرسان را وارد کنید."];
    assert.deepEqual(card, [...idle, ...paid].sort());
    // By the pointer: the panel.
    await home.id("menu-button").click();
    const panel = await controls(home);
    assert.ok(panel.includes("navigation: منو"), panel.join("\n"));
    assert.ok(panel.includes("button: درباره ما"), panel.join("\n"));
    assertPersianNames(panel);
    await home.close();

    const required = await harness.open({ homePage: remoteConfig({ min_version: "2.0.0" }) });
    await required.id("update-modal").waitFor();
    assert.deepEqual(await controls(required), ["button: به روز رسانی", "dialog: نسخه جدید برای تاورین منتشر شده است!"]);
    await required.close();
  });

  for (const [path, testId] of [
    ["/check-dns", "page-check-dns"],
    ["/logs", "page-logs"],
    ["/settings", "page-settings"],
    ["/about", "page-about"],
  ]) {
    test(`the controls of ${path}`, async () => {
      const page = await harness.open({}, { path });
      await page.id(testId).waitFor();
      const list = await controls(page);
      assert.ok(list.length >= 3, list.join("\n"));
      assertPersianNames(list);
      await page.close();
    });
  }
});
