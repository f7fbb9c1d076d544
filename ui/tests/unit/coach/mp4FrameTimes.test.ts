import { execFile } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import { afterEach, describe, expect, test, vi } from "vitest";
import { blobReader, rangeReader } from "../../../src/coach/video/clipReader";
import { clipFrameStepTargetMs, frameIndexAt, typicalFrameMs } from "../../../src/coach/video/frames";
import { MAX_MOOV_BYTES, readClipFrameTimes, type ByteReader, type ClipFrames } from "../../../src/coach/video/mp4FrameTimes";

// ---- small MP4s built here: only the boxes the reader looks at, with a real layout ----

const u32 = (n: number) => [(n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255];
const u64 = (n: number) => [...u32(Math.floor(n / 2 ** 32)), ...u32(n >>> 0)];
const i64 = (n: number) => (n < 0 ? u64(2 ** 64 + n) : u64(n));
const text = (s: string) => [...s].map((c) => c.charCodeAt(0));
const box = (type: string, ...parts: number[][]) => {
  const body = parts.flat();
  return [...u32(8 + body.length), ...text(type), ...body];
};
const full = (type: string, version: number, ...parts: number[][]) => box(type, [version, 0, 0, 0], ...parts);

interface TrackSpec {
  handler?: string;
  timescale: number;
  deltas: number[]; // decode deltas, one per sample
  offsets?: number[]; // composition offsets, one per sample
  edits?: Array<{ duration: number; mediaTime: number }>; // in the movie's / the track's timescale
  editVersion?: 0 | 1;
}

// Run-length tables as a writer makes them: equal neighbours share an entry.
const runTable = (values: number[]) => {
  const entries: Array<[number, number]> = [];
  for (const v of values) {
    const last = entries[entries.length - 1];
    if (last && last[1] === v) last[0] += 1;
    else entries.push([1, v]);
  }
  return [...u32(entries.length), ...entries.flatMap(([count, v]) => [...u32(count), ...u32(v >>> 0)])];
};

function trak(t: TrackSpec) {
  const stbl = box("stbl", full("stsd", 0, u32(0)), full("stts", 0, runTable(t.deltas)), t.offsets ? full("ctts", 1, runTable(t.offsets)) : []);
  const v1 = t.editVersion === 1;
  const edts = t.edits
    ? box(
        "edts",
        full(
          "elst",
          v1 ? 1 : 0,
          u32(t.edits.length),
          ...t.edits.map((e) => (v1 ? [...u64(e.duration), ...i64(e.mediaTime)] : [...u32(e.duration), ...u32(e.mediaTime >>> 0)]).concat([0, 1, 0, 0])),
        ),
      )
    : [];
  const mdhd = full("mdhd", 0, u32(0), u32(0), u32(t.timescale), u32(0), [0x55, 0xc4, 0, 0]);
  const hdlr = full("hdlr", 0, u32(0), text(t.handler ?? "vide"), new Array(12).fill(0), text("Handler\0"));
  return box("trak", full("tkhd", 0, new Array(80).fill(0)), edts, box("mdia", mdhd, hdlr, box("minf", box("dinf"), stbl)));
}

const MOVIE_SCALE = 1000;
const moov = (...tracks: TrackSpec[]) => box("moov", full("mvhd", 0, u32(0), u32(0), u32(MOVIE_SCALE), u32(0), new Array(80).fill(0)), ...tracks.map(trak));
const ftyp = box("ftyp", text("isom"), u32(512), text("isomavc1"));
const mdat = (size: number) => box("mdat", new Array(size).fill(0x5a));
// A movie box with only the boxes the reader needs and a hand-made stts: its entry count as stated, then
// the given words (for tables that lie about their size).
const sttsEntries = (count: number, words: number[]) => [...u32(count), ...words.flatMap(u32)];
const bareMoov = (stts: number[]) =>
  box(
    "moov",
    full("mvhd", 0, u32(0), u32(0), u32(1000), u32(0)),
    box(
      "trak",
      box("mdia", full("mdhd", 0, u32(0), u32(0), u32(30), u32(0)), full("hdlr", 0, u32(0), text("vide")), box("minf", box("stbl", full("stts", 0, stts)))),
    ),
  );

/** A reader over `file` that keeps what it was asked for. */
function memoryReader(file: number[] | Uint8Array) {
  const bytes = Uint8Array.from(file);
  const asked: Array<[number, number]> = [];
  const read: ByteReader = async (offset, length) => {
    asked.push([offset, length]);
    return bytes.slice(offset, offset + length);
  };
  return { read, asked };
}

const framesOf = (file: number[]) => readClipFrameTimes(memoryReader(file).read);
const near = (actual: number[] | undefined, expected: number[]) => {
  expect(actual).toHaveLength(expected.length);
  expected.forEach((e, i) => expect(actual![i], `frame ${i}`).toBeCloseTo(e, 9));
};

const steady = (n: number, delta: number) => new Array(n).fill(delta);
const audio: TrackSpec = { handler: "soun", timescale: 48000, deltas: steady(20, 1024) };

describe("frame times from the clip's sample table", () => {
  test.each([
    ["moov first, 30 fps", [...ftyp, ...moov({ timescale: 15360, deltas: steady(6, 512) }), ...mdat(300)]],
    ["moov last, after the media data", [...ftyp, ...mdat(5000), ...moov({ timescale: 15360, deltas: steady(6, 512) })]],
    // The timing belongs to the video track, whichever comes first.
    ["an audio track before the video", [...ftyp, ...moov(audio, { timescale: 15360, deltas: steady(6, 512) }), ...mdat(10)]],
    [
      "media data with a 64-bit size",
      [...ftyp, ...u32(1), ...text("mdat"), ...u64(16 + 40), ...new Array(40).fill(1), ...moov({ timescale: 90000, deltas: steady(6, 3000) })],
    ],
  ])("%s", async (_name, file) => {
    const frames = await framesOf(file);
    near(
      frames?.starts,
      [0, 1, 2, 3, 4, 5].map((n) => n / 30),
    );
    expect(frames?.end).toBeCloseTo(0.2, 9);
  });

  test("B-frames: composition offsets reorder the frames and the edit list takes out the first offset", async () => {
    // Shown I0 B1 B2 P3 B4 B5 P6, decoded I0 P3 B1 B2 P6 B4 B5 with two frames of delay, as x264 writes
    // it (timescale 30: one tick a frame).
    const offsets = [2, 4, 1, 1, 4, 1, 1];
    const frames = await framesOf([...ftyp, ...moov({ timescale: 30, deltas: steady(7, 1), offsets, edits: [{ duration: 233, mediaTime: 2 }] }), ...mdat(8)]);
    near(
      frames?.starts,
      [0, 1, 2, 3, 4, 5, 6].map((n) => n / 30),
    );
  });

  test("without an edit list the composition times are the clip's, the first frame's offset included", async () => {
    const frames = await framesOf([...ftyp, ...moov({ timescale: 30, deltas: steady(4, 1), offsets: [1, 2, 0, 1] }), ...mdat(8)]);
    near(
      frames?.starts,
      [1, 2, 3, 4].map((n) => n / 30),
    );
  });

  test("the edit list: decode preroll before the clip is not shown, a frame across its start shows from 0", async () => {
    // Our writer's form: one version-1 edit starting the clip 2.5 frames into the track (100 ns units).
    const frames = await framesOf([
      ...ftyp,
      ...moov({
        timescale: 10_000_000,
        deltas: [400_000, 400_000, 400_000, 330_000, 450_000, 400_000],
        edits: [{ duration: 1000, mediaTime: 1_000_000 }],
        editVersion: 1,
      }),
      ...mdat(8),
    ]);
    // Frames at 0, 40, 80, 120, 153, 198 ms of the track; the clip starts at 100 ms.
    near(frames?.starts, [0, 0.02, 0.053, 0.098]);
    expect(frames?.end).toBeCloseTo(0.138, 9);
  });

  test("a leading empty edit delays the clip, and an edit's duration ends it", async () => {
    const frames = await framesOf([
      ...ftyp,
      ...moov({
        timescale: 100,
        deltas: steady(10, 10),
        edits: [
          { duration: 500, mediaTime: -1 },
          { duration: 300, mediaTime: 0 },
        ],
      }),
    ]);
    near(frames?.starts, [0.5, 0.6, 0.7]);
    expect(frames?.end).toBeCloseTo(0.8, 9);
  });

  test("a captured clip's uneven frames keep their own times", async () => {
    const deltas = [83, 84, 166, 83, 250, 84];
    const frames = await framesOf([...ftyp, ...moov({ timescale: 1000, deltas }), ...mdat(4)]);
    near(frames?.starts, [0, 0.083, 0.167, 0.333, 0.416, 0.666]);
  });

  // Its time goes to starting ffmpeg and ffprobe (each loads some 200 shared libraries: about a second of
  // processor time on a quiet machine), not to the reading; a loaded two-core machine stretches that
  // many times over, hence its own budget.
  const TWO_PROGRAMS_MS = 120_000;
  test(
    "a real clip that ffmpeg wrote (B-frames, moov last) reads as ffprobe's frame times",
    async () => {
      const run = promisify(execFile);
      const dir = mkdtempSync(join(tmpdir(), "mz-mp4-"));
      try {
        const path = join(dir, "clip.mp4");
        // One encoder thread: a loaded machine gains nothing from a dozen for 50 small frames.
        const encode = ["-v", "error", "-f", "lavfi", "-i", "testsrc2=size=128x72:rate=25", "-t", "2", "-c:v", "libx264", "-threads", "1"];
        await run("ffmpeg", [...encode, "-bf", "3", "-pix_fmt", "yuv420p", path]);
        const probe = await run("ffprobe", ["-v", "error", "-select_streams", "v:0", "-show_entries", "frame=pts_time", "-of", "csv=p=0", path], {
          encoding: "utf8",
        });
        const expected = probe.stdout
          .split("\n")
          .map((l) => l.replace(/,/g, "").trim())
          .filter(Boolean)
          .map(Number)
          .sort((a, b) => a - b);
        const frames = await framesOf([...readFileSync(path)]);
        expect(frames?.starts).toHaveLength(expected.length);
        frames!.starts.forEach((s, i) => expect(Math.abs(s - expected[i]), `frame ${i}`).toBeLessThan(1e-6));
      } finally {
        rmSync(dir, { recursive: true, force: true });
      }
    },
    TWO_PROGRAMS_MS,
  );
});

describe("a malformed clip reads as unknown", () => {
  const good = [
    ...ftyp,
    ...moov(audio, { timescale: 30, deltas: steady(7, 1), offsets: [2, 4, 1, 1, 4, 1, 1], edits: [{ duration: 233, mediaTime: 2 }] }),
    ...mdat(8),
  ];

  test("cut at every length", async () => {
    const moovEnd = good.length - mdat(8).length;
    for (let cut = 0; cut < moovEnd; cut += 1) {
      await expect(framesOf(good.slice(0, cut)), `cut at ${cut}`).resolves.toBeUndefined();
    }
    await expect(framesOf(good)).resolves.toBeDefined();
  });

  const withMoovSize = (size: number[]) => [...ftyp, ...size, ...good.slice(ftyp.length + 4)];
  test.each([
    ["no movie box", [...ftyp, ...mdat(100)]],
    ["no video track", [...ftyp, ...moov(audio)]],
    ["a box smaller than its header", [...ftyp, ...u32(4), ...text("free"), ...moov({ timescale: 30, deltas: [1] })]],
    ["a box running to the end before the movie box", [...ftyp, ...u32(0), ...text("mdat"), 1, 2, 3]],
    ["a movie box larger than the file", withMoovSize(u32(good.length * 2))],
    ["a timescale of 0", [...ftyp, ...moov({ timescale: 0, deltas: [1, 1] })]],
    ["no samples", [...ftyp, ...moov({ timescale: 30, deltas: [] })]],
    ["a sample count no clip has", [...ftyp, ...bareMoov(sttsEntries(1, [0xffffffff, 1]))]],
    ["a table count past its box", [...ftyp, ...bareMoov(sttsEntries(1000, [1, 1]))]],
  ])("%s", async (_name, file) => {
    await expect(framesOf(file)).resolves.toBeUndefined();
  });

  test("reads are bounded: a huge movie box is not read, and a reader that fails is unknown", async () => {
    const huge = memoryReader([...ftyp, ...u32(MAX_MOOV_BYTES + 8), ...text("moov")]);
    await expect(readClipFrameTimes(huge.read)).resolves.toBeUndefined();
    expect(Math.max(...huge.asked.map(([, length]) => length))).toBeLessThanOrEqual(16);
    // Many small boxes before the movie box: the walk gives up instead of reading on and on.
    const many = memoryReader([...ftyp, ...Array.from({ length: 200 }, () => box("free")).flat(), ...moov({ timescale: 30, deltas: [1] })]);
    await expect(readClipFrameTimes(many.read)).resolves.toBeUndefined();
    expect(many.asked.length).toBeLessThan(100);
    await expect(readClipFrameTimes(async () => Promise.reject(new Error("network")))).resolves.toBeUndefined();
    await expect(readClipFrameTimes(async () => undefined)).resolves.toBeUndefined();
  });
});

describe("frame steps on the clip's own frames", () => {
  // A captured clip's frames: uneven, the first at 0.
  const frames: ClipFrames = { starts: [0, 0.083, 0.167, 0.333, 0.416, 0.666, 0.75], end: 0.833 };
  const startMs = (i: number) => frames.starts[i] * 1000;
  const endMs = (i: number) => (i + 1 < frames.starts.length ? frames.starts[i + 1] : frames.end) * 1000;

  test("each step lands inside the next or previous frame, clear of its edges, from anywhere in a frame", () => {
    for (let i = 0; i < frames.starts.length; i += 1) {
      for (const within of [0, 0.5, 0.99]) {
        const from = startMs(i) + within * (endMs(i) - startMs(i));
        for (const count of [1, 2, -1, -2]) {
          const target = Math.min(frames.starts.length - 1, Math.max(0, i + count));
          const ms = clipFrameStepTargetMs(frames, from, count);
          expect(frameIndexAt(frames, ms), `${i}+${within} by ${count}`).toBe(target);
          // Never the other way; where it can go no further, the position may stay where it was.
          expect(Math.sign(ms - from) * Math.sign(count), `${i}+${within} by ${count}`).not.toBe(-1);
          if (target === i) continue;
          // Inside by a margin: a position on the very start may be rounded into the frame before.
          expect(ms - startMs(target)).toBeGreaterThan(1);
          expect(endMs(target) - ms).toBeGreaterThan(1);
        }
      }
    }
  });

  // 30 fps: frames every 1/30 s, the last one ending at the clip's end.
  const steady = (seconds: number): ClipFrames => ({ starts: Array.from({ length: seconds * 30 }, (_, i) => i / 30), end: seconds });
  test.each([
    ["forward at the end of a 20 s clip", steady(20), 20000, 1, 20000],
    ["forward twice at the end of a 20 s clip", steady(20), 20000, 2, 20000],
    ["forward at the end of a 2 s clip", steady(2), 2000, 1, 2000],
    ["forward late in the last frame", steady(2), 1999, 1, 1999],
    ["forward from the last frame's start", steady(2), (59 / 30) * 1000, 1, (59.1 / 30) * 1000],
    ["back at the start", steady(2), 0, -1, 0],
    ["back early in the first frame", steady(2), 1, -1, 1],
    ["back twice early in the first frame", steady(2), 2, -2, 2],
    ["back late in the first frame", steady(2), 30, -1, 10 / 3],
  ])("a step that can go no further stays put: %s", (_name, clip, fromMs, count, expected) => {
    expect(clipFrameStepTargetMs(clip, fromMs, count)).toBeCloseTo(expected, 6);
  });

  test("a position a hair before a frame's start is that frame; the player's frame on show wins where the position lies in it", () => {
    expect(frameIndexAt(frames, startMs(3) - 0.001)).toBe(3);
    expect(frameIndexAt(frames, startMs(3) - 1)).toBe(2);
    // The player shows frame 2 while the position already reads a hair past frame 3's start.
    expect(frameIndexAt(frames, clipFrameStepTargetMs(frames, startMs(3) - 0.5, 1, startMs(2)))).toBe(3);
    // A frame shown earlier than the position (a step not yet presented) is not the frame showing.
    expect(frameIndexAt(frames, clipFrameStepTargetMs(frames, startMs(4) + 10, 1, startMs(2)))).toBe(5);
  });

  test("the usual frame duration of uneven frames is the median one", () => {
    expect(typicalFrameMs(frames)).toBeCloseTo(84, 6);
  });
});

describe("reading the clip's bytes", () => {
  const file = Uint8Array.from({ length: 2_500_000 }, (_, i) => i % 251);
  afterEach(() => vi.unstubAllGlobals());

  /** A stand-in media server: one range per request, answering at most 1,024,000 bytes of it (shorter than asked). */
  function mediaServer(honoursRanges = true) {
    const ranges: string[] = [];
    vi.stubGlobal("fetch", async (_url: string, init: RequestInit) => {
      const range = new Headers(init.headers).get("Range") ?? "";
      ranges.push(range);
      const [, a, b] = /^bytes=(\d+)-(\d+)$/.exec(range)!.map(Number);
      if (!honoursRanges) return new Response(file, { status: 200 });
      if (a >= file.length) return new Response(null, { status: 416 });
      const last = Math.min(b, file.length - 1, a + 1_024_000 - 1);
      return new Response(file.slice(a, last + 1), { status: 206, headers: { "Content-Range": `bytes ${a}-${last}/${file.length}` } });
    });
    return ranges;
  }

  test.each([
    ["in parts the server answers", 100, 2_100_000],
    ["up to the end of the file", 2_000_000, 1_000_000],
    ["past the end", 3_000_000, 10],
  ])("by HTTP ranges, %s", async (_name, offset, length) => {
    const ranges = mediaServer();
    const bytes = await rangeReader("http://127.0.0.1:1/t/analysis/1", new AbortController().signal)(offset, length);
    const expected = file.slice(offset, offset + length);
    expect(bytes?.length).toBe(expected.length);
    expect(Buffer.compare(bytes!, expected)).toBe(0);
    expect(ranges.every((r) => /^bytes=\d+-\d+$/.test(r))).toBe(true);
  });

  test("a server that ignores ranges: the bytes still come from the right place", async () => {
    mediaServer(false);
    const bytes = await rangeReader("http://127.0.0.1:1/t/analysis/1", new AbortController().signal)(5000, 16);
    expect(bytes).toEqual(file.slice(5000, 5016));
  });

  test("a server that never answers: the read gives up instead of hanging", async () => {
    vi.useFakeTimers();
    try {
      vi.stubGlobal(
        "fetch",
        (_url: string, init: RequestInit) =>
          new Promise((_resolve, reject) => init.signal?.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError")))),
      );
      const read = readClipFrameTimes(rangeReader("http://127.0.0.1:1/t/analysis/1", new AbortController().signal));
      await vi.advanceTimersByTimeAsync(60_000);
      await expect(read).resolves.toBeUndefined();
    } finally {
      vi.useRealTimers();
    }
  });

  test("an aborted read is unknown, and a blob reads without a request", async () => {
    const ranges = mediaServer();
    const abort = new AbortController();
    abort.abort();
    await expect(rangeReader("http://127.0.0.1:1/t/analysis/1", abort.signal)(0, 16)).resolves.toBeUndefined();
    expect(await blobReader(new Blob([file]))(7, 5)).toEqual(file.slice(7, 12));
    expect(ranges).toEqual([]);
  });
});
