// The state of one conversation: its messages, the composer with drafts and the queue, and the current
// run with everything that follows it. Refs hold the truth for asynchronous callbacks; state renders it.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import {
  createCoachAgentRun,
  getCoachAgentRun,
  getCoachAgentRunStreamUrl,
  getCoachSession,
  retryCoachAgentRun,
  stopCoachAgentRun,
  type CoachUiAction,
} from "../../services/api";
import { DesktopRuntimeUnavailableError } from "../../services/client";
import { COACH_SESSION_UPDATED_EVENT } from "../../services/presenters";
import { isDesktopRuntime, openKovaakScenario } from "../../shell/bridge";
import { useT } from "../../services/i18n";
import { followRun } from "../run/follower";
import { isStalePresentation, isValidPresentation } from "../run/presentation";
import {
  ANALYSIS_REF,
  applyLiveEvent,
  applyPartialThinking,
  archiveSegments,
  findUiEvents,
  interruptedRun,
  isActiveRun,
  isStopRequested,
  rebuildSegments,
  toRun,
  type CoachRun,
  type LiveState,
  type Segment,
} from "../run/segments";
import { newestPin, pinRun, readArchivedTurns, unpinSession, writeArchivedTurns, type ArchivedTurns } from "../run/storage";
import { clearDrafts, draftKey, readDraft, writeDraft, type Quote } from "./drafts";
import { buildOutgoing, countReplacementChars, toMessages, type AnalysisRef, type Message } from "./message";
import { useAnalysesList, useAnalysisLabels, useCurrentTraining } from "./useAnalyses";

export interface ConversationInputs {
  capability: string;
  pathname: string;
  draftSession: boolean;
  handoverSessionId: number | undefined;
  sessionId: number | undefined;
  softStartRun: Record<string, unknown> | null;
  onEnsureSession: () => Promise<number | undefined>;
  onActiveRunChange: (active: boolean) => void;
  onCoachMessagesChange: (messages: unknown[]) => void;
  onHomeShellChange: (home: boolean) => void;
  /** Opens the analysis video pane; without a time the video shows its start. */
  onOpenVideo: (analysisRef: string, timeMs?: number) => void;
}

export interface RefChip {
  token: string;
  label: string;
}

export interface QueueItem {
  id: number;
  text: string;
  refs?: string[];
}

export interface ErrorCard {
  session: number | undefined;
  run: string;
  domain: string;
  message: string;
  code: string;
  retryable: boolean;
}

export interface SendOptions {
  refs?: string[];
  force?: boolean;
  uiAction?: CoachUiAction;
}

interface Lists {
  analysisSessionIds: number[];
  analysisRefs: AnalysisRef[];
  deepReadIds: number[];
}

const EMPTY_LISTS: Lists = { analysisSessionIds: [], analysisRefs: [], deepReadIds: [] };
const HISTORY_MAX = 50;
const DRAFT_WRITE_DELAY_MS = 400;

const ids = (v: unknown): number[] => (Array.isArray(v) ? v.filter((n): n is number => Number.isSafeInteger(n) && n > 0) : []);

function readLists(answer: Record<string, unknown>): Lists {
  return {
    analysisSessionIds: ids(answer.analysis_session_ids),
    analysisRefs: Array.isArray(answer.analysis_refs) ? (answer.analysis_refs as AnalysisRef[]).filter((r) => !!r && typeof r === "object" && typeof r.id === "number") : [],
    deepReadIds: ids(answer.deep_read_analysis_session_ids),
  };
}

const isAbort = (error: unknown) => error instanceof Error && error.name === "AbortError";

