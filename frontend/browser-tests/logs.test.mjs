// The Logs page against the stand-in back end's log, and the record limit on
// the Settings page that says how much of it the page shows.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { startHarness } from "./harness.mjs";

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.close();
});

const persian = (text) => String(text).replace(/[0-9]/g, (d) => String.fromCharCode(0x06f0 + Number(d)));
const sec = (i) => String(i % 60).padStart(2, "0");
// A record as the program's logger writes it, and as the page shows it.
const rec = (i, level = "info") => `time="2025-03-01T13:50:${sec(i)}+03:30" level=${level} msg="entry ${i}" module=service`;
const shown = (i, level = "INFO") => `${persian(`1403/12/11 13:50:${sec(i)}`)} [${level}] entry ${i} module=service`;
const range = (from, to) => Array.from({ length: to - from }, (_, k) => from + k);

const NO_RECORDS = "رخدادی برای نمایش نیست";
const LIMIT_MESSAGE = "یک عدد از ۱ تا ۱۰۰٬۰۰۰ وارد کنید";

async function openLogs(config = {}, options = {}) {
  const page = await harness.open(config, { path: "/logs", ...options });
  await page.id("page-logs").waitFor();
  return page;
}

const lines = (page) => page.page.getByTestId("log-line").allInnerTexts();
const atBottom = (page) =>
  page.page.evaluate(() => Math.ceil(window.innerHeight + window.scrollY) >= document.documentElement.scrollHeight);
const scrollY = (page) => page.page.evaluate(() => window.scrollY);
const callCount = async (page, name) => (await page.calls(name)).length;

