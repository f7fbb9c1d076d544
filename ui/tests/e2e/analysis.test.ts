// The analysis video pane and player on the stand-in test clip, opened from a conversation.
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { useEnvironment } from "../support/fixture";
import { startMediaServer, testClip, type MediaServer } from "../support/media";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { cspViolations } from "../support/browser";
import { seedConversation, setTheme } from "../support/coach";
import { frameDurationFromTimes } from "../../src/coach/video/frames";

const SHOTS = join(import.meta.dirname, "..", "..", "..", "build", "ui-screenshots", "analysis");

const env = useEnvironment();
let media: MediaServer;
const CLIP_ANALYSIS = 41;
const SESSION = 7;

beforeAll(async () => {
  media = await startMediaServer({ [CLIP_ANALYSIS]: testClip() });
}, 120000);
afterAll(async () => {
  await media?.close();
});

const session = (id: number) => ({
  id,
  kind: "conversation",
  title: "Run review",
  summary: null,
  last_message_preview: null,
  created_at: "2026-12-14T09:00:00Z",
  updated_at: "2026-12-14T09:00:00Z",
  status: "active",
  archived: false,
  deleted_at: null,
  title_pending: false,
});

async function openConversation(reply: string, locale: "en-US" | "zh-CN" = "en-US", theme?: "light" | "dark") {
  await env.standins.control("sidecar", "set", { coach_sessions: [session(SESSION)] });
  await seedConversation(
    env.standins,
    SESSION,
    [
      { id: 1, role: "user", content: "How did the run go?" },
      { id: 2, role: "assistant", content: reply },
    ],
    { analysis_session_ids: [CLIP_ANALYSIS], analysis_refs: [{ id: CLIP_ANALYSIS, attached_at: "2026-12-14T09:00:00Z" }] },
  );
  const probe = await env.open({ locale, bridge: { mediaBaseUrl: media.baseUrl } });
  if (theme) await setTheme(probe.page, theme, locale);
  // Where each seek went, read at "seeking": on a loaded machine playback moves on before a test can look.
  await probe.page.addInitScript(() => {
    const log: number[] = ((window as unknown as { __mzSeeks: number[] }).__mzSeeks = []);
    document.addEventListener("seeking", (e) => log.push((e.target as HTMLVideoElement).currentTime), true);
  });
  await probe.page.goto(`${env.server.origin}/s?sessionId=${SESSION}`);
  return probe;
}

const video = (page: Page) => page.locator(".mzv-pane video");
const seeks = (page: Page) => page.evaluate(() => (window as unknown as { __mzSeeks: number[] }).__mzSeeks);
const lastSeek = (page: Page) => page.evaluate(() => (window as unknown as { __mzSeeks: number[] }).__mzSeeks.at(-1) ?? null);
const currentTime = (page: Page) => video(page).evaluate((v: HTMLVideoElement) => v.currentTime);
const state = (page: Page) => video(page).evaluate((v: HTMLVideoElement) => ({ t: v.currentTime, paused: v.paused, rate: v.playbackRate, duration: v.duration }));

async function ready(page: Page) {
  await expect.poll(() => video(page).evaluate((v: HTMLVideoElement) => v.duration), { timeout: 30000 }).toBeGreaterThan(9);
}

async function pausedAt(page: Page, seconds: number) {
  await video(page).evaluate(async (v: HTMLVideoElement, s: number) => {
    v.pause();
    v.currentTime = s;
    await new Promise((r) => (v.seeking ? v.addEventListener("seeked", r, { once: true }) : r(null)));
  }, seconds);
}

