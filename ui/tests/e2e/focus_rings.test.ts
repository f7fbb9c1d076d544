import { readFileSync } from "node:fs";
import { describe, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { useEnvironment } from "../support/fixture";
import { seedConversation } from "../support/coach";
import { decodePng, ringCoverage } from "../support/ringPixels";

const env = useEnvironment();
const probeSource = readFileSync(new URL("../support/focus_ring_probe.js", import.meta.url), "utf8");

interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}

interface Seen {
  name: string;
  ratio: number;
  box?: Box;
  /** Share of the outline where the pixels change at 3:1 or more on focus (null: off screen). */
  pixels?: number | null;
}

const MARGIN = 8;

const settled = (page: Page) => page.waitForFunction(() => document.getAnimations().every((a) => !(a instanceof CSSTransition) || a.playState !== "running"));

/** Shoots the spot where the ring is drawn, blurs the element and shoots again: how much of the ring really shows. */
async function ringInPixels(page: Page, box: Box): Promise<number | null> {
  const r = { ...box, ...(await page.evaluate(() => ({ vw: innerWidth, vh: innerHeight }))) };
  const x = Math.max(0, Math.floor(r.x - MARGIN));
  const y = Math.max(0, Math.floor(r.y - MARGIN));
  const clip = { x, y, width: Math.min(r.vw, Math.ceil(r.x + r.width + MARGIN)) - x, height: Math.min(r.vh, Math.ceil(r.y + r.height + MARGIN)) - y };
  if (clip.width <= 0 || clip.height <= 0 || r.width === 0 || r.height === 0) return null;
  await settled(page);
  const focused = decodePng(await page.screenshot({ clip, scale: "css" }));
  await page.evaluate(() => (document.activeElement as HTMLElement).blur());
  await settled(page);
  const unfocused = decodePng(await page.screenshot({ clip, scale: "css" }));
  return ringCoverage(focused, unfocused, { x: r.x - x, y: r.y - y, width: r.width, height: r.height });
}

/** Tabs through the page and measures every focus ring met; stops when focus comes round again. */
async function tabThrough(page: Page, presses: number, pixels = false): Promise<Seen[]> {
  const seen: Seen[] = [];
  for (let i = 0; i < presses; i++) {
    await page.keyboard.press("Tab");
    const found = (await page.evaluate(`(() => {${probeSource}\n})()`)) as Seen | null;
    if (!found) continue;
    if (seen.some((s) => s.name === found.name)) continue;
    // After the blur the next Tab goes on from the blurred element.
    seen.push({ name: found.name, ratio: found.ratio, ...(pixels && found.box ? { pixels: await ringInPixels(page, found.box) } : {}) });
  }
  return seen;
}

async function open(theme: string, path: string) {
  const { page } = await env.open({ locale: "en-US" });
  await page.addInitScript((t) => {
    localStorage.setItem("mirelo-zandit.ui.theme", t);
    localStorage.setItem("releaseNotice.lastSeenVersion", "1.4.21");
  }, theme);
  await page.goto(`${env.server.origin}${path}`);
  return page;
}

async function historyScene(name: string) {
  const response = await fetch(`${env.standins.runtimeUrl}/__scene/history/${name}`, {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Mirelo-Zandit-Desktop-Token": env.standins.token },
    body: "{}",
  });
  expect(response.status).toBe(200);
}

const SCREENS: [string, string, string][] = [
  ["coach", "/", ".task7-session-rail"],
  ["settings, general", "/settings#general", "#profile"],
  ["settings, model services", "/settings#llm-provider", "[data-profile]"],
  ["settings, storage", "/settings#storage", "#storage"],
  ["account", "/account", ".mz-member-center, main"],
];

describe.each(["light", "dark"])("focus rings in the %s theme", (theme) => {
  test.each(SCREENS)("every ring on the %s screen stands out at 3:1 or more", async (_name, path, ready) => {
    const page = await open(theme, path);
    await page.locator(ready).first().waitFor();
    const seen = await tabThrough(page, 30);
    expect(seen.length).toBeGreaterThan(3);
    expect(seen.filter((s) => s.ratio < 3)).toEqual([]);
  });

  test("a selected history row's checkbox keeps a visible ring", async () => {
    await historyScene("every_state");
    const page = await open(theme, "/history");
    const check = page.locator(".mz-history__check:not(:disabled)").first();
    await check.waitFor();
    await check.check();
    await page.locator(".mz-history__row[data-selected]").first().waitFor();
    // Focus back onto the checkbox from the keyboard, so the ring is the keyboard one.
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Tab");
    const found = (await page.evaluate(`(() => {${probeSource}\n})()`)) as Seen | null;
    expect(found?.name).toMatch(/^input\.mz-history__check/);
    expect(found!.ratio).toBeGreaterThanOrEqual(3);
  });

  // The discussion bar's chips and the training chip sit in boxes that hide their overflow.
  test("in a conversation every ring met shows whole in the screenshot's pixels, not only in the styles", async () => {
    await seedConversation(env.standins, 1, [{ id: 1, role: "user", content: "Where did I slip?" }], {
      analysis_session_ids: [1, 2],
      analysis_refs: [1, 2].map((id) => ({ id, attached_at: "2026-12-14T09:00:00Z" })),
    });
    const page = await open(theme, "/s?sessionId=1");
    await page.emulateMedia({ reducedMotion: "reduce" });
    await page.locator(".mzd-bar .mzd-chip").first().waitFor();
    await page.locator(".mzd-training__chip").waitFor();
    const seen = await tabThrough(page, 40, true);
    const names = seen.map((s) => s.name).join("\n");
    expect(names).toMatch(/^button\.mzd-chip /m);
    expect(names).toMatch(/^button\.mzd-training__chip /m);
    expect(seen.filter((s) => s.ratio < 3 || s.pixels === null || s.pixels! < 0.8)).toEqual([]);
  });
});
