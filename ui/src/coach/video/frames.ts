// Frame stepping by the clip's own frame duration. The duration comes from the media times of frames
// the player presented: a loaded page drops frames, so the shortest gap between two presented frames is
// the clip's frame, while a count of frames over wall time reads a slower rate than the clip's.

const MIN_FRAME_MS = 1000 / 240;
const MAX_FRAME_MS = 1000 / 8;
// Media times come rounded to the clip's time base: a reading this close to a usual rate is that rate,
// or steps far into a long clip would drift off the frames.
const USUAL_RATES = [24000 / 1001, 24, 25, 30000 / 1001, 30, 48, 50, 60000 / 1001, 60, 72, 90, 100, 120, 144, 165, 240];
const SNAP_SHARE = 0.002;

/** The frame duration in ms from presented frames' media times (seconds, in order); undefined when unknown. */
export function frameDurationFromTimes(mediaTimes: readonly number[]): number | undefined {
  let shortest = Number.POSITIVE_INFINITY;
  for (let i = 1; i < mediaTimes.length; i += 1) {
    const gap = (mediaTimes[i] - mediaTimes[i - 1]) * 1000;
    if (gap > 0.5 && gap < shortest) shortest = gap;
  }
  if (!(shortest >= MIN_FRAME_MS && shortest <= MAX_FRAME_MS)) return undefined;
  const off = (ms: number) => Math.abs(ms - shortest);
  const nearest = USUAL_RATES.map((rate) => 1000 / rate).reduce((a, b) => (off(b) < off(a) ? b : a));
  return off(nearest) <= nearest * SNAP_SHARE ? nearest : shortest;
}

/**
 * Where `frames` frame steps from `currentMs` land: a tenth of a frame inside the frame that many frames
 * from the one showing (a frame shows from its start until the next one's), so steps neither skip nor
 * repeat frames, wherever inside a frame the position was. A position a hair before a frame's start
 * (rounding) counts as that frame.
 */
export function frameStepTargetMs(currentMs: number, frameMs: number, frames: number): number {
  const showing = Math.floor(currentMs / frameMs + 1e-3);
  return Math.max(0, (showing + frames + 0.1) * frameMs);
}
