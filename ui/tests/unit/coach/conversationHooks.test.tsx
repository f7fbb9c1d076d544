// The conversation's state where it lives: the hooks behind the view, driven with a fake clock against a
// fake sidecar, checked by what the view would show and what reached the sidecar.
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import type { ConversationInputs } from "../../../src/coach/conversation/types";
import { ACTIVE_RUNS_KEY } from "../../../src/platform/names";
import { coachSessionRead } from "../../../src/services/responses";

const api = vi.hoisted(() => ({
  createCoachAgentRun: vi.fn(),
  getCoachAgentRun: vi.fn(),
  getCoachSession: vi.fn(),
  stopCoachAgentRun: vi.fn(),
}));
vi.mock("../../../src/services/api", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../../../src/services/api")>()),
  ...api,
  getCurrentTraining: vi.fn(async () => ({})),
  listSessions: vi.fn(async () => ({ sessions: [] })),
  getCoachAgentRunStreamUrl: vi.fn(async () => "http://127.0.0.1:1/stream"),
}));

const { useConversation } = await import("../../../src/coach/conversation/useConversation");
const { setLocale, translate } = await import("../../../src/services/i18n");

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const SESSION = 42;
const RUN = { run_ref: "agent_run:1", session_id: SESSION, status: "running", events: [] };
let root: Root | null = null;
let seen: ReturnType<typeof useConversation> | null = null;

function Probe(props: ConversationInputs) {
  seen = useConversation(props);
  return null;
}

const frame = (over: Partial<ConversationInputs>): ConversationInputs => ({
  capability: "ready",
  pathname: "/",
  draftSession: true,
  handoverSessionId: undefined,
  sessionId: undefined,
  softStartRun: null,
  onEnsureSession: async () => SESSION,
  onActiveRunChange: () => {},
  onCoachMessagesChange: () => {},
  onHomeShellChange: () => {},
  onOpenVideo: () => {},
  ...over,
});

const show = (props: ConversationInputs) => act(() => root!.render(<Probe {...props} />));
const pinnedRuns = () => JSON.parse(localStorage.getItem(ACTIVE_RUNS_KEY) ?? "[]").map((p: { runRef: string }) => p.runRef);

beforeEach(() => {
  vi.useFakeTimers();
  api.createCoachAgentRun.mockResolvedValue(RUN);
  api.getCoachAgentRun.mockResolvedValue({ ...RUN, status: "succeeded" });
  api.getCoachSession.mockResolvedValue(coachSessionRead.parse({ id: SESSION, messages: [] }));
  root = createRoot(document.createElement("div"));
});
afterEach(() => {
  setLocale("zh-CN");
  act(() => root?.unmount());
  root = null;
  seen = null;
  vi.useRealTimers();
  vi.resetAllMocks();
  localStorage.clear();
});

describe("the first message of a new chat", () => {
  // The frame's steps after "New chat": the draft, the created session handed over, then named.
  const handedOver = frame({ draftSession: false, handoverSessionId: SESSION, pathname: "/s" });
  const named = frame({ draftSession: false, sessionId: SESSION, pathname: "/s" });

  test.each([
    ["the run answers before the frame hands the session over", [handedOver, named], "draft"],
    ["the run answers during the hand-over", [named], "handover"],
  ])("%s: the run is followed to its end and stays pinned meanwhile", async (_name, steps, answeredUnder) => {
    show(frame({}));
    if (answeredUnder === "handover") show(handedOver);
    await act(async () => {
      expect(await seen!.send("first question")).toBe(true);
    });
    expect(api.createCoachAgentRun).toHaveBeenCalledWith(expect.objectContaining({ content: "first question", session_id: SESSION }));
    for (const props of steps) {
      show(props);
      expect(seen!.run?.run_ref).toBe("agent_run:1");
      expect(seen!.busy).toBe(true);
      expect(pinnedRuns()).toEqual(["agent_run:1"]);
    }
    // The follower's first read of the run, which ends it.
    await act(async () => vi.advanceTimersByTimeAsync(1000));
    expect(api.getCoachAgentRun).toHaveBeenCalledWith("agent_run:1", undefined, expect.anything());
    expect(seen!.run).toBeNull();
    expect(seen!.busy).toBe(false);
    expect(pinnedRuns()).toEqual([]);
  });
});

