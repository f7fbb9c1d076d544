// The review player's controls apart from its view: the clip's frame times (from its sample table, else
// a frame duration measured at the first play), holding a step button to seek in repeats, and the
// document's keys.
import {
  useCallback,
  useEffect,
  useMemo,
  useRef,
  useState,
  type MouseEvent as ReactMouseEvent,
  type PointerEvent as ReactPointerEvent,
  type RefObject,
} from "react";
import { blobReader, rangeReader } from "./clipReader";
import { clipFrameStepTargetMs, frameDurationFromTimes, frameStepTargetMs, typicalFrameMs } from "./frames";
import { readClipFrameTimes, type ClipFrames } from "./mp4FrameTimes";

export const KEY_SEEK_MS = 2000;
export const HOLD_DELAY_MS = 350;
export const HOLD_REPEAT_MS = 180;
export const HOLD_STEP_MS = 5000;
const DEFAULT_FRAME_STEP_MS = 33;
const MEASURE_WAIT_MS = 600;
// Presented frames looked at for the frame duration.
const FRAME_SAMPLES = 64;

type VideoRef = RefObject<HTMLVideoElement | null>;

/** Frame step from a decoded-frame count over an elapsed time; undefined keeps the default. */
export function frameStepFromRate(frames: number, elapsedMs: number): number | undefined {
  if (elapsedMs < 300 || frames < 1) return undefined;
  const rate = frames / (elapsedMs / 1000);
  if (rate < 8 || rate > 120) return undefined;
  return Math.min(120, Math.max(4, Math.round(1000 / rate)));
}

function decodedFrames(video: HTMLVideoElement): number | undefined {
  if (typeof video.getVideoPlaybackQuality === "function") return video.getVideoPlaybackQuality().totalVideoFrames;
  const legacy = (video as unknown as { webkitDecodedFrameCount?: unknown }).webkitDecodedFrameCount;
  return typeof legacy === "number" ? legacy : undefined;
}

/**
 * The frame times of the clip at `src` (whose bytes are `blob` for a blob address), read from its
 * sample table; undefined while unknown.
 */
export function useClipFrames(src: string | null, blob: Blob | null): ClipFrames | undefined {
  const [frames, setFrames] = useState<{ src: string; frames: ClipFrames } | undefined>(undefined);
  useEffect(() => {
    if (!src || (src.startsWith("blob:") && !blob)) return;
    const abort = new AbortController();
    readClipFrameTimes(blob ? blobReader(blob) : rangeReader(src, abort.signal)).then((read) => {
      if (!abort.signal.aborted && read) setFrames({ src, frames: read });
    });
    return () => abort.abort();
  }, [src, blob]);
  return frames && frames.src === src ? frames.frames : undefined;
}

/**
 * The clip's frame steps. Its frame times come from the clip's sample table; the player's presented
 * frames (from the first play on, `measure` from onPlay) tell the frame on show, and the frame duration
 * while the table is unknown. A loaded page may present only a few frames while it plays: frames
 * presented while paused (after a pause or a step) count too. Engines without compositing or without
 * requestVideoFrameCallback present none.
 */
export function useFrameStep(videoRef: VideoRef, src: string | null, blob: Blob | null) {
  const [measuredStep, setFrameStep] = useState(DEFAULT_FRAME_STEP_MS);
  const clipFrames = useClipFrames(src, blob);
  const clipStep = useMemo(() => clipFrames && typicalFrameMs(clipFrames), [clipFrames]);
  const frameStep = clipStep ?? measuredStep;
  const measured = useRef(false);
  const shown = useRef<number | undefined>(undefined);
  const measureTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => {
    setFrameStep(DEFAULT_FRAME_STEP_MS);
    measured.current = false;
    shown.current = undefined;
  }, [src]);
  useEffect(
    () => () => {
      if (measureTimer.current) clearTimeout(measureTimer.current);
    },
    [],
  );

  const measure = () => {
    const video = videoRef.current;
    if (!video || measured.current) return;
    measured.current = true;
    if (typeof video.requestVideoFrameCallback === "function") {
      const times: number[] = [];
      const onFrame = (_now: number, frame: VideoFrameCallbackMetadata) => {
        if (videoRef.current !== video) return;
        video.requestVideoFrameCallback(onFrame);
        // While seeking some engines report the sought time, not the frame's.
        if (video.seeking) return;
        shown.current = frame.mediaTime * 1000;
        if (times.length >= FRAME_SAMPLES) return;
        times.push(frame.mediaTime);
        const stepMs = frameDurationFromTimes(times);
        if (stepMs !== undefined) setFrameStep(stepMs);
      };
      video.requestVideoFrameCallback(onFrame);
      return;
    }
    const start = decodedFrames(video);
    if (start === undefined) return;
    const startedAt = performance.now();
    measureTimer.current = setTimeout(() => {
      const v = videoRef.current;
      if (!v || v.paused) return;
      const end = decodedFrames(v);
      if (end === undefined) return;
      const stepMs = frameStepFromRate(end - start, performance.now() - startedAt);
      if (stepMs !== undefined) setFrameStep(stepMs);
    }, MEASURE_WAIT_MS);
  };

  /** Where `count` frame steps from `currentMs` land. */
  const stepTargetMs = useCallback(
    (currentMs: number, count: number) =>
      clipFrames ? clipFrameStepTargetMs(clipFrames, currentMs, count, shown.current) : frameStepTargetMs(currentMs, frameStep, count, shown.current),
    [clipFrames, frameStep],
  );

  return { frameStep, measure, stepTargetMs };
}

