// The analyses a conversation is about, in the frame's top bar: those still being computed, then those
// discussed, as many as fit; pressing one opens its video beside the conversation.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { useT } from "../../services/i18n";
import "./discussion.css";
import { useDismiss } from "./useDismiss";
import { useNow } from "../../lib/polling";

export const TOPBAR_SLOT_ID = "task3-coach-topbar-slot";
const MAX_SHOWN = 3;
const REGROW_PX = 24;

export interface PendingAnalysis {
  id: number;
  label: string;
  /** When the analysis started, in ms since the epoch; the chip counts from there. */
  startedAt?: number;
}
export interface DiscussedAnalysis {
  id: number;
  label: string;
}

function elapsed(since: number | undefined, now: number): string {
  if (since === undefined || !Number.isFinite(since)) return "";
  const s = Math.max(0, Math.floor((now - since) / 1000));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

export interface DiscussionBarProps {
  pending: readonly PendingAnalysis[];
  discussed: readonly DiscussedAnalysis[];
  homeShown: boolean;
  onOpenVideo: (analysisRef: string) => void;
}

export function DiscussionBar({ pending, discussed, homeShown, onOpenVideo }: DiscussionBarProps) {
  const t = useT();
  const [slot, setSlot] = useState<HTMLElement | null>(null);
  const [shown, setShown] = useState(MAX_SHOWN);
  const [menuOpen, setMenuOpen] = useState(false);
  const closeMenu = useCallback(() => setMenuOpen(false), []);
  const [parentWidth, setParentWidth] = useState(0);
  const chipsRef = useRef<HTMLDivElement>(null);
  const barRef = useRef<HTMLDivElement>(null);
  const fit = useRef<{ signature: string; rememberedWidth: number | null }>({ signature: "", rememberedWidth: null });
  const now = useNow(1000, pending.length > 0);

  // The slot lives in the frame and may be replaced: look for it again after every render.
  // eslint-disable-next-line react-hooks/exhaustive-deps -- every render on purpose; setSlot only when the slot changed
  useLayoutEffect(() => {
    if (homeShown) return;
    const found = document.getElementById(TOPBAR_SLOT_ID);
    if (found !== slot) setSlot(found);
  });

  useEffect(() => {
    const parent = slot?.parentElement;
    if (!parent || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => setParentWidth(parent.getBoundingClientRect().width));
    observer.observe(parent);
    return () => observer.disconnect();
  }, [slot]);

  const limit = Math.min(MAX_SHOWN, discussed.length);
  const signature = discussed.map((d) => `${d.id}\u0000${d.label}`).join("\u0001");
  useLayoutEffect(() => {
    const state = fit.current;
    if (state.signature !== signature) {
      state.signature = signature;
      if (shown !== limit) {
        setShown(limit);
        return;
      }
    }
    const box = chipsRef.current;
    const parent = slot?.parentElement;
    if (box && box.scrollWidth - box.clientWidth > 1 && shown > 0) {
      state.rememberedWidth = parent?.getBoundingClientRect().width ?? null;
      setShown(shown - 1);
      return;
    }
    const width = parent?.getBoundingClientRect().width ?? 0;
    if (state.rememberedWidth !== null && width > state.rememberedWidth + REGROW_PX && shown < limit) {
      state.rememberedWidth = null;
      setShown(limit);
    }
  }, [signature, pending.length, slot, parentWidth, shown, limit]);

  useDismiss(menuOpen, barRef, closeMenu);

  if (homeShown || !slot || (pending.length === 0 && discussed.length === 0)) return null;
  const visible = discussed.slice(0, Math.min(shown, discussed.length));
  const rest = discussed.slice(visible.length);

  return createPortal(
    <div className="mzd-bar" role="region" aria-label={t("coach.discussion.barLabel")} ref={barRef}>
      <div className="mzd-bar__chips" ref={chipsRef}>
        {[...pending]
          .sort((a, b) => b.id - a.id)
          .map((p) => (
            <span key={`p${p.id}`} className="mzd-chip" data-state="pending" title={t("coach.discussion.pendingTitle")}>
              <span className="mzd-chip__dot" aria-hidden="true" />
              <span className="mzd-chip__label">{p.label}</span>
              {p.startedAt !== undefined && <span className="mzd-chip__timer">{elapsed(p.startedAt, now)}</span>}
            </span>
          ))}
        {visible.map((d) => (
          <button key={`d${d.id}`} type="button" className="mzd-chip" title={d.label} onClick={() => onOpenVideo(`analysis:${d.id}`)}>
            <span className="mzd-chip__label">{d.label}</span>
          </button>
        ))}
      </div>
      {rest.length > 0 && (
        <div className="mzd-bar__more">
          <button
            type="button"
            className="mzd-chip"
            data-variant="toggle"
            title={t("coach.discussion.expandOthersTitle")}
            aria-expanded={menuOpen}
            aria-haspopup="menu"
            onClick={() => setMenuOpen((o) => !o)}
          >
            {t("coach.discussion.expandOthers", { n: rest.length })}
          </button>
          {menuOpen && (
            <div className="mzd-menu" role="menu" aria-label={t("coach.discussion.moreLabel")}>
              {rest.map((d) => (
                <button
                  key={d.id}
                  type="button"
                  role="menuitem"
                  className="mzd-menu__item"
                  title={t("coach.discussion.openVideo")}
                  onClick={() => {
                    setMenuOpen(false);
                    onOpenVideo(`analysis:${d.id}`);
                  }}
                >
                  {d.label}
                </button>
              ))}
            </div>
          )}
        </div>
      )}
    </div>,
    slot,
  );
}
