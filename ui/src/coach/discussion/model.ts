// What the discussion bar and the current-training chip show, apart from how they draw it.
import { t as translate, type TextKey } from "../../services/i18n";
import type { CurrentTraining, TrainingItem, TrainingRecord } from "../../services/responses";

type Json = Record<string, unknown>;

/** Scenario (else "Analysis #id"), followed by the KovaaK run when known. */
export function analysisChipLabel(id: number, scenario: unknown, runId: unknown): string {
  const name = typeof scenario === "string" && scenario.trim() ? scenario.trim() : translate("coach.analysis.fallbackLabel", { id });
  return typeof runId === "number" && Number.isSafeInteger(runId) ? name + translate("coach.discussion.runSuffix", { runId }) : name;
}

export type { TrainingItem, TrainingRecord };

export interface TrainingState {
  record: TrainingRecord | null;
  unreadable: boolean;
}

/** The chip's view of what the conversation last read: an answer of another schema version is unreadable. */
export function trainingState(read: CurrentTraining | null, failed: boolean): TrainingState {
  const record = read?.record ?? null;
  return { record, unreadable: failed || (read !== null && record === null) };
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
