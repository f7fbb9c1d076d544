// What the analysis player marks on and below its timeline: analysed events, the moments the coach's
// replies point at, and loopable evidence segments. Pure: the same inputs give the same marks.
import type { TimelineEntry } from "./analysisView";
import { t } from "../../services/i18n";
import { splitTimeChips, timeLabel } from "../richtext/parse";
import type { EvidenceSegments } from "../../services/responses";

export type MarkerType = "kill" | "miss" | "peak";
export interface Marker {
  timeMs: number;
  type: MarkerType;
  label: string;
}
export interface ReplayPoint {
  id: string;
  timeMs: number;
  label: string;
}
export interface LoopSegment {
  id: string;
  startMs: number;
  endMs: number;
  label: string;
}

/** Video length bound: a positive length once the duration is known, else none. */
export type Bound = number | undefined;

const MARKER_TYPES: Record<string, MarkerType> = { kill: "kill", miss: "miss", death: "miss", peak: "peak" };

export function deriveMarkers(timeline: readonly TimelineEntry[]): Marker[] {
  const out: Marker[] = [];
  for (const entry of timeline) {
    const type = MARKER_TYPES[entry.type];
    if (!type) continue;
    let time: number | undefined;
    if (typeof entry.relative_ms === "number" && Number.isFinite(entry.relative_ms)) time = entry.relative_ms;
    else if (typeof entry.time_s === "number" && Number.isFinite(entry.time_s)) time = Math.round(entry.time_s * 1000);
    if (time === undefined || time < 0) continue;
    out.push({ timeMs: time, type, label: entry.label });
  }
  // Array sort is stable: equal times keep the timeline's order.
  return out.sort((a, b) => a.timeMs - b.timeMs);
}

// ---- replay points from the coach's replies ----

const IDEOGRAPH = /[\u3400-\u4DBF\u4E00-\u9FFF]/;
const LATIN = /[A-Za-z]/;
const MAX_LABEL = 12;
const MIN_LABEL = 4;
const MAX_REPLAY_POINTS = 8;
const REPLAY_DEDUP_MS = 300;

type Piece = { kind: "text"; text: string } | { kind: "ref"; timeMs: number };

/** A message as plain text and time references, the ones the conversation shows as time chips (a range counts from its start). */
export function splitTimeRefs(message: string): Piece[] {
  return splitTimeChips(message).map((p) =>
    typeof p === "string" ? { kind: "text", text: p } : { kind: "ref", timeMs: p.kind === "point" ? p.timeMs : p.startMs },
  );
}

function isIdeograph(ch: string): boolean {
  return IDEOGRAPH.test(ch);
}

function chineseBefore(text: string): string | undefined {
  const chars = Array.from(text);
  let end = chars.length;
  while (end > 0 && !isIdeograph(chars[end - 1])) end -= 1;
  let start = end;
  while (start > 0 && isIdeograph(chars[start - 1])) start -= 1;
  if (end - start < MIN_LABEL) return undefined;
  return chars.slice(Math.max(start, end - MAX_LABEL), end).join("");
}

function chineseAfter(text: string): string | undefined {
  const chars = Array.from(text);
  const keep = (ch: string) => isIdeograph(ch) || /[A-Za-z0-9]/.test(ch);
  let i = 0;
  while (i < chars.length && !keep(chars[i])) i += 1;
  const out: string[] = [];
  while (i < chars.length && out.length < MAX_LABEL && keep(chars[i])) out.push(chars[i++]);
  return out.length > 0 ? out.join("") : undefined;
}

const PHRASE_CHAR = "A-Za-z0-9'\u2019 \\t\\n\\r\\-";
const LATIN_BEFORE = new RegExp(`[A-Za-z0-9][${PHRASE_CHAR}]*$`);
const LATIN_AFTER = new RegExp(`[A-Za-z0-9][${PHRASE_CHAR}]*`);

function tidyPhrase(raw: string | undefined): string | undefined {
  if (raw === undefined) return undefined;
  const phrase = raw.replace(/\s+/g, " ").trim();
  return phrase.length < MIN_LABEL ? undefined : phrase;
}

function latinBefore(text: string): string | undefined {
  const phrase = tidyPhrase(LATIN_BEFORE.exec(text)?.[0]);
  if (phrase === undefined || phrase.length <= MAX_LABEL) return phrase;
  const words = phrase.split(" ");
  if (words.length === 1) return phrase;
  const tail = phrase.slice(phrase.length - MAX_LABEL);
  // A word cut by the window is dropped whole.
  const cut = phrase[phrase.length - MAX_LABEL - 1] !== " " && tail[0] !== " ";
  const kept = (cut ? tail.slice(tail.indexOf(" ") + 1) : tail).trim();
  return kept.length > 0 && tail.includes(" ") ? kept : words[words.length - 1];
}

