// The composer: its text, quotes and reference chips, the per-conversation draft they are kept in, and
// the texts sent from this view that ArrowUp and ArrowDown walk through.
import { useCallback, useEffect, useRef, useState } from "react";
import { clearDrafts, draftKey, readDraft, writeDraft, type Quote } from "./drafts";
import type { RefChip } from "./types";

const HISTORY_MAX = 50;
const DRAFT_WRITE_DELAY_MS = 400;

export function useComposerState() {
  const [text, setTextState] = useState("");
  const [quotes, setQuotesState] = useState<Quote[]>([]);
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

/** Keeps the composer's text and quotes as the draft of the shown conversation. */
export function useComposerDrafts(composer: ComposerState, sessionId: number | undefined, draftSession: boolean) {
  const { textRef, quotesRef, dirty, setTextState, setQuotesState, browse, text, quotes } = composer;
  const currentDraftKey = draftKey(sessionId, draftSession);
  const draftKeyRef = useRef(currentDraftKey);
  const draftTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const flushDraft = useCallback(() => {
    if (draftTimer.current) clearTimeout(draftTimer.current);
    draftTimer.current = null;
    if (!dirty.current) return;
    dirty.current = false;
    writeDraft(draftKeyRef.current, { text: textRef.current, quotes: quotesRef.current });
  }, [dirty, textRef, quotesRef]);
  useEffect(() => {
    flushDraft();
    draftKeyRef.current = currentDraftKey;
    const draft = readDraft(currentDraftKey);
    textRef.current = draft.text;
    quotesRef.current = draft.quotes;
    setTextState(draft.text);
    setQuotesState(draft.quotes);
    dirty.current = false;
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
