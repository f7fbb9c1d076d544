// The player's volume: a mute button and, above it on hover or focus, a vertical slider the page draws
// itself (WebKitGTK ignores a vertical range input and then draws and drives it wrongly).
import { useEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type PointerEvent as ReactPointerEvent } from "react";
import { useT } from "../../services/i18n";
import { Glyph } from "./Glyph";

export type VolumeLevel = "muted" | "low" | "high";

/** The mute button's icon for an effective volume in whole percent (muted counts as 0). */
export function volumeLevel(percent: number): VolumeLevel {
  if (percent <= 0) return "muted";
  return percent < 50 ? "low" : "high";
}

const clampPercent = (n: number) => Math.min(100, Math.max(0, Math.round(n)));
// A wheel notch moves the volume by this much.
const WHEEL_STEP = 5;
const PAGE_STEP = 10;

/** The value a key sets from `value`, or null for a key the slider leaves alone. */
export function volumeForKey(key: string, value: number): number | null {
  switch (key) {
    case "ArrowUp":
    case "ArrowRight":
      return clampPercent(value + 1);
    case "ArrowDown":
    case "ArrowLeft":
      return clampPercent(value - 1);
    case "PageUp":
      return clampPercent(value + PAGE_STEP);
    case "PageDown":
      return clampPercent(value - PAGE_STEP);
    case "Home":
      return 0;
    case "End":
      return 100;
    default:
      return null;
  }
}

export interface VolumeControlProps {
  /** Effective volume in whole percent (0 while muted). */
  percent: number;
  muted: boolean;
  onToggleMute: () => void;
  onChange: (percent: number) => void;
}

export function VolumeControl({ percent, muted, onToggleMute, onChange }: VolumeControlProps) {
  const t = useT();
  const track = useRef<HTMLDivElement | null>(null);
  const slider = useRef<HTMLDivElement | null>(null);
  const [dragging, setDragging] = useState(false);
  const latest = useRef({ percent, onChange });
  latest.current = { percent, onChange };

  const fromPointer = (clientY: number) => {
    const box = track.current?.getBoundingClientRect();
    if (!box || box.height <= 0) return;
    latest.current.onChange(clampPercent(((box.bottom - clientY) / box.height) * 100));
  };

  // React's wheel listener is passive: the page must not scroll under the slider.
  useEffect(() => {
    const el = slider.current;
    if (!el) return;
    const onWheel = (event: WheelEvent) => {
      if (event.deltaY === 0) return;
      event.preventDefault();
      const { percent: now, onChange: set } = latest.current;
      set(clampPercent(now + (event.deltaY < 0 ? WHEEL_STEP : -WHEEL_STEP)));
    };
    el.addEventListener("wheel", onWheel, { passive: false });
    return () => el.removeEventListener("wheel", onWheel);
  }, []);

  const label = t(muted ? "analysis.video.unmute" : "analysis.video.mute");
  return (
    <div className="mzv-volume" data-dragging={dragging ? "true" : undefined}>
      <button type="button" className="mzv-bar__button" aria-label={label} title={label} onClick={onToggleMute}>
        <Glyph name={volumeLevel(percent)} />
      </button>
      <div className="mzv-volume__popover">
        <span className="mzv-volume__value">{percent}%</span>
        <div
          ref={slider}
          role="slider"
          tabIndex={0}
          className="mzv-volume__slider"
          aria-label={t("analysis.video.volumeAria")}
          aria-orientation="vertical"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={percent}
          aria-valuetext={`${percent}%`}
          onPointerDown={(e: ReactPointerEvent<HTMLDivElement>) => {
            if (e.button !== 0) return;
            e.preventDefault();
            e.currentTarget.focus();
            e.currentTarget.setPointerCapture?.(e.pointerId);
            setDragging(true);
            fromPointer(e.clientY);
          }}
          onPointerMove={(e) => {
            if (dragging) fromPointer(e.clientY);
          }}
          onPointerUp={(e) => {
            if (!dragging) return;
            fromPointer(e.clientY);
            setDragging(false);
          }}
          onPointerCancel={() => setDragging(false)}
          onLostPointerCapture={() => setDragging(false)}
          onKeyDown={(e: ReactKeyboardEvent<HTMLDivElement>) => {
            const next = volumeForKey(e.key, percent);
            if (next === null) return;
            e.preventDefault();
            onChange(next);
          }}
        >
          <div ref={track} className="mzv-volume__track">
            <div className="mzv-volume__fill" style={{ height: `${percent}%` }} />
            <div className="mzv-volume__thumb" style={{ bottom: `${percent}%` }} />
          </div>
        </div>
      </div>
    </div>
  );
}
