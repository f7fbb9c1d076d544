import { describe, expect, test } from "vitest";
import { frameDurationFromTimes, frameStepTargetMs } from "../../../src/coach/video/frames";

const at = (fps: number, frames: number[]) => frames.map((n) => n / fps);

describe("frame duration from presented frames", () => {
  test.each([
    ["30 fps, every frame", at(30, [0, 1, 2, 3]), 1000 / 30],
    ["30 fps, a loaded page dropping most frames", at(30, [0, 3, 5, 6, 9, 10]), 1000 / 30],
    ["60 fps", at(60, [10, 11, 13, 14]), 1000 / 60],
    ["25 fps", at(25, [0, 2, 3, 4]), 40],
    ["a frame presented twice counts once", at(30, [4, 4, 5, 6]), 1000 / 30],
    ["media times rounded to the time base read as the usual rate", [2, 2.033367, 2.066701], 1000 / 30],
    ["29.97 fps", at(30000 / 1001, [0, 1, 2]), 1001 / 30],
    ["an unusual rate stays as read", at(12.5, [0, 1, 2]), 80],
    // A busy player's reading between two frames makes two short gaps that fit no shared frame.
    ["a time off the frames, on a loaded page", [...at(30, [0, 1, 2, 4]), 0.143, ...at(30, [5, 6, 8, 9])], 1000 / 30],
    ["two times off the frames", [...at(30, [0, 1, 2]), 0.077, ...at(30, [3, 4, 5, 7, 8]), 0.29, ...at(30, [9, 10])], 1000 / 30],
    // Too loaded to present two frames in a row: uneven gaps still fit one frame duration.
    ["30 fps, never two frames in a row", at(30, [105, 127, 147, 151]), 1000 / 30],
    ["a time off the frames that falls on a finer grid", at(120, [0, 1, 5, 9, 13]), 1000 / 30],
  ])("%s", (_name, times, ms) => {
    expect(frameDurationFromTimes(times)).toBeCloseTo(ms, 6);
  });

  test.each([
    ["one frame", [0.5]],
    ["only repeats", [0.5, 0.5]],
    ["no two adjacent frames under 8 fps", at(4, [0, 1, 2])],
    ["a single gap, which may be a reading off the frames", at(30, [0, 1])],
    ["gaps that share no frame", [0, 0.01, 0.033, 0.071]],
    ["uneven gaps no usual frame fits", [0, 0.2, 0.3071]],
  ])("unknown from %s", (_name, times) => {
    expect(frameDurationFromTimes(times)).toBeUndefined();
  });
});

describe("a frame step", () => {
  const frame = 1000 / 30;
  const shown = (ms: number) => Math.floor(ms / frame + 1e-9);

  test("steps land on the next and previous frame of a 30 fps clip, from a frame's start or its middle", () => {
    for (const startFrame of [0, 1, 29, 30, 299]) {
      for (const within of [0, 0.5, 0.99]) {
        const from = (startFrame + within) * frame;
        expect(shown(frameStepTargetMs(from, frame, 1)), `${startFrame}+${within}`).toBe(startFrame + 1);
        expect(shown(frameStepTargetMs(from, frame, 2))).toBe(startFrame + 2);
        if (startFrame > 0) expect(shown(frameStepTargetMs(from, frame, -1))).toBe(startFrame - 1);
      }
    }
  });

  test("three hundred steps move three hundred frames, each landing inside its frame, not on its edge", () => {
    // A position on a frame's very start may read as the frame before once it is rounded: steps keep clear.
    const strict = (ms: number) => Math.floor(ms / frame);
    let ms = 0;
    for (let i = 1; i <= 300; i += 1) {
      ms = frameStepTargetMs(ms, frame, 1);
      expect(strict(ms), `step ${i}`).toBe(i);
      expect(ms - i * frame).toBeGreaterThan(0.25);
    }
    expect(frameStepTargetMs(10, frame, -1)).toBe(0);
    // A player position a microsecond before frame 60's start shows frame 60 once rounded.
    expect(strict(frameStepTargetMs(60 * frame - 0.001, frame, 1))).toBe(61);
  });

  test("from the start of the frame the player shows, a rough frame duration still steps one frame", () => {
    // Nothing measured yet: a 33 ms guess on a 30 fps clip is 50 ms off the clip's frames at 5 s.
    const guess = 33;
    const steps: [number, number, number][] = [
      // position, frame shown (its start), frames to step
      [150 * frame + 9, 150 * frame, 1],
      [151 * frame + 3, 151 * frame, 1],
      [152 * frame + 3, 152 * frame, -1],
      [150 * frame - 0.4, 150 * frame, 2], // rounding: a hair before the frame's start
    ];
    for (const [position, start, frames] of steps) {
      expect(shown(frameStepTargetMs(position, guess, frames, start)), `${position}`).toBe(Math.round(start / frame) + frames);
    }
    // A frame shown earlier than the position (a step not yet presented) is not the frame showing.
    expect(shown(frameStepTargetMs(151 * frame + 3, frame, 1, 149 * frame))).toBe(152);
  });
});
