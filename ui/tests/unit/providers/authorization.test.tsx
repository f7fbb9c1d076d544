import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";

// The authorisation service: each read answers the next scripted record.
const api = vi.hoisted(() => ({
  records: [] as Record<string, unknown>[],
  authorizeProviderProfile: vi.fn(async (_profile: number) => ({ id: "op-1", status: "running" })),
  getProviderAuthOperation: vi.fn(async (_id: string): Promise<Record<string, unknown>> => {
    const next = api.records.shift();
    if (!next) throw new Error("unreadable");
    return next;
  }),
  submitProviderAuthInput: vi.fn(async () => ({ id: "op-1", status: "running" })),
  cancelProviderAuthOperation: vi.fn(async () => ({ id: "op-1", status: "cancelled" })),
  retryProviderAuthOperation: vi.fn(async () => ({ id: "op-1", status: "running" })),
  takeProviderAuthResult: vi.fn(async () => ({})),
}));
vi.mock("../../../src/services/api", () => api);

import { useProviderAuthorization, type Authorization, type AuthorizationHandlers } from "../../../src/providers/authorization";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
beforeEach(() => {
  vi.useFakeTimers();
  api.records = [];
  for (const fn of Object.values(api)) if (typeof fn === "function") fn.mockClear();
});
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  vi.useRealTimers();
});

// In steps, so that React renders between reads as it does in the page.
async function advance(ms: number) {
  for (let left = ms; left > 0; left -= 100) await act(async () => void (await vi.advanceTimersByTimeAsync(Math.min(100, left))));
}

function mount(extra: Partial<AuthorizationHandlers> = {}) {
  const seen: string[] = [];
  let auth: Authorization | null = null;
  const handlers: AuthorizationHandlers = {
    onSucceeded: (take) => void take().then(() => seen.push("taken")),
    onEnded: (op) => seen.push(`ended ${String(op.status)}`),
    onReadFailed: () => seen.push("unreadable"),
    ...extra,
  };
  function Probe(props: { enabled: boolean }) {
    auth = useProviderAuthorization({ ...handlers, enabled: props.enabled });
    return null;
  }
  root = createRoot(document.createElement("div"));
  const render = (enabled: boolean) => act(() => root!.render(<Probe enabled={enabled} />));
  render(extra.enabled ?? true);
  return { seen, auth: () => auth!, render };
}

test("the operation is read 900 ms after each new record until it ends, and a success is taken once for the profile", async () => {
  api.records = [
    { id: "op-1", status: "awaiting_input" },
    { id: "op-1", status: "succeeded" },
  ];
  const { seen, auth } = mount();
  await act(() => auth().start(7));
  await advance(899);
  expect(api.getProviderAuthOperation).not.toHaveBeenCalled();
  await advance(1);
  expect(api.getProviderAuthOperation).toHaveBeenCalledTimes(1);
  expect(auth().operation?.status).toBe("awaiting_input");
  // The answer to a prompt is a new record: the wait starts again from it.
  await advance(500);
  await act(() => auth().submit("p", "code"));
  await advance(899);
  expect(api.getProviderAuthOperation).toHaveBeenCalledTimes(1);
  await advance(1);
  expect(api.getProviderAuthOperation).toHaveBeenCalledTimes(2);
  await advance(5000);
  expect(api.getProviderAuthOperation).toHaveBeenCalledTimes(2);
  expect(api.takeProviderAuthResult.mock.calls).toEqual([[7, "op-1"]]);
  expect(seen).toEqual(["taken"]);
});

test.each([
  ["an unreadable record keeps reading while enabled", true, ["unreadable", "unreadable", "unreadable"], 3],
  ["nothing is read while disabled", false, [], 0],
])("%s", async (_name, enabled, expected, reads) => {
  const { seen, auth } = mount({ enabled });
  await act(() => auth().start(7));
  await advance(2700);
  expect(api.getProviderAuthOperation).toHaveBeenCalledTimes(reads);
  expect(seen).toEqual(expected);
});

test("an operation that ends otherwise is reported once; retried, it may end again", async () => {
  api.records = [
    { id: "op-1", status: "failed" },
    { id: "op-1", status: "timed_out" },
  ];
  const { seen, auth } = mount();
  await act(() => auth().start(7));
  await advance(3000);
  expect(seen).toEqual(["ended failed"]);
  await act(() => auth().retry());
  await advance(900);
  expect(seen).toEqual(["ended failed", "ended timed_out"]);
  expect(api.takeProviderAuthResult).not.toHaveBeenCalled();
});

test("a success that comes back as the answer to a prompt is taken too, without another read", async () => {
  api.submitProviderAuthInput.mockImplementationOnce(async () => ({ id: "op-1", status: "succeeded" }));
  const { seen, auth } = mount();
  await act(() => auth().start(7));
  await act(() => auth().submit("p", "code"));
  await advance(2000);
  expect(api.getProviderAuthOperation).not.toHaveBeenCalled();
  expect(api.takeProviderAuthResult.mock.calls).toEqual([[7, "op-1"]]);
  expect(seen).toEqual(["taken"]);
});
