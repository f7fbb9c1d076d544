// The history screen's pure rules: filtering, rows shown, day groups, issue texts, polling and the toast.
import { getLocale, t, type TextKey } from "../services/i18n";
import { finalizationPendingText } from "./present";

export type Json = Record<string, unknown>;

export type { KovaakRun as HistoryRun, Analysis as HistoryAnalysis } from "../services/responses";

export const SHOWN_ROWS = 5;
export const COACH_SELECTION_LIMIT = 5;
export const POLL_ACTIVE_MS = 5000;
export const POLL_EMPTY_MS = 20000;
export const STALE_AFTER_MS = 120000;

/** Whether the last successful refresh is old enough for the refresh button to say so. */
export function isStale(lastUpdated: number | null, now: number): boolean {
  return lastUpdated !== null && now - lastUpdated >= STALE_AFTER_MS;
}
const FINAL_STATES = new Set(["finalized", "source_unavailable", "unavailable"]);

// ---- filter and rows ----

export function normaliseFilter(text: string): string {
  return text.trim().toLocaleLowerCase(getLocale());
}

// Each record's name is lower-cased once per language, not at every keystroke.
const lowered = new WeakMap<object, { locale: string; text: string }>();

function lowerScenario(row: Json): string | null {
  if (typeof row.scenario !== "string") return null;
  const locale = getLocale();
  const seen = lowered.get(row);
  if (seen?.locale === locale) return seen.text;
  const text = row.scenario.toLocaleLowerCase(locale);
  lowered.set(row, { locale, text });
  return text;
}

export function applyFilter<T extends Json>(rows: readonly T[], filter: string): T[] {
  const needle = normaliseFilter(filter);
  if (!needle) return [...rows];
  return rows.filter((r) => lowerScenario(r)?.includes(needle));
}

export function shownRows<T>(rows: readonly T[], showAll: boolean): T[] {
  return showAll ? [...rows] : rows.slice(0, SHOWN_ROWS);
}

// ---- times ----

function readDate(value: unknown): Date | null {
  if (typeof value !== "string" || !value) return null;
  const d = new Date(value);
  return Number.isNaN(d.getTime()) ? null : d;
}

export function runTime(run: Json): unknown {
  return run.training_at ?? run.created_at;
}

export function analysisCompletion(analysis: Json): unknown {
  return analysis.analysis_completed_at ?? analysis.finished_at;
}

export function analysisDayTime(analysis: Json): unknown {
  return analysis.analysis_completed_at ?? analysis.finished_at ?? analysis.created_at;
}

export function dayKey(d: Date): string {
  return `${d.getFullYear()}-${d.getMonth() + 1}-${d.getDate()}`;
}

export function dayLabel(value: unknown, now = new Date()): { key: string; label: string } {
  const d = readDate(value);
  if (!d) return { key: "unknown", label: t("history.time.unknown") };
  const yesterday = new Date(now);
  yesterday.setDate(now.getDate() - 1);
  const key = dayKey(d);
  if (key === dayKey(now)) return { key, label: t("history.day.today") };
  if (key === dayKey(yesterday)) return { key, label: t("history.day.yesterday") };
  return { key, label: t("history.day.monthDay", { month: d.getMonth() + 1, day: d.getDate() }) };
}

export interface DayGroup<T> {
  key: string;
  label: string;
  rows: T[];
}

// A record's day is read once per language and day, not at every keystroke of the filter.
const daysOf = new WeakMap<(row: never) => unknown, WeakMap<object, { stamp: string; day: { key: string; label: string } }>>();

function rowDay<T>(row: T, timeOf: (row: T) => unknown, now: Date, stamp: string): { key: string; label: string } {
  if (typeof row !== "object" || row === null) return dayLabel(timeOf(row), now);
  let seen = daysOf.get(timeOf);
  if (!seen) daysOf.set(timeOf, (seen = new WeakMap()));
  const known = seen.get(row);
  if (known?.stamp === stamp) return known.day;
  const day = dayLabel(timeOf(row), now);
  seen.set(row, { stamp, day });
  return day;
}

/** Rows grouped by local calendar day, groups in the order of their first row. */
export function dayGroups<T>(rows: readonly T[], timeOf: (row: T) => unknown, now = new Date()): DayGroup<T>[] {
  const groups: DayGroup<T>[] = [];
  const byKey = new Map<string, DayGroup<T>>();
  const stamp = `${getLocale()} ${dayKey(now)}`;
  for (const row of rows) {
    const { key, label } = rowDay(row, timeOf, now, stamp);
    let group = byKey.get(key);
    if (!group) {
      group = { key, label, rows: [] };
      byKey.set(key, group);
      groups.push(group);
    }
    group.rows.push(row);
  }
  return groups;
}

// Formatters are costly to make (a long list made one per row per render); one per locale is kept.
const clockFormats = new Map<string, Intl.DateTimeFormat>();
let scoreFormat: Intl.NumberFormat | null = null;

export function clockTime(value: unknown): string {
  const d = readDate(value);
  if (!d) return "--:--";
  const locale = getLocale() === "en-US" ? "en-US" : "zh-CN";
  let format = clockFormats.get(locale);
  if (!format) {
    format = new Intl.DateTimeFormat(locale, { hour: "2-digit", minute: "2-digit", hour12: false });
    clockFormats.set(locale, format);
  }
  return format.format(d);
}

