// The review player's volume control and its watch over a playing video that stands still.
import { act, useRef } from "react";
import { afterEach, describe, expect, test, vi } from "vitest";
import { VolumeControl, volumeForKey } from "../../../src/coach/video/VolumeControl";
import { STALL_MS, StallWatch, WATCH_EVERY_MS, usePlaybackWatch, type WatchedVideo } from "../../../src/coach/video/playbackWatch";
import { cleanup, render } from "./render";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

function volume(percent: number, muted = false) {
  const onChange = vi.fn();
  const onToggleMute = vi.fn();
  const { container } = render(<VolumeControl percent={percent} muted={muted} onChange={onChange} onToggleMute={onToggleMute} />);
  const slider = container.querySelector<HTMLElement>('[role="slider"]')!;
  return { container, slider, onChange, onToggleMute, glyph: () => container.querySelector("button svg")!.getAttribute("data-glyph") };
}

describe("volume control", () => {
  test.each([
    [0, "muted"],
    [1, "low"],
    [49, "low"],
    [50, "high"],
    [51, "high"],
    [100, "high"],
  ])("at %i percent the button shows the %s icon", (percent, icon) => {
    const { glyph, container } = volume(percent);
    expect(glyph()).toBe(icon);
    expect(container.querySelector(".mzv-volume__value")!.textContent).toBe(`${percent}%`);
  });

  test("a vertical slider from 0 to 100 that says its value", () => {
    const { slider } = volume(37);
    expect([...slider.attributes].filter((a) => a.name.startsWith("aria-")).map((a) => [a.name, a.value])).toEqual([
      ["aria-label", "Volume"],
      ["aria-orientation", "vertical"],
      ["aria-valuemin", "0"],
      ["aria-valuemax", "100"],
      ["aria-valuenow", "37"],
      ["aria-valuetext", "37%"],
    ]);
    expect(slider.tabIndex).toBe(0);
  });

  test.each([
    ["ArrowUp", 50, 51],
    ["ArrowRight", 50, 51],
    ["ArrowDown", 50, 49],
    ["ArrowLeft", 50, 49],
    ["ArrowUp", 100, 100],
    ["ArrowDown", 0, 0],
    ["PageUp", 95, 100],
    ["PageDown", 5, 0],
    ["PageUp", 40, 50],
    ["Home", 63, 0],
    ["End", 63, 100],
  ])("%s from %i sets %i", (key, from, to) => {
    expect(volumeForKey(key, from)).toBe(to);
    const { slider, onChange } = volume(from);
    const event = new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true });
    act(() => {
      slider.dispatchEvent(event);
    });
    expect(onChange).toHaveBeenCalledWith(to);
    expect(event.defaultPrevented).toBe(true);
  });

  test("other keys pass through (the player's , and . still step)", () => {
    const { slider, onChange } = volume(50);
    const event = new KeyboardEvent("keydown", { key: ".", bubbles: true, cancelable: true });
    act(() => {
      slider.dispatchEvent(event);
    });
    expect(onChange).not.toHaveBeenCalled();
    expect(event.defaultPrevented).toBe(false);
  });

  test("the wheel moves it by five and keeps the page from scrolling", () => {
    const { slider, onChange } = volume(50);
    const up = new WheelEvent("wheel", { deltaY: -100, bubbles: true, cancelable: true });
    act(() => {
      slider.dispatchEvent(up);
    });
    expect(onChange).toHaveBeenLastCalledWith(55);
    expect(up.defaultPrevented).toBe(true);
    act(() => {
      slider.dispatchEvent(new WheelEvent("wheel", { deltaY: 100, bubbles: true, cancelable: true }));
    });
    expect(onChange).toHaveBeenLastCalledWith(45);
  });

  test("a press sets the value where it lands along the track, and a drag follows the pointer", () => {
    const { slider, container, onChange } = volume(50);
    const track = container.querySelector<HTMLElement>(".mzv-volume__track")!;
    track.getBoundingClientRect = () => ({ top: 100, bottom: 200, height: 100, left: 0, right: 4, width: 4, x: 0, y: 100, toJSON: () => null });
    const pointer = (type: string, clientY: number) =>
      act(() => {
        slider.dispatchEvent(new MouseEvent(type, { clientY, button: 0, bubbles: true, cancelable: true }));
      });
    pointer("pointermove", 120);
    expect(onChange).not.toHaveBeenCalled(); // no drag before a press
    pointer("pointerdown", 175);
    expect(onChange).toHaveBeenLastCalledWith(25);
    expect(container.querySelector(".mzv-volume")!.getAttribute("data-dragging")).toBe("true");
    pointer("pointermove", 90); // past the top
    expect(onChange).toHaveBeenLastCalledWith(100);
    pointer("pointerup", 260); // past the bottom
    expect(onChange).toHaveBeenLastCalledWith(0);
    const calls = onChange.mock.calls.length;
    pointer("pointermove", 150);
    expect(onChange.mock.calls.length).toBe(calls);
  });
});

