// Notices a video that should be playing but whose position stands still, and gets it going again.
//
// WebKitGTK's media pipeline can stop for good while it plays: uncomposited, its video sink waits on the
// page's main thread to draw each frame, and on a loaded machine a frame that is never drawn leaves the
// pipeline (and its clock) waiting with no error, data buffered and the element still "playing". A seek
// flushes the pipeline and frees it; where that does not help, the element loads its source again (a
// fresh request with a range) and resumes at the same place.
import { useEffect, useRef, type RefObject } from "react";

/** How long a playing video's position may stand still before the player steps in (wall-clock ms). */
export const STALL_MS = 3000;
/** How often the position is looked at while playing. */
export const WATCH_EVERY_MS = 1000;

export type Recovery = "nudge" | "reload";

/** The part of a video element the watch reads. */
export interface WatchedVideo {
  readonly paused: boolean;
  readonly ended: boolean;
  readonly currentTime: number;
  readonly duration: number;
  readonly playbackRate: number;
  readonly error: unknown;
}

/** True while the element means to move its position forward. */
export function shouldAdvance(video: WatchedVideo): boolean {
  if (video.paused || video.ended || video.error || !(video.playbackRate > 0)) return false;
  // At the very end some engines neither move nor report "ended" at once.
  return !(Number.isFinite(video.duration) && video.duration > 0 && video.currentTime >= video.duration - 0.05);
}

/** The frame duration assumed until the player knows the clip's. */
export const DEFAULT_FRAME_MS = 33;

/**
 * The watch's state for one source: `look` is given the video, the wall clock and the clip's frame
 * duration at each look and says what to do. A stand-still first gets a seek to where the video stands;
 * one that outlasts that seek gets a reload; then the two take turns until the video plays on.
 *
 * Once the watch has stepped in, only playback counts: the position must pass where the video stood by
 * more than a frame. A seek to where the clip stands moves the reported position by a hair, and a
 * reload reads 0 until the clip is back at its place; neither is the clip playing on.
 */
export class StallWatch {
  private lastTime = Number.NaN;
  private since = 0;
  private tries = 0;
  private stoodAt = Number.NaN;

  /** Where the video stood when the watch stepped in (seconds); NaN while it has not. */
  get standsAt(): number {
    return this.stoodAt;
  }

  look(video: WatchedVideo, now: number, frameMs = DEFAULT_FRAME_MS): Recovery | null {
    const time = video.currentTime;
    if (!shouldAdvance(video)) {
      this.reset();
      this.lastTime = time;
      this.since = now;
      return null;
    }
    // Before it steps in, a move of more than a frame either way (a seek counts) restarts the wait.
    const frame = frameMs / 1000;
    const moved = this.tries > 0 ? time > this.stoodAt + frame : !(Math.abs(time - this.lastTime) <= frame);
    if (moved) {
      this.reset();
      this.lastTime = time;
      this.since = now;
      return null;
    }
    if (now - this.since < STALL_MS) return null;
    if (this.tries === 0) this.stoodAt = time;
    this.since = now;
    this.tries += 1;
    return this.tries % 2 === 1 ? "nudge" : "reload";
  }

  /** The wait starts again from `now` (a reload under way is not a stand-still of its own). */
  wait(now: number): void {
    this.since = now;
  }

  /** Someone else moved the video or stopped it: a stand-still from here starts with a seek again. */
  reset(): void {
    this.tries = 0;
    this.stoodAt = Number.NaN;
  }
}

const MEDIA_ERR_NETWORK = 2;

/**
 * Watches the video at `videoRef` while it shows `src` (whose frames last `frameMs`) and recovers a
 * stand-still: seeks and reloads go back to where the video stood when the watch stepped in. A seek
 * elsewhere (the user's, a jump, a loop) or a pause ends that. `onRecover` hears of each recovery.
 * `recoverError` is for the element's error: a network error of a clip that had loaded (its answer
 * closed under it, say, while it was paused) loads it again at the same place, once until it plays on;
 * it says whether it did.
 */
export function usePlaybackWatch(
  videoRef: RefObject<HTMLVideoElement | null>,
  src: string | null,
  frameMs = DEFAULT_FRAME_MS,
  onRecover?: (how: Recovery, atS: number) => void,
) {
  const report = useRef(onRecover);
  report.current = onRecover;
  const frame = useRef(frameMs);
  frame.current = frameMs;
  // A reload under way: where to resume, and whether to play on.
  const resume = useRef<{ atS: number; play: boolean } | null>(null);
  // Where the last error was recovered; cleared once the video has played on half a second past it.
  const errorRetriedAt = useRef<number | null>(null);
  // Seeks of the watch's own whose "seeking" is still to come: any other seek is someone else's.
  const ownSeeks = useRef(0);

  const reload = (video: HTMLVideoElement, atS: number, play: boolean) => {
    resume.current = { atS, play };
    video.load();
  };

  useEffect(() => {
    const video = videoRef.current;
    resume.current = null;
    errorRetriedAt.current = null;
    if (!video || !src) return;
    const watch = new StallWatch();
    ownSeeks.current = 0;
    const seekOwn = (atS: number) => {
      ownSeeks.current += 1;
      video.currentTime = atS;
    };
    const onLoaded = () => {
      const at = resume.current;
      if (!at) return;
      resume.current = null;
      if (at.atS > 0) seekOwn(at.atS);
      if (at.play) video.play().catch(() => {});
    };
    const onTime = () => {
      const at = errorRetriedAt.current;
      if (at !== null && !video.seeking && video.currentTime > at + 0.5) errorRetriedAt.current = null;
    };
    const onSeeking = () => {
      if (ownSeeks.current > 0) ownSeeks.current -= 1;
      else watch.reset();
    };
    const look = () => {
      const now = performance.now();
      if (resume.current) {
        watch.wait(now);
        return;
      }
      const how = watch.look(video, now, frame.current);
      // A seek of its own that never said "seeking" (none is made before the clip has loaded) is forgotten.
      if (Number.isNaN(watch.standsAt)) ownSeeks.current = 0;
      if (!how) return;
      const atS = watch.standsAt;
      report.current?.(how, atS);
      if (how === "nudge") seekOwn(atS);
      else reload(video, atS, true);
    };
    video.addEventListener("loadedmetadata", onLoaded);
    video.addEventListener("timeupdate", onTime);
    video.addEventListener("seeking", onSeeking);
    const timer = setInterval(look, WATCH_EVERY_MS);
    return () => {
      clearInterval(timer);
      video.removeEventListener("loadedmetadata", onLoaded);
      video.removeEventListener("timeupdate", onTime);
      video.removeEventListener("seeking", onSeeking);
    };
  }, [videoRef, src]);

  return {
    /** A reload the watch started is under way (its pause is not the user's). */
    reloading: () => resume.current !== null,
    recoverError: (): boolean => {
      const video = videoRef.current;
      if (!video || errorRetriedAt.current !== null || video.error?.code !== MEDIA_ERR_NETWORK || !(video.duration > 0)) return false;
      // During a reload the position reads 0: the place is the one that reload resumes at.
      const atS = resume.current?.atS ?? video.currentTime;
      errorRetriedAt.current = atS;
      report.current?.("reload", atS);
      reload(video, atS, resume.current?.play ?? !video.paused);
      return true;
    },
  };
}
