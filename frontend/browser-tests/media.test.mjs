// The page under forced colours (Windows' high-contrast themes) and with
// reduced motion asked for. Forced colours are judged on screenshots: what a
// state looks like against the same element in the other state.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { remoteConfig, startHarness } from "./harness.mjs";
import { decodePng, pixel } from "./png.mjs";

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.close();
});

const settle = () => new Promise((resolve) => setTimeout(resolve, 500));

/** The element's pixels, `pad` px around it included. */
async function crop(page, testId, pad = 0) {
  await settle();
  const b = await page.id(testId).boundingBox();
  const clip = { x: b.x - pad, y: b.y - pad, width: b.width + 2 * pad, height: b.height + 2 * pad };
  return decodePng(await page.page.screenshot({ clip }));
}

/** The share of pixels that differ clearly between two crops of one size. */
function differs(a, b) {
  assert.deepEqual([a.width, a.height], [b.width, b.height]);
  let count = 0;
  for (let i = 0; i < a.rgba.length; i += 4) {
    if (Math.max(...[0, 1, 2].map((c) => Math.abs(a.rgba[i + c] - b.rgba[i + c]))) > 60) count++;
  }
  return count / (a.width * a.height);
}

const far = (a, b) => Math.max(...[0, 1, 2].map((c) => Math.abs(a[c] - b[c]))) > 60;

describe("forced colours", () => {
  test("the chosen mode and IP type, the toggle's state and the status dot stay visible", async () => {
    const home = await harness.open({ homePage: remoteConfig(), store: { UpdateLink: "https://x.test/u" } });
    await home.page.emulateMedia({ forcedColors: "active" });
    const freeChosen = await crop(home, "mode-FREE_MODE");
    await home.id("mode-PRO_MODE").click();
    const freeNot = await crop(home, "mode-FREE_MODE");
    assert.ok(differs(freeChosen, freeNot) > 0.2, "the chosen mode looks like the other");

    const dynamicChosen = await crop(home, "ip-1");
    await home.id("ip-0").click();
    const dynamicNot = await crop(home, "ip-1");
    assert.ok(differs(dynamicChosen, dynamicNot) > 0.05, "the chosen IP type looks like the other");

    // The dot against its pill.
    const pill = await crop(home, "status");
    const dot = await home.id("status").evaluate((e) => {
      const r = e.getBoundingClientRect();
      const d = [...e.querySelectorAll("span")].at(-1).getBoundingClientRect();
      return [d.x + d.width / 2 - r.x, d.y + d.height / 2 - r.y];
    });
    assert.ok(far(pixel(pill, dot[0], dot[1]), pixel(pill, 6, pill.height / 2)), "the dot is not seen");

    // The toggle: running shows a ring that idle does not.
    const ring = () => home.id("toggle").evaluate((e) => getComputedStyle(e).outlineStyle);
    assert.equal(await ring(), "none");
    await home.id("toggle").click();
    await home.fire("started");
    await home.eventually(async () => assert.notEqual(await ring(), "none"));
    await home.shot("forced-colours-running");
    await home.close();
  });

  test("the switches' state and the current panel item stay visible", async () => {
    const page = await harness.open({}, { path: "/settings" });
    await page.page.emulateMedia({ forcedColors: "active" });
    // The track's far end (away from the knob) against the page beside it.
    const off = await crop(page, "switch-debug-track", 4);
    const end = [off.width - 4 - 4, off.height / 2];
    assert.ok(far(pixel(off, end[0], end[1]), pixel(off, 1, 1)) || far(pixel(off, 8, off.height / 2), pixel(off, 1, 1)), "the off track is not seen");
    await page.id("switch-debug-track").click();
    const on = await crop(page, "switch-debug-track", 4);
    assert.ok(differs(off, on) > 0.2, "on looks like off");

    // The Settings item, current here, against the same item on another page.
    await page.id("menu-button").click();
    const current = await crop(page, "panel-item-/settings");
    await page.id("panel-item-/about").click();
    await page.id("page-about").waitFor();
    await page.id("menu-button").click();
    const other = await crop(page, "panel-item-/settings");
    assert.ok(differs(current, other) > 0.01, "the current item looks like the others");
    await page.shot("forced-colours-panel");
    await page.close();
  });
});

describe("reduced motion", () => {
  test("the panel, the card and the switches change at once", async () => {
    const home = await harness.open({ homePage: remoteConfig() });
    await home.page.emulateMedia({ reducedMotion: "reduce" });
    // Clicked and read back in the next animation frame: no time for a transition.
    const right = await home.page.evaluate(() => {
      document.querySelector("[data-testid=menu-button]").click();
      const panel = document.querySelector("[data-testid=panel]");
      return new Promise((resolve) => requestAnimationFrame(() => resolve(panel.getBoundingClientRect().right)));
    });
    assert.equal(right, 350, "the panel slides");
    await home.page.keyboard.press("Escape");
    const height = await home.page.evaluate(() => {
      document.querySelector("[data-testid=mode-PRO_MODE]").click();
      const card = document.querySelector("[data-testid=mode-card]");
      return new Promise((resolve) => requestAnimationFrame(() => resolve(card.offsetHeight)));
    });
    assert.equal(height, 200, "the card grows slowly");
    await home.close();

    const page = await harness.open({}, { path: "/settings" });
    await page.page.emulateMedia({ reducedMotion: "reduce" });
    const knob = await page.id("switch-notifications-track").evaluate((track) => {
      track.click();
      return new Promise((resolve) =>
        requestAnimationFrame(() => {
          const after = getComputedStyle(track, "::after");
          resolve({ translate: after.translate, property: after.transitionProperty });
        }),
      );
    });
    // Slid (towards the left) with no transition.
    assert.match(knob.translate, /^-/);
    assert.equal(knob.property, "none");
    await page.close();
  });
});
