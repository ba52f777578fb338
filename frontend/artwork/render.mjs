// Renders the SVG sources in this folder to the PNGs the UI and the tray use:
//   node artwork/render.mjs
// The outputs are committed; run this again after changing a source.
import { readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { launch } from "../browser-tests/chromium.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, "..");

const OUTPUTS = [
  ["bgOn.svg", 750, 1278, "src/assets/bgOn.png"],
  ["bgOff.svg", 540, 960, "src/assets/bgOff.png"],
  ["success.svg", 512, 512, "src/assets/success.png"],
  ["fail.svg", 512, 512, "src/assets/fail.png"],
  // Fixed names: the tray loads these from the built file set.
  ["logoOn.svg", 128, 128, "public/assets/logoOn-CnohwuaP.png"],
  ["logoOff.svg", 128, 128, "public/assets/logoOff-vRh5y0YK.png"],
  // The program's icon for the desktop entry, in every hicolor size.
  ...[16, 24, 32, 48, 64, 128, 256].map((size) => [
    "logoOn.svg",
    size,
    size,
    `../packaging/linux/icons/tavrin-desktop-${size}.png`,
  ]),
];

const browser = await launch({ viewport: { width: 128, height: 128 } });
try {
  const page = await browser.context.newPage();
  for (const [source, width, height, target] of OUTPUTS) {
    // Drawn at the output's size: the viewBox scales the picture.
    const svg = readFileSync(join(here, source), "utf8").replace(
      /<svg([^>]*?) width="[^"]*" height="[^"]*"/,
      `<svg$1 width="${width}" height="${height}"`,
    );
    await page.setViewportSize({ width, height });
    await page.setContent(
      `<!doctype html><html><body style="margin:0;background:transparent">${svg}</body></html>`,
    );
    const png = await page.screenshot({ omitBackground: true, clip: { x: 0, y: 0, width, height } });
    writeFileSync(join(root, target), png);
    console.log(`${target} ${width}x${height}`);
  }
} finally {
  await browser.close();
}
