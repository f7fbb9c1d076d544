// What the coach is doing while it works on a reply: one collapsible block of thinking, compaction and
// tool rows above the reply.
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useT, type TextKey } from "../../services/i18n";
import { IconChevronDown, IconSettings, IconSpark } from "../../kit/index";
import { RichText } from "../richtext/RichText";
import { useNow } from "../../lib/polling";
import { commandGlyph } from "../run/commands";
import type { Segment, ToolStep } from "../run/segments";
import { clockText, deriveRows, durationText, groupText, stepDetail, stepPreviews, summarise, type Row } from "./rows";

/** Time since a start, refreshed every second on its own, with an estimate while it holds. */
export function Timer({ since, estimate }: { since: number | null | undefined; estimate?: number }) {
  const t = useT();
  const hasStart = typeof since === "number" && Number.isFinite(since);
  const now = useNow(1000, hasStart);
  if (!hasStart) {
    return estimate !== undefined ? <span className="task6-timer">{t("coach.activity.eta", { n: estimate })}</span> : null;
  }
  const elapsed = Math.max(0, (now - (since as number)) / 1000);
  return (
    <span className="task6-timer">
      {clockText(elapsed)}
      {estimate !== undefined && elapsed < estimate ? t("coach.activity.etaSuffix", { n: estimate }) : null}
    </span>
  );
}

function Caret({ open }: { open: boolean }) {
  return <IconChevronDown className="task6-work-caret" data-open={open ? "true" : undefined} />;
}

function ThinkingRow({ row }: { row: Extract<Row, { kind: "thinking" }> }) {
  const t = useT();
  const [open, setOpen] = useState(false);
  const body = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (open && body.current) body.current.scrollTop = body.current.scrollHeight;
  }, [open, row.text]);
  const label = row.streaming
    ? null
    : row.frozenMs !== null
      ? t("coach.activity.thinkingDuration", { n: Math.max(1, Math.round(row.frozenMs / 1000)) })
      : t("coach.activity.thinkingDone");
  return (
    <li className="task6-work-row" data-kind="thinking" data-state={row.streaming ? "active" : "done"}>
      <button type="button" className="task6-work-head" aria-expanded={open} onClick={() => setOpen(!open)}>
        <IconSpark className="task6-work-glyph" data-live={row.streaming ? "true" : undefined} />
        {row.streaming ? (
          <>
            <span className="task6-shimmer">{t("coach.activity.thinking")}</span>
            <Timer since={row.startedAtMs} />
          </>
        ) : (
          <span>{label}</span>
        )}
        <Caret open={open} />
      </button>
      {open && (
        <div ref={body} className="task6-work-thinking">
          <RichText text={row.text} />
        </div>
      )}
    </li>
  );
}

function ToolRow({ step }: { step: ToolStep }) {
  const t = useT();
  const [open, setOpen] = useState(false);
  const Glyph = commandGlyph(step.command);
  const previews = step.state === "active" ? [] : stepPreviews(step);
  const expandable = previews.length > 0;
  const toggleLabel = t(open ? "coach.activity.collapseDetail" : "coach.activity.expandDetail", { label: step.label });
  return (
    <li className="task6-work-row" data-kind="tool" data-state={step.state}>
      <div className="task6-work-head">
        <Glyph className="task6-work-glyph" />
        {expandable ? (
          <button type="button" className="task6-work-label" aria-expanded={open} onClick={() => setOpen(!open)}>
            {step.label}
          </button>
        ) : (
          <span className={step.state === "active" ? "task6-work-label task6-shimmer" : "task6-work-label"}>{step.label}</span>
        )}
        {step.meta && <span className="task6-work-meta">{step.meta}</span>}
        {step.state === "active" && <Timer since={step.startedAtMs} estimate={step.etaSeconds} />}
        {step.state === "done" && typeof step.durationMs === "number" && Number.isFinite(step.durationMs) && (
          <span className="task6-work-meta">{durationText(step.durationMs, t)}</span>
        )}
        {expandable && (
          <button type="button" className="task6-work-toggle" aria-label={toggleLabel} aria-expanded={open} onClick={() => setOpen(!open)}>
            <Caret open={open} />
          </button>
        )}
      </div>
      {open && expandable && (
        <div className="task6-work-detail">
          {previews.map((p, i) => (
            <pre key={i}>{p}</pre>
          ))}
        </div>
      )}
    </li>
  );
}

