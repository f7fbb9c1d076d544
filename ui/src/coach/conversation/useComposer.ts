// The composer: its text, quotes and reference chips, the per-conversation draft they are kept in, and
// the texts sent from this view that ArrowUp and ArrowDown walk through.
import { useCallback, useEffect, useRef, useState } from "react";
import { clearDrafts, draftKey, NEW_DRAFT_KEY, PENDING_DRAFT_KEY, readDraft, writeDraft, type Draft, type Quote } from "./drafts";
import type { RefChip } from "./types";

const HISTORY_MAX = 50;
const DRAFT_WRITE_DELAY_MS = 400;

/** The composer's state, starting from the stored draft of the conversation first shown. */
export function useComposerState(firstDraftKey: string) {
  const [first] = useState(() => ({ key: firstDraftKey, draft: readDraft(firstDraftKey) }));
  const [text, setTextState] = useState(first.draft.text);
  const [quotes, setQuotesState] = useState<Quote[]>(first.draft.quotes);
  const [chips, setChipsState] = useState<RefChip[]>([]);
  const textRef = useRef(text);
  const quotesRef = useRef(quotes);
  const chipsRef = useRef(chips);
  // The text or quotes changed since the draft was last written or read.
  const dirty = useRef(false);
  const setText = useCallback((next: string) => {
    textRef.current = next;
    dirty.current = true;
    setTextState(next);
  }, []);
  const setQuotes = useCallback((next: Quote[]) => {
    quotesRef.current = next;
    dirty.current = true;
    setQuotesState(next);
  }, []);
  const setChips = useCallback((next: RefChip[]) => {
    chipsRef.current = next;
    setChipsState(next);
  }, []);
  const quoteSeq = useRef(0);
  const history = useRef<string[]>([]);
  const browse = useRef<{ pos: number | null; saved: string }>({ pos: null, saved: "" });
  const focusRequest = useRef<() => void>(() => {});

  const pushHistory = useCallback((sent: string) => {
    history.current = [...history.current, sent].slice(-HISTORY_MAX);
    browse.current = { pos: null, saved: "" };
  }, []);

  const addQuote = useCallback(
    (quoteText: string) => {
      quoteSeq.current += 1;
      setQuotes([...quotesRef.current, { id: quoteSeq.current, text: quoteText }]);
      focusRequest.current();
    },
    [setQuotes],
  );
  const removeQuote = useCallback((id: number) => setQuotes(quotesRef.current.filter((q) => q.id !== id)), [setQuotes]);

  /** ArrowUp/ArrowDown through the texts sent from this view; true when the key was used. */
  const browseHistory = useCallback(
    (direction: "up" | "down"): boolean => {
      const list = history.current;
      const b = browse.current;
      if (direction === "up") {
        if (list.length === 0 || (b.pos === null && textRef.current.trim() !== "")) return false;
        if (b.pos === null) browse.current = { pos: list.length - 1, saved: textRef.current };
        else if (b.pos > 0) browse.current = { ...b, pos: b.pos - 1 };
        setText(list[browse.current.pos as number]);
        return true;
      }
      if (b.pos === null) return false;
      if (b.pos < list.length - 1) {
        browse.current = { ...b, pos: b.pos + 1 };
        setText(list[browse.current.pos as number]);
      } else {
        browse.current = { pos: null, saved: "" };
        setText(b.saved);
      }
      return true;
    },
    [setText],
  );

  return {
    first,
    text,
    setText,
    setTextState,
    textRef,
    quotes,
    setQuotes,
    setQuotesState,
    quotesRef,
    chips,
    setChips,
    chipsRef,
    dirty,
    browse,
    focusRequest,
    pushHistory,
    addQuote,
    removeQuote,
    browseHistory,
  };
}

export type ComposerState = ReturnType<typeof useComposerState>;

/**
 * What was typed before the conversation was known goes along when it becomes known: the coach finding
 * the conversation to show after landing, or a new chat getting its session after the first send (from
 * "New chat" through the pending state to the session). The stored draft of the conversation comes
 * first, as the caret sits after a draft. A conversation the user picks starts from its own draft.
 */
function carriesOver(from: string, to: string): boolean {
  return from === PENDING_DRAFT_KEY ? to !== NEW_DRAFT_KEY : from === NEW_DRAFT_KEY && to === PENDING_DRAFT_KEY;
}

function joinDrafts(stored: Draft, typed: Draft): Draft {
  const ids = new Set(stored.quotes.map((q) => q.id));
  let next = Math.max(0, ...ids, ...typed.quotes.map((q) => q.id));
  const quotes = typed.quotes.map((q) => (ids.has(q.id) ? { ...q, id: ++next } : q));
  return { text: stored.text + typed.text, quotes: [...stored.quotes, ...quotes] };
}

/** Keeps the composer's text and quotes as the draft of the shown conversation. */
export function useComposerDrafts(composer: ComposerState, sessionId: number | undefined, draftSession: boolean) {
  const { first, textRef, quotesRef, dirty, setTextState, setQuotesState, browse, text, quotes } = composer;
  const currentDraftKey = draftKey(sessionId, draftSession);
  const draftKeyRef = useRef(first.key);
  // The text as the shown conversation's draft gave it: a change from it is the user's.
  const readText = useRef(first.draft.text);
  const draftTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const flushDraft = useCallback(() => {
    if (draftTimer.current) clearTimeout(draftTimer.current);
    draftTimer.current = null;
    if (!dirty.current) return;
    dirty.current = false;
    writeDraft(draftKeyRef.current, { text: textRef.current, quotes: quotesRef.current });
  }, [dirty, textRef, quotesRef]);
  useEffect(() => {
    const from = draftKeyRef.current;
    if (from === currentDraftKey) return;
    const typed = textRef.current !== readText.current ? { text: textRef.current, quotes: quotesRef.current } : null;
    const carry = typed !== null && carriesOver(from, currentDraftKey);
    if (carry) {
      if (draftTimer.current) clearTimeout(draftTimer.current);
      draftTimer.current = null;
      writeDraft(from, { text: "", quotes: [] });
    } else flushDraft();
    draftKeyRef.current = currentDraftKey;
    const stored = readDraft(currentDraftKey);
    // The pending state between a new chat and its session has no draft of its own.
    const draft = carry ? (currentDraftKey === PENDING_DRAFT_KEY ? typed : joinDrafts(stored, typed)) : stored;
    textRef.current = draft.text;
    quotesRef.current = draft.quotes;
    readText.current = stored.text;
    setTextState(draft.text);
    setQuotesState(draft.quotes);
    dirty.current = carry;
    browse.current = { pos: null, saved: "" };
  }, [currentDraftKey, flushDraft, textRef, quotesRef, setTextState, setQuotesState, dirty, browse]);
  useEffect(() => {
    if (!dirty.current) return;
    if (draftTimer.current) clearTimeout(draftTimer.current);
    draftTimer.current = setTimeout(flushDraft, DRAFT_WRITE_DELAY_MS);
  }, [text, quotes, flushDraft, dirty]);
  useEffect(() => () => flushDraft(), [flushDraft]);
  const clearComposerDrafts = useCallback(() => {
    if (draftTimer.current) clearTimeout(draftTimer.current);
    draftTimer.current = null;
    dirty.current = false;
    clearDrafts(draftKeyRef.current);
  }, [dirty]);
  return clearComposerDrafts;
}
