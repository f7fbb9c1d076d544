// What the analysis video pane shows of an analysis record: family support, timeline and video kind.
import { asObject, presentRecordLabel, safeNumber, safeText } from "../../services/recordText";

type Json = Record<string, unknown>;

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
