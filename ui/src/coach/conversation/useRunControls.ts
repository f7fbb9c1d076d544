// What the user does to the current run: stop it, retry a failed one (a 409 or 404 answer says the run
// has moved on or is gone), or dismiss its failure card.
import { useCallback, type MutableRefObject } from "react";
import { getCoachAgentRun, retryCoachAgentRun, stopCoachAgentRun } from "../../services/api";
import type { Translate } from "../../services/i18n";
import { isActiveRun, type CoachRun } from "../run/segments";
import type { Message } from "./message";
import type { RunState } from "./runState";

interface Controls {
  tRef: MutableRefObject<Translate>;
  runState: RunState;
  messagesRef: MutableRefObject<Message[]>;
  setText: (next: string) => void;
  readSession: () => Promise<void>;
  showToast: (text: string) => void;
}

export function useRunControls({ tRef, runState, messagesRef, setText, readSession, showToast }: Controls) {
  const { runRef, setRun, keyRef, setErrorCard, setStopMark, isStopPending } = runState;

  /** Marks the run as stopping and asks the sidecar to stop it; the answer counts while the conversation is the same. */
  const stopRun = useCallback(
    (cur: CoachRun, onFailure: () => void) => {
      setStopMark(cur.run_ref);
      const k = keyRef.current;
      stopCoachAgentRun(cur.run_ref)
        .then((answer) => {
          if (keyRef.current !== k) return;
          setRun(answer);
          void readSession();
        })
        .catch(() => {
          setStopMark(null);
          onFailure();
        });
    },
    [setStopMark, setRun, readSession, keyRef],
  );

  const stop = useCallback(() => {
    const cur = runRef.current;
    if (!isActiveRun(cur) || isStopPending()) return;
    stopRun(cur, () => showToast(tRef.current("coach.send.stopFailed")));
  }, [isStopPending, stopRun, showToast, runRef, tRef]);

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
        setRun(await retryCoachAgentRun(runRefText));
      } catch (error) {
        const name = error instanceof Error ? error.name : "";
        if (name === "ApiError_409") {
          try {
            const found = await getCoachAgentRun(runRefText);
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
    [setText, setRun, readSession, showToast, runRef, tRef, messagesRef, setErrorCard],
  );

  const dismissError = useCallback(() => {
    setErrorCard(null);
    setRun(null);
  }, [setRun, setErrorCard]);

  return { stopRun, stop, retry, dismissError };
}