export function formatScore(score: unknown): string | null {
  if (typeof score !== "number" || !Number.isFinite(score)) return null;
  scoreFormat ??= new Intl.NumberFormat("en-US", { maximumFractionDigits: 1 });
  return scoreFormat.format(score);
}

export function refreshAge(lastUpdated: number, now: number): string {
  const seconds = Math.max(0, Math.floor((now - lastUpdated) / 1000));
  if (seconds < 60) return t("history.relative.secondsAgo", { n: seconds });
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return t("history.relative.minutesAgo", { n: minutes });
  return t("history.relative.hoursAgo", { n: Math.floor(minutes / 60) });
}

// ---- run texts ----

const LIMITATION_KINDS: Record<string, TextKey> = {
  stats: "history.limitation.kindStats",
  performance: "history.limitation.kindPerformance",
  raw: "history.limitation.kindRaw",
  video: "history.limitation.kindVideo",
};

const LIMITATION_STATES: Record<string, TextKey> = {
  failed: "history.limitation.readFailed",
  invalid: "history.limitation.contentChanged",
  missing: "history.status.notPresent",
  not_present: "history.status.notPresent",
  unavailable: "history.status.sourceUnavailable",
};

const own = <V>(table: Record<string, V>, key: string): V | undefined => (Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined);

export function limitationText(code: string): string {
  if (code === "canonical_window_missing") return t("history.limitation.canonicalWindowMissing");
  let kind: string;
  let state: string;
  if (code.endsWith("_not_present") && code.length > "_not_present".length) {
    kind = code.slice(0, -"_not_present".length);
    state = "not_present";
  } else {
    const at = code.lastIndexOf("_");
    if (at <= 0) return code;
    kind = code.slice(0, at);
    state = code.slice(at + 1);
  }
  const kindKey = own(LIMITATION_KINDS, kind);
  const stateKey = own(LIMITATION_STATES, state);
  return `${kindKey ? t(kindKey) : kind} ${stateKey ? t(stateKey) : state}`;
}

export function runPendingText(run: Json): string | undefined {
  return finalizationPendingText(run.finalization_error);
}

export function runIssue(run: Json): string | undefined {
  if (run.finalization_state === "source_unavailable" || run.finalization_state === "unavailable") return t("history.issue.sourceUnavailable");
  const pending = runPendingText(run);
  if (pending) return pending;
  const codes = Array.isArray(run.limitations) ? run.limitations.filter((c): c is string => typeof c === "string" && c !== "") : [];
  return codes.length > 0 ? codes.map(limitationText).join(t("common.separator.semicolon")) : undefined;
}

export function isRunSelectable(run: Json, pending: boolean): boolean {
  return pending || (Array.isArray(run.supported_input_modes) && run.supported_input_modes.length > 0);
}

export function isAnalysisSelectable(analysis: Json): boolean {
  return analysis.status === "done";
}

// ---- polling and the ready toast ----

/** The poll period while the screen should poll, else null. */
export function pollPeriod(runs: readonly Json[]): number | null {
  if (runs.length === 0) return POLL_EMPTY_MS;
  return runs.some((r) => !FINAL_STATES.has(String(r.finalization_state))) ? POLL_ACTIVE_MS : null;
}

export function readiness(runs: readonly Json[]): Map<string, boolean> {
  const out = new Map<string, boolean>();
  for (const r of runs) {
    out.set(String(r.run_ref), r.finalization_state === "finalized" && Array.isArray(r.supported_input_modes) && r.supported_input_modes.length > 0);
  }
  return out;
}

/** True when a run listed before and not ready then is ready now. */
export function someBecameReady(before: Map<string, boolean> | null, now: Map<string, boolean>): boolean {
  if (!before) return false;
  for (const [ref, ready] of now) if (ready && before.get(ref) === false) return true;
  return false;
}

// ---- texts of analyses ----

const ANALYSIS_TYPES: Record<string, TextKey> = {
  dynamic_clicking: "analysis.family.dynamicClicking",
  continuous_tracking: "analysis.family.continuousTracking",
  target_switching: "analysis.family.targetSwitching",
  flicking: "analysis.type.flicking",
  input_kinematics: "analysis.type.inputKinematics",
};

const INPUT_MODES: Record<string, TextKey> = {
  input_native: "analysis.input.native",
  multimodal: "analysis.input.multimodal",
  telemetry_multimodal: "analysis.input.multimodal",
  video_fallback: "analysis.input.videoFallback",
};

export function analysisTypeText(type: unknown): string | null {
  if (typeof type !== "string" || !type) return null;
  const key = own(ANALYSIS_TYPES, type);
  return key ? t(key) : type;
}

export function analysisTooltip(analysis: Json, formatDate: (v: unknown) => string): string {
  const parts: string[] = [];
  const mode = analysis.input_mode;
  if (typeof mode === "string" && mode) {
    const key = own(INPUT_MODES, mode);
    parts.push(t("history.hover.mode", { mode: key ? t(key) : mode }) + (mode === "input_native" ? t("history.hover.modePreviewSuffix") : ""));
  }
  if (analysis.training_at) parts.push(t("history.hover.training", { when: formatDate(analysis.training_at) }));
  const done = analysisCompletion(analysis);
  if (done) parts.push(t("history.hover.analysis", { when: formatDate(done) }));
  if (typeof analysis.summary_label === "string" && analysis.summary_label) parts.push(t("history.hover.summary", { label: analysis.summary_label }));
  return parts.join(" · ");
}
