// The review player's step buttons and its jumps, on a stand-in video element that keeps its position
// as a real one does (within 0 and its length) and records every position the player gave it.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { AnalysisVideoPlayer, type JumpTarget } from "../../../src/coach/video/AnalysisVideoPlayer";
import type { TimelineEntry } from "../../../src/coach/video/analysisView";
import { STALL_MS, WATCH_EVERY_MS } from "../../../src/coach/video/playbackWatch";
import { setLocale } from "../../../src/services/i18n";
import { cleanup, render } from "./render";

vi.mock("../../../src/coach/video/useVideoSource", () => ({
  useVideoSource: () => ({
    src: "http://media/analysis/41",
    blob: null,
    loading: false,
    failed: false,
    aspect: null,
    setAspect: () => {},
    fail: () => {},
    retry: () => {},
  }),
}));
vi.mock("../../../src/coach/video/mp4FrameTimes", () => ({ readClipFrameTimes: async () => undefined }));
vi.mock("../../../src/services/api", () => ({ getAnalysisEvidenceSegments: async () => ({ segments: [] }) }));

// The one video element of a test. It says "play" and "pause" as a real one does and reads 0 once it loads
// the clip again; an engine may also say "pause" as it loads (`pauseOnLoad`), refuse to play a clip with
// sound unasked (`refusePlay`) or play on a moment past a seek made while it plays (`playsOn` s) before a
// pause reaches it, as Chromium's does on a loaded machine.
const media = { time: 0, duration: 60, paused: true, writes: [] as number[], loads: 0, pauseOnLoad: false, refusePlay: false, playsOn: 0 };
const saved = new Map<string, PropertyDescriptor | undefined>();
const stand: Record<string, PropertyDescriptor> = {
  currentTime: {
    get: () => media.time,
    set: (t: number) => {
      media.writes.push(t);
      media.time = Math.min(Math.max(t, 0), media.duration) + (media.paused ? 0 : media.playsOn);
    },
  },
  duration: { get: () => media.duration },
  paused: { get: () => media.paused },
  play: {
    value(this: HTMLMediaElement) {
      if (media.refusePlay) return Promise.reject(new DOMException("not allowed unasked", "NotAllowedError"));
      if (media.paused) {
        media.paused = false;
        this.dispatchEvent(new Event("play"));
      }
      return Promise.resolve();
    },
  },
  pause: {
    value(this: HTMLMediaElement) {
      if (media.paused) return;
      media.paused = true;
      this.dispatchEvent(new Event("pause"));
    },
  },
  load: {
    value(this: HTMLMediaElement) {
      media.loads += 1;
      const said = !media.paused && media.pauseOnLoad;
      media.paused = true;
      media.time = 0;
      if (said) this.dispatchEvent(new Event("pause"));
    },
  },
};

beforeEach(() => {
  setLocale("en-US");
  Object.assign(media, { time: 0, duration: 60, paused: true, writes: [], loads: 0, pauseOnLoad: false, refusePlay: false, playsOn: 0 });
  for (const [name, descriptor] of Object.entries(stand)) {
    saved.set(name, Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, name));
    Object.defineProperty(HTMLMediaElement.prototype, name, { configurable: true, ...descriptor });
  }
  vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "setTimeout", "clearTimeout", "performance"] });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  for (const [name, descriptor] of saved) {
    if (descriptor) Object.defineProperty(HTMLMediaElement.prototype, name, descriptor);
    else delete (HTMLMediaElement.prototype as unknown as Record<string, unknown>)[name];
  }
});

async function player(props: { coachMessages?: string[]; jumpTarget?: JumpTarget | null; timeline?: TimelineEntry[] } = {}) {
  const reported: number[] = [];
  const { container } = render(
    <AnalysisVideoPlayer
      analysisId={41}
      coachMessages={props.coachMessages ?? []}
      currentMs={0}
      jumpTarget={props.jumpTarget ?? null}
      onCurrentMsChange={(ms) => reported.push(ms)}
      presentation={{ video: { kind: "seekable" }, family: { status: "supported" }, timeline: props.timeline ?? [] }}
    />,
  );
  await act(async () => {}); // the evidence answer
  return { container, reported };
}

const fire = (el: Element, type: string, init: MouseEventInit = {}) =>
  act(() => {
    el.dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true, button: 0, ...init }));
  });

describe("holding a step button", () => {
  test.each([
    // [button, from s, held ms, positions given to the video]
    ["forward", 2, 100, [2.0163]],
    ["forward", 2, 1000, [7, 12, 17, 22]],
    ["back", 20, 600, [15, 10]],
    ["back", 20, 349, [19.9683]],
  ] as const)("%s from %d s, held %i ms: the video is moved to %j and no further", async (which, from, heldMs, expected) => {
    media.time = from;
    const { container } = await player();
    const button = container.querySelector(`[data-step="${which}"]`)!;
    fire(button, "pointerdown");
    act(() => vi.advanceTimersByTime(heldMs));
    // A real release: the pointer comes up, then the button's click (detail 1, not the keyboard's).
    fire(button, "pointerup");
    fire(button, "click", { detail: 1 });
    act(() => vi.advanceTimersByTime(1000));
    expect(media.writes.length).toBe(expected.length);
    media.writes.forEach((t, i) => expect(t).toBeCloseTo(expected[i], 3));
  });
});

