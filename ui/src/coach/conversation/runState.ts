// The current run of a conversation and what it leaves on screen: the live work segments, the archived
// turn of each conversation, the failure card and the pending stop. Refs hold the truth for asynchronous
// callbacks; state renders it.
import { useCallback, useRef, useState, type MutableRefObject } from "react";
import type { Translate } from "../../services/i18n";
import { archiveSegments, isActiveRun, isStopRequested, rebuildSegments, type CoachRun, type LiveState, type Segment } from "../run/segments";
import { readArchivedTurns, writeArchivedTurns, type ArchivedTurns } from "../run/storage";

export interface ErrorCard {
  session: number | undefined;
  run: string;
  domain: string;
  message: string;
  code: string;
  retryable: boolean;
}

export function useRunState(key: string, tRef: MutableRefObject<Translate>) {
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
  const [stopMark, setStopMarkState] = useState<string | null>(null);
  const stopMarkRef = useRef<string | null>(null);
  const setStopMark = useCallback((ref: string | null) => {
    stopMarkRef.current = ref;
    setStopMarkState(ref);
  }, []);

  const active = isActiveRun(run);
  const stopPending = active && run !== null && (stopMark === run.run_ref || isStopRequested(run));
  const isStopPending = useCallback(() => {
    const cur = runRef.current;
    return isActiveRun(cur) && (stopMarkRef.current === cur.run_ref || isStopRequested(cur));
  }, []);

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
    [setLive, setRun, tRef],
  );
  const dropArchived = useCallback((k: string) => {
    if (!(k in archivedRef.current)) return;
    const next = { ...archivedRef.current };
    delete next[k];
    archivedRef.current = next;
    setArchived(next);
    writeArchivedTurns(next);
  }, []);

  return {
    run,
    runRef,
    setRun,
    keyRef,
    runCache,
    lastStatus,
    live,
    liveRef,
    setLive,
    liveState,
    archived,
    archiveTurn,
    dropArchived,
    errorCard,
    setErrorCard,
    stopMarkRef,
    setStopMark,
    active,
    stopPending,
    isStopPending,
  };
}

export type RunState = ReturnType<typeof useRunState>;
