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

/**
 * The watch's state for one source: `look` is given the video and the wall clock at each look and says
 * what to do. A stand-still first gets a seek to where the video stands; one that outlasts that seek
 * gets a reload; then the two take turns until the position moves.
 */
export class StallWatch {
  private lastTime = Number.NaN;
  private since = 0;
  private tries = 0;

  look(video: WatchedVideo, now: number): Recovery | null {
    const advancing = shouldAdvance(video);
    if (!advancing || video.currentTime !== this.lastTime) {
      if (advancing && !Number.isNaN(this.lastTime)) this.tries = 0;
      this.lastTime = video.currentTime;
      this.since = now;
      return null;
    }
    if (now - this.since < STALL_MS) return null;
    this.since = now;
    this.tries += 1;
    return this.tries % 2 === 1 ? "nudge" : "reload";
  }
}

const MEDIA_ERR_NETWORK = 2;

/**
 * Watches the video at `videoRef` while it shows `src` and recovers a stand-still. `onRecover` hears of
 * each recovery. `recoverError` is for the element's error: a network error of a clip that had loaded
 * (its answer closed under it, say, while it was paused) loads it again at the same place, once until
 * it plays on; it says whether it did.
 */
export function usePlaybackWatch(videoRef: RefObject<HTMLVideoElement | null>, src: string | null, onRecover?: (how: Recovery, atS: number) => void) {
  const report = useRef(onRecover);
  report.current = onRecover;
  // A reload under way: where to resume, and whether to play on.
  const resume = useRef<{ atS: number; play: boolean } | null>(null);
  // Where the last error was recovered; cleared once the video has played on half a second past it.
  const errorRetriedAt = useRef<number | null>(null);

  const reload = (video: HTMLVideoElement, play: boolean) => {
    resume.current = { atS: video.currentTime, play };
    video.load();
  };

  useEffect(() => {
    const video = videoRef.current;
    resume.current = null;
    errorRetriedAt.current = null;
    if (!video || !src) return;
    const watch = new StallWatch();
    const onLoaded = () => {
      const at = resume.current;
      if (!at) return;
      resume.current = null;
      if (at.atS > 0) video.currentTime = at.atS;
      if (at.play) video.play().catch(() => {});
    };
    const onTime = () => {
      const at = errorRetriedAt.current;
      if (at !== null && !video.seeking && video.currentTime > at + 0.5) errorRetriedAt.current = null;
    };
    const look = () => {
      if (resume.current) return;
      const how = watch.look(video, performance.now());
      if (!how) return;
      report.current?.(how, video.currentTime);
      if (how === "nudge") video.currentTime = video.currentTime;
      else reload(video, true);
    };
    video.addEventListener("loadedmetadata", onLoaded);
    video.addEventListener("timeupdate", onTime);
    const timer = setInterval(look, WATCH_EVERY_MS);
    return () => {
      clearInterval(timer);
      video.removeEventListener("loadedmetadata", onLoaded);
      video.removeEventListener("timeupdate", onTime);
    };
  }, [videoRef, src]);

  return {
    /** A reload the watch started is under way (its pause is not the user's). */
    reloading: () => resume.current !== null,
    recoverError: (): boolean => {
      const video = videoRef.current;
      if (!video || errorRetriedAt.current !== null || video.error?.code !== MEDIA_ERR_NETWORK || !(video.duration > 0)) return false;
      errorRetriedAt.current = video.currentTime;
      report.current?.("reload", video.currentTime);
      reload(video, resume.current?.play ?? !video.paused);
      return true;
    },
  };
}
