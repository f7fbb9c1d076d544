import type { TextKey } from "../../../src/services/i18n";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { followRun, pollDelayMs, type EventStream, type FollowerHandlers } from "../../../src/coach/run/follower";
import {
  applyLiveEvent,
  applyPartialThinking,
  archiveSegments,
  findUiEvents,
  rebuildSegments,
  shownSegments,
  toolStepFromEvent,
  type CoachRun,
  type LiveState,
  type RunEvent,
  type Segment,
} from "../../../src/coach/run/segments";
import { newestPin, pinRun, readArchivedTurns, readPins, unpinSession, writeArchivedTurns } from "../../../src/coach/run/storage";
import { translate } from "../../../src/services/i18n";
import { ACTIVE_RUNS_KEY, ARCHIVED_TURNS_KEY } from "../../../src/platform/names";

const t = (key: TextKey, args?: Record<string, unknown>) => translate("en-US", key, args);
const at = (s: number) => new Date(Date.UTC(2026, 11, 14, 10, 0, s)).toISOString();
const ev = (sequence: number, type: string, code: string | null, payload: Record<string, unknown> = {}, extra: Partial<RunEvent> = {}): RunEvent => ({
  sequence,
  type,
  code,
  payload,
  created_at: at(sequence),
  ...extra,
});
const run = (status: string, events: RunEvent[] = [], extra: Partial<CoachRun> = {}): CoachRun => ({
  run_ref: "agent_run:1",
  session_id: 3,
  status,
  created_at: at(0),
  events,
  ...extra,
});

describe("tool steps", () => {
  test("label from the command table, else the previous label, tool name, topic or message", () => {
    const step = (payload: Record<string, unknown>, message?: string) => toolStepFromEvent(ev(1, "tool", "started", payload, { message }), undefined, "k", t).label;
    expect(step({ command_name: "read" })).toBe("Read file");
    expect(step({ command_name: "brand.new" })).toBe("brand.new");
    expect(step({ tool_name: "history.list" })).toBe("Query past training");
    expect(step({ topic: "tracking" })).toBe("Look up training knowledge");
    expect(step({}, "Working")).toBe("Working");
  });

  test("state, meta, duration and previews follow the event and keep what it leaves out", () => {
    const started = toolStepFromEvent(ev(1, "tool", "started", { command_name: "analysis.get", state: "started", args_preview: "{}" }), undefined, "c1", t);
    expect(started).toMatchObject({ state: "active", command: "analysis.get", startedAtMs: Date.parse(at(1)), argsPreview: "{}" });
    const finished = toolStepFromEvent(ev(2, "tool", "succeeded", { state: "succeeded", duration_ms: 1234.6, result_preview: "ok" }), started, "c1", t);
    expect(finished).toMatchObject({
      state: "done",
      label: "Read analysis results",
      durationMs: 1235,
      startedAtMs: Date.parse(at(1)),
      argsPreview: "{}",
      resultPreview: "ok",
    });
    for (const code of ["failed", "cancelled", "unavailable"]) {
      expect(toolStepFromEvent(ev(3, "tool", code, { warning_or_error: { message: "boom" } }), started, "c1", t)).toMatchObject({ state: "fail", meta: "boom" });
    }
  });
});

