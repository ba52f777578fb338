// Reading PNG files (what Chromium's screenshots and the stand-in's banner
// are: 8-bit, not interlaced) into RGBA pixels, and the WCAG contrast ratio.
import { inflateSync } from "node:zlib";

const SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
// Colour type -> samples per pixel: grey, RGB, palette, grey+alpha, RGBA.
const CHANNELS = { 0: 1, 2: 3, 3: 1, 4: 2, 6: 4 };

/** The chunks of a PNG file, checked for the signature and each chunk's CRC. */
export function pngChunks(buffer) {
  if (!buffer.subarray(0, 8).equals(SIGNATURE)) throw new Error("not a PNG file");
  const chunks = [];
  for (let at = 8; at < buffer.length; ) {
    const length = buffer.readUInt32BE(at);
    const type = buffer.toString("latin1", at + 4, at + 8);
    const data = buffer.subarray(at + 8, at + 8 + length);
    if (crc32(buffer.subarray(at + 4, at + 8 + length)) !== buffer.readUInt32BE(at + 8 + length))
      throw new Error(`bad CRC in chunk ${type}`);
    chunks.push({ type, data });
    at += 12 + length;
    if (type === "IEND") break;
  }
  return chunks;
}

/** Width, height, bit depth, colour type and interlace method of a PNG file. */
export function pngHeader(buffer) {
  const ihdr = pngChunks(buffer)[0];
  if (ihdr?.type !== "IHDR") throw new Error("IHDR is not the first chunk");
  const d = ihdr.data;
  return { width: d.readUInt32BE(0), height: d.readUInt32BE(4), depth: d[8], colourType: d[9], interlace: d[12] };
}

/** Decodes a PNG file into { width, height, rgba } (rgba: 4 bytes a pixel, row by row). */
export function decodePng(buffer) {
  const { width, height, depth, colourType, interlace } = pngHeader(buffer);
  const chunks = pngChunks(buffer);
  const channels = CHANNELS[colourType];
  if (depth !== 8 || interlace !== 0 || channels === undefined) throw new Error("unsupported PNG form");
  const palette = chunks.find((c) => c.type === "PLTE")?.data;
  const alpha = chunks.find((c) => c.type === "tRNS")?.data;
  const raw = inflateSync(Buffer.concat(chunks.filter((c) => c.type === "IDAT").map((c) => c.data)));
  const stride = width * channels;
  const pixels = Buffer.alloc(height * stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; x++) {
      const a = x >= channels ? pixels[y * stride + x - channels] : 0;
      const b = y > 0 ? pixels[(y - 1) * stride + x] : 0;
      const c = x >= channels && y > 0 ? pixels[(y - 1) * stride + x - channels] : 0;
      const predictor = [0, a, b, (a + b) >> 1, paeth(a, b, c)][filter];
      if (predictor === undefined) throw new Error(`bad filter ${filter}`);
      pixels[y * stride + x] = (line[x] + predictor) & 0xff;
    }
  }
  const rgba = Buffer.alloc(width * height * 4);
  for (let i = 0; i < width * height; i++) {
    const p = pixels.subarray(i * channels, (i + 1) * channels);
    let px;
    if (colourType === 3) px = [...palette.subarray(p[0] * 3, p[0] * 3 + 3), alpha?.[p[0]] ?? 255];
    else if (channels <= 2) px = [p[0], p[0], p[0], channels === 2 ? p[1] : 255];
    else px = [p[0], p[1], p[2], channels === 4 ? p[3] : 255];
    rgba.set(px, i * 4);
  }
  return { width, height, rgba };
}

/** The [r, g, b] of pixel (x, y), whole numbers, clamped to the picture. */
export function pixel({ width, height, rgba }, x, y) {
  const px = Math.min(width - 1, Math.max(0, Math.round(x)));
  const py = Math.min(height - 1, Math.max(0, Math.round(y)));
  const i = (py * width + px) * 4;
  return [rgba[i], rgba[i + 1], rgba[i + 2]];
}

/** WCAG relative luminance of an sRGB colour [r, g, b] (0-255). */
export function luminance([r, g, b]) {
  const lin = (v) => {
    const s = v / 255;
    return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

/** WCAG contrast ratio of two colours, 1 to 21. */
export function contrast(a, b) {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

/** The colour whose luminance is the median of the given colours' (the colour itself, not a mix). */
export function medianColour(colours) {
  const sorted = [...colours].sort((a, b) => luminance(a) - luminance(b));
  return sorted[Math.floor(sorted.length / 2)];
}

function paeth(a, b, c) {
  const p = a + b - c;
  const pa = Math.abs(p - a);
  const pb = Math.abs(p - b);
  const pc = Math.abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

let table;
function crc32(bytes) {
  if (!table) {
    table = new Uint32Array(256);
    for (let n = 0; n < 256; n++) {
      let c = n;
      for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
      table[n] = c >>> 0;
    }
  }
  let crc = 0xffffffff;
  for (const byte of bytes) crc = table[(crc ^ byte) & 0xff] ^ (crc >>> 8);
  return (crc ^ 0xffffffff) >>> 0;
}
