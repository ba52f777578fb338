// The title bar's menu and hide controls stay visible on every background the
// pages show: at least 3:1 against what lies around them.
// Measured on screenshots, not read from the style sheet.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { remoteConfig, startHarness } from "./harness.mjs";
import { contrast, decodePng, medianColour, pixel } from "./png.mjs";

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.close();
});

/**
 * Menu glyph: its three bars (24-unit box, bars at 6, 12 and 18 from 4 to 20)
 * against the picture between and beside them.
 */
async function menuContrast(home, shot) {
  const box = await home.id("menu-button").locator("svg").boundingBox();
  const at = (x, y) => pixel(shot, box.x + (x * box.width) / 24 - 0.5, box.y + (y * box.height) / 24 - 0.5);
  const bars = [];
  const around = [];
  for (let x = 6; x <= 18; x++) {
    for (const y of [6, 12, 18]) bars.push(at(x, y));
    for (const y of [1.5, 9, 15, 22.5]) around.push(at(x, y));
  }
  return contrast(medianColour(bars), medianColour(around));
}

/**
 * Hide circle (13 px): along 32 rays from its centre, the strongest contrast
 * of its outer part (4 to 9 px out) with the picture 12 px out; the median ray.
 */
async function hideContrast(home, shot) {
  const box = await home.id("hide-button").boundingBox();
  const [cx, cy] = [box.x + box.width / 2 - 0.5, box.y + box.height / 2 - 0.5];
  const rays = [];
  for (let i = 0; i < 32; i++) {
    const [dx, dy] = [Math.cos((i * Math.PI) / 16), Math.sin((i * Math.PI) / 16)];
    const outside = pixel(shot, cx + 12 * dx, cy + 12 * dy);
    let best = 1;
    for (let r = 4; r <= 9; r += 0.5) best = Math.max(best, contrast(pixel(shot, cx + r * dx, cy + r * dy), outside));
    rays.push(best);
  }
  return rays.sort((a, b) => a - b)[16];
}

async function measure(home, what) {
  // The background picture and the transitions settle first.
  await home.page.evaluate(() => Promise.all([...document.images].map((img) => img.decode().catch(() => {}))));
  await new Promise((resolve) => setTimeout(resolve, 400));
  const shot = decodePng(await home.page.screenshot());
  const menu = await menuContrast(home, shot);
  const hide = await hideContrast(home, shot);
  assert.ok(menu >= 3, `${what}: the menu glyph at ${menu.toFixed(2)}:1`);
  assert.ok(hide >= 3, `${what}: the hide button at ${hide.toFixed(2)}:1`);
}

describe("title-bar contrast", () => {
  test("on the Home page's night picture, and on its running picture reached by the pointer", async () => {
    const home = await harness.open({ homePage: remoteConfig() });
    await measure(home, "idle");
    await home.id("toggle").click();
    await measure(home, "waiting");
    await home.fire("started");
    await home.eventually(async () => assert.match(await home.id("home").evaluate((e) => e.style.backgroundImage), /bgOn/));
    await measure(home, "running");
    // The pointer over the strip shows the hide button's cross.
    const hide = await home.id("hide-button").boundingBox();
    await home.page.mouse.move(hide.x + 60, hide.y + 4);
    await measure(home, "running, pointer over the strip");
    await home.shot("titlebar-running");
    await home.fire("stopped");
    await measure(home, "stopped");
    await home.close();
  });

  test("on the running picture reached by the keyboard, with the menu button focused", async () => {
    const home = await harness.open({ homePage: remoteConfig() });
    await home.tabTo("toggle");
    await home.page.keyboard.press("Enter");
    await home.fire("started");
    await home.eventually(async () => assert.match(await home.id("home").evaluate((e) => e.style.backgroundImage), /bgOn/));
    await home.page.keyboard.press("Shift+Tab");
    await home.tabTo("menu-button");
    await measure(home, "running, menu focused");
    // Opened and closed again from the keyboard, the panel gives the glyph back.
    await home.page.keyboard.press("Enter");
    await home.page.keyboard.press("Escape");
    await measure(home, "running, panel closed again");
    await home.close();
  });

  test("on the dark pages, at 350 and 800 px", async () => {
    for (const path of ["/settings", "/logs", "/about", "/check-dns"]) {
      const page = await harness.open({}, { path });
      await measure(page, path);
      await page.page.setViewportSize({ width: 800, height: 650 });
      await measure(page, `${path} at 800 px`);
      await page.close();
    }
  });
});