describe("live segments", () => {
  let state: LiveState;
  beforeEach(() => {
    state = { sawThinking: false, counter: 0 };
  });

  test("thinking opens, closes with its final text and freezes its duration; tools close it too", () => {
    let segs: Segment[] = [];
    segs = applyLiveEvent(segs, ev(1, "phase", "thinking_started", { thinking_text: null }, { event_ref: "e1" }), state, t);
    segs = applyPartialThinking(segs, "pondering", state);
    expect(segs).toMatchObject([{ kind: "thinking", key: "e1", text: "pondering", streaming: true }]);
    segs = applyLiveEvent(segs, ev(4, "phase", "thinking_started", { thinking_text: "final words" }), state, t);
    expect(segs[0]).toMatchObject({ text: "final words", streaming: false, frozenMs: 3000 });
    segs = applyLiveEvent(segs, ev(6, "tool", "started", { tool_call_id: "c1", command_name: "ls", state: "started" }), state, t);
    expect(segs[1]).toMatchObject({ streaming: false, frozenMs: 2000 });
    segs = applyLiveEvent(segs, ev(7, "tool", "succeeded", { tool_call_id: "c1", state: "succeeded" }), state, t);
    expect(segs.filter((s) => s.kind === "tool")).toHaveLength(1);
  });

  test("a thinking_started event without thinking_text is ignored", () => {
    expect(applyLiveEvent([], ev(1, "phase", "thinking_started", {}), state, t)).toEqual([]);
  });

  test("partial thinking before any thinking_started fills the first segment, after it the last", () => {
    let segs = applyPartialThinking([], "a", state);
    expect(segs[0]).toMatchObject({ key: "live-think-legacy1", text: "a" });
    segs = applyPartialThinking(segs, "ab", state);
    expect(segs).toHaveLength(1);
    state.sawThinking = true;
    segs = applyPartialThinking([{ kind: "tool", step: { key: "x", label: "x", meta: null, state: "done", command: null } }], "b", state);
    expect(segs[1]).toMatchObject({ key: "live-think-p2" });
  });

  test("one compaction at a time, gone when completed", () => {
    let segs = applyLiveEvent([], ev(1, "phase", "compaction_started"), state, t);
    segs = applyLiveEvent(segs, ev(2, "phase", "compaction_started"), state, t);
    expect(segs.filter((s) => s.kind === "compaction")).toHaveLength(1);
    expect(applyLiveEvent(segs, ev(3, "phase", "compaction_completed"), state, t)).toEqual([]);
  });
});

describe("rebuilt and shown segments", () => {
  test("placeholders for a queued run and a running one with nothing yet", () => {
    expect(rebuildSegments(run("queued"), t)).toMatchObject([{ kind: "tool", step: { key: "coach-active", label: "Waiting to start", state: "active" } }]);
    expect(rebuildSegments(run("running"), t)).toMatchObject([
      { kind: "tool", step: { key: "coach-running-placeholder", label: "Understanding the question and analyzing context" } },
    ]);
  });

  test("keys from the run's events; a text event closes thinking; a later final text replaces a closed one", () => {
    const events = [
      ev(1, "phase", "thinking_started", { thinking_text: null }),
      ev(2, "text", "delta"),
      ev(3, "phase", "thinking_started", { thinking_text: "first thoughts" }),
      ev(4, "tool", "started", { command_name: "read", state: "started" }, { event_ref: "r4" }),
    ];
    const segs = rebuildSegments(run("running", events), t);
    expect(segs.map((s) => (s.kind === "tool" ? s.step.key : s.key))).toEqual(["think-1-0", "think-3-1", "r4"]);
    expect(segs[0]).toMatchObject({ text: "first thoughts", streaming: false });
  });

  test("an ended run drops compaction, closes thinking and shows active steps as failed", () => {
    const live: Segment[] = [
      { kind: "compaction", key: "c", startedAtMs: 1 },
      { kind: "thinking", key: "t", text: "x", streaming: true, startedAtMs: 0, frozenMs: null },
      { kind: "tool", step: { key: "s", label: "Start analysis", meta: null, state: "active", command: "analysis.create_from_run" } },
    ];
    const shown = shownSegments(run("stopped"), live, t, 45, 5000);
    expect(shown).toMatchObject([
      { kind: "thinking", streaming: false, frozenMs: 5000 },
      { kind: "tool", step: { state: "fail", etaSeconds: 45 } },
    ]);
    expect(shownSegments(run("running"), live, t)).toHaveLength(3);
  });

  test("an archived turn keeps no compaction, no blank thinking and no step still counting", () => {
    const segs: Segment[] = [
      { kind: "thinking", key: "a", text: "  ", streaming: false, startedAtMs: null, frozenMs: null },
      { kind: "compaction", key: "c", startedAtMs: 1 },
      { kind: "thinking", key: "b", text: "kept", streaming: true, startedAtMs: 0, frozenMs: null },
      { kind: "tool", step: { key: "s", label: "Read analysis results", meta: null, state: "active", command: "analysis.get", startedAtMs: 500 } },
    ];
    expect(archiveSegments(segs, 2000)).toEqual([
      { kind: "thinking", key: "b", text: "kept", streaming: false, startedAtMs: 0, frozenMs: 2000 },
      { kind: "tool", step: { key: "s", label: "Read analysis results", meta: null, state: "fail", command: "analysis.get", startedAtMs: 500 } },
    ]);
  });

  test("UI events: the first video_time and the first named scenario, in either payload form", () => {
    const events = [
      ev(1, "status", "x", { ui_event: { schema_version: "coach_ui_event.v1", kind: "video_time", analysis_ref: "analysis:2", time_ms: 7500 } }),
      ev(2, "status", "x", { schema_version: "coach_ui_event.v1", kind: "video_time", analysis_ref: "analysis:3", time_ms: 1 }),
      ev(3, "status", "x", { schema_version: "coach_ui_event.v1", kind: "scenario", scenario_name: "  " }),
      ev(4, "status", "x", { schema_version: "coach_ui_event.v1", kind: "scenario", scenario_name: " Pasu Voltaic Easy " }),
    ];
    expect(findUiEvents(run("running", events)).map((u) => (u.kind === "video_time" ? [u.analysisRef, u.timeMs] : [u.scenarioName]))).toEqual([
      ["analysis:2", 7500],
      ["Pasu Voltaic Easy"],
    ]);
  });
});

