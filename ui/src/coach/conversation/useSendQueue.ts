// Sending: the send operation with its optimistic message and roll-back, the per-session queue of
// messages typed while a run is active (sent in order once a run succeeds, or at once by "send now",
// which stops the run first), and the sends that replies and generated UI ask for.
import { useCallback, useEffect, useRef, useState, type Dispatch, type MutableRefObject, type SetStateAction } from "react";
import { createCoachAgentRun, type CoachUiAction } from "../../services/api";
import { DesktopRuntimeUnavailableError } from "../../services/client";
import type { Translate } from "../../services/i18n";
import { isActiveRun, type CoachRun } from "../run/segments";
import { buildOutgoing, countReplacementChars, type Message } from "./message";
import type { RunState } from "./runState";
import type { ComposerState } from "./useComposer";
import type { ConversationInputs, QueueItem, SendOptions } from "./types";

interface Sending {
  propsRef: MutableRefObject<ConversationInputs>;
  tRef: MutableRefObject<Translate>;
  runState: RunState;
  composer: ComposerState;
  clearComposerDrafts: () => void;
  setMessages: Dispatch<SetStateAction<Message[]>>;
  sentTo: MutableRefObject<Map<number, Set<number>>>;
  stopRun: (cur: CoachRun, onFailure: () => void) => void;
  showToast: (text: string) => void;
  requestBottom: () => void;
}