// ---- the watch ----

const playing = (currentTime: number, more: Partial<WatchedVideo> = {}): WatchedVideo => ({
  paused: false,
  ended: false,
  currentTime,
  duration: 20,
  playbackRate: 1,
  error: null,
  ...more,
});

describe("a playing video that stands still", () => {
  // Looks at [wall ms, video] in order; gives what the watch did at each look and where it sends the
  // video ("to its end" when it takes it there).
  const run = (looks: [number, WatchedVideo][]) => {
    const watch = new StallWatch();
    return looks.map(([now, video]) => {
      const how = watch.look(video, now, 33);
      return how && `${how}@${watch.standsAt}${watch.ending ? " to its end" : ""}`;
    });
  };

  test.each([
    [
      "moving on",
      [
        [0, playing(1)],
        [STALL_MS, playing(2)],
        [2 * STALL_MS, playing(3)],
      ],
      [null, null, null],
    ],
    [
      "standing still: a seek where it stands",
      [
        [0, playing(1.2)],
        [STALL_MS - 1, playing(1.2)],
        [STALL_MS, playing(1.2)],
      ],
      [null, null, "nudge@1.2"],
    ],
    [
      "still after the seek: a reload, then a seek again",
      [
        [0, playing(1.2)],
        [STALL_MS, playing(1.2)],
        [2 * STALL_MS, playing(1.2)],
        [3 * STALL_MS, playing(1.2)],
      ],
      [null, "nudge@1.2", "reload@1.2", "nudge@1.2"],
    ],
    [
      "moving again after a seek: the next stand-still starts over",
      [
        [0, playing(1)],
        [STALL_MS, playing(1)],
        [STALL_MS + 10, playing(1.5)],
        [2 * STALL_MS + 10, playing(1.5)],
      ],
      [null, "nudge@1", null, "nudge@1.5"],
    ],
    [
      "paused",
      [
        [0, playing(1, { paused: true })],
        [STALL_MS, playing(1, { paused: true })],
      ],
      [null, null],
    ],
    [
      "ended",
      [
        [0, playing(20, { ended: true })],
        [STALL_MS, playing(20, { ended: true })],
      ],
      [null, null],
    ],
    [
      "at its very end, a moment before it says it has ended",
      [
        [0, playing(19.99)],
        [STALL_MS - 1, playing(19.99)],
      ],
      [null, null],
    ],
    [
      "with an error",
      [
        [0, playing(1, { error: {} })],
        [STALL_MS, playing(1, { error: {} })],
      ],
      [null, null],
    ],
    [
      "a pause in between restarts the wait",
      [
        [0, playing(1)],
        [STALL_MS - 10, playing(1, { paused: true })],
        [STALL_MS + 10, playing(1)],
        [2 * STALL_MS - 20, playing(1)],
      ],
      [null, null, null, null],
    ],
    [
      "of unknown length",
      [
        [0, playing(0.013, { duration: Number.NaN })],
        [STALL_MS, playing(0.013, { duration: Number.NaN })],
      ],
      [null, "nudge@0.013"],
    ],
    [
      "a hair off after its seek and 0 during its reload is no playing on: seek and reload take turns",
      [
        [0, playing(1.2)],
        [STALL_MS, playing(1.2)],
        [STALL_MS + 1000, playing(1.2004)],
        [2 * STALL_MS, playing(1.1996)],
        [2 * STALL_MS + 1000, playing(0)],
        [3 * STALL_MS, playing(1.2)],
        [4 * STALL_MS - 1000, playing(1.2 + 0.03)],
        [4 * STALL_MS, playing(1.2 + 0.03)],
      ],
      [null, "nudge@1.2", null, "reload@1.2", null, "nudge@1.2", null, "reload@1.2"],
    ],
    [
      "played on past a frame after its seek: the next stand-still starts with a seek",
      [
        [0, playing(1.2)],
        [STALL_MS, playing(1.2)],
        [STALL_MS + 1000, playing(1.3)],
        [2 * STALL_MS + 1000, playing(1.3)],
      ],
      [null, "nudge@1.2", null, "nudge@1.3"],
    ],
    [
      "a hair off before it steps in is standing still",
      [
        [0, playing(4)],
        [1000, playing(4.0003)],
        [STALL_MS, playing(3.9998)],
      ],
      [null, null, "nudge@3.9998"],
    ],
    [
      "standing within 50 ms of its end: a seek to the end, then a reload that puts it there",
      [
        [0, playing(19.97)],
        [STALL_MS, playing(19.97)],
        [2 * STALL_MS, playing(20.0005)],
        [3 * STALL_MS, playing(20)],
      ],
      [null, "nudge@20 to its end", "reload@20 to its end", "nudge@20 to its end"],
    ],
    [
      "standing 60 ms before its end: back where it stood",
      [
        [0, playing(19.94)],
        [STALL_MS, playing(19.94)],
      ],
      [null, "nudge@19.94"],
    ],
    [
      "a pause ends the watch's turn: a stand-still after it starts with a seek where the video stands now",
      [
        [0, playing(12)],
        [STALL_MS, playing(12)],
        [STALL_MS + 500, playing(12.0005, { paused: true })],
        [STALL_MS + 1000, playing(12.02)],
        [2 * STALL_MS + 1000, playing(12.02)],
      ],
      [null, "nudge@12", null, null, "nudge@12.02"],
    ],
    [
      "played on to its end after a seek: nothing more",
      [
        [0, playing(19.99)],
        [STALL_MS, playing(19.99)],
        [STALL_MS + 500, playing(20, { ended: true, paused: true })],
        [2 * STALL_MS + 500, playing(20, { ended: true, paused: true })],
      ],
      [null, "nudge@20 to its end", null, null],
    ],
  ] as [string, [number, WatchedVideo][], (string | null)[]][])("%s", (_name, looks, expected) => {
    expect(run(looks)).toEqual(expected);
  });
});

