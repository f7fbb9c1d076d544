import { afterEach, expect, test, vi } from "vitest";
import { act } from "react";
import { createRoot } from "react-dom/client";
import { useMemberDeepLinks, type SettleResult } from "../../src/shell/deepLinks";
import { peekPendingDeepLink } from "../../src/services/signInLinks";
import { noteMemberLoginStarted } from "../../src/services/memberLogin";
import { resetDesktopRuntimeConnection } from "../../src/services/client";
import { installIpc, jsonResponse, removeIpc } from "./helpers";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

afterEach(() => {
  removeIpc();
  localStorage.clear();
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

const LINK = "mirelozandit://auth?scene=login&ticket=T&dc=D";

/** Mounts the frame's listener; `results` collects what it settles. */
async function mountListener() {
  const results: SettleResult[] = [];
  function Listener() {
    useMemberDeepLinks({ onRefreshed: (r) => results.push(r) });
    return null;
  }
  const root = createRoot(document.createElement("div"));
  await act(async () => root.render(<Listener />));
  return { results, root };
}

test("a link that meets a stopped sidecar waits, is exchanged once it is back, and is settled only once", async () => {
  vi.useFakeTimers();
  vi.spyOn(console, "warn").mockImplementation(() => {});
  resetDesktopRuntimeConnection();
  noteMemberLoginStarted();
  let emit: (payload: unknown) => void = () => {};
  const ipc = installIpc((command) => {
    if (command === "desktop_runtime_connection") return { baseUrl: "http://127.0.0.1:1", token: "t", sidecarUrl: "http://127.0.0.1:2" };
    if (command === "plugin:deep-link|get_current") return [LINK];
    return null;
  });
  ipc.listen.mockImplementation(async (_event: string, handler: (payload: unknown) => void) => {
    emit = handler;
    return () => {};
  });
  let sidecarUp = false;
  const exchanges: string[] = [];
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string) => {
      const path = new URL(url).pathname;
      if (!sidecarUp) throw new TypeError("Failed to fetch");
      if (path.endsWith("/exchange")) {
        exchanges.push(path);
        return jsonResponse(200, { ok: true, member: true, user: { email: "a@b.c" }, connection_ok: true });
      }
      if (path.endsWith("/poll")) return jsonResponse(200, { outcome: "stopped", code: "no_pending" });
      return jsonResponse(200, { ok: true, logged_in: true, me: null });
    }),
  );
  const { results, root } = await mountListener();
  await act(async () => vi.advanceTimersByTimeAsync(10));
  expect(results).toEqual([{ kind: "ignored", reason: "runtime_unavailable" }]);
  expect(peekPendingDeepLink()?.url).toBe(LINK);

  sidecarUp = true;
  resetDesktopRuntimeConnection();
  await act(async () => vi.advanceTimersByTimeAsync(3000));
  expect(results.at(-1)).toEqual({ kind: "exchanged", member: true, email: "a@b.c" });
  expect(peekPendingDeepLink()).toBeNull();

  // The same link forwarded again by a second launch is not settled twice: no exchange, no refresh.
  const settled = results.length;
  await act(async () => {
    emit([LINK]);
    await vi.advanceTimersByTimeAsync(5000);
  });
  expect(exchanges).toHaveLength(1);
  expect(results).toHaveLength(settled);
  await act(async () => root.unmount());
});

test.each([
  [{ outcome: "pending" }, []],
  [{ outcome: "error" }, []],
  [{ outcome: "stopped", code: "expired" }, []],
  [{ outcome: "completed", member: true, user: { email: "a@b.c" }, connection_ok: true }, [{ kind: "exchanged", member: true, email: "a@b.c" }]],
])("the sign-in poll answering %j settles %j", async (answer, expected) => {
  vi.useFakeTimers();
  vi.spyOn(console, "warn").mockImplementation(() => {});
  resetDesktopRuntimeConnection();
  installIpc((command) => {
    if (command === "desktop_runtime_connection") return { baseUrl: "http://127.0.0.1:1", token: "t", sidecarUrl: "http://127.0.0.1:2" };
    if (command === "plugin:deep-link|get_current") return [];
    return null;
  });
  const polls: string[] = [];
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string) => {
      const path = new URL(url).pathname;
      if (path.endsWith("/poll")) polls.push(path);
      return jsonResponse(200, path.endsWith("/poll") ? answer : { ok: true, logged_in: false });
    }),
  );
  const { results, root } = await mountListener();
  await act(async () => vi.advanceTimersByTimeAsync(3000));
  expect(polls).toHaveLength(1);
  expect(results).toEqual(expected);
  await act(async () => root.unmount());
});
