import { describe, expect, test } from "vitest";
import { evidenceSegments } from "../../../src/services/responses";
import { deriveLoopSegments, deriveMarkers, deriveReplayPoints, formatBarTime, formatChipMs, formatChipRange } from "../../../src/coach/video/marks";
import { frameStepFromRate } from "../../../src/coach/video/usePlayerControls";
import { parseAnalysisRef } from "../../../src/coach/video/AnalysisVideoPane";
import { setLocale } from "../../../src/services/i18n";

const entry = (type: string, extra: Record<string, unknown> = {}) => ({ type, label: type, ...extra });

describe("timeline markers", () => {
  test("marks kills, misses, deaths and peaks only, sorted by time, keeping order for equal times", () => {
    const markers = deriveMarkers([
      entry("peak", { relative_ms: 6000, label: "P" }),
      entry("corrective", { relative_ms: 100 }),
      entry("kill", { time_s: 2.0004, label: "K" }),
      entry("death", { relative_ms: 6000, label: "D" }),
      entry("miss", { relative_ms: -1 }),
      entry("kill"),
      entry("miss", { relative_ms: 4500, time_s: 99, label: "M" }),
    ]);
    expect(markers).toEqual([
      { timeMs: 2000, type: "kill", label: "K" },
      { timeMs: 4500, type: "miss", label: "M" },
      { timeMs: 6000, type: "peak", label: "P" },
      { timeMs: 6000, type: "miss", label: "D" },
    ]);
  });
});

describe("replay points from the coach's replies", () => {
  test("a Chinese reply labels a point with the ideographs before it, or after it when fewer than four", () => {
    const points = deriveReplayPoints(["这里你的准星明显过冲了很多次 @12.5s 注意", "看这里 @3s 修正太慢了"], undefined);
    expect(points).toEqual([
      { id: "coach-1-0", timeMs: 3000, label: "修正太慢了" },
      { id: "coach-0-0", timeMs: 12500, label: "你的准星明显过冲了很多次" },
    ]);
    expect(deriveReplayPoints(["一二三四五六七八九十甲乙丙丁 @1s"], undefined)[0].label).toBe("三四五六七八九十甲乙丙丁");
    expect(deriveReplayPoints(["@1s"], undefined)[0].label).toBe("回看点");
  });

  test("an English reply takes its last words within twelve characters, cut at a word boundary", () => {
    const [before] = deriveReplayPoints(["Watch how you overshoot the second target @4s"], undefined);
    expect(before.label).toBe("target");
    expect(deriveReplayPoints(["Look at the late flick @4s"], undefined)[0].label).toBe("late flick");
    const [after] = deriveReplayPoints(["@4s: this flick lands late again."], undefined);
    expect(after.label).toBe("this flick");
    const [long] = deriveReplayPoints(["Overcorrections @4s"], undefined);
    expect(long.label).toBe("Overcorrections");
    const [fallback] = deriveReplayPoints(["So @4s."], undefined);
    expect(fallback.label).toBe("replay");
  });

  test("points within 300 ms collapse, ranges count from their start, beyond the video is dropped, at most eight", () => {
    expect(deriveReplayPoints(["a @1s b @1.2s c @2-4s"], undefined).map((p) => p.timeMs)).toEqual([1000, 2000]);
    expect(deriveReplayPoints(["@1s @9s"], 5000).map((p) => p.timeMs)).toEqual([1000]);
    const nine = Array.from({ length: 9 }, (_, i) => `@${i + 1}s`).join(" ");
    expect(deriveReplayPoints([nine], undefined)).toHaveLength(8);
  });
});