// A video element as the watch drives it: a position that moves only when told, seeks and loads counted.
// As WebKit's does, "seeking" reads the seek's target and the seek then lands a hair off it (`landings`,
// taken in turn); with `coalesce`, seeks made in a row get one "seeking", once the running task is done,
// as WebKit fires them. A reloaded clip takes no seek before its metadata (`loaded`) and reads 0 until
// `settle` (its resume seek included). With `refusePlay` a play is refused, as WebKit refuses to play a
// clip with sound unasked. With `readAtEnd`, a position at the clip's end reads that instead, as WebKit's
// reads 0 there while its engine stands.
class FakeVideo extends EventTarget {
  paused = false;
  ended = false;
  duration = 20;
  playbackRate = 1;
  seeking = false;
  error: { code: number } | null = null;
  seeks: number[] = [];
  loads = 0;
  plays = 0;
  landings = [0];
  coalesce = false;
  refusePlay = false;
  readAtEnd: number | null = null;
  private time = 0;
  private reloading = false;
  private loading = false;
  private seekingTo: number | null = null;
  get currentTime() {
    if (this.readAtEnd !== null && !this.reloading && (this.seekingTo ?? this.time) >= this.duration) return this.readAtEnd;
    if (this.seekingTo !== null) return this.seekingTo;
    return this.reloading ? 0 : this.time;
  }
  set currentTime(t: number) {
    this.seeks.push(t);
    this.time = t + this.landings[(this.seeks.length - 1) % this.landings.length];
    if (this.loading) return; // where it will start once loaded
    const pending = this.seekingTo !== null;
    this.seekingTo = t;
    const fire = () => {
      this.dispatchEvent(new Event("seeking"));
      this.seekingTo = null;
    };
    if (!this.coalesce) fire();
    else if (!pending) queueMicrotask(fire);
  }
  advance(t: number) {
    this.time = t;
    this.dispatchEvent(new Event("timeupdate"));
  }
  load() {
    this.loads += 1;
    this.paused = true;
    this.error = null;
    this.time = 0;
    this.reloading = true;
    this.loading = true;
  }
  loaded() {
    this.loading = false;
    this.dispatchEvent(new Event("loadedmetadata"));
  }
  settle() {
    this.reloading = false;
  }
  play() {
    this.plays += 1;
    if (this.refusePlay) return Promise.reject(new DOMException("not allowed unasked", "NotAllowedError"));
    this.paused = false;
    return Promise.resolve();
  }
}

