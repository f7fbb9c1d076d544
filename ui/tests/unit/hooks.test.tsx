import { afterEach, expect, test, vi } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { useCustomModelDiscovery } from "../../src/providers/useCustomModelDiscovery";
import { setLocale } from "../../src/services/i18n";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  vi.useRealTimers();
  vi.resetModules();
  localStorage.clear();
  vi.unstubAllGlobals();
  setLocale("zh-CN");
});

test("model discovery waits 500 ms after the last keystroke and runs once", async () => {
  vi.useFakeTimers();
  setLocale("en-US");
  const discover = vi.fn(async (_req: { base_url: string; api_key: string }, _signal: AbortSignal) => ({
    protocol: "anthropic-messages",
    models: [],
  }));
  let state: ReturnType<typeof useCustomModelDiscovery> | null = null;
  function Probe({ apiKey }: { apiKey: string }) {
    state = useCustomModelDiscovery({ enabled: true, baseUrl: " http://x/v1 ", apiKey, discover });
    return null;
  }
  root = createRoot(document.createElement("div"));
  for (const key of ["s", "sk", "sk-", "sk-1"]) {
    act(() => root!.render(<Probe apiKey={key} />));
    await act(async () => vi.advanceTimersByTimeAsync(300));
  }
  expect(discover).not.toHaveBeenCalled();
  await act(async () => vi.advanceTimersByTimeAsync(200));
  expect(discover).toHaveBeenCalledTimes(1);
  expect(discover.mock.calls[0][0]).toEqual({ base_url: "http://x/v1", api_key: "sk-1" });
  expect(state).toMatchObject({
    state: "manual",
    kind: "custom_anthropic_compatible",
    protocolConfirmed: true,
    message: "This provider returned no selectable model IDs. Enter one manually.",
  });
});

test("member state: an unreachable member service keeps the cached record and says so", async () => {
  const cached = { member: true, user: { email: "a@b.c" }, pools: {} };
  localStorage.setItem("mirelo-zandit.member.cache", JSON.stringify(cached));
  vi.resetModules();
  const { useMemberState } = await import("../../src/services/memberState");
  const answers = [
    { ok: false, logged_in: true },
    { ok: true, logged_in: false },
  ];
  vi.stubGlobal(
    "fetch",
    vi.fn(async () => new Response(JSON.stringify(answers.shift()), { status: 200 })),
  );
  (window as unknown as { __MZ_IPC__?: unknown }).__MZ_IPC__ = undefined;
  let state: ReturnType<typeof useMemberState> | null = null;
  function Probe() {
    state = useMemberState();
    return null;
  }
  root = createRoot(document.createElement("div"));
  await act(async () => root!.render(<Probe />));
  await vi.waitFor(() => expect(state!.resolved).toBe(true));
  expect(state).toMatchObject({ me: cached, unavailable: true });
  await act(async () => window.dispatchEvent(new Event("mirelo-zandit:member-changed")));
  await vi.waitFor(() => expect(state!.me).toBeNull());
  expect(state!.unavailable).toBe(false);
  expect(localStorage.getItem("mirelo-zandit.member.cache")).toBeNull();
});
