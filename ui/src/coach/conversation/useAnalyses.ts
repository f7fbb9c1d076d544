// The analyses the conversation keeps: the polled list with its pending entries, labels of the discussed
// analyses and the current training.
import { useCallback, useEffect, useRef, useState } from "react";
import { getCurrentTraining, listSessions } from "../../services/api";
import type { CurrentTraining } from "../../services/responses";
import { ANALYSIS_AUTO_TEACH_EVENT } from "../../platform/names";
import { nextPollIn, usePolling } from "../../lib/polling";

type Json = Record<string, unknown>;

export interface PendingAnalysis {
  id: number;
  scenario: unknown;
  kovaakRunId: unknown;
  startedAt: unknown;
}

export interface AnalysisLabel {
  scenario: unknown;
  kovaakRunId: unknown;
}

const BUSY = new Set(["queued", "running"]);
const FAST_MS = 3000;
const SLOW_MS = 10000;

export function useAnalysesList(enabled: boolean) {
  const [all, setAll] = useState<Json[]>([]);
  const [pending, setPending] = useState<PendingAnalysis[]>([]);
  const seenBusy = useRef(new Set<number>());

  // Every 3 s while an analysis is busy, else every 10 s; the wait counts from the answer.
  usePolling(
    (signal) =>
      listSessions({ signal })
        .then((answer) => {
          if (signal.aborted) return;
          const list = answer.sessions;
          const busy = list.filter((s) => BUSY.has(String(s.status)));
          for (const s of list) {
            const id = s.id;
            if (s.status === "done" && seenBusy.current.has(id)) {
              seenBusy.current.delete(id);
              window.dispatchEvent(new CustomEvent(ANALYSIS_AUTO_TEACH_EVENT, { detail: { analysis_ref: `analysis:${id}` } }));
            }
          }
          for (const s of busy) seenBusy.current.add(s.id);
          setAll(list);
          setPending(
            busy.map((s) => ({ id: s.id, scenario: s.scenario, kovaakRunId: s.kovaak_run_id, startedAt: s.started_at ?? s.created_at })).sort((a, b) => b.id - a.id),
          );
          return nextPollIn(busy.length > 0 ? FAST_MS : SLOW_MS);
        })
        .catch(() => {
          if (signal.aborted) return;
          setPending([]);
          return nextPollIn(SLOW_MS);
        }),
    SLOW_MS,
    { enabled, immediate: true },
  );

  return { all, pending };
}

/** Labels of the discussed analyses, read again whenever their id list changes. */
export function useAnalysisLabels(ids: readonly number[], enabled: boolean): Record<number, AnalysisLabel> {
  const [labels, setLabels] = useState<Record<number, AnalysisLabel>>({});
  const joined = ids.join(",");
  useEffect(() => {
    if (!enabled || joined === "") {
      setLabels({});
      return;
    }
    const controller = new AbortController();
    listSessions({ signal: controller.signal })
      .then((answer) => {
        const wanted = new Set(joined.split(",").map(Number));
        const out: Record<number, AnalysisLabel> = {};
        for (const s of answer.sessions) {
          if (wanted.has(s.id)) out[s.id] = { scenario: s.scenario, kovaakRunId: s.kovaak_run_id };
        }
        setLabels(out);
      })
      .catch((error: unknown) => {
        if (!(error instanceof Error && error.name === "AbortError")) setLabels({});
      });
    return () => controller.abort();
  }, [joined, enabled]);
  return labels;
}

export function useCurrentTraining(enabled: boolean) {
  const [training, setTraining] = useState<CurrentTraining | null>(null);
  const [failed, setFailed] = useState(false);
  const seq = useRef(0);
  const reload = useCallback(async () => {
    const mine = ++seq.current;
    try {
      const answer = await getCurrentTraining();
      if (mine !== seq.current) return;
      setTraining(answer);
      setFailed(false);
    } catch {
      if (mine === seq.current) setFailed(true);
    }
  }, []);
  useEffect(() => {
    if (enabled) void reload();
  }, [enabled, reload]);
  return { training, failed, reload };
}