export function useConversation(props: ConversationInputs) {
  const t = useT();
  const tRef = useRef(t);
  tRef.current = t;
  const propsRef = useRef(props);
  propsRef.current = props;
  const ready = props.capability === "ready";
  const key = props.draftSession ? "draft" : `session:${props.sessionId ?? "primary"}`;
  const conversationSession = props.sessionId ?? props.handoverSessionId;

  // ---- toast ----
  const [toast, setToast] = useState<{ text: string; seq: number } | null>(null);
  const toastSeq = useRef(0);
  const showToast = useCallback((text: string) => {
    toastSeq.current += 1;
    setToast({ text, seq: toastSeq.current });
  }, []);
  const closeToast = useCallback((seq: number) => setToast((cur) => (cur && cur.seq === seq ? null : cur)), []);

  // ---- scrolling requests the view acts on ----
  const [bottomRequest, setBottomRequest] = useState(0);
  const requestBottom = useCallback(() => setBottomRequest((n) => n + 1), []);

  // ---- messages ----
  const [messages, setMessages] = useState<Message[]>([]);
  const messagesRef = useRef(messages);
  messagesRef.current = messages;
  const [lists, setLists] = useState<Lists>(EMPTY_LISTS);
  const [loaded, setLoaded] = useState<number | "draft" | null>(null);
  const [loadFailed, setLoadFailed] = useState(false);
  const sentTo = useRef(new Map<number, Set<number>>());
  const optimisticSeq = useRef(0);
  const readSeq = useRef(0);
  const readAbort = useRef<AbortController | null>(null);

  // ---- current run ----
  const [run, setRunState] = useState<CoachRun | null>(null);
  const runRef = useRef<CoachRun | null>(null);
  const keyRef = useRef(key);
  const runCache = useRef(new Map<string, CoachRun>());
  const lastStatus = useRef(new Map<string, string>());
  const setRun = useCallback((next: CoachRun | null) => {
    runRef.current = next;
    setRunState(next);
    if (next) {
      runCache.current.set(keyRef.current, next);
      lastStatus.current.set(next.run_ref, next.status);
    } else runCache.current.delete(keyRef.current);
  }, []);
  const [live, setLiveState] = useState<Segment[]>([]);
  const liveRef = useRef<Segment[]>([]);
  const setLive = useCallback((next: Segment[]) => {
    liveRef.current = next;
    setLiveState(next);
  }, []);
  const liveState = useRef<LiveState>({ sawThinking: false, counter: 0 });
  const [archived, setArchived] = useState<ArchivedTurns>(() => readArchivedTurns());
  const archivedRef = useRef(archived);
  archivedRef.current = archived;
  const [errorCard, setErrorCard] = useState<ErrorCard | null>(null);

  // ---- composer ----
  const [text, setTextState] = useState("");
  const [quotes, setQuotesState] = useState<Quote[]>([]);
  const [chips, setChipsState] = useState<RefChip[]>([]);
  const textRef = useRef(text);
  const quotesRef = useRef(quotes);
  const chipsRef = useRef(chips);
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
  const [queues, setQueues] = useState<Record<number, QueueItem[]>>({});
  const queuesRef = useRef(queues);
  queuesRef.current = queues;
  const queueSeq = useRef(0);
  const [sending, setSendingState] = useState(false);
  const sendingRef = useRef(false);
  const [pendingSince, setPendingSince] = useState<number | null>(null);
  const [stopMark, setStopMarkState] = useState<string | null>(null);
  const stopMarkRef = useRef<string | null>(null);
  const setStopMark = useCallback((ref: string | null) => {
    stopMarkRef.current = ref;
    setStopMarkState(ref);
  }, []);
  const sendNowPair = useRef<{ session: number; run: string; item: QueueItem } | null>(null);
  const history = useRef<string[]>([]);
  const browse = useRef<{ pos: number | null; saved: string }>({ pos: null, saved: "" });
  const focusRequest = useRef<() => void>(() => {});

  const training = useCurrentTraining(ready);
  const analyses = useAnalysesList(ready);

  // ---- session read ----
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
      const answered = toMessages(answer.messages);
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
  }, [setRun]);

  useEffect(() => {
    void readSession();
  }, [ready, props.sessionId, props.draftSession, props.handoverSessionId, readSession]);

  // ---- drafts ----
  const currentDraftKey = draftKey(props.sessionId, props.draftSession);
  const draftKeyRef = useRef(currentDraftKey);
  const draftTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const flushDraft = useCallback(() => {
    if (draftTimer.current) clearTimeout(draftTimer.current);
    draftTimer.current = null;
    if (!dirty.current) return;
    dirty.current = false;
    writeDraft(draftKeyRef.current, { text: textRef.current, quotes: quotesRef.current });
  }, []);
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
  }, [currentDraftKey, flushDraft]);
  useEffect(() => {
    if (!dirty.current) return;
    if (draftTimer.current) clearTimeout(draftTimer.current);
    draftTimer.current = setTimeout(flushDraft, DRAFT_WRITE_DELAY_MS);
  }, [text, quotes, flushDraft]);
  useEffect(() => () => flushDraft(), [flushDraft]);
  const clearComposerDrafts = useCallback(() => {
    if (draftTimer.current) clearTimeout(draftTimer.current);
    draftTimer.current = null;
    dirty.current = false;
    clearDrafts(draftKeyRef.current);
  }, []);

  // ---- derived run state ----
  const active = isActiveRun(run);
  const stopPending = active && run !== null && (stopMark === run.run_ref || isStopRequested(run));
  const isStopPending = useCallback(() => {
    const cur = runRef.current;
    return isActiveRun(cur) && (stopMarkRef.current === cur.run_ref || isStopRequested(cur));
  }, []);
  useEffect(() => {
    if (stopMarkRef.current && !(isActiveRun(run) && run.run_ref === stopMarkRef.current)) setStopMark(null);
  }, [run, setStopMark]);

  // ---- archive ----
  const archiveTurn = useCallback(
    (ended: CoachRun) => {
      const source = liveRef.current.length > 0 ? liveRef.current : rebuildSegments(ended, tRef.current);
      const next = { ...archivedRef.current };
      delete next[keyRef.current];
      next[keyRef.current] = { segments: archiveSegments(source) };
      archivedRef.current = next;
      setArchived(next);
      writeArchivedTurns(next);
      const cur = runRef.current;
      if (!cur || cur.run_ref === ended.run_ref) setLive([]);
      if (cur && cur.run_ref === ended.run_ref) setRun(null);
    },
    [setLive, setRun],
  );
  const dropArchived = useCallback((k: string) => {
    if (!(k in archivedRef.current)) return;
    const next = { ...archivedRef.current };
    delete next[k];
    archivedRef.current = next;
    setArchived(next);
    writeArchivedTurns(next);
  }, []);

  // ---- following the current run ----
  const followed = isActiveRun(run) ? run.run_ref : null;
  useEffect(() => {
    if (!followed) return;
    return followRun(
      followed,
      {
        desktop: isDesktopRuntime(),
        streamUrl: getCoachAgentRunStreamUrl,
        openStream: (url) => new EventSource(url),
        readRun: (ref, since, signal) => getCoachAgentRun(ref, since, { signal }),
      },
      {
        onPartial: (message) => {
          if (typeof message.thinking_text === "string" && message.thinking_text.trim() !== "") {
            setLive(applyPartialThinking(liveRef.current, message.thinking_text, liveState.current));
          }
          const cur = runRef.current;
          if (!cur || cur.run_ref !== followed) return;
          const presentation = isValidPresentation(message.presentation) ? message.presentation : null;
          if (presentation) {
            if (presentation.run_id != null && presentation.run_id !== followed) return;
            if (isStalePresentation(presentation, cur.partial_presentation)) return;
          }
          const next: CoachRun = { ...cur };
          if (typeof message.text === "string") next.partial_text = message.text;
          if (presentation) next.partial_presentation = presentation;
          setRun(next);
        },
        onActivity: (event) => {
          const cur = runRef.current;
          if (!cur || cur.run_ref !== followed || cur.events.some((e) => e.sequence === event.sequence)) return;
          setRun({ ...cur, events: [...cur.events, event], phase: typeof event.phase === "string" ? event.phase : cur.phase });
          setLive(applyLiveEvent(liveRef.current, event, liveState.current, tRef.current));
        },
        onRead: (answer) => setRun(answer),
        onSettled: (ended) => {
          if (!isActiveRun(ended)) window.dispatchEvent(new Event(COACH_SESSION_UPDATED_EVENT));
          const k = keyRef.current;
          void Promise.all([readSession(), training.reload()]).then(() => {
            if (keyRef.current === k && ended.status === "succeeded") archiveTurn(ended);
          });
        },
        onInterrupted: () => {
          setLive([]);
          const cur = runRef.current;
          if (cur) setRun(interruptedRun(cur, tRef.current("coach.run.interruptedMessage")));
          showToast(tRef.current("coach.run.interruptedToast"));
        },
      },
    );
  }, [followed, setLive, setRun, readSession, training.reload, archiveTurn, showToast]);

  // ---- the run cache across conversation switches ----
  const firstKey = useRef(true);
  useEffect(() => {
    const prevKey = keyRef.current;
    keyRef.current = key;
    if (firstKey.current) {
      firstKey.current = false;
    } else if (prevKey !== key) {
      const prevRun = runCache.current.get(prevKey);
      const sid = propsRef.current.sessionId;
      if (isActiveRun(prevRun) && sid !== undefined && prevRun.session_id === sid) {
        runCache.current.delete(prevKey);
        setRun(prevRun);
      } else {
        const remembered = runCache.current.get(key);
        setRun(isActiveRun(remembered) ? remembered : null);
        setLive([]);
      }
    }
    requestBottom();
  }, [key, setRun, setLive, requestBottom]);

  // ---- tell the frame ----
  const { onActiveRunChange, onHomeShellChange, onCoachMessagesChange } = props;
  useEffect(() => onActiveRunChange(active), [active, onActiveRunChange]);
  const home = messages.length === 0 && run === null;
  useEffect(() => onHomeShellChange(home), [home, onHomeShellChange]);
  const assistantContents = useMemo(() => messages.filter((m) => m.role === "assistant").map((m) => m.content), [messages]);
  useEffect(() => onCoachMessagesChange(assistantContents), [assistantContents, onCoachMessagesChange]);

  // ---- error card ----
  useEffect(() => {
    if (!run) return;
    if (isActiveRun(run)) setErrorCard(null);
    else if (run.status === "failed" && run.error) {
      const e = run.error;
      setErrorCard({
        session: run.session_id,
        run: run.run_ref,
        domain: typeof e.domain === "string" ? e.domain : "",
        message: typeof e.message === "string" ? e.message : "",
        code: typeof e.code === "string" ? e.code : "",
        retryable: e.retryable === true,
      });
    }
  }, [run]);

  // ---- pins ----
  const pinned = useRef<{ session: number; run: string } | null>(null);
  useEffect(() => {
    const sid = props.sessionId;
    if (isActiveRun(run) && typeof run.session_id === "number" && run.session_id > 0) {
      if (pinned.current?.run !== run.run_ref) {
        pinRun(run.session_id, run.run_ref);
        pinned.current = { session: run.session_id, run: run.run_ref };
      }
    } else if (run && pinned.current?.run === run.run_ref) {
      unpinSession(pinned.current.session);
      pinned.current = null;
    } else if (!run && pinned.current && (sid === undefined || pinned.current.session === sid)) {
      unpinSession(pinned.current.session);
      pinned.current = null;
    }
  }, [run, props.sessionId]);

  const resumed = useRef(new Set<string>());
  useEffect(() => {
    const sid = props.sessionId;
    if (!ready || props.draftSession || sid === undefined) return;
    const pin = newestPin(sid);
    if (!pin || resumed.current.has(`${sid}|${pin.runRef}`)) return;
    const cur = runRef.current;
    if (isActiveRun(cur) && cur.run_ref === pin.runRef) return;
    resumed.current.add(`${sid}|${pin.runRef}`);
    getCoachAgentRun(pin.runRef)
      .then((answer) => {
        const now = newestPin(sid);
        if (!now || now.runRef !== pin.runRef || now.pinnedAt !== pin.pinnedAt) return;
        const found = toRun(answer);
        if (!found) return;
        if (isActiveRun(found)) {
          setRun(found);
          requestBottom();
          return;
        }
        unpinSession(sid);
        if (found.status === "failed") setRun(found);
        void readSession();
      })
      .catch((error: unknown) => {
        if (error instanceof Error && error.name === "ApiError_404") {
          unpinSession(sid);
          void readSession();
        }
      });
  }, [ready, props.draftSession, props.sessionId, setRun, readSession, requestBottom]);

  // ---- a run the frame started ----
  const softSeen = useRef(new Set<string>());
  useEffect(() => {
    const soft = toRun(props.softStartRun);
    if (!soft || softSeen.current.has(soft.run_ref)) return;
    const sid = propsRef.current.sessionId;
    if (sid !== undefined && soft.session_id !== sid) return;
    softSeen.current.add(soft.run_ref);
    if (isActiveRun(soft)) {
      dropArchived(keyRef.current);
      setLive([]);
      setRun(soft);
      requestBottom();
    } else {
      setRun(null);
      void readSession();
    }
  }, [props.softStartRun, props.sessionId, dropArchived, setLive, setRun, requestBottom, readSession]);

  // ---- UI events of the run ----
  const actedUiEvents = useRef(new Set<string>());
  useEffect(() => {
    if (!run) return;
    for (const ui of findUiEvents(run)) {
      if (actedUiEvents.current.has(ui.id)) continue;
      actedUiEvents.current.add(ui.id);
      if (ui.kind === "video_time") propsRef.current.onOpenVideo(ui.analysisRef, ui.timeMs);
      else {
        openKovaakScenario(ui.scenarioName)
          .then((answer) => {
            if (answer.status !== "scenario_dispatched") showToast(answer.message);
          })
          .catch(() => showToast(tRef.current("coach.toast.kovaakOpenFailed")));
      }
    }
  }, [run, showToast]);

  // ---- sending ----
  const pushHistory = (sent: string) => {
    history.current = [...history.current, sent].slice(-HISTORY_MAX);
    browse.current = { pos: null, saved: "" };
  };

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
        const answer = toRun(await createCoachAgentRun({ content: body, session_id: sid, context_refs: refs, ui_action: options.uiAction }));
        if (!answer) throw new Error("The run answer has no run reference");
        setRun(answer);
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
    [isStopPending, showToast, setText, setQuotes, setChips, clearComposerDrafts, dropArchived, setLive, requestBottom, setRun],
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
    [send, showToast, isStopPending],
  );

  // ---- queue ----
  const queueSession = props.sessionId ?? run?.session_id;
  const queue = queueSession !== undefined ? queues[queueSession] ?? [] : [];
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
  }, [run, sendQueued]);

  const sendNow = useCallback(
    (item: QueueItem) => {
      const session = queueSession;
      if (session === undefined || isStopPending()) return;
      const cur = runRef.current;
      if (!isActiveRun(cur)) {
        sendQueued(session, item, false);
        return;
      }
      setStopMark(cur.run_ref);
      sendNowPair.current = { session, run: cur.run_ref, item };
      const k = keyRef.current;
      stopCoachAgentRun(cur.run_ref)
        .then((answer) => {
          if (keyRef.current !== k) return;
          const r = toRun(answer);
          if (r) setRun(r);
          void readSession();
        })
        .catch(() => {
          sendNowPair.current = null;
          setStopMark(null);
          showToast(tRef.current("coach.send.stopCurrentFailed"));
        });
    },
    [queueSession, isStopPending, sendQueued, setStopMark, setRun, readSession, showToast],
  );

  const editQueued = useCallback(
    (item: QueueItem, labelFor: (token: string) => string | undefined) => {
      if (queueSession === undefined) return;
      removeQueued(queueSession, item.id);
      setText(item.text);
      if (item.refs) {
        setChips(item.refs.map((token) => ({ token, label: labelFor(token) ?? tRef.current("coach.analysis.fallbackLabel", { id: token.slice("analysis:".length) }) })));
      }
      focusRequest.current();
    },
    [queueSession, removeQueued, setText, setChips],
  );
  const cancelQueued = useCallback((item: QueueItem) => queueSession !== undefined && removeQueued(queueSession, item.id), [queueSession, removeQueued]);

  // ---- stop and retry ----
  const stop = useCallback(() => {
    const cur = runRef.current;
    if (!isActiveRun(cur) || isStopPending()) return;
    setStopMark(cur.run_ref);
    const k = keyRef.current;
    stopCoachAgentRun(cur.run_ref)
      .then((answer) => {
        if (keyRef.current !== k) return;
        const r = toRun(answer);
        if (r) setRun(r);
        void readSession();
      })
      .catch(() => {
        setStopMark(null);
        showToast(tRef.current("coach.send.stopFailed"));
      });
  }, [isStopPending, setStopMark, setRun, readSession, showToast]);

  const retry = useCallback(
    async (ref?: string) => {
      const runRefText = ref ?? runRef.current?.run_ref;
      if (!runRefText) return;
      const tr = tRef.current;
      const lost = () => {
        const lastUser = [...messagesRef.current].reverse().find((m) => m.role === "user");
        if (lastUser) setText(lastUser.content);
        setRun(null);
        setErrorCard(null);
        void readSession();
        showToast(tr("coach.retry.runLost"));
      };
      try {
        const answer = toRun(await retryCoachAgentRun(runRefText));
        if (answer) setRun(answer);
      } catch (error) {
        const name = error instanceof Error ? error.name : "";
        if (name === "ApiError_409") {
          try {
            const found = toRun(await getCoachAgentRun(runRefText));
            if (!found) throw new Error("unreadable run");
            if (isActiveRun(found)) setRun(found);
            else if (found.status === "succeeded") {
              setRun(null);
              setErrorCard(null);
              void readSession();
              showToast(tr("coach.retry.completedLoaded"));
            } else {
              setRun(found);
              showToast(tr("coach.retry.notRetryable"));
            }
          } catch {
            lost();
          }
        } else if (name === "ApiError_404") lost();
        else showToast(tr("coach.retry.startFailed"));
      }
    },
    [setText, setRun, readSession, showToast],
  );

  const dismissError = useCallback(() => {
    setErrorCard(null);
    setRun(null);
  }, [setRun]);

  const busy = active || sending;
  const askAgain = useCallback(
    (content: string) => {
      if (isActiveRun(runRef.current) || sendingRef.current) return;
      void send(content, { force: true });
    },
    [send],
  );
  const sendUiAction = useCallback(
    (action: CoachUiAction) => {
      if (isActiveRun(runRef.current) || sendingRef.current || action.message.trim() === "") return;
      void send(action.message, { refs: [], uiAction: action });
    },
    [send],
  );

  // ---- quotes and history ----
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

  // ---- derived for the view ----
  const liveAnalysisRef = useMemo(() => {
    const runRefs = (run?.analysis_refs ?? []).filter((r) => typeof r === "string" && ANALYSIS_REF.test(r));
    if (runRefs[0]) return runRefs[0];
    if (lists.analysisSessionIds[0]) return `analysis:${lists.analysisSessionIds[0]}`;
    const deep = (run?.deep_read_analysis_refs ?? []).filter((r) => typeof r === "string" && ANALYSIS_REF.test(r));
    if (deep.length) return deep[deep.length - 1];
    const ids2 = lists.deepReadIds;
    return ids2.length ? `analysis:${ids2[ids2.length - 1]}` : null;
  }, [run, lists]);

  const discussedIds = useMemo(() => {
    const out: number[] = [];
    for (const r of run?.analysis_refs ?? []) {
      if (typeof r === "string" && ANALYSIS_REF.test(r)) out.push(Number(r.slice("analysis:".length)));
    }
    for (const id of lists.analysisSessionIds) out.push(id);
    return [...new Set(out)];
  }, [run, lists]);
  const discussedLabels = useAnalysisLabels(discussedIds, ready);

  const switching = props.sessionId !== undefined && loaded !== props.sessionId && messages.length > 0 && !loadFailed;
  const shownErrorCard = errorCard && errorCard.session === conversationSession ? errorCard : null;

  return {
    t,
    key,
    ready,
    conversationSession,
    // messages
    messages,
    lists,
    loaded,
    loadFailed,
    switching,
    readSession,
    // run
    run,
    active,
    live,
    archived: archived[key],
    pendingSince,
    errorCard: shownErrorCard,
    liveAnalysisRef,
    stopPending,
    // composer
    text,
    setText,
    quotes,
    addQuote,
    removeQuote,
    chips,
    setChips,
    queue,
    sending,
    busy,
    home,
    pressSend,
    send,
    sendNow,
    editQueued,
    cancelQueued,
    stop,
    retry,
    dismissError,
    askAgain,
    sendUiAction,
    browseHistory,
    focusRequest,
    // analyses
    analyses,
    discussedIds,
    discussedLabels,
    training,
    // view
    toast,
    closeToast,
    showToast,
    bottomRequest,
    requestBottom,
  };
}

export type Conversation = ReturnType<typeof useConversation>;
