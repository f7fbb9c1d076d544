// Focus rings seen in screenshot pixels: the computed-style probe cannot tell a ring that an ancestor's
// hidden overflow cuts away from one that shows, so the same spot is shot focused and unfocused.
import { inflateSync } from "node:zlib";

export interface Image {
  width: number;
  height: number;
  /** RGBA, 8 bits a channel, row after row. */
  data: Uint8Array;
}

/** Decodes the 8-bit RGB/RGBA non-interlaced PNGs browsers write for screenshots. */
export function decodePng(png: Uint8Array): Image {
  const view = new DataView(png.buffer, png.byteOffset, png.byteLength);
  let width = 0;
  let height = 0;
  let channels = 0;
  const idat: Uint8Array[] = [];
  for (let at = 8; at < png.length;) {
    const length = view.getUint32(at);
    const type = String.fromCharCode(...png.subarray(at + 4, at + 8));
    const body = png.subarray(at + 8, at + 8 + length);
    if (type === "IHDR") {
      width = view.getUint32(at + 8);
      height = view.getUint32(at + 12);
      const [depth, colour, , , interlace] = body.subarray(8, 13);
      if (depth !== 8 || (colour !== 2 && colour !== 6) || interlace !== 0) throw new Error(`unsupported PNG (depth ${depth}, colour ${colour})`);
      channels = colour === 6 ? 4 : 3;
    } else if (type === "IDAT") idat.push(body);
    at += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const out = new Uint8Array(width * height * 4);
  const prev = new Uint8Array(stride);
  const line = new Uint8Array(stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const src = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? line[i - channels] : 0;
      const b = prev[i];
      const c = i >= channels ? prev[i - channels] : 0;
      const p = a + b - c;
      const pa = Math.abs(p - a);
      const pb = Math.abs(p - b);
      const pc = Math.abs(p - c);
      const predictor = [0, a, b, (a + b) >> 1, pa <= pb && pa <= pc ? a : pb <= pc ? b : c][filter];
      line[i] = (src[i] + predictor) & 0xff;
    }
    for (let x = 0; x < width; x++) {
      for (let k = 0; k < 3; k++) out[(y * width + x) * 4 + k] = line[x * channels + k];
      out[(y * width + x) * 4 + 3] = channels === 4 ? line[x * channels + 3] : 255;
    }
    prev.set(line);
  }
  return { width, height, data: out };
}

function luminance(d: Uint8Array, i: number): number {
  const lin = (v: number) => (v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
  return 0.2126 * lin(d[i] / 255) + 0.7152 * lin(d[i + 1] / 255) + 0.0722 * lin(d[i + 2] / 255);
}

/** The element's box within the shot, in image pixels. */
export interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}

/**
 * The share of the element's outline along which the focused shot differs from the unfocused one at
 * 3:1 or more, within 4 px inside to 6 px outside its edge: about 1 for a whole ring, near 0 for one
 * cut down to corner slivers.
 */
export function ringCoverage(focused: Image, unfocused: Image, box: Box): number {
  const { width, height } = focused;
  const marked = (x: number, y: number) => {
    if (x < 0 || y < 0 || x >= width || y >= height) return false;
    const i = (y * width + x) * 4;
    const [hi, lo] = [luminance(focused.data, i), luminance(unfocused.data, i)].sort((a, b) => b - a);
    return (hi + 0.05) / (lo + 0.05) >= 3;
  };
  const x0 = Math.round(box.x);
  const y0 = Math.round(box.y);
  const x1 = Math.round(box.x + box.width) - 1;
  const y1 = Math.round(box.y + box.height) - 1;
  const across = (from: number, to: number, at: (d: number) => boolean) => {
    for (let d = from; d <= to; d++) if (at(d)) return true;
    return false;
  };
  let ringed = 0;
  let total = 0;
  for (let x = x0; x <= x1; x++) {
    total += 2;
    if (across(-6, 4, (d) => marked(x, y0 + d))) ringed++;
    if (across(-4, 6, (d) => marked(x, y1 + d))) ringed++;
  }
  for (let y = y0; y <= y1; y++) {
    total += 2;
    if (across(-6, 4, (d) => marked(x0 + d, y))) ringed++;
    if (across(-4, 6, (d) => marked(x1 + d, y))) ringed++;
  }
  return total === 0 ? 0 : Math.round((ringed / total) * 100) / 100;
}
