// The navigation panel behaves as a dialog, a dialog always stands above the
// panel (and closes it), and each page has one main landmark and one heading,
// which takes the focus after a navigation.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { remoteConfig, startHarness } from "./harness.mjs";

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.close();
});

const ITEMS = ["panel-item-/", "panel-item-/check-dns", "panel-item-/logs", "panel-item-/settings", "panel-item-/about"];
const BEHIND = ["toggle", "mode-PRO_MODE", "banner", "hide-button", "menu-button"];

async function assertPanelModal(home) {
  await home.eventually(async () => assert.ok(ITEMS.includes(await home.focused()), await home.focused()));
  // Round and round the items, forwards and backwards.
  const stops = [...(await home.tabStops(12)), ...(await home.tabStops(12, "Shift+Tab"))];
  assert.deepEqual([...new Set(stops)].sort(), [...ITEMS].sort());
  // Out of reach for the screen reader ...
  const buttons = (await home.axNodes()).filter((n) => n.role === "button").map((n) => n.name);
  assert.deepEqual(buttons.sort(), ["خانه", "بررسی DNS", "رخدادها", "تنظیمات", "درباره ما"].sort());
  // ... for the keyboard, even by script ...
  for (const id of BEHIND) {
    assert.equal(await home.id(id).evaluate((e) => e.closest("[inert]") !== null), true, `${id} is not inert`);
  }
}

describe("the panel as a dialog", () => {
  test("by keyboard: focus moves in and stays; Escape closes it and gives the focus back to the menu button", async () => {
    const home = await harness.open({ homePage: remoteConfig() });
    await home.tabTo("menu-button");
    await home.page.keyboard.press("Enter");
    await assertPanelModal(home);
    await home.page.keyboard.press("Escape");
    assert.equal(await home.id("panel").getAttribute("data-open"), "false");
    assert.equal(await home.focused(), "menu-button");
    for (const id of BEHIND) assert.equal(await home.id(id).evaluate((e) => e.closest("[inert]") === null), true, id);
    await home.close();
  });

  test("by pointer: the veil takes the clicks behind it and closes the panel, the focus back on the menu button", async () => {
    const home = await harness.open({ homePage: remoteConfig() });
    await home.id("menu-button").click();
    await assertPanelModal(home);
    const toggle = await home.id("toggle").boundingBox();
    // Left of the panel, where the toggle lies.
    await home.page.mouse.click(20, toggle.y + toggle.height / 2);
    assert.equal(await home.id("panel").getAttribute("data-open"), "false");
    assert.equal(await home.focused(), "menu-button");
    assert.deepEqual(await home.calls("FrontService.Start"), []);
    await home.close();
  });

  test("after a navigation the new page's heading has the focus and the document's title names the page", async () => {
    const home = await harness.open({ homePage: remoteConfig() });
    assert.match(await home.page.title(), /خانه/);
    for (const [path, testId, name] of [
      ["/settings", "page-settings", "تنظیمات"],
      ["/check-dns", "page-check-dns", "بررسی DNS"],
      ["/", "home", "خانه"],
      ["/logs", "page-logs", "رخدادها"],
      ["/about", "page-about", "درباره ما"],
    ]) {
      await home.id("menu-button").click();
      await home.id(`panel-item-${path}`).click();
      await home.id(testId).waitFor();
      await home.eventually(async () => {
        const focused = await home.page.evaluate(() => document.activeElement?.tagName);
        assert.equal(focused, "H1", path);
      });
      assert.match(await home.page.title(), new RegExp(name), path);
    }
    await home.close();
  });
});

describe("a dialog over the panel", () => {
  test("the failed-start dialog after the probe closes the open panel and stands above everything", async () => {
    const home = await harness.open({ homePage: remoteConfig() }, { clock: true });
    harness.state.probeBody = "1";
    await home.id("toggle").click();
    await home.fire("started");
    await home.id("menu-button").click();
    assert.equal(await home.id("panel").getAttribute("data-open"), "true");
    await home.page.clock.runFor(5000);
    await home.id("fail-modal").waitFor();
    await home.eventually(async () => assert.equal(await home.id("panel").getAttribute("data-open"), "false"));
    // Its message and its button are on top where they are drawn.
    const dialog = home.page.getByRole("dialog");
    const covered = await dialog.evaluate((box) => {
      const bad = [];
      for (const e of [box.querySelector("p"), box.querySelector("button")]) {
        const r = e.getBoundingClientRect();
        const y = r.top + r.height / 2;
        for (const x of [r.left + r.width * 0.1, r.left + r.width / 2, r.right - r.width * 0.1]) {
          if (!e.contains(document.elementFromPoint(x, y))) bad.push(`${e.tagName} at ${x},${y}`);
        }
      }
      return bad;
    });
    assert.deepEqual(covered, []);
    assert.equal(await home.focused(), "fail-modal");
    // A click where the panel's empty space lay is a click on the veil: it closes, opening nothing.
    await home.page.mouse.click(300, 620);
    assert.equal(await home.id("fail-modal").count(), 0);
    assert.deepEqual(await home.mock("opened"), []);
    await home.close();
    harness.state.probeBody = "0";
  });

  test("the required update dialog keeps the panel from opening over it", async () => {
    const home = await harness.open({ homePage: remoteConfig({ min_version: "2.0.0" }) });
    await home.id("update-modal").waitFor();
    const z = await home.page.evaluate(() => {
      const style = (id) => getComputedStyle(document.querySelector(`[data-testid="${id}"]`)).zIndex;
      return [Number(style("update-modal")), Number(style("panel"))];
    });
    assert.ok(z[0] > z[1], `dialog ${z[0]} under panel ${z[1]}`);
    await home.close();
  });
});

describe("landmarks and headings", () => {
  for (const [path, testId] of [
    ["/", "home"],
    ["/check-dns", "page-check-dns"],
    ["/logs", "page-logs"],
    ["/settings", "page-settings"],
    ["/about", "page-about"],
  ]) {
    test(`${path}: one main, one banner, one first-level heading`, async () => {
      const page = await harness.open({ homePage: remoteConfig() }, { path });
      await page.id(testId).waitFor();
      const nodes = await page.axNodes();
      const count = (test) => nodes.filter(test).length;
      assert.equal(count((n) => n.role === "main"), 1, "main");
      assert.equal(count((n) => n.role === "banner"), 1, "banner");
      assert.equal(count((n) => n.role === "heading" && n.properties.level === 1), 1, "heading");
      await page.close();
    });
  }
});
