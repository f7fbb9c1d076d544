// Frame stepping by the clip's own frame duration. The duration comes from the media times of frames
// the player presented: a loaded page drops frames, so the shortest gap between two presented frames is
// the clip's frame, while a count of frames over wall time reads a slower rate than the clip's.

const MIN_FRAME_MS = 1000 / 240;
const MAX_FRAME_MS = 1000 / 8;

/** The frame duration in ms from presented frames' media times (seconds, in order); undefined when unknown. */
export function frameDurationFromTimes(mediaTimes: readonly number[]): number | undefined {
  let shortest = Number.POSITIVE_INFINITY;
  for (let i = 1; i < mediaTimes.length; i += 1) {
    const gap = (mediaTimes[i] - mediaTimes[i - 1]) * 1000;
    if (gap > 0.5 && gap < shortest) shortest = gap;
  }
  return shortest >= MIN_FRAME_MS && shortest <= MAX_FRAME_MS ? shortest : undefined;
}

/**
 * Where `frames` frame steps from `currentMs` land: just inside the start of the frame that many frames
 * from the one showing (a frame shows from its start until the next one's), so steps neither skip nor
 * repeat frames, wherever inside a frame the position was.
 */
export function frameStepTargetMs(currentMs: number, frameMs: number, frames: number): number {
  const showing = Math.floor(currentMs / frameMs + 1e-6);
  return Math.max(0, (showing + frames) * frameMs + Math.min(1, frameMs / 8));
}
