import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { remoteConfig, startHarness } from "./harness.mjs";

const GREEN = "rgb(33, 175, 114)";
const GREY = "rgb(195, 195, 195)";

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.close();
});

const colours = (home) =>
  home.page.evaluate(() =>
    Object.fromEntries(
      [...document.querySelectorAll("[data-testid^=panel-item-]")].map((e) => [
        e.dataset.testid.slice("panel-item-".length),
        getComputedStyle(e).color,
      ]),
    ),
  );

describe("title bar and navigation panel", () => {
  test("the panel opens, marks the current page, stays open on it and closes on the veil", async () => {
    const home = await harness.open({ homePage: remoteConfig() });
    assert.equal(await home.id("panel-veil").count(), 0);
    await home.id("menu-button").click();
    await home.id("panel-veil").waitFor();
    assert.deepEqual(await home.id("panel").allInnerTexts().then((t) => t[0].split(/\s*\n\s*/)), [
      "خانه",
      "بررسی DNS",
      "رخدادها",
      "تنظیمات",
      "درباره ما",
    ]);
    assert.deepEqual(await colours(home), { "/": GREEN, "/check-dns": GREY, "/logs": GREY, "/settings": GREY, "/about": GREY });
    await home.eventually(async () => {
      const box = await home.id("panel").boundingBox();
      assert.deepEqual([box.x + box.width, box.width], [350, 245]);
    });
    await home.shot("panel-open");

    await home.id("panel-item-/").click();
    assert.equal(await home.id("panel").getAttribute("data-open"), "true");
    assert.equal(await home.id("panel-veil").count(), 1);

    // Where the hide button lies, the click meets the veil: the panel closes, nothing else.
    const hide = await home.id("hide-button").boundingBox();
    await home.page.mouse.click(hide.x + hide.width / 2, hide.y + hide.height / 2);
    assert.equal(await home.id("panel-veil").count(), 0);
    assert.equal(await home.id("panel").getAttribute("data-open"), "false");
    assert.deepEqual(await home.mock("emitted"), []);
    await home.close();
  });

  test("the closed panel takes no focus, and the menu button tells whether it is open", async () => {
    const home = await harness.open({ homePage: remoteConfig() });
    const menu = home.id("menu-button");
    const panelId = await home.id("panel").getAttribute("id");
    assert.ok(panelId);
    assert.equal(await menu.getAttribute("aria-controls"), panelId);
    assert.equal(await menu.getAttribute("aria-expanded"), "false");
    const items = (stops) => stops.filter((id) => id.startsWith("panel-item-"));
    // Round the whole page and back: no invisible stop, and Enter never opens a page.
    assert.deepEqual(items(await home.tabStops(20)), []);
    assert.deepEqual(items(await home.tabStops(20, "Shift+Tab")), []);
    await home.page.evaluate(() => document.activeElement?.blur());
    await home.id("panel-item-/about").evaluate((e) => e.focus());
    assert.equal(await home.focused(), "body");
    await home.page.keyboard.press("Enter");
    assert.equal(new URL(home.page.url()).pathname, "/");
    assert.equal(await menu.getAttribute("aria-expanded"), "false");

    // Opened from the keyboard: the focus moves to the current page's item and goes round the items.
    await home.tabTo("menu-button");
    await home.page.keyboard.press("Enter");
    assert.equal(await menu.getAttribute("aria-expanded"), "true");
    assert.equal(await home.focused(), "panel-item-/");
    assert.deepEqual(items(await home.tabStops(5)), ["panel-item-/check-dns", "panel-item-/logs", "panel-item-/settings", "panel-item-/about", "panel-item-/"]);

    // Closed by the pointer on the veil: out of the tab order again, while it slides out.
    await home.id("panel-veil").click({ position: { x: 20, y: 300 } });
    assert.equal(await menu.getAttribute("aria-expanded"), "false");
    assert.equal(await home.id("panel").evaluate((e) => e.hasAttribute("inert")), true);
    assert.deepEqual(items(await home.tabStops(20)), []);
    // Opened by the pointer: an item is reached and opens its page from the keyboard.
    await menu.click();
    assert.equal(await menu.getAttribute("aria-expanded"), "true");
    await home.tabTo("panel-item-/settings");
    await home.page.keyboard.press("Enter");
    await home.id("page-settings").waitFor();
    assert.equal(await home.id("menu-button").getAttribute("aria-expanded"), "false");
    assert.deepEqual(items(await home.tabStops(12)), []);
    await home.close();
  });

  test("the hide button sends hide with an empty object", async () => {
    const home = await harness.open({ homePage: remoteConfig() });
    await home.id("hide-button").click();
    assert.deepEqual(await home.mock("emitted"), [{ name: "hide", data: {} }]);
    await home.close();
  });

  test("another page opens with its panel closed and its own item marked", async () => {
    const home = await harness.open({ homePage: remoteConfig() });
    await home.id("menu-button").click();
    await home.id("panel-item-/settings").click();
    await home.id("page-settings").waitFor();
    assert.equal(new URL(home.page.url()).pathname, "/settings");
    assert.equal(await home.id("panel").getAttribute("data-open"), "false");
    await home.id("menu-button").click();
    assert.equal((await colours(home))["/settings"], GREEN);
    assert.equal((await colours(home))["/"], GREY);
    await home.shot("settings-panel-open");

    // The shell's state survives the change of page.
    await home.id("panel-item-/").click();
    await home.id("toggle").click();
    await home.fire("started");
    await home.id("menu-button").click();
    await home.id("panel-item-/about").click();
    await home.fire("stopped");
    await home.page.evaluate(() => history.back());
    await home.eventually(async () => assert.equal((await home.text("status")).trim(), "تاورین فعال نیست"));
    await home.close();
  });

  test("a path outside the routes shows an empty page", async () => {
    // The window only ever loads "/"; other paths are reached inside the page.
    const home = await harness.open({ homePage: remoteConfig() });
    await home.id("home").waitFor();
    await home.page.evaluate(() => {
      history.pushState(null, "", "/nowhere");
      dispatchEvent(new PopStateEvent("popstate"));
    });
    await home.id("home").waitFor({ state: "detached" });
    assert.equal(await home.page.evaluate(() => document.getElementById("root").childElementCount), 0);
    assert.equal(await home.page.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(255, 255, 255)");
    await home.close();
  });
});
