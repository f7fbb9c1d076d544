// A coach run as the view follows it, and the activity segments its events turn into. Pure.
import { ANALYSIS_START_COMMANDS, commandLabel } from "./commands";
import type { Translate } from "../../services/i18n";
import type { CoachRun, RunError, RunEvent } from "../../services/responses";

export type Json = Record<string, unknown>;

export type { CoachRun, RunError, RunEvent };

export interface ToolStep {
  key: string;
  label: string;
  meta: string | null;
  state: "active" | "done" | "fail";
  command: string | null;
  durationMs?: number;
  startedAtMs?: number | null;
  argsPreview?: string;
  resultPreview?: string;
  etaSeconds?: number;
}

export type Segment =
  | { kind: "thinking"; key: string; text: string; streaming: boolean; startedAtMs: number | null; frozenMs: number | null }
  | { kind: "compaction"; key: string; startedAtMs: number | null }
  | { kind: "tool"; step: ToolStep };

export const ANALYSIS_REF = /^analysis:[1-9][0-9]*$/;

export function isActiveStatus(status: unknown): boolean {
  return status === "queued" || status === "running";
}

export function isActiveRun(run: CoachRun | null | undefined): run is CoachRun & { status: "queued" | "running" } {
  return !!run && isActiveStatus(run.status);
}

export function timeMs(iso: unknown): number | null {
  if (typeof iso !== "string" || iso.trim() === "") return null;
  const n = Date.parse(iso);
  return Number.isNaN(n) ? null : n;
}

const text = (v: unknown): string | undefined => (typeof v === "string" ? v : undefined);
const nonBlank = (v: unknown): string | undefined => (typeof v === "string" && v.trim() !== "" ? v : undefined);

export function closeThinking<S extends Segment>(seg: S, atMs: number, finalText?: string): S {
  if (seg.kind !== "thinking") return seg;
  const frozen = seg.frozenMs ?? (seg.startedAtMs !== null && atMs > seg.startedAtMs ? atMs - seg.startedAtMs : null);
  return { ...seg, text: finalText ?? seg.text, streaming: false, frozenMs: frozen };
}

function lastThinkingIndex(segments: Segment[]): number {
  for (let i = segments.length - 1; i >= 0; i -= 1) if (segments[i].kind === "thinking") return i;
  return -1;
}

function closeOpenThinking(segments: Segment[], atMs: number, finalText?: string): Segment[] {
  const i = lastThinkingIndex(segments);
  const seg = segments[i];
  if (i < 0 || seg.kind !== "thinking" || !seg.streaming) return segments;
  const out = [...segments];
  out[i] = closeThinking(seg, atMs, finalText);
  return out;
}

const FAIL_CODES = new Set(["failed", "cancelled", "unavailable"]);

/** The tool step an event describes, updating the step with the same key when there is one. */
export function toolStepFromEvent(event: RunEvent, prev: ToolStep | undefined, key: string, t: Translate): ToolStep {
  const p = event.payload ?? {};
  const command = nonBlank(p.command_name);
  const toolName = nonBlank(p.tool_name);
  const warning = nonBlank(p.warning_or_error?.message);
  let label: string;
  if (command) label = commandLabel(command, t);
  else if (prev) label = prev.label;
  else if (toolName) label = commandLabel(toolName, t);
  else if (nonBlank(p.topic)) label = t("coach.tool.getCoachKnowledge");
  else label = text(event.message) ?? "";
  const meta = warning ?? (!command ? nonBlank(p.topic) : undefined) ?? prev?.meta ?? null;
  const state: ToolStep["state"] = p.state === "failed" || FAIL_CODES.has(String(event.code)) ? "fail" : p.state === "started" ? "active" : "done";
  const duration = p.duration_ms !== undefined ? Math.round(p.duration_ms) : prev?.durationMs;
  return {
    key,
    label,
    meta,
    state,
    command: command ?? prev?.command ?? null,
    durationMs: duration,
    startedAtMs: state === "active" ? timeMs(event.created_at) : (prev?.startedAtMs ?? null),
    argsPreview: p.args_preview ?? prev?.argsPreview,
    resultPreview: p.result_preview ?? prev?.resultPreview,
  };
}

function upsertTool(segments: Segment[], step: ToolStep): Segment[] {
  const at = segments.findIndex((s) => s.kind === "tool" && s.step.key === step.key);
  if (at < 0) return [...segments, { kind: "tool", step }];
  const out = [...segments];
  out[at] = { kind: "tool", step };
  return out;
}