describe("analysis video pane", () => {
  test("a time chip opens the pane two seconds before its time and plays; markers jump and pause", async () => {
    const { page } = await openConversation("Your first flick @3s was late; the miss at @4.5s followed.");
    await page.locator(".task6-time-link", { hasText: "00:03" }).click();
    const pane = page.getByRole("region", { name: "Coach video walkthrough" });
    await pane.getByRole("heading").filter({ hasText: "VT Pasu Rasp Intermediate · run 512" }).waitFor();
    await ready(page);
    await expect.poll(async () => (await state(page)).paused).toBe(false);
    expect((await seeks(page)).some((t) => Math.abs(t - 1) < 0.001)).toBe(true);
    expect(media.requests.some((r) => r.startsWith(`/media-token/analysis/${CLIP_ANALYSIS} bytes=`))).toBe(true);

    // Replay points come from the coach's reply: 3 s and 4.5 s.
    const replay = pane.getByRole("group", { name: "Coaching replay points" });
    expect(await replay.getByRole("button").allTextContents()).toEqual(["00:03 first flick", "00:04.5 the miss at"]);
    await replay.getByRole("button").nth(1).click();
    await expect.poll(() => lastSeek(page)).toBeCloseTo(2.5, 3);
    expect((await state(page)).paused).toBe(false);

    // The kill marker at 2 s: jump there and pause.
    await pane.locator('.mzv-marker__hit[data-time-ms="2000"]').click();
    await expect.poll(() => state(page)).toMatchObject({ t: 2, paused: true });
    expect(await pane.locator(".mzv-marker").evaluateAll((els) => els.map((e) => e.getAttribute("data-type")))).toEqual(["kill", "miss", "peak", "miss", "peak"]);
  });

  test("frame steps, keys, speeds and the pane's close button on the test clip", async () => {
    const { page } = await openConversation("Watch @5s closely.");
    await page.locator(".task6-time-link").first().click();
    const pane = page.getByRole("region", { name: "Coach video walkthrough" });
    await ready(page);
    // The first play measures the clip's frame from the frames it presents; steps then move whole frames
    // of the 30 fps test clip, landing inside the frame they go to. The play goes on until the frames
    // presented tell that frame as the player reads them.
    await video(page).evaluate((v: HTMLVideoElement) => {
      const times: number[] = ((window as unknown as { __mzPresented: number[] }).__mzPresented = []);
      const onFrame = (_now: number, frame: VideoFrameCallbackMetadata) => {
        times.push(frame.mediaTime);
        v.requestVideoFrameCallback(onFrame);
      };
      v.requestVideoFrameCallback(onFrame);
    });
    const presented = () => page.evaluate(() => (window as unknown as { __mzPresented: number[] }).__mzPresented);
    await expect.poll(async () => frameDurationFromTimes(await presented()) ?? 0).toBeCloseTo(1000 / 30, 0);
    await pausedAt(page, 5);
    const frameAt = async () => Math.floor((await currentTime(page)) * 30 + 1e-6);
    const start = await frameAt();
    await page.locator("body").click({ position: { x: 5, y: 5 } });
    await page.keyboard.press(".");
    await expect.poll(frameAt).toBe(start + 1);
    await page.keyboard.press(",");
    await page.keyboard.press(",");
    await expect.poll(frameAt).toBe(start - 1);
    await page.keyboard.press("Shift+.");
    await expect.poll(frameAt).toBe(start + 1);
    await pane.getByRole("button", { name: "Step back one frame" }).click();
    await expect.poll(frameAt).toBe(start);

    // J and L seek two seconds only while playing.
    const paused = await currentTime(page);
    await page.keyboard.press("l");
    expect(await currentTime(page)).toBeCloseTo(paused, 3);
    await video(page).evaluate((v: HTMLVideoElement) => v.play());
    const before = await currentTime(page);
    await page.keyboard.press("j");
    await expect.poll(() => lastSeek(page)).toBeLessThan(before - 1.5);
    const back = (await lastSeek(page))!;
    expect(back).toBeGreaterThan(before - 2.5);
    await page.keyboard.press("L");
    await expect.poll(() => lastSeek(page)).toBeGreaterThan(back + 1.5);

    // A composer keeps its "." and ",".
    const box = page.getByRole("textbox").first();
    await pausedAt(page, 6);
    await box.focus();
    await page.keyboard.type(".,");
    expect(await currentTime(page)).toBeCloseTo(6, 3);

    const speed = pane.getByRole("button", { name: /^Playback speed/ });
    await speed.click();
    expect((await state(page)).rate).toBe(0.25);
    await speed.click();
    expect((await state(page)).rate).toBe(0.5);
    await speed.click();
    expect((await state(page)).rate).toBe(1);

    await pane.getByRole("button", { name: "Close video walkthrough" }).click();
    await expect.poll(() => page.locator(".mzv-pane").count()).toBe(0);
  });

  test("evidence loops replay their segment at slow speeds; Escape ends the loop", async () => {
    const { page } = await openConversation("Your tracking was steady.");
    await page.locator(".mzd-bar button.mzd-chip").first().click();
    const pane = page.getByRole("region", { name: "Coach video walkthrough" });
    await ready(page);
    const loops = pane.getByRole("group", { name: "Signal segment loop" });
    // Segment 1500–3200 ms (worst) and 4800–6100 ms (reference) of the stand-in evidence answer.
    const worst = loops.getByRole("button", { name: /^Loop 00:01–00:03 Most corrections/ });
    const earlier = (await seeks(page)).length;
    await worst.click();
    await expect.poll(() => worst.getAttribute("aria-pressed")).toBe("true");
    await pane.getByRole("group", { name: "Loop pace (synced with global speed)" }).getByRole("button", { name: "Loop at 0.5×" }).click();
    expect((await state(page)).rate).toBe(0.5);
    // The loop's start, then its first turn: a second seek to the segment's start.
    const toStart = async () => (await seeks(page)).slice(earlier).filter((t) => Math.abs(t - 1.5) < 0.001).length;
    await expect.poll(toStart).toBeGreaterThanOrEqual(2);
    const inLoop = await state(page);
    expect(inLoop.paused).toBe(false);
    expect(inLoop.t).toBeGreaterThanOrEqual(1.5);
    expect(inLoop.t).toBeLessThanOrEqual(3.3);
    await page.keyboard.press("Escape");
    await expect.poll(() => worst.getAttribute("aria-pressed")).toBe("false");
  });

  test("the volume: a vertical slider above the mute button, driven by pointer, wheel and keys", async () => {
    const { page } = await openConversation("Listen @2s.");
    await page.locator(".task6-time-link").first().click();
    const pane = page.getByRole("region", { name: "Coach video walkthrough" });
    await ready(page);
    const mute = pane.locator(".mzv-volume > button");
    await mute.hover();
    const popover = pane.locator(".mzv-volume__popover");
    const slider = pane.getByRole("slider", { name: "Volume" });
    await slider.waitFor();
    const box = (await popover.boundingBox())!;
    expect([Math.round(box.width), Math.round(box.height)]).toEqual([44, 148]);
    expect(box.y + box.height).toBeLessThanOrEqual((await mute.boundingBox())!.y);
    expect(await slider.getAttribute("aria-orientation")).toBe("vertical");
    const media = () => video(page).evaluate((v: HTMLVideoElement) => ({ volume: Math.round(v.volume * 100), muted: v.muted }));
    const glyph = () => mute.locator("svg").getAttribute("data-glyph");

    // A press a quarter of the way down the track sets 75 %; a drag to below the track mutes.
    const track = (await pane.locator(".mzv-volume__track").boundingBox())!;
    const x = track.x + track.width / 2;
    await page.mouse.move(x, track.y + track.height * 0.25, { steps: 4 });
    await page.mouse.down();
    await page.mouse.up();
    await expect.poll(media).toEqual({ volume: 75, muted: false });
    expect(await slider.getAttribute("aria-valuenow")).toBe("75");
    expect(await pane.locator(".mzv-volume__value").textContent()).toBe("75%");
    await page.mouse.down();
    await page.mouse.move(x, track.y + track.height * 0.6, { steps: 3 });
    expect(await slider.getAttribute("aria-valuenow")).toBe("40");
    expect(await glyph()).toBe("low");
    await page.mouse.move(x, track.y + track.height + 40, { steps: 3 });
    await page.mouse.up();
    await expect.poll(media).toMatchObject({ muted: true });
    expect(await glyph()).toBe("muted");
    expect(await mute.getAttribute("aria-label")).toBe("Unmute");

    // Keys on the focused slider, then the wheel over it.
    await slider.focus();
    await page.keyboard.press("End");
    await page.keyboard.press("ArrowDown");
    await expect.poll(media).toEqual({ volume: 99, muted: false });
    await page.keyboard.press("PageDown");
    await page.keyboard.press("PageDown");
    await page.keyboard.press("PageDown");
    await page.keyboard.press("PageDown");
    await page.keyboard.press("PageDown");
    expect(await slider.getAttribute("aria-valuenow")).toBe("49");
    expect(await glyph()).toBe("low");
    await page.keyboard.press("ArrowUp");
    expect(await glyph()).toBe("high");
    await page.mouse.move(x, track.y + track.height / 2);
    const scrollTop = await pane.locator(".mzv-pane__body").evaluate((el) => el.scrollTop);
    await page.mouse.wheel(0, 100);
    await expect.poll(() => slider.getAttribute("aria-valuenow")).toBe("45");
    expect(await pane.locator(".mzv-pane__body").evaluate((el) => el.scrollTop)).toBe(scrollTop);
    await expect.poll(media).toEqual({ volume: 45, muted: false });
  });

  test("a playing video whose position stands still is moved on by the player", async () => {
    const { page } = await openConversation("Watch @3s.");
    await page.locator(".task6-time-link").first().click();
    await ready(page);
    await expect.poll(async () => (await state(page)).paused).toBe(false);
    // The engine's stall, as the page sees it: playing, no error, a position that no longer moves.
    // Only a seek (or a reload) frees it, as it frees the real pipeline.
    await video(page).evaluate((v: HTMLVideoElement) => {
      const real = Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, "currentTime")!;
      const frozenAt = real.get!.call(v) as number;
      (window as unknown as { __mzFreed: number[] }).__mzFreed = [];
      Object.defineProperty(v, "currentTime", {
        configurable: true,
        get: () => frozenAt,
        set(t: number) {
          (window as unknown as { __mzFreed: number[] }).__mzFreed.push(t);
          delete (v as unknown as { currentTime?: number }).currentTime;
          real.set!.call(v, t);
        },
      });
    });
    await expect.poll(() => page.evaluate(() => (window as unknown as { __mzFreed: number[] }).__mzFreed.length), { timeout: 30000 }).toBe(1);
    const at = await page.evaluate(() => (window as unknown as { __mzFreed: number[] }).__mzFreed[0]);
    expect(at).toBeGreaterThan(0.9);
    // Freed where it stood, it plays on.
    await expect.poll(async () => (await state(page)).t, { timeout: 30000 }).toBeGreaterThan(at + 0.5);
    expect((await state(page)).paused).toBe(false);
  });

  test("a stand-still that a seek does not free gets a reload next, though the seek moved the position by a hair", async () => {
    const { page } = await openConversation("Watch @3s.");
    await page.locator(".task6-time-link").first().click();
    await ready(page);
    await expect.poll(async () => (await state(page)).paused).toBe(false);
    const at = await putInStall(page);
    await expect.poll(async () => (await stall(page)).loads, { timeout: 30000 }).toBe(1);
    // One seek, to where it stood, before the reload; the reload resumes there and the clip plays on.
    expect((await stall(page)).writes).toEqual([at]);
    await expect.poll(async () => (await state(page)).t, { timeout: 30000 }).toBeGreaterThan(at + 0.5);
    expect(await lastSeek(page)).toBeCloseTo(at, 3);
    expect((await state(page)).paused).toBe(false);
  });

  test("a video the shell cannot serve shows the unavailable notice with its retry", async () => {
    const { page } = await openConversation("Look @1s.");
    await media.close();
    media = await startMediaServer({});
    await page.locator(".task6-time-link").first().click();
    const pane = page.getByRole("region", { name: "Coach video walkthrough" });
    await pane.getByText("Visual evidence is currently unavailable").waitFor();
    await pane.getByRole("button", { name: "Retry visual evidence" }).waitFor();
    await media.close();
    media = await startMediaServer({ [CLIP_ANALYSIS]: testClip() });
  });

  for (const theme of ["light", "dark"] as const) {
    for (const locale of ["en-US", "zh-CN"] as const) {
      test(`screenshots: a reply with generated UI and a chart, and the pane with its marks (${theme}, ${locale})`, async () => {
        const probe = await openConversation(GENUI_REPLY, locale, theme);
        const { page } = probe;
        await page.locator(".coach-genui[data-state='ready'] .openui-card, .coach-genui[data-state='ready'] svg").first().waitFor({ timeout: 30000 });
        await page.waitForTimeout(800);
        mkdirSync(SHOTS, { recursive: true });
        await page.screenshot({ path: join(SHOTS, `reply-genui-${theme}-${locale}.png`) });
        await page.locator(".task6-time-link").first().click();
        await ready(page);
        await pausedAt(page, 4.2);
        await page.waitForTimeout(500);
        await page.screenshot({ path: join(SHOTS, `pane-marks-${theme}-${locale}.png`) });
        expect(await cspViolations(probe)).toEqual([]);
      });
    }
  }
});

