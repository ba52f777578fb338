import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { remoteConfig, startHarness } from "./harness.mjs";

const IDLE_TEXT = "تاورین فعال نیست";
const WAITING_TEXT = "شما در حال اتصال هستید. این فرآیند ممکن است زمان بر باشد";
const FREE_ON = "تاورین رایگان فعال شد";
const PRO_ON = "تاورین حرفه ای فعال شد";
const DESCRIPTION = "دسترسی شما به وبسایت ها و سرویس های تحریم شده برقرار شد.";

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.close();
});

const pill = async (home) => (await home.text("status")).replace(/\s+/g, " ").trim();

describe("Home page", () => {
  test("shows the idle page with the mode card, logo, pill and banner", async () => {
    const home = await harness.open({ homePage: remoteConfig() });
    await home.eventually(async () => assert.equal(await home.mock("calls").then((c) => c.length > 0), true));
    assert.equal(await pill(home), IDLE_TEXT);
    assert.equal(await home.text("mode-PRO_MODE"), "تاورین حرفه ای");
    assert.equal(await home.text("mode-FREE_MODE"), "تاورین رایگان");
    assert.equal(await home.id("mode-FREE_MODE").getAttribute("aria-pressed"), "true");
    assert.equal((await home.text("main-logo")).trim(), "تاورین");
    assert.equal(await home.id("status-description").count(), 0);
    assert.match(await home.id("main-logo").locator("img").getAttribute("src"), /logoOff-vRh5y0YK\.png$/);
    assert.match(await home.id("home").evaluate((e) => e.style.backgroundImage), /bgOff/);
    assert.equal(await home.id("toggle").getAttribute("data-image"), "success");
    assert.deepEqual(await home.calls("FrontService.GetHomePage"), [[]]);

    // The entry document, the drag marker and the one embedded family.
    const doc = await home.page.evaluate(async () => {
      await document.fonts.ready;
      await Promise.all([...document.fonts].map((f) => f.load().catch(() => null)));
      return {
        lang: document.documentElement.lang,
        title: document.title,
        drag: document.body.getAttribute("data-loomview-drag"),
        faces: [...document.fonts].filter((f) => f.status === "loaded").map((f) => `${f.family} ${f.weight}`).sort(),
        font: getComputedStyle(document.querySelector("[data-testid=status] span")).fontFamily,
      };
    });
    assert.deepEqual(doc, {
      lang: "fa",
      // The entry document's "Tavrin Desktop", with the page's name.
      title: "خانه - Tavrin Desktop",
      drag: "",
      faces: ["Vazirmatn 100", "Vazirmatn 300", "Vazirmatn 400", "Vazirmatn 700", "Vazirmatn 800"],
      font: "Vazirmatn",
    });

    // The banner opens its link; the field opts out of dragging so text can be selected.
    await home.id("banner").click();
    assert.deepEqual(await home.mock("opened"), ["https://tavrin.test/offer"]);
    assert.match(await home.id("banner").evaluate((e) => e.style.backgroundImage), /banner\.png/);
    assert.equal(await home.id("update-link").getAttribute("data-loomview-drag"), "false");
    await home.shot("home-idle");
    await home.close();
  });

  test("goes through waiting, running and back on toggle clicks and events", async () => {
    const home = await harness.open({ homePage: remoteConfig() });
    await home.id("toggle").click();
    // Counting down from 0:15 in real time (the exact count is tested on the fake clock).
    await home.eventually(async () => assert.match(await pill(home), new RegExp(`^${WAITING_TEXT} ۰:[۰۱][۰-۹]$`)));
    assert.deepEqual(await home.calls("FrontService.Start"), [[{ IpMode: 1, TavrinMode: 0, UpdateLink: "" }]]);
    await home.shot("home-waiting");

    await home.fire("started");
    await home.eventually(async () => assert.equal(await pill(home), FREE_ON));
    assert.equal(await home.text("status-description"), DESCRIPTION);
    assert.match(await home.id("main-logo").locator("img").getAttribute("src"), /logoOn-CnohwuaP\.png$/);
    assert.match(await home.id("home").evaluate((e) => e.style.backgroundImage), /bgOn/);
    await home.eventually(async () => {
      const card = await home.id("mode-card").evaluate((e) => [getComputedStyle(e).opacity, getComputedStyle(e).pointerEvents]);
      assert.deepEqual(card, ["0.75", "none"]);
    });
    await home.shot("home-running");

    // A stop click asks for a stop; the page stays running until "stopped".
    await home.id("toggle").click();
    assert.equal((await home.calls("FrontService.Stop")).length, 1);
    assert.equal(await pill(home), FREE_ON);
    await home.fire("stopped");
    await home.eventually(async () => assert.equal(await pill(home), IDLE_TEXT));

    // "error" ends the run: the page asks for a stop and shows the idle pill.
    await home.id("toggle").click();
    await home.fire("error");
    await home.eventually(async () => assert.equal(await pill(home), IDLE_TEXT));
    assert.equal((await home.calls("FrontService.Stop")).length, 2);
    await home.close();
  });

  test("paid mode expands the card, loads the link and counts down from 1:30", async () => {
    const home = await harness.open(
      { homePage: remoteConfig(), store: { UpdateLink: "https://tavrin.test/u/42" } },
      { clock: true },
    );
    const cardHeight = () => home.id("mode-card").evaluate((e) => e.offsetHeight);
    assert.equal(await cardHeight(), 60);
    await home.id("mode-PRO_MODE").click();
    await home.eventually(async () => assert.equal(await home.id("update-link").inputValue(), "https://tavrin.test/u/42"));
    // Transitions run on real time, not on the page's fake clock.
    await home.eventually(async () => assert.equal(await cardHeight(), 200));
    assert.equal(await home.text("mode-details").then((t) => t.includes("لینک بروزرسان را وارد کنید.")), true);
    await home.shot("home-pro-expanded");

    await home.id("toggle").click();
    await home.eventually(async () => assert.equal(await home.text("countdown"), "۱:۳۰"));
    assert.deepEqual((await home.calls("FrontService.Start")).at(-1), [
      { IpMode: 1, TavrinMode: 1, UpdateLink: "https://tavrin.test/u/42" },
    ]);
    await home.page.clock.runFor(3000);
    await home.eventually(async () => assert.equal(await home.text("countdown"), "۱:۲۷"));

    // Switching to a static IP while waiting neither resets nor stops the count.
    await home.id("ip-0").click();
    await home.page.clock.runFor(1000);
    await home.eventually(async () => assert.equal(await home.text("countdown"), "۱:۲۶"));
    await home.eventually(async () => assert.equal(await cardHeight(), 120));
    assert.equal(await home.id("update-link").isDisabled(), true);

    await home.fire("started");
    await home.eventually(async () => assert.equal(await pill(home), PRO_ON));
    await home.close();
  });

  test("repeats the start request each second once the count reaches 0:00", async () => {
    const home = await harness.open({ homePage: remoteConfig() }, { clock: true });
    await home.id("toggle").click();
    await home.eventually(async () => assert.equal(await home.text("countdown"), "۰:۱۵"));
    await home.page.clock.runFor(15_000);
    await home.eventually(async () => assert.equal(await home.text("countdown"), "۰:۰۰"));
    assert.equal((await home.calls("FrontService.Start")).length, 1);
    await home.page.clock.runFor(3_000);
    assert.equal((await home.calls("FrontService.Start")).length, 4);
    await home.shot("home-countdown-zero");
    await home.close();
  });

  test("the probe turns the toggle's picture and opens a dialog once per failing turn", async () => {
    const home = await harness.open({ homePage: remoteConfig() }, { clock: true });
    harness.state.probes.length = 0;
    harness.state.probeBody = "1";
    await home.id("toggle").click();
    await home.fire("started");
    await home.page.clock.runFor(5000);
    await home.eventually(async () => assert.equal(await home.id("toggle").getAttribute("data-image"), "fail"));
    assert.equal(harness.state.probes.length, 1);
    assert.equal(
      await home.text("fail-modal").then((t) => t.includes("اتصال شما با مشکل مواجه شده است لطفا مجددا تلاش بفرمایید")),
      true,
    );
    await home.shot("home-probe-failed");
    await home.id("fail-modal").getByText("ارتباط با پشتیبانی").click();
    assert.deepEqual(await home.mock("opened"), ["https://tavrin.test/ticket"]);
    assert.equal(await home.id("fail-modal").count(), 0);

    // Still failing: no new dialog. Healthy again: the success picture.
    await home.page.clock.runFor(5000);
    await home.eventually(() => assert.equal(harness.state.probes.length, 2));
    assert.equal(await home.id("fail-modal").count(), 0);
    harness.state.probeBody = "2";
    await home.page.clock.runFor(5000);
    await home.eventually(async () => assert.equal(await home.id("toggle").getAttribute("data-image"), "success"));
    await home.close();
  });

  test("a failing probe in the paid mode offers renewal", async () => {
    const home = await harness.open({ homePage: remoteConfig() }, { clock: true });
    harness.state.probeBody = "";
    await home.id("mode-PRO_MODE").click();
    await home.eventually(async () => assert.equal(await home.id("mode-PRO_MODE").getAttribute("aria-pressed"), "true"));
    await home.id("toggle").click();
    await home.fire("started");
    await home.page.clock.runFor(5000);
    await home.eventually(async () => assert.equal(await home.id("charge-modal").count(), 1));
    const text = await home.text("charge-modal");
    assert.ok(text.includes("اعتبار سرویس شما به پایان رسیده است و یا لینک به روزرسانی وارد شده معتبر نیست"));
    await home.id("charge-modal").getByText("خرید/تمدید سرویس").click();
    assert.deepEqual(await home.mock("opened"), ["https://tavrin.test/buy"]);
    await home.close();
  });

  test("a required update cannot be dismissed and covers the title bar", async () => {
    const home = await harness.open({ homePage: remoteConfig({ min_version: "1.10.0" }) });
    const dialog = home.id("update-modal");
    await dialog.waitFor();
    assert.ok((await home.text("update-modal")).includes("نسخه جدید برای تاورین منتشر شده است!"));
    assert.equal(await dialog.getByRole("button").count(), 1);
    await dialog.getByText("به روز رسانی").click();
    await home.page.mouse.click(5, 640);
    assert.deepEqual(await home.mock("opened"), ["https://tavrin.test/download"]);
    assert.equal(await dialog.count(), 1);
    // What lies over the hide and menu buttons is the dialog's veil.
    for (const button of ["hide-button", "menu-button"]) {
      const covered = await home.id(button).evaluate((el) => {
        const r = el.getBoundingClientRect();
        const top = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
        return top?.closest("[data-testid=update-modal]") !== null;
      });
      assert.equal(covered, true, button);
    }
    await home.shot("home-update-required");
    await home.close();
  });

  test("an optional update offers a cancel button and closes on any click", async () => {
    const home = await harness.open({ homePage: remoteConfig({ min_version: "1.0.0", current_version: "1.2.0" }) });
    const dialog = home.id("update-modal");
    await dialog.waitFor();
    assert.deepEqual(await dialog.getByRole("button").allInnerTexts(), ["به روز رسانی", "انصراف"]);
    await home.shot("home-update-optional");
    await dialog.getByText("انصراف").click();
    assert.equal(await dialog.count(), 0);
    assert.deepEqual(await home.mock("opened"), []);
    await home.close();

    const again = await harness.open({ homePage: remoteConfig({ current_version: "1.2.0" }) });
    await again.id("update-modal").getByText("به روز رسانی").click();
    assert.equal(await again.id("update-modal").count(), 0);
    assert.deepEqual(await again.mock("opened"), ["https://tavrin.test/download"]);
    await again.close();
  });

  test("without a remote configuration the support dialog opens, and its button opens nothing", async () => {
    const home = await harness.open({ homePage: null });
    const dialog = home.id("modal");
    await dialog.waitFor();
    assert.ok((await home.text("modal")).includes("آی پی شما در لیست آی پی های معرفی شده به تاورین نیست!"));
    await home.shot("home-no-config");
    await dialog.getByText("ارتباط با پشتیبانی").click();
    assert.equal(await dialog.count(), 0);
    assert.deepEqual(await home.mock("opened"), []);
    // The guide link falls back to "#", the banner to nothing.
    await home.id("mode-PRO_MODE").click();
    await home.id("guide").click();
    await home.id("banner").click();
    assert.deepEqual(await home.mock("opened"), ["#"]);
    await home.close();
  });

  // From 400 px (the window's least height) the content is never drawn below
  // 0.75, so that its texts stay legible; the page scrolls instead.
  for (const [height, factor] of [
    [650, (0.87 * 650) / 690],
    [400, 0.75],
    [800, 0.87],
  ]) {
    test(`draws the content at ${factor.toFixed(3)} at ${height} px`, async () => {
      const home = await harness.open({ homePage: remoteConfig() }, { height });
      await home.eventually(async () => {
        const drawn = await home.id("home-column").evaluate((e) => e.getBoundingClientRect().height / e.offsetHeight);
        assert.ok(Math.abs(drawn - factor) < 0.001, `drawn at ${drawn}`);
      });
      await home.shot(`home-${height}px`);
      await home.close();
    });
  }

  test("the scale follows a resize of the window", async () => {
    const home = await harness.open({ homePage: remoteConfig() });
    await home.page.setViewportSize({ width: 350, height: 620 });
    await home.eventually(async () => {
      const drawn = await home.id("home-column").evaluate((e) => e.getBoundingClientRect().height / e.offsetHeight);
      assert.ok(Math.abs(drawn - (0.87 * 620) / 690) < 0.001, `drawn at ${drawn}`);
    });
    await home.close();
  });

  test("opened while waiting, the count starts from 0:05", async () => {
    const home = await harness.open({ homePage: remoteConfig() }, { clock: true });
    await home.id("toggle").click();
    await home.id("menu-button").click();
    await home.id("panel-item-/settings").click();
    await home.id("panel-item-/settings").waitFor({ state: "attached" });
    await home.page.clock.runFor(1000);
    await home.page.evaluate(() => history.back());
    await home.eventually(async () => assert.equal(await home.text("countdown"), "۰:۰۵"));
    await home.page.clock.runFor(2000);
    await home.eventually(async () => assert.equal(await home.text("countdown"), "۰:۰۳"));
    await home.close();
  });
});