function priorStep(segments: Segment[], key: string): ToolStep | undefined {
  const found = segments.find((s) => s.kind === "tool" && s.step.key === key);
  return found && found.kind === "tool" ? found.step : undefined;
}

export interface LiveState {
  /** Set once any "thinking_started" event has been seen (kept for the view's life). */
  sawThinking: boolean;
  /** View-wide counter for the keys of thinking segments opened by partial messages. */
  counter: number;
}

/** Applies one streamed event to the live segments. */
export function applyLiveEvent(segments: Segment[], event: RunEvent, state: LiveState, t: Translate, now = Date.now()): Segment[] {
  const at = timeMs(event.created_at) ?? now;
  if (event.type === "phase") {
    if (event.code === "compaction_started") {
      const seg: Segment = { kind: "compaction", key: event.event_ref || `live-compaction-${event.sequence}`, startedAtMs: timeMs(event.created_at) ?? now };
      const i = segments.findIndex((s) => s.kind === "compaction");
      if (i < 0) return [...segments, seg];
      const out = [...segments];
      out[i] = seg;
      return out;
    }
    if (event.code === "compaction_completed" || event.code === "compaction_failed") return segments.filter((s) => s.kind !== "compaction");
    if (event.code === "thinking_started") {
      const p = event.payload ?? {};
      if (!("thinking_text" in p)) return segments;
      state.sawThinking = true;
      const closed = closeOpenThinking(segments, at, text(p.thinking_text));
      return [
        ...closed,
        {
          kind: "thinking",
          key: event.event_ref || `live-think-${event.sequence}`,
          text: "",
          streaming: true,
          startedAtMs: timeMs(event.created_at) ?? now,
          frozenMs: null,
        },
      ];
    }
    return segments;
  }
  if (event.type === "tool") {
    const p = event.payload ?? {};
    const key = nonBlank(p.tool_call_id) ?? (event.event_ref || `tool-${event.sequence}`);
    const closed = closeOpenThinking(segments, at);
    return upsertTool(closed, toolStepFromEvent(event, priorStep(closed, key), key, t));
  }
  return segments;
}

/** Live thinking text from a "partial" message. */
export function applyPartialThinking(segments: Segment[], thinking: string, state: LiveState, now = Date.now()): Segment[] {
  const idx = state.sawThinking ? lastThinkingIndex(segments) : segments.findIndex((s) => s.kind === "thinking");
  if (idx < 0) {
    state.counter += 1;
    const key = state.sawThinking ? `live-think-p${state.counter}` : `live-think-legacy${state.counter}`;
    return [...segments, { kind: "thinking", key, text: thinking, streaming: true, startedAtMs: now, frozenMs: null }];
  }
  const out = [...segments];
  const seg = out[idx];
  if (seg.kind === "thinking") out[idx] = { ...seg, text: thinking };
  return out;
}

/** Segments rebuilt from a run's events (after a reload or while polling). */
export function rebuildSegments(run: CoachRun, t: Translate, now = Date.now()): Segment[] {
  let segments: Segment[] = [];
  let thinkingCount = 0;
  for (const event of run.events) {
    const at = timeMs(event.created_at) ?? now;
    const p = event.payload ?? {};
    if (event.type === "phase" && event.code === "compaction_started") {
      segments = segments.filter((s) => s.kind !== "compaction");
      segments.push({ kind: "compaction", key: `compaction-${event.sequence}`, startedAtMs: timeMs(event.created_at) });
    } else if (event.type === "phase" && (event.code === "compaction_completed" || event.code === "compaction_failed")) {
      segments = segments.filter((s) => s.kind !== "compaction");
    } else if (event.type === "phase" && event.code === "thinking_started" && "thinking_text" in p) {
      const final = text(p.thinking_text);
      const i = lastThinkingIndex(segments);
      const last = segments[i];
      if (last && last.kind === "thinking" && !last.streaming && final) {
        segments[i] = { ...last, text: final };
      }
      segments = closeOpenThinking(segments, at, final);
      segments.push({
        kind: "thinking",
        key: `think-${event.sequence}-${thinkingCount}`,
        text: "",
        streaming: true,
        startedAtMs: timeMs(event.created_at),
        frozenMs: null,
      });
      thinkingCount += 1;
    } else if (event.type === "text") {
      segments = closeOpenThinking(segments, at);
    } else if (event.type === "tool") {
      const key = nonBlank(p.tool_call_id) ?? (event.event_ref || `tool-${event.sequence}`);
      segments = closeOpenThinking(segments, at);
      segments = upsertTool(segments, toolStepFromEvent(event, priorStep(segments, key), key, t));
    }
  }
  const start = timeMs(run.created_at);
  if (run.status === "queued" && !segments.some((s) => s.kind === "tool" && s.step.state === "active")) {
    segments.push({ kind: "tool", step: { key: "coach-active", label: t("coach.step.waitStart"), meta: null, state: "active", command: null, startedAtMs: start } });
  } else if (run.status === "running" && segments.length === 0) {
    segments.push({
      kind: "tool",
      step: { key: "coach-running-placeholder", label: t("coach.step.understanding"), meta: null, state: "active", command: null, startedAtMs: start },
    });
  }
  return segments;
}

