// Persian digits: the countdown shows them, number fields take Persian and
// Arabic-Indic digits as the same numbers, and an update link holding digits
// outside ASCII is not stored; the user is told why.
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

describe("Persian digits", () => {
  test("the countdown counts in Persian digits", async () => {
    const home = await harness.open({ homePage: remoteConfig() }, { clock: true });
    await home.id("toggle").click();
    await home.eventually(async () => assert.equal(await home.text("countdown"), "۰:۱۵"));
    await home.page.clock.runFor(6000);
    await home.eventually(async () => assert.equal(await home.text("countdown"), "۰:۰۹"));
    await home.close();
  });

  test("the limit field takes Latin, Persian and Arabic-Indic digits as the same number", async () => {
    const page = await harness.open({}, { path: "/settings" });
    const field = page.page.locator("#limit");
    for (const typed of ["1250", "۱۲۵۰", "١٢٥٠"]) {
      await field.fill("");
      await field.pressSequentially(typed);
      assert.equal(await field.inputValue(), typed);
      assert.equal(await field.getAttribute("data-value"), "1250", typed);
    }
    await page.close();
  });

  test("an update link with Persian digits is not stored and the user is told plainly", async () => {
    const home = await harness.open({ homePage: remoteConfig(), store: { UpdateLink: "https://x.test/u/1" } });
    await home.id("mode-PRO_MODE").click();
    await home.eventually(async () => assert.equal(await home.id("update-link").inputValue(), "https://x.test/u/1"));
    const field = home.id("update-link");
    await field.fill("https://x.test/u/۴۲");
    const warning = home.page.getByRole("alert");
    await home.eventually(async () => assert.match(await warning.innerText(), /ارقام انگلیسی/));
    assert.equal(await warning.isVisible(), true);
    // Shown whole, inside the card, once the card has grown to hold it.
    await home.settled();
    const card = await home.id("mode-card").boundingBox();
    const box = await warning.boundingBox();
    assert.ok(box.y + box.height <= card.y + card.height, "the warning is cut by the card");
    assert.equal(await field.getAttribute("aria-invalid"), "true");
    const stored = await home.page.evaluate(() => window.__mock.store.get("UpdateLink"));
    assert.equal(stored, "https://x.test/u/1");
    // Put right, it is stored and the warning goes.
    await field.fill("https://x.test/u/42");
    await home.eventually(async () => assert.equal(await home.page.evaluate(() => window.__mock.store.get("UpdateLink")), "https://x.test/u/42"));
    assert.equal(await home.page.getByText("ارقام انگلیسی", { exact: false }).count(), 0);
    assert.equal(await field.getAttribute("aria-invalid"), null);
    await home.close();
  });
});
