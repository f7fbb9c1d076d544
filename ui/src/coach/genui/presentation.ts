// A coach reply as an ordered list of text and generated-UI segments, and the guards around generated UI:
// library and version, size and chart budget, statements the coach may not use, parser and renderer errors.
// No rendering library here: the renderer is loaded only when a segment passes these checks.
import { isStalePresentation, isValidPresentation as validPresentation, type Presentation as RunPresentation } from "../run/presentation";
import type { TextKey } from "../../services/i18n";

export const PRESENTATION_SCHEMA = "coach_presentation.v1";
export const COACH_LIBRARY_ID = "coach-openui";
export const COACH_LIBRARY_VERSION = "1.1.0";
export const SOURCE_BUDGET_BYTES = 65536;
export const MAX_CHARTS = 2;
export const MAX_ACTION_MESSAGE = 2000;

export type GenerationStatus = "streaming" | "completed" | "stopped" | "interrupted" | "failed";

export interface TextSegment {
  id: string;
  kind: "text";
  text: string;
}
export interface OpenUiSegment {
  id: string;
  kind: "openui";
  source: string;
  library_id: string;
  library_version: string;
}
export type Segment = TextSegment | OpenUiSegment;

export interface Presentation {
  schema_version: typeof PRESENTATION_SCHEMA;
  message_id: unknown;
  run_id: unknown;
  revision: number;
  generation_status: GenerationStatus;
  cause?: string;
  segments: Segment[];
}

/** The record's validity and staleness are the ones following a run uses. */
export function isValidPresentation(value: unknown): value is Presentation {
  return validPresentation(value);
}

/** P is stale against N when N is for the same message and run and has a higher revision. */
export function isStale(p: Presentation, newer: Presentation | null | undefined): boolean {
  return isStalePresentation(p as unknown as RunPresentation, newer);
}

// ---- cutting reply text into segments ----

interface Line {
  text: string;
  end: string;
}

function splitLines(text: string): Line[] {
  const lines: Line[] = [];
  const re = /\r\n|\n|\r/g;
  let last = 0;
  for (const m of text.matchAll(re)) {
    lines.push({ text: text.slice(last, m.index), end: m[0] });
    last = (m.index ?? 0) + m[0].length;
  }
  if (last < text.length || text.length === 0) lines.push({ text: text.slice(last), end: "" });
  return lines;
}

const OPENING_FENCE = /^ {0,3}(`{3,}|~{3,})(.*)$/;

function closingFence(line: string, char: string, minLength: number): boolean {
  const m = /^ {0,3}(`{3,}|~{3,})[ \t]*$/.exec(line);
  return !!m && m[1][0] === char && m[1].length >= minLength;
}

