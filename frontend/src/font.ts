// The one typeface of the UI, loaded from the TrueType files bundled with the app.
// Vazirmatn (SIL Open Font License) stands in for IranYekan, which may not be shipped.
import thin from "vazirmatn/fonts/ttf/Vazirmatn-Thin.ttf?url";
import light from "vazirmatn/fonts/ttf/Vazirmatn-Light.ttf?url";
import regular from "vazirmatn/fonts/ttf/Vazirmatn-Regular.ttf?url";
import bold from "vazirmatn/fonts/ttf/Vazirmatn-Bold.ttf?url";
import extraBold from "vazirmatn/fonts/ttf/Vazirmatn-ExtraBold.ttf?url";

export const FONT_FAMILY = "Vazirmatn";

const FACES: [url: string, weight: string][] = [
  [thin, "100"],
  [light, "300"],
  [regular, "400"],
  [bold, "700"],
  [extraBold, "800"],
];

/** Registers the five faces and makes the family the page's font (the style sheet reads --app-font). */
export function installFont(doc: Document = document): void {
  for (const [url, weight] of FACES) {
    doc.fonts.add(new FontFace(FONT_FAMILY, `url(${JSON.stringify(url)}) format("truetype")`, { weight, style: "normal" }));
  }
  doc.documentElement.style.setProperty("--app-font", `"${FONT_FAMILY}"`);
}
