// The stand-in service of scripts/run (tools/devservice) serves a banner
// picture of our own and answers its link, so the demo's Home page shows a
// banner as a user of the real service sees one.
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { request } from "node:https";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { startHarness } from "./harness.mjs";
import { decodePng, luminance, pixel, pngHeader } from "./png.mjs";

const SCRIPT = join(dirname(fileURLToPath(import.meta.url)), "../../tools/devservice/devservice.py");

let harness;
let service;
let work;

/** The stand-in on a free loopback port, with a certificate made for this run. */
async function startDevService() {
  work = mkdtempSync(join(tmpdir(), "tavrin-devservice-"));
  const [cert, key] = [join(work, "cert.pem"), join(work, "key.pem")];
  execFileSync("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert], { stdio: "ignore" });
  const child = spawn("python3", [SCRIPT, "--state", join(work, "state"), "--host", "127.0.0.1", "--port", "0",
    "--cert", cert, "--key", key], { stdio: ["ignore", "pipe", "inherit"] });
  const origin = await new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const found = /^listening (https:\/\/\S+)$/m.exec(out);
      if (found) resolve(found[1]);
    });
    child.on("exit", (code) => reject(new Error(`devservice ended (${code}): ${out}`)));
  });
  return { origin, ca: readFileSync(cert), stop: () => child.kill("SIGTERM") };
}

/** GET over HTTPS trusting the stand-in's certificate: status, content type and body. */
function get(url) {
  return new Promise((resolve, reject) => {
    request(url, { ca: service.ca }, (res) => {
      const chunks = [];
      res.on("data", (chunk) => chunks.push(chunk));
      res.on("end", () => resolve({ status: res.statusCode, type: res.headers["content-type"], body: Buffer.concat(chunks) }));
    })
      .on("error", reject)
      .end();
  });
}

before(async () => {
  service = await startDevService();
  harness = await startHarness();
});
after(async () => {
  await harness?.close();
  service?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

describe("the stand-in service's banner", () => {
  test("its document names a PNG picture it serves, and a link that answers", async () => {
    const doc = JSON.parse((await get(`${service.origin}/client.json`)).body);
    assert.equal(doc.banner_image_url, `${service.origin}/banner.png`);
    assert.equal(doc.banner_link, `${service.origin}/banner`);

    const picture = await get(doc.banner_image_url);
    assert.equal(picture.status, 200);
    assert.equal(picture.type, "image/png");
    // A whole, valid PNG of the banner strip's shape (420 x 65), at least as sharp as the strip.
    const header = pngHeader(picture.body);
    assert.ok(header.width >= 420 && Math.abs(header.width / header.height - 420 / 65) < 0.05, JSON.stringify(header));
    const image = decodePng(picture.body);
    // A picture, not a black (or any single-colour) box.
    const colours = new Set();
    let light = 0;
    for (let y = 0; y < image.height; y += 5) {
      for (let x = 0; x < image.width; x += 5) {
        const px = pixel(image, x, y);
        colours.add(px.join());
        light += luminance(px);
      }
    }
    assert.ok(colours.size > 200, `${colours.size} colours`);
    assert.ok(light / ((image.width / 5) * (image.height / 5)) > 0.1, "too dark");

    const link = await get(doc.banner_link);
    assert.equal(link.status, 200);
    assert.equal(link.type, "text/html; charset=utf-8");
    assert.match(link.body.toString(), /تاورین/);
  });

  test("the demo's Home page shows it and opens its link, by pointer and keyboard", async () => {
    const doc = JSON.parse((await get(`${service.origin}/client.json`)).body);
    // The window trusts the stand-in's certificate; here the test relays its answers.
    const relay = async (route) => {
      const answer = await get(route.request().url());
      await route.fulfill({ status: answer.status, contentType: answer.type, body: answer.body });
    };
    await harness.context.route(`${service.origin}/**`, relay);
    try {
      const home = await harness.open({ homePage: doc });
      await home.eventually(async () => {
        const shot = decodePng(await home.page.screenshot());
        const box = await home.id("banner").boundingBox();
        // Across the strip: the banner's colours, not black.
        const row = [0.1, 0.3, 0.5, 0.7, 0.9].map((f) => pixel(shot, box.x + box.width * f, box.y + box.height / 2));
        assert.ok(row.every((px) => luminance(px) > 0.05), JSON.stringify(row));
      });
      await home.shot("demo-banner");
      await home.id("banner").click();
      await home.tabTo("banner");
      await home.page.keyboard.press("Enter");
      assert.deepEqual(await home.mock("opened"), [doc.banner_link, doc.banner_link]);
      await home.close();
    } finally {
      await harness.context.unroute(`${service.origin}/**`, relay);
    }
  });
});
