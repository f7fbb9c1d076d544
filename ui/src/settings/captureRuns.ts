// What the capture section says about each recorded run: video and input evidence, and a one-word status.
import { t, type TextKey } from "../services/i18n";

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
  const video = side(
    run.video_attached,
    run.video_error,
    "video_waiting_artifact",
    VIDEO_ERROR_KEYS,
    "capture.evidence.videoRecorded",
    "not_recorded",
    "capture.evidence.videoMissingDetail",
    "capture.evidence.videoMissing",
  );
  const trace = side(
    run.raw_attached,
    run.trace_error,
    "trace_waiting_snapshot",
    TRACE_ERROR_KEYS,
    "capture.evidence.traceRecorded",
    "missing",
    "capture.evidence.traceMissingDetail",
    "capture.evidence.traceMissing",
  );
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
