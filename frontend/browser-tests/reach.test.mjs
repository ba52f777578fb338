// Every control of the Home page can be clicked at every height from the
// window's least (400 px) up and at 200 % zoom: none lies under the title
// bar's strip, whose own buttons alone take the pointer; the zoomed page grows
// instead of shrinking, keeps its controls apart and scrolls.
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

const settle = () => new Promise((resolve) => setTimeout(resolve, 400));
const CARD = ["mode-PRO_MODE", "mode-FREE_MODE"];
const PAID = ["ip-1", "ip-0", "guide", "update-link"];
const COLUMN = ["toggle", "banner"];

/** Page controls (not the title bar's) that a click at points along the strip would reach. */
function underStrip(home) {
  return home.page.evaluate(() => {
    const strip = document.querySelector("[data-testid=titlebar]").getBoundingClientRect();
    const found = new Set();
    for (let x = 1; x < innerWidth; x += 4) {
      for (const y of [strip.top + 1, strip.top + strip.height / 2, strip.bottom - 1]) {
        const hit = document.elementFromPoint(x, y)?.closest("button, input, a, [role=button]");
        if (hit && !hit.closest("[data-testid=titlebar]")) found.add(hit.closest("[data-testid]")?.dataset.testid ?? hit.tagName);
      }
    }
    return [...found];
  });
}

async function assertAllReached(home, ids, what) {
  const missed = [];
  for (const id of ids) if (!(await home.reaches(id))) missed.push(id);
  assert.deepEqual(missed, [], `${what}: clicks at the centre do not reach these`);
  // Scrolled to the top and to the bottom, nothing lies under the strip.
  for (const to of [0, 1e6]) {
    await home.id("home-scroll").evaluate((e, top) => e.scrollTo(0, top), to);
    assert.deepEqual(await underStrip(home), [], `${what}: under the title bar`);
  }
}

describe("clicks under the title bar", () => {
  for (const height of [400, 450, 520, 650]) {
    test(`every Home control is reached at 350 x ${height}`, async () => {
      const home = await harness.open({ homePage: remoteConfig(), store: { UpdateLink: "https://x.test/u" } }, { height });
      await settle();
      await assertAllReached(home, [...CARD, ...COLUMN], "free");
      // The paid button's middle, by the pointer.
      await home.id("mode-PRO_MODE").scrollIntoViewIfNeeded();
      const paid = await home.id("mode-PRO_MODE").boundingBox();
      await home.page.mouse.click(paid.x + paid.width / 2, paid.y + paid.height / 2);
      await home.eventually(async () => assert.equal(await home.id("mode-PRO_MODE").getAttribute("aria-pressed"), "true"));
      await settle();
      await assertAllReached(home, [...CARD, ...PAID, ...COLUMN], "paid");
      // The strip's own buttons still take the pointer, above the page.
      assert.equal(await home.reaches("hide-button"), true);
      assert.equal(await home.reaches("menu-button"), true);
      await home.close();
    });
  }

  test("the pointer over the strip still shows the hide button's cross", async () => {
    const home = await harness.open({ homePage: remoteConfig() });
    const colour = () => home.id("titlebar").evaluate((e) => getComputedStyle(e).color);
    assert.equal(await colour(), "rgb(255, 95, 87)");
    await home.page.mouse.move(175, 20);
    await home.eventually(async () => assert.equal(await colour(), "rgb(152, 0, 0)"));
    await home.page.mouse.move(175, 300);
    await home.eventually(async () => assert.equal(await colour(), "rgb(255, 95, 87)"));
    await home.close();
  });
});