type Step = (direction: 1 | -1, doubled: boolean) => void;
type SeekBy = (deltaMs: number) => void;

/** A step button: a short press steps one frame, a hold seeks 5 s and repeats while held. */
export function useStepHold(step: Step, seekBy: SeekBy) {
  const hold = useRef<{ delay: ReturnType<typeof setTimeout> | null; repeat: ReturnType<typeof setInterval> | null; active: boolean }>({
    delay: null,
    repeat: null,
    active: false,
  });
  const endHold = useCallback(() => {
    const h = hold.current;
    if (h.delay) clearTimeout(h.delay);
    if (h.repeat) clearInterval(h.repeat);
    h.delay = null;
    h.repeat = null;
    h.active = false;
  }, []);
  useEffect(() => endHold, [endHold]);

  return (direction: 1 | -1) => ({
    onPointerDown: (e: ReactPointerEvent<HTMLButtonElement>) => {
      if (e.button !== 0) return;
      endHold();
      hold.current.delay = setTimeout(() => {
        hold.current.delay = null;
        hold.current.active = true;
        seekBy(direction * HOLD_STEP_MS);
        hold.current.repeat = setInterval(() => seekBy(direction * HOLD_STEP_MS), HOLD_REPEAT_MS);
      }, HOLD_DELAY_MS);
    },
    onPointerUp: (e: ReactPointerEvent<HTMLButtonElement>) => {
      const wasShort = hold.current.delay !== null && !hold.current.active;
      endHold();
      if (wasShort) step(direction, e.shiftKey);
    },
    onPointerLeave: endHold,
    onPointerCancel: endHold,
    onBlur: endHold,
    // Keyboard activation (no pointer) steps once.
    onClick: (e: ReactMouseEvent<HTMLButtonElement>) => {
      if (e.detail === 0) step(direction, e.shiftKey);
    },
  });
}

function isEditable(el: Element | null, allowSlider: boolean): boolean {
  if (!el) return false;
  if (el instanceof HTMLTextAreaElement || el instanceof HTMLSelectElement) return true;
  if (el instanceof HTMLInputElement) return !(allowSlider && el.type === "range");
  // The volume slider the page draws counts as the slider input it stands for.
  if (el.getAttribute("role") === "slider") return !allowSlider;
  return (el as HTMLElement).isContentEditable === true;
}

function keyOf(event: KeyboardEvent): "back" | "forward" | "rewind" | "skip" | "escape" | null {
  if (event.code === "Comma" || event.key === "," || event.key === "<") return "back";
  if (event.code === "Period" || event.key === "." || event.key === ">") return "forward";
  if (event.key === "j" || event.key === "J") return "rewind";
  if (event.key === "l" || event.key === "L") return "skip";
  if (event.key === "Escape") return "escape";
  return null;
}

/**
 * The document's keys: , and . step a frame (Shift: two), J and L seek 2 s while playing, Escape ends a
 * loop; none of them while typing.
 */
export function usePlayerKeys(videoRef: VideoRef, step: Step, seekBy: SeekBy, looping: () => boolean, endLoop: () => void) {
  const keyState = useRef({ step, seekBy, looping, endLoop });
  keyState.current = { step, seekBy, looping, endLoop };
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const which = keyOf(event);
      if (!which || event.isComposing) return;
      const active = document.activeElement;
      if (which === "back" || which === "forward") {
        if (event.ctrlKey || event.altKey || event.metaKey || isEditable(active, true)) return;
        event.preventDefault();
        if (videoRef.current) keyState.current.step(which === "back" ? -1 : 1, event.shiftKey);
        return;
      }
      if (which === "rewind" || which === "skip") {
        const video = videoRef.current;
        if (event.ctrlKey || event.altKey || event.metaKey || isEditable(active, false)) return;
        if (!video || video.paused || video.getClientRects().length === 0) return;
        event.preventDefault();
        keyState.current.seekBy(which === "rewind" ? -KEY_SEEK_MS : KEY_SEEK_MS);
        return;
      }
      if (!keyState.current.looping() || event.ctrlKey || event.altKey || event.metaKey || event.shiftKey || isEditable(active, true)) return;
      keyState.current.endLoop();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [videoRef]);
}