function latinAfter(text: string): string | undefined {
  const phrase = tidyPhrase(LATIN_AFTER.exec(text)?.[0]);
  if (phrase === undefined || phrase.length <= MAX_LABEL) return phrase;
  const words = phrase.split(" ");
  if (words.length === 1) return phrase;
  const head = phrase.slice(0, MAX_LABEL);
  const cut = phrase[MAX_LABEL] !== " " && head[head.length - 1] !== " ";
  const kept = (cut ? head.slice(0, head.lastIndexOf(" ")) : head).trim();
  return kept.length > 0 && head.includes(" ") ? kept : words[0];
}

export function deriveReplayPoints(messages: readonly string[], bound: Bound): ReplayPoint[] {
  const kept: ReplayPoint[] = [];
  messages.forEach((message, messageIndex) => {
    if (typeof message !== "string") return;
    const pieces = splitTimeRefs(message);
    const plain = pieces
      .filter((p) => p.kind === "text")
      .map((p) => (p as { text: string }).text)
      .join("");
    const chinese = IDEOGRAPH.test(plain) || !LATIN.test(plain);
    const fallback = chinese ? "回看点" : "replay";
    let refIndex = 0;
    pieces.forEach((piece, i) => {
      if (piece.kind !== "ref") return;
      const index = refIndex++;
      const before = i > 0 && pieces[i - 1].kind === "text" ? (pieces[i - 1] as { text: string }).text : undefined;
      const after = i + 1 < pieces.length && pieces[i + 1].kind === "text" ? (pieces[i + 1] as { text: string }).text : undefined;
      const label =
        (before !== undefined ? (chinese ? chineseBefore(before) : latinBefore(before)) : undefined) ??
        (after !== undefined ? (chinese ? chineseAfter(after) : latinAfter(after)) : undefined) ??
        fallback;
      if (piece.timeMs < 0 || (bound !== undefined && piece.timeMs > bound)) return;
      if (kept.some((p) => Math.abs(p.timeMs - piece.timeMs) <= REPLAY_DEDUP_MS)) return;
      kept.push({ id: `coach-${messageIndex}-${index}`, timeMs: piece.timeMs, label });
    });
  });
  return kept.sort((a, b) => a.timeMs - b.timeMs).slice(0, MAX_REPLAY_POINTS);
}

// ---- loop segments ----

const LOOP_HALF_MS = 750;
const MAX_PEAK_LOOPS = 12;

function segmentLabel(kind: string | undefined): string {
  if (kind === "worst") return t("metric.segment.worst");
  if (kind === "typical") return t("metric.segment.typical");
  if (kind === "improved") return t("metric.segment.improved");
  if (kind?.trim()) return kind;
  return t("metric.segment.fallback");
}

const clampEnd = (ms: number, bound: Bound) => (bound !== undefined ? Math.min(ms, bound) : ms);

export function deriveLoopSegments(answer: EvidenceSegments | null, markers: readonly Marker[], bound: Bound): LoopSegment[] {
  const out: LoopSegment[] = [];
  for (const seg of answer?.segments ?? []) {
    const { availability, relative_start_ms: s, relative_end_ms: e } = seg.playback;
    if (availability !== "available" || s === undefined || e === undefined) continue;
    if (!Number.isFinite(s) || !Number.isFinite(e) || s < 0 || e <= s) continue;
    const middle = Math.round((s + e) / 2);
    const start = Math.max(0, Math.min(s, middle - LOOP_HALF_MS));
    const end = clampEnd(Math.max(e, middle + LOOP_HALF_MS), bound);
    if (end <= start) continue;
    out.push({ id: String(seg.segment_id ?? ""), startMs: start, endMs: end, label: segmentLabel(seg.segment_kind) });
  }
  if (out.length > 0) return out.sort((a, b) => a.startMs - b.startMs);
  return markers
    .filter((m) => m.type === "peak")
    .slice(0, MAX_PEAK_LOOPS)
    .map((m) => ({
      id: `peak-${m.timeMs}`,
      startMs: Math.max(0, m.timeMs - LOOP_HALF_MS),
      endMs: clampEnd(m.timeMs + LOOP_HALF_MS, bound),
      label: m.label,
    }));
}

// ---- time formats ----

const pad2 = (n: number) => String(n).padStart(2, "0");

/** Bar format: minutes (two digits at least), ":", seconds with one decimal padded to four. */
export function formatBarTime(ms: number): string {
  const safe = Number.isFinite(ms) && ms > 0 ? ms : 0;
  const tenths = Math.round(safe / 100);
  const minutes = Math.floor(tenths / 600);
  const seconds = (tenths % 600) / 10;
  return `${pad2(minutes)}:${seconds.toFixed(1).padStart(4, "0")}`;
}

/** Time-chip format (the conversation's) of a time rounded to tenths of a second. */
export const formatChipMs = (ms: number) => timeLabel(Math.round(ms / 100) / 10);
export const formatChipRange = (startMs: number, endMs: number) => `${timeLabel(Math.floor(startMs / 1000))}–${timeLabel(Math.floor(endMs / 1000))}`;