/** The smallest rendered text of the Home column, in CSS pixels as drawn. */
function smallestText(home) {
  return home.id("home-column").evaluate((column) => {
    const factor = column.getBoundingClientRect().width / column.offsetWidth;
    let least = Infinity;
    for (const e of column.querySelectorAll("*")) {
      const own = [...e.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
      if (own && e.getClientRects().length && getComputedStyle(e).visibility === "visible" && getComputedStyle(e).opacity !== "0") {
        least = Math.min(least, parseFloat(getComputedStyle(e).fontSize) * factor);
      }
    }
    return least;
  });
}

/** Pairs of the listed controls whose drawn boxes overlap, and controls cut by the window's sides. */
function overlapsAndCuts(home, ids) {
  return home.page.evaluate((list) => {
    const boxes = list.map((id) => [id, document.querySelector(`[data-testid="${id}"]`).getBoundingClientRect()]);
    const bad = [];
    for (let i = 0; i < boxes.length; i++) {
      const [a, ra] = boxes[i];
      if (ra.left < -0.5 || ra.right > innerWidth + 0.5) bad.push(`${a} cut`);
      for (const [b, rb] of boxes.slice(i + 1)) {
        if (ra.left < rb.right - 0.5 && rb.left < ra.right - 0.5 && ra.top < rb.bottom - 0.5 && rb.top < ra.bottom - 0.5) bad.push(`${a} over ${b}`);
      }
    }
    // Texts that do not fit their box.
    for (const e of document.querySelectorAll("[data-testid=home-column] span, [data-testid=home-column] button, [data-testid=home-column] label")) {
      if (e.classList.contains("sr-only")) continue;
      if (e.scrollWidth > e.clientWidth + 1 && getComputedStyle(e).overflow !== "visible") bad.push(`${e.textContent} cut`);
    }
    return bad;
  }, ids);
}

describe("zoom and small heights", () => {
  test("at 200 % zoom (175 x 200 and 175 x 325 CSS px) Home grows, keeps its controls apart and scrolls", async () => {
    const home = await harness.open({ homePage: remoteConfig(), store: { UpdateLink: "https://x.test/u" } });
    await settle();
    const atFull = await smallestText(home);
    for (const height of [325, 200]) {
      await home.page.setViewportSize({ width: 175, height });
      await settle();
      // Zoom doubles each CSS pixel: the texts must not shrink below half their CSS size at 100 %.
      const zoomed = await smallestText(home);
      assert.ok(2 * zoomed >= atFull, `${height}: ${zoomed} css px at 200 % against ${atFull} at 100 %`);
      assert.ok(zoomed >= 9, `${height}: texts of ${zoomed} px`);
      await assertAllReached(home, [...CARD, ...COLUMN], `zoomed ${height}`);
      await home.id("mode-PRO_MODE").click();
      await settle();
      await home.id("ip-0").click();
      await settle();
      assert.deepEqual(await overlapsAndCuts(home, ["mode-PRO_MODE", "mode-FREE_MODE", "ip-1", "ip-0"]), []);
      await home.id("ip-1").click();
      await settle();
      const field = await home.id("update-link").boundingBox();
      assert.ok(field.width >= 120, `the link field is ${field.width} px wide`);
      assert.deepEqual(await overlapsAndCuts(home, ["mode-PRO_MODE", "mode-FREE_MODE", "ip-1", "ip-0", "update-link", "toggle", "banner"]), []);
      await assertAllReached(home, [...CARD, ...PAID, ...COLUMN], `zoomed ${height}, paid`);
      await home.shot(`zoom-175x${height}-paid`);
      await home.id("mode-FREE_MODE").click();
    }
    await home.close();
  });

  test("at 350 x 400 the texts stay legible and the page scrolls to the banner", async () => {
    const home = await harness.open({ homePage: remoteConfig() }, { height: 400 });
    await settle();
    assert.ok((await smallestText(home)) >= 9);
    await home.id("home-scroll").evaluate((e) => e.scrollTo(0, e.scrollHeight));
    assert.equal(await home.reaches("banner"), true);
    const banner = await home.id("banner").boundingBox();
    assert.ok(banner.y + banner.height <= 400, `banner at ${banner.y}`);
    await home.close();
  });

  test("at 200 % zoom the panel scrolls to its last item and the Logs buttons leave the title free", async () => {
    const home = await harness.open({ homePage: remoteConfig() });
    await home.page.setViewportSize({ width: 175, height: 200 });
    await home.id("menu-button").click();
    await settle();
    assert.equal(await home.reaches("panel-item-/about"), true);
    await home.id("panel-item-/logs").click();
    await home.id("page-logs").waitFor();
    // The title's text, not its box (which holds the inset beside the menu button).
    const title = await home.id("page-title").evaluate((e) => {
      const range = document.createRange();
      range.selectNodeContents(e);
      const r = range.getBoundingClientRect();
      return { x: r.x, y: r.y, width: r.width, height: r.height };
    });
    for (const id of ["logs-refresh", "logs-clear", "logs-download", "hide-button", "menu-button"]) {
      const b = await home.id(id).boundingBox();
      const apart = b.x + b.width <= title.x || title.x + title.width <= b.x || b.y + b.height <= title.y || title.y + title.height <= b.y;
      assert.ok(apart, `${id} covers the title`);
      assert.ok(b.x >= 0 && b.x + b.width <= 175, `${id} is cut`);
      assert.equal(await home.reaches(id), true, id);
    }
    await home.shot("zoom-logs");
    await home.close();
  });
});
