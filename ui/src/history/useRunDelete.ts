// Deleting a training run: the trash arms it, a confirm beside the trash deletes it, one request per run
// at a time.
import { useCallback, useRef, useState } from "react";
import { deleteKovaakRun, listKovaakRuns } from "../services/api";
import { deleteTookEffect } from "../lib/deletedItems";
import type { HistoryRun } from "./model";

export type DeleteOutcome = "deleted" | "failed";

function withId(set: ReadonlySet<number>, id: number, present: boolean): ReadonlySet<number> {
  if (set.has(id) === present) return set;
  const next = new Set(set);
  if (present) next.add(id);
  else next.delete(id);
  return next;
}

async function deleteRun(id: number): Promise<DeleteOutcome> {
  const gone = await deleteTookEffect(
    () => deleteKovaakRun(id),
    async () => (await listKovaakRuns()).runs.some((r) => r.id === id),
  );
  return gone ? "deleted" : "failed";
}

export function useRunDelete(settled: (run: HistoryRun, outcome: DeleteOutcome) => void) {
  const [armed, setArmed] = useState<ReadonlySet<number>>(() => new Set());
  const [busy, setBusy] = useState<ReadonlySet<number>>(() => new Set());
  // Read and written at the press itself: a second press in the same frame sees the first.
  const inFlight = useRef(new Set<number>());
  const onSettled = useRef(settled);
  onSettled.current = settled;

  const toggleArmed = useCallback((id: number) => {
    if (!inFlight.current.has(id)) setArmed((s) => withId(s, id, !s.has(id)));
  }, []);

  const confirm = useCallback(async (run: HistoryRun) => {
    if (inFlight.current.has(run.id)) return;
    inFlight.current.add(run.id);
    setBusy((s) => withId(s, run.id, true));
    const outcome = await deleteRun(run.id);
    inFlight.current.delete(run.id);
    setBusy((s) => withId(s, run.id, false));
    if (outcome === "deleted") setArmed((s) => withId(s, run.id, false));
    onSettled.current(run, outcome);
  }, []);

  return { armed, busy, toggleArmed, confirm };
}
