// Pure functions that turn the companion programs' raw records into what screens show.
import { dateLocale, t, type TextKey, type KeySuffix } from "./i18n";

export const ANALYSIS_AUTO_TEACH_EVENT = "mirelo-zandit:analysis-auto-teach";
export const COACH_SESSION_UPDATED_EVENT = "mirelo-zandit:coach-session-updated";
export const MEMBER_EXCHANGED_EVENT = "mirelo-zandit:member-exchanged";
export const COACH_PENDING_INTENT_KEY = "mirelo-zandit.ui.coach-pending-intent";
export const ANALYSIS_AUTO_TEACH_KEY = "mirelo-zandit.analysis-auto-teach";
export const LAST_COACH_SESSION_KEY = "mirelo-zandit.last-coach-session";

type Json = Record<string, unknown>;

// ---- sanitising helpers ----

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

// ---- record label ----

// eslint-disable-next-line no-control-regex
const SCENARIO_REJECT = [/^(run|analysis):\d+$/i, /[\u0000-\u001f]/, /[A-Za-z]:[\\/]/, /\/Users\//, /\/home\//, /\/private\//, /\/tmp\//, /\/var\//, /secret/i, /token/i, /password/i];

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

// ---- analysis workspace ----

export type FamilyStatus = "supported" | "descriptive" | "outcome-only" | "unavailable";
export interface TimelineEntry {
  frame?: number;
  time_s?: number;
  relative_ms?: number;
  type: string;
  label: string;
  source?: string;
}
export interface AnalysisView {
  analysisId: unknown;
  scenario: string;
  family: { status: FamilyStatus };
  timeline: TimelineEntry[];
  video: { kind: "seekable" | "native-only" | "unavailable" };
}

export function presentAnalysisWorkspace(record: unknown): AnalysisView | undefined {
  const rec = asObject(record);
  const result = asObject(rec.result);
  if (result.schema_version !== "analysis_result.v2") return undefined;
  const snapshot = result.input_snapshot;
  const deterministic = result.deterministic;
  const evidence = result.evidence;
  if (!snapshot || typeof snapshot !== "object" || Array.isArray(snapshot)) return undefined;
  if (!deterministic || typeof deterministic !== "object" || Array.isArray(deterministic)) return undefined;
  if (!evidence || typeof evidence !== "object" || Array.isArray(evidence)) return undefined;
  const sources = (evidence as Json).sources;
  if (!sources || typeof sources !== "object") return undefined;

  const d = deterministic as Json;
  const s = asObject((snapshot as Json).scenario_resolution);
  const support = safeText(d.support_status) ?? safeText(asObject(result.scenario).support_status);
  const ceiling = safeText(s.claim_ceiling);
  let status: FamilyStatus;
  if (support === "outcome_only" || ceiling === "outcome_only") status = "outcome-only";
  else if (ceiling === "descriptive_only" || support === "partial") status = "descriptive";
  else if (safeText(s.family_analyzer_dispatch) === "allowed" && ceiling === "family_specific" && support === "supported") status = "supported";
  else status = "unavailable";

  const history = asObject(rec.history);
  const replayKind = asObject(history.visual_replay).kind;
  const video = replayKind === "seekable_mp4" ? "seekable" : replayKind === "native_only" ? "native-only" : "unavailable";

  const label = presentRecordLabel({
    scenario: safeText((snapshot as Json).scenario) ?? safeText(history.scenario),
    trainingAt: rec.training_at ?? history.training_at,
    analysisCompletedAt: rec.analysis_completed_at ?? result.completed_at ?? rec.finished_at,
  });
  const separator = label.indexOf(" | ");
  const scenario = separator >= 0 ? label.slice(0, separator) : label;

  const timeline: TimelineEntry[] = [];
  if (Array.isArray(d.timeline)) {
    for (const raw of d.timeline.slice(0, 500)) {
      const e = asObject(raw);
      if (Object.keys(e).length === 0) continue;
      const type = safeText(e.type) ?? safeText(e.event_type) ?? safeText(e.payload_type) ?? safeText(e.kind) ?? "event";
      timeline.push({
        frame: safeNumber(e.frame),
        time_s: safeNumber(e.time_s),
        relative_ms: safeNumber(e.relative_ms),
        type,
        label: safeText(e.label) ?? safeText(e.id) ?? type,
        source: safeText(e.source),
      });
    }
  }
  return { analysisId: rec.id, scenario, family: { status }, timeline, video: { kind: video } };
}

// ---- history ----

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

const FOURTEEN_DAYS_MS = 1209600000;

export function computeAnalysisEtaSeconds(sessions: readonly Json[], currentAnalysisType?: string, now = Date.now()): number | undefined {
  const samples: { seconds: number; type: unknown }[] = [];
  for (const s of sessions) {
    if (s.status !== "done" || typeof s.finished_at !== "string") continue;
    const startText = (s.started_at ?? s.created_at) as unknown;
    if (typeof startText !== "string") continue;
    const finish = Date.parse(s.finished_at);
    const start = Date.parse(startText);
    if (Number.isNaN(finish) || now - finish > FOURTEEN_DAYS_MS) continue;
    const seconds = (finish - start) / 1000;
    if (!Number.isFinite(seconds) || seconds <= 0 || seconds > 3600) continue;
    samples.push({ seconds, type: s.analysis_type });
  }
  if (samples.length === 0) return undefined;
  const ofType = currentAnalysisType ? samples.filter((x) => x.type === currentAnalysisType) : [];
  const chosen = (ofType.length >= 3 ? ofType : samples).map((x) => x.seconds).sort((a, b) => a - b);
  const mid = chosen.length >> 1;
  const median = chosen.length % 2 ? chosen[mid] : (chosen[mid - 1] + chosen[mid]) / 2;
  return Math.max(5, Math.ceil(median / 5) * 5);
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

export function buildAnalysisAutoTeachContent(ref: string): string {
  return t("coach.draft.autoTeach", { ref });
}

export function presentStorageCategories(categories: unknown): { label: string; bytes: number }[] {
  const c = asObject(categories);
  const rows: [TextKey, string][] = [
    ["settings.storage.analysisArtifacts", "analysis_artifacts_bytes"],
    ["settings.storage.runVideo", "run_video_bytes"],
    ["settings.storage.runRaw", "run_raw_bytes"],
    ["settings.storage.incomplete", "incomplete_recovery_bytes"],
    ["settings.storage.orphanQuarantine", "orphan_quarantine_bytes"],
  ];
  return rows.map(([key, field]) => ({ label: t(key), bytes: safeNumber(c[field]) ?? 0 }));
}

// ---- stored values ----

type StorageLike = Pick<Storage, "getItem" | "setItem"> | null | undefined;

export function readAutoTaughtAnalyses(storage: StorageLike): Set<string> {
  try {
    const list = JSON.parse(storage?.getItem(ANALYSIS_AUTO_TEACH_KEY) ?? "[]") as unknown;
    return new Set(Array.isArray(list) ? list.filter((x): x is string => typeof x === "string") : []);
  } catch {
    return new Set();
  }
}

export function markAnalysisAutoTaught(storage: StorageLike, ref: string): void {
  try {
    const set = readAutoTaughtAnalyses(storage);
    set.add(ref);
    storage?.setItem(ANALYSIS_AUTO_TEACH_KEY, JSON.stringify(Array.from(set)));
  } catch {
    // skipped
  }
}

export function readLastCoachSessionId(storage: StorageLike): number | undefined {
  try {
    const raw = storage?.getItem(LAST_COACH_SESSION_KEY);
    if (!raw || !/^\d+$/.test(raw)) return undefined;
    const n = Number(raw);
    return Number.isSafeInteger(n) && n > 0 ? n : undefined;
  } catch {
    return undefined;
  }
}

export function writeLastCoachSessionId(storage: StorageLike, id: number): void {
  try {
    storage?.setItem(LAST_COACH_SESSION_KEY, String(id));
  } catch {
    // skipped
  }
}

// ---- capture runs ----

const VIDEO_ERROR_KEYS: Record<string, TextKey> = {
  video_capture_unavailable: "capture.error.notRecording",
  video_window_invalid: "capture.error.notRecording",
  video_capture_session_mismatch: "capture.videoError.sessionMismatch",
  video_coverage_gap: "capture.videoError.coverageGap",
  video_pause_unsupported: "capture.videoError.pauseUnsupported",
  video_time_alignment_unavailable: "capture.videoError.timeAlignmentUnavailable",
  video_hardware_invalid: "capture.videoError.hardwareInvalid",
  video_capture_protocol_invalid: "capture.videoError.protocolInvalid",
  video_pending_state_invalid: "capture.videoError.fileInvalid",
  video_managed_path_invalid: "capture.videoError.fileInvalid",
  video_receipt_invalid: "capture.videoError.fileInvalid",
  video_waiting_artifact: "capture.videoError.waitingArtifact",
  removed_by_user: "capture.error.removedByUser",
};

const TRACE_ERROR_KEYS: Record<string, TextKey> = {
  trace_raw_window_coverage_gap: "capture.traceError.coverageGap",
  trace_raw_queue_dropped: "capture.traceError.queueDropped",
  trace_raw_ring_expired: "capture.traceError.ringExpired",
  trace_snapshot_stale: "capture.traceError.snapshotStale",
  trace_capture_unavailable: "capture.error.notRecording",
  trace_snapshot_failed: "capture.traceError.snapshotFailed",
  trace_quality_insufficient: "capture.traceError.qualityInsufficient",
  trace_attach_failed: "capture.traceError.attachFailed",
  trace_legacy_quality_unknown: "capture.traceError.qualityUnknown",
  trace_waiting_snapshot: "capture.traceError.waitingSnapshot",
  removed_by_user: "capture.error.removedByUser",
};

export interface CaptureRunInput {
  scenario?: unknown;
  video_attached?: boolean;
  raw_attached?: boolean;
  video_error?: unknown;
  trace_error?: unknown;
  finalization_state?: unknown;
}

export type EvidenceStatus = "attached" | "not_recorded" | "pending" | "missing";

function codeText(table: Record<string, TextKey>, code: string): string {
  return Object.prototype.hasOwnProperty.call(table, code) ? t(table[code]) : code;
}

function isFinalising(state: unknown): boolean {
  return state === "pending" || state === "capturing" || state === "finalizing";
}

export function describeCaptureRunEvent(run: CaptureRunInput) {
  const finalising = isFinalising(run.finalization_state);
  const side = (
    attached: boolean | undefined,
    error: unknown,
    waitingCode: string,
    table: Record<string, TextKey>,
    attachedKey: TextKey,
    failed: EvidenceStatus,
    detailKey: TextKey,
    missingKey: TextKey,
  ): { status: EvidenceStatus; label: string } => {
    if (attached) return { status: "attached", label: t(attachedKey) };
    if (typeof error === "string" && error && error !== waitingCode) {
      return { status: failed, label: t(detailKey, { detail: codeText(table, error) }) };
    }
    if (error === waitingCode || finalising) return { status: "pending", label: t("capture.evidence.organizing") };
    return { status: failed, label: t(missingKey) };
  };
  const video = side(run.video_attached, run.video_error, "video_waiting_artifact", VIDEO_ERROR_KEYS, "capture.evidence.videoRecorded", "not_recorded", "capture.evidence.videoMissingDetail", "capture.evidence.videoMissing");
  const trace = side(run.raw_attached, run.trace_error, "trace_waiting_snapshot", TRACE_ERROR_KEYS, "capture.evidence.traceRecorded", "missing", "capture.evidence.traceMissingDetail", "capture.evidence.traceMissing");
  const scenario = typeof run.scenario === "string" && run.scenario.trim() ? run.scenario.trim() : t("capture.evidence.unknownScenario");
  return {
    scenario,
    videoLabel: video.label,
    traceLabel: trace.label,
    videoStatus: video.status,
    traceStatus: trace.status,
    healthy: video.status === "attached" && trace.status === "attached",
  };
}

export function summarizeCaptureRunStatus(video: EvidenceStatus, trace: EvidenceStatus): { word: string; tone: "working" | "ready" | "missing" } {
  if (video === "pending" || trace === "pending") return { word: t("capture.status.organizing"), tone: "working" };
  if (video === "attached" && trace === "attached") return { word: t("capture.status.ready"), tone: "ready" };
  if (video === "not_recorded") return { word: t("capture.status.notRecorded"), tone: "working" };
  return { word: t("capture.status.missing"), tone: "missing" };
}

export function finalizationPendingText(code: unknown): string | undefined {
  if (code === "trace_waiting_snapshot") return t("capture.finalization.waitingInputData");
  if (code === "waiting_for_sources") return t("capture.finalization.waitingTrainingData");
  return undefined;
}
