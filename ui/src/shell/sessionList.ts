// Pure rules of the sessions rail: filtering, titles, ordering and day groups.
import { t } from "../services/i18n";

export const NEW_SESSION_TITLE = "新对话";
export const GROUP_PREVIEW_COUNT = 5;

export interface CoachSessionRecord {
  id: number | "draft";
  title?: unknown;
  title_pending?: unknown;
  kind?: unknown;
  archived?: unknown;
  isArchived?: unknown;
  status?: unknown;
  deletedAt?: unknown;
  deleted_at?: unknown;
  updatedAt?: unknown;
  updated_at?: unknown;
  createdAt?: unknown;
  created_at?: unknown;
  summary?: unknown;
  lastMessage?: unknown;
  lastMessagePreview?: unknown;
  last_message_preview?: unknown;
  label?: unknown;
  name?: unknown;
  /** Shown by the rail before the list holds it (draft or a just-created session). */
  placeholder?: boolean;
}

const text = (v: unknown): string | undefined => (typeof v === "string" && v.trim() ? v : undefined);

export function isArchivedSession(s: CoachSessionRecord): boolean {
  if (s.archived !== undefined && s.archived !== null) return s.archived === true;
  if (s.isArchived !== undefined && s.isArchived !== null) return s.isArchived === true;
  return s.status === "archived" || s.status === "deleted" || !!text(s.deletedAt) || !!text(s.deleted_at);
}

export function sessionTimeText(s: CoachSessionRecord): string | undefined {
  return text(s.updatedAt) ?? text(s.updated_at) ?? text(s.createdAt) ?? text(s.created_at);
}

function preview(s: CoachSessionRecord): string | undefined {
  return text(s.lastMessagePreview) ?? text(s.last_message_preview);
}

/** The rail's title before the new-session title is localised; `isNew` marks that title. */
export function rawSessionTitle(s: CoachSessionRecord): { title: string; isNew: boolean; untitled: boolean } {
  const title = text(s.title);
  if (title && title !== NEW_SESSION_TITLE) return { title, isNew: false, untitled: false };
  if (title === NEW_SESSION_TITLE && !preview(s)) return { title, isNew: true, untitled: false };
  const fallback = text(s.label) ?? text(s.name) ?? text(s.summary) ?? preview(s);
  return fallback ? { title: fallback, isNew: false, untitled: false } : { title: "", isNew: false, untitled: true };
}

export function shownSessionTitle(s: CoachSessionRecord): string {
  const raw = rawSessionTitle(s);
  if (raw.isNew) return t("coach.rail.newSessionDisplay");
  if (raw.untitled) return t("coach.rail.untitledSession");
  return raw.title;
}

export function sessionSummaryLine(s: CoachSessionRecord, shownTitle: string): string | undefined {
  const summary = text(s.summary);
  if (summary) return summary !== shownTitle ? summary : undefined;
  return preview(s);
}

function timeValue(s: CoachSessionRecord): number {
  const raw = sessionTimeText(s);
  if (!raw) return Number.POSITIVE_INFINITY;
  const ms = Date.parse(raw);
  return Number.isNaN(ms) ? Number.POSITIVE_INFINITY : ms;
}

export function filterSessions(sessions: readonly CoachSessionRecord[], search: string): CoachSessionRecord[] {
  const needle = search.trim().toLocaleLowerCase();
  return sessions
    .filter((s) => !isArchivedSession(s))
    .filter((s) => {
      if (!needle) return true;
      const haystack = [rawSessionTitle(s).title, text(s.summary), text(s.lastMessage), text(s.lastMessagePreview), text(s.last_message_preview)];
      return haystack.some((h) => h !== undefined && h.toLocaleLowerCase().includes(needle));
    })
    .map((s, index) => ({ s, index }))
    .sort((a, b) => timeValue(b.s) - timeValue(a.s) || a.index - b.index)
    .map(({ s }) => s);
}

export type DayGroup = "today" | "yesterday" | "week" | "older";

export function groupSessions(sessions: readonly CoachSessionRecord[], now = new Date()): { group: DayGroup; sessions: CoachSessionRecord[] }[] {
  const midnight = new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
  const day = (n: number) => new Date(now.getFullYear(), now.getMonth(), now.getDate() - n).getTime();
  const groups: Record<DayGroup, CoachSessionRecord[]> = { today: [], yesterday: [], week: [], older: [] };
  for (const s of sessions) {
    const at = timeValue(s);
    if (!Number.isFinite(at) || at >= midnight) groups.today.push(s);
    else if (at >= day(1)) groups.yesterday.push(s);
    else if (at >= day(7)) groups.week.push(s);
    else groups.older.push(s);
  }
  return (["today", "yesterday", "week", "older"] as const).filter((g) => groups[g].length > 0).map((g) => ({ group: g, sessions: groups[g] }));
}

/** Month and day in zh-CN notation whatever the UI language; raw text when not a date. */
export function formatRailDate(value: string | undefined): string {
  if (!value) return "";
  const d = new Date(value);
  if (Number.isNaN(d.getTime())) return value;
  return d.toLocaleDateString("zh-CN", { month: "numeric", day: "numeric" });
}

export function maskEmail(email: unknown): string {
  const value = typeof email === "string" ? email.trim() : "";
  const at = value.indexOf("@");
  if (at <= 0) return value || "—";
  return `${value[0]}***${value.slice(at)}`;
}

/** The `sessionId` query value when it is a positive integer without a leading zero. */
export function urlSessionId(search: URLSearchParams): number | undefined {
  const raw = search.get("sessionId");
  if (!raw || !/^[1-9][0-9]*$/.test(raw)) return undefined;
  const n = Number(raw);
  return Number.isSafeInteger(n) ? n : undefined;
}
