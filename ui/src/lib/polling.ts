// One way to poll: a tick every `intervalMs`, never two polls at once, nothing after stopping.
import { useEffect, useRef, useState } from "react";

/**
 * One poll. `signal` is aborted when polling stops, so a late answer can be dropped. Returning (or
 * resolving to) a `NextPoll` sets the wait before the next poll, counted from this poll's end (for waits
 * that depend on the answer); any other value is ignored.
 */
export type Poll = (signal: AbortSignal) => unknown;

export interface NextPoll {
  nextInMs: number;
}

export const nextPollIn = (ms: number): NextPoll => ({ nextInMs: ms });

export interface PollerOptions {
  /** Poll at once instead of after the first interval. */
  immediate?: boolean;
  /** The wait before the first poll when it differs from the interval (ignored with `immediate`). */
  firstDelayMs?: number;
}

function isThenable(value: unknown): value is PromiseLike<unknown> {
  return !!value && typeof (value as { then?: unknown }).then === "function";
}

/**
 * Polls until the returned function is called. Ticks come every `intervalMs` from the start of the
 * previous tick; a tick that finds the previous poll still running is skipped, so a slow poll never
 * overlaps the next one and the cadence stays the interval's. A poll that throws or rejects does not
 * stop the polling.
 */
export function startPolling(poll: Poll, intervalMs: number, options: PollerOptions = {}): () => void {
  const controller = new AbortController();
  let timer: ReturnType<typeof setTimeout> | null = null;
  let running = false;

  const schedule = (ms: number) => {
    if (timer !== null) clearTimeout(timer);
    timer = controller.signal.aborted ? null : setTimeout(tick, ms);
  };
  const settle = (result: unknown) => {
    running = false;
    const next = (result as Partial<NextPoll> | null | undefined)?.nextInMs;
    if (typeof next === "number" && Number.isFinite(next)) schedule(next);
  };
  function tick() {
    schedule(intervalMs);
    if (running) return;
    running = true;
    let result: unknown;
    try {
      result = poll(controller.signal);
    } catch {
      settle(undefined);
      return;
    }
    if (isThenable(result)) result.then(settle, () => settle(undefined));
    else settle(result);
  }

  if (options.immediate) tick();
  else schedule(options.firstDelayMs ?? intervalMs);
  return () => {
    controller.abort();
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
}

export interface UsePollingOptions extends PollerOptions {
  /** Polls only while true (default true); switching it on starts afresh. */
  enabled?: boolean;
  /** Pauses while the document is hidden and starts afresh when it is shown again. */
  visibleOnly?: boolean;
}

function documentVisible(): boolean {
  return typeof document === "undefined" || document.visibilityState !== "hidden";
}

/** True while the document is shown. */
export function useDocumentVisible(): boolean {
  const [visible, setVisible] = useState(documentVisible);
  useEffect(() => {
    const sync = () => setVisible(documentVisible());
    document.addEventListener("visibilitychange", sync);
    return () => document.removeEventListener("visibilitychange", sync);
  }, []);
  return visible;
}

/**
 * `startPolling` for a component: the latest `poll` runs, polling stops on unmount, while `enabled`
 * is false and (with `visibleOnly`) while the document is hidden. A change of `intervalMs` starts afresh.
 */
export function usePolling(poll: Poll, intervalMs: number, options: UsePollingOptions = {}): void {
  const { enabled = true, visibleOnly = false, immediate = false, firstDelayMs } = options;
  const latest = useRef(poll);
  latest.current = poll;
  const visible = useDocumentVisible();
  const running = enabled && (!visibleOnly || visible);
  useEffect(() => {
    if (!running) return;
    return startPolling((signal) => latest.current(signal), intervalMs, { immediate, firstDelayMs });
  }, [running, intervalMs, immediate, firstDelayMs]);
}

/**
 * The time now for a counter on screen, read again every `intervalMs` while `enabled` (and at once when
 * it is switched on, so a counter never starts from a stale time).
 */
export function useNow(intervalMs: number, enabled = true): number {
  const [now, setNow] = useState(() => Date.now());
  usePolling(() => setNow(Date.now()), intervalMs, { enabled, immediate: true });
  return now;
}