describe("stored runs", () => {
  afterEach(() => localStorage.clear());

  test("pins: one per session, the last 8 kept, invalid entries dropped, an empty list removes the key", () => {
    localStorage.setItem(
      ACTIVE_RUNS_KEY,
      JSON.stringify([
        { sessionId: 0, runRef: "agent_run:1", pinnedAt: 1 },
        { sessionId: 1, runRef: "x", pinnedAt: 1 },
      ]),
    );
    expect(readPins()).toEqual([]);
    for (let i = 1; i <= 10; i += 1) pinRun(i, `agent_run:${i}`, i);
    pinRun(10, "agent_run:99", 11);
    expect(readPins().map((p) => p.sessionId)).toEqual([3, 4, 5, 6, 7, 8, 9, 10]);
    expect(newestPin(10)?.runRef).toBe("agent_run:99");
    for (let i = 3; i <= 10; i += 1) unpinSession(i);
    expect(localStorage.getItem(ACTIVE_RUNS_KEY)).toBeNull();
  });

  test("archived turns: the older form is read, damaged JSON is empty, 24 kept", () => {
    localStorage.setItem(
      ARCHIVED_TURNS_KEY,
      JSON.stringify({
        "session:1": { thinkingText: "old", thinkingMs: 1200, steps: [{ key: "s", label: "Read file", state: "done" }] },
        "session:2": { thinkingText: " ", steps: [] },
      }),
    );
    expect(readArchivedTurns()).toEqual({
      "session:1": {
        segments: [
          { kind: "thinking", key: "legacy-think", text: "old", streaming: false, startedAtMs: null, frozenMs: 1200 },
          { kind: "tool", step: { key: "s", label: "Read file", state: "done" } },
        ],
      },
    });
    localStorage.setItem(ARCHIVED_TURNS_KEY, "{nope");
    expect(readArchivedTurns()).toEqual({});
    writeArchivedTurns(Object.fromEntries(Array.from({ length: 30 }, (_, i) => [`session:${i}`, { segments: [] }])));
    expect(Object.keys(readArchivedTurns())).toHaveLength(24);
    expect(Object.keys(readArchivedTurns())[0]).toBe("session:6");
  });
});

// ---- following ----

class FakeStream implements EventStream {
  onopen: ((ev: Event) => void) | null = null;
  onerror: ((ev: Event) => void) | null = null;
  closed = false;
  listeners = new Map<string, (ev: MessageEvent) => void>();
  addEventListener(type: string, listener: (ev: MessageEvent) => void) {
    this.listeners.set(type, listener);
  }
  close() {
    this.closed = true;
  }
  open() {
    this.onopen?.(new Event("open"));
  }
  send(type: string, data: unknown) {
    this.listeners.get(type)?.({ data: typeof data === "string" ? data : JSON.stringify(data) } as MessageEvent);
  }
}

function apiError(status: number): Error {
  const e = new Error("x");
  e.name = `ApiError_${status}`;
  return e;
}