function GroupRow({ row }: { row: Extract<Row, { kind: "group" }> }) {
  const t = useT();
  const [open, setOpen] = useState(false);
  const Glyph = commandGlyph(row.steps[0]?.command);
  const details = row.steps.map(stepDetail);
  const expandable = details.some((d) => d !== null);
  const label = groupText(row.label, row.steps, t);
  return (
    <li className="task6-work-row" data-kind="group" data-state="done">
      <div className="task6-work-head">
        <Glyph className="task6-work-glyph" />
        {expandable ? (
          <button type="button" className="task6-work-label" aria-expanded={open} onClick={() => setOpen(!open)}>
            {label}
          </button>
        ) : (
          <span className="task6-work-label">{label}</span>
        )}
        {expandable && (
          <button
            type="button"
            className="task6-work-toggle"
            aria-label={t(open ? "coach.activity.collapseDetail" : "coach.activity.expandDetail", { label: row.label })}
            aria-expanded={open}
            onClick={() => setOpen(!open)}
          >
            <Caret open={open} />
          </button>
        )}
      </div>
      {open && expandable && (
        <ul className="task6-work-brief">
          {row.steps.map((step, i) => (
            <li key={step.key}>
              <span>{details[i] ?? step.label}</span>
              {typeof step.durationMs === "number" && step.durationMs >= 1000 && <span className="task6-work-meta">{durationText(step.durationMs, t)}</span>}
            </li>
          ))}
        </ul>
      )}
    </li>
  );
}

function RowView({ row }: { row: Row }): ReactNode {
  const t = useT();
  switch (row.kind) {
    case "thinking":
      return <ThinkingRow row={row} />;
    case "compaction":
      return (
        <li className="task6-work-row" data-kind="compaction" data-state="active">
          <div className="task6-work-head">
            <IconSpark className="task6-work-glyph" data-live="true" />
            <span className="task6-shimmer">{t("coach.activity.compacting")}</span>
          </div>
        </li>
      );
    case "tool":
      return <ToolRow step={row.step} />;
    case "group":
      return <GroupRow row={row} />;
  }
}

/** How the run behind a block ended; without one the block belongs to a run still working. */
export type WorkOutcome = "done" | "stopped" | "failed";

const OUTCOME_TITLE_KEYS: Record<WorkOutcome, TextKey> = {
  done: "coach.activity.finished",
  stopped: "coach.activity.stoppedTitle",
  failed: "coach.activity.failedTitle",
};

export function WorkStream({ segments, outcome }: { segments: readonly Segment[]; outcome?: WorkOutcome }) {
  const t = useT();
  const [open, setOpen] = useState(false);
  const rows = useMemo(() => deriveRows(segments), [segments]);
  const summary = useMemo(() => summarise(rows, t), [rows, t]);
  const stopped = outcome === "stopped";
  if (rows.length === 0 && !stopped) return null;
  let title: ReactNode;
  if (summary.start !== null && summary.live) {
    title = (
      <>
        {t("coach.activity.worked")} <Timer since={summary.start} />
      </>
    );
  } else if (summary.start !== null && summary.end !== null && summary.end > summary.start) {
    title = t("coach.activity.workedFor", { duration: durationText(summary.end - summary.start, t) });
  } else title = t(outcome ? OUTCOME_TITLE_KEYS[outcome] : "coach.activity.process");
  return (
    <section className="task6-work" aria-label={t("coach.activity.process")} data-live={summary.live ? "true" : undefined} data-outcome={outcome}>
      <button type="button" className="task6-work-summary" aria-expanded={open} onClick={() => setOpen(!open)}>
        <Caret open={open} />
        <span className="task6-work-title">{title}</span>
        {summary.activity && <span className="task6-work-activity task6-shimmer">{summary.activity}</span>}
      </button>
      <ul className="task6-work-rows" role="list" hidden={!open} inert={!open ? true : undefined}>
        {rows.map((row) => (
          <RowView key={row.key} row={row} />
        ))}
        {stopped && (
          <li className="task6-work-row" data-kind="stopped" data-state="stopped">
            <div className="task6-work-head">
              <IconSettings className="task6-work-glyph" />
              <span>{t("coach.activity.stoppedRow")}</span>
            </div>
          </li>
        )}
      </ul>
    </section>
  );
}