describe("Logs page", () => {
  test("shows the log's records in order, newest at the bottom, in the page's layout", async () => {
    const log = [
      rec(0, "warning"),
      "a line from another program",
      rec(1, "debug"),
      // Cut short in a quoted value; bytes that were not UTF-8.
      'time="2025-03-01T13:50:02+03:30" level=error msg="cut sh',
      "bad \uFFFD\uFFFD bytes",
      'time="2025-03-01T13:50:03+03:30" level=info msg="سلام دنیا" error="dial: no such file"',
      ...range(4, 60).map((i) => rec(i)),
    ];
    const page = await openLogs({ log: { lines: log } });
    await page.eventually(async () => assert.equal((await lines(page)).length, log.length));
    assert.deepEqual(await lines(page), [
      shown(0, "WARNING"),
      "a line from another program",
      shown(1, "DEBUG"),
      `${persian("1403/12/11 13:50:02")} [ERROR] cut sh`,
      "bad \uFFFD\uFFFD bytes",
      `${persian("1403/12/11 13:50:03")} [INFO] سلام دنیا error="dial: no such file"`,
      ...range(4, 60).map((i) => shown(i)),
    ]);
    const text = await page.id("logs-text").evaluate((e) => {
      const s = getComputedStyle(e.querySelector("[data-testid=log-line]"));
      return [s.fontSize, s.lineHeight, s.color];
    });
    assert.deepEqual(text, ["12px", "30px", "rgb(203, 203, 203)"]);
    // Opened at the bottom, the newest record in view below the header.
    assert.equal(await atBottom(page), true);
    assert.equal(await page.page.getByTestId("log-line").last().isVisible(), true);
    assert.deepEqual(await page.calls("FrontService.LoadString"), [["LogRecordLimit", ""]]);
    assert.deepEqual(await page.calls("FrontService.ReadLogs"), [[1000]]);
    await page.shot("logs-records");
    await page.close();
  });

  test("shows as many of the newest records as the stored limit says", async () => {
    const log = range(0, 10).map((i) => rec(i));
    for (const [stored, want] of [
      ["3", range(7, 10)],
      ["۴", range(6, 10)],
      // Nothing good stored: the default of 1000.
      ["0", range(0, 10)],
      ["lots", range(0, 10)],
    ]) {
      const page = await openLogs({ log: { lines: log }, store: { LogRecordLimit: stored } });
      await page.eventually(async () => assert.deepEqual(await lines(page), want.map((i) => shown(i))), 3000);
      await page.close();
    }
  });

  test("an empty log says so", async () => {
    const page = await openLogs();
    await page.id("logs-empty").waitFor();
    assert.equal(await page.text("logs-empty"), NO_RECORDS);
    assert.deepEqual(await lines(page), []);
    await page.close();
  });

  test("follows new records by itself, staying at the bottom unless scrolled away", async () => {
    const page = await openLogs({ log: { lines: range(0, 40).map((i) => rec(i)) } });
    await page.eventually(async () => assert.equal((await lines(page)).length, 40));
    await page.page.evaluate((more) => window.__mock.writeLog(more), range(40, 45).map((i) => rec(i)));
    await page.eventually(async () => assert.deepEqual((await lines(page)).slice(-5), range(40, 45).map((i) => shown(i))));
    assert.equal(await atBottom(page), true);
    // Read further up: new records come in below without moving the view.
    await page.page.evaluate(() => window.scrollTo(0, 0));
    await page.page.evaluate((more) => window.__mock.writeLog(more), [rec(45)]);
    await page.eventually(async () => assert.equal((await lines(page)).at(-1), shown(45)));
    assert.equal(await scrollY(page), 0);
    await page.close();
  });

  test("keeps only the newest up to the limit as records come in", async () => {
    const page = await openLogs({ log: { lines: range(0, 5).map((i) => rec(i)) }, store: { LogRecordLimit: "5" } });
    await page.eventually(async () => assert.equal((await lines(page)).length, 5));
    await page.page.evaluate((more) => window.__mock.writeLog(more), range(5, 8).map((i) => rec(i)));
    await page.eventually(async () => assert.deepEqual(await lines(page), range(3, 8).map((i) => shown(i))));
    await page.close();
  });

  test("looks once a second while open, and not at all while the window is hidden", async () => {
    const page = await openLogs({ log: { lines: [rec(0)] } }, { clock: true });
    await page.eventually(async () => assert.equal((await lines(page)).length, 1));
    const follows = () => callCount(page, "FrontService.FollowLogs");
    const before = await follows();
    await page.page.clock.runFor(10_000);
    const looks = (await follows()) - before;
    assert.ok(looks >= 9 && looks <= 11, `${looks} looks in 10 s`);
    const setHidden = (hidden) =>
      page.page.evaluate((h) => {
        Object.defineProperty(document, "hidden", { configurable: true, get: () => h });
        document.dispatchEvent(new Event("visibilitychange"));
      }, hidden);
    await setHidden(true);
    const hidden = await follows();
    await page.page.evaluate((more) => window.__mock.writeLog(more), [rec(1)]);
    await page.page.clock.runFor(10_000);
    assert.equal(await follows(), hidden);
    // Shown again: what came meanwhile at once, then once a second.
    await setHidden(false);
    await page.eventually(async () => assert.deepEqual(await lines(page), [shown(0), shown(1)]));
    await page.page.clock.runFor(3_000);
    const again = (await follows()) - hidden;
    assert.ok(again >= 3 && again <= 5, `${again} looks once shown`);
    await page.close();
  });

  test("refresh reads the newest records again", async () => {
    const page = await openLogs({ log: { lines: [rec(0)] } }, { clock: true });
    await page.eventually(async () => assert.deepEqual(await lines(page), [shown(0)]));
    // The clock stands: only the refresh can bring it.
    await page.page.evaluate((more) => window.__mock.writeLog(more), [rec(1)]);
    await page.id("logs-refresh").click();
    await page.eventually(async () => assert.deepEqual(await lines(page), [shown(0), shown(1)]));
    assert.deepEqual(await page.calls("FrontService.ReadLogs"), [[1000], [1000]]);
    assert.equal(await atBottom(page), true);
    await page.close();
  });

  test("clear empties the view; later records show, also when the page is opened again", async () => {
    const page = await openLogs({ log: { lines: range(0, 30).map((i) => rec(i)) } });
    await page.eventually(async () => assert.equal((await lines(page)).length, 30));
    await page.id("logs-clear").click();
    await page.id("logs-empty").waitFor();
    assert.deepEqual(await lines(page), []);
    assert.equal(await callCount(page, "FrontService.ClearLogs"), 1);
    await page.page.evaluate((more) => window.__mock.writeLog(more), [rec(30), rec(31)]);
    await page.eventually(async () => assert.deepEqual(await lines(page), [shown(30), shown(31)]));
    for (const path of ["/about", "/logs"]) {
      await page.id("menu-button").click();
      await page.id(`panel-item-${path}`).click();
    }
    await page.id("page-logs").waitFor();
    await page.eventually(async () => assert.deepEqual(await lines(page), [shown(30), shown(31)]));
    await page.close();
  });

  test("download saves a copy and says where it went", async () => {
    const path = "/home/کاربر/Downloads/tavrin-logs-2025-03-01-13-50-30.txt";
    let page = await openLogs({ log: { lines: [rec(0)], downloadPath: path } });
    await page.id("logs-download").click();
    await page.eventually(async () =>
      assert.equal(await page.text("logs-download-status"), `رخدادها در این پرونده ذخیره شد: ${path}`),
    );
    assert.deepEqual(await page.calls("FrontService.DownloadLogs"), [[]]);
    // The back end shows the folder itself; the page stays where it is.
    assert.deepEqual(await page.mock("opened"), []);
    assert.equal(new URL(page.page.url()).pathname, "/logs");
    await page.shot("logs-downloaded");
    await page.close();

    page = await openLogs({ log: { lines: [rec(0)], downloadFails: true } });
    await page.id("logs-download").click();
    await page.eventually(async () => assert.equal(await page.text("logs-download-status"), "ذخیره رخدادها ممکن نشد"));
    await page.close();
  });

  test("a file of 5 000 records", async () => {
    const log = range(0, 5000).map((i) => rec(i, i % 7 === 0 ? "debug" : "info"));
    const want = (i) => shown(i, i % 7 === 0 ? "DEBUG" : "INFO");
    let page = await openLogs({ log: { lines: log }, store: { LogRecordLimit: "5000" } });
    await page.eventually(async () => assert.equal((await lines(page)).length, 5000), 10_000);
    const all = await lines(page);
    assert.equal(all[0], want(0));
    assert.equal(all[4999], want(4999));
    assert.deepEqual(all, range(0, 5000).map(want));
    assert.equal(await atBottom(page), true);
    assert.equal(await page.page.getByTestId("log-line").last().isVisible(), true);
    await page.close();

    page = await openLogs({ log: { lines: log } });
    await page.eventually(async () => assert.equal((await lines(page)).length, 1000), 10_000);
    assert.deepEqual(await lines(page), range(4000, 5000).map(want));
    await page.close();
  });
});