export function cutReplyText(text: string): Array<{ kind: "text"; text: string } | { kind: "openui"; source: string }> {
  const out: Array<{ kind: "text"; text: string } | { kind: "openui"; source: string }> = [];
  const lines = splitLines(text);
  let pending = "";
  const flush = () => {
    if (pending) out.push({ kind: "text", text: pending });
    pending = "";
  };
  let i = 0;
  while (i < lines.length) {
    const line = lines[i];
    const fence = OPENING_FENCE.exec(line.text);
    if (fence) {
      const char = fence[1][0];
      if (char === "`" && fence[2].replace(/[ \t]+$/, "") === "openui-lang") {
        flush();
        let source = "";
        let j = i + 1;
        let closed = false;
        for (; j < lines.length; j++) {
          if (closingFence(lines[j].text, "`", fence[1].length)) {
            closed = true;
            break;
          }
          source += lines[j].text + lines[j].end;
        }
        if (closed) {
          source = source.replace(/\r\n$/, "").replace(/\n$/, "").replace(/\r$/, "");
          pending += lines[j].end;
        }
        if (source) out.push({ kind: "openui", source });
        i = j + 1;
        continue;
      }
      // Any other fenced block is left out of the reply, with one empty line after it.
      let j = i + 1;
      while (j < lines.length && !closingFence(lines[j].text, char, 3)) j++;
      if (j >= lines.length) break;
      i = j + 1;
      if (i < lines.length && lines[i].text === "") i++;
      continue;
    }
    const isLast = i === lines.length - 1;
    if (isLast && (line.end === "" || line.end === "\r") && /^ {0,3}`{1,2}$/.test(line.text)) break;
    pending += line.text + line.end;
    i++;
  }
  flush();
  return out;
}

export function presentationFromText(text: string, messageId: unknown, runId: unknown, status: GenerationStatus | undefined): Presentation {
  const segments: Segment[] = cutReplyText(text).map((s, index) =>
    s.kind === "text"
      ? { id: `seg:${index}`, kind: "text", text: s.text }
      : { id: `seg:${index}`, kind: "openui", source: s.source, library_id: COACH_LIBRARY_ID, library_version: COACH_LIBRARY_VERSION },
  );
  const generation = status ?? "completed";
  const cause = generation === "stopped" ? "stopped" : generation === "interrupted" ? "process_interrupted" : undefined;
  return {
    schema_version: PRESENTATION_SCHEMA,
    message_id: messageId ?? null,
    run_id: runId ?? null,
    revision: 1,
    generation_status: generation,
    ...(cause ? { cause } : {}),
    segments,
  };
}

export function effectiveGenerationStatus(given: GenerationStatus | undefined, presentation: Presentation): GenerationStatus {
  if (given && (presentation.generation_status === "streaming" || given === "failed" || given === "stopped" || given === "interrupted")) return given;
  return presentation.generation_status;
}

// ---- guards ----

const LEAKED_LINE = /^\s*(?:[A-Za-z_$][A-Za-z0-9_$]*\s*=\s*)?[A-Za-z_$][A-Za-z0-9_$]*\s*\(/;

/** Generated UI that leaked into the written text (a line such as root = Stack( or Note (…). */
export function hasLeakedCode(text: string): boolean {
  return text.split(/\r\n|\n|\r/).some((line) => LEAKED_LINE.test(line));
}

const CHART_CALL = /\b[A-Za-z][A-Za-z0-9_]*Chart\s*\(/g;

export function utf8Length(text: string): number {
  return new TextEncoder().encode(text).length;
}

export function overBudget(source: string): boolean {
  if (utf8Length(source) > SOURCE_BUDGET_BYTES) return true;
  return (source.match(CHART_CALL)?.length ?? 0) > MAX_CHARTS;
}

export type SegmentState = "rendering" | "ready" | "degraded" | "failed";
export type SegmentCause = "unsupported_library" | "budget_exceeded" | "parse_error" | "unknown_component" | "render_error" | "stopped" | "process_interrupted";
export interface SegmentVerdict {
  state: SegmentState;
  cause: SegmentCause | null;
}

/** The checks made before anything is parsed: library and version, then the budget. */
export function precheckSegment(segment: OpenUiSegment): SegmentVerdict | null {
  if (segment.library_id !== COACH_LIBRARY_ID || segment.library_version !== COACH_LIBRARY_VERSION) return { state: "failed", cause: "unsupported_library" };
  if (overBudget(segment.source)) return { state: "failed", cause: "budget_exceeded" };
  return null;
}

export interface ErrorLike {
  code?: unknown;
  severity?: unknown;
}
export interface ParseSummary {
  hasRoot: boolean;
  statementCount: number;
  hasQueryOrMutation: boolean;
  errors: ErrorLike[];
}

const PARSE_CODES: ReadonlySet<string> = new Set([
  "parse_error",
  "parse-failed",
  "parse-exception",
  "no-root",
  "missing-required",
  "null-required",
  "inline-reserved",
  "excess-args",
  "type-mismatch",
  "unknown-function",
]);

export function decideSegmentState(input: {
  segment: OpenUiSegment;
  generation: GenerationStatus;
  parse: ParseSummary | null;
  renderErrors: readonly ErrorLike[];
  rendererThrew: boolean;
}): SegmentVerdict {
  const pre = precheckSegment(input.segment);
  if (pre) return pre;
  if (input.parse?.hasQueryOrMutation) return { state: "failed", cause: "parse_error" };
  if (input.rendererThrew) return { state: "failed", cause: "render_error" };
  if (!input.parse || input.generation === "streaming") return { state: "rendering", cause: null };
  const root = input.parse.hasRoot;
  if (input.generation === "stopped" || input.generation === "interrupted") {
    return { state: root ? "degraded" : "failed", cause: input.generation === "stopped" ? "stopped" : "process_interrupted" };
  }
  if (input.generation === "failed") return { state: root ? "degraded" : "failed", cause: null };
  const errors = [...input.parse.errors, ...input.renderErrors.filter((e) => e.severity !== "warning")];
  const codes = new Set(errors.map((e) => String(e.code)));
  if (root) {
    if (codes.has("unknown-component")) return { state: "degraded", cause: "unknown_component" };
    if ([...codes].some((c) => PARSE_CODES.has(c))) return { state: "degraded", cause: "parse_error" };
    if (codes.has("render-error") || codes.has("runtime-error")) return { state: "degraded", cause: "render_error" };
    return { state: "ready", cause: null };
  }
  return { state: "failed", cause: codes.has("unknown-component") ? "unknown_component" : "parse_error" };
}

// ---- notes ----

export function noteKey(verdict: SegmentVerdict, generation: GenerationStatus): TextKey {
  // A stopped reply says it was interrupted even where it still drew something.
  if (verdict.state === "degraded" && verdict.cause !== "stopped" && verdict.cause !== "process_interrupted") return "coach.presentation.partial";
  if (verdict.cause === "unsupported_library") return "coach.presentation.unsupported";
  if (verdict.cause === "budget_exceeded") return "coach.presentation.budget";
  if (verdict.cause === "process_interrupted" || verdict.cause === "stopped") return "coach.presentation.interrupted";
  if (generation === "failed") return "coach.presentation.failed";
  return "coach.presentation.parse";
}

// ---- diagnostics ----

const KNOWN_CODES: ReadonlySet<string> = new Set([...PARSE_CODES, "unknown-component", "render-error", "runtime-error", "unresolved-ref", "forbidden-call"]);

export interface DiagnosticContext {
  conversationId: unknown;
  messageId: unknown;
  runId: unknown;
  segmentId: string;
  revision: number;
  generationStatus: GenerationStatus;
}

const cut = (value: unknown, max: number): string | null => (value === null || value === undefined ? null : String(value).slice(0, max));

function stageOf(verdict: SegmentVerdict, generation: GenerationStatus): string {
  switch (verdict.cause) {
    case "render_error":
      return "render";
    case "budget_exceeded":
      return "budget";
    case "unsupported_library":
      return "library";
    case "stopped":
    case "process_interrupted":
      return "generation";
  }
  if (generation === "failed" && verdict.cause === null && verdict.state !== "ready") return "generation";
  return verdict.state === "ready" ? "complete" : "parse";
}

export function buildDiagnostic(input: {
  context: DiagnosticContext;
  verdict: SegmentVerdict;
  libraryId: string;
  libraryVersion: string;
  source: string;
  parse: ParseSummary | null;
  errors: readonly ErrorLike[];
}): Record<string, unknown> {
  const codes: string[] = [];
  const all = [...input.errors];
  if (input.parse && !input.parse.hasRoot) all.push({ code: "no-root" });
  for (const e of all) {
    const code = typeof e.code === "string" && KNOWN_CODES.has(e.code) ? e.code : "unknown-error";
    if (!codes.includes(code) && codes.length < 16) codes.push(code);
  }
  const c = input.context;
  return {
    event: "coach_openui",
    conversation_id: c.conversationId ?? null,
    message_id: cut(c.messageId, 256),
    run_id: cut(c.runId, 256),
    segment_id: cut(c.segmentId, 256),
    revision: c.revision,
    generation_status: c.generationStatus,
    render_state: input.verdict.state,
    cause: input.verdict.cause,
    stage: stageOf(input.verdict, c.generationStatus),
    library_id: cut(input.libraryId, 64),
    library_version: cut(input.libraryVersion, 32),
    source_length: input.source.length,
    root_present: input.parse ? input.parse.hasRoot : false,
    statement_count: input.parse ? input.parse.statementCount : 0,
    codes,
  };
}

// ---- actions ----

export interface CoachUiActionRecord {
  schema_version: "coach_ui_action.v1";
  interaction_id: string;
  message_id: string;
  segment_id: string;
  kind: "to_assistant";
  message: string;
}

let actionCounter = 0;

export function newInteractionId(): string {
  try {
    if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  } catch {
    // no secure context: fall through
  }
  actionCounter += 1;
  return `openui-action-${Date.now().toString(36)}-${actionCounter.toString(36)}`;
}

/** The record a ToAssistant action sends, or null when its message is blank or too long. */
export function toAssistantAction(message: unknown, messageId: unknown, segmentId: string): CoachUiActionRecord | null {
  if (typeof message !== "string") return null;
  const trimmed = message.trim();
  if (!trimmed || trimmed.length > MAX_ACTION_MESSAGE) return null;
  return {
    schema_version: "coach_ui_action.v1",
    interaction_id: newInteractionId(),
    message_id: String(messageId ?? ""),
    segment_id: segmentId,
    kind: "to_assistant",
    message: trimmed,
  };
}
