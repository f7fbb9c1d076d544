// Follows one active run: its event stream first, polling with a capped back-off when the stream does
// not open or fails, and a local interruption after repeated failures.
import { mergeCoachRun, nextEventsSince, readRunActivity, readRunPartial } from "../../services/api";
import type { RunStreamPartial } from "../../services/responses";
import { nextPollIn, startPolling } from "../../lib/polling";
import { isActiveRun, type CoachRun, type RunEvent } from "./segments";

export const STREAM_OPEN_LIMIT_MS = 1500;
export const MAX_FAILED_READS = 8;

export function pollDelayMs(failures: number): number {
  return Math.min(1000 * 2 ** failures, 10000);
}

/** The part of the browser's EventSource the follower uses. */
export interface EventStream {
  onopen: ((ev: Event) => void) | null;
  onerror: ((ev: Event) => void) | null;
  addEventListener(type: string, listener: (ev: MessageEvent) => void): void;
  close(): void;
}

export type PartialMessage = RunStreamPartial;

export interface FollowerDeps {
  desktop: boolean;
  streamUrl: (runRef: string) => Promise<string>;
  openStream: (url: string) => EventStream;
  readRun: (runRef: string, eventsSince: number | undefined, signal: AbortSignal) => Promise<CoachRun>;
}

export interface FollowerHandlers {
  onPartial: (message: PartialMessage) => void;
  onActivity: (event: RunEvent) => void;
  /** A read answered: the merged run becomes the current run. */
  onRead: (run: CoachRun) => void;
  /** After the read that follows "done", and after a polled read that finds the run ended. */
  onSettled: (run: CoachRun) => void;
  onInterrupted: () => void;
}

/** Starts following; the returned function cancels (closes the stream, clears the timers). */
export function followRun(runRef: string, deps: FollowerDeps, handlers: FollowerHandlers): () => void {
  let cancelled = false;
  let stream: EventStream | null = null;
  let opened = false;
  let polling = false;
  let doneSeen = false;
  let interrupted = false;
  let failures = 0;
  let held: CoachRun | null = null;
  let openTimer: ReturnType<typeof setTimeout> | null = null;
  let stopPolling: (() => void) | null = null;
  const reads = new AbortController();

  const closeStream = () => {
    if (openTimer) clearTimeout(openTimer);
    openTimer = null;
    stream?.close();
    stream = null;
  };
  const cancel = () => {
    cancelled = true;
    closeStream();
    stopPolling?.();
    reads.abort();
  };

  const interrupt = () => {
    if (interrupted) return;
    interrupted = true;
    cancel();
    handlers.onInterrupted();
  };

  /** One read of the run; true while it should be read again (still active, or a failure to retry). */
  async function read(afterDone: boolean): Promise<boolean> {
    if (cancelled) return false;
    try {
      const run = mergeCoachRun(held, await deps.readRun(runRef, held ? nextEventsSince(held) : undefined, reads.signal));
      if (cancelled) return false;
      held = run;
      failures = 0;
      handlers.onRead(run);
      const active = isActiveRun(run);
      if (afterDone || !active) handlers.onSettled(run);
      return active && !cancelled;
    } catch (error) {
      if (cancelled) return false;
      failures += 1;
      if ((error instanceof Error && error.name === "ApiError_404") || failures >= MAX_FAILED_READS) {
        interrupt();
        return false;
      }
      return true;
    }
  }

  // Each wait counts from the previous answer and grows with the failures in a row.
  const poll = () => {
    if (cancelled || stopPolling) return;
    polling = true;
    const first = pollDelayMs(failures);
    stopPolling = startPolling(
      async () => {
        if (await read(false)) return nextPollIn(pollDelayMs(failures));
        stopPolling?.();
      },
      first,
      { firstDelayMs: first },
    );
  };

  const toPolling = () => {
    if (cancelled || polling || doneSeen) return;
    closeStream();
    poll();
  };

  if (!deps.desktop) {
    poll();
    return cancel;
  }

  openTimer = setTimeout(() => {
    openTimer = null;
    if (!opened) toPolling();
  }, STREAM_OPEN_LIMIT_MS);

  deps.streamUrl(runRef).then(
    (url) => {
      if (cancelled || polling) return;
      let es: EventStream;
      try {
        es = deps.openStream(url);
      } catch {
        toPolling();
        return;
      }
      stream = es;
      es.onopen = () => {
        if (cancelled || stream !== es) return;
        opened = true;
        if (openTimer) clearTimeout(openTimer);
        openTimer = null;
      };
      es.onerror = () => {
        if (stream === es) toPolling();
      };
      es.addEventListener("partial", (ev) => {
        if (cancelled || !opened || stream !== es) return;
        const data = readRunPartial(ev.data);
        if (data) handlers.onPartial(data);
      });
      es.addEventListener("activity", (ev) => {
        if (cancelled || !opened || stream !== es) return;
        const event = readRunActivity(ev.data);
        if (event) handlers.onActivity(event);
      });
      es.addEventListener("done", () => {
        if (cancelled || !opened || stream !== es || doneSeen) return;
        doneSeen = true;
        closeStream();
        void read(true).then((again) => again && poll());
      });
    },
    () => toPolling(),
  );
  return cancel;
}
