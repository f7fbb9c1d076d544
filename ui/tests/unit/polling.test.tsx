import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { nextPollIn, startPolling, useNow, usePolling, type UsePollingOptions } from "../../src/lib/polling";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
let hidden = false;
beforeEach(() => {
  vi.useFakeTimers();
  hidden = false;
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (hidden ? "hidden" : "visible") });
});
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  vi.useRealTimers();
});

const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));

/** Times (fake clock, ms from the start) at which `poll` was called. */
function recorder(poll: (signal: AbortSignal) => unknown = () => undefined) {
  const start = Date.now();
  const times: number[] = [];
  const fn = vi.fn((signal: AbortSignal) => {
    times.push(Date.now() - start);
    return poll(signal);
  });
  return { fn, times };
}

function mount(poll: (signal: AbortSignal) => unknown, intervalMs: number, options: UsePollingOptions) {
  function Probe(props: UsePollingOptions) {
    usePolling(poll, intervalMs, props);
    return null;
  }
  root = createRoot(document.createElement("div"));
  act(() => root!.render(<Probe {...options} />));
  return (next: UsePollingOptions) => act(() => root!.render(<Probe {...next} />));
}

test.each([
  { name: "after one interval", options: {}, expected: [1000, 2000, 3000] },
  { name: "at once with immediate", options: { immediate: true }, expected: [0, 1000, 2000, 3000] },
  { name: "after a first delay of its own", options: { firstDelayMs: 300 }, expected: [300, 1300, 2300] },
])("polls start $name and keep the interval", async ({ options, expected }) => {
  const { fn, times } = recorder();
  const stop = startPolling(fn, 1000, options);
  await vi.advanceTimersByTimeAsync(3000);
  stop();
  expect(times).toEqual(expected);
});

test("a poll slower than the interval is never overlapped; the ticks it covers are skipped", async () => {
  let inFlight = 0;
  let most = 0;
  const { fn, times } = recorder(async () => {
    inFlight += 1;
    most = Math.max(most, inFlight);
    await new Promise((resolve) => setTimeout(resolve, 2500));
    inFlight -= 1;
  });
  const stop = startPolling(fn, 1000, { immediate: true });
  await vi.advanceTimersByTimeAsync(6500);
  stop();
  expect(most).toBe(1);
  // 0 runs until 2500: the ticks at 1000 and 2000 are skipped, the one at 3000 polls.
  expect(times).toEqual([0, 3000, 6000]);
});

test("a failing poll does not stop the polling; a returned next wait counts from the poll's end, a bare number does not", async () => {
  const answers: unknown[] = ["reject", "throw", nextPollIn(250), 40, undefined];
  const { fn, times } = recorder(() => {
    const next = answers.shift();
    if (next === "throw") throw new Error("sync");
    return next === "reject" ? Promise.reject(new Error("down")) : next;
  });
  const stop = startPolling(fn, 1000);
  await vi.advanceTimersByTimeAsync(5500);
  stop();
  expect(times).toEqual([1000, 2000, 3000, 3250, 4250, 5250]);
});

test("stopping aborts the running poll's signal and no poll follows", async () => {
  const signals: AbortSignal[] = [];
  const { fn } = recorder((signal) => {
    signals.push(signal);
    return new Promise(() => {});
  });
  const stop = startPolling(fn, 1000, { immediate: true });
  stop();
  await vi.advanceTimersByTimeAsync(5000);
  expect(fn).toHaveBeenCalledTimes(1);
  expect(signals[0].aborted).toBe(true);
});

test("the hook stops on unmount and while disabled, and starts afresh when enabled again", async () => {
  const { fn, times } = recorder();
  const rerender = mount(fn, 1000, { enabled: false });
  await advance(2500);
  expect(fn).not.toHaveBeenCalled();

  rerender({ enabled: true });
  await advance(2500);
  expect(times).toEqual([3500, 4500]);

  rerender({ enabled: false });
  await advance(3000);
  rerender({ enabled: true, immediate: true });
  await advance(100);
  expect(times).toEqual([3500, 4500, 8000]);

  act(() => root!.unmount());
  root = null;
  await advance(5000);
  expect(fn).toHaveBeenCalledTimes(3);
});

test("visibleOnly pauses while the document is hidden and starts afresh when it is shown", async () => {
  const { fn, times } = recorder();
  mount(fn, 1000, { visibleOnly: true, immediate: true });
  await advance(1500);
  const hide = (value: boolean) =>
    act(() => {
      hidden = value;
      document.dispatchEvent(new Event("visibilitychange"));
    });
  hide(true);
  await advance(5000);
  expect(times).toEqual([0, 1000]);
  hide(false);
  await advance(1000);
  expect(times).toEqual([0, 1000, 6500, 7500]);
});

test("without visibleOnly a hidden document keeps polling", async () => {
  hidden = true;
  const { fn } = recorder();
  mount(fn, 1000, {});
  await advance(3000);
  expect(fn).toHaveBeenCalledTimes(3);
});

test("a counter's clock reads the time at once when switched on, then every interval, and not while off", async () => {
  const seen: number[] = [];
  const start = Date.now();
  function Counter({ on }: { on: boolean }) {
    const now = useNow(1000, on);
    seen.push(now - start);
    return null;
  }
  root = createRoot(document.createElement("div"));
  act(() => root!.render(<Counter on={false} />));
  await advance(2500);
  expect(Math.max(...seen)).toBe(0);
  act(() => root!.render(<Counter on={true} />));
  await advance(0);
  expect(seen.at(-1)).toBe(2500);
  await advance(999);
  expect(seen.at(-1)).toBe(2500);
  await advance(1);
  expect(seen.at(-1)).toBe(3500);
  act(() => root!.render(<Counter on={false} />));
  await advance(5000);
  expect(seen.at(-1)).toBe(3500);
});
