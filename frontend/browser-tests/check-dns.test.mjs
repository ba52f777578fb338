import assert from "node:assert/strict";
import { after, before, beforeEach, describe, test } from "node:test";
import { startHarness } from "./harness.mjs";

const LINES = {
  blocked: "این سایت از خارج از تاورین محدود شده است",
  supported: "این سایت توسط تاورین پشتیبانی میشود",
  not_supported: "این سایت توسط تاورین پشتیبانی نمیشود",
  error: "خطایی رخ داده است لطفا مجددا تلاش کنید",
};

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.close();
});
beforeEach(() => {
  harness.check.reset();
  harness.state.checkOrigins.length = 0;
});

async function openCheckDns() {
  const page = await harness.open({}, { path: "/check-dns" });
  await page.id("page-check-dns").waitFor();
  return page;
}

const result = (page) => page.text("check-url-result");
const sent = () => harness.check.requests.map(({ method, path, contentType, body }) => ({ method, path, contentType, body }));
const post = (url) => ({ method: "POST", path: "/api/check-url", contentType: "application/json", body: JSON.stringify({ url }) });

describe("DNS check page", () => {
  test("shows the field, the button and no result at first", async () => {
    const page = await openCheckDns();
    assert.equal(await page.text("page-title"), "بررسی DNS");
    assert.equal(await page.id("check-url-field").getAttribute("placeholder"), "check.tavrin.app");
    assert.equal(await page.text("check-url-button"), "شروع تست");
    assert.equal(await result(page), "");
    const look = await page.page.evaluate(() => {
      const style = (id) => getComputedStyle(document.querySelector(`[data-testid=${id}]`));
      return {
        page: style("page-check-dns").backgroundColor,
        title: [style("page-title").color, style("page-title").fontSize, style("page-title").direction],
        underline: [style("check-url-field").borderBottomColor, style("check-url-field").borderBottomWidth],
        button: [style("check-url-button").backgroundColor, style("check-url-button").color],
      };
    });
    assert.deepEqual(look, {
      page: "rgb(48, 48, 48)",
      title: ["rgb(236, 236, 236)", "18px", "rtl"],
      underline: ["rgb(94, 94, 94)", "2px"],
      button: ["rgb(90, 89, 91)", "rgb(236, 236, 236)"],
    });
    await page.id("check-url-field").focus();
    const focused = await page.id("check-url-field").evaluate((e) => getComputedStyle(e).borderBottomColor);
    assert.equal(focused, "rgb(222, 103, 55)");
    await page.close();
  });

  for (const [status, body] of [
    [200, { status: "blocked" }],
    [200, { status: "supported", url: "example.com" }],
    [200, { status: "not_supported" }],
    [500, { status: "supported" }],
    [500, "Internal Server Error"],
  ]) {
    const expected = status === 200 ? body.status : "error";
    test(`HTTP ${status} with ${JSON.stringify(body)} shows the ${expected} line`, async () => {
      const page = await openCheckDns();
      harness.check.answer(status, body);
      await page.id("check-url-field").fill("example.com");
      await page.id("check-url-button").click();
      await page.eventually(async () => assert.equal(await result(page), LINES[expected]));
      assert.deepEqual(sent(), [post("example.com")]);
      // The service's web host, over HTTPS.
      assert.deepEqual(harness.state.checkOrigins, ["https://tavrin.app"]);
      assert.equal(await page.id("check-url-button").isEnabled(), true);
      if (status === 200) await page.shot(`check-dns-${expected}`);
      await page.close();
    });
  }

  for (const [what, status, body] of [
    ["no answer", "drop", ""],
    ["a body that is no JSON", 200, "<html>"],
  ]) {
    test(`${what} shows the error line and writes the console line`, async () => {
      const page = await openCheckDns();
      harness.check.answer(status, body);
      await page.id("check-url-button").click();
      await page.eventually(async () => assert.equal(await result(page), LINES.error));
      assert.ok(page.console.some((line) => line.startsWith("Error during API call:")), page.console.join("\n"));
      assert.equal(await page.id("check-url-button").isEnabled(), true);
      if (status === "drop") await page.shot("check-dns-error");
      await page.close();
    });
  }

  test("an unexpected status clears the previous line and shows none", async () => {
    const page = await openCheckDns();
    harness.check.answer(200, { status: "blocked" });
    await page.id("check-url-button").click();
    await page.eventually(async () => assert.equal(await result(page), LINES.blocked));
    let asked = 1;
    for (const body of [{ status: "maybe" }, {}, { status: "" }]) {
      harness.check.answer(200, body);
      await page.id("check-url-button").click();
      asked += 1;
      await page.eventually(() => assert.equal(harness.check.requests.length, asked));
      await page.eventually(async () => assert.equal(await page.id("check-url-button").isEnabled(), true));
      assert.equal(await result(page), "", JSON.stringify(body));
      // Put a line back, so that the next round shows it being cleared.
      harness.check.answer(200, { status: "supported" });
      await page.id("check-url-button").click();
      asked += 1;
      await page.eventually(async () => assert.equal(await result(page), LINES.supported));
    }
    assert.equal(harness.check.requests.length, asked);
    await page.close();
  });

  test("an empty field still sends a request, with an empty url", async () => {
    const page = await openCheckDns();
    await page.id("check-url-button").click();
    await page.eventually(async () => assert.equal(await result(page), LINES.supported));
    assert.deepEqual(sent(), [post("")]);
    await page.close();
  });

  test("one check at a time: the button is disabled meanwhile, and typing does not change the request", async () => {
    const page = await openCheckDns();
    harness.check.answer(200, { status: "not_supported" });
    const release = harness.check.hold();
    await page.id("check-url-field").fill(" https://Example.com/path ");
    await page.id("check-url-button").click();
    await page.eventually(() => assert.equal(harness.check.requests.length, 1));
    assert.equal(await page.id("check-url-button").isDisabled(), true);
    assert.equal(await page.id("check-url-button").evaluate((e) => getComputedStyle(e).opacity), "0.5");
    // The second click meets the disabled button.
    await page.id("check-url-button").click({ force: true });
    await page.id("check-url-field").fill("other.example");
    assert.equal(await page.id("check-url-field").inputValue(), "other.example");
    await page.shot("check-dns-in-flight");
    release();
    await page.eventually(async () => assert.equal(await result(page), LINES.not_supported));
    assert.deepEqual(sent(), [post(" https://Example.com/path ")]);
    await page.close();
  });

  test("Enter in the field starts nothing", async () => {
    const page = await openCheckDns();
    await page.id("check-url-field").fill("example.com");
    await page.id("check-url-field").press("Enter");
    // A click afterwards is the first request the stand-in sees.
    await page.id("check-url-button").click();
    await page.eventually(async () => assert.equal(await result(page), LINES.supported));
    assert.equal(harness.check.requests.length, 1);
    await page.close();
  });
});