describe("a run with a queued follow-up", () => {
  const session = frame({ draftSession: false, sessionId: SESSION, pathname: "/s" });
  const STOP_REQUESTED = { sequence: 1, type: "status", code: "run_stop_requested" };
  const poll = async () => act(async () => vi.advanceTimersByTimeAsync(1000));
  const sentContents = () => api.createCoachAgentRun.mock.calls.map((call) => (call[0] as { content: string }).content);

  async function runningWithFollowUp() {
    setLocale("en-US");
    show(session);
    await act(async () => {
      await seen!.send("first question");
    });
    await act(async () => {
      expect(await seen!.send("and the follow-up")).toBe(true);
    });
    expect(seen!.queue.map((q) => q.text)).toEqual(["and the follow-up"]);
    expect(seen!.toast?.text).toBe(translate("en-US", "coach.queue.enqueued"));
  }

  // Only a reply that succeeded sends the queue on; after a stop or a failure it waits for the user.
  test.each([
    ["succeeded", ["first question", "and the follow-up"], []],
    ["stopped", ["first question"], ["and the follow-up"]],
    ["failed", ["first question"], ["and the follow-up"]],
  ])("a run that %s leaves sent %j and queued %j", async (status, sent, queued) => {
    await runningWithFollowUp();
    api.getCoachAgentRun.mockResolvedValueOnce({ ...RUN, status, error: status === "failed" ? { message: "boom" } : null });
    api.createCoachAgentRun.mockResolvedValueOnce({ ...RUN, run_ref: "agent_run:2" });
    await poll();
    expect(sentContents()).toEqual(sent);
    expect(seen!.queue.map((q) => q.text)).toEqual(queued);
  });

  test("a stop asked for elsewhere counts as a pending stop: Stopping shows, sends are refused, the queue waits", async () => {
    await runningWithFollowUp();
    api.getCoachAgentRun.mockResolvedValueOnce({ ...RUN, events: [STOP_REQUESTED] });
    await poll();
    expect(seen!.active).toBe(true);
    expect(seen!.stopPending).toBe(true);
    await act(async () => {
      expect(await seen!.send("one more")).toBe(false);
    });
    expect(seen!.toast?.text).toBe(translate("en-US", "coach.send.stoppingBlocked"));
    api.getCoachAgentRun.mockResolvedValueOnce({ ...RUN, status: "stopped", events: [STOP_REQUESTED] });
    await poll();
    expect(seen!.stopPending).toBe(false);
    expect(sentContents()).toEqual(["first question"]);
    expect(seen!.queue.map((q) => q.text)).toEqual(["and the follow-up"]);
  });

  test("Stop pressed: the stop goes out once, Stopping shows until the run has stopped", async () => {
    await runningWithFollowUp();
    api.stopCoachAgentRun.mockResolvedValueOnce({ ...RUN, events: [STOP_REQUESTED] });
    await act(async () => seen!.stop());
    await act(async () => seen!.stop());
    expect(api.stopCoachAgentRun.mock.calls.map((call) => call[0])).toEqual(["agent_run:1"]);
    expect(seen!.stopPending).toBe(true);
    api.getCoachAgentRun.mockResolvedValueOnce({ ...RUN, status: "stopped", events: [STOP_REQUESTED] });
    await poll();
    expect(seen!.active).toBe(false);
    expect(seen!.stopPending).toBe(false);
    expect(seen!.queue.map((q) => q.text)).toEqual(["and the follow-up"]);
  });
});
