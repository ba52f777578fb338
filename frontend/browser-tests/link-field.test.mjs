// The update-link field: it holds exactly what is typed,
// the caret stays where the user types, the saves go one at a time and in
// order with the last text last, one save per change, and a reopened page
// shows the stored link.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { remoteConfig, startHarness } from "./harness.mjs";

const STORED = "https://x.test/update";

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.close();
});

const field = (home) => home.id("update-link");
const stores = (home) => home.calls("FrontService.StoreString").then((calls) => calls.map(([, link]) => link));
const mock = (home, method, arg) => home.page.evaluate(([m, a]) => window.__mock[m](a), [method, arg]);
const caret = (home) => field(home).evaluate((e) => [e.selectionStart, e.selectionEnd]);

/** The page with the paid card open and the stored link in the field, chosen by keyboard or pointer. */
async function openPaid(by) {
  const home = await harness.open({ homePage: remoteConfig(), store: { UpdateLink: STORED } });
  if (by === "keyboard") {
    await home.tabTo("mode-PRO_MODE");
    await home.page.keyboard.press("Enter");
  } else {
    await home.id("mode-PRO_MODE").click();
  }
  await home.eventually(async () => assert.equal(await field(home).inputValue(), STORED));
  // The paid button stores the loaded link again.
  await home.eventually(async () => assert.deepEqual(await stores(home), [STORED]));
  // The card opens with a transition: the field is where it stays only after it.
  await home.settled();
  return home;
}

/**
 * Every text saved is one the field held, in the order it held them, the last
 * text last: never an older text after a newer one.
 */
function assertSavedInOrder(saved, typed) {
  const at = saved.map((link) => typed.indexOf(link));
  assert.ok(!at.includes(-1), `saved a text never typed: ${saved}`);
  assert.deepEqual([...at].sort((a, b) => a - b), at, `saved out of order: ${saved}`);
  assert.equal(saved.at(-1), typed.at(-1));
}

describe("update-link field", () => {
  test("keyboard: typing in the middle keeps the caret and every key while a save is slow", async () => {
    const home = await openPaid("keyboard");
    await mock(home, "holdStores", true);
    await home.tabTo("update-link");
    await home.page.keyboard.press("Home");
    for (let i = 0; i < 8; i++) await home.page.keyboard.press("ArrowRight");
    // Faster than the save round trip: the first save is still held.
    await home.page.keyboard.type("ab");
    assert.equal(await field(home).inputValue(), "https://abx.test/update");
    assert.deepEqual(await caret(home), [10, 10]);
    await home.page.keyboard.type("c");
    assert.equal(await field(home).inputValue(), "https://abcx.test/update");
    assert.deepEqual(await caret(home), [11, 11]);

    // One save in flight; the texts typed meanwhile wait as one, the latest.
    assert.equal(await mock(home, "heldStores"), 1);
    assert.deepEqual((await stores(home)).slice(1), ["https://ax.test/update"]);
    await mock(home, "releaseStore");
    await home.eventually(async () => assert.equal((await stores(home)).length, 3));
    assert.equal(await mock(home, "heldStores"), 1);
    await mock(home, "releaseStore");
    const saved = (await stores(home)).slice(1);
    assertSavedInOrder(saved, ["https://ax.test/update", "https://abx.test/update", "https://abcx.test/update"]);
    assert.deepEqual(saved, ["https://ax.test/update", "https://abcx.test/update"]);
    await home.eventually(async () =>
      assert.equal(await home.page.evaluate(() => window.__mock.store.get("UpdateLink")), "https://abcx.test/update"),
    );
    // The field went on holding what was typed throughout.
    assert.equal(await field(home).inputValue(), "https://abcx.test/update");
    await home.close();
  });

  test("pointer: a click puts the caret where typing then goes, with a slow save", async () => {
    const home = await openPaid("pointer");
    await mock(home, "holdStores", true);
    const box = await field(home).boundingBox();
    await home.page.mouse.click(box.x + box.width * 0.35, box.y + box.height / 2);
    const [at] = await caret(home);
    assert.ok(at > 0 && at < STORED.length, `caret at ${at}`);
    await home.page.keyboard.type("xyz", { delay: 5 });
    const expected = STORED.slice(0, at) + "xyz" + STORED.slice(at);
    assert.equal(await field(home).inputValue(), expected);
    assert.deepEqual(await caret(home), [at + 3, at + 3]);

    // Released one by one, the saves end with the text the field holds.
    const storedNow = () => home.page.evaluate(() => window.__mock.store.get("UpdateLink"));
    for (let round = 0; (await storedNow()) !== expected; round++) {
      assert.ok(round < 3, "more saves than keys");
      await home.eventually(async () => assert.equal(await mock(home, "heldStores"), 1));
      await mock(home, "releaseStore");
    }
    const typed = ["x", "xy", "xyz"].map((t) => STORED.slice(0, at) + t + STORED.slice(at));
    assertSavedInOrder((await stores(home)).slice(1), typed);
    assert.equal(await mock(home, "heldStores"), 0);
    await home.close();
  });

  test("typing through an input method saves each change once and keeps each character once", async () => {
    const home = await openPaid("pointer");
    await field(home).click();
    await home.page.keyboard.press("End");
    // As an input method types: the character composed, then committed.
    const cdp = await home.page.context().newCDPSession(home.page);
    for (const ch of "ab") {
      await cdp.send("Input.imeSetComposition", { text: ch, selectionStart: 1, selectionEnd: 1 });
      await cdp.send("Input.insertText", { text: ch });
    }
    await home.eventually(async () => assert.equal(await field(home).inputValue(), `${STORED}ab`));
    await new Promise((resolve) => setTimeout(resolve, 200));
    assert.deepEqual((await stores(home)).slice(1), [`${STORED}a`, `${STORED}ab`]);
    await cdp.detach();
    await home.close();
  });

  test("a reopened page shows the stored link, also when the save ended after it closed", async () => {
    const home = await openPaid("pointer");
    await field(home).fill("https://x.test/first");
    await home.eventually(async () =>
      assert.equal(await home.page.evaluate(() => window.__mock.store.get("UpdateLink")), "https://x.test/first"),
    );
    // Away by the keyboard, back by the pointer.
    await mock(home, "holdStores", true);
    await field(home).fill("https://x.test/second");
    await home.tabTo("menu-button");
    await home.page.keyboard.press("Enter");
    await home.tabTo("panel-item-/about");
    await home.page.keyboard.press("Enter");
    await home.id("page-about").waitFor();
    await mock(home, "releaseStore");
    await mock(home, "holdStores", false);
    await home.id("menu-button").click();
    await home.id("panel-item-/").click();
    await home.id("mode-PRO_MODE").click();
    await home.eventually(async () => assert.equal(await field(home).inputValue(), "https://x.test/second"));
    assert.equal(await home.page.evaluate(() => window.__mock.store.get("UpdateLink")), "https://x.test/second");
    await home.close();
  });
});