// The engine's stall as WebKit shows it: the clip stops where it stands (its pipeline's rate 0) while it
// still reads as playing at its rate; a seek where it stands does not free it, yet its position reads half
// a millisecond on afterwards; only a reload frees it. With `atS` it stops there (its last moments, say:
// the clip itself does not get there, lest it end on its own). With `endReadsZero`, each seek fires its
// "seeking" and one to the clip's end reads 0 from then on, as WebKit's position does while its engine
// stands. With `refusePlay`, the first play after the reload is refused, as WebKit refuses to play a clip
// with sound unasked; with `duringReload`, that runs as the reload starts. With `holdReload`, the reloaded
// clip's metadata is held from the page (`held` once it is in) until `releaseReload`: a slow answer.
// `shown` is what the bar said as the reload started.
// Returns where the clip stands.
async function putInStall(page: Page, options: { atS?: number; endReadsZero?: boolean; refusePlay?: boolean; duringReload?: string; holdReload?: boolean } = {}) {
  return video(page).evaluate((v: HTMLVideoElement, { atS, endReadsZero, refusePlay, duringReload, holdReload }) => {
    const position = Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, "currentTime")!;
    const speed = Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, "playbackRate")!;
    let frozenAt = atS ?? (position.get!.call(v) as number);
    const rate = speed.get!.call(v) as number;
    const stall = { writes: [] as number[], loads: 0, refused: 0, held: false, shown: "" };
    const w = window as unknown as { __mzStall: typeof stall; __mzRelease: () => void };
    w.__mzStall = stall;
    speed.set!.call(v, 0);
    Object.defineProperty(v, "playbackRate", { configurable: true, get: () => rate, set() {} });
    Object.defineProperty(v, "currentTime", {
      configurable: true,
      get: () => frozenAt,
      set(t: number) {
        stall.writes.push(t);
        frozenAt = endReadsZero && t >= v.duration ? 0 : t + 0.0005;
        if (endReadsZero) queueMicrotask(() => v.dispatchEvent(new Event("seeking")));
      },
    });
    if (holdReload) {
      const hold = (e: Event) => {
        if (e.target !== v) return;
        e.stopImmediatePropagation();
        stall.held = true;
      };
      window.addEventListener("loadedmetadata", hold, true);
      w.__mzRelease = () => {
        window.removeEventListener("loadedmetadata", hold, true);
        if (stall.held) v.dispatchEvent(new Event("loadedmetadata"));
      };
    }
    v.load = () => {
      stall.loads += 1;
      stall.shown = document.querySelector("[data-testid=mzv-time]")!.textContent!;
      for (const name of ["currentTime", "playbackRate", "load"]) delete (v as unknown as Record<string, unknown>)[name];
      speed.set!.call(v, rate);
      if (refusePlay) {
        v.play = () => {
          delete (v as unknown as { play?: unknown }).play;
          stall.refused += 1;
          return Promise.reject(new DOMException("not allowed unasked", "NotAllowedError"));
        };
      }
      v.load();
      if (duringReload) document.querySelector<HTMLElement>(duringReload)!.click();
    };
    return frozenAt;
  }, options);
}

