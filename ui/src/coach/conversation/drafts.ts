// Composer drafts kept in local storage per conversation.
import { readLocal, removeLocal, writeLocal } from "../../platform/storage";
import { DRAFT_STEM } from "../../platform/names";

export interface Quote {
  id: number;
  text: string;
}

export interface Draft {
  text: string;
  quotes: Quote[];
}

/** The draft of "New chat" before its first send, and of the coach before it knows the conversation. */
export const NEW_DRAFT_KEY = `${DRAFT_STEM}.NEW_CONVO`;
export const PENDING_DRAFT_KEY = `${DRAFT_STEM}.PENDING_CONVO`;

export function draftKey(sessionId: number | undefined | null, draftSession: boolean, pane?: string): string {
  const base = sessionId ? `${DRAFT_STEM}.session.${sessionId}` : draftSession ? NEW_DRAFT_KEY : PENDING_DRAFT_KEY;
  return pane ? `${base}.pane-${pane}` : base;
}

/** Reads a stored draft; older plain-text drafts and damaged values come back as text. */
export function parseDraft(raw: string | null): Draft {
  if (raw === null) return { text: "", quotes: [] };
  if (!raw.startsWith("{")) return { text: raw, quotes: [] };
  try {
    const value = JSON.parse(raw) as { v?: unknown; text?: unknown; quotes?: unknown };
    if (value && typeof value === "object" && value.v === 2) {
      const quotes = Array.isArray(value.quotes)
        ? value.quotes
            .filter((q): q is Quote => !!q && typeof q === "object" && typeof q.id === "number" && Number.isFinite(q.id) && typeof q.text === "string")
            .map((q) => ({ id: q.id, text: q.text }))
        : [];
      return { text: typeof value.text === "string" ? value.text : "", quotes };
    }
  } catch {
    // not JSON after all: the raw text
  }
  return { text: raw, quotes: [] };
}

export function readDraft(key: string): Draft {
  return parseDraft(readLocal(key));
}

export function writeDraft(key: string, draft: Draft): void {
  if (draft.text.trim() === "" && draft.quotes.length === 0) removeLocal(key);
  else writeLocal(key, JSON.stringify({ v: 2, text: draft.text, quotes: draft.quotes }));
}

/** After a send: the current key and both keys of a conversation without session. */
export function clearDrafts(currentKey: string): void {
  for (const key of [currentKey, NEW_DRAFT_KEY, PENDING_DRAFT_KEY]) removeLocal(key);
}
