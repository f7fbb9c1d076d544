// What the conversation keeps of runs across reloads: pinned active runs and archived turns.
import { readLocalJson, removeLocal, writeLocal } from "../../platform/storage";
import type { Segment, ToolStep } from "./segments";
import { ACTIVE_RUNS_KEY, ARCHIVED_TURNS_KEY } from "../../platform/names";

const MAX_PINS = 8;
const MAX_ARCHIVED = 24;

export interface RunPin {
  sessionId: number;
  runRef: string;
  pinnedAt: number;
}

function isPin(v: unknown): v is RunPin {
  const p = v as RunPin;
  return (
    !!p &&
    typeof p === "object" &&
    Number.isSafeInteger(p.sessionId) &&
    p.sessionId > 0 &&
    typeof p.runRef === "string" &&
    p.runRef.startsWith("agent_run:") &&
    typeof p.pinnedAt === "number" &&
    Number.isFinite(p.pinnedAt)
  );
}

export function readPins(): RunPin[] {
  const raw = readLocalJson(ACTIVE_RUNS_KEY);
  return Array.isArray(raw) ? raw.filter(isPin) : [];
}

function writePins(pins: RunPin[]): void {
  const kept = pins.slice(-MAX_PINS);
  if (kept.length === 0) removeLocal(ACTIVE_RUNS_KEY);
  else writeLocal(ACTIVE_RUNS_KEY, JSON.stringify(kept));
}

export function pinRun(sessionId: number, runRef: string, now = Date.now()): void {
  writePins([...readPins().filter((p) => p.sessionId !== sessionId), { sessionId, runRef, pinnedAt: now }]);
}

export function unpinSession(sessionId: number): void {
  const pins = readPins();
  if (pins.some((p) => p.sessionId === sessionId)) writePins(pins.filter((p) => p.sessionId !== sessionId));
}

export function newestPin(sessionId: number): RunPin | undefined {
  return readPins()
    .filter((p) => p.sessionId === sessionId)
    .sort((a, b) => b.pinnedAt - a.pinnedAt)[0];
}

// ---- archived turns ----

export type ArchivedTurns = Record<string, { segments: Segment[] }>;

function legacyEntry(v: Record<string, unknown>): { segments: Segment[] } | null {
  const segments: Segment[] = [];
  if (typeof v.thinkingText === "string" && v.thinkingText.trim() !== "") {
    const ms = typeof v.thinkingMs === "number" && Number.isFinite(v.thinkingMs) ? v.thinkingMs : null;
    segments.push({ kind: "thinking", key: "legacy-think", text: v.thinkingText, streaming: false, startedAtMs: null, frozenMs: ms });
  }
  if (Array.isArray(v.steps)) {
    for (const step of v.steps)
      if (step && typeof step === "object" && typeof (step as ToolStep).key === "string") segments.push({ kind: "tool", step: step as ToolStep });
  }
  return segments.length > 0 ? { segments } : null;
}

export function readArchivedTurns(): ArchivedTurns {
  const raw = readLocalJson(ARCHIVED_TURNS_KEY);
  const out: ArchivedTurns = {};
  if (!raw || typeof raw !== "object" || Array.isArray(raw)) return out;
  for (const [key, value] of Object.entries(raw as Record<string, unknown>)) {
    if (!value || typeof value !== "object") continue;
    const v = value as Record<string, unknown>;
    if (Array.isArray(v.segments)) out[key] = { segments: v.segments.filter((s): s is Segment => !!s && typeof s === "object" && "kind" in s) };
    else {
      const legacy = legacyEntry(v);
      if (legacy) out[key] = legacy;
    }
  }
  return out;
}

export function writeArchivedTurns(turns: ArchivedTurns): void {
  const entries = Object.entries(turns).slice(-MAX_ARCHIVED);
  writeLocal(ARCHIVED_TURNS_KEY, JSON.stringify(Object.fromEntries(entries)));
}
