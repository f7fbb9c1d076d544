// What the discussion bar and the current-training chip show, apart from how they draw it.
import { t as translate, type TextKey } from "../../services/i18n";

type Json = Record<string, unknown>;

/** Scenario (else "Analysis #id"), followed by the KovaaK run when known. */
export function analysisChipLabel(id: number, scenario: unknown, runId: unknown): string {
  const name = typeof scenario === "string" && scenario.trim() ? scenario.trim() : translate("coach.analysis.fallbackLabel", { id });
  return typeof runId === "number" && Number.isSafeInteger(runId) ? name + translate("coach.discussion.runSuffix", { runId }) : name;
}

export interface TrainingItem {
  display_name: string | null;
  status: string;
  practice_condition: string | null;
  dose_guardrail: string | null;
  retest: string | null;
  scenario_availability: string;
}
export interface TrainingRecord {
  availability: string;
  reason: string;
  items: TrainingItem[];
}
export interface TrainingState {
  record: TrainingRecord | null;
  unreadable: boolean;
}

const text = (v: unknown) => (typeof v === "string" && v.trim() ? v : null);

export function parseTraining(answer: unknown): TrainingRecord | null {
  const a = (answer ?? {}) as Json;
  if (a.schema_version !== "current_training.v1") return null;
  const items = Array.isArray(a.items) ? (a.items as Json[]).filter((i) => i && typeof i === "object") : [];
  return {
    availability: String(a.availability ?? ""),
    reason: String(a.reason ?? ""),
    items: items.map((i) => ({
      display_name: text(i.display_name),
      status: String(i.status ?? ""),
      practice_condition: text(i.practice_condition),
      dose_guardrail: text(i.dose_guardrail),
      retest: text(i.retest),
      scenario_availability: String(i.scenario_availability ?? ""),
    })),
  };
}

/** The chip's view of what the conversation last read: an answer of another schema version is unreadable. */
export function trainingState(answer: unknown, failed: boolean): TrainingState {
  const record = answer === null || answer === undefined ? null : parseTraining(answer);
  return { record, unreadable: failed || (answer !== null && answer !== undefined && record === null) };
}

export function currentItem(record: TrainingRecord | null): TrainingItem | null {
  if (!record) return null;
  return record.items.find((i) => i.status === "active") ?? record.items[0] ?? null;
}

/** The chip's text key and arguments, or null when there is no chip. */
export function chipText(state: TrainingState, t: (key: TextKey) => string): string | null {
  const { record, unreadable } = state;
  const noPlan = record?.reason === "no_current_plan";
  const unavailable = record?.availability === "unavailable" && !noPlan;
  const item = currentItem(record);
  if (unreadable && !record) return t("coach.training.chipUnreadable");
  if (unavailable) return t("coach.training.chipUnavailable");
  if (noPlan) return t("coach.training.chipNoPlan");
  if (item) return item.display_name ?? t("coach.training.unnamedItem");
  if (record) return t("coach.training.chipFallback");
  return null;
}
