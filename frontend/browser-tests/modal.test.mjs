// The Home page's dialogs are modal for keyboard and pointer: the focus moves
// into the dialog and stays there, the page behind is inert, the dialog is
// labelled, and Escape closes those that can be closed.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { remoteConfig, startHarness } from "./harness.mjs";

const UPDATE_TEXT = "نسخه جدید برای تاورین منتشر شده است!";
const NO_CONFIG_TEXT = "آی پی شما در لیست آی پی های معرفی شده به تاورین نیست!";
const FAIL_TEXT = "اتصال شما با مشکل مواجه شده است لطفا مجددا تلاش بفرمایید";
// What lies under a dialog and must not be reached.
const BEHIND = ["toggle", "mode-PRO_MODE", "mode-FREE_MODE", "hide-button", "menu-button", "banner"];

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.close();
});

/** The dialog is labelled by its message, modal, and holds the focus. */
async function assertModal(home, testId, message) {
  const dialog = home.page.getByRole("dialog", { name: message });
  await dialog.waitFor();
  assert.equal(await dialog.getAttribute("aria-modal"), "true");
  await home.eventually(async () => assert.equal(await home.focused(), testId));
  for (const id of BEHIND) {
    assert.equal(await home.id(id).evaluate((e) => e.closest("[inert]") !== null), true, `${id} is not inert`);
  }
}

describe("dialogs", () => {
  test("the required update: Tab, Enter and Escape never leave it nor start protection", async () => {
    const home = await harness.open({ homePage: remoteConfig({ min_version: "1.10.0" }) });
    await assertModal(home, "update-modal", UPDATE_TEXT);

    // Forwards and backwards, the focus stays on the dialog's one button.
    const forwards = await home.tabStops(8);
    const backwards = await home.tabStops(8, "Shift+Tab");
    assert.deepEqual(new Set([...forwards, ...backwards]), new Set(["update-modal"]));
    assert.equal(await home.page.evaluate(() => document.activeElement.textContent), "به روز رسانی");

    // Enter on whatever has the focus, Tab, Enter, Space, Escape: the link opens, nothing else happens.
    for (const key of ["Enter", "Tab", "Enter", "Shift+Tab", "Space", "Escape", "Tab", "Enter"]) {
      await home.page.keyboard.press(key);
    }
    // Focusing what lies behind by script does not work either.
    await home.id("toggle").evaluate((e) => e.focus());
    assert.equal(await home.focused(), "update-modal");
    await home.page.keyboard.press("Enter");

    // The pointer meets the veil wherever the page's controls lie.
    for (const id of ["toggle", "mode-PRO_MODE", "menu-button"]) {
      const box = await home.id(id).boundingBox();
      await home.page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    }
    assert.deepEqual(await home.calls("FrontService.Start"), []);
    assert.equal((await home.text("status")).trim(), "تاورین فعال نیست");
    assert.equal(await home.id("mode-FREE_MODE").getAttribute("aria-pressed"), "true");
    assert.equal(await home.id("panel").getAttribute("data-open"), "false");
    assert.ok((await home.mock("opened")).every((url) => url === "https://tavrin.test/download"));
    assert.ok((await home.mock("opened")).length >= 3);
    assert.equal(await home.id("update-modal").count(), 1);
    await home.close();
  });

  test("an optional update closes on Escape, and the page works again", async () => {
    const home = await harness.open({ homePage: remoteConfig({ current_version: "1.2.0" }) });
    await assertModal(home, "update-modal", UPDATE_TEXT);
    const stops = await home.tabStops(6);
    assert.deepEqual(new Set(stops), new Set(["update-modal"]));
    assert.deepEqual(
      await home.page.evaluate(() => document.activeElement.textContent),
      "انصراف",
      "two presses from the box: the second button",
    );
    await home.page.keyboard.press("Escape");
    assert.equal(await home.id("update-modal").count(), 0);
    assert.equal(await home.id("toggle").evaluate((e) => e.closest("[inert]")), null);
    await home.tabTo("toggle");
    await home.page.keyboard.press("Enter");
    assert.equal((await home.calls("FrontService.Start")).length, 1);
    await home.close();
  });

  test("the no-configuration dialog: modal, closed by Escape or by a click", async () => {
    const home = await harness.open({ homePage: null });
    await assertModal(home, "modal", NO_CONFIG_TEXT);
    await home.page.keyboard.press("Escape");
    assert.equal(await home.id("modal").count(), 0);
    await home.close();

    const again = await harness.open({ homePage: null });
    await assertModal(again, "modal", NO_CONFIG_TEXT);
    await again.page.mouse.click(5, 640);
    assert.equal(await again.id("modal").count(), 0);
    assert.equal(await again.id("toggle").evaluate((e) => e.closest("[inert]")), null);
    await again.close();
  });

  test("a failing probe's dialog takes the focus from the toggle and gives it back on Escape", async () => {
    const home = await harness.open({ homePage: remoteConfig() }, { clock: true });
    harness.state.probeBody = "1";
    await home.tabTo("toggle");
    await home.page.keyboard.press("Enter");
    await home.fire("started");
    await home.page.clock.runFor(5000);
    await assertModal(home, "fail-modal", FAIL_TEXT);
    assert.deepEqual(new Set(await home.tabStops(5)), new Set(["fail-modal"]));
    // Enter on the dialog's button: no stop request, the run goes on.
    await home.page.keyboard.press("Enter");
    assert.deepEqual(await home.calls("FrontService.Stop"), []);
    await home.close();

    const again = await harness.open({ homePage: remoteConfig() }, { clock: true });
    await again.tabTo("toggle");
    await again.page.keyboard.press("Enter");
    await again.fire("started");
    await again.page.clock.runFor(5000);
    await assertModal(again, "fail-modal", FAIL_TEXT);
    await again.page.keyboard.press("Escape");
    assert.equal(await again.id("fail-modal").count(), 0);
    assert.equal(await again.focused(), "toggle");
    harness.state.probeBody = "0";
    await again.close();
  });
});
