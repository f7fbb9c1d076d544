// Texts of the history screen: record statuses, the coach draft built from a selection, pending finalisation.
import { t, type KeySuffix, type TextKey } from "../services/i18n";
import { formatHistoryDate } from "../services/recordText";

type Json = Record<string, unknown>;

const HISTORY_STATUS_KEYS: Record<string, KeySuffix<"history.status.">> = {
  completed: "completed",
  finalized: "completed",
  available: "available",
  attached: "attached",
  partial: "partial",
  not_present: "notPresent",
  source_unavailable: "sourceUnavailable",
  unavailable: "sourceUnavailable",
  unsupported: "unsupported",
  offline: "offline",
  permission_denied: "permissionDenied",
  deleted: "deleted",
  missing: "missing",
  failed: "failed",
};

export function getHistoryStatusText(status: unknown): string {
  const key = typeof status === "string" && Object.prototype.hasOwnProperty.call(HISTORY_STATUS_KEYS, status) ? HISTORY_STATUS_KEYS[status] : "unavailableFallback";
  return t(`history.status.${key}`);
}

export function buildHistorySections<R extends Json, S>(input: { runs: R[]; sessions: S[] }) {
  return {
    pendingRuns: input.runs.filter((r) => r.readiness_state === "pending_analysis"),
    runRecords: input.runs.filter((r) => r.readiness_state !== "pending_analysis"),
    analysisRecords: input.sessions,
  };
}

interface DraftItem {
  scenario?: unknown;
  created_at?: unknown;
  run_ref?: unknown;
}

function draftPart(items: readonly DraftItem[], one: TextKey, many: TextKey, withScenario: boolean): string {
  if (items.length === 0) return "";
  const texts = items.map((item) => {
    const when = formatHistoryDate(item.created_at);
    const ref = String(item.run_ref ?? "");
    const raw = typeof item.scenario === "string" ? item.scenario.trim() : "";
    if (withScenario && raw) {
      const name = raw.length > 24 ? `${raw.slice(0, 24)}…` : raw;
      return t("coach.draft.itemWithScenario", { name, when, ref });
    }
    return t("coach.draft.itemTimeOnly", { when, ref });
  });
  return t(items.length === 1 ? one : many) + texts.join(t("coach.draft.itemSeparator"));
}

function buildDraft(runs: readonly DraftItem[], analyses: readonly DraftItem[], withScenario: boolean): string {
  const parts = [
    draftPart(runs, "coach.draft.analyzeOne", "coach.draft.analyzeMany", withScenario),
    draftPart(analyses, "coach.draft.referenceOne", "coach.draft.referenceMany", withScenario),
  ].filter(Boolean);
  return parts.join(t("coach.draft.partSeparator")) + t("coach.draft.tail");
}

export function buildCoachAnalysisDraft(input: { runs: readonly DraftItem[]; analyses: readonly DraftItem[] }): string {
  if (input.runs.length === 0 && input.analyses.length === 0) return "";
  const full = buildDraft(input.runs, input.analyses, true);
  return full.length > 240 ? buildDraft(input.runs, input.analyses, false) : full;
}

export function finalizationPendingText(code: unknown): string | undefined {
  if (code === "trace_waiting_snapshot") return t("capture.finalization.waitingInputData");
  if (code === "waiting_for_sources") return t("capture.finalization.waitingTrainingData");
  return undefined;
}