/** The segments the work stream shows for the current run. */
export function shownSegments(run: CoachRun, live: Segment[], t: Translate, etaSeconds?: number, now = Date.now()): Segment[] {
  let segments = live.length > 0 ? live : rebuildSegments(run, t, now);
  if (!isActiveRun(run)) {
    segments = segments
      .filter((s) => s.kind !== "compaction")
      .map((s) =>
        s.kind === "thinking" && s.streaming
          ? closeThinking(s, now)
          : s.kind === "tool" && s.step.state === "active"
            ? { kind: "tool", step: { ...s.step, state: "fail" } }
            : s,
      );
  }
  if (etaSeconds !== undefined) {
    segments = segments.map((s) =>
      s.kind === "tool" && s.step.command && ANALYSIS_START_COMMANDS.has(s.step.command) ? { kind: "tool", step: { ...s.step, etaSeconds } } : s,
    );
  }
  return segments;
}

/** What is kept of a succeeded turn above its reply. A step whose end never arrived is shown as the
 *  ended run showed it (failed): an archived turn has nothing left to count. */
export function archiveSegments(segments: Segment[], now = Date.now()): Segment[] {
  return segments
    .map((s) =>
      s.kind === "thinking" && s.streaming
        ? closeThinking(s, now)
        : s.kind === "tool" && s.step.state === "active"
          ? { kind: "tool" as const, step: { ...s.step, state: "fail" as const } }
          : s,
    )
    .filter((s) => s.kind !== "compaction" && !(s.kind === "thinking" && s.text.trim() === ""));
}

/** A failed copy of a run whose connection was lost. */
export function interruptedRun(run: CoachRun, message: string): CoachRun {
  return { ...run, status: "failed", error: { domain: "network", code: "run_interrupted", message, retryable: true } };
}

export function isStopRequested(run: CoachRun): boolean {
  return run.events.some((e) => e.type === "status" && e.code === "run_stop_requested");
}

// ---- UI events carried by a run ----

export type UiEvent = { kind: "video_time"; id: string; analysisRef: string; timeMs: number } | { kind: "scenario"; id: string; scenarioName: string };

function uiEventOf(event: RunEvent): Json | null {
  const p = event.payload;
  if (!p || typeof p !== "object") return null;
  const inner = p.ui_event && typeof p.ui_event === "object" ? (p.ui_event as Json) : p;
  return inner.schema_version === "coach_ui_event.v1" ? inner : null;
}

/** The first "video_time" and the first named "scenario" event of a run, each with a key of its own. */
export function findUiEvents(run: CoachRun): UiEvent[] {
  const out: UiEvent[] = [];
  let video = false;
  let scenario = false;
  for (const e of run.events) {
    const u = uiEventOf(e);
    if (!u) continue;
    const id = `${e.event_ref || e.sequence}|${JSON.stringify(u)}`;
    if (!video && u.kind === "video_time" && typeof u.analysis_ref === "string" && typeof u.time_ms === "number" && Number.isFinite(u.time_ms)) {
      video = true;
      out.push({ kind: "video_time", id, analysisRef: u.analysis_ref, timeMs: u.time_ms });
    } else if (!scenario && u.kind === "scenario" && nonBlank(u.scenario_name)) {
      scenario = true;
      out.push({ kind: "scenario", id, scenarioName: (u.scenario_name as string).trim() });
    }
  }
  return out;
}
