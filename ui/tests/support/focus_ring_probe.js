// Run in the page as a function body (Chromium through playwright, WebKit through WebDriver): the focused
// element's ring colour, the colour behind the ring, and their contrast ratio (WCAG 2.x).
// Returns null when nothing but the body has focus.
const el = document.activeElement;
if (!el || el === document.body || el === document.documentElement) return null;

function parse(text) {
  let m = /^rgba?\(([^)]+)\)$/.exec(text);
  if (m) {
    const p = m[1]
      .split(/[\s,/]+/)
      .filter(Boolean)
      .map(Number);
    return [p[0] / 255, p[1] / 255, p[2] / 255, p.length > 3 ? p[3] : 1];
  }
  m = /^color\(srgb ([^)]+)\)$/.exec(text);
  if (m) {
    const p = m[1]
      .split(/[\s/]+/)
      .filter(Boolean)
      .map(Number);
    return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
  }
  return null;
}

function over(top, base) {
  const a = top[3];
  return [0, 1, 2].map((i) => top[i] * a + base[i] * (1 - a)).concat(1);
}

function luminance(c) {
  const lin = c.slice(0, 3).map((v) => (v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
  return 0.2126 * lin[0] + 0.7152 * lin[1] + 0.0722 * lin[2];
}

// The colours of a box-shadow list, each with its spread; the outermost one is the visible ring.
function shadowRing(text) {
  if (!text || text === "none") return null;
  let best = null;
  for (const part of text.split(/,(?![^(]*\))/)) {
    const color = /(rgba?\([^)]*\)|color\([^)]*\))/.exec(part);
    const lengths = part
      .replace(color ? color[0] : "", "")
      .trim()
      .split(/\s+/)
      .map(parseFloat);
    const spread = lengths.length >= 4 ? lengths[3] : 0;
    const parsed = color && parse(color[0]);
    if (parsed && parsed[3] > 0 && spread > 0 && (!best || spread > best.spread)) best = { color: parsed, spread };
  }
  return best && best.color;
}

function ringOf(node) {
  const cs = getComputedStyle(node);
  if (cs.outlineStyle !== "none" && parseFloat(cs.outlineWidth) > 0) {
    const c = parse(cs.outlineColor);
    if (c && c[3] > 0) return c;
  }
  return shadowRing(cs.boxShadow);
}

// A control drawn by another box (an invisible range input inside a drawn timeline) shows its ring on
// the nearest ancestor that has one.
let ringBox = el;
let ring = ringOf(el);
for (let node = el.parentElement; !ring && node && node !== document.body; node = node.parentElement) {
  ring = ringOf(node);
  if (ring) ringBox = node;
}

const layers = [];
for (let node = ringBox.parentElement; node; node = node.parentElement) {
  const c = parse(getComputedStyle(node).backgroundColor);
  if (c && c[3] > 0) layers.push(c);
  if (c && c[3] >= 1) break;
}
let background = [1, 1, 1, 1];
for (let i = layers.length - 1; i >= 0; i--) background = over(layers[i], background);
const name =
  el.tagName.toLowerCase() +
  (el.className && typeof el.className === "string" ? "." + el.className.trim().split(/\s+/).join(".") : "") +
  " " +
  JSON.stringify((el.getAttribute("aria-label") || el.textContent || "").trim().slice(0, 30));
// Where the ring is drawn, for measuring it in screenshot pixels as well.
const rect = ringBox.getBoundingClientRect();
const box = { x: rect.x, y: rect.y, width: rect.width, height: rect.height };
if (!ring) return { name, ratio: 0, ring: null, box };
const solid = over(ring, background);
const [hi, lo] = [luminance(solid), luminance(background)].sort((a, b) => b - a);
return { name, ratio: Math.round(((hi + 0.05) / (lo + 0.05)) * 100) / 100, ring: solid.slice(0, 3), background: background.slice(0, 3), box };
