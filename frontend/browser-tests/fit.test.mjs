// The page fits the window: the Home page's banner is wholly in view in every
// state at the window's default size, and reached by scrolling at its least
// height; wider windows show the pages' own background from edge to edge.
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

const settle = () => new Promise((resolve) => setTimeout(resolve, 400));

async function assertBannerInView(home, what) {
  await settle();
  // Below the default height the page scrolls rather than shrink its texts.
  if (home.page.viewportSize().height < 650) {
    await home.id("home-scroll").evaluate((e) => e.scrollTo(0, e.scrollHeight));
  }
  const box = await home.id("banner").boundingBox();
  const { width, height } = home.page.viewportSize();
  const [top, bottom] = [box.y, box.y + box.height];
  assert.ok(top >= 0 && bottom <= height && box.x >= 0 && box.x + box.width <= width, `${what}: banner at ${top}..${bottom} of ${height}`);
  return bottom;
}

/** Idle, waiting, running and failed ("error"): the banner in view in each. */
async function eachConnectionState(home, what, by) {
  await assertBannerInView(home, `${what}, idle`);
  if (by === "keyboard") {
    await home.tabTo("toggle");
    await home.page.keyboard.press("Enter");
  } else {
    await home.id("toggle").click();
  }
  await assertBannerInView(home, `${what}, waiting`);
  await home.fire("started");
  await assertBannerInView(home, `${what}, running`);
  await home.shot(`fit-${what.replaceAll(/[^a-z]+/g, "-")}-running`);
  await home.fire("error");
  await assertBannerInView(home, `${what}, error`);
  await home.fire("stopped");
}

describe("the banner in view", () => {
  for (const height of [650, 400]) {
    test(`in every mode, card and state at 350 x ${height}`, async () => {
      const home = await harness.open({ homePage: remoteConfig(), store: { UpdateLink: "https://x.test/u" } }, { height });
      await eachConnectionState(home, "free", "pointer");

      // Paid, dynamic IP, card open, chosen by the keyboard: the tallest page.
      await home.page.evaluate(() => document.activeElement?.blur());
      await home.tabTo("mode-PRO_MODE");
      await home.page.keyboard.press("Enter");
      await home.eventually(async () => assert.equal(await home.id("mode-card").evaluate((e) => e.offsetHeight), 200));
      await eachConnectionState(home, "paid dynamic", "keyboard");

      // Paid, static IP, by the pointer.
      await home.id("ip-0").click();
      await eachConnectionState(home, "paid static", "pointer");

      // Paid with the card closed: the page opened again.
      await home.id("ip-1").click();
      await home.id("menu-button").click();
      await home.id("panel-item-/about").click();
      await home.id("menu-button").click();
      await home.id("panel-item-/").click();
      await home.eventually(async () => assert.equal(await home.id("mode-card").evaluate((e) => e.offsetHeight), 60));
      await eachConnectionState(home, "paid closed card", "pointer");
      await home.close();
    });
  }

  test("the default page keeps its size", async () => {
    const home = await harness.open({ homePage: remoteConfig() });
    await settle();
    const drawn = await home.id("home-column").evaluate((e) => e.getBoundingClientRect().height / e.offsetHeight);
    assert.ok(Math.abs(drawn - (0.87 * 650) / 690) < 0.001, `drawn at ${drawn}`);
    await home.close();
  });
});

const DARK = [0x30, 0x30, 0x30];
const near = (a, b) => a.every((v, i) => Math.abs(v - b[i]) <= 3);

/** Pixels along the window's edges and around the title bar's controls. */
async function edgePixels(page) {
  await settle();
  const shot = decodePng(await page.page.screenshot());
  const { width: w, height: h } = page.page.viewportSize();
  const points = [];
  for (const x of [1, 60, w / 2 - 260, w / 2 + 260, w - 60, w - 2]) for (const y of [1, h / 2, h - 2]) points.push([x, y]);
  for (const id of ["hide-button", "menu-button"]) {
    const b = await page.id(id).boundingBox();
    for (const [x, y] of [[b.x - 3, b.y + b.height / 2], [b.x + b.width + 3, b.y + b.height / 2], [b.x + b.width / 2, b.y + b.height + 3]])
      points.push([x, y]);
  }
  return points.map(([x, y]) => ({ at: [Math.round(x), Math.round(y)], colour: pixel(shot, x, y) }));
}

describe("wide windows", () => {
  for (const [width, height] of [
    [800, 650],
    [1200, 900],
  ]) {
    test(`the dark pages fill ${width} x ${height}`, async () => {
      const page = await harness.open({ homePage: remoteConfig() });
      await page.page.setViewportSize({ width, height });
      // Reached by the keyboard once, by the pointer after.
      await page.tabTo("menu-button");
      await page.page.keyboard.press("Enter");
      await page.tabTo("panel-item-/check-dns");
      await page.page.keyboard.press("Enter");
      for (const [path, testId] of [
        ["/check-dns", "page-check-dns"],
        ["/settings", "page-settings"],
        ["/logs", "page-logs"],
        ["/about", "page-about"],
      ]) {
        if (path !== "/check-dns") {
          await page.id("menu-button").click();
          await page.id(`panel-item-${path}`).click();
        }
        await page.id(testId).waitFor();
        const off = (await edgePixels(page)).filter((p) => !near(p.colour, DARK));
        assert.deepEqual(off, [], `${path}: not the page's background`);
        // Still a column of at most 500 px, centred.
        const column = await page.id(testId).boundingBox();
        assert.deepEqual([column.width, column.x], [500, (width - 500) / 2]);
      }
      await page.shot(`wide-${width}-about`);
      await page.close();
    });

    test(`the Home page fills ${width} x ${height}, idle and running`, async () => {
      const home = await harness.open({ homePage: remoteConfig() });
      await home.page.setViewportSize({ width, height });
      for (const state of ["idle", "running"]) {
        if (state === "running") {
          await home.tabTo("toggle");
          await home.page.keyboard.press("Enter");
          await home.fire("started");
        }
        const white = (await edgePixels(home)).filter((p) => p.colour.every((v) => v >= 250));
        assert.deepEqual(white, [], `${state}: white at the edges`);
        const box = await home.id("home").boundingBox();
        assert.deepEqual([box.x, box.y, box.width, box.height], [0, 0, width, height]);
        await home.shot(`wide-${width}-home-${state}`);
      }
      await home.close();
    });
  }
});