function watched(video: FakeVideo) {
  const recoveries: string[] = [];
  // What each reload said once the clip was back: whether it plays.
  const resumes: boolean[] = [];
  let api: ReturnType<typeof usePlaybackWatch> | undefined;
  function Host() {
    const ref = useRef(video as unknown as HTMLVideoElement);
    api = usePlaybackWatch(
      ref,
      "http://media/analysis/41",
      33,
      (how, at) => recoveries.push(`${how}@${at}`),
      (plays) => resumes.push(plays),
    );
    return null;
  }
  render(<Host />);
  return { recoveries, resumes, api: () => api! };
}

describe("the player's watch", () => {
  const fake = () => vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "setTimeout", "clearTimeout", "performance"] });

  test("a stall at 1.2 s gets a seek to 1.2 s, then a reload that resumes playing at 1.2 s", () => {
    fake();
    const video = new FakeVideo();
    video.advance(1.2);
    const { recoveries, api } = watched(video);
    act(() => vi.advanceTimersByTime(STALL_MS + 2 * WATCH_EVERY_MS));
    expect(video.seeks).toEqual([1.2]);
    act(() => vi.advanceTimersByTime(STALL_MS + WATCH_EVERY_MS));
    expect(video.loads).toBe(1);
    expect(api().reloading()).toBe(true);
    act(() => vi.advanceTimersByTime(4 * STALL_MS)); // nothing more while the reload is under way
    expect(video.loads).toBe(1);
    video.loaded();
    expect(video.seeks).toEqual([1.2, 1.2]);
    expect(video.paused).toBe(false);
    expect(api().reloading()).toBe(false);
    expect(recoveries).toEqual(["nudge@1.2", "reload@1.2"]);
  });

  test("a stand-still whose seeks land a hair off and whose reloads read 0 a while gets seek, reload, seek, reload, all where it stood", () => {
    fake();
    const video = new FakeVideo();
    video.landings = [0.0004, -0.0003];
    video.advance(7.5);
    const { recoveries } = watched(video);
    const reloaded = () => {
      // The clip answers a second later; it then reads 0 for another look before it is back at its place.
      act(() => vi.advanceTimersByTime(WATCH_EVERY_MS));
      act(() => {
        video.loaded();
      });
      act(() => vi.advanceTimersByTime(WATCH_EVERY_MS));
      video.settle();
    };
    act(() => vi.advanceTimersByTime(STALL_MS + WATCH_EVERY_MS));
    expect(recoveries).toEqual(["nudge@7.5"]);
    act(() => vi.advanceTimersByTime(STALL_MS));
    expect(recoveries).toEqual(["nudge@7.5", "reload@7.5"]);
    reloaded();
    act(() => vi.advanceTimersByTime(STALL_MS));
    expect(recoveries).toEqual(["nudge@7.5", "reload@7.5", "nudge@7.5"]);
    act(() => vi.advanceTimersByTime(STALL_MS));
    reloaded();
    expect(recoveries).toEqual(["nudge@7.5", "reload@7.5", "nudge@7.5", "reload@7.5"]);
    // Every seek (two nudges, two resumes) went to where the video stood, none to 0 or to a hair off it.
    expect(video.seeks).toEqual([7.5, 7.5, 7.5, 7.5]);
    expect(video.loads).toBe(2);
    expect(video.paused).toBe(false);

    // Playing on more than a frame past it ends the turns: the next stand-still starts with a seek.
    video.advance(7.6);
    act(() => vi.advanceTimersByTime(WATCH_EVERY_MS + STALL_MS));
    expect(recoveries.slice(4)).toEqual(["nudge@7.6"]);
  });

  test("a seek elsewhere while the watch is stepping in is the user's: the video is not sent back", () => {
    fake();
    const video = new FakeVideo();
    video.advance(12);
    const { recoveries } = watched(video);
    act(() => vi.advanceTimersByTime(STALL_MS + WATCH_EVERY_MS));
    expect(recoveries).toEqual(["nudge@12"]);
    video.currentTime = 3; // the timeline pressed at 3 s; the video plays on from there
    for (let i = 1; i <= 8; i += 1) {
      act(() => vi.advanceTimersByTime(WATCH_EVERY_MS));
      video.advance(3 + i * 0.5);
    }
    expect(recoveries).toEqual(["nudge@12"]);
    expect(video.loads).toBe(0);
    expect(video.seeks).toEqual([12, 3]);
  });

  // The watch's seek to 5.9 s waits for its "seeking" when the user seeks 2 s back (J): WebKit fires one
  // "seeking" for both. The player tells the watch of its seeks; a seek from elsewhere (the engine's own
  // controls in full screen) only shows in that "seeking".
  test.each([
    ["by the player", true],
    ["from elsewhere", false],
  ])('a seek %s while the watch\'s own seek waits for its "seeking" is kept', async (_name, told) => {
    fake();
    const video = new FakeVideo();
    video.coalesce = true;
    video.advance(5.9);
    const { recoveries, api } = watched(video);
    act(() => vi.advanceTimersByTime(STALL_MS + WATCH_EVERY_MS));
    expect(recoveries).toEqual(["nudge@5.9"]);
    expect(video.seeks).toEqual([5.9]);
    if (told) api().moved(3.9);
    video.currentTime = 3.9;
    await act(async () => {}); // the one "seeking"
    // Still standing, now at 3.9 s: the watch goes back there, never to 5.9 s.
    act(() => vi.advanceTimersByTime(STALL_MS + WATCH_EVERY_MS));
    act(() => vi.advanceTimersByTime(STALL_MS));
    await act(async () => video.loaded());
    expect(recoveries).toEqual(["nudge@5.9", "nudge@3.9", "reload@3.9"]);
    expect(video.seeks).toEqual([5.9, 3.9, 3.9, 3.9]);
    expect(video.paused).toBe(false);
  });

  test("a seek the player makes during the watch's reload is where it comes back; a pause asked then leaves it paused", async () => {
    fake();
    const video = new FakeVideo();
    video.advance(12);
    const { recoveries, resumes, api } = watched(video);
    act(() => vi.advanceTimersByTime(STALL_MS + WATCH_EVERY_MS));
    act(() => vi.advanceTimersByTime(STALL_MS));
    expect(recoveries).toEqual(["nudge@12", "reload@12"]);
    // The element reads 0 while it loads; the watch says where the clip stands.
    expect([video.currentTime, api().position()]).toEqual([0, 12]);
    // A marker pressed while the clip loads again: to 4 s, paused. The reload takes it there.
    expect(api().moved(4)).toBe(true);
    expect(api().position()).toBe(4);
    expect(api().resumeAs(false)).toBe(true);
    expect(api().playing()).toBe(false);
    await act(async () => video.loaded());
    expect(video.seeks).toEqual([12, 4]);
    expect(video.plays).toBe(0);
    expect(resumes).toEqual([false]);
  });

  test.each([
    ["plays it", false, [true], false],
    ["refuses to play it unasked", true, [false], true],
  ])("a reload that the engine %s says so once the clip is back", async (_name, refuse, said, paused) => {
    fake();
    const video = new FakeVideo();
    video.refusePlay = refuse;
    video.advance(7);
    const { resumes, api } = watched(video);
    act(() => vi.advanceTimersByTime(2 * STALL_MS + WATCH_EVERY_MS));
    expect(api().playing()).toBe(true); // what the controls show while it loads again
    await act(async () => video.loaded());
    expect(video.plays).toBe(1);
    expect(video.paused).toBe(paused);
    expect(resumes).toEqual(said);
  });

  test.each([
    ["reading where it is", null],
    ["reading 0 once there (WebKit, its engine standing)", 0],
  ])("a clip standing at its end is taken there, %s: a seek to the end, then a reload that puts it there, paused", async (_name, readAtEnd) => {
    fake();
    const video = new FakeVideo();
    video.readAtEnd = readAtEnd;
    video.advance(19.98);
    const { recoveries, resumes } = watched(video);
    act(() => vi.advanceTimersByTime(STALL_MS + WATCH_EVERY_MS));
    expect(video.seeks).toEqual([20]);
    act(() => vi.advanceTimersByTime(STALL_MS));
    await act(async () => video.loaded());
    video.settle();
    expect(recoveries).toEqual(["nudge@20", "reload@20"]);
    expect(video.seeks).toEqual([20, 20]);
    expect([video.plays, video.paused, video.currentTime]).toEqual([0, true, readAtEnd ?? 20]);
    expect(resumes).toEqual([false]);
    // At its end and paused, it is left alone.
    act(() => vi.advanceTimersByTime(3 * STALL_MS));
    expect(video.loads).toBe(1);
  });

  test("a video that moves on is left alone", () => {
    fake();
    const video = new FakeVideo();
    watched(video);
    for (let i = 1; i <= 10; i += 1) {
      act(() => vi.advanceTimersByTime(WATCH_EVERY_MS));
      video.advance(i * 0.5);
    }
    expect(video.seeks).toEqual([]);
    expect(video.loads).toBe(0);
  });

  test("a network error of a loaded clip loads it again at its place, once until it plays on", () => {
    const video = new FakeVideo();
    video.advance(4);
    video.paused = true; // paused, its answer closed under it
    const { api } = watched(video);
    video.error = { code: 2 };
    expect(api().recoverError()).toBe(true);
    expect(video.loads).toBe(1);
    video.loaded();
    video.settle();
    expect(video.seeks).toEqual([4]);
    expect(video.plays).toBe(0); // it was paused: it stays paused

    video.error = { code: 2 };
    expect(api().recoverError()).toBe(false); // a second failure before playing on is the user's to see
    video.advance(4.6);
    video.error = { code: 2 };
    expect(api().recoverError()).toBe(true);
  });

  test.each([
    ["a clip that cannot be decoded", 3, 20],
    ["a clip that never loaded", 2, Number.NaN],
  ])("%s fails as before", (_name, code, duration) => {
    const video = new FakeVideo();
    video.duration = duration;
    const { api } = watched(video);
    video.error = { code };
    expect(api().recoverError()).toBe(false);
    expect(video.loads).toBe(0);
  });
});
