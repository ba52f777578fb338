// axe-core over every page and state: no critical violation, and no serious
// one but the colour contrast of the colours the pages are designed with.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { after, before, describe, test } from "node:test";
import { remoteConfig, startHarness } from "./harness.mjs";

const AXE = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

/**
 * Text and background pairs of the pages' own design whose contrast is under
 * what axe asks; the page keeps them. Anything else is a fault.
 */
const DESIGN_PAIRS = new Set([
  // The About page's contact links.
  "#a55535 on #303030",
]);

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.close();
});

async function audit(page, what) {
  await new Promise((resolve) => setTimeout(resolve, 450));
  // Evaluated through the debugging protocol, which the page's script policy does not govern.
  await page.page.evaluate(AXE);
  const violations = await page.page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ["violations"] });
    return result.violations.map((v) => ({
      id: v.id,
      impact: v.impact,
      nodes: v.nodes.map((n) => ({ target: n.target.join(" "), data: n.any[0]?.data ?? null, impact: n.impact })),
    }));
  });
  const faults = [];
  for (const v of violations) {
    for (const n of v.nodes) {
      if (n.impact !== "critical" && n.impact !== "serious") continue;
      if (v.id === "color-contrast" && n.data && DESIGN_PAIRS.has(`${n.data.fgColor} on ${n.data.bgColor}`)) continue;
      faults.push(`${v.id} (${n.impact}) ${n.target} ${n.data ? `${n.data.fgColor} on ${n.data.bgColor} ${n.data.contrastRatio}` : ""}`);
    }
  }
  assert.deepEqual(faults, [], what);
}

describe("axe-core", () => {
  test("the Home page in each state, with its card, panel and dialogs", async () => {
    const home = await harness.open({ homePage: remoteConfig() });
    await audit(home, "idle");
    await home.id("mode-PRO_MODE").click();
    await audit(home, "paid, dynamic");
    await home.id("ip-0").click();
    await audit(home, "paid, static");
    await home.id("ip-1").click();
    await home.id("toggle").click();
    await audit(home, "waiting");
    await home.fire("started");
    await audit(home, "running");
    await home.id("menu-button").click();
    await audit(home, "panel open");
    await home.page.keyboard.press("Escape");
    await home.fire("error");
    await audit(home, "error");
    await home.close();

    for (const [config, testId] of [
      [null, "modal"],
      [remoteConfig({ current_version: "1.2.0" }), "update-modal"],
      [remoteConfig({ min_version: "2.0.0" }), "update-modal"],
    ]) {
      const page = await harness.open({ homePage: config });
      await page.id(testId).waitFor();
      await audit(page, testId);
      await page.close();
    }
  });

  test("the dark pages, with a result, a warning and the panel", async () => {
    const check = await harness.open({}, { path: "/check-dns" });
    await audit(check, "check-dns");
    await check.id("check-url-field").fill("example.com");
    await check.id("check-url-button").click();
    await check.eventually(async () => assert.notEqual(await check.text("check-url-result"), ""));
    await audit(check, "check-dns result");
    await check.close();
    for (const path of ["/logs", "/settings", "/about"]) {
      const page = await harness.open({}, { path });
      await audit(page, path);
      await page.id("menu-button").click();
      await audit(page, `${path}, panel`);
      await page.close();
    }
  });
});