export function useSendQueue({ propsRef, tRef, runState, composer, clearComposerDrafts, setMessages, sentTo, stopRun, showToast, requestBottom }: Sending) {
  const { run, runRef, setRun, keyRef, lastStatus, setLive, dropArchived, isStopPending } = runState;
  const { setText, setQuotes, setChips, textRef, quotesRef, chipsRef, pushHistory, focusRequest } = composer;
  const [queues, setQueues] = useState<Record<number, QueueItem[]>>({});
  const queuesRef = useRef(queues);
  queuesRef.current = queues;
  const queueSeq = useRef(0);
  const [sending, setSendingState] = useState(false);
  const sendingRef = useRef(false);
  const [pendingSince, setPendingSince] = useState<number | null>(null);
  const optimisticSeq = useRef(0);
  const sendNowPair = useRef<{ session: number; run: string; item: QueueItem } | null>(null);

  const send = useCallback(
    async (raw: string, options: SendOptions = {}): Promise<boolean> => {
      const body = raw.trim();
      if (body === "" || sendingRef.current) return false;
      const tr = tRef.current;
      if (isStopPending()) {
        showToast(tr("coach.send.stoppingBlocked"));
        return false;
      }
      if (countReplacementChars(body) >= 2) {
        setText(raw);
        showToast(tr("api.error.invalidEncoding"));
        return false;
      }
      const refs = options.refs ?? chipsRef.current.map((c) => c.token);
      const cur = runRef.current;
      if (!options.force && isActiveRun(cur)) {
        const sid = propsRef.current.sessionId ?? cur.session_id;
        if (sid !== undefined) {
          queueSeq.current += 1;
          const item: QueueItem = { id: queueSeq.current, text: body, ...(refs.length > 0 ? { refs } : {}) };
          const next = { ...queuesRef.current, [sid]: [...(queuesRef.current[sid] ?? []), item] };
          queuesRef.current = next;
          setQueues(next);
        }
        setText("");
        setQuotes([]);
        if (!options.refs) setChips([]);
        clearComposerDrafts();
        showToast(tr("coach.queue.enqueued"));
        return true;
      }

      const before = { quotes: quotesRef.current, chips: chipsRef.current };
      sendingRef.current = true;
      setSendingState(true);
      setPendingSince(Date.now());
      dropArchived(keyRef.current);
      setLive([]);
      optimisticSeq.current -= 1;
      const optimisticId = optimisticSeq.current;
      setMessages((ms) => [...ms, { id: optimisticId, role: "user", content: body, created_at: new Date().toISOString(), legacy_session_id: null }]);
      setText("");
      setQuotes([]);
      if (!options.refs) setChips([]);
      clearComposerDrafts();
      requestBottom();
      pushHistory(body);

      const rollBack = (message: string) => {
        setMessages((ms) => ms.filter((m) => m.id !== optimisticId));
        if (textRef.current.trim() === "") setText(body);
        if (quotesRef.current.length === 0) setQuotes(before.quotes);
        if (chipsRef.current.length === 0) setChips(before.chips);
        showToast(message);
      };
      try {
        let sid = propsRef.current.sessionId;
        if (sid === undefined) {
          sid = (await propsRef.current.onEnsureSession()) ?? undefined;
          if (sid === undefined || sid === null) {
            rollBack(tr("coach.send.sessionFailed"));
            return false;
          }
        }
        const mine = sentTo.current.get(sid) ?? new Set<number>();
        mine.add(optimisticId);
        sentTo.current.set(sid, mine);
        setRun(await createCoachAgentRun({ content: body, session_id: sid, context_refs: refs, ui_action: options.uiAction }));
        return true;
      } catch (error) {
        if (error instanceof DesktopRuntimeUnavailableError) rollBack(tr("coach.send.desktopRuntimeUnavailable"));
        else if (error instanceof Error && error.name.startsWith("ApiError_") && error.message.trim() !== "") {
          rollBack(tr("coach.send.failedWithReason", { reason: error.message }));
        } else rollBack(tr("coach.send.failedRetry"));
        return false;
      } finally {
        sendingRef.current = false;
        setSendingState(false);
        setPendingSince(null);
      }
    },
    [
      isStopPending,
      showToast,
      setText,
      setQuotes,
      setChips,
      clearComposerDrafts,
      dropArchived,
      setLive,
      requestBottom,
      setRun,
      tRef,
      propsRef,
      keyRef,
      runRef,
      textRef,
      quotesRef,
      chipsRef,
      pushHistory,
      setMessages,
      sentTo,
    ],
  );

  /** Send pressed: builds the message from the text and quotes; false when nothing went out. */
  const pressSend = useCallback(
    (beforeSend?: () => void): boolean => {
      const body = textRef.current;
      if (body.trim() === "" && quotesRef.current.length === 0) return false;
      const out = buildOutgoing(body, quotesRef.current, tRef.current("coach.quote.header"));
      if (!out.ok) {
        showToast(tRef.current(out.key, out.args));
        return false;
      }
      if (sendingRef.current || isStopPending()) {
        void send(out.message);
        return false;
      }
      beforeSend?.();
      void send(out.message);
      return true;
    },
    [send, showToast, isStopPending, tRef, textRef, quotesRef],
  );

  // ---- queue ----
  const queueSession = propsRef.current.sessionId ?? run?.session_id;
  const queue = queueSession !== undefined ? (queues[queueSession] ?? []) : [];
  const removeQueued = useCallback((session: number, id: number) => {
    const next = { ...queuesRef.current, [session]: (queuesRef.current[session] ?? []).filter((i) => i.id !== id) };
    queuesRef.current = next;
    setQueues(next);
  }, []);
  const sendQueued = useCallback(
    (session: number, item: QueueItem, force: boolean) => {
      void send(item.text, { refs: item.refs, force }).then((ok) => ok && removeQueued(session, item.id));
    },
    [send, removeQueued],
  );

  const prevActive = useRef<{ ref: string; session: number | undefined } | null>(null);
  useEffect(() => {
    const was = prevActive.current;
    prevActive.current = isActiveRun(run) ? { ref: run.run_ref, session: run.session_id } : null;
    if (!was || (prevActive.current && prevActive.current.ref === was.ref)) return;
    const status = lastStatus.current.get(was.ref);
    const pair = sendNowPair.current;
    if (pair && pair.run === was.ref && pair.session === was.session) {
      sendNowPair.current = null;
      const still = (queuesRef.current[pair.session] ?? []).find((i) => i.id === pair.item.id);
      if (still) sendQueued(pair.session, still, true);
      return;
    }
    if (status === "succeeded" && was.session !== undefined) {
      const first = (queuesRef.current[was.session] ?? [])[0];
      if (first) sendQueued(was.session, first, false);
    }
  }, [run, sendQueued, lastStatus]);

  const sendNow = useCallback(
    (item: QueueItem) => {
      const session = queueSession;
      if (session === undefined || isStopPending()) return;
      const cur = runRef.current;
      if (!isActiveRun(cur)) {
        sendQueued(session, item, false);
        return;
      }
      sendNowPair.current = { session, run: cur.run_ref, item };
      stopRun(cur, () => {
        sendNowPair.current = null;
        showToast(tRef.current("coach.send.stopCurrentFailed"));
      });
    },
    [queueSession, isStopPending, sendQueued, stopRun, showToast, runRef, tRef],
  );

  const editQueued = useCallback(
    (item: QueueItem, labelFor: (token: string) => string | undefined) => {
      if (queueSession === undefined) return;
      removeQueued(queueSession, item.id);
      setText(item.text);
      if (item.refs) {
        setChips(
          item.refs.map((token) => ({ token, label: labelFor(token) ?? tRef.current("coach.analysis.fallbackLabel", { id: token.slice("analysis:".length) }) })),
        );
      }
      focusRequest.current();
    },
    [queueSession, removeQueued, setText, setChips, tRef, focusRequest],
  );
  const cancelQueued = useCallback((item: QueueItem) => queueSession !== undefined && removeQueued(queueSession, item.id), [queueSession, removeQueued]);

  const askAgain = useCallback(
    (content: string) => {
      if (isActiveRun(runRef.current) || sendingRef.current) return;
      void send(content, { force: true });
    },
    [send, runRef],
  );
  const sendUiAction = useCallback(
    (action: CoachUiAction) => {
      if (isActiveRun(runRef.current) || sendingRef.current || action.message.trim() === "") return;
      void send(action.message, { refs: [], uiAction: action });
    },
    [send, runRef],
  );

  return { queue, sending, pendingSince, send, pressSend, sendNow, editQueued, cancelQueued, askAgain, sendUiAction };
}
