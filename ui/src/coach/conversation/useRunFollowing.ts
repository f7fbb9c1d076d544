// Following the current run: its event stream (or the poll that stands in for it), the run each
// conversation had when the user switches back to it, the failure card, the pin that lets a reload
// resume the run, a run the frame started, and the UI events a run asks the page to act on.
import { useEffect, useRef, type MutableRefObject } from "react";
import { getCoachAgentRun, getCoachAgentRunStreamUrl } from "../../services/api";
import type { Translate } from "../../services/i18n";
import { isDesktopRuntime } from "../../platform/bridge";
import { openKovaakScenario } from "../../services/desktop";
import { followRun } from "../run/follower";
import { isStalePresentation, isValidPresentation } from "../run/presentation";
import { applyLiveEvent, applyPartialThinking, findUiEvents, interruptedRun, isActiveRun, type CoachRun } from "../run/segments";
import { newestPin, pinRun, unpinSession } from "../run/storage";
import type { RunState } from "./runState";
import type { ConversationInputs } from "./types";
import { COACH_SESSION_UPDATED_EVENT } from "../../platform/names";

interface Following {
  props: ConversationInputs;
  propsRef: MutableRefObject<ConversationInputs>;
  tRef: MutableRefObject<Translate>;
  conversationKey: string;
  runState: RunState;
  readSession: () => Promise<void>;
  reloadTraining: () => Promise<void>;
  showToast: (text: string) => void;
  requestBottom: () => void;
}

export function useRunFollowing({ props, propsRef, tRef, conversationKey: key, runState, readSession, reloadTraining, showToast, requestBottom }: Following) {
  const { run, runRef, setRun, keyRef, runCache, liveRef, setLive, liveState, archiveTurn, dropArchived, setErrorCard, stopMarkRef, setStopMark } = runState;
  const ready = props.capability === "ready";

  // A stop mark belongs to the run it was set for.
  useEffect(() => {
    if (stopMarkRef.current && !(isActiveRun(run) && run.run_ref === stopMarkRef.current)) setStopMark(null);
  }, [run, setStopMark, stopMarkRef]);

  // ---- the stream of the current run ----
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
          if (message.thinking_text !== undefined && message.thinking_text.trim() !== "") {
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
          if (message.text !== undefined) next.partial_text = message.text;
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
          void Promise.all([readSession(), reloadTraining()]).then(() => {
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
  }, [followed, setLive, setRun, readSession, reloadTraining, archiveTurn, showToast, liveRef, liveState, runRef, keyRef, tRef]);

  // ---- the run cache across conversation switches ----
  const firstKey = useRef(true);
  useEffect(() => {
    const prevKey = keyRef.current;
    keyRef.current = key;
    if (firstKey.current) {
      firstKey.current = false;
    } else if (prevKey !== key) {
      const prevRun = runCache.current.get(prevKey);
      // A new conversation's first run starts under the draft or hand-over key, before the frame
      // names the session: it moves with the conversation it was sent to.
      const sid = propsRef.current.sessionId ?? propsRef.current.handoverSessionId;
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
  }, [key, setRun, setLive, requestBottom, keyRef, runCache, propsRef]);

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
  }, [run, setErrorCard]);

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
      .then((found) => {
        const now = newestPin(sid);
        if (!now || now.runRef !== pin.runRef || now.pinnedAt !== pin.pinnedAt) return;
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
  }, [ready, props.draftSession, props.sessionId, setRun, readSession, requestBottom, runRef]);

  // ---- a run the frame started ----
  const softSeen = useRef(new Set<string>());
  useEffect(() => {
    const soft = props.softStartRun;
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
  }, [props.softStartRun, props.sessionId, dropArchived, setLive, setRun, requestBottom, readSession, propsRef, keyRef]);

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
  }, [run, showToast, propsRef, tRef]);
}