describe("the record limit on the Settings page", () => {
  test("takes a number from 1 to 100 000 and refuses the rest, keeping the last good one", async () => {
    const page = await harness.open({ store: { LogRecordLimit: "250", UpdateLink: "https://x.test/u" } }, { path: "/settings" });
    await page.id("page-settings").waitFor();
    const field = page.page.locator("#limit");
    await page.eventually(async () => assert.equal(await field.inputValue(), "250"));
    const stores = () => page.calls("FrontService.StoreString");

    for (const bad of ["0", "100001"]) {
      await field.fill(bad);
      assert.equal(await page.text("limit-message"), LIMIT_MESSAGE);
      assert.equal(await field.getAttribute("aria-invalid"), "true");
      // Described by the message, for a screen reader.
      const described = await field.evaluate((e) => document.getElementById(e.getAttribute("aria-describedby"))?.textContent);
      assert.equal(described, LIMIT_MESSAGE);
    }
    assert.deepEqual(await stores(), []);

    // Persian digits are the same number.
    await field.fill("۵۰۰");
    assert.equal(await page.id("limit-message").count(), 0);
    assert.equal(await field.getAttribute("aria-invalid"), "false");
    await page.eventually(async () => assert.deepEqual(await stores(), [["LogRecordLimit", "500"]]));

    // Refused, then left: the last good value comes back into the field.
    await field.fill("");
    assert.equal(await page.text("limit-message"), LIMIT_MESSAGE);
    await page.page.keyboard.press("Tab");
    assert.equal(await field.inputValue(), "500");
    assert.equal(await page.id("limit-message").count(), 0);
    assert.deepEqual(await stores(), [["LogRecordLimit", "500"]]);
    const store = await page.page.evaluate(() => Object.fromEntries(window.__mock.store));
    assert.deepEqual(store, { LogRecordLimit: "500", UpdateLink: "https://x.test/u" });
    await page.shot("settings-limit");

    // The Logs page reads that many.
    await page.id("menu-button").click();
    await page.id("panel-item-/logs").click();
    await page.id("page-logs").waitFor();
    await page.eventually(async () => assert.deepEqual((await page.calls("FrontService.ReadLogs")).at(-1), [500]));
    // And the Settings page shows it when opened again.
    await page.id("menu-button").click();
    await page.id("panel-item-/settings").click();
    await page.eventually(async () => assert.equal(await field.inputValue(), "500"));
    await page.close();
  });

  test("the message is drawn beside the field, readable on the dark page", async () => {
    const page = await harness.open({}, { path: "/settings" });
    await page.id("page-settings").waitFor();
    await page.page.locator("#limit").fill("0");
    const [fieldBox, messageBox] = [await page.page.locator("#limit").boundingBox(), await page.id("limit-message").boundingBox()];
    // Just under the field, within the column.
    assert.ok(messageBox.y >= fieldBox.y + fieldBox.height - 1 && messageBox.y - (fieldBox.y + fieldBox.height) < 20);
    const style = await page.id("limit-message").evaluate((e) => {
      const s = getComputedStyle(e);
      return [s.fontSize, s.color, s.direction];
    });
    assert.deepEqual(style, ["12px", "rgb(255, 138, 101)", "rtl"]);
    await page.close();
  });
});