describe("replay points are chosen by time, not by the order of the replies", () => {
  test.each([
    [
      "a later reply's earlier moment is among the eight",
      ["Watch @10s, @11s, @12s, @13s, @14s, @15s, @16s and @17s", "And the first miss @1s"],
      [1000, 10000, 11000, 12000, 13000, 14000, 15000, 16000],
    ],
    ["shown earliest first", ["Later @9s", "Earliest @3s then @6s"], [3000, 6000, 9000]],
  ])("%s", (_name, messages, times) => {
    expect(deriveReplayPoints(messages, undefined).map((p) => p.timeMs)).toEqual(times);
  });

  test("of two moments within 300 ms, the one said first stays, even when the later reply's is earlier", () => {
    expect(deriveReplayPoints(["The late flick @5.2s", "Same flick again @5s", "Then @1s"], undefined)).toEqual([
      { id: "coach-2-0", timeMs: 1000, label: "Then" },
      { id: "coach-0-0", timeMs: 5200, label: "late flick" },
    ]);
  });
});

describe("loop segments", () => {
  setLocale("en-US");
  const segment = (id: string, kind: unknown, s: unknown, e: unknown, availability = "available") => ({
    segment_id: id,
    segment_kind: kind,
    playback: { availability, relative_start_ms: s, relative_end_ms: e },
  });

  test("available evidence segments become loops of at least 1500 ms around their middle, cut by the video", () => {
    const loops = deriveLoopSegments(
      evidenceSegments.parse({
        segments: [
          segment("b", "typical", 4000, 9000),
          segment("a", "worst", 1000, 1200),
          segment("x", "worst", 3000, 3000),
          segment("y", "worst", 3000, 4000, "missing"),
          segment("c", "sprint", 9500, 9800),
          segment("d", null, 100, 300),
          segment("e", "worst", "1000", 2000),
        ],
      }),
      [],
      10000,
    );
    expect(loops).toEqual([
      { id: "d", startMs: 0, endMs: 950, label: "Segment" },
      { id: "a", startMs: 350, endMs: 1850, label: "Most corrections" },
      { id: "b", startMs: 4000, endMs: 9000, label: "Reference" },
      { id: "c", startMs: 8900, endMs: 10000, label: "sprint" },
    ]);
  });

  test("without segments the first twelve peaks loop 1500 ms around each", () => {
    const peaks = Array.from({ length: 14 }, (_, i) => ({ timeMs: 500 + i * 2000, type: "peak" as const, label: `p${i}` }));
    const loops = deriveLoopSegments({ segments: [] }, [{ timeMs: 10, type: "kill", label: "k" }, ...peaks], undefined);
    expect(loops).toHaveLength(12);
    expect(loops[0]).toEqual({ id: "peak-500", startMs: 0, endMs: 1250, label: "p0" });
    expect(loops[1]).toEqual({ id: "peak-2500", startMs: 1750, endMs: 3250, label: "p1" });
    expect(deriveLoopSegments(null, [], undefined)).toEqual([]);
  });
});

describe("time formats and frame steps", () => {
  test.each([
    [0, "00:00.0"],
    [12345, "00:12.3"],
    [65000, "01:05.0"],
    [599990, "10:00.0"],
  ])("bar time of %i ms is %s", (ms, text) => expect(formatBarTime(ms)).toBe(text));

  test("chip times follow the conversation's time chips, rounded to tenths", () => {
    expect(formatChipMs(12345)).toBe("00:12.3");
    expect(formatChipMs(3725000)).toBe("1:02:05");
    expect(formatChipMs(260)).toBe("00:00.3");
    expect(formatChipRange(5000, 7500)).toBe("00:05–00:07");
  });

  test("the measured rate sets the frame step only from 8 to 120 frames per second", () => {
    expect(frameStepFromRate(36, 600)).toBe(17);
    expect(frameStepFromRate(86, 600)).toBeUndefined();
    expect(frameStepFromRate(3, 600)).toBeUndefined();
    expect(frameStepFromRate(10, 250)).toBeUndefined();
  });

  test("only analysis:<positive integer without a leading zero> is a reference", () => {
    expect(parseAnalysisRef("analysis:41")).toBe(41);
    expect(["analysis:0", "analysis:041", "analysis:-1", "analysis:", "run:4", 41].map(parseAnalysisRef)).toEqual(Array(6).fill(undefined));
  });
});
