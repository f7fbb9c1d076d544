// A review player for one recorded run: frame steps by the clip's own frame duration, keyboard seeks, analysed events on
// its own timeline, replay points from the coach's replies and evidence loops at slow speeds.
import { useCallback, useEffect, useMemo, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { getAnalysisEvidenceSegments, getAnalysisVideoBlob } from "../../services/api";
import type { AnalysisView } from "./analysisView";
import { useT } from "../../services/i18n";
import { getManagedVideoUrl, isDesktopRuntime } from "../../platform/bridge";
import { Button, Empty, Loading, Notice } from "../../kit/index";
import { frameDurationFromTimes, frameStepTargetMs } from "./frames";
import {
  deriveLoopSegments,
  deriveMarkers,
  deriveReplayPoints,
  formatBarTime,
  formatChipMs,
  formatChipRange,
  type LoopSegment,
} from "./marks";

export interface JumpTarget {
  seq: number;
  ms: number;
}

export interface AnalysisVideoPlayerProps {
  analysisId: number;
  coachMessages?: readonly string[];
  currentMs: number;
  jumpTarget: JumpTarget | null;
  onCurrentMsChange: (ms: number) => void;
  presentation: Pick<AnalysisView, "video" | "family" | "timeline">;
}

const NO_MESSAGES: readonly string[] = [];
export const SPEEDS = [0.25, 0.5, 1] as const;
export const JUMP_LEAD_MS = 2000;
export const KEY_SEEK_MS = 2000;
export const HOLD_DELAY_MS = 350;
export const HOLD_REPEAT_MS = 180;
export const HOLD_STEP_MS = 5000;
const DEFAULT_FRAME_STEP_MS = 33;
const FOLLOW_TOLERANCE_MS = 250;
const ARRIVE_MS = 900;
const MEASURE_WAIT_MS = 600;
// Presented frames looked at for the frame duration: the shortest gap among them is one frame.
const FRAME_SAMPLES = 64;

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

// The bar's glyphs (⏮ ▶ ⏸ ⏭ 🔇 🔉 🔊 ⛶) drawn as shapes: not every system font has them.
const GLYPHS: Record<string, string[]> = {
  stepBack: ["M4 3v10", "M13 3 6 8l7 5z"],
  play: ["M5 3l9 5-9 5z"],
  pause: ["M5 3v10", "M11 3v10"],
  stepForward: ["M12 3v10", "M3 3l7 5-7 5z"],
  muted: ["M2 6h3l4-3v10l-4-3H2z", "M11 6l4 4", "M15 6l-4 4"],
  low: ["M2 6h3l4-3v10l-4-3H2z", "M11.5 6.5a2.5 2.5 0 0 1 0 3"],
  high: ["M2 6h3l4-3v10l-4-3H2z", "M11.5 6.5a2.5 2.5 0 0 1 0 3", "M13 4.5a5 5 0 0 1 0 7"],
  fullscreen: ["M2 6V2h4", "M10 2h4v4", "M14 10v4h-4", "M6 14H2v-4"],
};

function Glyph({ name }: { name: keyof typeof GLYPHS }) {
  const filled = name === "play" || name === "stepBack" || name === "stepForward";
  return (
    <svg viewBox="0 0 16 16" width={14} height={14} aria-hidden="true" focusable="false" className="mzv-glyph" data-glyph={name}>
      {GLYPHS[name].map((d, i) => (
        <path key={d} d={d} fill={filled && i === GLYPHS[name].length - 1 ? "currentColor" : "none"} stroke="currentColor" strokeWidth={1.6} strokeLinejoin="round" strokeLinecap="round" />
      ))}
    </svg>
  );
}

function isEditable(el: Element | null, allowSlider: boolean): boolean {
  if (!el) return false;
  if (el instanceof HTMLTextAreaElement || el instanceof HTMLSelectElement) return true;
  if (el instanceof HTMLInputElement) return !(allowSlider && el.type === "range");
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

export function AnalysisVideoPlayer({ analysisId, coachMessages = NO_MESSAGES, currentMs, jumpTarget, onCurrentMsChange, presentation }: AnalysisVideoPlayerProps) {
  const t = useT();
  const kind = presentation.video.kind;
  const videoRef = useRef<HTMLVideoElement | null>(null);
  const objectUrl = useRef<string | null>(null);
  const [src, setSrc] = useState<string | null>(null);
  const [loading, setLoading] = useState(kind === "seekable");
  const [failed, setFailed] = useState(false);
  const [reload, setReload] = useState(0);
  const [durationMs, setDurationMs] = useState(0);
  const [playing, setPlaying] = useState(false);
  const [aspect, setAspect] = useState<number | null>(null);
  const [rate, setRate] = useState(1);
  const [volume, setVolume] = useState(1);
  const [muted, setMuted] = useState(false);
  const lastVolume = useRef(1);
  const [frameStep, setFrameStep] = useState(DEFAULT_FRAME_STEP_MS);
  const measured = useRef(false);
  const [evidence, setEvidence] = useState<unknown>(null);
  const [activeLoop, setActiveLoop] = useState<LoopSegment | null>(null);
  const loopRef = useRef<LoopSegment | null>(null);
  loopRef.current = activeLoop;
  const hold = useRef<{ delay: ReturnType<typeof setTimeout> | null; repeat: ReturnType<typeof setInterval> | null; active: boolean }>({ delay: null, repeat: null, active: false });
  const arriveTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const [arrive, setArrive] = useState(false);
  const [cursorGen, setCursorGen] = useState(0);
  // Positions this player reported lately: the pane hands each back, and a render that lags behind a
  // later jump (a time update's, drawn after a marker was pressed) must not seek back to it.
  const reported = useRef<number[]>([]);
  const onChange = useRef(onCurrentMsChange);
  onChange.current = onCurrentMsChange;
  const report = useRef((ms: number) => {
    const recent = reported.current;
    recent.push(ms);
    if (recent.length > 32) recent.shift();
    onChange.current(ms);
  });

  // ---- source ----
  const releaseObjectUrl = () => {
    if (objectUrl.current) URL.revokeObjectURL(objectUrl.current);
    objectUrl.current = null;
  };
  useEffect(() => {
    if (kind === "native-only") return;
    setLoading(true);
    setFailed(false);
    setAspect(null);
    if (kind === "unavailable") {
      releaseObjectUrl();
      setSrc(null);
      setLoading(false);
      return;
    }
    releaseObjectUrl();
    let live = true;
    (async () => {
      try {
        let url: string;
        if (isDesktopRuntime()) {
          const managed = await getManagedVideoUrl(analysisId);
          if (!managed) throw new Error("no managed video address");
          url = managed;
        } else {
          const blob = await getAnalysisVideoBlob(analysisId);
          url = URL.createObjectURL(blob);
          if (!live) {
            URL.revokeObjectURL(url);
            return;
          }
          objectUrl.current = url;
        }
        if (!live) return;
        setSrc(url);
        setLoading(false);
      } catch {
        if (!live) return;
        setSrc(null);
        setFailed(true);
        setLoading(false);
      }
    })();
    return () => {
      live = false;
    };
  }, [analysisId, kind, reload]);
  useEffect(() => () => releaseObjectUrl(), []);
  useEffect(() => {
    setFrameStep(DEFAULT_FRAME_STEP_MS);
    measured.current = false;
    setDurationMs(0);
    setPlaying(false);
  }, [src]);

  // ---- evidence segments ----
  useEffect(() => {
    setActiveLoop(null);
    setEvidence(null);
    const abort = new AbortController();
    getAnalysisEvidenceSegments(analysisId, { signal: abort.signal })
      .then((answer) => !abort.signal.aborted && setEvidence(answer))
      .catch(() => !abort.signal.aborted && setEvidence({ segments: [] }));
    return () => abort.abort();
  }, [analysisId]);

  // ---- marks ----
  const L = Math.max(1, durationMs);
  const bound = durationMs > 0 ? durationMs : undefined;
  const markers = useMemo(() => deriveMarkers(presentation.timeline), [presentation.timeline]);
  const replayPoints = useMemo(() => deriveReplayPoints(coachMessages, bound), [coachMessages, bound]);
  const loops = useMemo(() => deriveLoopSegments(evidence ?? { segments: [] }, markers, bound), [evidence, markers, bound]);

  // ---- moving the video ----
  const upperBound = useCallback((preferVideo: boolean): number => {
    const video = videoRef.current;
    if (preferVideo && video && Number.isFinite(video.duration) && video.duration > 0) return video.duration * 1000;
    return durationMs > 0 ? durationMs : Number.POSITIVE_INFINITY;
  }, [durationMs]);

  const seek = useCallback((targetMs: number) => {
    const video = videoRef.current;
    if (!video) return;
    const ms = Math.min(Math.max(0, targetMs), upperBound(true));
    report.current(ms);
    video.currentTime = ms / 1000;
  }, [upperBound]);

  const seekBy = useCallback((deltaMs: number) => {
    const video = videoRef.current;
    if (video) seek(video.currentTime * 1000 + deltaMs);
  }, [seek]);

  const runArrive = useCallback(() => {
    setArrive(true);
    setCursorGen((g) => g + 1);
    if (arriveTimer.current) clearTimeout(arriveTimer.current);
    arriveTimer.current = setTimeout(() => setArrive(false), ARRIVE_MS);
  }, []);

  const jump = useCallback((targetMs: number, then: "play" | "pause") => {
    const video = videoRef.current;
    if (!video) return;
    const ms = Math.min(Math.max(0, targetMs), upperBound(false));
    video.currentTime = ms / 1000;
    report.current(ms);
    if (then === "play") video.play().catch(() => {});
    else video.pause();
    runArrive();
  }, [upperBound, runArrive]);

  const step = useCallback((direction: 1 | -1, doubled: boolean) => {
    const video = videoRef.current;
    if (video) seek(frameStepTargetMs(video.currentTime * 1000, frameStep, direction * (doubled ? 2 : 1)));
  }, [seek, frameStep]);

  // Follows the pane's copy of the position when it moved elsewhere.
  useEffect(() => {
    const video = videoRef.current;
    if (!video || !(currentMs > 0) || reported.current.includes(currentMs)) return;
    if (Math.abs(video.currentTime * 1000 - currentMs) >= FOLLOW_TOLERANCE_MS) video.currentTime = currentMs / 1000;
  }, [currentMs, src]);

  // A jump asked for by the pane, made once per target and source as soon as the length is known.
  const jumped = useRef<string | null>(null);
  useEffect(() => {
    const video = videoRef.current;
    if (!jumpTarget || !video || !src) return;
    const key = `${jumpTarget.seq}|${src}`;
    if (jumped.current === key) return;
    const known = Number.isFinite(video.duration) && video.duration > 0 ? video.duration * 1000 : durationMs > 0 ? durationMs : 0;
    if (!(known > 0)) return;
    jumped.current = key;
    const ms = Math.min(Math.max(0, jumpTarget.ms - JUMP_LEAD_MS), known);
    video.currentTime = ms / 1000;
    report.current(ms);
    if (video.paused) video.play().catch(() => {});
    runArrive();
  }, [jumpTarget, src, durationMs, runArrive]);

  // ---- rate and volume ----
  useEffect(() => {
    const video = videoRef.current;
    if (!video) return;
    video.playbackRate = rate;
    video.volume = volume;
    video.muted = muted;
  }, [rate, volume, muted, src]);

  // ---- frame duration, measured once per source at the first play ----
  const measureTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const measureFrameStep = () => {
    const video = videoRef.current;
    if (!video || measured.current) return;
    measured.current = true;
    if (typeof video.requestVideoFrameCallback === "function") {
      // The media times of presented frames: the shortest gap so far is the best reading, and only
      // shrinks towards the clip's frame as frames follow each other.
      const times: number[] = [];
      const onFrame = (_now: number, frame: VideoFrameCallbackMetadata) => {
        if (videoRef.current !== video) return;
        // Only frames of playback: after a seek some engines report the sought time, not the frame's.
        if (video.paused || video.seeking) {
          video.requestVideoFrameCallback(onFrame);
          return;
        }
        times.push(frame.mediaTime);
        const stepMs = frameDurationFromTimes(times);
        if (stepMs !== undefined) setFrameStep(stepMs);
        if (times.length < FRAME_SAMPLES) video.requestVideoFrameCallback(onFrame);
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

  // ---- holding a step button ----
  const endHold = useCallback(() => {
    const h = hold.current;
    if (h.delay) clearTimeout(h.delay);
    if (h.repeat) clearInterval(h.repeat);
    h.delay = null;
    h.repeat = null;
    h.active = false;
  }, []);
  useEffect(
    () => () => {
      endHold();
      if (arriveTimer.current) clearTimeout(arriveTimer.current);
      if (measureTimer.current) clearTimeout(measureTimer.current);
    },
    [endHold],
  );
  const holdHandlers = (direction: 1 | -1) => ({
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
    onClick: (e: React.MouseEvent<HTMLButtonElement>) => {
      if (e.detail === 0) step(direction, e.shiftKey);
    },
  });

  // ---- keyboard ----
  const keyState = useRef({ step, seekBy });
  keyState.current = { step, seekBy };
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
      if (!loopRef.current || event.ctrlKey || event.altKey || event.metaKey || event.shiftKey || isEditable(active, true)) return;
      setActiveLoop(null);
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, []);

  // ---- loops ----
  const toggleLoop = (loop: LoopSegment) => {
    if (activeLoop && activeLoop.id === loop.id) {
      setActiveLoop(null);
      return;
    }
    setActiveLoop(loop);
    const video = videoRef.current;
    if (!video) return;
    video.currentTime = loop.startMs / 1000;
    report.current(loop.startMs);
    if (video.paused) video.play().catch(() => {});
  };

  // ---- what is shown ----
  if (kind === "native-only") {
    return <Empty className="mzv-state" title={t("analysis.video.noEvidenceTitle")}><p>{t("analysis.video.noEvidenceBody")}</p></Empty>;
  }
  const unavailableNotice = (
    <Notice className="mzv-state" tone="warning" title={t("analysis.video.unavailableTitle")}>
      <p>{t("analysis.video.unavailableBody")}</p>
      <Button variant="secondary" onClick={() => setReload((n) => n + 1)}>{t("analysis.video.retryEvidence")}</Button>
    </Notice>
  );
  if (kind === "unavailable") {
    if (presentation.family.status === "supported") return unavailableNotice;
    return <Empty className="mzv-state" title={t("analysis.video.inputOnlyTitle")}><p>{t("analysis.video.inputOnlyBody")}</p></Empty>;
  }
  if (loading) return <Loading className="mzv-state">{t("analysis.video.loading")}</Loading>;
  if (failed || !src) return unavailableNotice;

  const share = (ms: number) => `${(Math.min(Math.max(ms, 0), L) / L) * 100}%`;
  const effectiveVolume = muted ? 0 : Math.round(volume * 100);
  const seekHint = t("analysis.video.seekShortcutHint", { seconds: KEY_SEEK_MS / 1000 });
  const volumeIcon = effectiveVolume === 0 ? "muted" : effectiveVolume < 50 ? "low" : "high";
  const position = Math.min(Math.max(currentMs, 0), L);

  return (
    <div className="mzv-player">
      <div className="mzv-stage" aria-label={t("analysis.video.playerAria")} role="group" style={{ aspectRatio: aspect ? String(aspect) : "16 / 9" }}>
        <video
          ref={videoRef}
          className="mzv-video"
          src={src}
          preload="metadata"
          playsInline
          onLoadedMetadata={(e) => {
            const v = e.currentTarget;
            if (v.videoWidth > 0 && v.videoHeight > 0) setAspect(v.videoWidth / v.videoHeight);
          }}
          onDurationChange={(e) => {
            const d = e.currentTarget.duration;
            setDurationMs(Number.isFinite(d) ? Math.round(d * 1000) : 0);
          }}
          onError={() => {
            setSrc(null);
            setFailed(true);
          }}
          onTimeUpdate={(e) => {
            const v = e.currentTarget;
            const loop = loopRef.current;
            if (loop && v.currentTime * 1000 >= loop.endMs) {
              v.currentTime = loop.startMs / 1000;
              report.current(loop.startMs);
              return;
            }
            report.current(v.currentTime * 1000);
          }}
          onPlay={() => {
            setPlaying(true);
            measureFrameStep();
          }}
          onPause={() => {
            setPlaying(false);
            setActiveLoop(null);
          }}
        />
      </div>
      <div className="mzv-bar" data-frame-ms={frameStep}>
        <button type="button" className="mzv-bar__button" data-step="back" aria-label={t("analysis.video.stepBackAria")} title={t("analysis.video.stepBackTitle")} {...holdHandlers(-1)}><Glyph name="stepBack" /></button>
        <button
          type="button"
          className="mzv-bar__button"
          aria-label={t(playing ? "analysis.video.pause" : "analysis.video.play")}
          onClick={() => {
            const v = videoRef.current;
            if (!v) return;
            if (v.paused) v.play().catch(() => {});
            else v.pause();
          }}
        >
          <Glyph name={playing ? "pause" : "play"} />
        </button>
        <button type="button" className="mzv-bar__button" data-step="forward" aria-label={t("analysis.video.stepForwardAria")} title={t("analysis.video.stepForwardTitle")} {...holdHandlers(1)}><Glyph name="stepForward" /></button>
        <span className="mzv-bar__time" data-testid="mzv-time">{formatBarTime(position)} / {formatBarTime(L)}</span>
        <span className="mzv-bar__hint" title={seekHint}>{seekHint}</span>
        <span className="mzv-bar__spacer" />
        <button
          type="button"
          className="mzv-bar__button mzv-bar__speed"
          data-state={rate !== 1 ? "active" : undefined}
          aria-label={t("analysis.video.speedAria", { speed: rate })}
          title={t("analysis.video.speedTitle")}
          onClick={() => setRate((r) => SPEEDS[(SPEEDS.indexOf(r as (typeof SPEEDS)[number]) + 1) % SPEEDS.length])}
        >
          {rate}×
        </button>
        <div className="mzv-volume">
          <button
            type="button"
            className="mzv-bar__button"
            aria-label={t(muted ? "analysis.video.unmute" : "analysis.video.mute")}
            title={t(muted ? "analysis.video.unmute" : "analysis.video.mute")}
            onClick={() => {
              if (muted || volume === 0) {
                setVolume(lastVolume.current);
                setMuted(false);
              } else {
                lastVolume.current = volume;
                setMuted(true);
              }
            }}
          >
            <Glyph name={volumeIcon} />
          </button>
          <div className="mzv-volume__popover">
            <input
              type="range"
              min={0}
              max={100}
              step={1}
              value={effectiveVolume}
              aria-label={t("analysis.video.volumeAria")}
              className="mzv-volume__slider"
              onChange={(e) => {
                const value = Number(e.currentTarget.value) / 100;
                setVolume(value);
                if (value > 0) {
                  lastVolume.current = value;
                  setMuted(false);
                } else setMuted(true);
              }}
            />
            <span className="mzv-volume__value">{effectiveVolume}%</span>
          </div>
        </div>
        <button
          type="button"
          className="mzv-bar__button"
          aria-label={t("analysis.video.fullscreen")}
          title={t("analysis.video.fullscreen")}
          onClick={() => {
            if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
            else videoRef.current?.requestFullscreen?.().catch(() => {});
          }}
        >
          <Glyph name="fullscreen" />
        </button>
      </div>
      <div className="mzv-timeline" aria-label={t("analysis.video.timelineAria")} role="group">
        <div className="mzv-timeline__inner">
          <div className="mzv-timeline__track" />
          <div className="mzv-timeline__progress" style={{ width: share(position) }} />
          {activeLoop && (
            <div
              className="mzv-timeline__loop"
              style={{ left: share(activeLoop.startMs), width: `max(${share(activeLoop.endMs - activeLoop.startMs)}, 2%)` }}
              title={`${formatBarTime(activeLoop.startMs)} – ${formatBarTime(activeLoop.endMs)}`}
            />
          )}
          {markers.map((m, i) => (
            <span key={`${m.timeMs}-${i}`} className="mzv-marker" data-type={m.type} style={{ left: share(m.timeMs) }} aria-hidden="true" />
          ))}
          <span key={cursorGen} className="mzv-timeline__cursor" data-arrive={arrive ? "true" : undefined} style={{ left: share(position) }} />
          <input
            type="range"
            className="mzv-timeline__slider"
            min={0}
            max={L}
            step={10}
            value={Math.round(position / 10) * 10}
            aria-label={t("analysis.video.timelineAria")}
            onChange={(e) => {
              setActiveLoop(null);
              seek(Number(e.currentTarget.value));
            }}
          />
          {markers.map((m, i) => (
            <button
              key={`hit-${m.timeMs}-${i}`}
              type="button"
              className="mzv-marker__hit"
              data-type={m.type}
              data-time-ms={m.timeMs}
              style={{ left: share(m.timeMs) }}
              title={`${formatBarTime(m.timeMs)} ${m.label}`}
              aria-label={`${formatBarTime(m.timeMs)} ${m.label}`}
              onClick={() => jump(m.timeMs, "pause")}
            />
          ))}
        </div>
        <div className="mzv-timeline__ends">
          <span>{formatBarTime(0)}</span>
          <span>{formatBarTime(L)}</span>
        </div>
      </div>
      {replayPoints.length > 0 ? (
        <div className="mzv-signals" role="group" aria-label={t("analysis.video.replaySectionAria")}>
          {replayPoints.map((p) => (
            <button
              key={p.id}
              type="button"
              className="mzv-chip"
              aria-label={t("analysis.video.replayAria", { time: formatChipMs(p.timeMs), label: p.label })}
              title={t("analysis.video.replayTitle", { seconds: JUMP_LEAD_MS / 1000 })}
              onClick={() => {
                setActiveLoop(null);
                jump(Math.max(0, p.timeMs - JUMP_LEAD_MS), "play");
              }}
            >
              <span className="mzv-chip__time">{formatChipMs(p.timeMs)}</span> {p.label}
            </button>
          ))}
        </div>
      ) : loops.length > 0 ? (
        <div className="mzv-signals" role="group" aria-label={t("analysis.video.loopSectionAria")}>
          {loops.map((loop) => {
            const range = formatChipRange(loop.startMs, loop.endMs);
            return (
              <button
                key={loop.id}
                type="button"
                className="mzv-chip"
                aria-pressed={activeLoop?.id === loop.id}
                aria-label={t("analysis.video.loopAria", { range, label: loop.label })}
                title={t("analysis.video.loopTitle")}
                onClick={() => toggleLoop(loop)}
              >
                <span className="mzv-chip__time">{range}</span> {loop.label}
              </button>
            );
          })}
          {activeLoop && (
            <div className="mzv-speed-dock" role="group" aria-label={t("analysis.video.speedDockAria")}>
              {SPEEDS.map((s) => (
                <button
                  key={s}
                  type="button"
                  className="mzv-chip"
                  aria-pressed={rate === s}
                  aria-label={t("analysis.video.speedStepAria", { step: s })}
                  title={t("analysis.video.speedStepTitle", { step: s })}
                  onClick={() => setRate(s)}
                >
                  {s}×
                </button>
              ))}
            </div>
          )}
        </div>
      ) : null}
    </div>
  );
}
