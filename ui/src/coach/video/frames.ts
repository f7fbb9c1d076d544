// Frame stepping on the clip's own frames: on their times from the clip's sample table where it could
// be read (mp4FrameTimes), else by the clip's frame duration read from the player. That duration comes
// from the media times of frames the player presented: a loaded page drops frames, so the gaps between
// presented frames are whole numbers of the clip's frame, the shortest of them often one frame, while a
// count of frames over wall time reads a slower rate than the clip's. A busy player also reports now
// and then a time off the clip's frames; a gap it makes fits no frame duration the other gaps share, so
// it is passed over.

import type { ClipFrames } from "./mp4FrameTimes";

const MIN_FRAME_MS = 1000 / 240;
const MAX_FRAME_MS = 1000 / 8;
// Media times come rounded to the clip's time base: a reading this close to a usual rate is that rate,
// or steps far into a long clip would drift off the frames.
const USUAL_RATES = [24000 / 1001, 24, 25, 30000 / 1001, 30, 48, 50, 60000 / 1001, 60, 72, 90, 100, 120, 144, 165, 240];
const SNAP_SHARE = 0.002;
// A gap is a whole number of frames when it is this close to one (the time base's rounding at both ends).
const FIT_MS = 0.25;
// The frame duration is the shortest gap that comes at least twice and that at least this share of all
// gaps are whole numbers of: a time off the frames gives a gap of its own, seldom twice the same.
const FIT_SHARE = 1 / 2;

/** The frame duration in ms from presented frames' media times (seconds, in order); undefined when unknown. */
export function frameDurationFromTimes(mediaTimes: readonly number[]): number | undefined {
  const gaps: number[] = [];
  for (let i = 1; i < mediaTimes.length; i += 1) {
    const gap = (mediaTimes[i] - mediaTimes[i - 1]) * 1000;
    if (gap > 0.5) gaps.push(gap);
  }
  const count = (fits: (gap: number) => boolean) => gaps.filter(fits).length;
  const frame = [...gaps]
    .sort((a, b) => a - b)
    .find(
      (gap) =>
        gap >= MIN_FRAME_MS &&
        gap <= MAX_FRAME_MS &&
        count((other) => Math.abs(other - gap) <= FIT_MS) >= 2 &&
        count((other) => misfit(other, gap) <= FIT_MS) >= gaps.length * FIT_SHARE,
    );
  if (frame === undefined) return frameOfUnevenGaps(gaps);
  const off = (ms: number) => Math.abs(ms - frame);
  const nearest = USUAL_FRAMES.reduce((a, b) => (off(b) < off(a) ? b : a));
  return off(nearest) <= nearest * SNAP_SHARE ? nearest : frame;
}

const USUAL_FRAMES = USUAL_RATES.map((rate) => 1000 / rate);

/** How far `gap` is from a whole number (at least one) of `frame`s. */
function misfit(gap: number, frame: number): number {
  return Math.abs(gap - Math.max(1, Math.round(gap / frame)) * frame);
}

/**
 * A page too loaded to present the same gap twice still shows frames of the clip: the longest frame
 * duration, of the usual ones and the shortest gap, that every gap is a whole number of (of two nearly
 * alike, the one they fit best). Gaps all alike tell nothing more than one gap does.
 */
function frameOfUnevenGaps(gaps: readonly number[]): number | undefined {
  const shortest = Math.min(...gaps);
  if (gaps.every((gap) => gap - shortest <= FIT_MS)) return undefined;
  const worst = (frame: number) => Math.max(...gaps.map((gap) => misfit(gap, frame)));
  const candidates = shortest >= MIN_FRAME_MS && shortest <= MAX_FRAME_MS ? [...USUAL_FRAMES, shortest] : USUAL_FRAMES;
  const fitting = candidates.filter((frame) => worst(frame) <= FIT_MS);
  if (fitting.length === 0) return undefined;
  const longest = Math.max(...fitting);
  return fitting.filter((frame) => frame >= longest * 0.99).reduce((a, b) => (worst(b) < worst(a) ? b : a));
}

/**
 * Where `frames` frame steps from `currentMs` land: a tenth of a frame inside the frame that many frames
 * from the one showing (a frame shows from its start until the next one's), so steps neither skip nor
 * repeat frames, wherever inside a frame the position was. The frame showing starts at `shownMs` when
 * the player said so and the position lies in it; else on the clip's grid of `frameMs`, where a position
 * a hair before a frame's start (rounding) counts as that frame.
 */
export function frameStepTargetMs(currentMs: number, frameMs: number, frames: number, shownMs?: number): number {
  const inShown = shownMs !== undefined && currentMs >= shownMs - 1 && currentMs < shownMs + frameMs;
  const start = inShown ? shownMs : Math.floor(currentMs / frameMs + 1e-3) * frameMs;
  return onward(currentMs, Math.max(0, start + (frames + 0.1) * frameMs), frames);
}

/** A step moves only its own way: one that can go no further (the first frame, the last) leaves the position be. */
function onward(currentMs: number, targetMs: number, count: number): number {
  if (count > 0) return Math.max(currentMs, targetMs);
  if (count < 0) return Math.min(currentMs, targetMs);
  return targetMs;
}

// A position this little before a frame's start (the player's rounding) shows that frame.
const EARLY_MS = 0.05;

/** The index of the frame showing at `ms`: the last one starting at or before it. */
export function frameIndexAt(frames: ClipFrames, ms: number): number {
  const starts = frames.starts;
  let low = 0;
  let high = starts.length - 1;
  while (low < high) {
    const middle = (low + high + 1) >> 1;
    if (starts[middle] * 1000 <= ms + EARLY_MS) low = middle;
    else high = middle - 1;
  }
  return low;
}

function frameEndMs(frames: ClipFrames, index: number): number {
  return (index + 1 < frames.starts.length ? frames.starts[index + 1] : frames.end) * 1000;
}

/**
 * Where `count` frame steps from `currentMs` land on a clip whose frame times are known: a tenth of the
 * target frame inside it, whatever the clip's rate (a captured clip's frames come unevenly); past the
 * last frame (the clip's end, say) or before the first, the position stays where it is. The frame
 * showing is the one holding `shownMs` when the player said so and the position lies in that frame.
 * NB: WebKitGTK reports a frame's time in the track, before the edit list moves it: on a clip with an
 * edit that report lies off the position's frame and is passed over.
 */
export function clipFrameStepTargetMs(frames: ClipFrames, currentMs: number, count: number, shownMs?: number): number {
  let from = frameIndexAt(frames, currentMs);
  if (shownMs !== undefined) {
    const shown = frameIndexAt(frames, shownMs);
    if (currentMs >= frames.starts[shown] * 1000 - 1 && currentMs < frameEndMs(frames, shown)) from = shown;
  }
  const target = Math.min(frames.starts.length - 1, Math.max(0, from + count));
  const startMs = frames.starts[target] * 1000;
  return onward(currentMs, startMs + (frameEndMs(frames, target) - startMs) * 0.1, count);
}

/** The clip's usual frame duration in ms (the median one). */
export function typicalFrameMs(frames: ClipFrames): number {
  const lengths = frames.starts.map((start, i) => frameEndMs(frames, i) - start * 1000).sort((a, b) => a - b);
  return lengths[lengths.length >> 1];
}