describe("jumps start two seconds early, within the video", () => {
  test.each([
    // [asked for ms, where the video starts s]
    [1500, 0],
    [2000, 0],
    [10000, 8],
    [61000, 59],
    [62500, 60],
  ])("a jump to %i ms starts playing at %d s", async (ms, startS) => {
    await player({ jumpTarget: { seq: 1, ms } });
    expect(media.writes).toEqual([startS]);
    expect(media.paused).toBe(false);
    expect(media.time).toBe(startS);
  });

  test("the pane is told where the jump went, never a time before 0 or past the end", async () => {
    for (const [ms, told] of [
      [1500, 0],
      [62500, 60000],
    ]) {
      cleanup();
      const { reported } = await player({ jumpTarget: { seq: 1, ms } });
      expect(reported).toEqual([told]);
    }
  });

  test("a marker pressed while the clip plays stops it on the marker, not a moment past it", async () => {
    const { container } = await player({ timeline: [{ type: "kill", relative_ms: 10000, label: "kill" }] });
    act(() => container.querySelector<HTMLElement>('[aria-label="Play"]')!.click());
    media.playsOn = 0.005;
    act(() => container.querySelector<HTMLElement>('.mzv-marker__hit[data-time-ms="10000"]')!.click());
    expect([media.time, media.paused]).toEqual([10, true]);
  });

  test("a replay point at 1.5 s plays from 0, one at 59.5 s from 57.5 s", async () => {
    const { container, reported } = await player({ coachMessages: ["The first flick @1.5s and the last one @59.5s"] });
    act(() => {
      container.querySelector<HTMLElement>('[aria-label^="Replay 00:01.5"]')!.click();
    });
    expect([media.writes.at(-1), reported.at(-1), media.paused]).toEqual([0, 0, false]);
    act(() => {
      container.querySelector<HTMLElement>('[aria-label^="Replay 00:59.5"]')!.click();
    });
    expect([media.writes.at(-1), reported.at(-1)]).toEqual([57.5, 57500]);
  });
});

describe("the controls through a reload of the watch's", () => {
  // A loop around a speed peak at 10 s, playing, that stands still at 9.5 s until the watch loads the
  // clip again; `during` runs while it loads.
  async function reloaded(during: (playButton: HTMLElement) => void = () => {}) {
    const { container } = await player({ timeline: [{ type: "peak", relative_ms: 10000, label: "speed peak" }] });
    const loop = container.querySelector<HTMLElement>('[aria-label^="Loop "]')!;
    const playButton = () => container.querySelector<HTMLElement>('[aria-label="Pause"], [aria-label="Play"]')!;
    act(() => loop.click());
    expect([media.paused, playButton().getAttribute("aria-label"), loop.getAttribute("aria-pressed")]).toEqual([false, "Pause", "true"]);
    media.time = 9.5;
    act(() => vi.advanceTimersByTime(2 * STALL_MS + 2 * WATCH_EVERY_MS));
    expect(media.loads).toBe(1);
    const whileLoading = playButton().getAttribute("aria-label");
    during(playButton());
    const afterPress = playButton().getAttribute("aria-label");
    await act(async () => {
      container.querySelector("video")!.dispatchEvent(new Event("loadedmetadata"));
    });
    return {
      whileLoading,
      afterPress,
      after: [media.writes.at(-1), media.paused, playButton().getAttribute("aria-label"), loop.getAttribute("aria-pressed")],
    };
  }

  test('an engine that says "pause" as it loads the clip again: no pause of the user\'s, the loop plays on', async () => {
    media.pauseOnLoad = true;
    const seen = await reloaded();
    expect(seen.whileLoading).toBe("Pause");
    expect(seen.after).toEqual([9.5, false, "Pause", "true"]);
  });

  test("Pause pressed while it loads: shown at once, and the clip comes back paused", async () => {
    const seen = await reloaded((button) => act(() => button.click()));
    expect([seen.whileLoading, seen.afterPress]).toEqual(["Pause", "Play"]);
    expect(seen.after).toEqual([9.5, true, "Play", "false"]);
  });

  test('"." pressed while it loads steps on from where it stood, not from the 0 the element reads', async () => {
    const seen = await reloaded(() => {
      act(() => {
        document.dispatchEvent(new KeyboardEvent("keydown", { key: ".", code: "Period", bubbles: true, cancelable: true }));
      });
      expect(media.writes.at(-1)).toBe(9.5); // the loading element is left alone
    });
    // One frame of the assumed 33 ms on, a tenth of it inside: 9.4710 + 1.1 × 0.033.
    expect(seen.after[0]).toBeCloseTo(9.5073, 4);
    expect(seen.after.slice(1)).toEqual([false, "Pause", "true"]);
  });

  test("an engine that refuses to play it again unasked: the button shows Play", async () => {
    const seen = await reloaded(() => {
      media.refusePlay = true;
    });
    expect(seen.whileLoading).toBe("Pause");
    expect(seen.after).toEqual([9.5, true, "Play", "false"]);
  });
});
