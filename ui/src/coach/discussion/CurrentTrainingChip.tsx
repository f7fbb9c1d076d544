// The current training plan, folded into a chip over the conversation: what to practise, how much, when to
// retest, with buttons to start it in KovaaK, ask the coach about it or delete it.
import { useLayoutEffect, useRef, useState } from "react";
import { deleteCurrentTraining } from "../../services/api";
import { useT, type TextKey } from "../../services/i18n";
import "./discussion.css";
import { openKovaakScenario } from "../../services/desktop";
import { useAnimatedPresence } from "../../kit/index";
import { chipText, currentItem, type TrainingState } from "./model";

const CHIP_MAX_PX = 150;
const CARET_PX = 16;

const STATUS_TAGS: Record<string, [TextKey, string]> = {
  active: ["coach.training.statusActive", "neutral"],
  planned: ["coach.training.statusPlanned", "neutral"],
  completed: ["coach.training.statusCompleted", "success"],
  cancelled: ["coach.training.statusCancelled", "warning"],
};

export interface CurrentTrainingChipProps {
  training: TrainingState;
  /** Reads the current training again (after a delete, also a failed one). */
  reload: () => void;
  capability: string;
  /** Puts a text into the composer and focuses it. */
  onComposerText: (text: string) => void;
  onToast: (text: string) => void;
}

export function CurrentTrainingChip({ training, reload, capability, onComposerText, onToast }: CurrentTrainingChipProps) {
  const t = useT();
  const [open, setOpen] = useState(false);
  const [opening, setOpening] = useState<string | null>(null);
  const presence = useAnimatedPresence(open, 260);
  const containerRef = useRef<HTMLDivElement>(null);
  const buttonRef = useRef<HTMLButtonElement>(null);
  const labelRef = useRef<HTMLSpanElement>(null);
  const [folded, setFolded] = useState<{ width: number; truncated: boolean } | null>(null);

  const { record, unreadable } = training;
  const label = chipText(training, t);
  const item = currentItem(record);
  const noPlan = record?.reason === "no_current_plan";
  const unavailable = record?.availability === "unavailable" && !noPlan;
  const expandable = !!item || (unreadable && !record) || unavailable || noPlan;
  const buttonText = open && item ? t("coach.training.headerCurrent") : label;

  // The folded chip is at most 150 px wide: the label gets what the paddings, dot, gaps, caret and borders leave.
  useLayoutEffect(() => {
    const button = buttonRef.current;
    const labelEl = labelRef.current;
    const container = containerRef.current;
    if (!button || !labelEl || !container || open) return;
    const bs = getComputedStyle(button);
    const padding = parseFloat(bs.paddingLeft) + parseFloat(bs.paddingRight);
    const border = 2 * (parseFloat(getComputedStyle(container).borderLeftWidth) || 0);
    const gap = parseFloat(bs.columnGap) || 0;
    // The dot before the label and the gap after it take their share too.
    const dot = labelEl.previousElementSibling;
    const lead = dot ? dot.getBoundingClientRect().width + gap : 0;
    const extra = lead + (expandable ? gap + CARET_PX : 0);
    const available = CHIP_MAX_PX - padding - border - extra;
    const natural = labelEl.scrollWidth;
    setFolded({ width: Math.ceil(Math.min(natural, available) + padding + extra + border), truncated: natural > available });
  }, [label, expandable, open]);

  if (label === null) return null;

  const startInKovaak = async (name: string) => {
    setOpening(name);
    try {
      const answer = await openKovaakScenario(name);
      const message = (answer as { message?: unknown } | null)?.message;
      if (typeof message === "string" && message) onToast(message);
    } catch {
      onToast(t("coach.toast.kovaakOpenFailed"));
    } finally {
      setOpening(null);
    }
  };

  return (
    <div className="mzd-training" ref={containerRef} data-state={open ? "open" : "closed"} style={!open && folded ? { width: `${folded.width}px` } : undefined}>
      <button
        type="button"
        ref={buttonRef}
        className="mzd-training__chip"
        aria-label={t("coach.training.planAria")}
        title={label}
        aria-expanded={expandable ? open : undefined}
        onClick={() => expandable && setOpen((o) => !o)}
      >
        <span className="mzd-training__dot" aria-hidden="true" />
        <span className="mzd-training__label" ref={labelRef} data-truncated={!open && folded?.truncated ? "true" : undefined}>
          {buttonText}
        </span>
        {expandable && (
          <span className="mzd-training__caret" aria-hidden="true">
            {open ? "▴" : "▾"}
          </span>
        )}
      </button>
      {presence.present && (
        <div className="mzd-training__panel" data-state={presence.state}>
          {unreadable && !record && <p className="mzd-training__note">{t("coach.training.popNoteReadError")}</p>}
          {unavailable && <p className="mzd-training__note">{t("coach.training.popNoteUnavailable")}</p>}
          {noPlan && !item && (
            <div className="mzd-training__empty">
              <p>{t("coach.training.emptyBody")}</p>
              <button type="button" className="mz-button" data-variant="secondary" onClick={() => onComposerText(t("coach.training.requestPlanDraft"))}>
                {t("coach.training.requestPlanButton")}
              </button>
            </div>
          )}
          {item && (
            <div className="mzd-training__item">
              <strong className="mzd-training__name">{item.display_name ?? t("coach.training.unnamedItem")}</strong>
              <dl className="mzd-training__facts">
                {(
                  [
                    ["coach.training.what", item.practice_condition],
                    ["coach.training.howMuch", item.dose_guardrail],
                    ["coach.training.retest", item.retest],
                  ] as const
                ).map(([key, value]) => (
                  <div key={key}>
                    <dt>{t(key)}</dt>
                    <dd title={value ?? undefined}>{value ?? t("coach.training.unspecified")}</dd>
                  </div>
                ))}
              </dl>
              {record!.items.length > 1 && (
                <ul className="mzd-training__others">
                  {record!.items
                    .slice(0, 3)
                    .filter((i) => i !== item)
                    .map((i, index) => {
                      const [key, tone] = STATUS_TAGS[i.status] ?? [null, "neutral"];
                      return (
                        <li key={index}>
                          <span>{i.display_name ?? t("coach.training.unnamedItem")}</span>
                          <span className="mz-badge" data-tone={tone}>
                            {key ? t(key) : i.status}
                          </span>
                        </li>
                      );
                    })}
                </ul>
              )}
              <div className="mzd-training__actions">
                {item.display_name && item.scenario_availability === "available" && (
                  <button type="button" className="mz-button" data-variant="primary" disabled={opening !== null} onClick={() => startInKovaak(item.display_name!)}>
                    {opening === item.display_name ? t("coach.training.opening") : t("coach.training.startInKovaak")}
                  </button>
                )}
                <button
                  type="button"
                  className="mz-button"
                  data-variant="secondary"
                  disabled={capability !== "ready" || !item.display_name}
                  onClick={() => onComposerText(t("coach.training.askQuestionDraft", { name: item.display_name }))}
                >
                  {t("coach.training.askCoach")}
                </button>
                <button
                  type="button"
                  className="mz-button"
                  data-variant="ghost"
                  disabled={capability !== "ready"}
                  onClick={() => {
                    deleteCurrentTraining().then(reload, reload);
                  }}
                >
                  {t("coach.training.deletePlan")}
                </button>
              </div>
            </div>
          )}
        </div>
      )}
    </div>
  );
}
