// A review player for one recorded run: frame steps by the clip's own frame duration, keyboard seeks, analysed events on
// its own timeline, replay points from the coach's replies and evidence loops at slow speeds.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { getAnalysisEvidenceSegments } from "../../services/api";
import type { AnalysisView } from "./analysisView";
import type { EvidenceSegments } from "../../services/responses";
import { useT } from "../../services/i18n";
import { Button, Empty, Loading, Notice } from "../../kit/index";
import { Glyph } from "./Glyph";
import { KEY_SEEK_MS, useFrameStep, usePlayerKeys, useStepHold } from "./usePlayerControls";
import { useVideoSource } from "./useVideoSource";
import { usePlaybackWatch } from "./playbackWatch";
import { VolumeControl } from "./VolumeControl";
import { deriveLoopSegments, deriveMarkers, deriveReplayPoints, formatBarTime, formatChipMs, formatChipRange, type LoopSegment } from "./marks";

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
const FOLLOW_TOLERANCE_MS = 250;
const ARRIVE_MS = 900;

export function AnalysisVideoPlayer({ analysisId, coachMessages = NO_MESSAGES, currentMs, jumpTarget, onCurrentMsChange, presentation }: AnalysisVideoPlayerProps) {
  const t = useT();
  const kind = presentation.video.kind;
  const videoRef = useRef<HTMLVideoElement | null>(null);
  const [durationMs, setDurationMs] = useState(0);
  const [playing, setPlaying] = useState(false);
  const [rate, setRate] = useState(1);
  const [volume, setVolume] = useState(1);
  const [muted, setMuted] = useState(false);
  const lastVolume = useRef(1);
  const [evidence, setEvidence] = useState<EvidenceSegments | null>(null);
  const [activeLoop, setActiveLoop] = useState<LoopSegment | null>(null);
  const loopRef = useRef<LoopSegment | null>(null);
  loopRef.current = activeLoop;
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
  const { src, blob, loading, failed, aspect, setAspect, fail, retry } = useVideoSource(analysisId, kind);
  const { frameStep, measure: measureFrameStep, stepTargetMs } = useFrameStep(videoRef, src, blob);
  useEffect(() => {
    setDurationMs(0);
    setPlaying(false);
  }, [src]);
  // A reload of the watch's puts the clip back playing, or paused where the engine refused to play it unasked.
  const watch = usePlaybackWatch(videoRef, src, frameStep, undefined, (playsOn) => {
    setPlaying(playsOn);
    if (!playsOn) setActiveLoop(null);
  });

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
  // Every move the player makes is told to the watch first: it is kept, and ends any recovery of the watch's.
  // During a reload of the watch's the clip comes back there; the element, loading, is left alone.
  const moveTo = useCallback(
    (video: HTMLVideoElement, seconds: number) => {
      if (!watch.moved(seconds)) video.currentTime = seconds;
    },
    [watch],
  );

  // Play or pause as the user asked. During a reload of the watch's the element stands paused and hears
  // nothing of it: the reload resumes as asked, and the controls show it at once.
  const playOrPause = useCallback(
    (video: HTMLVideoElement, play: boolean) => {
      if (watch.resumeAs(play)) {
        setPlaying(play);
        if (!play) setActiveLoop(null);
      }
      if (play) video.play().catch(() => {});
      else video.pause();
    },
    [watch],
  );

  const upperBound = useCallback(
    (preferVideo: boolean): number => {
      const video = videoRef.current;
      if (preferVideo && video && Number.isFinite(video.duration) && video.duration > 0) return video.duration * 1000;
      return durationMs > 0 ? durationMs : Number.POSITIVE_INFINITY;
    },
    [durationMs],
  );

  const seek = useCallback(
    (targetMs: number) => {
      const video = videoRef.current;
      if (!video) return;
      const ms = Math.min(Math.max(0, targetMs), upperBound(true));
      report.current(ms);
      moveTo(video, ms / 1000);
    },
    [upperBound, moveTo],
  );

  // Seeks and steps go from where the clip stands: during a reload of the watch's the element reads 0.
  const seekBy = useCallback((deltaMs: number) => seek(watch.position() * 1000 + deltaMs), [seek, watch]);

  const runArrive = useCallback(() => {
    setArrive(true);
    setCursorGen((g) => g + 1);
    if (arriveTimer.current) clearTimeout(arriveTimer.current);
    arriveTimer.current = setTimeout(() => setArrive(false), ARRIVE_MS);
  }, []);

  const jump = useCallback(
    (targetMs: number, then: "play" | "pause") => {
      const video = videoRef.current;
      if (!video) return;
      const ms = Math.min(Math.max(0, targetMs), upperBound(false));
      // A jump that ends paused pauses first: a playing clip sought and then paused can play on a few
      // milliseconds past the target before the pause reaches its pipeline (2.005 s read for 2 s).
      if (then === "pause") playOrPause(video, false);
      moveTo(video, ms / 1000);
      report.current(ms);
      if (then === "play") playOrPause(video, true);
      runArrive();
    },
    [upperBound, runArrive, moveTo, playOrPause],
  );

  const step = useCallback(
    (direction: 1 | -1, doubled: boolean) => seek(stepTargetMs(watch.position() * 1000, direction * (doubled ? 2 : 1))),
    [seek, stepTargetMs, watch],
  );

  // Follows the pane's copy of the position when it moved elsewhere.
  useEffect(() => {
    const video = videoRef.current;
    if (!video || !(currentMs > 0) || reported.current.includes(currentMs)) return;
    if (Math.abs(watch.position() * 1000 - currentMs) >= FOLLOW_TOLERANCE_MS) moveTo(video, currentMs / 1000);
  }, [currentMs, src, moveTo, watch]);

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
    moveTo(video, ms / 1000);
    report.current(ms);
    if (!watch.playing()) playOrPause(video, true);
    runArrive();
  }, [jumpTarget, src, durationMs, runArrive, moveTo, playOrPause, watch]);

  // ---- rate and volume ----
  useEffect(() => {
    const video = videoRef.current;
    if (!video) return;
    // A load (the watch's reload, say) sets the element's rate back to its default: the default is the rate too.
    video.defaultPlaybackRate = rate;
    video.playbackRate = rate;
    video.volume = volume;
    video.muted = muted;
  }, [rate, volume, muted, src]);

  const holdHandlers = useStepHold(step, seekBy);
  usePlayerKeys(
    videoRef,
    step,
    seekBy,
    () => loopRef.current !== null,
    () => setActiveLoop(null),
  );
  useEffect(
    () => () => {
      if (arriveTimer.current) clearTimeout(arriveTimer.current);
    },
    [],
  );

  // ---- loops ----
  const toggleLoop = (loop: LoopSegment) => {
    if (activeLoop && activeLoop.id === loop.id) {
      setActiveLoop(null);
      return;
    }
    setActiveLoop(loop);
    const video = videoRef.current;
    if (!video) return;
    moveTo(video, loop.startMs / 1000);
    report.current(loop.startMs);
    if (!watch.playing()) playOrPause(video, true);
  };

  // ---- what is shown ----
  if (kind === "native-only") {
    return (
      <Empty className="mzv-state" title={t("analysis.video.noEvidenceTitle")}>
        <p>{t("analysis.video.noEvidenceBody")}</p>
      </Empty>
    );
  }
  const unavailableNotice = (
    <Notice className="mzv-state" tone="warning" title={t("analysis.video.unavailableTitle")}>
      <p>{t("analysis.video.unavailableBody")}</p>
      <Button variant="secondary" onClick={retry}>
        {t("analysis.video.retryEvidence")}
      </Button>
    </Notice>
  );
  if (kind === "unavailable") {
    if (presentation.family.status === "supported") return unavailableNotice;
    return (
      <Empty className="mzv-state" title={t("analysis.video.inputOnlyTitle")}>
        <p>{t("analysis.video.inputOnlyBody")}</p>
      </Empty>
    );
  }
  if (loading) return <Loading className="mzv-state">{t("analysis.video.loading")}</Loading>;
  if (failed || !src) return unavailableNotice;

  const share = (ms: number) => `${(Math.min(Math.max(ms, 0), L) / L) * 100}%`;
  const effectiveVolume = muted ? 0 : Math.round(volume * 100);
  const seekHint = t("analysis.video.seekShortcutHint", { seconds: KEY_SEEK_MS / 1000 });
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
            if (!watch.recoverError()) fail();
          }}
          onRateChange={(e) => {
            // The speed shown is the one the video plays at.
            const r = e.currentTarget.playbackRate;
            if (r > 0) setRate(r);
          }}
          onTimeUpdate={(e) => {
            const v = e.currentTarget;
            // A reload of the watch's reads 0 until the clip is back at its place.
            if (watch.reloading()) return;
            const loop = loopRef.current;
            if (loop && v.currentTime * 1000 >= loop.endMs) {
              moveTo(v, loop.startMs / 1000);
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
            // The watch's own reload pauses the element on its way back to the same place.
            if (watch.reloading()) return;
            setPlaying(false);
            setActiveLoop(null);
          }}
        />
      </div>
      <div className="mzv-bar" data-frame-ms={frameStep}>
        <button
          type="button"
          className="mzv-bar__button"
          data-step="back"
          aria-label={t("analysis.video.stepBackAria")}
          title={t("analysis.video.stepBackTitle")}
          {...holdHandlers(-1)}
        >
          <Glyph name="stepBack" />
        </button>
        <button
          type="button"
          className="mzv-bar__button"
          aria-label={t(playing ? "analysis.video.pause" : "analysis.video.play")}
          onClick={() => {
            const v = videoRef.current;
            if (v) playOrPause(v, !watch.playing());
          }}
        >
          <Glyph name={playing ? "pause" : "play"} />
        </button>
        <button
          type="button"
          className="mzv-bar__button"
          data-step="forward"
          aria-label={t("analysis.video.stepForwardAria")}
          title={t("analysis.video.stepForwardTitle")}
          {...holdHandlers(1)}
        >
          <Glyph name="stepForward" />
        </button>
        <span className="mzv-bar__time" data-testid="mzv-time">
          {formatBarTime(position)} / {formatBarTime(L)}
        </span>
        <span className="mzv-bar__hint" title={seekHint}>
          {seekHint}
        </span>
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
        <VolumeControl
          percent={effectiveVolume}
          muted={muted}
          onToggleMute={() => {
            if (muted || volume === 0) {
              setVolume(lastVolume.current);
              setMuted(false);
            } else {
              lastVolume.current = volume;
              setMuted(true);
            }
          }}
          onChange={(percent) => {
            const value = percent / 100;
            setVolume(value);
            if (value > 0) {
              lastVolume.current = value;
              setMuted(false);
            } else setMuted(true);
          }}
        />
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
