// The messages of the shown session and the analyses it is about, read from the coach sidecar. A newer
// read or a switch of session cancels the older one; messages sent from this view stay until the
// answer holds them.
import { useCallback, useEffect, useRef, useState, type MutableRefObject } from "react";
import { getCoachSession } from "../../services/api";
import type { CoachRun } from "../run/segments";
import type { AnalysisRef, Message } from "./message";
import type { CoachSessionRead } from "../../services/responses";
import type { ErrorCard } from "./runState";
import type { ConversationInputs } from "./types";

export interface Lists {
  analysisSessionIds: number[];
  analysisRefs: AnalysisRef[];
  deepReadIds: number[];
}

const EMPTY_LISTS: Lists = { analysisSessionIds: [], analysisRefs: [], deepReadIds: [] };

const readLists = (answer: CoachSessionRead): Lists => ({
  analysisSessionIds: answer.analysis_session_ids,
  analysisRefs: answer.analysis_refs,
  deepReadIds: answer.deep_read_analysis_session_ids,
});

const isAbort = (error: unknown) => error instanceof Error && error.name === "AbortError";

export function useSessionMessages(
  props: ConversationInputs,
  propsRef: MutableRefObject<ConversationInputs>,
  setRun: (next: CoachRun | null) => void,
  setErrorCard: (card: ErrorCard | null) => void,
) {
  const ready = props.capability === "ready";
  const [messages, setMessages] = useState<Message[]>([]);
  const messagesRef = useRef(messages);
  messagesRef.current = messages;
  const [lists, setLists] = useState<Lists>(EMPTY_LISTS);
  const [loaded, setLoaded] = useState<number | "draft" | null>(null);
  const [loadFailed, setLoadFailed] = useState(false);
  // The optimistic message ids sent to each session.
  const sentTo = useRef(new Map<number, Set<number>>());
  const readSeq = useRef(0);
  const readAbort = useRef<AbortController | null>(null);

  const readSession = useCallback(async (): Promise<void> => {
    const p = propsRef.current;
    if (p.capability !== "ready") return;
    if (p.draftSession) {
      setMessages([]);
      setLists(EMPTY_LISTS);
      setLoaded("draft");
      setLoadFailed(false);
      return;
    }
    if (!p.sessionId && !p.handoverSessionId) {
      setMessages([]);
      setLists(EMPTY_LISTS);
      setRun(null);
      setErrorCard(null);
      setLoaded(null);
      return;
    }
    if (!p.sessionId) {
      setMessages((ms) => ms.filter((m) => m.id < 0));
      setLists(EMPTY_LISTS);
      setLoaded(null);
      return;
    }
    const id = p.sessionId;
    const mine = ++readSeq.current;
    readAbort.current?.abort();
    const controller = new AbortController();
    readAbort.current = controller;
    try {
      const answer = await getCoachSession(id, { signal: controller.signal });
      if (mine !== readSeq.current || controller.signal.aborted) return;
      const answered = answer.messages;
      const mineSent = sentTo.current.get(id) ?? new Set<number>();
      setMessages((prev) => [
        ...answered,
        ...prev.filter((m) => m.id < 0 && mineSent.has(m.id) && !answered.some((a) => a.role === m.role && a.content === m.content)),
      ]);
      setLoaded(id);
      setLists(readLists(answer));
      setLoadFailed(false);
    } catch (error) {
      if (isAbort(error) || mine !== readSeq.current || controller.signal.aborted) return;
      setLoadFailed(true);
    }
  }, [propsRef, setRun, setErrorCard]);

  useEffect(() => {
    void readSession();
  }, [ready, props.sessionId, props.draftSession, props.handoverSessionId, readSession]);

  return { messages, setMessages, messagesRef, lists, loaded, loadFailed, sentTo, readSession };
}
