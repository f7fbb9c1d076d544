// The state of one conversation: its messages, the composer with drafts and the queue, and the current
// run with everything that follows it. Each part lives in its own hook; this one wires them together in
// the order their effects must run and hands the view one record.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useT } from "../../services/i18n";
import { ANALYSIS_REF } from "../run/segments";
import { draftKey } from "./drafts";
import { useRunState } from "./runState";
import type { ConversationInputs } from "./types";
import { useAnalysesList, useAnalysisLabels, useCurrentTraining } from "./useAnalyses";
import { useComposerDrafts, useComposerState } from "./useComposer";
import { useRunControls } from "./useRunControls";
import { useRunFollowing } from "./useRunFollowing";
import { useSendQueue } from "./useSendQueue";
import { useSessionMessages } from "./useSessionMessages";

export type { ErrorCard } from "./runState";
export type { ConversationInputs, QueueItem, RefChip, SendOptions } from "./types";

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

  const runState = useRunState(key, tRef);
  const { run, active, live, archived, errorCard, stopPending } = runState;
  const composer = useComposerState(draftKey(props.sessionId, props.draftSession));
  const training = useCurrentTraining(ready);
  const analyses = useAnalysesList(ready);
  const session = useSessionMessages(props, propsRef, runState.setRun, runState.setErrorCard);
  const { messages, lists, loaded, loadFailed, readSession } = session;
  const clearComposerDrafts = useComposerDrafts(composer, props.sessionId, props.draftSession);
  useRunFollowing({ props, propsRef, tRef, conversationKey: key, runState, readSession, reloadTraining: training.reload, showToast, requestBottom });

  // ---- tell the frame ----
  const { onActiveRunChange, onHomeShellChange, onCoachMessagesChange } = props;
  useEffect(() => onActiveRunChange(active), [active, onActiveRunChange]);
  const home = messages.length === 0 && run === null;
  useEffect(() => onHomeShellChange(home), [home, onHomeShellChange]);
  const assistantContents = useMemo(() => messages.filter((m) => m.role === "assistant").map((m) => m.content), [messages]);
  useEffect(() => onCoachMessagesChange(assistantContents), [assistantContents, onCoachMessagesChange]);

  const controls = useRunControls({ tRef, runState, messagesRef: session.messagesRef, setText: composer.setText, readSession, showToast });
  const sending = useSendQueue({
    propsRef,
    tRef,
    runState,
    composer,
    clearComposerDrafts,
    setMessages: session.setMessages,
    sentTo: session.sentTo,
    stopRun: controls.stopRun,
    showToast,
    requestBottom,
  });
  const busy = active || sending.sending;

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
    pendingSince: sending.pendingSince,
    errorCard: shownErrorCard,
    liveAnalysisRef,
    stopPending,
    // composer
    text: composer.text,
    setText: composer.setText,
    quotes: composer.quotes,
    addQuote: composer.addQuote,
    removeQuote: composer.removeQuote,
    chips: composer.chips,
    setChips: composer.setChips,
    queue: sending.queue,
    sending: sending.sending,
    busy,
    home,
    pressSend: sending.pressSend,
    send: sending.send,
    sendNow: sending.sendNow,
    editQueued: sending.editQueued,
    cancelQueued: sending.cancelQueued,
    stop: controls.stop,
    retry: controls.retry,
    dismissError: controls.dismissError,
    askAgain: sending.askAgain,
    sendUiAction: sending.sendUiAction,
    browseHistory: composer.browseHistory,
    focusRequest: composer.focusRequest,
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
