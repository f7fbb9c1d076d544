// Notices a video that should be playing but whose position stands still, and gets it going again.
//
// WebKitGTK's media pipeline can stop for good while it plays: uncomposited, its video sink waits on the
// page's main thread to draw each frame, and on a loaded machine a frame that is never drawn leaves the
// pipeline (and its clock) waiting with no error, data buffered and the element still "playing". A seek
// flushes the pipeline and frees it; where that does not help, the element loads its source again (a
// fresh request with a range) and resumes at the same place.
import { useEffect, useMemo, useRef, type RefObject } from "react";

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
  return !(video.paused || video.ended || video.error || !(video.playbackRate > 0));
}

// Within this much of its end a clip may stand a moment before it says it has ended.
const END_S = 0.05;

function atItsEnd(video: WatchedVideo): boolean {
  return Number.isFinite(video.duration) && video.duration > 0 && video.currentTime >= video.duration - END_S;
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
 *
 * A clip standing within a moment of its end is taken to its end instead: the seek goes to the end, and
 * the reload puts it there without playing on (`ending`).
 */
export class StallWatch {
  private lastTime = Number.NaN;
  private since = 0;
  private tries = 0;
  private stoodAt = Number.NaN;
  private atEnd = false;

  /** Where the video stood when the watch stepped in (seconds; its end when it stood at its end); NaN while it has not. */
  get standsAt(): number {
    return this.stoodAt;
  }

  /** The watch stepped in at the clip's end: its seeks and reloads take the clip to its end. */
  get ending(): boolean {
    return this.atEnd;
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
    if (this.tries === 0) {
      this.atEnd = atItsEnd(video);
      this.stoodAt = this.atEnd ? video.duration : time;
    }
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
    this.atEnd = false;
  }
}

const MEDIA_ERR_NETWORK = 2;

type Resume = { atS: number; play: boolean };

/** Loads the clip again, to resume at `atS`, playing on or not. */
function reload(resume: RefObject<Resume | null>, video: HTMLVideoElement, atS: number, play: boolean) {
  resume.current = { atS, play };
  video.load();
}
// A "seeking" whose position lies this close to where the watch last sent the video is the watch's own.
const OWN_SEEK_S = 0.005;

/**
 * Watches the video at `videoRef` while it shows `src` (whose frames last `frameMs`) and recovers a
 * stand-still: seeks and reloads go back to where the video stood when the watch stepped in. A seek
 * elsewhere or a pause ends that: the player tells of its own seeks (`moved`), and a seek from elsewhere
 * shows in its "seeking". `onRecover` hears of each recovery, `onResume` of each reload that has put the
 * clip back, with whether it plays (an engine may refuse to play a clip with sound unasked).
 * `recoverError` is for the element's error: a network error of a clip that had loaded (its answer
 * closed under it, say, while it was paused) loads it again at the same place, once until it plays on;
 * it says whether it did.
 */
export function usePlaybackWatch(
  videoRef: RefObject<HTMLVideoElement | null>,
  src: string | null,
  frameMs = DEFAULT_FRAME_MS,
  onRecover?: (how: Recovery, atS: number) => void,
  onResume?: (playing: boolean) => void,
) {
  const report = useRef(onRecover);
  report.current = onRecover;
  const resumed = useRef(onResume);
  resumed.current = onResume;
  const frame = useRef(frameMs);
  frame.current = frameMs;
  const watch = useRef(new StallWatch());
  // A reload under way: where to resume, and whether to play on.
  const resume = useRef<Resume | null>(null);
  // Where the last error was recovered; cleared once the video has played on half a second past it.
  const errorRetriedAt = useRef<number | null>(null);
  // Where the watch's own last seek went, until its "seeking" is heard. WebKit fires one "seeking" for
  // two seeks in a row, so the position, not a count, tells whose seek it was.
  const ownSeekTo = useRef<number | null>(null);

  useEffect(() => {
    const video = videoRef.current;
    resume.current = null;
    errorRetriedAt.current = null;
    ownSeekTo.current = null;
    if (!video || !src) return;
    const current = (watch.current = new StallWatch());
    const seekOwn = (atS: number) => {
      ownSeekTo.current = atS;
      video.currentTime = atS;
    };
    const onLoaded = () => {
      const at = resume.current;
      if (!at) return;
      resume.current = null;
      if (at.atS > 0) seekOwn(at.atS);
      const settled = () => resumed.current?.(!video.paused);
      if (at.play) video.play().then(settled, settled);
      else settled();
    };
    const onTime = () => {
      const at = errorRetriedAt.current;
      if (at !== null && !video.seeking && video.currentTime > at + 0.5) errorRetriedAt.current = null;
    };
    const onSeeking = () => {
      const own = ownSeekTo.current;
      ownSeekTo.current = null;
      // WebKit reads the position as 0 during a seek to the clip's end while its engine stands (rate 0):
      // the watch's seek to the end is its own whatever the position reads.
      if (own !== null && current.ending) return;
      if (own === null || !(Math.abs(video.currentTime - own) <= OWN_SEEK_S)) current.reset();
    };
    const look = () => {
      const now = performance.now();
      if (resume.current) {
        current.wait(now);
        return;
      }
      const how = current.look(video, now, frame.current);
      if (!how) return;
      const atS = current.standsAt;
      report.current?.(how, atS);
      if (how === "nudge") seekOwn(atS);
      else reload(resume, video, atS, !current.ending);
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

  return useMemo(
    () => ({
      /** A reload the watch started is under way: the element stands paused at 0 until it is back. */
      reloading: () => resume.current !== null,
      /** Whether the video plays, or, during a reload, will play on once it is back. */
      playing: (): boolean => (resume.current ? resume.current.play : videoRef.current?.paused === false),
      /** The user's play or pause: a reload under way resumes so. Says whether one was under way. */
      resumeAs: (play: boolean): boolean => {
        if (!resume.current) return false;
        resume.current.play = play;
        return true;
      },
      /** Where the clip stands (seconds): during a reload, where it comes back, as the element reads 0 until then. */
      position: (): number => resume.current?.atS ?? videoRef.current?.currentTime ?? 0,
      /**
       * The player moves the video to `atS` (a seek the user asked for, a jump, a loop): the watch's turn
       * ends there. Says whether a reload under way takes it there, in which case the element, loading
       * again, is left alone.
       */
      moved: (atS: number): boolean => {
        watch.current.reset();
        watch.current.wait(performance.now());
        ownSeekTo.current = null;
        if (!resume.current) return false;
        resume.current.atS = atS;
        return true;
      },
      recoverError: (): boolean => {
        const video = videoRef.current;
        if (!video || errorRetriedAt.current !== null || video.error?.code !== MEDIA_ERR_NETWORK || !(video.duration > 0)) return false;
        // During a reload the position reads 0: the place is the one that reload resumes at.
        const atS = resume.current?.atS ?? video.currentTime;
        errorRetriedAt.current = atS;
        report.current?.("reload", atS);
        reload(resume, video, atS, resume.current?.play ?? !video.paused);
        return true;
      },
    }),
    [videoRef],
  );
}
