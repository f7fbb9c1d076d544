// Whether a coach run is in progress: the frame and settings hold back actions that would disturb it.
import { useSyncExternalStore } from "react";

let coachRunActive = false;
const runSubscribers = new Set<() => void>();

export function getCoachRunActive(): boolean {
  return coachRunActive;
}

export function setCoachRunActive(value: boolean): void {
  if (value === coachRunActive) return;
  coachRunActive = value;
  for (const fn of Array.from(runSubscribers)) fn();
}

export function subscribeCoachRunActive(fn: () => void): () => void {
  runSubscribers.add(fn);
  return () => {
    runSubscribers.delete(fn);
  };
}

export function useCoachRunActive(): boolean {
  return useSyncExternalStore(subscribeCoachRunActive, getCoachRunActive, () => false);
}
