// Renders the SVG sources in this folder to the PNGs the UI and the tray use,
// and the stand-in service's banner:
//   node artwork/render.mjs [source.svg ...]   (all sources when none is named)
// The outputs are committed; run this again after changing a source. Text in
// a source is drawn in the UI's own family, Vazirmatn.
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
  // The off image on a light taskbar, where the white outline would vanish.
  ["trayOffLight.svg", 128, 128, "public/assets/trayOffLight.png"],
  // The program's icon for the desktop entry, in every hicolor size.
  ...[16, 24, 32, 48, 64, 128, 256].map((size) => [
    "logoOn.svg",
    size,
    size,
    `../packaging/linux/icons/tavrin-desktop-${size}.png`,
  ]),
  // The banner that tools/devservice serves as /banner.png: twice the strip's 420 x 65.
  ["banner.svg", 840, 130, "../tools/devservice/banner.png"],
];

const only = process.argv.slice(2);
const unknown = only.filter((name) => !OUTPUTS.some(([source]) => source === name));
if (unknown.length > 0) throw new Error(`no such source: ${unknown.join(", ")}`);

const fontFile = (weight) => join(root, "node_modules/vazirmatn/fonts/ttf", `Vazirmatn-${weight}.ttf`);
const FONT_FACES = [
  ["Regular", 400],
  ["Bold", 700],
  ["ExtraBold", 800],
]
  .map(
    ([name, weight]) =>
      `@font-face{font-family:Vazirmatn;font-weight:${weight};src:url(data:font/ttf;base64,${readFileSync(fontFile(name)).toString("base64")})}`,
  )
  .join("");

const browser = await launch({ viewport: { width: 128, height: 128 } });
try {
  const page = await browser.context.newPage();
  for (const [source, width, height, target] of OUTPUTS) {
    if (only.length > 0 && !only.includes(source)) continue;
    // Drawn at the output's size: the viewBox scales the picture.
    const svg = readFileSync(join(here, source), "utf8").replace(
      /<svg([^>]*?) width="[^"]*" height="[^"]*"/,
      `<svg$1 width="${width}" height="${height}"`,
    );
    await page.setViewportSize({ width, height });
    await page.setContent(
      `<!doctype html><html><head><style>${FONT_FACES}</style></head>` +
        `<body style="margin:0;background:transparent">${svg}</body></html>`,
    );
    await page.evaluate(() => document.fonts.ready);
    const png = await page.screenshot({ omitBackground: true, clip: { x: 0, y: 0, width, height } });
    writeFileSync(join(root, target), png);
    console.log(`${target} ${width}x${height}`);
  }
} finally {
  await browser.close();
}