describe("following a run", () => {
  let stream: FakeStream;
  let reads: Array<number | undefined>;
  let answers: Array<CoachRun | Error>;
  let handlers: { [K in keyof FollowerHandlers]: ReturnType<typeof vi.fn> };

  beforeEach(() => {
    vi.useFakeTimers();
    stream = new FakeStream();
    reads = [];
    answers = [];
    handlers = { onPartial: vi.fn(), onActivity: vi.fn(), onRead: vi.fn(), onSettled: vi.fn(), onInterrupted: vi.fn() };
  });
  afterEach(() => vi.useRealTimers());

  const start = (desktop = true) =>
    followRun(
      "agent_run:1",
      {
        desktop,
        streamUrl: async () => "http://127.0.0.1:1/stream",
        openStream: () => stream,
        readRun: async (_ref, since) => {
          reads.push(since);
          const next = answers.shift() ?? run("running");
          if (next instanceof Error) throw next;
          return next;
        },
      },
      handlers as unknown as FollowerHandlers,
    );

  test("back-off doubles from 1 s to 10 s", () => {
    expect([0, 1, 2, 3, 4, 9].map(pollDelayMs)).toEqual([1000, 2000, 4000, 8000, 10000, 10000]);
  });

  test("a stream that never opens falls back to polling 1.5 s after the start, then reads every second", async () => {
    start();
    await vi.advanceTimersByTimeAsync(1499);
    expect(stream.closed).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(stream.closed).toBe(true);
    await vi.advanceTimersByTimeAsync(999);
    expect(reads).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(reads).toEqual([undefined]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(reads).toEqual([undefined, 0]);
  });

  test("messages count only after the stream opened; done reads the run once and settles", async () => {
    answers.push(run("succeeded", [], { partial_text: "hi" }));
    start();
    await vi.advanceTimersByTimeAsync(0);
    stream.send("partial", { text: "early" });
    expect(handlers.onPartial).not.toHaveBeenCalled();
    stream.open();
    await vi.advanceTimersByTimeAsync(5000);
    expect(reads).toEqual([]);
    stream.send("partial", "{not json");
    stream.send("partial", { text: "Hel" });
    stream.send("activity", { event: { sequence: 3, type: "tool" } });
    expect(handlers.onPartial).toHaveBeenCalledWith({ text: "Hel" });
    expect(handlers.onActivity).toHaveBeenCalledWith({ sequence: 3, type: "tool" });
    stream.send("done", {});
    stream.send("done", {});
    await vi.advanceTimersByTimeAsync(0);
    expect(reads).toEqual([undefined]);
    expect(handlers.onRead).toHaveBeenCalledTimes(1);
    expect(handlers.onSettled.mock.calls[0][0]).toMatchObject({ status: "succeeded" });
  });

  test("polled events merge by sequence and the cursor follows latest_sequence", async () => {
    answers.push(run("running", [ev(1, "text", null), ev(2, "text", null)], { latest_sequence: 2 }));
    answers.push(run("running", [ev(2, "text", null), ev(3, "text", null)], { latest_sequence: 3 }));
    answers.push(run("running", [], { latest_sequence: 3 }));
    start(false);
    await vi.advanceTimersByTimeAsync(3000);
    expect(reads).toEqual([undefined, 2, 3]);
    const last = handlers.onRead.mock.calls.at(-1)![0] as CoachRun;
    expect(last.events.map((e) => e.sequence)).toEqual([1, 2, 3]);
  });

  test("eight failed reads in a row interrupt, with the back-off between them", async () => {
    for (let i = 0; i < 8; i += 1) answers.push(new Error("offline"));
    start(false);
    await vi.advanceTimersByTimeAsync(1000 + 2000 + 4000 + 8000 + 10000 * 3);
    expect(reads).toHaveLength(7);
    expect(handlers.onInterrupted).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(10000);
    expect(reads).toHaveLength(8);
    expect(handlers.onInterrupted).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(60000);
    expect(reads).toHaveLength(8);
  });

  test("a 404 interrupts at once; a successful read resets the back-off", async () => {
    answers.push(new Error("offline"), run("running"), apiError(404));
    start(false);
    await vi.advanceTimersByTimeAsync(1000);
    await vi.advanceTimersByTimeAsync(2000);
    expect(reads).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1000);
    expect(reads).toHaveLength(3);
    expect(handlers.onInterrupted).toHaveBeenCalledTimes(1);
  });

  test("a stream error switches to polling; an ended poll settles and stops", async () => {
    answers.push(run("failed"));
    start();
    await vi.advanceTimersByTimeAsync(0);
    stream.open();
    stream.onerror?.(new Event("error"));
    expect(stream.closed).toBe(true);
    await vi.advanceTimersByTimeAsync(1000);
    expect(handlers.onSettled).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(10000);
    expect(reads).toHaveLength(1);
  });

  test("cancelling stops everything and late answers change nothing", async () => {
    const cancel = start(false);
    await vi.advanceTimersByTimeAsync(500);
    cancel();
    await vi.advanceTimersByTimeAsync(5000);
    expect(reads).toEqual([]);
    expect(handlers.onRead).not.toHaveBeenCalled();
  });
});