const stall = (page: Page) =>
  page.evaluate(() => (window as unknown as { __mzStall: { writes: number[]; loads: number; refused: number; held: boolean; shown: string } }).__mzStall);
const releaseReload = (page: Page) => page.evaluate(() => (window as unknown as { __mzRelease: () => void }).__mzRelease());

describe("the review player at its ends and through the watch's reloads", () => {
  const controls = (page: Page) =>
    page.locator(".mzv-bar").evaluate((bar) => ({
      play: bar.querySelector(".mzv-bar__button:not([data-step])")!.getAttribute("aria-label"),
      speed: bar.querySelector(".mzv-bar__speed")!.textContent,
    }));

  test("'.' at the clip's end leaves it at its end, ',' at its start leaves it at 0", async () => {
    const { page } = await openConversation("Watch @5s closely.");
    await page.locator(".task6-time-link").first().click();
    await ready(page);
    const { duration } = await state(page);
    await page.locator("body").click({ position: { x: 5, y: 5 } });
    for (const [at, key] of [
      [duration, "."],
      [duration, "Shift+."],
      [0, ","],
    ] as const) {
      await pausedAt(page, at);
      const before = (await seeks(page)).length;
      await page.keyboard.press(key);
      await expect.poll(async () => (await seeks(page)).length, { timeout: 15000 }).toBeGreaterThan(before);
      expect(await lastSeek(page), `${key} at ${at} s`).toBeCloseTo(at, 6);
    }
  });

  test.each([
    ["plays on at 0.25×, its controls saying so", false, { rate: 0.25, paused: false }, { play: "Pause", speed: "0.25×" }],
    ["refused a play unasked, stands paused at 0.25× and says so", true, { rate: 0.25, paused: true }, { play: "Play", speed: "0.25×" }],
  ])("a clip the watch reloads %s", async (_name, refusePlay, media, shown) => {
    const { page } = await openConversation("Watch @3s.");
    await page.locator(".task6-time-link").first().click();
    await ready(page);
    await page.getByRole("button", { name: /^Playback speed/ }).click();
    await expect.poll(async () => (await state(page)).rate, { timeout: 15000 }).toBe(0.25);
    await expect.poll(async () => (await state(page)).paused, { timeout: 15000 }).toBe(false);
    const at = await putInStall(page, { refusePlay });
    await expect.poll(async () => (await stall(page)).loads, { timeout: 30000 }).toBe(1);
    await expect.poll(() => lastSeek(page), { timeout: 15000 }).toBeCloseTo(at, 3);
    if (!refusePlay) await expect.poll(async () => (await state(page)).t, { timeout: 15000 }).toBeGreaterThan(at + 0.1);
    await expect.poll(async () => (await controls(page)).play, { timeout: 15000 }).toBe(shown.play);
    expect(await state(page)).toMatchObject(media);
    expect(await controls(page)).toEqual(shown);
  });

  test("a marker pressed while the watch reloads the clip: it comes back at the marker, paused", async () => {
    const { page } = await openConversation("Watch @6s.");
    await page.locator(".task6-time-link").first().click();
    await ready(page);
    await expect.poll(async () => (await state(page)).paused, { timeout: 15000 }).toBe(false);
    await putInStall(page, { duringReload: '.mzv-marker__hit[data-time-ms="2000"]' });
    await expect.poll(async () => (await stall(page)).loads, { timeout: 30000 }).toBe(1);
    await expect.poll(() => lastSeek(page), { timeout: 15000 }).toBeCloseTo(2, 3);
    expect(await state(page)).toMatchObject({ t: 2, paused: true });
    expect((await controls(page)).play).toBe("Play");
  });

  test.each([
    ["30 ms before its end at 1×", 0.03, 1, false],
    // WebKit reads the position as 0 during the watch's seek to the end while its engine stands.
    ["10 ms before its end at 1×, reading 0 once sought to its end", 0.01, 1, true],
    ["45 ms before its end at 0.25×, reading 0 once sought to its end", 0.045, 0.25, true],
  ])("a clip standing still %s is taken to its end and stops there", async (_name, beforeEnd, rate, endReadsZero) => {
    const { page } = await openConversation("Watch @3s.");
    await page.locator(".task6-time-link").first().click();
    await ready(page);
    if (rate !== 1) await page.getByRole("button", { name: /^Playback speed/ }).click();
    await expect.poll(() => state(page), { timeout: 15000 }).toMatchObject({ paused: false, rate });
    const { duration } = await state(page);
    await putInStall(page, { atS: duration - beforeEnd, endReadsZero });
    await expect.poll(async () => (await controls(page)).play, { timeout: 30000 }).toBe("Play");
    // A seek to its end that does not free it, then a reload that puts it there; the reloaded clip reads
    // "ended" once its metadata is in again, which on a loaded machine can come after the button turns.
    expect(await stall(page)).toMatchObject({ writes: [duration], loads: 1 });
    await expect
      .poll(() => video(page).evaluate((v: HTMLVideoElement) => ({ t: v.currentTime, paused: v.paused, ended: v.ended })), { timeout: 15000 })
      .toEqual({ t: duration, paused: true, ended: true });
    expect((await controls(page)).speed).toBe(`${rate}×`);
  });

  // What the bar says while the watch's reload is under way (its clip held back, as a slow answer would):
  // where the clip stood, as it said when the reload started.
  const barKeepsItsPlace = async (page: Page) => {
    const { shown } = await stall(page);
    expect(shown).not.toMatch(/^00:00\.0/);
    expect(await page.getByTestId("mzv-time").textContent()).toBe(shown);
  };

  test('"." pressed while the watch reloads the clip steps a frame on from where it stood, and it plays on from there', async () => {
    const { page } = await openConversation("Watch @3s.");
    await page.locator(".task6-time-link").first().click();
    await ready(page);
    await expect.poll(() => state(page), { timeout: 15000 }).toMatchObject({ paused: false });
    await page.locator("body").click({ position: { x: 5, y: 5 } });
    const at = await putInStall(page, { holdReload: true });
    await expect.poll(async () => (await stall(page)).held, { timeout: 30000 }).toBe(true);
    await barKeepsItsPlace(page);
    const before = (await seeks(page)).length;
    await page.keyboard.press(".");
    await releaseReload(page);
    // The reload resumes inside the test clip's next frame (30 fps) and plays on.
    const frameAt = (t: number) => Math.floor(t * 30 + 1e-6);
    await expect.poll(async () => (await seeks(page)).length, { timeout: 15000 }).toBeGreaterThan(before);
    const landed = (await seeks(page)).slice(before);
    expect(landed.map(frameAt)).toEqual([frameAt(at) + 1]);
    await expect.poll(async () => (await state(page)).t, { timeout: 15000 }).toBeGreaterThan(landed[0] + 0.1);
    expect((await state(page)).paused).toBe(false);
    expect(await stall(page)).toMatchObject({ writes: [at], loads: 1 });
  });

  test("Pause pressed while the watch reloads a loop stops the loop at once; the bar keeps its place and the clip comes back paused there", async () => {
    const { page } = await openConversation("Your tracking was steady.");
    await page.locator(".mzd-bar button.mzd-chip").first().click();
    const pane = page.getByRole("region", { name: "Coach video walkthrough" });
    await ready(page);
    const loop = pane.getByRole("group", { name: "Signal segment loop" }).getByRole("button", { name: /^Loop 00:01–00:03/ });
    await loop.click();
    await expect.poll(() => state(page), { timeout: 15000 }).toMatchObject({ paused: false });
    expect(await loop.getAttribute("aria-pressed")).toBe("true");
    const at = await putInStall(page, { holdReload: true });
    await expect.poll(async () => (await stall(page)).held, { timeout: 30000 }).toBe(true);
    await barKeepsItsPlace(page);
    await pane.getByRole("button", { name: "Pause", exact: true }).click();
    // Stopped while the clip is still held back.
    await expect.poll(() => loop.getAttribute("aria-pressed")).toBe("false");
    expect(await controls(page)).toMatchObject({ play: "Play" });
    await barKeepsItsPlace(page);
    await releaseReload(page);
    await expect.poll(() => lastSeek(page), { timeout: 15000 }).toBeCloseTo(at, 3);
    expect(await state(page)).toMatchObject({ t: at, paused: true });
    expect(await loop.getAttribute("aria-pressed")).toBe("false");
  });

  test("a speed set under the player (the engine's own controls) shows on its button, and the next press goes on from it", async () => {
    const { page } = await openConversation("Watch @3s.");
    await page.locator(".task6-time-link").first().click();
    await ready(page);
    await video(page).evaluate((v: HTMLVideoElement) => {
      v.playbackRate = 0.5;
    });
    await expect.poll(async () => (await controls(page)).speed).toBe("0.5×");
    await page.getByRole("button", { name: /^Playback speed/ }).click();
    await expect.poll(async () => (await controls(page)).speed).toBe("1×");
    expect((await state(page)).rate).toBe(1);
  });
});

const GENUI_REPLY = [
  "Your tracking held up; the misses cluster after fast flicks @4.5s.",
  "```openui-lang",
  "root = Stack([card, chart, go])",
  'card = Card([CardHeader("Last three runs"), TextContent("**Overshoot** dropped from 14% to 9%.")])',
  'chart = BarChart(["Run 1", "Run 2", "Run 3"], [Series("Score", [812, 852, 892])])',
  'go = Button("Plan my next drills", Action([@ToAssistant("Plan three drills for my misses")]))',
  "```",
  "Keep the slower sensitivity for two more days.",
].join("\n");
