// A record's raw fields made safe to show (no paths, secrets or malformed times), and the label and date
// that history and the coach both give a training record.
import { dateLocale, t } from "./i18n";

type Json = Record<string, unknown>;

export function asObject(value: unknown): Json {
  return value && typeof value === "object" && !Array.isArray(value) ? (value as Json) : {};
}

const PATH_LIKE = [/[A-Za-z]:\\/, /file:\/\//i, /\/Users\//, /\/home\//];

export function safeText(value: unknown): string | undefined {
  if (typeof value !== "string") return undefined;
  const trimmed = value.trim();
  if (!trimmed || PATH_LIKE.some((re) => re.test(trimmed))) return undefined;
  return trimmed;
}

export function safeNumber(value: unknown): number | undefined {
  return typeof value === "number" && Number.isFinite(value) ? value : undefined;
}

const ISO_UTC = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(:\d{2}(\.\d+)?)?Z$/;

export function safeIsoTime(value: unknown): string | undefined {
  if (typeof value !== "string" || !ISO_UTC.test(value)) return undefined;
  return Number.isNaN(Date.parse(value)) ? undefined : value;
}

// eslint-disable-next-line no-control-regex
const SCENARIO_REJECT = [
  /^(run|analysis):\d+$/i,
  /[\u0000-\u001f]/,
  /[A-Za-z]:[\\/]/,
  /\/Users\//,
  /\/home\//,
  /\/private\//,
  /\/tmp\//,
  /\/var\//,
  /secret/i,
  /token/i,
  /password/i,
];

export function cleanScenarioName(value: unknown): string | undefined {
  if (typeof value !== "string") return undefined;
  const trimmed = value.trim();
  if (!trimmed || trimmed.length > 160 || SCENARIO_REJECT.some((re) => re.test(trimmed))) return undefined;
  return trimmed;
}

export interface RecordLabelInput {
  scenario?: unknown;
  trainingAt?: unknown;
  analysisCompletedAt?: unknown;
  titleOnly?: boolean;
}

export function presentRecordLabel(input: RecordLabelInput): string {
  const scenario = cleanScenarioName(input.scenario) ?? t("analysis.scenario.unnamed");
  if (input.titleOnly) return scenario;
  return t("analysis.record.label", {
    scenario,
    trainingAt: safeIsoTime(input.trainingAt) ?? t("analysis.record.trainingUnknown"),
    analysisAt: safeIsoTime(input.analysisCompletedAt) ?? t("analysis.record.analysisPending"),
  });
}

function twoDigitTime(d: Date): string {
  return d.toLocaleTimeString(dateLocale(), { hour: "2-digit", minute: "2-digit", hour12: false });
}

function sameDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

export function formatHistoryDate(value: unknown, now = new Date()): string {
  if (value === undefined || value === null || value === "") return t("history.time.unknown");
  const d = new Date(value as string);
  if (Number.isNaN(d.getTime())) return String(value);
  const time = twoDigitTime(d);
  if (sameDay(d, now)) return t("history.time.today", { time });
  const yesterday = new Date(now);
  yesterday.setDate(now.getDate() - 1);
  if (sameDay(d, yesterday)) return t("history.time.yesterday", { time });
  return t("history.time.monthDay", { month: d.getMonth() + 1, day: d.getDate(), time });
}
