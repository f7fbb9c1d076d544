// Rows of the work stream and its texts of time. Pure.
import type { Segment, ToolStep } from "../run/segments";
import type { Translate } from "../../services/i18n";

export type Row =
  | { kind: "thinking"; key: string; text: string; streaming: boolean; startedAtMs: number | null; frozenMs: number | null }
  | { kind: "compaction"; key: string; startedAtMs: number | null }
  | { kind: "tool"; key: string; step: ToolStep }
  | { kind: "group"; key: string; label: string; steps: ToolStep[] };

export function deriveRows(segments: readonly Segment[]): Row[] {
  const rows: Row[] = [];
  for (const s of segments) {
    if (s.kind === "thinking") {
      if (s.text.trim() !== "" || s.streaming || s.frozenMs !== null) rows.push({ ...s });
    } else if (s.kind === "compaction") {
      rows.push({ ...s });
    } else if (s.step.state !== "done") {
      rows.push({ kind: "tool", key: s.step.key, step: s.step });
    } else {
      const last = rows[rows.length - 1];
      if (last && last.kind === "group" && last.label === s.step.label) last.steps.push(s.step);
      else rows.push({ kind: "group", key: `group-${s.step.key}`, label: s.step.label, steps: [s.step] });
    }
  }
  return rows;
}

export interface Summary {
  live: boolean;
  start: number | null;
  end: number | null;
  activity: string | null;
}

export function summarise(rows: readonly Row[], t: Translate): Summary {
  let live = false;
  let start: number | null = null;
  let end: number | null = null;
  let activeLabel: string | null = null;
  let thinking = false;
  let compacting = false;
  const seeStart = (v: number | null | undefined) => {
    if (typeof v === "number" && Number.isFinite(v)) start = start === null ? v : Math.min(start, v);
  };
  const seeEnd = (v: number | null | undefined) => {
    if (typeof v === "number" && Number.isFinite(v)) end = end === null ? v : Math.max(end, v);
  };
  for (const r of rows) {
    if (r.kind === "thinking") {
      seeStart(r.startedAtMs);
      if (r.streaming) {
        live = true;
        thinking = true;
      } else if (r.startedAtMs !== null && r.frozenMs !== null) seeEnd(r.startedAtMs + r.frozenMs);
    } else if (r.kind === "compaction") {
      live = true;
      compacting = true;
      seeStart(r.startedAtMs);
    } else {
      const steps = r.kind === "tool" ? [r.step] : r.steps;
      for (const step of steps) {
        seeStart(step.startedAtMs);
        if (step.state === "active") {
          live = true;
          if (activeLabel === null) activeLabel = step.label;
        } else if (step.state === "done" && typeof step.startedAtMs === "number") {
          seeEnd(step.startedAtMs + (typeof step.durationMs === "number" ? step.durationMs : 0));
        } else seeEnd(step.startedAtMs);
      }
    }
  }
  const activity = activeLabel ?? (thinking ? t("coach.activity.thinking") : compacting ? t("coach.activity.compacting") : null);
  return { live, start, end, activity };
}

/** Whole seconds as m:ss (7 s gives 0:07, 750 s gives 12:30). */
export function clockText(seconds: number): string {
  const s = Math.max(0, Math.round(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

/** Under ten seconds with one decimal ("3.4s"), from ten seconds up as a clock. */
export function durationText(ms: number, t: Translate): string {
  if (ms >= 10000) return clockText(ms / 1000);
  return t("coach.activity.durationSeconds", { n: (ms / 1000).toFixed(1) });
}

const DETAIL_KEYS = ["path", "query", "item_name", "file", "analysis_ref"];

/** What one finished step of a group says about itself: a key value of its arguments, else its meta. */
export function stepDetail(step: ToolStep): string | null {
  const args = step.argsPreview ?? "";
  for (const k of DETAIL_KEYS) {
    const m = new RegExp(`"${k}"\\s*:\\s*"([^"]{1,96})"`).exec(args);
    if (m) return m[1];
  }
  return step.meta;
}

export function groupText(label: string, steps: readonly ToolStep[], t: Translate): string {
  if (steps.length <= 1) return label;
  const total = steps.reduce((sum, s) => sum + (typeof s.durationMs === "number" ? s.durationMs : 0), 0);
  return total >= 1000
    ? t("coach.activity.groupSummaryTotal", { label, count: steps.length, duration: durationText(total, t) })
    : t("coach.activity.groupSummary", { label, count: steps.length });
}

/** The previews a step shows when opened. */
export function stepPreviews(step: ToolStep): string[] {
  const args = step.argsPreview?.trim() ? step.argsPreview : undefined;
  const result = step.resultPreview?.trim() ? step.resultPreview : undefined;
  if (step.state === "fail") return [args, result].filter((v): v is string => v !== undefined);
  const first = args ?? result;
  return first === undefined ? [] : [first];
}
