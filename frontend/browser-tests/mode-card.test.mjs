// During a run the mode card ignores the pointer; the keyboard cannot change
// it either.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { remoteConfig, startHarness } from "./harness.mjs";

const FREE_ON = "تاورین رایگان فعال شد";
const PRO_ON = "تاورین حرفه ای فعال شد";
const CARD = ["mode-PRO_MODE", "mode-FREE_MODE", "ip-0", "ip-1", "guide", "update-link"];

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.close();
});

const pill = async (home) => (await home.text("status")).replace(/\s+/g, " ").trim();

/** Tries every way in: Tab round the page, focus by script and Enter, Space and typing, and the pointer. */
async function assertCardLocked(home) {
  const stops = await home.tabStops(16);
  assert.deepEqual(
    stops.filter((id) => CARD.includes(id)),
    [],
    `Tab reached the card: ${stops.join(", ")}`,
  );
  // Keys from here on go to what the script focuses, or to the page.
  await home.page.evaluate(() => document.activeElement?.blur());
  for (const id of CARD) {
    const control = home.id(id);
    if ((await control.count()) === 0) continue;
    assert.equal(await control.isDisabled(), true, `${id} is enabled`);
    await control.evaluate((e) => e.focus());
    assert.notEqual(await home.focused(), id, `${id} took the focus`);
    await home.page.keyboard.press("Enter");
    await home.page.keyboard.press("Space");
    await home.page.keyboard.type("x");
  }
  for (const id of ["mode-PRO_MODE", "mode-FREE_MODE", "ip-0"]) {
    const box = await home.id(id).boundingBox();
    if (box && box.height > 0) await home.page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  }
}

describe("mode card during a run", () => {
  test("a free run started from the keyboard: the paid button cannot be reached", async () => {
    const home = await harness.open({ homePage: remoteConfig() });
    await home.tabTo("toggle");
    await home.page.keyboard.press("Enter");
    await home.fire("started");
    await home.eventually(async () => assert.equal(await pill(home), FREE_ON));
    await assertCardLocked(home);
    assert.equal(await pill(home), FREE_ON);
    assert.equal(await home.id("mode-FREE_MODE").getAttribute("aria-pressed"), "true");
    assert.deepEqual(await home.calls("FrontService.LoadString"), []);
    assert.deepEqual(await home.mock("opened"), []);
    await home.close();
  });

  test("a paid run started by the pointer: IP type and link stay as they were", async () => {
    const home = await harness.open({ homePage: remoteConfig(), store: { UpdateLink: "https://x.test/u" } });
    await home.id("mode-PRO_MODE").click();
    await home.eventually(async () => assert.equal(await home.id("update-link").inputValue(), "https://x.test/u"));
    await home.id("toggle").click();
    await home.fire("started");
    await home.eventually(async () => assert.equal(await pill(home), PRO_ON));
    const stored = (await home.calls("FrontService.StoreString")).length;
    await assertCardLocked(home);
    assert.equal(await pill(home), PRO_ON);
    assert.equal(await home.id("ip-1").getAttribute("aria-pressed"), "true");
    assert.equal(await home.id("update-link").inputValue(), "https://x.test/u");
    assert.equal((await home.calls("FrontService.StoreString")).length, stored);

    // Stopped, the card works again, from the keyboard too.
    await home.fire("stopped");
    await home.tabTo("ip-0");
    await home.page.keyboard.press("Enter");
    assert.equal(await home.id("ip-0").getAttribute("aria-pressed"), "true");
    await home.close();
  });

  test("while waiting the card still works, from the keyboard and the pointer", async () => {
    const home = await harness.open({ homePage: remoteConfig() });
    await home.id("toggle").click();
    await home.tabTo("mode-PRO_MODE");
    await home.page.keyboard.press("Enter");
    await home.eventually(async () => assert.equal(await home.id("mode-PRO_MODE").getAttribute("aria-pressed"), "true"));
    await home.id("ip-0").click();
    assert.equal(await home.id("ip-0").getAttribute("aria-pressed"), "true");
    await home.close();
  });
});
